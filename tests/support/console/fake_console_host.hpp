#pragma once
// A ConsoleHost whose status record and action outcome the test sets, recording every action call,
// and a clock the test moves by hand. The console calls it on its loop; the test reads and sets it
// from its own thread, hence the lock.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "console/local_console.hpp"

namespace velmora::testing {

class FakeConsoleHost : public ConsoleHost {
 public:
  using Action = std::function<boost::json::object(const std::string&, const boost::json::object&)>;

  boost::asio::awaitable<boost::json::object> status() override {
    std::lock_guard g(mutex_);
    if (status_fails_) throw std::runtime_error("status record unavailable");
    co_return record_;
  }

  // A test's page is small and local: read where the console asks.
  boost::asio::awaitable<std::optional<std::string>> page(std::filesystem::path file) override {
    co_return read_file(file);
  }

  boost::asio::awaitable<boost::json::object> action(std::string path, boost::json::object body) override {
    Action act;
    bool hold = false;
    {
      std::lock_guard g(mutex_);
      calls_.emplace_back(path, body);
      act = action_;
      hold = hold_;
    }
    if (hold) co_await held();
    co_return act ? act(path, body) : boost::json::object{{"done", true}};
  }

  // From now on every action waits until it is cancelled.
  void hold_actions() {
    std::lock_guard g(mutex_);
    hold_ = true;
  }
  // Waits until `n` actions have begun to wait.
  void wait_held(int n) {
    std::unique_lock g(mutex_);
    changed_.wait(g, [&] { return holding_ >= n; });
  }
  // How many held actions have ended.
  int released() {
    std::lock_guard g(mutex_);
    return released_;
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
  boost::asio::awaitable<void> held() {
    struct Count {
      FakeConsoleHost& host;
      ~Count() {
        std::lock_guard g(host.mutex_);
        ++host.released_;
      }
    } count{*this};
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard g(mutex_);
      ++holding_;
    }
    changed_.notify_all();
    co_await never.async_wait(boost::asio::use_awaitable);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int holding_ = 0;
  int released_ = 0;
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
