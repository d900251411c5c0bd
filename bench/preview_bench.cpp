// Previews of hostile Office documents (tests/support/files/make_hostile_documents.py: entity floods,
// element floods, deep nesting, a long token, millions of shared strings) beside a real Word document:
// the time of one whole preview (read, render, base64), and how far one preview raises the process's
// peak resident memory above what it was, measured in a child process per document (Linux: VmHWM after
// resetting it through /proc/self/clear_refs). Goals: the entity floods answered in under 50 ms; no
// preview raises the peak by more than 32 MiB over the file's size.
// Usage: preview_bench [work folder]   (default: a fresh folder under /tmp; the documents are made once
// by /usr/bin/python3 and kept in the folder)
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "router/router.hpp"
#include "files/file_preview.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path ROOT = fs::path(__FILE__).parent_path().parent_path();
constexpr double MIB = 1024.0 * 1024.0;

// Peak resident set size of this process in bytes, or -1 where /proc gives none.
long peak_resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  return -1;
}

// How far one preview of `path` raises the peak resident memory, in bytes (-1: not measurable here).
// A child of its own, so that what earlier previews left in the allocator hides nothing.
long peak_rise(const fs::path& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    velmora::FileSet allowed;
    allowed.insert(path.string());
    boost::json::value link(path.string());
    long rise = -1;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
    long before = peak_resident();
    if (before > 0) {
      auto result = velmora::read_preview(link, allowed);
      benchmark::DoNotOptimize(result);
      rise = peak_resident() - before;
    }
    [[maybe_unused]] auto n = ::write(pipe_fds[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long rise = -1;
  if (child < 0 || ::read(pipe_fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return rise;
}

void preview(benchmark::State& state, fs::path path) {
  velmora::FileSet allowed;
  allowed.insert(path.string());
  boost::json::value link(path.string());
  std::string outcome;
  for (auto _ : state) {
    auto result = velmora::read_preview(link, allowed);
    if (outcome.empty()) {
      const auto* error = result.if_contains("error");
      outcome = error ? std::string(error->as_string()) : "html " + std::to_string(result.at("html").as_string().size()) + " bytes";
    }
    benchmark::DoNotOptimize(result);
  }
  long rise = peak_rise(path);
  state.counters["file_KiB"] = static_cast<double>(fs::file_size(path)) / 1024.0;
  state.counters["peak_rise_MiB"] = rise < 0 ? -1.0 : static_cast<double>(rise) / MIB;
  state.counters["over_file_MiB"] = rise < 0 ? -1.0 : static_cast<double>(rise - static_cast<long>(fs::file_size(path))) / MIB;
  state.SetLabel(outcome);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("preview-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (!fs::exists(work / "string-flood.xlsx")) {
    std::string command = "/usr/bin/python3 " + (ROOT / "tests/support/files/make_hostile_documents.py").string() +
                          " " + work.string();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "cannot make the documents: %s\n", command.c_str());
      return 1;
    }
  }
  if (!fs::exists(work / "report.docx")) {
    std::string command = "/usr/bin/python3 -c \"import docx,sys; d=docx.Document(); "
                          "[d.add_paragraph('paragraph %d of a plain report' % i) for i in range(2000)]; d.save(sys.argv[1])\" " +
                          (work / "report.docx").string();
    if (std::system(command.c_str()) != 0) return 1;
  }
  for (const char* name : {"entity-flood.docx", "entity-flood-nested.docx", "element-flood.docx", "nested-flood.docx",
                           "long-token.docx", "string-flood.xlsx", "report.docx"})
    benchmark::RegisterBenchmark(name, preview, fs::canonical(work / name))->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
