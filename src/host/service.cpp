// The host service: single-instance lock, start-up, the control socket, the refresh loop, hooks,
// signals, and the teardown in its fixed order.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "async/event.hpp"
#include "async/jobs.hpp"
#include "async/task_group.hpp"
#include "router/router.hpp"
#include "files/uploads.hpp"
#include "files/lan_transfer.hpp"
#include "router/thread_titles.hpp"
#include "build_settings.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "desktop/desktop_integration.hpp"
#include "common/json.hpp"
#include "host/console_link.hpp"
#include "host/control.hpp"
#include "host/host.hpp"
#include "host/host_state.hpp"
#include "host/device_contacts.hpp"
#include "host/pairing_notices.hpp"
#include "host/stay_awake.hpp"
#include "host/terminal_requests.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/login_agent.hpp"
#include "platform/network_changes.hpp"
#include "platform/system.hpp"
#include "relay/wake_detector.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto REFRESH_INTERVAL = 5s;
inline constexpr auto AWAKE_CHECK_INTERVAL = 60s;  // how often turns past their 4-hour bound are let go
inline constexpr auto HANDOFF_DELAY = 500ms;
inline constexpr auto SWITCH_OFF_DELAY = 250ms;
inline constexpr const char* COMPONENT_NOT_DISABLED = "组件未能停用，后台仍在运行；请检查登录服务权限后重试。";
// Blocking file work of phone sessions (previews, uploads, image inlining).
inline constexpr std::size_t WORKER_THREADS = 4;
// How long the teardown waits for the worker jobs (console actions among them) before it releases
// run.lock all the same.
inline constexpr std::chrono::steady_clock::duration WORKER_DRAIN_BOUND = 30s;

