// Start-up and message-loop rules of a connection, bytes in and bytes out.
#include "pgwire/connection.h"

#include <gtest/gtest.h>

#include "pgwire/wire.h"

using namespace kelm::pgwire;
using namespace kelm::pgwire::test;
using namespace std::string_literals;
using Next = Connection::Next;

namespace {

// The caller's settings are copied, so an input budget passed in survives while the statement
// hooks and process id are replaced. The id 77 is the 0x4d in the K message of the greeting.
Connection fresh(const ConnectionConfig& c = {}) {
  ConnectionConfig cc = c;
  cc.ops = &fake_ops();
  cc.process_id = 77;
  return Connection(cc);
}

// Clearing after the copy makes each check see only the bytes produced since the last one.
std::string take(Connection& s) {
  std::string out = s.pending();
  s.pending().clear();
  return out;
}

// Some literals are split on purpose. An escape takes in following digits, so "\0" joined to
// "15.0" would read as octal \015, and "\x19" joined to "client" would swallow the c. Each length
// counts its own four bytes: 0x18 is 4 + 15 + 5 for server_version, 15.0 and their NULs.
const std::string kGreeting =
    "R\0\0\0\x08\0\0\0\0"s
    "S\0\0\0\x18server_version\0"
    "15.0\0"s
    "S\0\0\0\x19server_encoding\0UTF8\0"s
    "S\0\0\0\x19"
    "client_encoding\0UTF8\0"s
    "S\0\0\0\x17"
    "DateStyle\0ISO, MDY\0"s
    "S\0\0\0\x19integer_datetimes\0on\0"s
    "S\0\0\0\x23standard_conforming_strings\0on\0"s
    "S\0\0\0\x1b"
    "application_name\0kelmd\0"s
    "K\0\0\0\x0c\0\0\0\x4d\0\0\0\0"s
    "Z\0\0\0\x05I"s;

}  // namespace

// Each encryption request is answered with a single N and the connection goes on waiting for a
// real start-up packet. When database is given twice the last one wins, and its invalid byte
// becomes U+FFFD. The greeting is held back until the caller has looked up the database and called
// resolved().
TEST(Startup, EncryptionRequestsAreRefusedThenGreeting) {
  Connection s = fresh();
  EXPECT_EQ(s.feed(startup(80877103) + startup(80877104) + startup(80877103)), Next::Read);
  EXPECT_EQ(take(s), "NNN");
  EXPECT_EQ(s.feed(startup_params({{"database", "a"}, {"user", "x"}, {"database", "b\xff"}})),
            Next::Resolve);
  EXPECT_EQ(s.database_name(), "b\uFFFD");
  EXPECT_EQ(s.resolved(nullptr, std::nullopt), Next::Read);
  EXPECT_EQ(take(s), kGreeting);
}

// With no parameters at all the look-up step still happens, with an empty name.
TEST(Startup, BareEightBytePacketHasNoDatabase) {
  Connection s = fresh();
  EXPECT_EQ(s.feed(startup(196608)), Next::Resolve);
  EXPECT_EQ(s.database_name(), "");
}

// The length covers itself and the protocol code, so 8 is the least possible and 1,048,576 the
// most. Negative lengths are refused like short ones, and no error text is sent.
TEST(Startup, LengthBounds) {
  struct Case {
    int32_t len;
    Next want;
  } cases[] = {
      {7, Next::Close}, {-8, Next::Close}, {1'048'577, Next::Close}, {1'048'576, Next::Resolve}};
  for (const auto& c : cases) {
    Connection s = fresh();
    std::string packet = be32(c.len) + be32(196608);
    if (c.want != Next::Close) packet += std::string(static_cast<size_t>(c.len) - 8, 'x');
    // Refused lengths are refused on the header alone, before any body.
    EXPECT_EQ(s.feed(packet), c.want) << c.len;
    EXPECT_EQ(take(s), "") << c.len;
  }
}

// A cancel request closes the connection without a word. For other codes the upper 16 bits are the
// major version and the lower 16 the minor: 196610 is 3 * 65536 + 2, shown as 3.2. The major part
// is signed, so -65536 shows as -1.0.
TEST(Startup, CancelAndOtherProtocols) {
  Connection cancel = fresh();
  EXPECT_EQ(cancel.feed(startup(80877102, "12345678")), Next::Close);
  EXPECT_EQ(take(cancel), "");

  struct Case {
    int32_t code;
    std::string text;
  } cases[] = {{196610, "3.2"}, {131072, "2.0"}, {-65536, "-1.0"}};
  for (const auto& c : cases) {
    Connection s = fresh();
    EXPECT_EQ(s.feed(startup(c.code)), Next::Close);
    EXPECT_EQ(take(s), err_msg("0A000", "unsupported frontend protocol " + c.text +
                                            " \u2014 this endpoint speaks 3.0")
                           .bytes);
  }
}

