#pragma once
// Automatic titles for threads that the phone starts: after the first turn of an unnamed thread, a
// background job on its own connection to the same desktop app server asks an ephemeral thread for a
// short title and sets it as the thread's name. A job never delays or changes the phone's traffic; a
// failed job only writes a warning to standard error.
//
// Everything runs on one executor (the service's event loop); nothing here is thread-safe.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/task_group.hpp"
#include "desktop/app_server_client.hpp"

namespace velmora {

// `outputSchema` of the generation turn: an object with one required string member `title`.
extern const boost::json::object TITLE_SCHEMA;
// `config` of the ephemeral generation thread: no tools, instructions, memories or web search.
extern const boost::json::object GENERATION_CONFIG;

inline constexpr std::size_t TITLE_JOB_LIMIT = 4;            // jobs at once, whole process
inline constexpr std::size_t TITLE_TEXT_LIMIT = 4000;        // code points of the user's text used
inline constexpr std::size_t TITLE_LENGTH_LIMIT = 80;        // code points of an accepted title

inline constexpr std::string_view TITLE_CAPACITY_WARNING =
    "Title generation capacity reached; original message remains accepted";
inline constexpr std::string_view TITLE_INTERRUPT_WARNING = "Title generation interrupt was not confirmed";
inline constexpr std::string_view TITLE_CLEANUP_WARNING = "Title generation cleanup was not confirmed";
// The failure warning: the failure's kind goes between the two parts.
std::string title_failure_warning(std::string_view kind);

// Bounds and waits of a job; the defaults are the product's, tests shorten them.
struct TitleTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration job_limit = std::chrono::seconds(45);
  // Waits before the 2nd, 3rd and 4th "thread/read" while the new thread's history is still empty.
  std::array<Duration, 3> empty_history_waits = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                 std::chrono::seconds(1)};
  // Bound of each clean-up call ("turn/interrupt", "thread/unsubscribe").
  Duration cleanup_limit = std::chrono::seconds(2);
};

// One line of warning text (no newline). The default writes it to standard error.
using TitleWarn = std::function<void(std::string_view)>;
void write_title_warning(std::string_view line);

// `rpc(method, params)`: one request; its `result`, or a Failure "protocol" / "Desktop RPC rejected
// <method>: <message>".
using TitleRpc = std::function<boost::asio::awaitable<boost::json::value>(std::string, boost::json::object)>;
// `generate(prompt)`: the title candidate, null when there is none.
using TitleGenerate = std::function<boost::asio::awaitable<boost::json::value>(std::string)>;

// The decisions of a job: names the thread after its first turn unless it has a name already, the turn
// is not its first, or the candidate fails the checks (all of which end quietly). Failures of `rpc`
// and `generate` pass through.
boost::asio::awaitable<void> name_first_turn(TitleRpc rpc, TitleGenerate generate, std::string thread_id,
                                             std::string turn_id, std::string text);
boost::asio::awaitable<void> name_first_turn(TitleRpc rpc, TitleGenerate generate, std::string thread_id,
                                             std::string turn_id, std::string text,
                                             std::array<TitleTimings::Duration, 3> empty_history_waits);

// A job's view of its connection: request numbering (the client's), the ephemeral thread and what the
// connection reported about its turn.
class TitleConnection {
 public:
  TitleConnection(AppServerClient& client, TitleWarn warn);
  TitleConnection(AppServerClient& client, TitleWarn warn, TitleTimings::Duration cleanup_limit);

  // The next message. A server request is answered with error -32601 and fails the job ("protocol");
  // notifications about the ephemeral thread update the state below. Non-objects fail ("protocol").
  boost::asio::awaitable<boost::json::object> receive();
  // Sends a request and receives until its response; returns `result` or fails as TitleRpc says.
  boost::asio::awaitable<boost::json::value> rpc(std::string method, boost::json::object params);
  // Runs an ephemeral read-only thread over `prompt` and returns its `title` (null when absent).
  // Interrupts and unsubscribes the ephemeral thread afterwards, whatever happened.
  boost::asio::awaitable<boost::json::value> generate(std::string prompt);

  const std::optional<std::string>& ephemeral_thread() const { return ephemeral_thread_; }
  const std::optional<std::string>& last_agent_message() const { return last_agent_message_; }
  const std::optional<std::string>& completion_status() const { return completion_status_; }
  const std::optional<std::string>& active_turn() const { return active_turn_; }

 private:
  boost::asio::awaitable<boost::json::value> start_and_wait(std::string prompt);
  boost::asio::awaitable<void> clean_up();

  AppServerClient& client_;
  TitleWarn warn_;
  TitleTimings::Duration cleanup_limit_;
  std::optional<std::string> ephemeral_thread_;
  std::optional<std::string> last_agent_message_;
  std::optional<std::string> completion_status_;
  std::optional<std::string> active_turn_;
};

// The process's title jobs: at most TITLE_JOB_LIMIT, one per (socket, thread). Jobs outlive the phone
// session that scheduled them and this object too; they end by themselves, by their bound, or when the
// executor's io_context goes away (a cancelled job writes no warning).
class ThreadTitles {
 public:
  using Executor = boost::asio::any_io_executor;
  explicit ThreadTitles(Executor executor);
  ThreadTitles(Executor executor, TitleTimings timings, TitleWarn warn);
  ThreadTitles(const ThreadTitles&) = delete;
  ThreadTitles& operator=(const ThreadTitles&) = delete;

  // Starts a job unless a value is not non-blank text, the pair already has a job, or the table is
  // full (which writes the capacity warning). Never fails.
  // The values come as the router found them in JSON (plain strings convert implicitly).
  void schedule(const std::filesystem::path& path, const boost::json::value& thread_id,
                const boost::json::value& turn_id, const boost::json::value& text);

  // One job without the table, bounded by the job limit: connect, handshake as "velmora-title" "1",
  // name the thread, close. Fails with the job's failure ("timeout" past the bound).
  boost::asio::awaitable<void> run(std::filesystem::path path, std::string thread_id, std::string turn_id,
                                   std::string text);

  std::size_t active() const;
  bool running(const std::filesystem::path& path, std::string_view thread_id) const;

  // Ends the scheduled jobs (cancelled, then awaited) and takes no more.
  boost::asio::awaitable<void> close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  TaskGroup jobs_;  // the scheduled jobs
};

// Shared with the router: white space trimmed from both ends (Unicode white space).
std::string_view trim_white_space(std::string_view text);

}  // namespace velmora
