// Secure channel throughput: a 32 MiB message sent (frames + encryption) and received (decryption +
// reassembly), beside raw OpenSSL ChaCha20-Poly1305 on 60008-byte buffers. The receive benchmark
// also reports its allocations per message and the peak of live heap bytes above the message size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "relay/noise.hpp"
#include "relay/secure_channel.hpp"
#include "relay/secure_messages.hpp"

namespace {

// Measures the secure channel in both directions on whole messages of the largest permitted size,
// with a bare cipher loop as the yardstick. Pair supplies two endpoints that have finished their
// handshake; sending splits a message into frames and encrypts each, while receiving decrypts
// prepared frames and joins them again. The replaced operator new and delete keep the three
// counters here, and receive_32mib turns them into allocation and peak figures by taking baselines
// just before its timed part.
std::atomic<long> g_allocs{0};
std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};

}  // namespace

void* operator new(std::size_t n) {
  // The 16 extra bytes in front hold the requested size, which operator delete reads back. Sixteen
  // rather than eight keeps the returned pointer on malloc's 16-byte alignment. The counters see n
  // alone, without this header.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  long live = g_live.fetch_add(static_cast<long>(n), std::memory_order_relaxed) + static_cast<long>(n);
  long peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into the local copy, so the loop stops once a value
  // at least as high is stored.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<long>(*reinterpret_cast<std::size_t*>(base)), std::memory_order_relaxed);
  std::free(base);
}
// The size passed in is not needed, as the header already has it.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using velmora::Messages;
using velmora::SecureChannel;

constexpr std::size_t kMessage = Messages::LIMIT;

std::string raw(const velmora::noise::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

struct Pair {
  velmora::noise::KeyPair hk = velmora::noise::KeyPair::generate();
  velmora::noise::KeyPair pk = velmora::noise::KeyPair::generate();
  SecureChannel host{velmora::noise::Pattern::IK, false, raw(hk.private_key), raw(pk.public_key)};
  SecureChannel phone{velmora::noise::Pattern::IK, true, raw(pk.private_key), raw(hk.public_key)};
  Pair() {
    host.read_handshake(phone.write_handshake());
    phone.read_handshake(host.write_handshake());
  }
};

std::string message_of(std::size_t n) {
  std::string m(n, '\0');
  // 131 is odd, so the first term alone would repeat every 256 bytes; the second adds one for each
  // 512 bytes. Byte 0 is 0 and byte 512 is 1.
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<char>(i * 131 + (i >> 9));
  return m;
}

void BM_RawChaChaPoly60008(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[12] = {0}, tag[16];
  std::vector<unsigned char> in(60008, 'x'), out(60008);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets the cipher and key once. The call inside the loop passes null for both and changes only
  // the nonce, so key setup is not timed.
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Writes the counter little-endian into the last eight nonce bytes, giving each buffer a fresh
    // nonce: n = 258 puts 2 in iv[4] and 1 in iv[5].
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(n >> (8 * i));
    ++n;
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 60008);
}
BENCHMARK(BM_RawChaChaPoly60008);

void BM_Send32MiB(benchmark::State& state) {
  Pair pair;
  const std::string message = message_of(kMessage);
  // Declared outside the loops so that every frame reuses the same two strings.
  std::string frame, cipher;
  std::size_t sent = 0;
  for (auto _ : state) {
    auto frames = Messages::frames(message);
    while (frames.next(frame)) {
      pair.host.encrypt(frame, cipher);
      sent += cipher.size();
      benchmark::DoNotOptimize(cipher.data());
    }
  }
  benchmark::DoNotOptimize(sent);
  // Counts message bytes, not ciphertext, so the cost of framing and tags shows up as lower
  // throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMessage));
}
BENCHMARK(BM_Send32MiB)->Unit(benchmark::kMillisecond);

void receive_32mib(benchmark::State& state) {
  const std::string message = message_of(kMessage);
  long allocs = 0, over = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new pair for each iteration, since the channel's state moves on with every frame. The
    // frames are encrypted with the clock stopped and must be decrypted in this same order.
    auto pair = std::make_unique<Pair>();
    std::vector<std::string> wire;
    {
      std::string frame;
      auto frames = Messages::frames(message);
      while (frames.next(frame)) wire.push_back(pair->phone.encrypt(frame));
    }
    Messages rx;
    std::string plain;
    std::optional<std::string> got;
    long before = g_allocs.load();
    // Taken after wire is filled, so the waiting ciphertext is part of the baseline and not
    // charged to the receiver.
    long base = g_live.load();
    g_peak.store(base);
    state.ResumeTiming();
    for (const auto& c : wire) {
      pair->host.decrypt(c, plain);
      got = rx.read(plain);
    }
    state.PauseTiming();
    allocs += g_allocs.load() - before;
    // Keeps the worst iteration, whereas allocations are averaged. A peak 33 MiB above the
    // baseline for a 32 MiB message gives 1 MiB; anything below the message size stays at 0.
    over = std::max(over, g_peak.load() - base - static_cast<long>(kMessage));
    if (!got || got->size() != kMessage) state.SkipWithError("message lost");
    // Frees the large buffers while the clock is stopped.
    got.reset();
    wire.clear();
    pair.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMessage));
  state.counters["allocs_per_message"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["peak_bytes_over_message"] = static_cast<double>(over);
}
// Each message lands in a fresh 32 MiB block from the system: its first-touch page faults count.
void BM_Receive32MiB(benchmark::State& state) { receive_32mib(state); }
BENCHMARK(BM_Receive32MiB)->Unit(benchmark::kMillisecond);

// The same with the allocator keeping freed blocks, so the message lands in memory already touched.
void BM_Receive32MiBWarmHeap(benchmark::State& state) {
  // These settings hold for the whole process and are not undone, so this benchmark has to stay
  // registered after the cold one, which would otherwise run under them too.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  receive_32mib(state);
}
BENCHMARK(BM_Receive32MiBWarmHeap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
