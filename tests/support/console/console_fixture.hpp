#pragma once
// A real listening console on port 0 with a fake host, a hand-moved clock and a page in a temporary
// folder, plus request helpers that fill in the headers a browser on the console's page sends. The
// console serves on an event loop of its own thread; the test's thread is the client, and reaches the
// console's state only through that loop.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "console/local_console.hpp"
#include "support/console/fake_console_host.hpp"
#include "support/console/raw_http.hpp"

namespace velmora::testing {

inline constexpr std::string_view TEST_PAGE = "<!DOCTYPE html><title>雁屏</title><p>page</p>\n";

// An event loop run by a thread of its own until destruction.
class LoopThread {
 public:
  LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `f` on the loop and gives its result (or rethrows its exception). An exception is handed over
  // only once the loop has let go of it: its reference count lives in the uninstrumented C++ runtime,
  // where ThreadSanitizer would not see the hand-over.
  template <typename F>
  std::invoke_result_t<F&> run(F f) {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    boost::asio::post(io_, [&] {
      std::optional<Stored> result;
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          result.emplace(true);
        } else {
          result.emplace(f());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard guard(lock);
      value = std::move(result);
      error = std::move(failure);
      done = true;
      finished.notify_all();
    });
    std::unique_lock guard(lock);
    finished.wait(guard, [&] { return done; });
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }

  // Runs the coroutine `make()` gives (called on the loop) to its end and gives its result.
  template <typename Make>
  auto await(Make make) {
    using T = typename std::invoke_result_t<Make&>::value_type;
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    boost::asio::post(io_, [this, make = std::move(make), done]() mutable {
      boost::asio::co_spawn(io_, make(), [done](std::exception_ptr e, auto... value) {
        if (e)
          done->set_exception(e);
        else
          done->set_value(std::move(value)...);
      });
    });
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Closes a console on its loop (its connections end) and destroys it there.
struct CloseOnLoop {
  LoopThread* loop = nullptr;
  void operator()(ConsoleHandle* handle) const;
};
using ConsolePtr = std::unique_ptr<ConsoleHandle, CloseOnLoop>;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A console on `port` with the test's handoff path.
  ConsolePtr start(unsigned short port = 0);
  // start_console with these arguments, on the loop.
  ConsolePtr start_with(const std::string& bind, unsigned short port, std::optional<std::filesystem::path> handoff);

  // Runs `f` on the console's loop: the only place its state may be read or changed.
  template <typename F>
  std::invoke_result_t<F&> on_loop(F f) {
    return loop.run(std::move(f));
  }
  std::string new_link() {
    return on_loop([this] { return console->new_bootstrap_link(); });
  }
  void save_handoff() {
    on_loop([this] { console->save_handoff(handoff_path()); });
  }

  unsigned short port() const { return console->port; }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(console->port); }
  std::string origin_line() const { return "Origin: " + console->origin; }
  std::string handoff_path() const { return (dir / "console-handoff.json").string(); }

  // A GET as the page sends it (Host, plus `lines`).
  RawResponse get(const std::string& target, std::vector<std::string> lines = {});
  // A POST as the page sends it: Host, Origin, Content-Type, Content-Length, plus `lines`.
  RawResponse post(const std::string& target, const std::string& body, std::vector<std::string> lines = {});

  struct Session {
    std::string key;
    std::string csrf;
    std::string cookie_line() const { return "Cookie: vl_session=" + key; }
    std::string csrf_line() const { return "X-CSRF-Token: " + csrf; }
    std::vector<std::string> auth() const { return {cookie_line(), csrf_line()}; }
  };
  // The capability of a bootstrap link.
  static std::string capability_of(const std::string& link);
  // Bootstraps with `capability` (the console's first link by default) and expects success.
  Session bootstrap(std::string capability = "");

  LoopThread loop;  // first in, last out: everything below is used on it
  std::filesystem::path dir;
  std::filesystem::path page;
  FakeConsoleHost host;
  ManualClock clock;
  ConsolePtr console;
};

}  // namespace velmora::testing
