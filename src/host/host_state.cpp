#include "host/host_state.hpp"

#include <iostream>

#include "async/jobs.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "desktop/app_server_client.hpp"
#include "desktop/desktop_integration.hpp"
#include "host/login_agent.hpp"
#include "host/device_contacts.hpp"
#include "host/pairing_notices.hpp"
#include "host/qr_image.hpp"
#include "host/stay_awake.hpp"
#include "platform/commands.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace bj = boost::json;

// The desktop and autostart members are built from the member paths, not from p, which has been
// moved from by then; this relies on paths being declared before them. The autostart lambda holds
// its own copy of the home path, so a job's copy of it does not refer back to this object.
HostState::HostState(HostPaths p, std::optional<std::string> expected, asio::any_io_executor workers,
                     ProcessQueries& processes)
    : paths(std::move(p)), expected_thread(std::move(expected)), desktop(paths),
      autostart([home = paths.home](bool enabled) { velmora::autostart(enabled, home); }),
      relay_operation([this](std::string path) { return run_relay_operation(std::move(path)); }),
      workers_(std::move(workers)), processes_(processes) {
  // The empty arrays keep devices and pairings present in the status record even when no relay
  // runtime exists to fill them.
  snapshot = {{"connected", false}, {"reason", REASON_DETECTING}, {"relayReady", false},
              {"devices", bj::array()}, {"pairings", bj::array()}};
}

// Merges at the top level only: a member named in changes is replaced whole, nested arrays and
// objects included, and the others stay as they are.
void HostState::update(const bj::object& changes) {
  for (const auto& kv : changes) snapshot[kv.key()] = kv.value();
}

void HostState::erase(const std::string& key) { snapshot.erase(key); }

std::optional<std::filesystem::path> HostState::desktop_endpoint() const {
  if (!endpoint_) return std::nullopt;
  return endpoint_->socket_path;
}

asio::awaitable<void> HostState::configure(bj::value config, PhoneRouter router, SecretItems& items) {
  configured = true;
  try {
    const bj::object* object = config.if_object();
    const bj::value* origin = object ? object->if_contains("origin") : nullptr;
    if (!origin || !origin->is_string()) throw Refusal("Invalid relay configuration");
    std::string origin_text(origin->get_string());
    auto store = std::make_unique<DeviceStore>(items);
    // Read, or created on first use (the only place an identity is made). Owned work: the store stays
    // until the job is done, also when the start is cancelled.
    auto read = [store = store.get()] { return store->ensure_identity(); };
    bj::object identity = co_await owned_file_work(workers_, std::move(read));
    auto registry = std::make_unique<Pairings>(*store, std::move(identity), origin_text);
    if (notices) {
      notices->known(registry->pending());
      registry->watch([notices = notices](const bj::object& pending) { notices->changed(pending); });
    }
    auto runtime = std::make_unique<Runtime>(*this, *registry, origin_text, std::move(router));
    store_ = std::move(store);
    registry_ = std::move(registry);
    runtime_ = std::move(runtime);
  } catch (const std::exception& e) {
    std::cerr << "relay not started: " << e.what() << std::endl;
    update({{"connectionError", RELAY_IDENTITY_UNAVAILABLE}});
  }
}

boost::asio::awaitable<void> HostState::refresh() {
  const auto previous = endpoint_;
  // Sockets, desktop.json, the owner marker and the process table: file-system and kernel reads, on a
  // worker (owned: the job uses this state's process queries).
  // The job is a local: g++ 12 frees an owning lambda built inside the co_await expression twice.
  auto discovery = [home = paths.home, &processes = processes_] { return discover(home, processes); };
  auto candidates = co_await owned_file_work(workers_, std::move(discovery));
  // Every candidate is probed at the same time; results keep the candidates' order.
  auto results = co_await probe_all(std::move(candidates));

  bj::object changes;
  try {
    auto chosen = choose(results, expected_thread);
    endpoint_ = chosen.endpoint;
    changes = {{"connected", true}, {"reason", ""}, {"version", chosen.version},
               {"loadedThreads", static_cast<std::int64_t>(chosen.loaded_thread_ids.size())}};
  } catch (const Failure&) {
    endpoint_.reset();
    changes = {{"connected", false}, {"reason", results.size() < 2 ? REASON_NONE : REASON_SEVERAL}};
  }
  // Leaving a confirmed desktop (for none or another one) ends every phone peer: their sessions were
  // bound to that desktop. Confirming the same socket path again keeps them.
  if (runtime_ && previous && endpoint_ != previous) co_await runtime_->close_peers();
  update(changes);
}

