/*
 * Drives one connection's protocol from raw bytes to replies in out_. feed hands the bytes to
 * pump, which runs one step per frame according to the phase, and settle then keeps whatever was
 * not consumed. The phases go from Startup through Resolving, which lasts until the caller passes
 * the database to resolved, to Password if a token is given and then Ready; Closed is final. A
 * message that feed_quick does not count as quick is left unread for resume to run. Bytes kept in
 * in_ are charged to an input budget.
 */
#include "pgwire/connection.h"

#include <fmt/format.h>

#include "common/pg_identity.h"
#include "common/unicode.h"
#include "pgwire/codec.h"
#include "pgwire/extended.h"
#include "pgwire/simple.h"
#include "pgwire/sqlstate.h"

namespace kelm::pgwire {

namespace {

// Equal length and equal bytes, looking at every byte whatever differs first.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Collects the differing bits, so one mismatch anywhere leaves diff nonzero: 'a' (0x61)
    // against 'c' (0x63) sets 0x02.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

Connection::Connection(const ConnectionConfig& config)
    : config_(config), in_charge_(config.input_budget) {
  state_.read_only = config.read_only;
  state_.ops = config.ops;
  state_.session.registry = config.registry;
  state_.limits = config.limits;
  state_.client_gone = config.client_gone;
  state_.session.send_now = config.send_now;
  state_.session.node_rows = true;  // both protocols read rows either way
}

size_t Connection::unfinished_length() const {
  const size_t at = phase_ == Phase::Startup ? 0 : 1;  // after the type byte
  if (in_.size() < at + 4) return 0;
  int32_t len = be_i32(in_.data() + at);
  // The declared length counts itself but not the type byte, so a Sync declaring 4 is 5 bytes in
  // all. A length of zero or less gives 0 and is left for the phase's step to refuse.
  return len > 0 ? static_cast<size_t>(len) + at : 0;
}

size_t Connection::missing() const {
  const size_t header = phase_ == Phase::Startup ? 4 : 5;
  if (in_.size() < header) return header - in_.size();
  const size_t len = unfinished_length();
  // Never 0, so that feed takes at least one byte each time round its loop. A start-up packet
  // declaring 20 with 6 bytes held misses 14.
  return len > in_.size() ? len - in_.size() : 1;
}

Connection::Next Connection::feed(std::string_view bytes) {
  for (;;) {
    if (phase_ == Phase::Closed) return Next::Close;
    if (in_.empty()) {
      // The usual case: the bytes hold whole messages, handled where they are.
      input_ = bytes;
      pos_ = 0;
      return settle(pump(), true);
    }
    if (bytes.empty()) return phase_ == Phase::Resolving ? Next::Resolve : Next::Read;
    // An unfinished frame takes only the bytes it misses, so that what
    // follows it is handled in place and never held. During the look-up
    // everything waits.
    const size_t n = phase_ == Phase::Resolving ? bytes.size() : std::min(missing(), bytes.size());
    // Charged before the copy, so refused bytes never grow the buffer.
    if (!in_charge_.set(in_.size() + n)) return refuse_input();
    in_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    input_ = in_;
    pos_ = 0;
    const Next next = settle(pump(), false);
    if (next == Next::Close) return next;
    if (next == Next::Offload) {
      // The rest waits, whole, for the statement's thread.
      if (!bytes.empty()) {
        if (!in_charge_.set(in_.size() + bytes.size())) return refuse_input();
        in_.append(bytes);
      }
      return next;
    }
  }
}

Connection::Next Connection::feed_quick(std::string_view bytes) {
  // Lasts for this call only; resume pumps without it, so the message that was offloaded then
  // runs.
  quick_only_ = true;
  Next next = feed(bytes);
  quick_only_ = false;
  return next;
}

Connection::Next Connection::resume() {
  if (phase_ == Phase::Closed) return Next::Close;
  input_ = in_;
  pos_ = 0;
  return settle(pump(), false);
}

namespace {

// The text up to the first NUL (or the end) at `at`, and `at` moved past it.
std::string_view cstring_at(std::string_view body, size_t& at) {
  size_t end = body.find('\0', at);
  if (end == std::string_view::npos) end = body.size();
  // `at` may already lie past the end, after an earlier text without a NUL; the clamps then give
  // an empty text.
  std::string_view s = body.substr(std::min(at, body.size()), end - std::min(at, end));
  at = end + 1;
  return s;
}

}  // namespace

bool Connection::quick_message(char type, std::string_view body) {
  if (state_.skipping) return true;  // answered by skipping it
  size_t at = 0;
  switch (type) {
    case 'Q': {
      // A batch of several statements is never answered at once.
      const std::vector<std::string_view> stmts = split_statements(cstring_at(body, at));
      return stmts.size() == 1 && is_quick_statement(stmts.front(), state_.session);
    }
    case 'B': {
      cstring_at(body, at);  // the portal
      auto it = state_.prepared.find(cstring_at(body, at));
      // An unknown name has no shape to compute, so it counts as quick; a known statement does
      // once shape_of has stored its shape.
      return it == state_.prepared.end() || it->second.shape_computed;
    }
    case 'D': {
      if (body.empty()) return true;
      at = 1;
      std::string_view name = cstring_at(body, at);
      if (body[0] == 'S') {
        auto it = state_.prepared.find(name);
        return it == state_.prepared.end() || it->second.shape_computed;
      }
      return true;  // a portal's shape was copied at Bind
    }
    case 'E': {
      auto it = state_.portals.find(cstring_at(body, at));
      return it == state_.portals.end() || it->second.executed ||
             is_quick_statement(it->second.sql, state_.session);
    }
    default:
      return true;  // Parse translates only; the rest is bookkeeping or refused
  }
}

Connection::Next Connection::resolved(std::shared_ptr<db::Db> db,
                                      std::optional<std::string> token) {
  // A look-up that ends after the connection closed changes nothing.
  if (phase_ != Phase::Resolving) return phase_ == Phase::Closed ? Next::Close : Next::Read;
  state_.db = std::move(db);
  if (token) {
    token_ = std::move(token);
    out_.begin('R');
    out_.i32(3);
    out_.finish();
    phase_ = Phase::Password;
  } else {
    greet();
  }
  // Handles what the client sent during the look-up, which feed has been holding.
  input_ = in_;
  pos_ = 0;
  return settle(pump(), false);
}

Connection::Next Connection::settle(Next next, bool in_place) {
  if (phase_ == Phase::Closed) return Next::Close;
  const std::string_view rest = input_.substr(pos_);
  input_ = {};
  if (in_place) {
    if (!rest.empty()) {
      if (!in_charge_.set(rest.size())) return refuse_input();
      in_.assign(rest);
    }
  } else if (pos_ > 0) {
    // A fresh buffer of the rest's size: one that grew for a large message
    // is let go, and a connection between messages holds none.
    std::string kept(rest);
    // The rest was copied first because it points into in_, whose old buffer is let go here.
    in_.swap(kept);
    in_charge_.set(in_.size());
  }
  pos_ = 0;
  return next;
}

Connection::Next Connection::close() {
  phase_ = Phase::Closed;
  // Swapping frees the memory, where clear would keep the capacity. Views into in_ die here, so a
  // step must return straight after closing.
  std::string().swap(in_);
  in_charge_.set(0);
  input_ = {};
  pos_ = 0;
  return Next::Close;
}

Connection::Next Connection::give_up(std::string_view sqlstate, std::string_view message) {
  // Only a client in the Ready phase gets the message; earlier, the connection just ends.
  if (phase_ == Phase::Ready) put_err(out_, sqlstate, message);
  return close();
}

Connection::Next Connection::refuse_input() {
  over_budget_ = true;
  const InputBudget& budget = *in_charge_.budget();
  // The shift turns bytes into MiB: 67108864 prints as 64.
  return give_up(kOutOfMemory,
                 fmt::format("out of memory for unfinished messages: all connections "
                             "together may hold {} MiB of them (KELMD_PG_INPUT_MEMORY)",
                             budget.limit() >> 20));
}

Connection::Next Connection::pump() {
  for (;;) {
    std::optional<Next> step;
    switch (phase_) {
      case Phase::Startup:
        step = startup_step();
        break;
      case Phase::Password:
        step = password_step();
        break;
      case Phase::Ready:
        step = message_step();
        break;
      case Phase::Resolving:
        return Next::Resolve;
      case Phase::Closed:
        return Next::Close;
    }
    // An empty step is an incomplete frame, which needs more input; a step of Read means the frame
    // was handled and the loop tries the next.
    if (!step) return Next::Read;
    if (*step == Next::Offload) return *step;  // the frame is still unread
    ++frames_;
    if (*step != Next::Read) return *step;
  }
}

std::optional<Connection::Next> Connection::startup_step() {
  std::string_view a = avail();
  if (a.size() < 4) return std::nullopt;
  int32_t len = be_i32(a.data());
  // Judged as soon as the length is there, before waiting for the body; the minimum of 8 also
  // guarantees that the code can be read and that len - 8 is not negative.
  if (len < kStartupMin || len > kStartupMax) return close();
  if (a.size() < static_cast<size_t>(len)) return std::nullopt;
  int32_t code = be_i32(a.data() + 4);
  std::string_view body = a.substr(8, static_cast<size_t>(len) - 8);
  pos_ += static_cast<size_t>(len);
  if (code == kSslRequest || code == kGssEncRequest) {
    out_.finish();
    // The refusal of encryption is a bare byte without type or length. The phase stays Startup, so
    // the client can go on with a plain start-up packet.
    out_.byte('N');
    return Next::Read;
  }
  if (code == kCancelRequest) return close();
  if (code != kProtocol30) {
    // The major version is the upper 16 bits: 131072 is reported as 2.0.
    put_err(out_, kFeatureNotSupported,
            fmt::format("unsupported frontend protocol {}.{} \u2014 this endpoint speaks 3.0",
                        code >> 16, code & 0xffff));
    return close();
  }
  auto params = parse_startup_params(body);
  if (auto it = params.find("database"); it != params.end()) state_.db_name = it->second;
  phase_ = Phase::Resolving;
  return Next::Resolve;
}

std::optional<Connection::Next> Connection::password_step() {
  std::string_view a = avail();
  if (a.empty()) return std::nullopt;
  // Tested on the first byte alone, so another message type is refused without waiting for its
  // length.
  if (a[0] != 'p') {
    put_err(out_, kInvalidAuthorization, "expected a password message");
    return close();
  }
  if (a.size() < 5) return std::nullopt;
  int32_t len = be_i32(a.data() + 1);
  if (len < kPasswordMin || len > kPasswordMax) return close();
  if (a.size() - 1 < static_cast<size_t>(len)) return std::nullopt;
  std::string password = unicode::lossy_utf8(a.substr(5, static_cast<size_t>(len) - 4));
  pos_ += 1 + static_cast<size_t>(len);
  while (!password.empty() && password.back() == '\0') password.pop_back();
  // token_ is set here, as resolved enters this phase only with one; it is dropped whether or not
  // the password matches.
  bool ok = same_secret(password, *token_);
  token_.reset();
  if (!ok) {
    put_err(out_, kInvalidPassword, "password authentication failed");
    return close();
  }
  greet();
  return Next::Read;
}

// Sends authentication accepted, the parameters, the key data and last ReadyForQuery, which tells
// the client that it may send statements. Reached from resolved when there is no token, or from
// password_step after a match.
void Connection::greet() {
  out_.begin('R');
  out_.i32(0);
  for (const auto& [name, value] : pg_identity::kStartupStatus) {
    out_.begin('S');
    out_.cstr(name);
    out_.cstr(value);
  }
  out_.begin('K');
  out_.i32(config_.process_id);
  out_.i32(0);
  out_.begin('Z');
  out_.byte('I');
  out_.finish();
  state_.skipping = false;
  phase_ = Phase::Ready;
}

std::optional<Connection::Next> Connection::message_step() {
  std::string_view a = avail();
  if (a.size() < 5) return std::nullopt;
  int32_t len = be_i32(a.data() + 1);
  if (len < kMessageMin || len > kMessageMax) return close();
  if (a.size() - 1 < static_cast<size_t>(len)) return std::nullopt;
  char type = a[0];
  std::string_view body = a.substr(5, static_cast<size_t>(len) - 4);
  // Asked before pos_ moves, so an offloaded frame stays whole in the input and resume reads it
  // again from its type byte.
  if (quick_only_ && !quick_message(type, body)) return Next::Offload;
  pos_ += 1 + static_cast<size_t>(len);
  return dispatch(type, body);
}

Connection::Next Connection::dispatch(char type, std::string_view body) {
  // Skipped messages get no reply, not even a ReadyForQuery for a 'Q'.
  if (state_.skipping && type != 'S' && type != 'X') return Next::Read;
  switch (type) {
    case 'Q': {
      std::string sql = unicode::lossy_utf8(body);
      while (!sql.empty() && sql.back() == '\0') sql.pop_back();
      run_simple_query(out_, sql, state_);
      out_.append(ready(state_.status()));
      // The unnamed portal does not outlive a simple query; named ones are left alone here.
      state_.portals.erase(std::string());
      return Next::Read;
    }
    case 'X':
      return close();
    case 'P':
    case 'B':
    case 'D':
    case 'E':
    case 'C':
    case 'S':
    case 'H':
      handle_extended(out_, state_, type, body);
      return Next::Read;
    default:
      put_err(out_, kProtocolViolation,
              fmt::format("unexpected frontend message {}",
                          debug_char(static_cast<unsigned char>(type))));
      state_.skipping = true;
      return Next::Read;
  }
}

}  // namespace kelm::pgwire
