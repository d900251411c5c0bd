#pragma once
// A ConsoleHost whose status record and action outcome the test sets, recording every action call,
// and a clock the test moves by hand.
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "console/local_console.hpp"

namespace velmora::testing {

class FakeConsoleHost : public ConsoleHost {
 public:
  using Action = std::function<boost::json::object(const std::string&, const boost::json::object&)>;

  boost::json::object status() override {
    std::lock_guard g(mutex_);
    if (status_fails_) throw std::runtime_error("status record unavailable");
    return record_;
  }

  boost::json::object action(const std::string& path, const boost::json::object& body) override {
    Action act;
    {
      std::lock_guard g(mutex_);
      calls_.emplace_back(path, body);
      act = action_;
    }
    return act ? act(path, body) : boost::json::object{{"done", true}};
  }

  void set_status(boost::json::object record) {
    std::lock_guard g(mutex_);
    record_ = std::move(record);
  }
  void fail_status(bool fails) {
    std::lock_guard g(mutex_);
    status_fails_ = fails;
  }
  void set_action(Action act) {
    std::lock_guard g(mutex_);
    action_ = std::move(act);
  }
  std::vector<std::pair<std::string, boost::json::object>> calls() {
    std::lock_guard g(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  boost::json::object record_{{"connected", true}, {"reason", ""}};
  bool status_fails_ = false;
  Action action_;
  std::vector<std::pair<std::string, boost::json::object>> calls_;
};

// Monotonic seconds under the test's control; copies share one time.
class ManualClock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(std::make_shared<std::atomic<double>>(start)) {}
  double now() const { return now_->load(); }
  void set(double t) { now_->store(t); }
  void advance(double seconds) { now_->store(now_->load() + seconds); }
  ConsoleClock clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<double>> now_;
};

}  // namespace velmora::testing
