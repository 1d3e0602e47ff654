// A channel holding at most one message, with one sending and one receiving
// end. Dropping an end closes it: a send to a closed receiver fails at once
// (the message is given back), and a receive whose sender is gone with
// nothing left in the channel gives none instead of waiting for ever.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvanta::platform {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> slot;
  bool sender_open = true;
  bool receiver_open = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Waits while the channel is full and the receiver is there. Gives the
  // message back when the receiver is gone (also when it went while waiting).
  std::optional<T> send(T message) { return deliver(std::move(message), false); }

  // As send, and this end closes as the message is delivered: the receiver
  // that takes the message finds the channel spent and may use it again
  // (make_channel(Receiver)).
  std::optional<T> send_last(T message) { return deliver(std::move(message), true); }

  // Whether the receiving end still exists.
  bool receiver_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_open;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_open = false;
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  // send and send_last: with `last` this end closes as it delivers.
  std::optional<T> deliver(T message, bool last) {
    if (!state_) return message;
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->slot || !state_->receiver_open; });
      if (!state_->receiver_open) return message;
      state_->slot.emplace(std::move(message));
      if (last) state_->sender_open = false;
    }
    state_->changed.notify_all();
    if (last) state_.reset();
    return std::nullopt;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(Receiver<T> spent);

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a message; none when the sender is gone and nothing is left.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->slot || !state_->sender_open; });
    if (!state_->slot) return std::nullopt;
    std::optional<T> message = std::move(state_->slot);
    state_->slot.reset();
    state_->changed.notify_all();
    return message;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      state_->slot.reset();
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(Receiver<T> spent);
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A new channel in the state of `spent` when its sender has closed and left
// nothing unreceived (no other end can reach it then), else a fresh one.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(Receiver<T> spent) {
  if (spent.state_) {
    std::shared_ptr<detail::ChannelState<T>> state = spent.state_;
    std::lock_guard lock(state->mutex);
    if (!state->sender_open && !state->slot && state->receiver_open) {
      state->sender_open = true;
      spent.state_.reset();  // not closed: the new receiver takes it over
      return {Sender<T>(state), Receiver<T>(std::move(state))};
    }
  }
  return make_channel<T>();
}

}  // namespace corvanta::platform
