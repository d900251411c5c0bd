#pragma once
// Secret items kept in memory, with injected faults, for tests of everything that keeps its identity in
// the system's secret store. Header-only so that any test program can use it.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "platform/secret_items.hpp"

namespace velmora::test_support {

class MemorySecretItems final : public SecretItems {
 public:
  // Changes the bytes a store keeps, silently.
  using Alteration = std::function<std::string(std::string)>;

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard guard(mutex_);
    ++reads_;
    if (countdown(refuse_reads_after_)) throw Failure(FailureKind::keychain, KEYCHAIN_UNAVAILABLE);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  void store(const std::string& service, const std::string& account, std::string_view data) override {
    std::lock_guard guard(mutex_);
    ++stores_;
    if (countdown(fail_stores_after_)) throw Failure(FailureKind::keychain, KEYCHAIN_NOT_CONFIRMED);
    std::string kept(data);
    if (alteration_) kept = alteration_(std::move(kept));
    items_[{service, account}] = std::move(kept);
  }

  // The item's bytes without counting a read or meeting a fault.
  std::optional<std::string> peek(const std::string& service, const std::string& account) const {
    std::lock_guard guard(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  // Sets the item's bytes without counting a store or meeting a fault.
  void put(const std::string& service, const std::string& account, std::string data) {
    std::lock_guard guard(mutex_);
    items_[{service, account}] = std::move(data);
  }
  void remove(const std::string& service, const std::string& account) {
    std::lock_guard guard(mutex_);
    items_.erase({service, account});
  }

  // Faults. `after` successful calls pass first; every later call fails until cleared.
  void refuse_reads(int after = 0) {
    std::lock_guard guard(mutex_);
    refuse_reads_after_ = after;
  }
  void fail_stores(int after = 0) {
    std::lock_guard guard(mutex_);
    fail_stores_after_ = after;
  }
  void alter_stores(Alteration alteration) {
    std::lock_guard guard(mutex_);
    alteration_ = std::move(alteration);
  }
  void clear_faults() {
    std::lock_guard guard(mutex_);
    refuse_reads_after_ = fail_stores_after_ = -1;
    alteration_ = nullptr;
  }

  // Calls so far (faulty ones included).
  int reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
  }
  int stores() const {
    std::lock_guard guard(mutex_);
    return stores_;
  }

 private:
  // -1: no fault; 0: fail now; n > 0: pass this call and count down.
  static bool countdown(int& after) {
    if (after < 0) return false;
    if (after == 0) return true;
    --after;
    return false;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  int refuse_reads_after_ = -1;
  int fail_stores_after_ = -1;
  Alteration alteration_;
  int reads_ = 0;
  int stores_ = 0;
};

}  // namespace velmora::test_support
