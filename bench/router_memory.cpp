// Peak extra heap memory of the phone session router's downstream shaping of one large desktop message
// (a transcript-like thread/read result just under the 32 MiB limit, no local image), from the text as
// the desktop connection handed it over to the texts sent to the phone. Counts every operator new
// (Boost.JSON and std::string allocate through it) and prints the peak above the starting point as a
// multiple of the message size. Goal: below 3x.
// Usage: router_memory
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "router/router.hpp"
#include "router/file_links.hpp"
#include "common/json.hpp"
#include "desktop/app_server_client.hpp"

namespace {

std::atomic<std::size_t> current{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  std::size_t now = current.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  current.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

namespace bj = boost::json;

const std::string PARAGRAPH =
    "我们检查了构建脚本和测试输出，发现链接阶段的错误来自旧的静态库。请先清理构建目录再重新运行，"
    "然后对比两次的结果；如果问题仍然存在，请把完整日志附在这里。The fix touches the loader and its tests. ";

// A thread/read result of about `bytes` bytes with many Markdown links (to files that need not exist).
std::string transcript(std::size_t bytes) {
  std::string turns;
  int n = 0;
  while (turns.size() < bytes) {
    std::string agent;
    for (int p = 0; p < 6; ++p, ++n)
      agent += PARAGRAPH + "[file" + std::to_string(n) + "](/Users/me/project/src/module" + std::to_string(n % 10) +
               "/file" + std::to_string(n % 20) + ".cpp:" + std::to_string(n % 400) + ")\n";
    bj::object turn{{"id", "t" + std::to_string(n)},
                    {"items", bj::array{bj::object{{"type", "userMessage"}, {"text", PARAGRAPH}},
                                        bj::object{{"type", "agentMessage"}, {"text", agent}}}}};
    if (!turns.empty()) turns += ',';
    turns += velmora::json::write(turn);
  }
  return R"({"id":7,"result":{"thread":{"id":"thr_1","turns":[)" + turns + "]}}}";
}

}  // namespace

int main() {
  std::string arrived = transcript(velmora::APP_SERVER_MESSAGE_LIMIT - 16384);
  const double size = static_cast<double>(arrived.size());

  std::size_t start = current.load();
  peak.store(start);
  auto began = std::chrono::steady_clock::now();
  // What the router's downstream does with one message: its own copy of the received text, parsing and
  // link collection, the local image check, then the texts for the phone.
  std::string text = arrived;
  std::set<std::string> links;
  velmora::DesktopMessage message = velmora::read_desktop_message(std::move(text), links);
  message.value = nullptr;
  std::string out = velmora::outgoing_text(std::move(message));
  std::vector<std::string> pieces = velmora::mobile_messages(std::move(out));
  auto took = std::chrono::steady_clock::now() - began;
  std::size_t high = peak.load() - start;

  std::size_t sent = 0;
  for (const auto& p : pieces) sent += p.size();
  std::printf("message: %.1f MiB, %zu links, %zu pieces (%.1f MiB)\n", size / (1 << 20), links.size(),
              pieces.size(), static_cast<double>(sent) / (1 << 20));
  std::printf("peak extra heap: %.1f MiB = %.2fx the message (goal < 3x)\n", static_cast<double>(high) / (1 << 20),
              static_cast<double>(high) / size);
  std::printf("time: %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
  return 0;
}
