#pragma once
// A stop request shared between the loop and pool work: the subset of std::stop_source,
// std::stop_token and std::stop_callback the host uses. Apple's libc++ ships <stop_token> only as an
// experimental library, so the host carries its own.
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace velmora {

namespace detail {
struct StopState {
  std::mutex mutex;
  bool stopped = false;  // guarded by mutex
  std::list<std::function<void()>> callbacks;  // guarded by mutex; run once, at the request
};
}  // namespace detail

// A default token is never stopped.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopToken get_token() const { return StopToken(state_); }
  bool stop_requested() const { return get_token().stop_requested(); }
  // The first request runs every registered callback on this thread; later requests do nothing.
  void request_stop() {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& callback : state_->callbacks) callback();
    state_->callbacks.clear();
  }

 private:
  std::shared_ptr<detail::StopState> state_ = std::make_shared<detail::StopState>();
};

// Runs `callback` when the token's source is asked to stop (at once if it already was), unless this
// object has gone first. The destructor waits for a callback running on another thread.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> callback) : state_(token.state_) {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (state_->stopped) {
      lock.unlock();
      callback();
      state_.reset();
      return;
    }
    it_ = state_->callbacks.insert(state_->callbacks.end(), std::move(callback));
  }
  ~StopCallback() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->stopped) state_->callbacks.erase(it_);
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<detail::StopState> state_;
  std::list<std::function<void()>>::iterator it_;
};

}  // namespace velmora
