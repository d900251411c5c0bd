#pragma once
// The desktop connector: this executable started by the Codex app in place of its own command-line
// program. It hands the call on unchanged (exec), or makes sure one shared desktop app server runs on
// desktop.sock in the base folder and joins the app's standard input and output to it, so the desktop
// window and the phone share one app server.
#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paths/host_paths.hpp"
#include "platform/process_table.hpp"

namespace velmora {

// Argument words: these force a hand-over; APP_SERVER_WORD asks for the shared server. Whole arguments only.
inline constexpr std::string_view HAND_OVER_WORDS[] = {"proxy", "daemon", "generate-ts", "generate-json-schema"};
inline constexpr std::string_view APP_SERVER_WORD = "app-server";

inline constexpr int ANCESTOR_LIMIT = 8;  // processes examined when looking for the parent app
inline constexpr int READINESS_ATTEMPTS = 100;
inline constexpr auto READINESS_PAUSE = std::chrono::milliseconds(100);
inline constexpr auto PROBE_OPEN_TIMEOUT = std::chrono::seconds(1);
// The proxy connection: the server answered the readiness probe just before, so opening gets a
// generous bound; the closing handshake at the end gets a short one. No keepalive pings: the peer is a
// local process on a Unix socket, whose end the kernel reports at once.
inline constexpr auto PROXY_OPEN_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto PROXY_CLOSE_TIMEOUT = std::chrono::seconds(1);
inline constexpr std::size_t PROXY_MESSAGE_LIMIT = 33554432;  // 32 MiB, incoming

// Refusal texts.
inline constexpr const char* NOT_CONFIGURED = "雁屏桌面共享入口尚未配置";
inline constexpr const char* NATIVE_PROGRAM_CHANGED = "Codex 原生程序已改变，请重新确认共享入口";
inline constexpr const char* SERVER_START_FAILED = "Codex 桌面服务启动失败";
inline constexpr const char* SERVER_NOT_READY = "Codex 桌面共享入口未就绪";

// Verifies an app bundle and returns its command-line program (app_cli with the system's commands).
using AppVerifier = std::function<std::filesystem::path(const std::filesystem::path& app)>;

// The first application bundle among the ancestors of process `start` (normally the wrapper's parent):
// at most ANCESTOR_LIMIT processes, the direct one first, process 1 never; the path up to and including
// the first component ending in ".app", made absolute and resolved. Nothing when no ancestor is in a
// bundle or a process query fails.
std::optional<std::filesystem::path> parent_app(const ProcessRowQuery& processes, pid_t start);

// The outcome of the decision.
struct ConnectorDecision {
  bool share = false;             // the shared server is wanted; else hand over
  std::filesystem::path program;  // the chosen program
};

// The decision over the parsed desktop.json, the parent app and the arguments. Refuses an empty
// configuration; verifies a parent app other than the configured one with `verify`.
ConnectorDecision decide(const boost::json::object& config, const std::optional<std::filesystem::path>& parent,
                         const std::vector<std::string>& args, const AppVerifier& verify);

// The shared server's arguments: the first "--stdio" and the first "--listen" with its value removed,
// then "--listen unix://<socket>".
std::vector<std::string> server_arguments(const std::vector<std::string>& args, const std::filesystem::path& socket);

// Whether a WebSocket connection to `socket` opens within 1 s (it is closed again at once). System-level
// connection failures and the time-out answer false; a rejected or malformed handshake throws Failure.
bool available(const std::filesystem::path& socket);

// Under the exclusive lock on startup.lock: reuses a shared server that answers, or starts `program`
// with server_arguments() in a new session (output appended to server.log) and waits until it answers.
void ensure_shared_server(const HostPaths& paths, const std::filesystem::path& program,
                          const std::vector<std::string>& args);

// The owner marker {"pid", "parentPid", "app"}, written atomically through desktop-owner.tmp.
void write_owner_marker(const HostPaths& paths, pid_t pid, pid_t parent, const std::filesystem::path& app);

// Whether a line forwarded to the server is the "initialized" notification: a JSON object whose
// `method` is "initialized".
bool is_initialized_notification(std::string_view line);

// Joins `in` and `out` (line-delimited JSON-RPC) to the server on `socket` until one side ends.
// `on_initialized` runs after every forwarded "initialized" notification; its failure ends the proxy.
// Returns normally at end of input or an orderly close by the server; throws Failure otherwise.
void proxy_lines(const std::filesystem::path& socket, int in, int out, const std::function<void()>& on_initialized);

// What proxy() needs of the system; tests replace the parts they script.
struct ConnectorSystem {
  HostPaths paths;
  ProcessRowQuery processes;
  AppVerifier verify;
  // Replaces the process image with `program` (argv[0] = its path, then `args`), environment unchanged.
  // Returns only by throwing.
  std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)> hand_over;
};

// The wrapper's whole run. `args` are the executable's arguments without the program name.
void proxy(const std::vector<std::string>& args, ConnectorSystem& system);

// The real system: PATHS(), the system's process queries, app_cli with the system's commands, execv.
void proxy(const std::vector<std::string>& args);

}  // namespace velmora
