// Per-packet cost of encapsulate/decapsulate next to the raw cost of
// ChaCha20-Poly1305 on the same (padded) size through OpenSSL EVP with a reused
// context: the ratio is the engine's overhead over the cipher it cannot avoid.
//
//   bench_wireguard [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vpn/wireguard/peer.hpp"

namespace {

using namespace std::chrono_literals;
using vpn::wireguard::Key;
using vpn::wireguard::Peer;
using vpn::wireguard::Result;

constexpr std::int64_t kSizes[] = {64, 576, 1420, 8192};

class FixedClock final : public vpn::wireguard::Clock {
 public:
  std::chrono::nanoseconds now() const override { return t; }
  std::chrono::nanoseconds unix_time() const override { return 1'700'000'000s; }
  std::chrono::nanoseconds t = 1000s;  // moved only by the handshake benchmark
};

std::vector<std::uint8_t> ipv4(std::size_t size) {
  std::vector<std::uint8_t> p(size, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

Key key(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 29 + i);
  return k;
}

// Two engines with an established session (a initiated).
struct Session {
  FixedClock clock;
  Peer a;
  Peer b;

  static Peer make(const Key& own, const Key& other, const FixedClock& clock) {
    vpn::wireguard::PeerConfig c;
    c.private_key = own;
    c.peer_public_key = Peer::public_key(other);
    auto p = Peer::create(c, &clock);
    if (!p) throw std::runtime_error("peer");
    return std::move(*p);
  }

  Session() : a(make(key(1), key(2), clock)), b(make(key(2), key(1), clock)) {
    std::vector<std::uint8_t> x(2048), y(2048);
    Result init = a.format_handshake_initiation(x, false);
    Result response = b.decapsulate(init.data, y);
    Result keepalive = a.decapsulate(response.data, x);
    if (b.decapsulate(keepalive.data, y).kind != Result::Kind::Done) throw std::runtime_error("handshake");
  }
};

Session& session() {
  static Session s;
  return s;
}

std::size_t padded(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

void BM_Encapsulate(benchmark::State& state) {
  auto& s = session();
  const auto packet = ipv4(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(70000);
  for (auto _ : state) {
    Result r = s.a.encapsulate(packet, out);
    if (!r.to_network()) state.SkipWithError("encapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Decapsulate(benchmark::State& state) {
  auto& s = session();
  const auto packet = ipv4(static_cast<std::size_t>(state.range(0)));
  // Small enough to stay in cache, as a receive buffer would.
  const std::size_t wire = 32 + padded(packet.size());
  const std::size_t kBatch = std::max<std::size_t>(64, (512 * 1024) / wire);
  std::vector<std::uint8_t> batch(kBatch * wire), out(70000);
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {  // fresh counters for the replay window
      state.PauseTiming();
      for (std::size_t i = 0; i < kBatch; ++i) {
        s.a.encapsulate(packet, std::span(batch).subspan(i * wire, wire));
      }
      next = 0;
      state.ResumeTiming();
    }
    Result r = s.b.decapsulate(std::span(batch).subspan(next++ * wire, wire), out);
    if (!r.to_tunnel()) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The reference: the same cipher on the same padded size, one reused context.
struct RawCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  RawCipher(bool encrypt) {
    const Key k = key(3);
    std::uint8_t iv[12] = {};
    EVP_CipherInit_ex(ctx, cipher, nullptr, k.data(), iv, encrypt ? 1 : 0);
  }
  ~RawCipher() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

// The cheapest way to move the tag (the EVP_CTRL_AEAD_* wrappers cost more).
template <class F>
void tag_param(std::uint8_t* tag, F&& f) {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                    OSSL_PARAM_construct_end()};
  f(p);
}

void BM_RawSeal(benchmark::State& state) {
  RawCipher c(true);
  const std::size_t n = padded(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> in(n, 0xab), out(n + 16);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::uint8_t iv[12] = {};
    std::memcpy(iv + 4, &counter, 8);
    ++counter;
    int len = 0;
    EVP_CipherInit_ex(c.ctx, nullptr, nullptr, nullptr, iv, -1);
    EVP_EncryptUpdate(c.ctx, out.data(), &len, in.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c.ctx, out.data() + len, &len);
    tag_param(out.data() + n, [&](OSSL_PARAM* p) { EVP_CIPHER_CTX_get_params(c.ctx, p); });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawOpen(benchmark::State& state) {
  RawCipher sealer(true), c(false);
  const std::size_t n = padded(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> in(n, 0xab), sealed(n + 16), out(n);
  std::uint8_t iv[12] = {};
  int len = 0;
  EVP_EncryptUpdate(sealer.ctx, sealed.data(), &len, in.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(sealer.ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(sealer.ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
  for (auto _ : state) {
    EVP_CipherInit_ex(c.ctx, nullptr, nullptr, nullptr, iv, -1);
    EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
    tag_param(sealed.data() + n, [&](OSSL_PARAM* p) { EVP_CIPHER_CTX_set_params(c.ctx, p); });
    if (EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto s : kSizes) b->Arg(s);
}

// One whole handshake between fresh engines (initiation, response, the
// confirming keepalive): the CPU the first packet of a tunnel waits for,
// besides the network and the threads' wake-ups.
// One whole handshake between fresh engines. With `prepare` the timer ticks
// that make the next ephemeral keys ahead (near the session's rekey) are
// counted too: the CPU a handshake costs in all. Without it, only the work
// between the first packet and the session being usable (what a first ping
// waits for).
void handshake(benchmark::State& state, bool prepare) {
  FixedClock clock;
  std::vector<std::uint8_t> x(2048), y(2048);
  for (auto _ : state) {
    state.PauseTiming();
    clock.t = 1000s;
    Peer a = Session::make(key(1), key(2), clock);
    Peer b = Session::make(key(2), key(1), clock);
    state.ResumeTiming();
    Result init = a.format_handshake_initiation(x, false);
    Result response = b.decapsulate(init.data, y);
    Result keepalive = a.decapsulate(response.data, x);
    if (b.decapsulate(keepalive.data, y).kind != Result::Kind::Done) state.SkipWithError("handshake failed");
    if (prepare) {
      clock.t += 110s;
      (void)a.update_timers(x);
      (void)b.update_timers(y);
    }
  }
}
void BM_Handshake(benchmark::State& state) { handshake(state, true); }
void BM_HandshakeCriticalPath(benchmark::State& state) { handshake(state, false); }
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakeCriticalPath)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_RawSeal)->Apply(sizes);
BENCHMARK(BM_Encapsulate)->Apply(sizes);
BENCHMARK(BM_RawOpen)->Apply(sizes);
BENCHMARK(BM_Decapsulate)->Apply(sizes);

// Prints the usual table, then ns per packet side by side with the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // CPU time: the machine may be shared, and waiting is not the engine's cost.
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nCPU ns per packet (ratio = engine / raw ChaCha20-Poly1305 of the same padded size)\n");
    std::printf("%8s %14s %10s %7s %14s %10s %7s\n", "bytes", "encapsulate", "raw seal", "ratio", "decapsulate",
                "raw open", "ratio");
    for (auto size : kSizes) {
      const std::string arg = "/" + std::to_string(size);
      auto get = [&](const char* name) {
        auto it = ns_.find(name + arg);
        return it == ns_.end() ? -1.0 : it->second;
      };
      const double enc = get("BM_Encapsulate"), seal = get("BM_RawSeal");
      const double dec = get("BM_Decapsulate"), open = get("BM_RawOpen");
      if (enc < 0 && dec < 0) continue;
      std::printf("%8lld %14.1f %10.1f %7.2f %14.1f %10.1f %7.2f\n", static_cast<long long>(size), enc, seal,
                  seal > 0 ? enc / seal : 0.0, dec, open, open > 0 ? dec / open : 0.0);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
