// Shaping of desktop messages on their way to the phone: link collection, the local image check and
// chunking, beside a bare Boost.JSON parse + serialise of the same text measured in the same run.
//
// Steady figures: each benchmark runs warm (0.5 s unmeasured first) and five times, reporting mean,
// median, standard deviation and minimum; the heap keeps what it frees (glibc would otherwise return
// the 5 MiB message's pages between iterations and fault them in again, which alone doubled some
// figures from one run to the next). The host's own exact parse of the same text (BM_HostParse) is a
// second reference that does not depend on Boost's serialiser. Compare medians.
//
// Messages: a 5 MiB transcript-like thread/read result (Chinese text, many Markdown links to files
// that exist, some with line suffixes) and a 1 KiB agent message with two links.
// Usage: bridge_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "router/router.hpp"
#include "router/file_links.hpp"
#include "support/router/local_images.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Files the links name: a small project tree in a temporary folder, created once.
const fs::path& project() {
  static const fs::path root = [] {
    auto dir = fs::temp_directory_path() / "velmora-bridge-bench";
    for (int d = 0; d < 10; ++d) {
      fs::create_directories(dir / ("src/module" + std::to_string(d)));
      for (int f = 0; f < 20; ++f)
        std::ofstream(dir / ("src/module" + std::to_string(d)) / ("file" + std::to_string(f) + ".cpp")) << "x";
    }
    return fs::canonical(dir);
  }();
  return root;
}

std::string link(int n) {
  auto path = project() / ("src/module" + std::to_string(n % 10)) / ("file" + std::to_string(n / 10 % 20) + ".cpp");
  if (n % 3 == 0) return "[file" + std::to_string(n) + "](" + path.string() + ":" + std::to_string(n % 400) + ")";
  if (n % 3 == 1) return "[文件](<" + path.string() + ">)";
  return "[src](file://" + path.string() + "#L" + std::to_string(n % 90) + ")";
}

const std::string PARAGRAPH =
    "我们检查了构建脚本和测试输出，发现链接阶段的错误来自旧的静态库。请先清理构建目录再重新运行，"
    "然后对比两次的结果；如果问题仍然存在，请把完整日志附在这里。The fix touches the loader and its tests. ";

// A thread/read result of `bytes` bytes or a little more: turns of a user message, an agent message
// with links, and command output.
std::string transcript(std::size_t bytes) {
  bj::array turns;
  std::size_t size = 0;
  int n = 0;
  while (size < bytes) {
    std::string agent;
    for (int p = 0; p < 6; ++p) agent += PARAGRAPH + link(n++) + "\n";
    std::string output;
    for (int p = 0; p < 4; ++p) output += "test " + std::to_string(n + p) + " passed: " + project().string() + "/src\n";
    bj::object user{{"type", "userMessage"},
                    {"id", "u" + std::to_string(n)},
                    {"content", bj::array{bj::object{{"type", "text"}, {"text", PARAGRAPH}}}}};
    bj::object reply{{"type", "agentMessage"}, {"id", "a" + std::to_string(n)}, {"text", agent}};
    bj::object command{{"type", "commandExecution"}, {"id", "c" + std::to_string(n)},
                       {"command", "ctest --output-on-failure"}, {"aggregatedOutput", output}, {"exitCode", 0}};
    size += agent.size() + output.size() + PARAGRAPH.size() + 200;
    turns.push_back(bj::object{{"id", "t" + std::to_string(n)}, {"items", bj::array{user, reply, command}}});
  }
  bj::value message = {{"id", 7}, {"result", {{"thread", {{"id", "thr_1"}, {"turns", std::move(turns)}}}}}};
  return velmora::json::write(message);
}

std::string agent_message(std::size_t bytes, bool links) {
  std::string text = links ? "已完成修改：" + link(1) + " 和 " + link(2) + "。" : std::string("已完成修改。");
  while (text.size() + 120 < bytes) text += "测试全部通过。";
  bj::value message = {{"method", "item/completed"},
                       {"params", {{"threadId", "thr_1"}, {"item", {{"type", "agentMessage"}, {"text", text}}}}}};
  return velmora::json::write(message);
}

const std::string& text_of(int which) {
  static const std::string large = transcript(5 << 20);
  static const std::string small = agent_message(1024, true);
  static const std::string plain = agent_message(1024, false);
  return which == 0 ? large : which == 1 ? small : plain;
}

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The reference: what any JSON round trip of the message costs.
void BM_BareParseSerialise(benchmark::State& state) {
  const auto& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = bj::parse(text);
    auto out = bj::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, text);
}

// The host's exact parse, which the router does once per desktop message (not part of this module).
void BM_HostParse(benchmark::State& state) {
  const auto& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = velmora::json::parse(text);
    benchmark::DoNotOptimize(&v);
  }
  set_bytes(state, text);
}

// Link collection, the local image check and the chunk decision on a parsed message.
void BM_CollectAndDecide(benchmark::State& state) {
  const auto& text = text_of(static_cast<int>(state.range(0)));
  auto value = velmora::json::parse(text);
  std::size_t links = 0;
  for (auto _ : state) {
    std::set<std::string> allowed;
    velmora::collect_links(value, allowed);
    bool rebuild = velmora::contains_local_image(value);
    bool chunk = text.size() > velmora::CHUNK_THRESHOLD;
    benchmark::DoNotOptimize(rebuild);
    benchmark::DoNotOptimize(chunk);
    links = allowed.size();
  }
  state.counters["paths"] = static_cast<double>(links);
  set_bytes(state, text);
}