asio::awaitable<bj::object> HostState::status() {
  bj::object record = snapshot;
  record["hostVersion"] = HOST_VERSION;
  record["serviceManaged"] = managed;
  record["relayConfigured"] = configured;
  if (runtime_) {
    bj::array devices;
    auto identity = runtime_->identity();
    if (const auto* list = identity->if_contains("devices"); list && list->is_object()) {
      for (const auto& entry : list->get_object()) {
        const auto* device = entry.value().if_object();
        if (!device) continue;
        bj::object item;
        item["id"] = device->contains("id") ? device->at("id") : bj::value(entry.key());
        item["name"] = device->contains("name") ? device->at("name") : bj::value("");
        // Whether the phone proved the pairing QR code's secret when it claimed the offer.
        const auto* verified = device->if_contains("verified");
        item["verified"] = verified && verified->is_bool() && verified->get_bool();
        if (contacts && item["id"].is_string()) contacts->add_to(item, std::string(item["id"].get_string()));
        devices.push_back(std::move(item));
      }
    }
    bj::array pairings = registry_->status(wall_seconds());
    for (auto& entry : pairings) {
      auto& pairing = entry.as_object();
      const auto* state = pairing.if_contains("state");
      const auto* id = pairing.if_contains("id");
      if (!state || *state != "offered" || !id || !id->is_string()) continue;
      auto image = offers.find(std::string(id->get_string()));
      if (image != offers.end()) pairing["qr"] = image->second;
    }
    record["devices"] = std::move(devices);
    record["pairings"] = std::move(pairings);
  }
  auto files = [paths = paths] {
    bj::object found;
    try {
      auto desktop = read_desktop_config(paths);
      auto it = desktop.find("enabled");
      found["desktopConfigured"] = it == desktop.end() ? bj::value(false) : it->value();
    } catch (const Failure&) {
      found["desktopError"] = DESKTOP_CONFIG_UNREADABLE;
    }
    std::error_code ec;
    found["autostart"] = std::filesystem::exists(paths.agent_file(), ec);
    return found;
  };
  for (auto& member : co_await worker_work(workers_, std::move(files))) record[member.key()] = std::move(member.value());
  if (awake) awake->add_status(record);
  co_return record;
}

asio::awaitable<std::optional<std::string>> HostState::page(std::filesystem::path file) {
  auto job = [file = std::move(file)] { return read_file(file); };
  co_return co_await worker_work(workers_, std::move(job));
}

asio::awaitable<bj::object> HostState::action(std::string path, bj::object body) {
  if (refusing_) throw Refusal(HOST_NOT_RUNNING);
  // The first prefix has no trailing slash because /api/pairings is itself the route that creates
  // an offer, as well as the start of the approve and reject routes.
  if (path.starts_with("/api/pairings") || path.starts_with("/api/devices/")) {
    // Cancelled and awaited past its bound: nothing of it runs on after the console's answer.
    auto operation = relay_operation(std::move(path));
    std::string late = "Console action not confirmed in time";
    co_return co_await with_timeout(std::move(operation), relay_action_wait, std::move(late));
  }
  try {
    co_return co_await local_action(std::move(path), std::move(body));
  } catch (const Failure& f) {
    // A desktop.json the owner can fix: the parser's description is shown.
    if (f.kind() == FailureKind::parse) throw Refusal(f.what());
    throw;
  }
}

void HostState::install_hooks(std::function<void()> restart, std::function<void()> stop) {
  restart_ = std::move(restart);
  stop_ = std::move(stop);
}

void HostState::refuse_actions() {
  refusing_ = true;
  // An action already waiting for its job has passed the refusing_ check; it finds restart_ empty
  // when it resumes and so starts no handoff during teardown.
  install_hooks(nullptr, nullptr);
}

