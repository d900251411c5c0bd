#include "desktop/desktop_connector.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "async/jobs.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_members.hpp"
#include "desktop/app_server_client.hpp"
#include "desktop/desktop_integration.hpp"
#include "desktop/line_reader.hpp"
#include "platform/descriptors.hpp"
#include "platform/program_start.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
namespace fs = std::filesystem;
using boost::system::error_code;

// ---- the decision ----

std::optional<fs::path> parent_app(const ProcessRowQuery& processes, pid_t start) {
  long pid = start;
  for (int examined = 0; examined < ANCESTOR_LIMIT; ++examined) {
    auto row = processes(static_cast<pid_t>(pid));
    if (!row) return std::nullopt;  // gone, or the query failed
    fs::path bundle;
    for (const auto& part : fs::path(row->command)) {
      bundle /= part;
      if (part.native().ends_with(".app")) {
        std::error_code ec;
        fs::path absolute = fs::absolute(bundle, ec);
        if (ec) absolute = bundle;
        fs::path resolved = fs::weakly_canonical(absolute, ec);
        return ec ? absolute.lexically_normal() : resolved;
      }
    }
    pid = row->parent_pid;
    if (pid <= 1) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

bool has_argument(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

}  // namespace

ConnectorDecision decide(const bj::object& config, const std::optional<fs::path>& parent,
                         const std::vector<std::string>& args, const AppVerifier& verify) {
  if (config.empty()) throw Refusal(NOT_CONFIGURED);
  const auto app = json::optional_string(config, "app");
  const bool configured_parent = parent && app && parent->string() == *app;

  ConnectorDecision decision;
  if (parent && !configured_parent) {
    // Another app bundle started us: a genuine one gets its own program, anything else is refused.
    decision.program = verify(*parent);
  } else {
    auto cli = json::optional_string(config, "cli");
    if (!cli) throw Failure(FailureKind::parse, "desktop.json has no command-line program (\"cli\")");
    decision.program = *cli;
  }

  const bj::value* enabled = config.if_contains("enabled");
  bool forced = false;
  for (auto word : HAND_OVER_WORDS) forced = forced || has_argument(args, word);
  decision.share = enabled && enabled->is_bool() && enabled->get_bool() && configured_parent &&
                   has_argument(args, APP_SERVER_WORD) && !forced;
  return decision;
}

std::vector<std::string> server_arguments(const std::vector<std::string>& args, const fs::path& socket) {
  std::vector<std::string> cleaned = args;
  if (auto it = std::find(cleaned.begin(), cleaned.end(), "--stdio"); it != cleaned.end()) cleaned.erase(it);
  if (auto it = std::find(cleaned.begin(), cleaned.end(), "--listen"); it != cleaned.end())
    cleaned.erase(it, std::next(it) == cleaned.end() ? cleaned.end() : std::next(it, 2));
  cleaned.push_back("--listen");
  cleaned.push_back("unix://" + fs::absolute(socket).string());
  return cleaned;
}

// ---- the shared server ----

bool available(const fs::path& socket) {
  asio::io_context loop;
  std::optional<bool> answer;
  std::exception_ptr error;
  auto attempt = [&]() -> asio::awaitable<void> {
    AppServerOptions options;
    options.target = std::string(APP_SERVER_RPC_TARGET);
    options.open_timeout = PROBE_OPEN_TIMEOUT;
    options.close_timeout = PROBE_OPEN_TIMEOUT;
    AppServerClient client(co_await asio::this_coro::executor, options);
    try {
      co_await client.open(socket);
    } catch (const Failure& e) {
      // Nothing listening (no file, refused, a path too long) or no answer in time: not available.
      // A peer that answers with something other than a WebSocket handshake is an error.
      if (e.kind() != FailureKind::io && e.kind() != FailureKind::timeout) throw;
      answer = false;
      co_return;
    }
    co_await client.close();
    answer = true;
  };
  asio::co_spawn(loop, attempt(), [&](std::exception_ptr e) { error = e; });
  loop.run();
  if (error) std::rethrow_exception(error);
  return answer.value_or(false);
}

namespace {

void prepare_base_folder(const fs::path& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) throw Failure(FailureKind::io, "Cannot create " + base.string() + ": " + ec.message(), ec.value());
  if (::chmod(base.c_str(), 0700) != 0) throw_errno("chmod " + base.string(), errno);
}

// Starts the server in a session of its own: standard input from the null device, both outputs appended
// to the log. Returns its process id; it is never stopped by us.
pid_t start_server(const fs::path& program, const std::vector<std::string>& args, int log) {
  std::vector<std::string> argv;
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramStart how;
  how.out = log;
  how.err = log;
  // The server outlives this process: a session of its own, none of our descriptors (the lock, the
  // app's pipes), and the descriptor limit we started with.
  how.new_session = true;
  pid_t pid = -1;
  int rc = start_program(argv[0], argv, how, pid);
  if (rc != 0) throw_errno("Cannot start " + program.string(), rc);
  return pid;
}

}  // namespace

void ensure_shared_server(const HostPaths& paths, const fs::path& program, const std::vector<std::string>& args) {
  prepare_base_folder(paths.base);
  const fs::path lock_path = paths.base / "startup.lock";
  // Closing the lock's descriptor, on every path out, releases the lock.
  UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) throw_errno("open " + lock_path.string(), errno);
  if (::fchmod(lock.get(), 0600) != 0) throw_errno("chmod " + lock_path.string(), errno);
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw_errno("flock " + lock_path.string(), errno);

  const fs::path socket = paths.desktop_socket();
  if (available(socket)) return;

  pid_t server;
  {
    const fs::path log_path = paths.base / "server.log";
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!log) throw_errno("open " + log_path.string(), errno);
    server = start_server(program, server_arguments(args, socket), log.get());
  }
  for (int attempt = 0; attempt < READINESS_ATTEMPTS; ++attempt) {
    if (available(socket)) return;
    int status = 0;
    if (::waitpid(server, &status, WNOHANG) == server) throw Refusal(SERVER_START_FAILED);
    std::this_thread::sleep_for(READINESS_PAUSE);
  }
  throw Refusal(SERVER_NOT_READY);
}

