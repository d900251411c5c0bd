#include "router/router.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <utility>

#include "async/jobs.hpp"
#include "files/downloads.hpp"
#include "router/file_links.hpp"
#include "files/file_preview.hpp"
#include "files/uploads.hpp"
#include "projects/projects.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "desktop/app_server_client.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

// ---- failures and replies ----

unsigned failure_class(const Outcome& outcome) {
  switch (outcome.source) {
    case Outcome::Source::refusal:
      return REFUSAL;
    case Outcome::Source::asio_error:
    case Outcome::Source::system_error:
      return FILE_SYSTEM;
    case Outcome::Source::failure:
      switch (outcome.kind) {
        case FailureKind::io: return FILE_SYSTEM;
        case FailureKind::timeout: return TIMEOUT;
        case FailureKind::runtime: return RUNTIME;
        case FailureKind::missing_member: return MISSING_MEMBER;
        case FailureKind::wrong_type: return WRONG_TYPE;
        case FailureKind::parse: return REFUSAL;
        default: return 0;
      }
    case Outcome::Source::none:
    case Outcome::Source::aborted:
    case Outcome::Source::other:
      return 0;
  }
  return 0;
}

bj::object status_failure_result(std::string_view message) {
  return bj::object{{"status", "error"}, {"message", message}};
}

bj::object download_failure_result(std::string_view message) { return bj::object{{"error", message}}; }

std::string result_reply(const bj::object& request, bj::value result, bool as_is) {
  bj::object reply;
  reply["id"] = required_member(request, "id");
  reply["result"] = std::move(result);
  return json::write(reply, {.ascii = !as_is, .spaced = false});
}

std::string error_reply(const bj::object& request, int code, std::string_view message) {
  bj::object reply;
  const bj::value* id = request.if_contains("id");
  reply["id"] = id ? *id : bj::value(nullptr);
  reply["error"] = bj::object{{"code", code}, {"message", message}};
  return json::write(reply, {.ascii = true, .spaced = false});
}

// ---- local methods ----

LocalHandler blocking_step(BlockingStep step) {
  return [step = std::move(step)](LocalCall& call) -> asio::awaitable<bj::value> {
    auto job = [step, params = call.params, paths = call.paths] { return step(params, paths); };
    co_return co_await worker_work(call.services->workers, std::move(job));
  };
}

const LocalMethodTable& local_methods() {
  static const LocalMethodTable table = [] {
    LocalMethodTable t;
    // Deferred removal needs the desktop closed, and the immediate path is not open: always refused.
    LocalMethod remove;
    remove.handler = [](LocalCall&) -> asio::awaitable<bj::value> {
      throw Refusal(std::string(PROJECT_REMOVAL_REFUSED));
      co_return bj::value();
    };
    remove.as_is = true;
    remove.handled = REFUSAL;
    remove.failure_reply = LocalMethod::FailureReply::status_result;
    remove.failure_as_is = true;
    t.emplace("mobile/projects/remove", std::move(remove));
    add_preview_method(t);
    add_upload_methods(t);
    add_project_methods(t);
    add_download_methods(t);
    return t;
  }();
  return table;
}

// ---- desktop messages ----

DesktopMessage read_desktop_message(std::string text, std::set<std::string>& links) {
  std::vector<std::string> found;
  DesktopMessage message = scan_desktop_message(std::move(text), found);
  resolve_links(found, links);
  return message;
}

DesktopMessage scan_desktop_message(std::string text, std::vector<std::string>& links) {
  MessageScan scan;
  try {
    scan = scan_message(text);
  } catch (const Failure& e) {
    throw Failure(FailureKind::protocol, std::string("Invalid JSON from the desktop app server: ") + e.what());
  }
  links = std::move(scan.links);
  DesktopMessage message;
  message.text = std::move(text);
  message.has_local_image = scan.has_local_image;
  if (scan.is_reply) message.reply_id = std::move(scan.id);
  return message;
}