asio::awaitable<bj::object> HostState::local_action(std::string path, bj::object body) {
  // The jobs run on copies: a job outlives its action when the console's teardown cancels it.
  if (path == "/api/desktop/enable") {
    if (endpoint_) co_return bj::object{{"status", "connected"}, {"message", DESKTOP_ALREADY_CONNECTED}};
    auto enable = [desktop = desktop]() mutable { return desktop.enable(); };
    bj::object result = co_await worker_work(workers_, std::move(enable));
    erase("desktopError");
    co_return result;
  }
  if (path == "/api/desktop/open") {
    auto open = [desktop = desktop]() mutable { return desktop.open_desktop(); };
    co_return co_await worker_work(workers_, std::move(open));
  }
  if (path == "/api/install") {
    auto install = [desktop = desktop, autostart = autostart]() mutable {
      desktop.enable();
      bj::object opened = desktop.open_desktop();
      autostart(true);
      return opened;
    };
    bj::object opened = co_await worker_work(workers_, std::move(install));
    if (restart_ && !managed) restart_();
    std::string message = AGENT_INSTALLED;
    if (const auto* m = opened.if_contains("message"); m && m->is_string()) message += std::string(m->get_string());
    co_return bj::object{{"status", "installed"}, {"message", message}};
  }
  if (path == "/api/autostart") {
    const bj::value* enabled = body.if_contains("enabled");
    if (!enabled || !enabled->is_bool()) throw Refusal("Invalid login preference");
    const bool on = enabled->get_bool();
    auto change = [autostart = autostart, on] { autostart(on); };
    co_await worker_work(workers_, std::move(change));
    if (on && restart_ && !managed) restart_();
    co_return bj::object{{"enabled", on}};
  }
  if (path == "/api/keep-awake") {
    const bj::value* enabled = body.if_contains("enabled");
    if (!enabled || !enabled->is_bool()) throw Refusal(INVALID_KEEP_AWAKE);
    if (!awake) throw Refusal(HOST_NOT_RUNNING);
    const bool on = enabled->get_bool();
    co_await awake->set_enabled(on);
    co_return bj::object{{"enabled", on}};
  }
  if (path == "/api/doctor") {
    // The same report as `velmora doctor`, from this program run as that command: its checks look at
    // this service from outside, as the owner's terminal would.
    auto check = [] {
      auto result = system_commands().run(own_executable().string(), {"doctor", "--json"}, DOCTOR_COMMAND_BOUND);
      auto report = json::parse(result.out);
      if (!report.is_object()) throw Failure(FailureKind::protocol, "Invalid doctor report");
      return report.as_object();
    };
    co_return co_await worker_work(workers_, std::move(check));
  }
  if (path == "/api/uninstall") {
    if (!stop_) throw Refusal(HOST_NOT_RUNNING);
    stop_();
    co_return bj::object{{"stopping", true}};
  }
  throw Refusal("Unknown action");
}

asio::awaitable<bj::object> HostState::run_relay_operation(std::string path) {
  // Pairing and device actions need the relay runtime; without a relay configuration there is none.
  if (!runtime_) throw Refusal(RELAY_NOT_READY);
  if (path == "/api/pairings") {
    co_await create_pairing();
    co_return bj::object{{"created", true}};
  }
  // ".../<argument>/<operation>"
  auto cut = path.rfind('/');
  std::string operation = path.substr(cut + 1);
  auto start = path.rfind('/', cut - 1);
  std::string argument = path.substr(start + 1, cut - start - 1);
  if (operation == "approve") co_return co_await runtime_->approve(argument);
  if (operation == "reject") co_return co_await runtime_->reject(argument);
  if (operation == "revoke") co_return co_await runtime_->revoke(argument);
  throw Refusal("此版本的雁屏尚不支持该操作");
}

asio::awaitable<bj::object> HostState::create_pairing() {
  bj::object offer = co_await runtime_->begin();
  std::string image = qr_data_url(json::compact_ascii(offer));
  std::string id(offer.at("pairingId").as_string());
  const auto& pending = registry_->pending();
  std::erase_if(offers, [&](const auto& entry) { return !pending.contains(entry.first); });
  offers[id] = std::move(image);
  co_return offer;
}

asio::awaitable<bj::object> HostState::offer_pairing() {
  if (refusing_) throw Refusal(HOST_NOT_RUNNING);
  if (!runtime_) throw Refusal(RELAY_NOT_READY);
  auto operation = create_pairing();
  std::string late = "Console action not confirmed in time";
  co_return co_await with_timeout(std::move(operation), relay_action_wait, std::move(late));
}

}  // namespace velmora
