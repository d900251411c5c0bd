#pragma once
// The phone session router: one phone link joined to one connection to the desktop app server.
// Phone messages are handled one at a time in arrival order (local "mobile/*" methods answered here,
// permitted app-server methods filtered and forwarded, everything else refused); desktop messages reach
// the phone with their linked files made readable, local images inlined and large texts chunked.
//
// A session runs on the service's event loop, and so does all of its state (file sets, uploads,
// downloads); only blocking steps go to the worker pool, on copies.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "projects/project_creation.hpp"
#include "router/thread_titles.hpp"
#include "common/json_members.hpp"
#include "common/phone_link.hpp"
#include "files/file_set.hpp"
#include "common/stop.hpp"
#include "paths/host_paths.hpp"

namespace velmora {

struct SessionFiles;
class Uploads;
class Downloads;
class LanTransfer;

// Told when a phone's turn runs, so that the host can keep the computer awake meanwhile. A turn runs
// from the desktop's turn/started (or its reply to the phone's turn/start) to its turn/completed, for
// threads the phone has sent a turn/start for in that session. Called on the loop; `session` only tells
// sessions apart. Each turn is reported started once and ended at most once; a session's end ends all
// of its turns.
class TurnWatch {
 public:
  virtual ~TurnWatch() = default;
  virtual void turn_started(const void* session, const std::string& turn_id) = 0;
  virtual void turn_completed(const void* session, const std::string& turn_id) = 0;
  virtual void session_ended(const void* session) = 0;
};

inline constexpr std::size_t TRACKED_TURNS = 64;  // running turns, and phone threads, watched per session

// What every phone session shares with the rest of the process.
struct BridgeServices {
  boost::asio::any_io_executor workers;  // the worker pool (asio::thread_pool executor) for blocking work
  ThreadTitles& titles;                  // the process's title jobs
  HostPaths paths;                       // home (phone chat folders) and base folder (default endpoint)
  // Project creation (its lock is process-wide: one per services object, one of those per process).
  std::shared_ptr<ProjectCreation> projects = std::make_shared<ProjectCreation>();
  // Where the file and command steps of project creation and status queries run: a thread of their
  // own, since a creation's open command waits many seconds and the worker pool must not wait behind
  // it. None: the worker pool.
  boost::asio::any_io_executor project_work;
  LanTransfer* lan = nullptr;            // the process's LAN transfer server; none: downloads make no LAN offer
  TurnWatch* turns = nullptr;            // told of the phone's running turns; none: nobody watches
};

// Runs one phone session to its end. `endpoint` none = desktop.sock in the base folder.
// Returns when the session ends normally (the desktop or the phone went away) or after closing the
// link with 1013 "Desktop connection is not ready" for an unreachable desktop; passes on any other
// failure, and a cancellation, after the teardown.
boost::asio::awaitable<void> handle_phone(PhoneLink& link, std::optional<std::filesystem::path> endpoint,
                                          BridgeServices& services);

// The same with the session's file sets given by the caller, who may look into them while it runs.
boost::asio::awaitable<void> handle_phone(PhoneLink& link, std::optional<std::filesystem::path> endpoint,
                                          BridgeServices& services, SessionFiles files);

// The app-server methods a phone may call.
inline constexpr std::array<std::string_view, 17> ALLOWED = {
    "initialize",        "initialized",       "model/list",          "turn/start",         "turn/steer",
    "thread/list",       "thread/read",       "thread/start",        "thread/resume",      "thread/archive",
    "turn/interrupt",    "thread/unarchive",  "thread/items/list",   "thread/turns/list",  "thread/loaded/list",
    "thread/settings/update", "account/rateLimits/read"};

inline constexpr std::string_view DESKTOP_NOT_READY = "Desktop connection is not ready";
inline constexpr int DESKTOP_NOT_READY_CODE = 1013;
inline constexpr std::string_view UNSUPPORTED_OPERATION = "Unsupported mobile operation";
inline constexpr std::string_view SETTINGS_REFUSED = "Only model, reasoning effort and service tier may be updated";
inline constexpr std::string_view PHONE_CHAT_FOLDER_FAILED = "无法准备普通聊天工作目录，聊天尚未创建";
inline constexpr std::string_view PROJECT_REMOVAL_REFUSED = "延迟移除已停用；即时桌面同步入口尚未打通";

inline constexpr std::size_t TITLE_REQUEST_LIMIT = 32;  // tracked turn/start requests per session

// Kinds of local failures that a method may turn into a reply (a bit set). A failure of a kind its
// method does not list ends the session; "file_system" and "timeout" do so by closing the phone link as
// for an unreachable desktop.
enum FailureClass : unsigned {
  FILE_SYSTEM = 1u << 0,     // Failure "io", std::system_error, std::filesystem::filesystem_error
  REFUSAL = 1u << 1,         // Refusal; also Failure "parse" (unparsable data)
  MISSING_MEMBER = 1u << 2,  // Failure "missing_member", message the member's name in single quotes
  WRONG_TYPE = 1u << 3,      // Failure "wrong_type"
  RUNTIME = 1u << 4,         // Failure "runtime": a refusal by the desktop or a failed step
  TIMEOUT = 1u << 5,         // Failure "timeout"
};
// The class of a handler's failure; 0 for anything else (cancellation included).
unsigned failure_class(const Outcome& outcome);

// The four reply forms of the phone envelope. Result replies need the request's `id` and fail with
// Failure(FailureKind::missing_member, "'id'") without it; an error reply carries null then.
boost::json::object status_failure_result(std::string_view message);
boost::json::object download_failure_result(std::string_view message);
std::string result_reply(const boost::json::object& request, boost::json::value result, bool as_is);
std::string error_reply(const boost::json::object& request, int code, std::string_view message);

// What a local "mobile/*" method is given. Loop only; a blocking step gets copies of what it needs.
struct LocalCall {
  boost::json::value params;  // the request's `params`, an empty object when absent
  SessionFiles files;
  HostPaths paths;
  std::shared_ptr<Uploads> uploads;  // the session's uploads
  BridgeServices* services = nullptr;  // the process's, which outlive every session and worker job
  std::shared_ptr<Downloads> downloads;  // the session's open downloads
  StopToken ended;                 // requested when the session ends: its work is no longer wanted
};

// A local method's handler: one coroutine on the loop, which touches the session's state there and
// hands only its blocking steps to the worker pool (worker_work; owned_file_work where the session's
// teardown must wait for the step), on copies.
using LocalHandler = std::function<boost::asio::awaitable<boost::json::value>(LocalCall&)>;

// A handler whose one step is blocking and needs only the request's params and the paths: it runs on
// the worker pool on copies of them.
using BlockingStep = std::function<boost::json::value(const boost::json::value& params, const HostPaths& paths)>;
LocalHandler blocking_step(BlockingStep step);

// A local "mobile/*" method: its handler, how its success and its failures are answered.
struct LocalMethod {
  enum class FailureReply { status_result, invalid_params, download_result };