std::string outgoing_text(DesktopMessage message) {
  if (!message.has_local_image) return std::move(message.text);
  if (message.value.is_null()) message.value = json::parse(message.text);
  message.text = std::string();
  inline_local_images(message.value);
  return json::write(message.value);
}

namespace {

// A phone request id the title table can key on: the compact JSON text of a text or integer id.
std::optional<std::string> title_key(const bj::value* id) {
  if (!id || !(id->is_string() || id->is_int64() || id->is_uint64())) return std::nullopt;
  return json::write(*id);
}

// Phone turn/start requests that carry user text, by request id, oldest first.
class TitleRequests {
 public:
  struct Entry {
    bj::value thread_id;
    std::string text;
  };

  void record(std::string key, Entry entry) {
    if (entries_.size() >= TITLE_REQUEST_LIMIT) entries_.erase(entries_.begin());
    for (auto& e : entries_)
      if (e.first == key) {  // a repeated id keeps its place
        e.second = std::move(entry);
        return;
      }
    entries_.emplace_back(std::move(key), std::move(entry));
  }

  bool contains(const std::string& key) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  }

  std::optional<Entry> take(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        Entry entry = std::move(it->second);
        entries_.erase(it);
        return entry;
      }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, Entry>> entries_;
};

// A member's text when it is one, else none.
const bj::string* text_member(const bj::value* object, std::string_view name) {
  if (!object || !object->is_object()) return nullptr;
  const bj::value* v = object->get_object().if_contains(name);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

// A bounded list of texts, oldest dropped first.
struct RecentTexts {
  std::vector<std::string> items;
  bool contains(std::string_view t) const { return std::find(items.begin(), items.end(), t) != items.end(); }
  void add(std::string t) {
    if (contains(t)) return;
    if (items.size() >= TRACKED_TURNS) items.erase(items.begin());
    items.push_back(std::move(t));
  }
  bool remove(std::string_view t) {
    auto it = std::find(items.begin(), items.end(), t);
    if (it == items.end()) return false;
    items.erase(it);
    return true;
  }
};

// Desktop messages larger than this are not looked into for turn notifications (those are small).
inline constexpr std::size_t TURN_NOTICE_LIMIT = 1 << 20;

// The phone's running turns, told to the services' TurnWatch. Only the loop touches it.
class RunningTurns {
 public:
  RunningTurns(TurnWatch* watch, const void* session) : watch_(watch), session_(session) {}
  bool watching() const { return watch_ != nullptr; }

  // A phone turn/start: its thread is the phone's, and its reply names the turn.
  void requested(const bj::object& request) {
    if (!watch_) return;
    if (const bj::string* thread = text_member(request.if_contains("params"), "threadId")) threads_.add(std::string(*thread));
    if (auto key = title_key(request.if_contains("id"))) requests_.add(std::move(*key));
  }

  // Whether a desktop message may concern a turn: a reply to a tracked turn/start, or a turn
  // notification (found without parsing; parsed then to be sure).
  bool concerns(const DesktopMessage& message) const {
    if (!watch_) return false;
    if (auto key = title_key(&message.reply_id); key && requests_.contains(*key)) return true;
    return message.text.size() <= TURN_NOTICE_LIMIT && message.text.find("\"turn/") != std::string::npos;
  }

  void desktop_message(const bj::value& message) {
    const bj::object* o = message.if_object();
    if (!o) return;
    const bj::string* method = text_member(&message, "method");
    if (!method) {
      auto key = title_key(o->if_contains("id"));
      if (!key || !requests_.remove(*key) || o->contains("error")) return;
      const bj::value* result = o->if_contains("result");
      const bj::value* turn = result && result->is_object() ? result->get_object().if_contains("turn") : nullptr;
      if (const bj::string* id = text_member(turn, "id")) started(std::string(*id));
      return;
    }
    const bj::value* params = o->if_contains("params");
    const bj::value* turn = params && params->is_object() ? params->get_object().if_contains("turn") : nullptr;
    const bj::string* id = text_member(turn, "id");
    if (!id) return;
    if (*method == "turn/started") {
      const bj::string* thread = text_member(params, "threadId");
      if (thread && threads_.contains(*thread)) started(std::string(*id));
    } else if (*method == "turn/completed") {
      if (running_.remove(*id)) watch_->turn_completed(session_, std::string(*id));
      completed_.add(std::string(*id));
    }
  }

  void end() {
    if (watch_) watch_->session_ended(session_);
  }

 private:
  void started(std::string id) {
    // A reply that comes after the turn's completion starts nothing; a second start is the same turn.
    if (completed_.contains(id) || running_.contains(id)) return;
    if (running_.items.size() >= TRACKED_TURNS) {
      watch_->turn_completed(session_, running_.items.front());
      running_.items.erase(running_.items.begin());
    }
    running_.add(id);
    watch_->turn_started(session_, id);
  }

  TurnWatch* watch_;
  const void* session_;
  RecentTexts threads_, requests_, running_, completed_;
};

struct Session {
  Session(PhoneLink& link, fs::path endpoint, BridgeServices& services, const LocalMethodTable& methods,
          asio::any_io_executor executor)
      : link(link), endpoint(std::move(endpoint)), services(services), methods(methods), desktop(std::move(executor)) {
    closers.push_back([uploads = uploads] { return uploads->close(); });
    closers.push_back([downloads = downloads] { return downloads->close(); });
  }

  PhoneLink& link;
  fs::path endpoint;
  BridgeServices& services;
  const LocalMethodTable& methods;
  AppServerClient desktop;
  SessionFiles files;
  TitleRequests title_requests;  // touched only on the loop
  RunningTurns turns{services.turns, this};
  std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>(services.paths.base / UPLOAD_FOLDER, services.workers);
  std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>(services.workers, services.lan);
  // Run in this order at the session's end, once no method runs (the session's uploads and
  // downloads register their closing here).
  std::vector<std::function<asio::awaitable<void>()>> closers;
  StopSource ended;  // requested at the session's end
  // A local method found the desktop's side unusable (file system, time-out): the session ends like
  // one whose desktop is unreachable (the phone link closed with 1013, no failure).
  bool desktop_not_ready = false;
};

asio::awaitable<void> send_to_phone(Session& s, std::string text, bool chunked) {
  if (!chunked) {
    co_await s.link.send(std::move(text));
    co_return;
  }
  for (auto& piece : mobile_messages(std::move(text))) co_await s.link.send(std::move(piece));
}

bool closed_normally(const AppServerClient& desktop) {
  int code = desktop.close_code();
  return code == 1000 || code == 1001;
}

// Sends to the desktop; false when the desktop had closed the connection normally.
asio::awaitable<bool> send_to_desktop(Session& s, std::string_view text) {
  try {
    co_await s.desktop.send_text(text);
  } catch (const Failure&) {
    if (closed_normally(s.desktop)) co_return false;
    throw;
  }
  co_return true;
}

// Runs a local method's handler and answers the phone, or marks the desktop not ready (see Session).
asio::awaitable<void> answer_locally(Session& s, const bj::object& request, const LocalMethod& method) {
  LocalCall call;
  if (const bj::value* p = request.if_contains("params"); p && !p->is_null())
    call.params = *p;
  else
    call.params = bj::object();
  call.files = s.files;
  call.paths = s.services.paths;
  call.uploads = s.uploads;
  call.services = &s.services;
  call.downloads = s.downloads;
  call.ended = s.ended.get_token();

  std::exception_ptr error;
  bj::value result;
  try {
    result = co_await method.handler(call);
  } catch (...) {
    error = std::current_exception();
  }

  std::optional<std::string> reply;
  if (!error) {
    if (method.reply_failures_handled) {
      try {
        reply = result_reply(request, std::move(result), method.as_is);
      } catch (...) {
        error = std::current_exception();
      }
    } else {
      reply = result_reply(request, std::move(result), method.as_is);
    }
    if (reply) {
      co_await send_to_phone(s, std::move(*reply), method.chunked);
      co_return;
    }
  }

  Outcome outcome = outcome_of(error);
  unsigned kind = failure_class(outcome);
  if (!(kind & method.handled)) {
    if (kind != FILE_SYSTEM && kind != TIMEOUT) std::rethrow_exception(error);
    s.desktop_not_ready = true;
    co_return;
  }
  const std::string& text = outcome.message;
  switch (method.failure_reply) {
    case LocalMethod::FailureReply::status_result:
      reply = result_reply(request, status_failure_result(text), method.failure_as_is);
      break;
    case LocalMethod::FailureReply::download_result:
      reply = result_reply(request, download_failure_result(text), method.failure_as_is);
      break;
    case LocalMethod::FailureReply::invalid_params:
      reply = error_reply(request, -32602, text);
      break;
  }
  co_await send_to_phone(s, std::move(*reply), method.failure_chunked);
}

// Creates a new phone chat folder under the home folder; none when it cannot be made. It and the
// parents made for it are the owner's alone (0700); folders that exist already are left as they are.
std::optional<std::string> make_phone_chat_folder(const HostPaths& paths) {
  std::string name = new_uuid4();
  std::erase(name, '-');
  const fs::path folder = paths.home / "Documents" / "Codex" / "phone-chats" / name;
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    std::error_code ec;
    if (::mkdir(made.c_str(), 0700) != 0 && (errno != EEXIST || !fs::is_directory(made, ec))) return std::nullopt;
  }
  return folder.string();
}

