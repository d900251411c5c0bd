// Desktop connector throughput beside a direct WebSocket client of the same server, in the same run:
//  - small JSON-RPC lines: sequential round trips of the real desktop app server's cheapest call
//    ("thread/loaded/list"), messages per second;
//  - one 32 MiB line each way through an in-process echo server (the real server answers nothing that
//    large), MB/s counting both directions;
//  - resident memory of the proxying process at rest.
// The proxy runs as a child process of this program ("--proxy <socket>"), joined by pipes exactly as the
// wrapper is joined to the Codex app, running the wrapper's own proxy code.
// Needs the real server: $VELMORA_NPM_DIR or the repository's .cache/npm.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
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
  std::string pending;

  Child(const fs::path& self, const fs::path& socket) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string self_text = self.string(), flag = "--proxy", socket_text = socket.string();
    char* argv[] = {self_text.data(), flag.data(), socket_text.data(), nullptr};
    if (::posix_spawn(&pid, self_text.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      int status;
      ::waitpid(pid, &status, 0);
    }
    if (out >= 0) ::close(out);
  }
  void write_line(const std::string& text) {
    std::string line = text + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(in, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write to proxy");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string read_line() {
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      char buf[1 << 16];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("proxy ended");
      pending.append(buf, static_cast<std::size_t>(n));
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
  explicit EchoServer(const fs::path& socket)
      : acceptor_(io_, asio::local::stream_protocol::endpoint(socket.string())) {
    thread_ = std::thread([this] {
      try {
        for (;;) {
          Stream ws(acceptor_.accept());
          ws.accept();
          tune(ws);
          try {
            for (;;) {
              beast::flat_buffer buffer;
              ws.read(buffer);
              ws.write(buffer.cdata());
            }
          } catch (const std::exception&) {
          }
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.detach();
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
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
      std::cerr << e.what() << std::endl;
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
  velmora::testing::BuildHome home;
  fs::path socket = home.path() / "s.sock";
  velmora::testing::RealAppServer server(*program, home.path(), socket);

  Direct direct(socket);
  direct.call_text(initialize_line(), 0);
  direct.ws.write(asio::buffer(std::string(R"({"method":"initialized"})")));
  Child proxy(self, socket);
  proxy.call_text(initialize_line(), 0);
  proxy.write_line(R"({"method":"initialized"})");

  int direct_id = 1, proxy_id = 1;
  // Warm both paths, then alternate so load changes on the shared machine hit both alike.
  round_trips_per_second(direct, direct_id);
  round_trips_per_second(proxy, proxy_id);
  std::vector<double> direct_rates, proxy_rates;
  for (int r = 0; r < REPEATS; ++r) {
    direct_rates.push_back(round_trips_per_second(direct, direct_id));
    proxy_rates.push_back(round_trips_per_second(proxy, proxy_id));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rest_kib = proxy.resident_kib();

  fs::path echo_socket = home.path() / "e.sock";
  EchoServer echo(echo_socket);
  Direct direct_echo(echo_socket);
  Child proxy_echo(self, echo_socket);
  std::string line = R"({"id":1,"method":"x","params":{"data":")";
  line += std::string(LARGE - line.size() - 3, 'x');
  line += "\"}}";
  large_mb_per_second(direct_echo, line);
  large_mb_per_second(proxy_echo, line);
  std::vector<double> direct_large, proxy_large;
  for (int r = 0; r < REPEATS; ++r) {
    direct_large.push_back(large_mb_per_second(direct_echo, line));
    proxy_large.push_back(large_mb_per_second(proxy_echo, line));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after_large_kib = proxy_echo.resident_kib();

  double d = median(direct_rates), p = median(proxy_rates);
  double dl = median(direct_large), pl = median(proxy_large);
  std::printf("small round trips (thread/loaded/list), median of %d x %d:\n", REPEATS, ROUND_TRIPS);
  std::printf("  direct WebSocket  %8.0f msg/s\n  through proxy     %8.0f msg/s  (%.0f%% of direct)\n", d, p, 100 * p / d);
  std::printf("32 MiB line each way (echo server), median of %d:\n", REPEATS);
  std::printf("  direct WebSocket  %8.1f MB/s\n  through proxy     %8.1f MB/s  (%.0f%% of direct)\n", dl, pl,
              100 * pl / dl);
  std::printf("proxy resident memory at rest: %ld KiB after small lines, %ld KiB after 32 MiB lines\n", rest_kib,
              after_large_kib);
  return 0;
}