  LocalHandler handler;
  bool chunked = false;  // success reply through mobile_messages
  bool as_is = false;    // non-ASCII characters written as they are (else \u escapes)
  unsigned handled = 0;  // FailureClass bits answered with `failure_reply`
  FailureReply failure_reply = FailureReply::status_result;
  bool failure_chunked = false;
  bool failure_as_is = false;
  // Failures while building the success reply (a request without `id`) count as the handler's.
  bool reply_failures_handled = false;
};

// The local methods the router answers itself, by method name.
using LocalMethodTable = std::map<std::string, LocalMethod, std::less<>>;
const LocalMethodTable& local_methods();
// Adds the project methods (folders, project list, creation, status, removal queue) to `table`.
void add_project_methods(LocalMethodTable& table);
// Adds mobile/files/read (previews), uploadStart and uploadChunk, browse and select, downloadStart,
// downloadChunk and downloadEnd to `table`.
void add_preview_method(LocalMethodTable& table);
void add_upload_methods(LocalMethodTable& table);
void add_download_methods(LocalMethodTable& table);

// handle_phone with the local methods given by the caller (which must outlive the session).
boost::asio::awaitable<void> handle_phone(PhoneLink& link, std::optional<std::filesystem::path> endpoint,
                                          BridgeServices& services, SessionFiles files,
                                          const LocalMethodTable& methods);

// A desktop message on its way to the phone. Most pass through as the text they arrived in; only one
// with local images to inline is parsed (by outgoing_text).
struct DesktopMessage {
  std::string text;          // as it arrived
  boost::json::value value;  // parsed, when a caller needed the document
  bool has_local_image = false;
  // A reply's "id" when it is a text or an integer, else null.
  boost::json::value reply_id;
};
// Scans a desktop message without building a document (Failure "protocol" when it is not JSON) and
// adds the local files it names to `links`. Blocking when it names any (resolving them stats files).
DesktopMessage read_desktop_message(std::string text, std::set<std::string>& links);
// The scan alone, with the link texts left unresolved in `links`; does no I/O.
DesktopMessage scan_desktop_message(std::string text, std::vector<std::string>& links);
// The text to send for it: the arrived text when it holds no local image, else the message parsed
// with its images inlined, serialised with non-ASCII characters as they are. Blocking when it holds
// an image.
std::string outgoing_text(DesktopMessage message);

}  // namespace velmora