// Records a turn/start that carries user text, for titling the thread after its first turn.
void track_title(Session& s, const bj::object& request) {
  const bj::value* params = request.if_contains("params");
  if (!params || !params->is_object()) return;
  auto key = title_key(request.if_contains("id"));
  if (!key) return;
  const bj::object& p = params->get_object();
  std::string joined;
  bool first = true;
  if (const bj::value* input = p.if_contains("input"); input && input->is_array()) {
    for (const auto& item : input->get_array()) {
      if (!item.is_object()) continue;
      const auto& o = item.get_object();
      const bj::value* type = o.if_contains("type");
      const bj::value* text = o.if_contains("text");
      if (!type || !type->is_string() || type->get_string() != "text" || !text || !text->is_string()) continue;
      if (!first) joined += '\n';
      joined.append(text->get_string().data(), text->get_string().size());
      first = false;
    }
  }
  if (trim_white_space(joined).empty()) return;
  const bj::value* thread_id = p.if_contains("threadId");
  s.title_requests.record(*key, {thread_id ? *thread_id : bj::value(nullptr),
                                 std::string(first_code_points(joined, TITLE_TEXT_LIMIT))});
}

// mobile/thread/start becomes a thread/start in the project the phone names, with the project's folder
// and the server's project id as its only parameters. The error reply when the project cannot be used.
asio::awaitable<std::optional<std::string>> start_in_project(Session& s, bj::object& request) {
  const bj::value* params = request.if_contains("params");
  bj::value given = params && !params->is_null() ? *params : bj::value(bj::object());
  try {
    // Reads the desktop's state file.
    auto job = [paths = s.services.paths, given = std::move(given)]() -> bj::value {
      return project_thread_params(paths, given);
    };
    request["params"] = co_await worker_work(s.services.workers, std::move(job));
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    Outcome outcome = outcome_of(error);
    if (!(failure_class(outcome) & (FILE_SYSTEM | REFUSAL))) std::rethrow_exception(error);
    co_return error_reply(request, -32602, outcome.message);
  }
  request["method"] = "thread/start";
  co_return std::nullopt;
}

