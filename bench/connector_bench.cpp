// Desktop connector throughput beside a direct WebSocket client of the same server, in the same run:
//  - small JSON-RPC lines: sequential round trips of the real desktop app server's cheapest call
//    ("thread/loaded/list"), messages per second;
//  - one 32 MiB line each way through an in-process echo server (the real server answers nothing that
//    large), MB/s counting both directions;
//  - resident memory of the proxying process at rest.
// The proxy runs as a child process of this program ("--proxy <socket>"), joined by pipes exactly as the
// wrapper is joined to the Codex app, running the wrapper's own proxy code. Children inherit none of
// this program's descriptors but their own two pipe ends.
// Any failure (a proxy that cannot connect, a wrong reply, a proxy that ends) is reported with the phase
// it broke in and ends the run with status 1 after stopping the proxies and the server.
// Needs the real server: $VELMORA_NPM_DIR or the repository's .cache/npm.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_connector.hpp"
#include "platform/system.hpp"
#include "../tests/support/desktop/real_app_server.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Stream = websocket::stream<asio::local::stream_protocol::socket>;

constexpr int ROUND_TRIPS = 3000;
constexpr int REPEATS = 5;
constexpr std::size_t LARGE = 33554432;
constexpr int REPLY_LIMIT_SECONDS = 60;  // a reply that takes longer ends the run

// Kept out of the proxy children, which must hold nothing but their own pipe ends.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void tune(Stream& ws) {
  ws.read_message_max(64u << 20);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(128 * 1024);
  ws.text(true);
}

std::string request(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"thread/loaded/list","params":{"cursor":null,"limit":1}})";
}

bool is_response(std::string_view text, int id) {
  bj::value v = bj::parse(text);
  const bj::object* o = v.if_object();
  return o && !o->contains("method") && o->contains("id") && (*o).at("id").is_int64() && (*o).at("id").get_int64() == id;
}

// ---- direct client ----

struct Direct {
  asio::io_context io;
  Stream ws{io};
  explicit Direct(const fs::path& socket) {
    ws.next_layer().connect(asio::local::stream_protocol::endpoint(socket.string()));
    close_on_exec(ws.next_layer().native_handle());
    // A read without an answer in time fails (EAGAIN) instead of waiting forever.
    timeval limit{REPLY_LIMIT_SECONDS, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws.handshake("localhost", "/rpc");
    tune(ws);
  }
  std::string call_text(const std::string& text, int id) {
    ws.write(asio::buffer(text));
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      std::string reply = beast::buffers_to_string(buffer.cdata());
      if (id < 0 || is_response(reply, id)) return reply;
    }
  }
};

// ---- proxy child ----

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;  // our ends: its standard input, its standard output
  std::string pending;    // read from the proxy, not yet returned
  std::size_t scanned = 0;  // leading bytes of `pending` known to hold no line feed

  Child(const fs::path& self, const fs::path& socket) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close_on_exec(fd);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string self_text = self.string(), flag = "--proxy", socket_text = socket.string();
    char* argv[] = {self_text.data(), flag.data(), socket_text.data(), nullptr};
    int rc = ::posix_spawn(&pid, self_text.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    if (rc != 0) {
      pid = -1;
      throw std::runtime_error("cannot start the proxy: " + std::string(std::strerror(rc)));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // End of input ends the proxy; one that has not ended 30 s later is killed.
  ~Child() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      int child = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      pollfd exited{child, POLLIN, 0};
      if (child < 0 || ::poll(&exited, 1, 30000) != 1) ::kill(pid, SIGKILL);
      if (child >= 0) ::close(child);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out >= 0) ::close(out);
  }
  // The text and its line feed in one gathered write per pass (no copy of a large line).
  void write_line(const std::string& text) {
    std::size_t done = 0, total = text.size() + 1;
    while (done < total) {
      iovec parts[2];
      int count = 0;
      if (done < text.size()) parts[count++] = {const_cast<char*>(text.data()) + done, text.size() - done};
      parts[count++] = {const_cast<char*>("\n"), 1};
      ssize_t n = ::writev(in, parts, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the proxy stopped reading its input");
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads straight into the pending text and looks for the line feed only in what just arrived.
  std::string read_line() {
    for (;;) {
      auto nl = pending.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        scanned = 0;
        return line;
      }
      scanned = pending.size();
      pollfd readable{out, POLLIN, 0};
      int ready = ::poll(&readable, 1, REPLY_LIMIT_SECONDS * 1000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0)
        throw std::runtime_error("no reply from the proxy within " + std::to_string(REPLY_LIMIT_SECONDS) + " s");
      constexpr std::size_t READ = 1 << 16;
      pending.resize(scanned + READ);
      ssize_t n = ::read(out, pending.data() + scanned, READ);
      pending.resize(scanned + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the proxy ended");
    }
  }
  std::string call_text(const std::string& text, int id) {
    write_line(text);
    for (;;) {
      std::string reply = read_line();
      if (id < 0 || is_response(reply, id)) return reply;
    }
  }
  long resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
};

// ---- echo server for the large line ----

class EchoServer {
 public:
  // Each connection is served on a thread of its own: the direct client and the proxy are connected
  // at the same time.
  explicit EchoServer(const fs::path& socket)
      : acceptor_(io_, asio::local::stream_protocol::endpoint(socket.string())) {
    close_on_exec(acceptor_.native_handle());
    accepting_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto connection = std::make_shared<asio::local::stream_protocol::socket>(io_);
        acceptor_.accept(*connection, ec);
        if (ec) return;
        close_on_exec(connection->native_handle());
        std::lock_guard guard(lock_);
        if (stopping_) return;
        serving_.emplace_back([connection] {
          try {
            Stream ws(std::move(*connection));
            ws.accept();
            tune(ws);
            for (;;) {
              beast::flat_buffer buffer;
              ws.read(buffer);
              ws.write(buffer.cdata());
            }
          } catch (const std::exception&) {
            // The client went away.
          }
        });
      }
    });
  }
  ~EchoServer() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // The serving threads end once their clients have gone, which the destructors before this one saw to.
    for (auto& t : serving_) t.join();
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::mutex lock_;
  bool stopping_ = false;
  std::thread accepting_;
  std::vector<std::thread> serving_;
};

