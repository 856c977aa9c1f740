// End-to-end test harness: runs the real kelmd-v2 binary (KELMD_BIN) as a
// child process with a chosen environment, collects its standard output and
// standard error, and stops it with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelm::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// The result of a run to completion.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `bin` with `args` until it exits (killed after `timeout`). The child's
// environment is the test's own without any KELM*/KELMD* variable, plus `env`
// (which wins over an inherited variable of the same name).
RunResult run_binary(const std::string& bin, const std::vector<std::string>& args,
                     const Env& env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
RunResult run_kelmd(const std::vector<std::string>& args, const Env& env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A free loopback TCP port (bound and released; a small race is accepted).
uint16_t free_port();

class Daemon {
 public:
  // Starts kelmd-v2 with `args` (the caller names the data directory, or
  // passes --memory) plus "--port <port>" on a free port, unless `args`
  // already hold a port option. Waits until the banner's closing rule is out.
  // Throws std::runtime_error when the daemon exits or stalls first.
  static std::unique_ptr<Daemon> start(
      std::vector<std::string> args, const Env& env = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~Daemon();  // kills the child when it still runs

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends `sig` (SIGTERM by default) and waits for the exit; returns the
  // status (exit status, or 128 + signal number).
  int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the exit without sending anything.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int sig);

  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds `needle`.
  bool wait_out(std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool wait_err(std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  Daemon() = default;
  void reap(int wstatus);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::optional<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace kelm::test