// One phone message, fully handled (its reply included). False when the session ends: the desktop has
// closed the connection normally, or is not ready.
asio::awaitable<bool> handle_phone_message(Session& s, std::string text) {
  bj::value parsed = json::parse(text);  // Failure "parse": not JSON
  if (!parsed.is_object()) throw Failure(FailureKind::protocol, "Phone message is not a JSON object");
  bj::object& request = parsed.get_object();

  const bj::value* method_value = request.if_contains("method");
  if (method_value && method_value->is_null()) method_value = nullptr;
  std::string_view method;
  if (method_value && method_value->is_string()) method = method_value->get_string();

  bool rewritten = false;
  if (method_value && method == "mobile/thread/start") {
    if (auto reply = co_await start_in_project(s, request)) {
      co_await s.link.send(std::move(*reply));
      co_return true;
    }
    method_value = request.if_contains("method");
    method = "thread/start";
    rewritten = true;
  }

  if (method_value) {
    const auto& table = s.methods;
    if (auto it = table.find(method); method_value->is_string() && it != table.end()) {
      co_await answer_locally(s, request, it->second);
      co_return !s.desktop_not_ready;
    }
    if (!method_value->is_string() || std::find(ALLOWED.begin(), ALLOWED.end(), method) == ALLOWED.end()) {
      std::string reply = error_reply(request, -32601, UNSUPPORTED_OPERATION);
      co_await s.link.send(std::move(reply));
      co_return true;
    }
  }

  if (method == "thread/settings/update") {
    const bj::value* params = request.if_contains("params");
    bool allowed = params && params->is_object();
    if (allowed)
      for (const auto& kv : params->get_object()) {
        auto k = kv.key();
        if (k != "model" && k != "effort" && k != "threadId" && k != "serviceTier") allowed = false;
      }
    if (!allowed) {
      std::string reply = error_reply(request, -32602, SETTINGS_REFUSED);
      co_await s.link.send(std::move(reply));
      co_return true;
    }
  } else if (method == "thread/start") {
    bj::value* params = request.if_contains("params");
    bool absent = !params || params->is_null();
    if ((absent || params->is_object()) &&
        !(params && params->is_object() &&
          (json::truthy(params->get_object().if_contains("cwd")) || json::truthy(params->get_object().if_contains("projectId"))))) {
      auto job = [paths = s.services.paths] { return make_phone_chat_folder(paths); };
      auto folder = co_await worker_work(s.services.workers, std::move(job));
      if (!folder) {
        std::string reply = error_reply(request, -32603, PHONE_CHAT_FOLDER_FAILED);
        co_await s.link.send(std::move(reply));
        co_return true;
      }
      bj::object updated = absent ? bj::object() : params->get_object();
      updated["cwd"] = *folder;
      updated["runtimeWorkspaceRoots"] = bj::array{bj::value(*folder)};
      updated["projectId"] = nullptr;
      request["params"] = std::move(updated);
      rewritten = true;
    }
  } else if (method == "turn/start") {
    track_title(s, request);
    s.turns.requested(request);
  }

  if (rewritten) text = json::write(parsed);
  co_return co_await send_to_desktop(s, text);
}