namespace {

// Holds the advisory lock on run.lock while open.
class RunLock {
 public:
  explicit RunLock(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_errno("open " + path.string(), errno);
    if (::fchmod(fd_, 0600) != 0) {
      int err = errno;
      ::close(fd_);
      throw_errno("chmod " + path.string(), err);
    }
  }
  ~RunLock() { release(); }
  bool try_lock(int attempts) {
    for (int i = 0; i < attempts; ++i) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (i + 1 < attempts) std::this_thread::sleep_for(ATTEMPT_GAP);
    }
    return false;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class Service {
 public:
  Service(asio::io_context& io, const HostPaths& paths, const RunOptions& options, RunLock& lock)
      : io_(io), paths_(paths), options_(options), lock_(lock), stop_(io.get_executor()),
        delayed_(io.get_executor()), refresh_loop_(io.get_executor()), network_watch_(io.get_executor()),
        relay_job_(io.get_executor()), control_task_(io.get_executor()), signals_(io, SIGTERM, SIGINT),
        workers_(WORKER_THREADS),
        titles_(io.get_executor()),
        lan_(io.get_executor(), workers_.get_executor(), system_commands()),
        bridge_{.workers = workers_.get_executor(), .titles = titles_, .paths = paths, .lan = &lan_},
        awake_(io.get_executor(), workers_.get_executor(), paths.keep_awake_setting()), awake_watch_(io.get_executor()) {
    bridge_.project_work = project_thread_.get_executor();
    bridge_.turns = &awake_;
  }

  ~Service() {
    // Worker jobs still running (a preview, an image being read) finish before the pool goes.
    for (auto& waiter : waiters_) waiter.join();
    workers_.join();
    project_thread_.join();
  }

  asio::awaitable<void> serve() {
    co_await start();
    co_await stop_.wait();
    co_await teardown();
  }

 private:
  asio::awaitable<void> start() {
    // Every listener and phone session costs descriptors; start from the most the system allows.
    raise_descriptor_limit();
    std::error_code ec;
    std::filesystem::remove(paths_.control_socket(), ec);
    asio::post(workers_, [root = paths_.base / UPLOAD_FOLDER] {
      remove_abandoned_uploads(root, std::chrono::system_clock::now());
    });
    // What a crash left of atomic writes (one may hold the LAN private key); a minute spares a write
    // that a command word has under way.
    asio::post(workers_, [host = paths_.host, base = paths_.base] {
      auto before = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
      remove_stale_siblings(host, before);
      remove_stale_siblings(base, before, "desktop-owner");
    });

    state_ = std::make_unique<HostState>(paths_, options_.expected_thread, workers_.get_executor());
    state_->managed = options_.managed;
    state_->awake = &awake_;
    state_->notices = &notices_;
    state_->contacts = &contacts_;
    co_await contacts_.load();
    spawn_logged(contacts_writer_, contacts_.run(), "device contacts");
    co_await awake_.load();
    spawn_logged(awake_watch_, check_awake(), "keep-awake check");
    if (options_.managed) co_await open_desktop_at_start();

    co_await state_->refresh();
    // The relay's parts are in place before the console serves: a page already polling (a handoff)
    // may ask for a pairing at once.
    co_await read_relay_configuration();
    console_ = start_console(io_.get_executor(), *state_, "127.0.0.1", 0, paths_.console_handoff());

    if (state_->runtime()) {
      spawn_logged(relay_job_, state_->runtime()->run(), "relay job");
      spawn_logged(network_watch_, watch_network(), "network watch");
    }

    control_ = std::make_unique<ControlServer>(io_.get_executor(), paths_.control_socket(),
                                               [this](std::string c) { return command(std::move(c)); });
    spawn_logged(control_task_, control_->serve(), "control socket");

    state_->install_hooks([this] { asio::post(io_, [this] { handoff(); }); },
                          [this] { asio::post(io_, [this] { disable_and_stop(); }); });
    if (!options_.managed) co_await renew_agent_and_hand_over();

    on_signal();

    if (options_.open_browser) {
      // The opener may take seconds; the console it opens must answer meanwhile.
      auto open = [paths = paths_, url = console_->url] { open_console_link(paths, url); };
      try {
        co_await worker_work(workers_.get_executor(), std::move(open));
      } catch (const std::exception& e) {
        std::cerr << "browser not opened: " << e.what() << std::endl;
      }
    }
    spawn_logged(refresh_loop_, refresh_loop(), "refresh loop");
  }

  asio::awaitable<void> teardown() {
    // One more SIGTERM or SIGINT from here on ends the process at once: the default dispositions are
    // back. Console actions are refused from now on.
    boost::system::error_code ignored;
    signals_.clear(ignored);
    state_->refuse_actions();
    co_await cancel_and_join(delayed_);
    co_await cancel_and_join(refresh_loop_);
    co_await cancel_and_join(network_watch_);
    co_await cancel_and_join(relay_job_);
    // Every phone session has ended; the claim goes whatever else the teardown meets.
    co_await cancel_and_join(awake_watch_);
    co_await awake_.stop();
    co_await cancel_and_join(contacts_writer_);
    co_await contacts_.flush();
    co_await lan_.close();
    co_await titles_.close();
    co_await control_->close();
    co_await cancel_and_join(control_task_);
    // A successor starts once run.lock is free, so every writer of the host's files in this process
    // ends first: the console's connections (requests in progress get a short grace, then they are
    // cancelled), then the worker jobs, those of cancelled console actions included.
    co_await console_->close();
    std::function<void()> workers_idle = [this] {
      workers_.join();
      project_thread_.join();
    };
    co_await wait_off_loop(std::move(workers_idle), WORKER_DRAIN_BOUND, "worker jobs");
    std::error_code ec;
    std::filesystem::remove(paths_.control_socket(), ec);
    if (options_.managed) {
      try {
        system_agent(paths_.home)->release_managed_run();
      } catch (const std::exception&) {
        // The result is ignored: launchd may already have let go of the agent.
      }
    }
    lock_.release();
  }

  // Runs `body` in `group`; a failure other than its cancellation is logged with `name`.
  static void spawn_logged(TaskGroup& group, asio::awaitable<void> body, const char* name) {
    group.spawn(std::move(body), [name](std::exception_ptr e, bool cancelled) {
      if (!e || cancelled) return;
      std::cerr << name << " ended: " << outcome_of(e).message << std::endl;
    });
  }

  static asio::awaitable<void> cancel_and_join(TaskGroup& group) {
    group.close();
    group.cancel();
    co_await group.join();
  }

  // Runs a blocking wait on a thread of its own while the loop goes on, and waits for it at most
  // `bound`; past it the teardown goes on without it (the thread is joined when the service goes).
  asio::awaitable<void> wait_off_loop(std::function<void()> wait, std::chrono::steady_clock::duration bound,
                                      const char* what) {
    auto done = std::make_shared<Event>(io_.get_executor());
    waiters_.emplace_back([wait = std::move(wait), ex = io_.get_executor(), weak = std::weak_ptr<Event>(done)] {
      wait();
      asio::post(ex, [weak] {
        if (auto event = weak.lock()) event->set();
      });
    });
    if (!co_await done->wait_for(bound)) std::cerr << what << " still running at the release of run.lock" << std::endl;
  }

  // SIGTERM and SIGINT stop the service; one that comes while it is stopping ends it at once.
  void on_signal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;
      if (stop_.is_set()) end_at_once(number);
      stop_.set();
      on_signal();
    });
  }

  [[noreturn]] static void end_at_once(int number) {
    std::signal(number, SIG_DFL);
    std::raise(number);
    std::_Exit(128 + number);
  }

  // A managed service opens the desktop app when the sharing entry is on. Nothing here stops the
  // start: the owner sees the failure in desktopError.
  asio::awaitable<void> open_desktop_at_start() {
    try {
      co_await owned_file_work(workers_.get_executor(), [this] {
        auto config = read_desktop_config(paths_);
        const auto* enabled = config.if_contains("enabled");
        if (enabled && enabled->is_bool() && enabled->get_bool()) state_->desktop.open_desktop();
      });
    } catch (const std::exception& e) {
      state_->update({{"desktopError", e.what()}});
    }
  }

  // A non-managed service that finds the agent file renews the agent and hands over to the managed
  // service that launchd (or systemd) starts.
  asio::awaitable<void> renew_agent_and_hand_over() {
    auto present = [file = paths_.agent_file()] {
      std::error_code ec;
      return std::filesystem::exists(file, ec);
    };
    if (!co_await worker_work(workers_.get_executor(), std::move(present))) co_return;
    try {
      co_await owned_file_work(workers_.get_executor(), [this] { state_->autostart(true); });
    } catch (const std::exception& e) {
      state_->update({{"desktopError", std::string("登录自动连接服务未能恢复：") + e.what()}});
      co_return;
    }
    handoff();
  }

  // The stop hook: the component switch-off, a moment after the console has answered.
  void disable_and_stop() {
    spawn_logged(delayed_, switch_off(), "switch-off");
  }

  asio::awaitable<void> switch_off() {
    co_await sleep_for(SWITCH_OFF_DELAY);
    if (stop_.is_set()) co_return;
    co_await disable_component();
  }

  // Switches the desktop sharing entry and the login agent off, then stops the service; on a failure
  // the service keeps running and says so in componentError.
  asio::awaitable<bool> disable_component() {
    try {
      co_await owned_file_work(workers_.get_executor(), [this] { state_->desktop.disable(); });
      co_await owned_file_work(workers_.get_executor(), [this] { state_->autostart(false); });
    } catch (const std::exception& e) {
      // A teardown that ends the switch-off half-way is no failure of the switch-off.
      auto* system = dynamic_cast<const boost::system::system_error*>(&e);
      if (system && system->code() == asio::error::operation_aborted) throw;
      std::cerr << "component not switched off: " << e.what() << std::endl;
      state_->update({{"componentError", COMPONENT_NOT_DISABLED}});
      co_return false;
    }
    state_->erase("componentError");
    stop_.set();
    co_return true;
  }

  // relay.json in the host folder, else release_relay.json in the resource folder.
  asio::awaitable<void> read_relay_configuration() {
    // The files are looked at on a worker: none, or the first one's text (none when it vanished).
    struct Found {
      bool present = false;
      std::optional<std::string> text;
      std::string error;  // why an existing file could not be read
    };
    auto look = [own = paths_.relay_config()]() {
      std::error_code ec;
      std::filesystem::path file = own;
      if (!std::filesystem::exists(file, ec)) file = resource_folder() / "release_relay.json";
      if (!std::filesystem::exists(file, ec)) return Found{};
      return Found{true, read_file(file)};
    };
    Found found;
    try {
      found = co_await worker_work(workers_.get_executor(), std::move(look));
    } catch (const Failure& e) {
      found = Found{true, std::nullopt, e.what()};  // there, but unreadable
    }
    if (!found.present) co_return;  // no relay: configured stays false
    state_->configured = true;
    boost::json::value config;
    try {
      if (!found.text)
        throw Failure(FailureKind::io, found.error.empty() ? "relay configuration vanished" : found.error);
      config = json::parse(*found.text);
    } catch (const std::exception& e) {
      std::cerr << "relay configuration not read: " << e.what() << std::endl;
      state_->update({{"connectionError", RELAY_CONFIG_UNREADABLE}});
      co_return;
    }
    PhoneRouter router = [this](PhoneLink& link, std::filesystem::path endpoint) {
      return phone_session(link, std::move(endpoint));
    };
    co_await state_->configure(std::move(config), std::move(router), system_secret_items());
  }

  // One phone session, its device's last contact noted at its start and end (however it ends).
  asio::awaitable<void> phone_session(PhoneLink& link, std::filesystem::path endpoint) {
    struct Contact {
      DeviceContacts& contacts;
      std::string device;
      ~Contact() { contacts.closed(device); }
    } contact{contacts_, link.device_id()};
    contacts_.opened(contact.device);
    co_await handle_phone(link, std::move(endpoint), bridge_);
  }

  asio::awaitable<boost::json::object> command(std::string word) {
    if (word == "stop") {
      stop_.set();
      co_return boost::json::object{{"stopped", true}};
    }
    if (word == "status") co_return co_await state_->status();
    if (word == "handoff") {
      if (options_.managed) co_return boost::json::object{{"scheduled", false}};
      handoff();
      co_return boost::json::object{{"scheduled", true}};
    }
    if (word == "open") co_return boost::json::object{{"url", console_->new_bootstrap_link()}};
    // The terminal's pairing and device commands.
    auto request = terminal_request(*state_, word);
    if (auto answer = co_await std::move(request)) co_return std::move(*answer);
    co_return boost::json::object{{"error", "Unknown control command"}};
  }

  // Saves the console for the managed successor after a short delay, then stops this service.
  void handoff() { spawn_logged(delayed_, hand_over(), "handoff"); }

  asio::awaitable<void> hand_over() {
    co_await sleep_for(HANDOFF_DELAY);
    if (stop_.is_set()) co_return;
    try {
      console_->save_handoff(paths_.console_handoff());
    } catch (const std::exception& e) {
      std::cerr << "console handoff not saved: " << e.what() << std::endl;
    }
    stop_.set();
  }

  asio::awaitable<void> refresh_loop() {
    WakeDetector wake;
    for (;;) {
      if (co_await stop_.wait_for(REFRESH_INTERVAL)) co_return;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      // After a sleep the relay connection is most likely gone, and its idle bound, measured on the
      // steady clock, has not noticed: treat the wake as a network change.
      auto steady = std::chrono::steady_clock::now().time_since_epoch();
      bool woke = wake.woke(std::chrono::duration_cast<std::chrono::nanoseconds>(steady), boot_clock());
      if (woke && state_->runtime()) state_->runtime()->network_changed();
      co_await state_->refresh();
    }
  }

  asio::awaitable<void> check_awake() {
    for (;;) {
      co_await sleep_for(AWAKE_CHECK_INTERVAL);
      awake_.check();
    }
  }

  // Address and route changes, each checked on the relay connection once it has settled. A system
  // that refuses the watch leaves the idle bound and the wake check to notice lost connections.
  asio::awaitable<void> watch_network() {
    std::optional<NetworkChanges> changes;
    try {
      changes.emplace(io_.get_executor());
    } catch (const std::exception& e) {
      std::cerr << "network changes not watched: " << e.what() << std::endl;
      co_return;
    }
    for (;;) {
      co_await changes->next();
      if (state_->runtime()) state_->runtime()->network_changed();
    }
  }

  asio::io_context& io_;
  const HostPaths& paths_;
  const RunOptions options_;
  RunLock& lock_;
  Event stop_;
  // Each ended in its own step of the teardown, in this order.
  TaskGroup delayed_;  // the hand-off and the switch-off, a moment after the console answered
  TaskGroup refresh_loop_, network_watch_, relay_job_, control_task_;
  asio::signal_set signals_;
  std::unique_ptr<HostState> state_;
  std::unique_ptr<ConsoleHandle> console_;
  std::unique_ptr<ControlServer> control_;
  asio::thread_pool workers_;
  asio::thread_pool project_thread_{1};  // project creation and status queries, one after the other
  std::vector<std::thread> waiters_;  // the teardown's waits off the loop; joined before the pool
  ThreadTitles titles_;
  LanTransfer lan_;  // started by the first download; runs until the teardown
  BridgeServices bridge_;
  StayAwake awake_;  // the phones' turns keep the computer awake; told by every session's router
  TaskGroup awake_watch_;
  PairingNotices notices_{workers_.get_executor()};  // the owner told of claimed and approved phones
  DeviceContacts contacts_{io_.get_executor(), workers_.get_executor(), paths_.device_contacts()};
  TaskGroup contacts_writer_{io_.get_executor()};
};

}  // namespace

