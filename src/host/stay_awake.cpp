#include "host/stay_awake.hpp"

#include <iostream>

#include "async/aborted.hpp"
#include "async/jobs.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;

StayAwake::StayAwake(asio::any_io_executor loop, asio::any_io_executor workers, std::filesystem::path setting,
                     Take take, std::function<double()> clock)
    : workers_(std::move(workers)), setting_(std::move(setting)), take_(std::move(take)), clock_(std::move(clock)),
      tasks_(loop) {}

StayAwake::StayAwake(asio::any_io_executor loop, asio::any_io_executor workers, std::filesystem::path setting)
    : StayAwake(std::move(loop), std::move(workers), std::move(setting), take_sleep_claim, wall_seconds) {}

asio::awaitable<void> StayAwake::load() {
  auto read = [file = setting_] {
    auto text = read_file(file);
    if (!text) return true;
    bj::value value = json::parse(*text);
    const bj::value* on = value.is_object() ? value.get_object().if_contains("enabled") : nullptr;
    if (!on || !on->is_bool()) throw Failure(FailureKind::parse, file.string() + " holds no boolean \"enabled\"");
    return on->get_bool();
  };
  try {
    enabled_ = co_await worker_work(workers_, std::move(read));
  } catch (const std::exception& e) {
    if (aborted(std::current_exception())) throw;
    std::cerr << "keep-awake setting not read, kept on: " << e.what() << std::endl;
    enabled_ = true;
  }
  reconcile();
}

asio::awaitable<void> StayAwake::set_enabled(bool on) {
  auto write = [file = setting_, on] { write_file_atomic(file, json::spaced(bj::object{{"enabled", on}}) + "\n"); };
  co_await owned_file_work(workers_, std::move(write));
  enabled_ = on;
  reconcile();
}

void StayAwake::turn_started(const void* session, const std::string& turn_id) {
  turns_.try_emplace({session, turn_id}, Turn{clock_(), false});
  reconcile();
}

void StayAwake::turn_completed(const void* session, const std::string& turn_id) {
  turns_.erase({session, turn_id});
  reconcile();
}

void StayAwake::session_ended(const void* session) {
  std::erase_if(turns_, [session](const auto& entry) { return entry.first.first == session; });
  reconcile();
}

void StayAwake::check() {
  double now = clock_();
  for (auto& [key, turn] : turns_) {
    if (turn.expired || now - turn.started < TURN_BOUND) continue;
    turn.expired = true;
    std::cerr << "keep-awake: a phone's turn has run for 4 hours without completing; it no longer keeps the "
                 "computer awake" << std::endl;
  }
  reconcile();
}

std::size_t StayAwake::running() const {
  std::size_t n = 0;
  for (const auto& entry : turns_)
    if (!entry.second.expired) ++n;
  return n;
}

bool StayAwake::wanted() const { return enabled_ && !stopped_ && running() > 0; }

void StayAwake::reconcile() {
  if (!wanted()) {
    claim_.reset();
    attempted_ = false;
    return;
  }
  if (claim_ || taking_ || attempted_) return;
  taking_ = true;
  attempted_ = true;
  tasks_.spawn(take());
}

asio::awaitable<void> StayAwake::take() {
  std::unique_ptr<SleepClaim> claim;
  try {
    // Owned: a stop waits for the call, and a claim it brings back is released at once.
    claim = co_await owned_file_work(workers_, take_);
    error_.clear();
  } catch (const std::exception& e) {
    if (aborted(std::current_exception())) {
      taking_ = false;
      throw;
    }
    // The host goes on without it: the status says why.
    error_ = std::string(AWAKE_REFUSED) + e.what();
    std::cerr << "keep-awake: " << e.what() << std::endl;
  }
  taking_ = false;
  if (claim && wanted()) {
    claim_ = std::move(claim);
    since_ = clock_();
  }
  claim.reset();
  reconcile();
}

asio::awaitable<void> StayAwake::stop() {
  stopped_ = true;
  reconcile();
  tasks_.close();
  tasks_.cancel();
  co_await tasks_.join();
  claim_.reset();
}

void StayAwake::add_status(bj::object& record) const {
  record["keepAwake"] = enabled_;
  record["awakeHeld"] = claim_ != nullptr;
  if (claim_) record["awakeSince"] = since_;
  if (!error_.empty()) record["awakeError"] = error_;
}

}  // namespace velmora
