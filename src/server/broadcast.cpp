#include "server/broadcast.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelm::server {

namespace detail {

struct BroadcastState {
  BroadcastState(size_t cap, size_t bytes) : capacity(cap == 0 ? 1 : cap), max_bytes(bytes) {}

  std::mutex mu;
  const size_t capacity;
  const size_t max_bytes;
  std::deque<std::string> buffer;  // messages first_index .. first_index + size - 1
  size_t bytes = 0;                // text held in `buffer`
  uint64_t first_index = 0;
  uint64_t next_index = 0;
  // Every message below this index that left the buffer did so for the byte
  // bound, and a receiver that had not read it is cut off.
  uint64_t cut_before = 0;
  bool closed = false;
  uint64_t next_receiver_id = 1;
  size_t receivers = 0;
  // Receivers' wakers by receiver id; copied out and called after unlocking.
  std::unordered_map<uint64_t, std::function<void()>> wakers;

  std::vector<std::function<void()>> wakers_copy() {
    std::vector<std::function<void()>> out;
    out.reserve(wakers.size());
    for (auto& [id, w] : wakers) out.push_back(w);
    return out;
  }
};

// Lives as long as any copy of the Sender; its end closes the channel.
struct SenderToken {
  explicit SenderToken(std::shared_ptr<BroadcastState> s) : state(std::move(s)) {}
  ~SenderToken() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lk(state->mu);
      state->closed = true;
      wake = state->wakers_copy();
    }
    for (auto& w : wake) w();
  }
  std::shared_ptr<BroadcastState> state;
};

}  // namespace detail

Sender::Sender(size_t capacity, size_t max_bytes)
    : state_(std::make_shared<detail::BroadcastState>(capacity, max_bytes)),
      token_(std::make_shared<detail::SenderToken>(state_)) {}

bool Sender::send(std::string message) const {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(state_->mu);
    if (state_->receivers == 0) return false;
    state_->bytes += message.size();
    state_->buffer.push_back(std::move(message));
    ++state_->next_index;
    if (state_->buffer.size() > state_->capacity) {
      state_->bytes -= state_->buffer.front().size();
      state_->buffer.pop_front();
      ++state_->first_index;
    }
    while (state_->bytes > state_->max_bytes && state_->buffer.size() > 1) {
      state_->bytes -= state_->buffer.front().size();
      state_->buffer.pop_front();
      state_->cut_before = ++state_->first_index;
    }
    wake = state_->wakers_copy();
  }
  for (auto& w : wake) w();
  return true;
}

Receiver Sender::subscribe() const {
  Receiver r;
  std::lock_guard lk(state_->mu);
  r.state_ = state_;
  r.cursor_ = state_->next_index;
  r.id_ = state_->next_receiver_id++;
  ++state_->receivers;
  return r;
}

size_t Sender::receiver_count() const {
  std::lock_guard lk(state_->mu);
  return state_->receivers;
}

size_t Sender::held_bytes() const {
  std::lock_guard lk(state_->mu);
  return state_->bytes;
}

Receiver::Receiver(Receiver&& o) noexcept
    : state_(std::move(o.state_)), cursor_(o.cursor_), id_(o.id_) {
  o.state_ = nullptr;
}

Receiver& Receiver::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    detach();
    state_ = std::move(o.state_);
    cursor_ = o.cursor_;
    id_ = o.id_;
    o.state_ = nullptr;
  }
  return *this;
}

Receiver::~Receiver() {
  detach();
}

void Receiver::detach() {
  if (!state_) return;
  std::function<void()> old;
  std::deque<std::string> unread;  // freed outside the lock
  {
    std::lock_guard lk(state_->mu);
    // Messages are only for receivers that exist when they are sent, so
    // with the last one gone nothing held can ever be read.
    if (--state_->receivers == 0) {
      unread.swap(state_->buffer);
      state_->bytes = 0;
      state_->first_index = state_->next_index;
    }
    auto it = state_->wakers.find(id_);
    if (it != state_->wakers.end()) {
      old = std::move(it->second);
      state_->wakers.erase(it);
    }
  }
  state_ = nullptr;
}

Receiver::Poll Receiver::try_recv(std::string& out) {
  if (!state_) return Poll::Closed;
  std::lock_guard lk(state_->mu);
  if (cursor_ < state_->cut_before) return Poll::Overflowed;
  // A receiver that fell behind continues with the oldest message still held.
  if (cursor_ < state_->first_index) cursor_ = state_->first_index;
  if (cursor_ < state_->next_index) {
    out = state_->buffer[cursor_ - state_->first_index];
    ++cursor_;
    return Poll::Message;
  }
  return state_->closed ? Poll::Closed : Poll::Empty;
}

bool Receiver::overflowed() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return cursor_ < state_->cut_before;
}

void Receiver::set_waker(std::function<void()> waker) {
  if (!state_) return;
  std::function<void()> old;
  std::lock_guard lk(state_->mu);
  if (waker) {
    auto& slot = state_->wakers[id_];
    old = std::move(slot);
    slot = std::move(waker);
  } else {
    auto it = state_->wakers.find(id_);
    if (it != state_->wakers.end()) {
      old = std::move(it->second);
      state_->wakers.erase(it);
    }
  }
}

}  // namespace kelm::server
