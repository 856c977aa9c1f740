/*
 * Exercises the replay of an old log.aof into the node store when a folder is opened. Tests of a
 * whole opening plant a log in a temporary folder, open it through open_capturing and then look at
 * the printed lines, the log's backup name and the nodes found through the id index. Others call
 * read_log or decode_base64 directly, where a single line or string is enough. Sealed lines are
 * built here with base64, test_dek and envelope, so the decoder is checked against an independent
 * encoder.
 */
#include "engine/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/crypto.h"
#include "engine/db.h"
#include "engine/scan.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kelm::migrate {
namespace {

using test::write_text;

namespace fs = std::filesystem;
using db::Db;

std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Holds the bits not yet written out; n says how many of the low ones count. Older bits run off
  // the top of the 32, which does no harm because they have been written already.
  uint32_t bits = 0;
  int n = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    n += 8;
    while (n >= 6) {
      n -= 6;
      out.push_back(kAlphabet[(bits >> n) & 63]);
    }
  }
  // Fills the last group with zero bits on the right. For hello, 40 bits give six full characters
  // and 4 bits over, which are shifted by 2 into a seventh; one = then brings the length to 8.
  if (n > 0) out.push_back(kAlphabet[(bits << (6 - n)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Gives the same key on each call, so a test can seal with one copy and open with another, or
// change one byte to get a key that does not match.
store::Dek test_dek() {
  store::Dek dek;
  for (size_t i = 0; i < dek.key.size(); ++i) dek.key[i] = static_cast<uint8_t>(i * 7 + 1);
  return dek;
}

std::string envelope(const store::Dek& dek, const std::string& line) {
  return R"({"enc":1,"data":")" + base64(crypto::aes256gcm_seal(dek.key, line)) + R"("})";
}

// Opens the folder (running the migration) and returns what it printed.
std::shared_ptr<Db> open_capturing(const fs::path& dir, std::string& err,
                                   std::optional<store::Dek> dek = std::nullopt) {
  ::testing::internal::CaptureStderr();
  try {
    auto db = Db::open(dir, {}, dek);
    err = ::testing::internal::GetCapturedStderr();
    return db;
  } catch (...) {
    err = ::testing::internal::GetCapturedStderr();
    throw;
  }
}

const std::string kIntro =
    "  [kelm] Detected v1 log.aof — running automatic migration to v2 DAG...\n";

// Of the five lines, the puts numbered 3, 4 and 6 are replayed. The delete and the put with an
// empty collection name are passed over without a message, and the carriage return after the first
// line does no harm.
TEST(MigrateLog, ReplaysPutsWithTheirNumbersChainsAndCauses) {
  test::TempDir tmp;
  fs::path dir = tmp / "db";
  write_text(
      dir / "log.aof",
      R"({"op":"put","seq":3,"ts":1700000000,"payload":{"coll":"users","id":"a","doc":{"n":1}}})"
      "\r\n"
      R"({"op":"put","seq":4,"ts":1.5,"caused_by":[3,99,"x"],"valid_from":"2020","payload":{"coll":"users","id":"b","doc":[1]}})"
      "\n"
      R"({"op":"delete","seq":5,"payload":{"coll":"users","id":"a"}})"
      "\n"
      R"({"op":"put","seq":6,"caused_by":[7],"payload":{"coll":"users","id":"a"}})"
      "\n"
      R"({"op":"put","seq":7,"payload":{"coll":"","id":"z","doc":1}})"
      "\n");
  std::string err;
  auto db = open_capturing(dir, err);
  fs::path backup = dir / "log.aof.v1.bak";
  EXPECT_EQ(err, kIntro +
                     "  [kelm] 3 op(s) to migrate\n"
                     "  [kelm] Migration complete: 3 op(s) → v2 DAG. Backup: " +
                     backup.string() +
                     "\n  [kelmd] cold start — background scan will start after heap allocation\n");
  EXPECT_FALSE(fs::exists(dir / "log.aof"));
  EXPECT_TRUE(fs::exists(backup));

  // The id index leads to the newest version, here seq 6, and prev leads from there to seq 3. The
  // later put has no doc, so its data is null; the delete between them leaves no node in the
  // chain.
  auto a = db->store().read(*db->ids().get("users", "a"));
  auto b = db->store().read(*db->ids().get("users", "b"));
  ASSERT_TRUE(a.prev);
  auto a_first = db->store().read(*a.prev);
  EXPECT_EQ(a_first.seq, 3u);
  EXPECT_EQ(a_first.ts, 1700000000.0);
  EXPECT_EQ(json::to_string(a_first.data), R"({"n":1})");
  EXPECT_EQ(a.seq, 6u);
  EXPECT_TRUE(a.data.is_null());
  EXPECT_TRUE(a.caused_by.empty());  // 7 comes later in the log
  EXPECT_EQ(b.seq, 4u);
  EXPECT_EQ(b.ts, 1.5);
  EXPECT_EQ(b.valid_from, "2020");
  EXPECT_FALSE(b.prev);
  // The log names causes by number and the nodes name them by hash, so 3 becomes the hash of the
  // first node. The text x is dropped like the unknown 99.
  EXPECT_EQ(b.caused_by, std::vector<std::string>{a_first.hash});  // 99 is unknown
  EXPECT_EQ(db->graph().outgoing(b.hash, "caused_by"), std::vector<std::string>{a_first.hash});
  EXPECT_EQ(db->graph().outgoing(a_first.hash, "caused_by_rev"), std::vector<std::string>{b.hash});

  // Counters are left to the cold scan; the id index is not rebuilt there.
  EXPECT_FALSE(db->is_ready());
  EXPECT_EQ(db->next_seq(), 0u);
  ::testing::internal::CaptureStderr();
  scan::run(*db);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(db->next_seq(), 7u);
  EXPECT_EQ(err.find("id index"), std::string::npos) << err;
}

TEST(MigrateLog, CorruptLineEndsTheReplay) {
  struct Case {
    const char* name;
    std::string log;
    size_t ops;
    std::string skip_line;
  };
  const std::string put1 = R"({"op":"put","seq":1,"payload":{"coll":"c","id":"a","doc":1}})";
  const std::string put2 = R"({"op":"put","seq":2,"payload":{"coll":"c","id":"b","doc":2}})";
  const Case cases[] = {
      {"third line", put1 + "\n" + put2 + "\n{oops\n" + put1 + "\n", 2,
       "skip corrupt line 3: parse AOF line as JSON"},
      {"blank lines count", put1 + "\n   \n" + put2 + "\n[1,\n" + put1 + "\n", 2,
       "skip corrupt line 4: parse AOF line as JSON"},
      {"sealed line without a key", put1 + "\n" + R"({"enc":1,"data":"AAAA"})" + "\n", 1,
       "skip corrupt line 2: cannot decode AOF line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    write_text(tmp / "db" / "log.aof", c.log);
    std::string err;
    auto db = open_capturing(tmp / "db", err);
    EXPECT_NE(err.find(kIntro + "  [kelm-migrate] " + c.skip_line + "\n  [kelm-migrate] " +
                       std::to_string(c.ops) + " op(s) recovered, 1 corrupt line(s) truncated\n" +
                       "  [kelm] " + std::to_string(c.ops) + " op(s) to migrate\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::exists(tmp / "db" / "log.aof.v1.bak"));
    EXPECT_EQ(db->ids().list_ids("c").size(), c.ops);
  }
}

TEST(MigrateLog, SealedLinesOpenWithTheDataKey) {
  test::TempDir tmp;
  store::Dek dek = test_dek();
  write_text(tmp / "db" / "log.aof",
             envelope(dek, R"({"op":"put","seq":1,"payload":{"coll":"c","id":"a","doc":"x"}})") +
                 "\n" + envelope(dek, "not json") + "\n");
  std::string err;
  auto db = open_capturing(tmp / "db", err, dek);
  EXPECT_NE(err.find("  [kelm-migrate] skip corrupt line 2: "), std::string::npos) << err;
  EXPECT_NE(err.find("  [kelm] 1 op(s) to migrate\n"), std::string::npos) << err;
  auto node = db->store().read(*db->ids().get("c", "a"));
  EXPECT_EQ(json::to_string(node.data), R"("x")");
}

TEST(MigrateLog, EnvelopeFailures) {
  store::Dek dek = test_dek();
  store::Dek other = test_dek();
  other.key[0] ^= 1;
  const std::string put = R"({"op":"put","payload":{"coll":"c","id":"a"}})";
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {R"({"enc":1})", "missing data field in encrypted envelope"},
      {R"({"enc":1,"data":7})", "missing data field in encrypted envelope"},
      {R"({"enc":1,"data":"!"})", "invalid base64 char: !"},
      {R"({"enc":1,"data":"AAAA\u00e9"})", "invalid base64 char: Ã"},
      {R"({"enc":1,"data":"AAAAAAAAAAAAAA=="})", "ciphertext too short"},
      {envelope(other, put), "decrypt: Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogContents got = read_log(c.line, dek);
    EXPECT_TRUE(got.ops.empty());
    ASSERT_TRUE(got.corrupt);
    EXPECT_EQ(got.corrupt->line, 1u);
    EXPECT_EQ(got.corrupt->message, c.message);
  }
  // "enc" other than the number 1 is a plain line (and no put).
  EXPECT_FALSE(read_log(R"({"enc":1.0,"data":"!"})", dek).corrupt);
  EXPECT_FALSE(read_log(R"({"enc":"1","data":"!"})", dek).corrupt);
}

TEST(MigrateLog, LinesThatAreNoPutArePassedOver) {
  // Each of these is valid JSON, so it counts neither as an operation nor as corrupt and would not
  // end a replay.
  const char* lines[] = {
      R"([1,2])",
      R"("put")",
      R"({"op":"put"})",
      R"({"op":"PUT","payload":{"coll":"c","id":"a"}})",
      R"({"op":"put","payload":[]})",
      R"({"op":"put","payload":{"coll":"c"}})",
      R"({"op":"put","payload":{"coll":"c","id":5}})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    LogContents got = read_log(line, std::nullopt);
    EXPECT_TRUE(got.ops.empty());
    EXPECT_FALSE(got.corrupt);
  }
  // Field defaults: a seq of another kind is 0, as is a missing ts.
  LogContents got =
      read_log(R"({"op":"put","seq":-4,"ts":"x","caused_by":5,"payload":{"coll":"c","id":"a"}})",
               std::nullopt);
  ASSERT_EQ(got.ops.size(), 1u);
  EXPECT_EQ(got.ops[0].seq, 0u);
  EXPECT_EQ(got.ops[0].ts, 0.0);
  EXPECT_TRUE(got.ops[0].causes.empty());
  EXPECT_TRUE(got.ops[0].doc.is_null());
}

TEST(MigrateBase64, DecodesTheLogsAlphabet) {
  EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64("aGV=sbG8"), "hello");  // "=" anywhere is dropped
  // Six characters carry 36 bits, so aGVsbG gives four bytes and leaves 4 bits over. In the next
  // check + and / stand for 62 and 63: +/+/ is 111110 111111 111110 111111, which regroups to FB
  // FF BF.
  EXPECT_EQ(decode_base64("aGVsbG"), "hell");     // leftover bits are dropped
  EXPECT_EQ(decode_base64("+/+/"), "\xfb\xff\xbf");
  EXPECT_EQ(decode_base64(""), "");
  try {
    decode_base64("ab!c");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid base64 char: !");
  }
}

TEST(MigrateOpen, EmptyLogStillGetsItsBackupName) {
  test::TempDir tmp;
  write_text(tmp / "db" / "log.aof", "");
  std::string err;
  auto db = open_capturing(tmp / "db", err);
  EXPECT_NE(err.find("  [kelm] 0 op(s) to migrate\n  [kelm] Migration complete: 0 op(s) → v2 DAG."),
            std::string::npos);
  EXPECT_TRUE(fs::exists(tmp / "db" / "log.aof.v1.bak"));
}

TEST(MigrateOpen, UnreadableLogFailsTheOpeningAndStays) {
  test::TempDir tmp;
  // The bytes FF FE are not valid UTF-8. They fail the whole reading, unlike a line of bad JSON,
  // which merely ends the replay; nothing is renamed and the log stays in place.
  write_text(tmp / "db" / "log.aof", "{\"op\":\"put\"}\n\xff\xfe\n");
  std::string err;
  try {
    open_capturing(tmp / "db", err);
    ADD_FAILURE() << "the opening should fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "read log.aof");
  }
  EXPECT_TRUE(fs::exists(tmp / "db" / "log.aof"));
  EXPECT_FALSE(fs::exists(tmp / "db" / "log.aof.v1.bak"));
  // The released Db flushed a MANIFEST that the next opening does not trust.
  fs::remove(tmp / "db" / "log.aof");
  auto db = open_capturing(tmp / "db", err);
  EXPECT_FALSE(db->is_ready());
}

TEST(MigrateOpen, NamesThatCannotBePathsAreNotReplayed) {
  test::TempDir tmp;
  write_text(tmp / "db" / "log.aof",
             R"({"op":"put","seq":1,"payload":{"coll":"../../escape","id":"a","doc":1}})"
             "\n"
             R"({"op":"put","seq":2,"payload":{"coll":"c","id":"ok","doc":2}})"
             "\n");
  std::string err;
  auto db = open_capturing(tmp / "db", err);
  EXPECT_NE(err.find("  [kelm-migrate] skip op seq=1: collection name \"../../escape\" contains a "
                     "path separator"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Migration complete: 1 op(s)"), std::string::npos) << err;
  // Flushing first makes sure that buffered index entries would have reached the disk before the
  // check. From a folder directly under db, ../../escape would lead to tmp/escape.
  db->try_flush_all();
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_TRUE(db->ids().get("c", "ok"));
}

}  // namespace
}  // namespace kelm::migrate