void write_owner_marker(const HostPaths& paths, pid_t pid, pid_t parent, const fs::path& app) {
  bj::object marker;
  marker["pid"] = pid;
  marker["parentPid"] = parent;
  marker["app"] = app.string();
  write_file_atomic(paths.desktop_owner(), json::spaced_ascii(marker));
}

// ---- the "initialized" notification ----

namespace {

// Looks only at the members of the outermost object: whether the last `method` member is the text
// "initialized". Nothing is built; keys and strings arrive in parts.
struct InitializedHandler {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  int depth = 0;
  bool top_is_object = false;
  bool started = false;
  bool key_is_method = false;  // the member being read at depth 1 is `method`
  bool matched = false;
  std::string part;  // the key or the method's text so far, given up past 16 bytes
  bool part_too_long = false;

  bool collect(std::string_view s) {
    if (!part_too_long && part.size() + s.size() <= 16)
      part.append(s);
    else
      part_too_long = true;
    return true;
  }
  void reset_part() {
    part.clear();
    part_too_long = false;
  }
  // A value begins at depth `depth`: at depth 1 after the key `method` it decides the outcome.
  void value_at_top(bool is_initialized) {
    if (depth == 1 && key_is_method) matched = is_initialized;
    if (depth == 1) key_is_method = false;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (!started) top_is_object = true;
    started = true;
    value_at_top(false);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) {
    started = true;
    value_at_top(false);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) { return depth != 1 || collect(s); }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    if (depth != 1) return true;
    collect(s);
    key_is_method = !part_too_long && part == "method";
    reset_part();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    return depth != 1 || !key_is_method || collect(s);
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    started = true;
    if (depth == 1 && key_is_method) {
      collect(s);
      value_at_top(!part_too_long && part == "initialized");
      reset_part();
    } else {
      value_at_top(false);
    }
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return scalar(); }
  bool on_double(double, bj::string_view, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }
  bool scalar() {
    started = true;
    value_at_top(false);
    return true;
  }
};

}  // namespace

