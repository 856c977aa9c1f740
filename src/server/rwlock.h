// A fair, writer-preferring reader-writer lock that a coroutine can wait for
// without blocking its thread, and that a plain thread can also read-lock by
// blocking. Waiters are served in arrival order, so a waiting writer holds back
// every reader that comes after it.
//
// Thread safety: all state sits behind one internal mutex. A waiting coroutine
// is resumed through its own executor once the lock has been handed to it.
// Rule for users: never co_await while holding a guard of the registry lock.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace kelm::server {

class RwLock {
 public:
  // Holds the lock in one mode until released or destroyed. Move-only.
  template <bool kWrite>
  class Guard {
   public:
    Guard() = default;
    explicit Guard(RwLock* l) : lock_(l) {}
    Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = o.lock_;
        o.lock_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_ == nullptr) return;
      if constexpr (kWrite) {
        lock_->unlock();
      } else {
        lock_->unlock_shared();
      }
      lock_ = nullptr;
    }

   private:
    RwLock* lock_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Asynchronous acquisition; the coroutine resumes on its own executor.
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

  // Blocking acquisition for reading, for plain threads (never on a runtime
  // worker).
  ReadGuard read_blocking();

 private:
  struct Waiter {
    Waiter(bool w, boost::asio::any_completion_handler<void()> h, boost::asio::any_io_executor ex)
        : write(w), handler(std::move(h)), executor(std::move(ex)) {}
    Waiter(bool w, bool* g) : write(w), granted(g) {}
    Waiter(Waiter&&) noexcept = default;
    // any_completion_handler's move assignment wraps the handler in itself
    // without end (Boost 1.81); waiters are only ever move-constructed.
    Waiter& operator=(Waiter&&) = delete;

    bool write = false;
    // Asynchronous waiter: resumed by posting the handler to its executor.
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_io_executor executor;
    // Blocking waiter: woken through the condition variable.
    bool* granted = nullptr;
  };

  template <typename Token>
  auto async_acquire(bool write, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, write](auto handler) {
          std::unique_lock lk(mu_);
          if (try_take(write)) {
            lk.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          queue_.emplace_back(write, std::move(handler), std::move(ex));
        },
        token);
  }

  // Takes the lock when it is free for this kind and nobody waits ahead.
  bool try_take(bool write);
  void block_until_granted(bool write);
  void unlock_shared();
  void unlock();
  // Hands the lock to the waiters at the front of the queue; called with mu_
  // held, returns the handlers to resume once it is released.
  void grant_waiting(std::unique_lock<std::mutex>& lk);

  std::mutex mu_;
  std::condition_variable cv_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

}  // namespace kelm::server