asio::awaitable<void> upstream(Session& s) {
  for (;;) {
    std::optional<std::string> text = co_await s.link.receive();
    if (!text) co_return;
    if (!co_await handle_phone_message(s, std::move(*text))) co_return;
  }
}

// Hands a tracked first turn to the title jobs once the desktop has accepted it.
void hand_off_title(Session& s, const bj::value& message) {
  if (!message.is_object()) return;
  const bj::object& o = message.get_object();
  if (o.contains("method")) return;
  auto key = title_key(o.if_contains("id"));
  if (!key) return;
  auto entry = s.title_requests.take(*key);
  if (!entry || o.contains("error")) return;
  bj::value turn_id;
  if (const bj::value* result = o.if_contains("result"); result && result->is_object())
    if (const bj::value* turn = result->get_object().if_contains("turn"); turn && turn->is_object())
      if (const bj::value* id = turn->get_object().if_contains("id")) turn_id = *id;
  bj::value text(entry->text);
  s.services.titles.schedule(s.endpoint, entry->thread_id, turn_id, text);
}

asio::awaitable<void> downstream(Session& s) {
  for (;;) {
    std::string text;
    try {
      text = co_await s.desktop.receive_text();
    } catch (const Failure&) {
      if (closed_normally(s.desktop)) co_return;
      throw;
    }
    std::vector<std::string> found;
    DesktopMessage message = scan_desktop_message(std::move(text), found);
    // Only the reply to a tracked first turn, and a message about a phone's turn, are looked into
    // further: parsed once, though the reply to a first turn/start is both.
    auto key = title_key(&message.reply_id);
    const bool titled = key && s.title_requests.contains(*key);
    const bool turn = s.turns.concerns(message);
    if (titled || turn) {
      const bj::value parsed = json::parse(message.text);
      if (titled) hand_off_title(s, parsed);
      if (turn) s.turns.desktop_message(parsed);
    }
    if (found.empty() && !message.has_local_image) {
      text = std::move(message.text);
    } else {
      // Resolving links stats and reads symbolic links, inlining reads images: a stalled file system
      // holds this session's next message back, never the loop. The links are readable before the
      // phone sees the message.
      struct Outgoing {
        std::set<std::string> links;
        std::string text;
      };
      auto job = [found = std::move(found), message = std::move(message)]() mutable {
        Outgoing out;
        resolve_links(found, out.links);
        out.text = outgoing_text(std::move(message));
        return out;
      };
      Outgoing out = co_await worker_work(s.services.workers, std::move(job));
      s.files.allowed->insert_all(out.links);
      text = std::move(out.text);
    }
    co_await send_to_phone(s, std::move(text), true);
  }
}