// Trailing NULs do not matter, whether none or two, but case does. A wrong password and a wrong
// message type get different error codes, and both close the connection. A length below 4 or above
// 65,536 closes it silently; the last case is 65,532 bytes plus the 4 of the length, exactly at
// the limit.
TEST(Startup, PasswordExchange) {
  struct Case {
    std::string message;
    std::string answer;  // after the request for the password
    Next next;
  } cases[] = {
      {frame('p', "s3cret\0\0"s), kGreeting, Next::Read},
      {frame('p', "s3cret"), kGreeting, Next::Read},
      {frame('p', "S3CRET\0"s), err_msg("28P01", "password authentication failed").bytes,
       Next::Close},
      {frame('p', ""), err_msg("28P01", "password authentication failed").bytes, Next::Close},
      {frame('Q', "s3cret\0"s), err_msg("28000", "expected a password message").bytes, Next::Close},
      {"p"s + be32(3), "", Next::Close},
      {"p"s + be32(65'537), "", Next::Close},
      // The largest password message is read and compared, not cut off.
      {frame('p', std::string(65'532, 'x')),
       err_msg("28P01", "password authentication failed").bytes, Next::Close},
  };
  for (const auto& c : cases) {
    Connection s = fresh();
    s.feed(startup(196608));
    EXPECT_EQ(s.resolved(nullptr, "s3cret"), Next::Read);
    // Authentication code 3 asks for the password in clear text; the greeting follows only once it
    // matches.
    EXPECT_EQ(take(s), "R\0\0\0\x08\0\0\0\x03"s);
    EXPECT_EQ(s.feed(c.message), c.next) << c.message;
    EXPECT_EQ(take(s), c.answer) << c.message;
  }
}

// Nothing may depend on how the bytes are split, so input has to be kept between feeds until a
// whole packet is there.
TEST(Startup, BytesArrivingOneAtATime) {
  Connection s = fresh();
  std::string in = startup(80877103) + startup_params({{"database", "d"}});
  Next last = Next::Read;
  std::string out;
  for (char c : in) {
    last = s.feed(std::string_view(&c, 1));
    out += take(s);
  }
  EXPECT_EQ(out, "N");
  EXPECT_EQ(last, Next::Resolve);
  EXPECT_EQ(s.database_name(), "d");
  // The first query arrives before the look-up finishes: it waits for it.
  EXPECT_EQ(s.feed(query("one")), Next::Resolve);
  // The held query is run by resolved() itself, with no further feed: its TDCZ follows directly
  // after the greeting's ten messages.
  s.resolved(nullptr, std::nullopt);
  EXPECT_EQ(types_of(take(s)), "RSSSSSSSKZTDCZ");
}

// After start-up the length must lie between 4, which is an empty body, and 67,108,864. Lengths
// outside that range close the connection before a body arrives.
TEST(MessageLoop, LengthBounds) {
  Connection a = ready_session();
  EXPECT_EQ(a.feed("H"s + be32(3)), Next::Close);
  Connection b = ready_session();
  EXPECT_EQ(b.feed("Q"s + be32(67'108'865)), Next::Close);
  EXPECT_EQ(take(b), "");

  // At the bound the message waits for its body; nothing is answered yet.
  Connection c = ready_session();
  EXPECT_EQ(c.feed("Q"s + be32(67'108'864) + "SELECT"), Next::Read);
  EXPECT_EQ(take(c), "");
  EXPECT_FALSE(c.between_messages());

  Connection d = ready_session();
  EXPECT_EQ(d.feed("S"s + be32(4)), Next::Read);
  EXPECT_EQ(take(d), ready('I'));
  EXPECT_TRUE(d.between_messages());
}

// One error is sent, then everything up to the next Sync is dropped, including a simple query that
// would otherwise be answered. Sync yields the Z, and the query after it works again. The cases
// also fix how the type byte is quoted: NUL, control characters and the quote itself are escaped.
TEST(MessageLoop, UnexpectedTypeSkipsUntilSync) {
  struct Case {
    char type;
    std::string shown;
  } cases[] = {{'F', "'F'"}, {'\0', "'\\0'"}, {'\x1b', "'\\u{1b}'"}, {'\'', "'\\''"}};
  for (const auto& c : cases) {
    Connection s = ready_session();
    s.feed(frame(c.type, "xyz") + query("one") + frame('P', "x") + frame('H'));
    EXPECT_EQ(take(s), err_msg("08P01", "unexpected frontend message " + c.shown).bytes);
    s.feed(frame('S') + query("one"));
    EXPECT_EQ(types_of(take(s)), "ZTDCZ");
  }
}

// The query behind the X in the same feed gets no answer.
TEST(MessageLoop, TerminateEndsTheConnection) {
  Connection s = ready_session();
  EXPECT_EQ(s.feed(frame('X') + query("one")), Next::Close);
  EXPECT_EQ(take(s), "");
}

// A failed simple query brings its own ReadyForQuery, so the next query works without a Sync,
// unlike the skipping after an unexpected message.
TEST(MessageLoop, FailureInsideAStatementAnswersThatStatementOnly) {
  Connection s = ready_session();
  s.feed(query("boom"));
  EXPECT_EQ(take(s), err_msg("XX000", "internal error: kaboom").bytes + ready('I'));
  s.feed(query("one"));
  EXPECT_EQ(types_of(take(s)), "TDCZ");
}

// Unfinished input counts against the budget that all connections share;
// whole messages never do, however large. The connection whose input would
// pass the budget is closed, and each gives back what it held when its
// message completes or it goes.
TEST(InputBudget, UnfinishedInputOfAllConnectionsIsBounded) {
  // The budget is declared outside the inner block because the connections hold a pointer to it
  // and give bytes back when they are destroyed.
  InputBudget budget(100);
  const std::string sync = frame('S', std::string(55, 'x'));  // 60 bytes
  {
    Connection a = ready_session(&budget);
    EXPECT_EQ(a.feed(frame('S', std::string(500, 'x'))), Next::Read);
    EXPECT_EQ(take(a), ready('I'));
    EXPECT_EQ(budget.held(), 0u);

    EXPECT_EQ(a.feed(sync.substr(0, 3)), Next::Read);
    EXPECT_EQ(a.unfinished_length(), 0u);  // the length is not in yet
    EXPECT_EQ(a.feed(sync.substr(3, 37)), Next::Read);
    EXPECT_EQ(a.unfinished_length(), 60u);
    EXPECT_FALSE(a.between_messages());
    // Both pieces count, 3 + 37, including the header bytes that came before the length was known.
    EXPECT_EQ(budget.held(), 40u);

    Connection b = ready_session(&budget);
    EXPECT_EQ(b.feed(sync.substr(0, 50)), Next::Read);
    EXPECT_EQ(budget.held(), 90u);
    // 15 more for `a` would pass the bound: `a` goes, `b` stays.
    EXPECT_EQ(a.feed(sync.substr(40, 15)), Next::Close);
    EXPECT_TRUE(a.over_input_budget());
    EXPECT_EQ(types_of(take(a)), "E");
    EXPECT_EQ(budget.held(), 50u);

    // Completing a message gives back its bytes; only an unfinished rest stays.
    EXPECT_EQ(b.feed(sync.substr(50) + sync + sync.substr(0, 10)), Next::Read);
    EXPECT_EQ(take(b), ready('I') + ready('I'));
    EXPECT_FALSE(b.over_input_budget());
    EXPECT_EQ(budget.held(), 10u);

    // Before the greeting too, and then nothing is answered.
    ConnectionConfig bounded;
    bounded.input_budget = &budget;
    Connection c = fresh(bounded);
    const std::string packet = startup_params({{"database", std::string(100, 'd')}});
    EXPECT_EQ(c.feed(packet.substr(0, 80)), Next::Read);
    // 10 + 80 + 20 is over 100, so this connection goes and its 80 bytes are returned.
    EXPECT_EQ(c.feed(packet.substr(80, 20)), Next::Close);
    EXPECT_TRUE(c.over_input_budget());
    EXPECT_EQ(take(c), "");
    EXPECT_EQ(budget.held(), 10u);
  }
  // The remaining 10 bytes belonged to an unfinished message and come back when its connection is
  // destroyed at the end of the block.
  EXPECT_EQ(budget.held(), 0u);
}
