/*
 * Runs programs as child processes for the tests, either to completion through run_binary or as a
 * live server through Daemon. Both paths go through spawn, which connects the child's stdout and
 * stderr to pipes, and a thread for each pipe collects the text with read_all. Daemon::start
 * returns only after the banner has appeared and an HTTP probe has been answered. From then on mu_
 * guards the collected text and the closed flags, cv_ wakes those waiting on them, and status_
 * keeps the exit status, because a child can be reaped only once.
 */
#include "support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace kelm::test {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the parent's read ends of the pipes. Whoever receives it must reap pid and hand each
// descriptor to read_all, which closes it.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts bin with the given arguments and the inherited environment as changed by env, and throws
// when a pipe or the process cannot be made.
Spawned spawn(const std::string& bin, const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops each inherited name that starts with KELM, KELMD_PORT included, so settings in the
    // developer's shell don't change a test. Those passed in env are added after this loop and do
    // reach the child.
    if (std::strncmp(*e, "KELM", 4) == 0) continue;
    // A variable the caller sets replaces the inherited one.
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : env) replaced = replaced || kv.first == name;
    if (!replaced) envs.emplace_back(*e);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of other children started at the same time. A write end
  // inherited by one of them would hold back end of file here. The dup2 copies on 1 and 2 don't
  // carry the flag, so the child keeps those.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // A child that reads its stdin gets end of file at once instead of waiting on the test runner's
  // input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, whether or not the spawn worked. While the parent
  // held one, its reader would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  return Spawned{pid, out_pipe[0], err_pipe[0]};
}

// Follows the shell's convention for signals: a child killed by SIGKILL (9) gives 137, one ended
// by SIGTERM (15) gives 143.
int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Body of a reader thread: appends until end of file or a read error, then closes fd. Without mu
// the caller may look at the text only after joining the thread; with mu, closed must be set too.
void read_all(int fd, std::string& into, std::mutex* mu, std::condition_variable* cv,
              bool* closed) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (mu) {
      std::lock_guard lk(*mu);
      into.append(buf, static_cast<size_t>(n));
    } else {
      into.append(buf, static_cast<size_t>(n));
    }
    if (cv) cv->notify_all();
  }
  ::close(fd);
  if (mu) {
    // Setting the flag under the lock means a waiter cannot test it, find it false and then miss
    // the wakeup.
    std::lock_guard lk(*mu);
    *closed = true;
  }
  if (cv) cv->notify_all();
}

// waitpid with a deadline; nullopt when the child still runs.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) return decode_status(ws);
    // A failure such as "no such child" counts as finished with status -1, so callers don't wait
    // for a process they cannot reap.
    if (r < 0 && errno != EINTR) return -1;
    // The deadline is tested after waitpid, so a timeout of 0 still polls once; Daemon::start
    // relies on that.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether the daemon answers HTTP on the IPv4 or the IPv6 loopback. An
// accepted connection alone is not enough: the listener is bound a moment
// before the daemon installs its SIGTERM handler, and a test that stops the
// daemon in that window would see it die by the signal. Any answer, even a
// 401, means serving has begun and the handlers are in place.
bool port_serves(uint16_t port) {
  static constexpr std::string_view kProbe =
      "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  for (int family : {AF_INET, AF_INET6}) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Limits each send and receive to two seconds, so a listener that accepts but stays silent
    // cannot hang the probe.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    bool answered = false;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; SIGPIPE would end
    // the test process.
    if (rc == 0 && ::send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(kProbe.size())) {
      char buf[16];
      size_t got = 0;
      // One recv may deliver fewer than the five bytes of "HTTP/", so it reads on until they are
      // there.
      while (got < 5) {
        ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      answered = got >= 5 && std::string_view(buf, 5) == "HTTP/";
    }
    ::close(fd);
    if (answered) return true;
  }
  return false;
}

