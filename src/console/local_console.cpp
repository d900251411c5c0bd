/*
 * Builds a running console and carries its state across a restart. start_console takes in an
 * optional handoff file, binds the server, fills the handle and only then starts accepting.
 * save_handoff writes the members that parse_handoff requires, so the two must change together.
 * The handle owns the server while the server is constructed with a reference to the handle, which
 * is why the handle sits on the heap and must not move.
 */
#include "console/local_console.hpp"

#include <iostream>
#include <system_error>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "console/console_server.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace {

namespace bj = boost::json;

// What a handoff file restores.
struct Handoff {
  unsigned short port = 0;
  std::map<std::string, ConsoleSession> sessions;
  std::string capability;
  double bootstrap_expires = 0;
};

// JSON numbers arrive as different kinds by their spelling, 60 as an integer and 60.5 as a double,
// and a time may be either. Null, strings and a missing member give nullopt.
std::optional<double> number(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// The content of a handoff file, or nullopt when it lacks a member or has one of the wrong type.
std::optional<std::pair<double, Handoff>> parse_handoff(std::string_view text) {
  // An exception from here on is caught by take_handoff, which drops the file.
  bj::value parsed = json::parse(text);
  const bj::object* obj = parsed.if_object();
  if (!obj) return std::nullopt;
  Handoff h;
  const bj::value* port = obj->if_contains("port");
  if (!port) return std::nullopt;
  // Both fallback values fail the range check, so a huge integer and a non-integer are refused
  // alike. The check must precede the cast, which would wrap 65616 to 80.
  std::int64_t p = port->is_int64() ? port->get_int64() : port->is_uint64() ? 0 : -1;
  if (p < 1 || p > 65535) return std::nullopt;
  h.port = static_cast<unsigned short>(p);
  auto written = number(obj->if_contains("writtenAt"));
  auto expires = number(obj->if_contains("bootstrapExpires"));
  const bj::value* capability = obj->if_contains("capability");
  const bj::value* sessions = obj->if_contains("sessions");
  if (!written || !expires || !capability || !capability->is_string() || !sessions || !sessions->is_object())
    return std::nullopt;
  h.capability = capability->get_string();
  h.bootstrap_expires = *expires;
  for (const auto& [key, entry] : sessions->get_object()) {
    // Each entry is [csrf, expires]. One bad entry rejects the whole file, so sessions are not
    // restored in part.
    const bj::array* pair = entry.if_array();
    if (key.empty() || !pair || pair->size() != 2 || !(*pair)[0].is_string()) return std::nullopt;
    auto session_expires = number(&(*pair)[1]);
    if (!session_expires) return std::nullopt;
    h.sessions.emplace(std::string(key), ConsoleSession{std::string((*pair)[0].get_string()), *session_expires});
  }
  return std::pair{*written, std::move(h)};
}

// Reads and deletes the handoff file. Its content counts only when it was written 0 to 60 s ago; a file
// that cannot be read or is malformed is dropped so that it cannot stop a later start.
std::optional<Handoff> take_handoff(const std::filesystem::path& path, double now) {
  std::optional<std::string> text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    std::cerr << "console: handoff file ignored: " << e.what() << std::endl;
  }
  // Deleted before the content is judged, so a file serves one start at most. A file that does not
  // exist is no error for remove and prints nothing here.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) std::cerr << "console: cannot delete " << path.string() << ": " << ec.message() << std::endl;
  if (!text) return std::nullopt;
  try {
    auto content = parse_handoff(*text);
    if (!content) {
      std::cerr << "console: handoff file ignored: a member is missing or malformed" << std::endl;
      return std::nullopt;
    }
    // Written at 1000 and read at 1012.5 gives 12.5 and is accepted; read at 1061 it is too old. A
    // monotonic clock can begin again at boot, which makes the age negative.
    double age = now - content->first;
    if (age < 0 || age > HANDOFF_MAX_AGE) return std::nullopt;
    return std::move(content->second);
  } catch (const std::exception& e) {
    std::cerr << "console: handoff file ignored: " << e.what() << std::endl;
    return std::nullopt;
  }
}

std::string bootstrap_link(const std::string& origin, const std::string& capability) {
  // Browsers do not send the part after "#" to the server, so the capability stays out of the
  // request target.
  return origin + "/#bootstrap=" + capability;
}

}  // namespace

std::string ConsoleHandle::new_bootstrap_link() {
  // Overwrites the previous capability, so the handle no longer holds the one from an earlier
  // link; `url` keeps the first link.
  capability = random_token();
  bootstrap_expires = clock() + CAPABILITY_LIFETIME;
  return bootstrap_link(origin, capability);
}

void ConsoleHandle::save_handoff(const std::filesystem::path& path) {
  bj::object stored;
  for (const auto& [key, session] : sessions) stored[key] = bj::array{bj::value(session.csrf), bj::value(session.expires)};
  bj::object content;
  content["port"] = static_cast<std::int64_t>(port);
  // Times are stored as clock readings, not as seconds left, so the process that restores them
  // must read the same clock.
  content["writtenAt"] = clock();
  content["sessions"] = std::move(stored);
  content["capability"] = capability;
  content["bootstrapExpires"] = bootstrap_expires;
  write_file_atomic(path, json::spaced_ascii(content) + "\n");
}

void ConsoleHandle::shutdown() {
  if (server) server->stop();
}

boost::asio::awaitable<void> ConsoleHandle::close() {
  if (server) co_await server->close(ConsoleServer::TEARDOWN_GRACE);
}

// Defined here because destroying the unique_ptr needs the complete ConsoleServer, which the
// header only declares. `server` is the last member and is destroyed first, while the state it
// refers to still exists.
ConsoleHandle::~ConsoleHandle() = default;

std::unique_ptr<ConsoleHandle> start_console(boost::asio::any_io_executor loop, ConsoleHost& host,
                                             const std::string& bind, unsigned short port,
                                             std::optional<std::filesystem::path> handoff,
                                             std::optional<std::filesystem::path> page, ConsoleClock clock) {
  // An exact text match: "localhost" is refused too. The argument is only checked, since
  // ConsoleServer binds the loopback address itself.
  if (bind != "127.0.0.1") throw Refusal("Console must use IPv4 loopback");
  if (!clock) clock = monotonic_seconds;

  std::optional<Handoff> restored;
  if (handoff) restored = take_handoff(*handoff, clock());
  // The restored port wins over the argument, which keeps the origin that open pages and their
  // cookies belong to.
  if (restored) port = restored->port;

  auto handle = std::make_unique<ConsoleHandle>();
  handle->clock = clock;
  auto server = std::make_unique<ConsoleServer>(loop, *handle, host,
                                                page ? *page : resource_folder() / "web" / "index.html", port);
  // Read back from the server because a requested port of 0 lets the system choose one.
  handle->port = server->port();
  handle->origin = "http://127.0.0.1:" + std::to_string(handle->port);
  handle->capability = random_token();
  handle->bootstrap_expires = clock() + CAPABILITY_LIFETIME;
  if (restored) {
    // The restored values replace the fresh ones with their old expiry, so a restart does not
    // lengthen a capability or a session.
    handle->sessions = std::move(restored->sessions);
    handle->capability = std::move(restored->capability);
    handle->bootstrap_expires = restored->bootstrap_expires;
  }
  // Built after the restore so that the link carries the capability actually in force.
  handle->url = bootstrap_link(handle->origin, handle->capability);
  handle->server = std::move(server);
  // Comes last: until now the server has held a reference to a handle that was still being filled.
  handle->server->start();
  return handle;
}

}  // namespace velmora
