// One discovery pass (discover, probe, choose) against the real desktop app server, repeated. Prints the
// wall time of a pass and of its parts, and the host's own CPU time per pass (this process, and the
// process queries it runs), which is the host's cost beyond waiting for the server's answers.
//
// Usage: discovery_bench [passes]   (the server comes from scripts/setup, as for the tests)
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/desktop/real_app_server.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "desktop/desktop_discovery.hpp"
#include "paths/host_paths.hpp"
#include "platform/system.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using velmora::Endpoint;
using velmora::ProbeResult;

// CPU seconds (user + system) of this process, or of its finished children (the process queries).
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double quantile(double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path repo = fs::path(__FILE__).parent_path().parent_path();
  auto program = velmora::testing::real_app_server_program(repo);
  if (!program) {
    std::fprintf(stderr, "the desktop app server is not installed (scripts/setup)\n");
    return 2;
  }

  std::string pattern = (velmora::own_executable().parent_path() / "dbXXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path home = pattern;
  int status = 0;
  {
    auto paths = velmora::HostPaths::for_user(home);
    fs::create_directories(paths.host);
    velmora::testing::RealAppServer server(*program, home, paths.desktop_socket());

    // With desktop.json present the pass also checks the owner marker, as on a configured Mac: the
    // marker names this process, its parent, and the folder the parent's program runs from.
    velmora::write_file_atomic(paths.desktop_config(), R"({"enabled": true})");
    auto parent_command = velmora::system_processes().command_path(::getppid());
    std::string app = parent_command ? fs::path(*parent_command).parent_path().string() : "/";
    velmora::write_file_atomic(paths.desktop_owner(), "{\"pid\": " + std::to_string(::getpid()) + ", \"parentPid\": " +
                                                          std::to_string(::getppid()) + ", \"app\": \"" + app + "\"}");

    asio::io_context io;
    Figures pass_wall, discover_wall, probe_wall, self_cpu, probe_cpu, query_cpu;
    int confirmed = 0;
    for (int i = 0; i < passes + 5; ++i) {  // the first five warm up
      double self0 = cpu_seconds(RUSAGE_SELF), children0 = cpu_seconds(RUSAGE_CHILDREN), t0 = now_ms();
      std::vector<Endpoint> endpoints = velmora::discover(home);
      double t1 = now_ms(), self1 = cpu_seconds(RUSAGE_SELF);
      std::vector<ProbeResult> results;
      asio::co_spawn(io, velmora::probe_all(endpoints), [&](std::exception_ptr e, std::vector<ProbeResult> r) {
        if (e) std::rethrow_exception(e);
        results = std::move(r);
      });
      io.restart();
      io.run();
      double t2 = now_ms(), self2 = cpu_seconds(RUSAGE_SELF);
      try {
        velmora::choose(results, std::nullopt);
        ++confirmed;
      } catch (const velmora::Failure&) {
      }
      double t3 = now_ms(), self3 = cpu_seconds(RUSAGE_SELF), children3 = cpu_seconds(RUSAGE_CHILDREN);
      if (i < 5) continue;
      pass_wall.add(t3 - t0);
      discover_wall.add(t1 - t0);
      probe_wall.add(t2 - t1);
      self_cpu.add((self3 - self0) * 1000);
      probe_cpu.add((self2 - self1) * 1000);
      query_cpu.add((children3 - children0) * 1000);
    }
    confirmed -= 5;
    std::printf("desktop app server ready after %.0f ms (socket %s)\n",
                std::chrono::duration<double, std::milli>(server.startup_time).count(),
                server.socket_was_symlink ? "is a symbolic link" : "is a plain socket");
    std::printf("%d passes, %d confirmed the instance\n", passes, confirmed);
    std::printf("%-34s %9s %9s %9s\n", "per pass (ms)", "median", "p95", "max");
    auto row = [](const char* name, Figures& f) {
      std::printf("%-34s %9.2f %9.2f %9.2f\n", name, f.quantile(0.5), f.quantile(0.95), f.quantile(1.0));
    };
    row("pass, wall", pass_wall);
    row("  discover (marker check), wall", discover_wall);
    row("  probe (connect..close), wall", probe_wall);
    row("host CPU, this process", self_cpu);
    row("  of which the probe", probe_cpu);
    row("CPU of the process queries (ps)", query_cpu);
    if (confirmed != passes) status = 1;
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