bool is_initialized_notification(std::string_view line) {
  // Without "initialized" in the text and without any escape, no member can spell it: skip the parse
  // (this keeps large messages cheap).
  if (line.find("initialized") == std::string_view::npos && line.find('\\') == std::string_view::npos) return false;
  auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{') return false;
  bj::basic_parser<InitializedHandler> parser(bj::parse_options{});
  error_code ec;
  std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
  if (ec || line.find_first_not_of(" \t\r\n", used) != std::string_view::npos) return false;  // one JSON text only
  const auto& h = parser.handler();
  return h.top_is_object && h.matched;
}

// ---- proxying ----

namespace {

using Stream = websocket::stream<asio::local::stream_protocol::socket>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t WRITE_BUFFER_BYTES = 128 * 1024;
// Lines and messages longer than this pass in parts of about this size.
constexpr std::size_t STREAMED_LINE_BYTES = 256 * 1024;

// Cancellation passes as itself; the rest becomes a Failure ("protocol" for WebSocket and HTTP errors).
[[noreturn]] void fail(const error_code& ec, const std::string& what) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  static const auto& websocket_errors = error_code(websocket::error::closed).category();
  static const auto& http_errors = error_code(beast::http::error::end_of_stream).category();
  auto kind = ec.category() == websocket_errors || ec.category() == http_errors ? FailureKind::protocol : FailureKind::io;
  throw Failure(kind, what + ": " + ec.message());
}

// The data, then a line feed when it ends a line.
void write_all(int fd, const char* data, std::size_t size, bool line_end) {
  iovec parts[2] = {{const_cast<char*>(data), size}, {const_cast<char*>("\n"), 1}};
  iovec* next = parts;
  int count = line_end ? 2 : 1;
  while (count > 0) {
    ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // an output left non-blocking by whoever made it
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      throw_errno("Cannot write standard output", errno);
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

asio::awaitable<void> open_stream(Stream& ws, fs::path socket) {
  auto& raw = beast::get_lowest_layer(ws);
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(socket.string());
  } catch (const boost::system::system_error& e) {
    throw Failure(FailureKind::io, "Cannot connect to " + socket.string() + ": " + e.code().message());
  }
  if (!raw.is_open()) {  // opened close-on-exec here: Asio would open it without
    error_code ec;
    raw.assign(asio::local::stream_protocol(), open_local_stream_socket(), ec);
    if (ec) fail(ec, "Cannot connect to " + socket.string());
  }
  auto [connect_error] = co_await raw.async_connect(endpoint, use_tuple);
  if (connect_error) fail(connect_error, "Cannot connect to " + socket.string());
  auto [handshake_error] = co_await ws.async_handshake("localhost", APP_SERVER_RPC_TARGET, use_tuple);
  if (handshake_error) fail(handshake_error, "WebSocket handshake with " + socket.string() + " failed");
}

asio::awaitable<void> close_stream(Stream& ws) {
  auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
  // When the pending read receives the server's close reply, it completes the handshake and the
  // close itself then reports operation_aborted; only a requested cancellation passes on as one.
  if (ec == asio::error::operation_aborted) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
  }
}

// Standard input, watched by the loop. Input the loop cannot watch (a regular file, /dev/null) is
// always ready, so reading it without waiting does not block either.
struct Input {
  asio::posix::stream_descriptor descriptor;
  bool watched = true;

  Input(asio::any_io_executor executor, int fd) : descriptor(executor) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw_errno("Cannot read standard input", errno);
    error_code ec;
    descriptor.assign(own, ec);
    if (ec) {
      ::close(own);
      watched = false;
    }
  }
};

asio::awaitable<std::optional<LineReader::Piece>> next_piece(LineReader& reader, Input& input) {
  for (;;) {
    if (auto piece = reader.take(STREAMED_LINE_BYTES)) co_return piece;
    if (reader.ended()) co_return std::nullopt;
    if (input.watched) {
      auto [ec] = co_await input.descriptor.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
      if (ec == asio::error::operation_not_supported)  // registered, but not pollable
        input.watched = false;
      else if (ec)
        fail(ec, "Cannot read standard input");
    }
    reader.fill();
  }
}

// Standard input to the server, one line one text message. A long line goes out in frames as it
// arrives instead of after its last byte, so the server reads while the app still writes. At end of
// input the connection is closed with a closing handshake (while the inbound side still reads, as the
// handshake needs).
asio::awaitable<void> outbound(Stream& ws, LineReader& reader, Input& input,
                               const std::function<void()>& on_initialized, bool& closing) {
  bool in_message = false;  // frames of a long line have gone out, its last has not
  for (;;) {
    std::optional<LineReader::Piece> piece = co_await next_piece(reader, input);
    if (!piece) break;
    if (!valid_utf8(piece->text)) throw Failure(FailureKind::io, "Standard input is not valid UTF-8");
    // One frame per piece (no automatic fragmenting): a whole line is a single-frame message.
    auto [ec, n] = co_await ws.async_write_some(piece->line_end, asio::buffer(piece->text), use_tuple);
    if (ec) fail(ec, "Desktop app server connection failed");
    // Only whole lines are looked at for the initialized notification, which is never long enough to
    // be sent in parts.
    if (!in_message && piece->line_end && is_initialized_notification(piece->text)) on_initialized();
    in_message = !piece->line_end;
  }
  closing = true;
  try {
    auto closing = close_stream(ws);
    co_await with_timeout(std::move(closing), PROXY_CLOSE_TIMEOUT, "close");
  } catch (const Failure&) {
    // No answer to our close in time: the socket is closed all the same.
  }
}

