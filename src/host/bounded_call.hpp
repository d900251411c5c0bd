#pragma once
// A blocking call with a time bound, for the command line's checks: the call runs on a thread of its
// own, and a caller whose bound runs out goes on without it (the thread is left to finish, or to end
// with the process). Only for calls that change nothing, so one left behind does no harm.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {

// Calls whose bound ran out while they went on: the process then ends without running destructors
// under their feet (see doctor_command).
inline std::atomic<int> calls_left_behind{0};

// The call's result; nullopt when `bound` passed first. The call's failure is rethrown.
template <class Call>
auto call_within(std::chrono::steady_clock::duration bound, Call call) -> std::optional<decltype(call())> {
  using Result = decltype(call());
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::optional<Result> result;
    std::exception_ptr failure;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)]() mutable {
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result.emplace(call());
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard guard(shared->lock);
    shared->result = std::move(result);
    shared->failure = failure;
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock guard(shared->lock);
  if (!shared->done.wait_for(guard, bound, [&] { return shared->finished; })) {
    ++calls_left_behind;
    return std::nullopt;
  }
  if (shared->failure) std::rethrow_exception(shared->failure);
  return std::move(shared->result);
}

}  // namespace velmora
