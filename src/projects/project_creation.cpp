#include "projects/project_creation.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <iostream>
#include <utility>

#include "async/jobs.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "desktop/app_server_client.hpp"
#include "desktop/desktop_integration.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

fs::path project_operations_file(const HostPaths& paths) { return paths.base / "project-operations.json"; }
fs::path folder_trust_policy_file(const HostPaths& paths) { return paths.base / "folder-trust-policy.json"; }
fs::path project_removals_file(const HostPaths& paths) { return paths.base / "project-removals.json"; }

namespace {

bool text_is(const bj::object& object, std::string_view name, std::string_view expected) {
  const bj::value* v = object.if_contains(name);
  return v && v->is_string() && v->get_string() == expected;
}

double number_or_zero(const bj::value* v) {
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

// A JSON object of JSON objects from `file`; empty when the file does not exist.
bj::object read_record_file(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return {};
  bj::value parsed = json::parse(*text);
  if (!parsed.is_object()) throw Failure(FailureKind::parse, file.string() + " does not hold a JSON object");
  for (const auto& kv : parsed.get_object())
    if (!kv.value().is_object())
      throw Failure(FailureKind::parse, file.string() + ": the record '" + std::string(kv.key()) + "' is not an object");
  return std::move(parsed.get_object());
}

void save_operations(const HostPaths& paths, const bj::object& operations) {
  std::error_code ec;
  if (!fs::is_directory(paths.base, ec)) {
    if (paths.base.has_parent_path()) fs::create_directories(paths.base.parent_path(), ec);
    if (::mkdir(paths.base.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("mkdir " + paths.base.string(), errno);
  }
  write_file_atomic(project_operations_file(paths), json::write(operations, {.ascii = false, .spaced = true}));
}

// trust_level of `folder` under `projects` of a config/read result's `config`.
bool trusted_in(const bj::value& result, const std::string& folder) {
  const bj::value* config = result.is_object() ? result.get_object().if_contains("config") : nullptr;
  const bj::value* projects = config && config->is_object() ? config->get_object().if_contains("projects") : nullptr;
  const bj::value* entry = projects && projects->is_object() ? projects->get_object().if_contains(folder) : nullptr;
  return entry && entry->is_object() && text_is(entry->get_object(), "trust_level", "trusted");
}

// The result of a reply of the conversation; a reply with `error` is the desktop's refusal.
bj::value result_of(const bj::object& reply) {
  if (reply.contains("error")) throw Refusal(std::string(TRUST_REJECTED));
  const bj::value* result = reply.if_contains("result");
  return result ? *result : bj::value(nullptr);
}

asio::awaitable<void> trust_conversation(AppServerClient& client, fs::path socket, std::string folder) {
  co_await client.open(std::move(socket));
  result_of(co_await client.initialize("velmora_folder_trust", "1"));
  co_await client.notify("initialized");

  bj::value read_params = bj::object{{"includeLayers", true}};
  bj::value current = result_of(co_await client.request("config/read", std::move(read_params)));
  if (trusted_in(current, folder)) co_return;

  const bj::object* user_layer = nullptr;
  const bj::value* layers = current.is_object() ? current.get_object().if_contains("layers") : nullptr;
  if (layers && layers->is_array())
    for (const auto& layer : layers->get_array()) {
      if (!layer.is_object()) continue;
      const bj::value* name = layer.get_object().if_contains("name");
      if (name && name->is_object() && text_is(name->get_object(), "type", "user")) {
        user_layer = &layer.get_object();
        break;
      }
    }
  if (!user_layer) throw Refusal(std::string(TRUST_NO_USER_LAYER));
  const bj::value* version = user_layer->if_contains("version");

  bj::object edit;
  edit["keyPath"] = "projects." + json::write(bj::value(folder), {.ascii = false}) + ".trust_level";
  edit["value"] = "trusted";
  edit["mergeStrategy"] = "replace";
  bj::object write;
  write["edits"] = bj::array{std::move(edit)};
  write["expectedVersion"] = version ? *version : bj::value(nullptr);
  write["filePath"] = nullptr;
  bj::value write_params = std::move(write);
  bj::value written = result_of(co_await client.request("config/batchWrite", std::move(write_params)));
  if (!written.is_object() || !text_is(written.get_object(), "status", "ok"))
    throw Refusal(std::string(TRUST_NOT_APPLIED));

  bj::value confirm_params = bj::object{{"includeLayers", false}};
  bj::value confirmed = result_of(co_await client.request("config/read", std::move(confirm_params)));
  if (!trusted_in(confirmed, folder)) throw Refusal(std::string(TRUST_OVERRIDDEN));
}

asio::awaitable<void> run_trust_conversation(fs::path socket, std::string folder, TrustTimings timings) {
  AppServerOptions options;
  options.open_timeout = timings.open;
  options.receive_timeout = timings.wait;
  AppServerClient client(co_await asio::this_coro::executor, options);
  std::exception_ptr error;
  try {
    co_await trust_conversation(client, std::move(socket), std::move(folder));
  } catch (...) {
    error = std::current_exception();
  }
  co_await client.close();
  if (error) std::rethrow_exception(error);
}

}  // namespace

bj::object operation_status(const bj::object& record, const bj::object& projects, double now) {
  if (const bj::value* path = record.if_contains("path"); path && path->is_string())
    for (const auto& kv : projects) {
      if (!kv.value().is_object()) continue;
      const bj::value* roots = kv.value().get_object().if_contains("rootPaths");
      if (!roots || !roots->is_array()) continue;
      for (const auto& root : roots->get_array())
        if (root.is_string() && root.get_string() == path->get_string()) {
          bj::object out = record;
          out["status"] = "ready";
          out["project"] = kv.value();
          return out;
        }
    }
  if (text_is(record, "status", "error")) return record;
  bj::object out = record;
  if (now - number_or_zero(record.if_contains("createdAt")) > PENDING_LIMIT_SECONDS) {
    out["status"] = "unconfirmed";
    out["message"] = CREATION_UNCONFIRMED;
    return out;
  }
  const bj::value* trusted = record.if_contains("folderTrusted");
  bool was_trusted = trusted && trusted->is_bool() && trusted->get_bool();
  out["message"] = was_trusted ? PENDING_TRUSTED : PENDING_UNTRUSTED;
  return out;
}

bool valid_request_id(const bj::value* value) {
  if (!value || !value->is_string()) return false;
  const bj::string& id = value->get_string();
  if (id.size() < 8 || id.size() > 80) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool trust_policy_on(const HostPaths& paths) {
  auto text = read_file(folder_trust_policy_file(paths));
  if (!text) return false;
  bj::value policy = json::parse(*text);
  if (!policy.is_object()) return false;
  const bj::value* on = policy.get_object().if_contains("trustSelectedFolders");
  return on && on->is_bool() && on->get_bool();
}

asio::awaitable<void> trust_folder(fs::path socket, std::string folder, TrustTimings timings) {
  std::exception_ptr error;
  try {
    co_await run_trust_conversation(std::move(socket), std::move(folder), timings);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // A cancellation of the caller passes as it is.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(error);
  // A lost or broken conversation is told to the phone as such; anything else passes as it is.
  Outcome outcome = outcome_of(error);
  bool lost = outcome.source == Outcome::Source::aborted || outcome.source == Outcome::Source::asio_error;
  for (auto kind : {FailureKind::io, FailureKind::timeout, FailureKind::protocol, FailureKind::parse})
    lost = lost || outcome.failed(kind);
  if (lost) throw Refusal(std::string(TRUST_CONNECTION_LOST));
  std::rethrow_exception(error);
}

ProjectCreation::ProjectCreation() : ProjectCreation(Options{}) {}

namespace {

ProjectCreation::Options completed(ProjectCreation::Options options) {
  if (!options.commands) options.commands = &system_commands();
  if (!options.clock) options.clock = wall_seconds;
  if (!options.open_command) options.open_command = folder_open_command;
  return options;
}

}  // namespace

ProjectCreation::ProjectCreation(Options options) : options_(completed(std::move(options))) {}

bool ProjectCreation::open_folder(const HostPaths& paths, const fs::path& folder) const {
  try {
    std::string app(DEFAULT_DESKTOP_APP);
    bj::object config = read_desktop_config(paths);
    const bj::value* enabled = config.if_contains("enabled");
    const bj::value* configured = config.if_contains("app");
    if (enabled && enabled->is_bool() && enabled->get_bool() && configured && configured->is_string() &&
        !configured->get_string().empty())
      app = configured->get_string();
    auto command = options_.open_command(app, folder);
    if (!command) throw Failure(FailureKind::command, "Nothing here can open a folder with the desktop app");
    CommandResult result = options_.commands->run(command->program, command->args, options_.open_bound);
    if (result.status != 0) throw_command_failed(command->program, command->args, result.status);
    return true;
  } catch (const std::exception& e) {
    // The phone is told through the record's status; the owner finds the reason here.
    std::cerr << "Project folder " << folder.string() << " was not opened: " << e.what() << std::endl;
    return false;
  }
}

// Where a create stands after its first step: answered already, or to be recorded (after the trust
// conversation when the owner opted in).
struct ProjectCreation::Begun {
  std::optional<bj::object> answer;
  fs::path folder;
  std::string request_id;
  bj::object operations;
  bool trust = false;
};

ProjectCreation::Begun ProjectCreation::begin_create(const HostPaths& paths, const bj::value& params) const {
  const bj::object empty;
  const bj::object& p = params.is_object() ? params.get_object() : empty;
  Begun begun;
  begun.folder = checked_directory(p.if_contains("path"));
  const bj::value* id_value = p.if_contains("requestId");
  if (!valid_request_id(id_value)) throw Refusal(std::string(INVALID_REQUEST_ID));
  begun.request_id = std::string(id_value->get_string());
  std::string path = begun.folder.string();

  begun.operations = read_record_file(project_operations_file(paths));
  // Read before anything is stored, so that an unreadable state file fails the request as a whole.
  DesktopState state = read_desktop_state(paths);

  if (const bj::value* known = begun.operations.if_contains(begun.request_id)) {
    const bj::object& record = known->get_object();
    if (!text_is(record, "path", path)) throw Refusal(std::string(REQUEST_FOLDER_CHANGED));
    begun.answer = operation_status(record, state.projects, options_.clock());
    return begun;
  }

  double now = options_.clock();
  for (const auto& kv : begun.operations) {
    const bj::object& record = kv.value().get_object();
    if (!text_is(record, "path", path)) continue;
    if (!text_is(operation_status(record, state.projects, now), "status", "pending")) continue;
    bj::object copy = record;
    copy["requestId"] = begun.request_id;
    begun.operations[begun.request_id] = copy;
    save_operations(paths, begun.operations);
    begun.answer = operation_status(copy, state.projects, now);
    return begun;
  }
  begun.trust = trust_policy_on(paths);
  return begun;
}

bj::object ProjectCreation::finish_create(const HostPaths& paths, Begun begun) const {
  DesktopState state = read_desktop_state(paths);  // the conversation may have taken a while
  std::string path = begun.folder.string();
  std::string name = begun.folder.filename().string();
  bj::object record;
  record["requestId"] = begun.request_id;
  record["path"] = path;
  record["name"] = name.empty() ? path : name;
  record["createdAt"] = options_.clock();
  record["status"] = "pending";
  record["folderTrusted"] = begun.trust;
  bj::object& operations = begun.operations;
  operations[begun.request_id] = record;
  save_operations(paths, operations);

  bj::object answer = operation_status(record, state.projects, options_.clock());
  if (text_is(answer, "status", "ready")) return answer;

  if (!open_folder(paths, begun.folder)) {
    record["status"] = "error";
    record["message"] = OPEN_UNCONFIRMED;
    operations[begun.request_id] = record;
    save_operations(paths, operations);
  }
  return operation_status(record, state.projects, options_.clock());
}

asio::awaitable<bj::object> ProjectCreation::create(asio::any_io_executor work, HostPaths paths, bj::value params) {
  co_await lock_.lock();
  AsyncMutex::Held held(lock_);
  // Owned: the lock is given on only once the step that holds the file has ended.
  auto beginning = [this, paths, params] { return begin_create(paths, params); };
  Begun begun = co_await owned_file_work(work, std::move(beginning));
  if (begun.answer) co_return std::move(*begun.answer);
  if (begun.trust) co_await trust_folder(paths.desktop_socket(), begun.folder.string(), options_.trust);
  auto finishing = [this, paths, begun = std::move(begun)]() mutable { return finish_create(paths, std::move(begun)); };
  co_return co_await owned_file_work(work, std::move(finishing));
}

asio::awaitable<bj::object> ProjectCreation::status(asio::any_io_executor work, HostPaths paths, bj::value params) {
  co_await lock_.lock();
  AsyncMutex::Held held(lock_);
  auto job = [this, paths = std::move(paths), params = std::move(params)]() -> bj::object {
    const bj::value* id = params.is_object() ? params.get_object().if_contains("requestId") : nullptr;
    bj::object operations = read_record_file(project_operations_file(paths));
    const bj::value* record = id && id->is_string() ? operations.if_contains(id->get_string()) : nullptr;
    if (!record) throw Refusal(std::string(REQUEST_UNKNOWN));
    DesktopState state = read_desktop_state(paths);
    return operation_status(record->get_object(), state.projects, options_.clock());
  };
  co_return co_await owned_file_work(work, std::move(job));
}

bj::object ProjectCreation::removals(const HostPaths& paths) const {
  auto text = read_file(project_removals_file(paths));
  bj::array operations;
  if (text) {
    bj::value parsed = json::parse(*text);
    if (!parsed.is_object())
      throw Failure(FailureKind::parse, project_removals_file(paths).string() + " does not hold a JSON object");
    for (auto& kv : parsed.get_object()) operations.push_back(std::move(kv.value()));
  }
  return bj::object{{"operations", std::move(operations)}};
}

}  // namespace velmora