asio::awaitable<void> tear_down(Session& s) {
  for (auto& close : s.closers) {
    try {
      co_await close();
    } catch (const std::exception& e) {
      std::cerr << "Phone session teardown failed: " << e.what() << std::endl;
    }
  }
}

}  // namespace

asio::awaitable<void> handle_phone(PhoneLink& link, std::optional<fs::path> endpoint, BridgeServices& services) {
  SessionFiles files;
  co_await handle_phone(link, std::move(endpoint), services, std::move(files));
}

asio::awaitable<void> handle_phone(PhoneLink& link, std::optional<fs::path> endpoint, BridgeServices& services,
                                   SessionFiles files) {
  co_await handle_phone(link, std::move(endpoint), services, std::move(files), local_methods());
}

asio::awaitable<void> handle_phone(PhoneLink& link, std::optional<fs::path> endpoint, BridgeServices& services,
                                   SessionFiles files, const LocalMethodTable& methods) {
  auto executor = co_await asio::this_coro::executor;
  Session s(link, endpoint ? std::move(*endpoint) : services.paths.desktop_socket(), services, methods, executor);
  s.files = std::move(files);
  std::exception_ptr failure;
  bool not_ready = false;
  try {
    co_await s.desktop.open(s.endpoint);
  } catch (const Failure&) {
    not_ready = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!not_ready && !failure) {
    try {
      co_await run_both(upstream(s), downstream(s));
      not_ready = s.desktop_not_ready;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // A cancelled session still closes its desktop connection and tears down. The desktop close may
  // be cut short by a further cancellation; what follows runs to its end whatever arrives.
  co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await s.desktop.close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  if (not_ready) {
    try {
      std::string reason(DESKTOP_NOT_READY);
      co_await link.close(DESKTOP_NOT_READY_CODE, std::move(reason));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  s.ended.request_stop();
  s.turns.end();
  co_await tear_down(s);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora
