// A broadcast channel of texts with a fixed capacity: many receivers, each
// sees every message sent after it subscribed; a receiver that falls more than
// `capacity` messages behind skips the oldest ones silently. The channel also
// holds at most `max_bytes` of message text (the newest message is always
// kept): a receiver that misses a message dropped for that bound is cut off
// and sees Overflowed, so that a reader that never reads cannot pin memory.
// A send fails when no receiver exists; the last receiver to go takes what is
// held with it. The channel closes when the last Sender copy is gone;
// receivers then drain what is still held and see Closed.
//
// Thread safety: all state sits behind one mutex in the shared channel. A
// receiver's waker is called from the sending thread, outside that mutex; it
// must only schedule work (post), never block or call back into the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace kelm::server {

class Receiver;

namespace detail {
struct BroadcastState;
struct SenderToken;
}  // namespace detail

class Sender {
 public:
  // A new channel with no receiver.
  explicit Sender(size_t capacity, size_t max_bytes = std::numeric_limits<size_t>::max());
  Sender(const Sender&) = default;
  Sender& operator=(const Sender&) = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;

  // False when no receiver exists; the message is then dropped.
  bool send(std::string message) const;
  // A receiver that sees messages sent from now on.
  Receiver subscribe() const;
  size_t receiver_count() const;
  // Bytes of message text the channel holds now: what its byte bound
  // limits, and what a slow or departed receiver must not leave behind.
  size_t held_bytes() const;

 private:
  std::shared_ptr<detail::BroadcastState> state_;
  // Shared by all copies of this Sender; the channel closes with the last one.
  std::shared_ptr<detail::SenderToken> token_;
};

class Receiver {
 public:
  enum class Poll { Message, Empty, Closed, Overflowed };

  Receiver() = default;
  Receiver(Receiver&& o) noexcept;
  Receiver& operator=(Receiver&& o) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Takes the next message into `out`. Closed only once every message still
  // held has been taken and every Sender is gone; Overflowed from the moment
  // the receiver missed a message dropped for the byte bound.
  Poll try_recv(std::string& out);
  // Whether try_recv would answer Overflowed. Call it where try_recv is called.
  bool overflowed() const;
  // Called whenever a message arrives or the channel closes. Replaces any
  // earlier waker; an empty function removes it.
  void set_waker(std::function<void()> waker);
  bool valid() const { return state_ != nullptr; }

 private:
  friend class Sender;
  void detach();

  std::shared_ptr<detail::BroadcastState> state_;
  uint64_t cursor_ = 0;
  uint64_t id_ = 0;
};

}  // namespace kelm::server
