#pragma once
// Secret items whose writes wait at a gate the test opens: a store that takes its time, as a macOS
// Keychain access prompt holds every call until its owner answers. Header-only.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_items.hpp"

namespace velmora::test_support {

class GatedSecretItems final : public SecretItems {
 public:
  explicit GatedSecretItems(SecretItems& inner) : inner_(inner) {}

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    return inner_.read(service, account);
  }
  void store(const std::string& service, const std::string& account, std::string_view data) override {
    {
      std::unique_lock guard(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return open_; });
      --waiting_;
    }
    inner_.store(service, account, data);
  }

  // From now on writes wait until open().
  void close() {
    std::lock_guard guard(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until a write waits at the gate; false when none came.
  bool wait_for_writer() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  int waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
  }

 private:
  SecretItems& inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

}  // namespace velmora::test_support