int run(const RunOptions& options) {
  const auto& paths = PATHS();
  paths.prepare();
  bool upgrading = false;

  if (options.open_browser && !options.managed) {
    bool running = false;
    auto version = running_version(paths.control_socket(), running);
    if (running && version != std::string(HOST_VERSION)) {
      bool gone = false;
      try {
        control(paths.control_socket(), "stop");
        upgrading = true;
      } catch (const std::exception& e) {
        if (!no_service(e)) throw;
        gone = true;
      }
      if (!gone) wait_socket_gone(paths.control_socket(), "原后台服务尚未退出，未启动第二个实例");
    }
  }

  RunLock lock(paths.run_lock());
  const bool patient = options.managed || upgrading || !options.open_browser;
  if (!lock.try_lock(patient ? WAIT_ATTEMPTS : 1)) {
    lock.release();
    if (options.managed) throw Failure(FailureKind::timeout, "原连接组件尚未交接后台服务");
    if (options.open_browser) {
      auto reply = control(paths.control_socket(), "open");
      auto* url = reply.if_contains("url");
      if (!url || !url->is_string()) throw Failure(FailureKind::protocol, "Invalid control response");
      open_console_link(paths, std::string(url->get_string()));
    } else {
      control(paths.control_socket(), "status");
    }
    return 0;
  }

  asio::io_context io;
  Service service(io, paths, options, lock);
  std::exception_ptr failure;
  asio::co_spawn(io, service.serve(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace velmora