template <typename Client>
double round_trips_per_second(Client& client, int& next_id) {
  auto start = Clock::now();
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    int id = next_id++;
    client.call_text(request(id), id);
  }
  return ROUND_TRIPS / std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Client>
double large_mb_per_second(Client& client, const std::string& line) {
  auto start = Clock::now();
  std::string back = client.call_text(line, -1);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (back.size() != line.size()) throw std::runtime_error("large line came back changed");
  return 2.0 * static_cast<double>(line.size()) / 1e6 / seconds;
}

// Each measure once to warm its path, then REPEATS of each, alternating so that load changes on the
// shared machine hit both alike.
template <typename MeasureDirect, typename MeasureProxy>
std::pair<std::vector<double>, std::vector<double>> warm_then_alternate(MeasureDirect direct, MeasureProxy proxy) {
  direct();
  proxy();
  std::pair<std::vector<double>, std::vector<double>> figures;
  for (int r = 0; r < REPEATS; ++r) {
    figures.first.push_back(direct());
    figures.second.push_back(proxy());
  }
  return figures;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string initialize_line() {
  return R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"bench","version":"1"},"capabilities":{"experimentalApi":true}}})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--proxy") {
    try {
      velmora::proxy_lines(argv[2], STDIN_FILENO, STDOUT_FILENO, [] {});
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "proxy: " << e.what() << std::endl;
      return 1;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path self = velmora::own_executable();
  auto program = velmora::testing::real_app_server_program(fs::path(__FILE__).parent_path().parent_path());
  if (!program) {
    std::cerr << "the desktop app server is not installed (set VELMORA_NPM_DIR)\n";
    return 1;
  }
  std::string phase = "starting the desktop app server";
  // Every object below ends in its destructor on any path: proxies first (end of input, then killed
  // if they linger), then the clients, the echo server and the desktop app server.
  try {
    velmora::testing::BuildHome home;
    fs::path socket = home.path() / "s.sock";
    velmora::testing::RealAppServer server(*program, home.path(), socket);

    phase = "initializing the direct client";
    Direct direct(socket);
    direct.call_text(initialize_line(), 0);
    direct.ws.write(asio::buffer(std::string(R"({"method":"initialized"})")));
    phase = "initializing through the proxy";
    Child proxy(self, socket);
    proxy.call_text(initialize_line(), 0);
    proxy.write_line(R"({"method":"initialized"})");

    phase = "small round trips";
    int direct_id = 1, proxy_id = 1;
    auto [direct_rates, proxy_rates] = warm_then_alternate([&] { return round_trips_per_second(direct, direct_id); },
                                                           [&] { return round_trips_per_second(proxy, proxy_id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rest_kib = proxy.resident_kib();

    phase = "32 MiB lines";
    fs::path echo_socket = home.path() / "e.sock";
    EchoServer echo(echo_socket);
    Direct direct_echo(echo_socket);
    Child proxy_echo(self, echo_socket);
    std::string line = R"({"id":1,"method":"x","params":{"data":")";
    line += std::string(LARGE - line.size() - 3, 'x');
    line += "\"}}";
    auto [direct_large, proxy_large] = warm_then_alternate([&] { return large_mb_per_second(direct_echo, line); },
                                                           [&] { return large_mb_per_second(proxy_echo, line); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long after_large_kib = proxy_echo.resident_kib();

    double d = median(direct_rates), p = median(proxy_rates);
    double dl = median(direct_large), pl = median(proxy_large);
    std::printf("small round trips (thread/loaded/list), median of %d x %d:\n", REPEATS, ROUND_TRIPS);
    std::printf("  direct WebSocket  %8.0f msg/s\n  through proxy     %8.0f msg/s  (%.0f%% of direct)\n", d, p,
                100 * p / d);
    std::printf("32 MiB line each way (echo server), median of %d:\n", REPEATS);
    std::printf("  direct WebSocket  %8.1f MB/s\n  through proxy     %8.1f MB/s  (%.0f%% of direct)\n", dl, pl,
                100 * pl / dl);
    std::printf("proxy resident memory at rest: %ld KiB after small lines, %ld KiB after 32 MiB lines\n",
                rest_kib, after_large_kib);
    std::fflush(stdout);
    phase = "ending";
  } catch (const std::exception& e) {
    std::cerr << "connector_bench failed while " << phase << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