bool orderly(int code) { return code == 1000 || code == 1001 || code == 1005 || code == 0; }

// The server's messages to standard output, each followed by a line feed; the write is the flush. A
// message is written as its frames arrive, so a long one never waits whole in memory. One that breaks
// the size limit midway ends the proxy before its line feed: the app never sees it as a line.
asio::awaitable<void> inbound(Stream& ws, int out, const bool& closing) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(buffer, STREAMED_LINE_BYTES, use_tuple);
    // Once our input has ended and we close, any end is normal: the close reply, a server that simply
    // drops the connection, or our own close completing the handshake (this read then reports
    // operation_aborted). Only a requested cancellation passes on as one.
    if (ec && closing) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (ec == asio::error::operation_aborted && state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(ec);
      co_return;
    }
    if (ec == websocket::error::closed) {
      int code = static_cast<int>(ws.reason().code);
      if (orderly(code)) co_return;
      std::string reason(ws.reason().reason.data(), ws.reason().reason.size());
      throw Failure(FailureKind::protocol, "Desktop app server closed the connection with code " + std::to_string(code) +
                                    (reason.empty() ? "" : ": " + reason));
    }
    if (ec) fail(ec, "Desktop app server connection failed");
    auto data = buffer.cdata();
    write_all(out, static_cast<const char*>(data.data()), data.size(), ws.is_message_done());
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> proxy_session(Stream& ws, fs::path socket, LineReader& reader, Input& input, int out,
                                    const std::function<void()>& on_initialized) {
  auto opening = open_stream(ws, std::move(socket));
  co_await with_timeout(std::move(opening), PROXY_OPEN_TIMEOUT,
                        "Desktop app server did not complete the opening handshake in time");
  ws.text(true);
  bool closing = false;
  auto to_server = outbound(ws, reader, input, on_initialized, closing);
  auto from_server = inbound(ws, out, closing);
  co_await run_both(std::move(to_server), std::move(from_server));
}

}  // namespace

void proxy_lines(const fs::path& socket, int in, int out, const std::function<void()>& on_initialized) {
  // A reader that went away must end the proxy with an error, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context loop(1);
  LineReader reader(in);
  Input input(loop.get_executor(), in);
  Stream ws(loop);
  ws.read_message_max(PROXY_MESSAGE_LIMIT);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
  std::exception_ptr error;
  asio::co_spawn(loop, proxy_session(ws, socket, reader, input, out, on_initialized),
                 [&](std::exception_ptr e) { error = e; });
  loop.run();
  error_code ignored;
  beast::get_lowest_layer(ws).shutdown(asio::socket_base::shutdown_both, ignored);
  beast::get_lowest_layer(ws).close(ignored);
  if (error) std::rethrow_exception(error);
}

// ---- the whole run ----

void proxy(const std::vector<std::string>& args, ConnectorSystem& system) {
  const auto config = read_desktop_config(system.paths);
  const auto parent = parent_app(system.processes, ::getppid());
  const auto decision = decide(config, parent, args, system.verify);
  if (!decision.share) {
    system.hand_over(decision.program, args);
    throw Failure(FailureKind::command, "Cannot hand over to " + decision.program.string());
  }
  if (system.verify(*parent) != decision.program) throw Refusal(NATIVE_PROGRAM_CHANGED);
  ensure_shared_server(system.paths, decision.program, args);
  const HostPaths& paths = system.paths;
  const fs::path app = *parent;
  proxy_lines(paths.desktop_socket(), STDIN_FILENO, STDOUT_FILENO,
              [&paths, &app] { write_owner_marker(paths, ::getpid(), ::getppid(), app); });
}

}  // namespace velmora