bool has_port_option(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "-p" || a == "--port" || a.rfind("--port=", 0) == 0 || a.rfind("-p=", 0) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

RunResult run_binary(const std::string& bin, const std::vector<std::string>& args, const Env& env,
                     std::chrono::milliseconds timeout) {
  Spawned s = spawn(bin, args, env);
  RunResult r;
  // The readers must run before the wait: a child that fills a pipe blocks in its write and would
  // never exit.
  std::thread out_t(read_all, s.out_fd, std::ref(r.out), nullptr, nullptr, nullptr);
  std::thread err_t(read_all, s.err_fd, std::ref(r.err), nullptr, nullptr, nullptr);
  auto st = wait_pid(s.pid, timeout);
  if (!st) {
    ::kill(s.pid, SIGKILL);
    // After the kill the child still has to be reaped. A run that timed out therefore normally
    // reports 137.
    st = wait_pid(s.pid, std::chrono::seconds(10));
  }
  out_t.join();
  err_t.join();
  r.status = st.value_or(-1);
  return r;
}

RunResult run_kelmd(const std::vector<std::string>& args, const Env& env,
                    std::chrono::milliseconds timeout) {
  return run_binary(KELMD_BIN, args, env, timeout);
}

// Ports come from 10000-29999, below the kernel's ephemeral range, so that
// the outgoing connections of tests running side by side never take a port
// between its choice here and the daemon's bind. Each process starts at its
// own offset and walks on, so two test processes rarely try the same port.
uint16_t free_port() {
  // Threads share the counter, so no two get the same step. The factor spreads neighbouring
  // process ids: 1000 starts at port 29000, 1001 at 16919.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u};
  // 20000 tries visit each port of the range once before giving up with 0.
  for (int tries = 0; tries < 20000; ++tries) {
    const auto port = static_cast<uint16_t>(10000 + next.fetch_add(1) % 20000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

std::unique_ptr<Daemon> Daemon::start(std::vector<std::string> args, const Env& env,
                                      std::chrono::milliseconds timeout) {
  std::unique_ptr<Daemon> d(new Daemon());
  if (!has_port_option(args)) {
    d->port_ = free_port();
    args.push_back("--port");
    args.push_back(std::to_string(d->port_));
  } else {
    // The environment is read first and the arguments after it, so a port given as an argument
    // wins in port_.
    for (const auto& [k, v] : env) {
      if (k == "KELMD_PORT") d->port_ = static_cast<uint16_t>(std::stoi(v));
    }
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-p" || args[i] == "--port")
        d->port_ = static_cast<uint16_t>(std::stoi(args[i + 1]));
    }
  }
  Spawned s = spawn(KELMD_BIN, args, env);
  d->pid_ = s.pid;
  // The threads keep pointers into the heap object, which stay valid when the unique_ptr is moved
  // to the caller.
  Daemon* raw = d.get();
  d->out_reader_ =
      std::thread(read_all, s.out_fd, std::ref(raw->out_), &raw->mu_, &raw->cv_, &raw->out_closed_);
  d->err_reader_ =
      std::thread(read_all, s.err_fd, std::ref(raw->err_), &raw->mu_, &raw->cv_, &raw->err_closed_);

  auto deadline = Clock::now() + timeout;
  // Must not be called with mu_ held, because out() and err() lock it. The throw destroys d, which
  // kills the child and joins the readers.
  auto fail = [&](const std::string& why) {
    std::string msg = why + "\nstdout:\n" + d->out() + "\nstderr:\n" + d->err();
    throw std::runtime_error(msg);
  };
  // The banner ends with a rule line after its "memory" field; the listener
  // binds right after it.
  {
    std::unique_lock lk(d->mu_);
    d->cv_.wait_until(lk, deadline, [&] {
      size_t m = d->out_.find("  memory   ");
      if (m != std::string::npos) {
        size_t rule = d->out_.find("\xe2\x94\x80\n", m);
        if (rule != std::string::npos) return true;
      }
      // A daemon that dies early closes its stdout, which ends the wait without using up the
      // timeout.
      return d->out_closed_;
    });
  }
  if (d->out().find("  memory   ") == std::string::npos) {
    if (auto st = d->wait_exit(std::chrono::seconds(10))) {
      fail("kelmd-v2 exited with status " + std::to_string(*st) + " before its banner");
    }
    fail("kelmd-v2 printed no banner in time");
  }
  while (!port_serves(d->port_)) {
    // Polls without waiting, so a crash after the banner is reported with its status and not as a
    // timeout.
    if (auto st = d->wait_exit(std::chrono::milliseconds(0))) {
      fail("kelmd-v2 exited with status " + std::to_string(*st) + " after its banner");
    }
    if (Clock::now() >= deadline) fail("kelmd-v2 does not answer HTTP");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return d;
}

void Daemon::reap(int status) {
  status_ = status;
}

// The stored status comes first because a second waitpid on a reaped child fails and would be
// reported as -1.
std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto st = wait_pid(pid_, timeout);
  if (st) reap(*st);
  return st;
}

// Does nothing once the child is reaped, as the kernel may have given its pid to another process.
void Daemon::signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

// Calling it again after the exit sends nothing and returns the stored status.
int Daemon::stop(int sig, std::chrono::milliseconds timeout) {
  signal(sig);
  auto st = wait_exit(timeout);
  if (!st) {
    ::kill(pid_, SIGKILL);
    st = wait_exit(std::chrono::seconds(10));
  }
  // Collect what the child wrote last.
  {
    std::unique_lock lk(mu_);
    // The exit can be seen before the readers have drained the pipes, so out() and err() might
    // still lack the last lines without this wait.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return out_closed_ && err_closed_; });
  }
  return st.value_or(-1);
}

// The kill comes before the joins, since the readers return only when the pipes close. The
// joinable checks cover a start that threw before the threads existed.
Daemon::~Daemon() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::string Daemon::out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Daemon::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Daemon::wait_out(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The wait also ends when stdout closes, so the text is searched once more, still under the
  // lock, to tell a match from a closed stream. Text printed before the call counts as well.
  return cv_.wait_for(lk, timeout, [&] {
    return out_.find(needle) != std::string::npos || out_closed_;
  }) && out_.find(needle) != std::string::npos;
}

bool Daemon::wait_err(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return err_.find(needle) != std::string::npos || err_closed_;
  }) && err_.find(needle) != std::string::npos;
}

}  // namespace kelm::test
