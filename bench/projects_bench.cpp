// mobile/projects/list on a large desktop: a global state file of 2,000 projects and 20,000 threads
// (assignments, sidebar orders, pins, server ids), read, parsed, ordered and written as the phone's
// reply, beside a bare Boost.JSON parse + serialise of the same file measured in the same run.
// Usage: projects_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "router/router.hpp"
#include "projects/projects.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr int PROJECTS = 2000;
constexpr int THREADS = 20000;

std::string uuid_like(const char* prefix, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%08x-4c1d-9a2b-%012x", prefix, n * 2654435761u, n * 40503u + 17);
  return buf;
}

// A home with the state file, created once.
const velmora::HostPaths& paths() {
  static const velmora::HostPaths p = [] {
    fs::path home = fs::temp_directory_path() / ("velmora-projects-bench-" + std::to_string(::getpid()));
    auto paths = velmora::HostPaths::for_user(home);
    fs::create_directories(paths.codex);
    bj::object projects, assignments, thread_orders, server_ids;
    bj::array order, pinned_projects, pinned_threads;
    for (int i = 0; i < PROJECTS; ++i) {
      std::string local = uuid_like("local", i), id = uuid_like("proj", i);
      projects[local] = bj::object{{"id", id},
                                   {"name", "项目 " + std::to_string(i)},
                                   {"rootPaths", bj::array{"/Users/owner/Developer/workspace-" + std::to_string(i)}},
                                   {"createdAt", 1765000000 + i}};
      if (i % 3 != 0) order.push_back(bj::value(id));
      if (i % 100 == 0) pinned_projects.push_back(bj::value(id));
      server_ids[local] = uuid_like("server", i);
      thread_orders[id] = bj::array();
    }
    for (int t = 0; t < THREADS; ++t) {
      std::string thread = uuid_like("thread", t), project = uuid_like("proj", t % PROJECTS);
      assignments[thread] = project;
      thread_orders[project].as_array().push_back(bj::value(thread));
      if (t % 500 == 0) pinned_threads.push_back(bj::value(thread));
    }
    bj::object state{{"local-projects", projects},
                     {"project-order", order},
                     {"thread-project-assignments", assignments},
                     {"sidebar-project-thread-orders", thread_orders},
                     {"pinned-project-ids", pinned_projects},
                     {"pinned-thread-ids", pinned_threads},
                     {"app-server-project-id-by-legacy-project-id-by-host",
                      bj::object{{velmora::desktop_host_key(paths), server_ids}}},
                     {"electron-window-state", bj::object{{"width", 1400}, {"height", 900}}}};
    std::ofstream(paths.state) << bj::serialize(state);
    return paths;
  }();
  return p;
}

// What the router does for mobile/projects/list: the handler and the reply text.
void BM_ProjectList(benchmark::State& state) {
  const auto& p = paths();
  bj::object request{{"id", 1}, {"method", "mobile/projects/list"}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = velmora::result_reply(request, velmora::projects(p), false);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(p.state));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The floor: reading the file and a bare Boost.JSON parse and serialise of it.
void BM_BareReadParseSerialise(benchmark::State& state) {
  const auto& p = paths();
  for (auto _ : state) {
    auto text = velmora::read_file(p.state);
    std::string out = bj::serialize(bj::parse(*text));
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_ProjectList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadParseSerialise)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