// The texts to send for the message as it arrived (no local image: not rebuilt).
void BM_MobileMessages(benchmark::State& state) {
  const auto& text = text_of(static_cast<int>(state.range(0)));
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto out = velmora::mobile_messages(text);
    pieces = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pieces"] = static_cast<double>(pieces);
  set_bytes(state, text);
}

// Everything this module does for one message that names no local image.
void BM_Shaping(benchmark::State& state) {
  const auto& text = text_of(static_cast<int>(state.range(0)));
  auto value = velmora::json::parse(text);
  for (auto _ : state) {
    std::set<std::string> allowed;
    velmora::collect_links(value, allowed);
    auto out = velmora::contains_local_image(value) ? velmora::mobile_messages(velmora::json::write(
                                                          velmora::resolve_local_images(value)))
                                                    : velmora::mobile_messages(text);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, text);
}

// A message naming a 4 MiB PNG: inlining on a copy, writing, chunking (the router's worker-thread part).
void BM_InlineImage(benchmark::State& state) {
  auto png = project() / "shot.png";
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(4 << 20, 'p');
  std::ofstream(png, std::ios::binary) << bytes;
  bj::value message = {{"method", "item/completed"},
                       {"params", {{"item", {{"type", "userMessage"},
                                             {"content", bj::array{bj::object{{"type", "localImage"},
                                                                              {"path", png.string()}}}}}}}}};
  std::size_t pieces = 0;
  for (auto _ : state) {
    bj::value copy = message;
    velmora::inline_local_images(copy);
    auto out = velmora::mobile_messages(velmora::json::write(copy));
    pieces = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pieces"] = static_cast<double>(pieces);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_InlineImage)->Unit(benchmark::kMillisecond);

// The router's downstream for one message: its own copy of the received text, parsing, link collection
// into the allowed files, the local image check, then the texts for the phone (no rebuild without an
// image). Compare with BM_BareParseSerialise of the same range (goal: at most 0.6x).
void BM_RouterShaping(benchmark::State& state) {
  const auto& text = text_of(static_cast<int>(state.range(0)));
  velmora::FileSet allowed;
  for (auto _ : state) {
    std::set<std::string> links;
    auto message = velmora::read_desktop_message(text, links);
    allowed.insert_all(links);
    message.value = nullptr;
    auto out = velmora::mobile_messages(velmora::outgoing_text(std::move(message)));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allowed"] = static_cast<double>(allowed.size());
  set_bytes(state, text);
}

// The 5 MiB transcript with one 1 MiB PNG named by a localImage item: the same steps with the image
// inlined and the message written again. Compare with BM_BareParseSerialise/0 plus BM_ImageReadBase64
// (goal: at most 1.5x of their sum).
const std::string& image_transcript() {
  static const std::string text = [] {
    auto png = project() / "one.png";
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(1 << 20, 'p');
    std::ofstream(png, std::ios::binary) << bytes;
    bj::value v = velmora::json::parse(text_of(0));
    auto& turns = v.at("result").at("thread").at("turns").as_array();
    bj::object item{{"type", "userMessage"},
                    {"id", "img"},
                    {"content", bj::array{bj::object{{"type", "localImage"}, {"path", png.string()}}}}};
    turns.at(turns.size() / 2).at("items").as_array().push_back(std::move(item));
    return velmora::json::write(v);
  }();
  return text;
}

void BM_RouterShapingImage(benchmark::State& state) {
  const auto& text = image_transcript();
  velmora::FileSet allowed;
  for (auto _ : state) {
    std::set<std::string> links;
    auto message = velmora::read_desktop_message(text, links);
    allowed.insert_all(links);
    auto out = velmora::mobile_messages(velmora::outgoing_text(std::move(message)));
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, text);
}

// The reference for the image: reading the 1 MiB file and its standard base64.
void BM_ImageReadBase64(benchmark::State& state) {
  image_transcript();
  auto png = project() / "one.png";
  for (auto _ : state) {
    std::ifstream in(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto encoded = velmora::base64_encode(bytes);
    benchmark::DoNotOptimize(encoded.data());
  }
}

// Warm, repeated, aggregates only (mean, median, stddev, cv, min).
void steady(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)
      ->MinWarmUpTime(0.5)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Range 0: the 5 MiB transcript; 1: the 1 KiB message with two links; 2: a 1 KiB message without.
BENCHMARK(BM_BareParseSerialise)->Arg(0)->Arg(1)->Arg(2)->Apply(steady);
BENCHMARK(BM_HostParse)->Arg(0)->Arg(1)->Arg(2)->Apply(steady);
BENCHMARK(BM_CollectAndDecide)->Arg(0)->Arg(1)->Arg(2)->Apply(steady);
BENCHMARK(BM_MobileMessages)->Arg(0)->Arg(1)->Arg(2)->Apply(steady);
BENCHMARK(BM_Shaping)->Arg(0)->Arg(1)->Arg(2)->Apply(steady);
BENCHMARK(BM_RouterShaping)->Arg(0)->Arg(1)->Arg(2)->Apply(steady);
BENCHMARK(BM_RouterShapingImage)->Apply(steady);
BENCHMARK(BM_ImageReadBase64)->Apply(steady);

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Keep freed memory in the heap (no trimming, no per-allocation mappings for large blocks), so that
  // every iteration meets the same warm heap.
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
