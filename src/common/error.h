// The one error type of the system: a kind, a message and a chain of context
// lines. chain()[0] is the outermost line (what the caller was doing); the last
// entry is the root cause. HTTP answers show what(), the outermost line, with
// the status that one table maps from the kind (the PostgreSQL endpoint has
// its own table from kinds to SQLSTATEs); a start-up failure prints the whole
// chain.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kelm {

// What went wrong, as far as whoever answers the client needs to know. The
// kind survives added context lines.
enum class ErrorKind {
  Internal,      // a fault of this system, or not classified
  InvalidInput,  // the request or query is malformed or breaks a rule
  NotFound,      // what the request names does not exist
  NotReady,      // the database cannot take writes yet; retry later
  Refused,       // valid, but not allowed in this state or configuration
  Unauthorized,  // missing or wrong credentials
  Storage,       // the files or the operating system failed
  OverBudget,    // a statement passed the memory it may hold
  Cancelled,     // a statement was stopped: its time ran out or its client left
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Internal) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Error format(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...), kind);
  }

  // Adds an outer context line; the new line becomes what().
  Error& context(std::string line) {
    chain_.insert(chain_.begin(), std::move(line));
    return *this;
  }

  ErrorKind kind() const noexcept { return kind_; }
  Error& set_kind(ErrorKind kind) noexcept {
    kind_ = kind;
    return *this;
  }

  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::string& message() const noexcept { return chain_.front(); }
  const std::vector<std::string>& chain() const noexcept { return chain_; }

 private:
  ErrorKind kind_;
  std::vector<std::string> chain_;
};

// Runs f(); an Error escaping it gets `line` as its new outermost context.
// Other exceptions are turned into an Error with their what() as cause.
template <typename F>
auto with_context(std::string_view line, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (Error& e) {
    e.context(std::string(line));
    throw;
  } catch (const std::exception& e) {
    Error err(e.what());
    err.context(std::string(line));
    throw err;
  }
}

// A Storage Error for a failed system call: the strerror text of errno_value
// ("No such file or directory (os error 2)").
Error os_error(int errno_value);

}  // namespace kelm
