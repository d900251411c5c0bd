#pragma once
// Keeps the computer from idle sleep while a phone's turn runs: the owner starts something long from
// the phone and walks away, and the task must not die with a sleeping machine. One system-wide claim
// (platform/sleep_claim) covers every running turn of every session: taken at the first, released at
// the last, at a session's end for its turns, at the service's stop, and for a turn that has run for
// TURN_BOUND without completing. The owner's switch (keep-awake.json in the host folder, on unless
// it says otherwise) turns it off.
//
// Everything here runs on the service's loop; taking the claim (a system-bus or IOKit call) and the
// setting's file go to the worker pool. Releasing only closes a descriptor or drops an assertion.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "async/task_group.hpp"
#include "router/router.hpp"
#include "platform/sleep_claim.hpp"

namespace velmora {

inline constexpr const char* AWAKE_REFUSED = "系统未允许保持唤醒：";
inline constexpr const char* INVALID_KEEP_AWAKE = "Invalid keep-awake preference";

class StayAwake final : public TurnWatch {
 public:
  static constexpr double TURN_BOUND = 4 * 3600.0;  // seconds one turn may hold the claim
  using Take = std::function<std::unique_ptr<SleepClaim>()>;

  // `take` takes the claim (blocking, on `workers`); `clock` gives wall-clock seconds.
  StayAwake(boost::asio::any_io_executor loop, boost::asio::any_io_executor workers, std::filesystem::path setting,
            Take take, std::function<double()> clock);
  StayAwake(boost::asio::any_io_executor loop, boost::asio::any_io_executor workers, std::filesystem::path setting);

  // Reads the setting on the worker pool; a missing file means on, an unreadable one too (logged).
  boost::asio::awaitable<void> load();
  bool enabled() const { return enabled_; }
  // Writes the setting (atomic, on the worker pool), then applies it: off releases a held claim, on
  // takes one for turns already running. A failed write changes nothing and passes through.
  boost::asio::awaitable<void> set_enabled(bool on);

  void turn_started(const void* session, const std::string& turn_id) override;
  void turn_completed(const void* session, const std::string& turn_id) override;
  void session_ended(const void* session) override;

  // Lets go of turns that have held the claim for TURN_BOUND (logged); the service calls it every
  // minute, tests after moving their clock.
  void check();
  // Releases the claim for good, waiting for a take under way. Nothing is taken afterwards.
  boost::asio::awaitable<void> stop();

  // keepAwake (the setting), awakeHeld, awakeSince (wall-clock seconds, while held), awakeError (why
  // the system refused the last attempt; gone once a claim is taken).
  void add_status(boost::json::object& record) const;

  bool held() const { return claim_ != nullptr; }
  // Running turns that still hold the claim (within their bound).
  std::size_t running() const;

 private:
  struct Turn {
    double started = 0;
    bool expired = false;  // past TURN_BOUND: still running, no longer holding the claim
  };
  bool wanted() const;
  void reconcile();
  boost::asio::awaitable<void> take();

  boost::asio::any_io_executor workers_;
  std::filesystem::path setting_;
  Take take_;
  std::function<double()> clock_;
  std::map<std::pair<const void*, std::string>, Turn> turns_;
  std::unique_ptr<SleepClaim> claim_;
  double since_ = 0;
  std::string error_;
  bool enabled_ = true;
  bool taking_ = false;
  bool attempted_ = false;  // a take was tried since the claim was last wanted (a refusal is not retried)
  bool stopped_ = false;
  TaskGroup tasks_;  // the take under way
};

}  // namespace velmora
