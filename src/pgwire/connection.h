// One PostgreSQL connection as a state machine over bytes: received bytes go
// in, answers come out, with no socket in sight. The driver (the listener's
// connection task, a test, a fuzzer) reads, feeds, looks the database up when
// asked, writes what is pending, and closes when told.
//
// Input is handled where it arrives when it holds whole messages; only an
// unfinished rest is kept, and it is counted against the budget that all
// connections share. A declared length is checked against its bound as soon
// as the header is in, and never allocated ahead of the bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pgwire/connection_state.h"
#include "pgwire/input_budget.h"

namespace kelm::pgwire {

struct ConnectionConfig {
  bool read_only = false;
  int32_t process_id = 0;  // sent in BackendKeyData
  const StatementOps* ops = &default_statement_ops();
  // Shared by all connections; none: unfinished input is not bounded.
  InputBudget* input_budget = nullptr;
  // Told of statements that wrote rows; null: nobody is (tests, fuzzers).
  const DbResolver* registry = nullptr;
  // What each statement may use, and the driver's flag that the client has
  // left (null: the driver never sets one).
  StatementLimits limits;
  const std::atomic<bool>* client_gone = nullptr;
  // Sends finished messages at once, blocking until written (see Session);
  // empty: answers wait in pending() until the driver writes them.
  std::function<void(std::string&)> send_now;
};

class Connection {
 public:
  enum class Next {
    Read,     // read more bytes (after writing what is pending)
    Resolve,  // look up database_name() and the token, then call resolved()
    Close,    // write what is pending, then close the connection: an orderly end
    Offload,  // (feed_quick only) the next message may run long: call resume()
              // where it may block, then go on as its answer says
  };

  explicit Connection(const ConnectionConfig& config);

  // Takes received bytes and handles every whole message among them.
  Next feed(std::string_view bytes);
  // The same, but only messages answered at once (a fixed answer, a read by
  // _id, a transaction word, protocol bookkeeping) are handled; it stops with
  // Offload before the first message that runs anything longer.
  Next feed_quick(std::string_view bytes);
  // Handles what feed_quick left, every message alike.
  Next resume();
  // Goes on after the look-up: the password request or the greeting, then
  // whatever input arrived meanwhile.
  Next resolved(std::shared_ptr<db::Db> db, std::optional<std::string> token);

  const std::string& database_name() const { return state_.db_name; }
  // Answers not yet written. The driver writes them in one piece, then clears.
  std::string& pending() {
    out_.finish();
    return out_.buf();
  }
  // In the message loop with no partial message buffered: an end of input
  // or a read error here ends the connection in an orderly way, and the
  // connection may wait for the next message as long as it likes.
  bool between_messages() const { return phase_ == Phase::Ready && in_.empty(); }
  // Before the greeting: the start-up packet or the password is awaited.
  bool logging_in() const { return phase_ < Phase::Ready; }
  // The declared length of the unfinished frame, 0 until its header is in.
  size_t unfinished_length() const;
  // Whole frames taken so far: when it moves, an unfinished frame is a new one.
  uint64_t frames() const { return frames_; }
  // Ends the connection because its input broke a limit: an ErrorResponse
  // when logged in (before that nothing is said), then Close.
  Next give_up(std::string_view sqlstate, std::string_view message);
  // Closed because the unfinished input would have passed the shared budget.
  bool over_input_budget() const { return over_budget_; }
  // Past start-up and log-in: what arrives now are statements.
  bool logged_in() const { return phase_ == Phase::Ready; }

  const ConnectionState& state() const { return state_; }

 private:
  enum class Phase { Startup, Resolving, Password, Ready, Closed };

  Next pump();
  // Keeps the unconsumed rest of the input, counted against the budget.
  Next settle(Next next, bool in_place);
  // What the unfinished frame in in_ still misses: the rest of its header
  // until its length is in, then the rest of the frame.
  size_t missing() const;
  // Each handles one whole frame at the front of the input, or returns
  // nullopt when more bytes are needed.
  std::optional<Next> startup_step();
  std::optional<Next> password_step();
  std::optional<Next> message_step();
  Next dispatch(char type, std::string_view body);
  bool quick_message(char type, std::string_view body);
  void greet();
  std::string_view avail() const { return input_.substr(pos_); }
  Next close();
  Next refuse_input();

  ConnectionConfig config_;
  Phase phase_ = Phase::Startup;
  std::string in_;         // unfinished input kept between calls
  InputCharge in_charge_;  // in_'s bytes, counted against the shared budget
  bool over_budget_ = false;
  uint64_t frames_ = 0;
  std::string_view input_;  // during feed() and resolved(): the input being handled
  size_t pos_ = 0;          // consumed bytes of input_
  Out out_;
  ConnectionState state_;
  std::optional<std::string> token_;
  bool quick_only_ = false;  // feed_quick is pumping
};

}  // namespace kelm::pgwire
