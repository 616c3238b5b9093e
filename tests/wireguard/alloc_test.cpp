// The per-packet path allocates nothing: neither our code nor OpenSSL. Every
// C++ and OpenSSL allocation is counted while packets flow through a session.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "vpn/wireguard/peer.hpp"

namespace {

// Allocations are tallied only while counting is true. This lets setup and the handshake run
// uncounted, or be counted separately.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

// Maps a zero-byte request to one byte. Otherwise malloc could return null, which the operator new
// below would turn into bad_alloc.
void* count(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}

void* openssl_malloc(std::size_t n, const char*, int) { return count(n); }
// A realloc counts as an allocation, just like malloc.
void* openssl_realloc(void* p, std::size_t n, const char*, int) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
// Frees are never counted; the test only cares whether new memory is requested.
void openssl_free(void* p, const char*, int) { std::free(p); }

// Before any OpenSSL allocation (the engine fetches its algorithms lazily).
const bool hooked = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Every throwing scalar and array new goes through the counter. A null result throws bad_alloc,
  // as a replaceable operator new must.
  if (void* p = count(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = count(n)) return p;
  throw std::bad_alloc();
}
// All delete forms free with std::free to match the malloc in count. The sized forms ignore the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vpn::wireguard {
namespace {

using namespace std::chrono_literals;

// Time moves only when the test changes t, so timer behaviour is deterministic. The unix time is a
// fixed offset from the same value.
class FixedClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override { return t; }
  std::chrono::nanoseconds unix_time() const override { return 1'700'000'000s + t; }
  std::chrono::nanoseconds t = 100s;
};

// Each key is one byte repeated. make(1, 2) and make(2, 1) therefore give each peer the other's
// public key. The function aborts rather than asserting because it returns a value.
Peer make(std::uint8_t own, std::uint8_t other, const Clock& clock) {
  auto key = [](std::uint8_t seed) {
    Key k;
    k.fill(seed);
    return k;
  };
  PeerConfig c;
  c.private_key = key(own);
  c.peer_public_key = Peer::public_key(key(other));
  auto p = Peer::create(c, &clock);
  if (!p) std::abort();
  return std::move(*p);
}

TEST(Allocations, NoneWhilePacketsFlow) {
  ASSERT_TRUE(hooked);
  FixedClock clock;
  Peer a = make(1, 2, clock), b = make(2, 1, clock);
  // Output buffers far larger than any packet sent here.
  std::vector<std::uint8_t> x(70000), y(70000);
  counting = true;  // a handshake does allocate (inside OpenSSL): the counter sees it
  auto init = a.format_handshake_initiation(x, false);
  counting = false;
  // exchange(0) both checks that the handshake was counted and resets the tally for the main loop.
  EXPECT_GT(allocations.exchange(0), 0u);
  // The initiation yields a response, and the response yields a keepalive. That keepalive, handed
  // to b, completes the session with Done.
  auto response = b.decapsulate(init.data, y);
  auto keepalive = a.decapsulate(response.data, x);
  ASSERT_EQ(b.decapsulate(keepalive.data, y).kind, Result::Kind::Done);

  std::vector<std::uint8_t> packet(1400, 0x5a);
  // A minimal IPv4 header: 0x45 in byte 0, and the total length of 1400 written big-endian in
  // bytes 2 and 3 (5 and 120). With it, decapsulation reports WriteToTunnelV4. Every other byte is
  // filler.
  packet[0] = 0x45;
  packet[2] = 1400 >> 8;
  packet[3] = 1400 & 0xff;
  auto round_trip = [&](Peer& from, Peer& to) {
    Result sent = from.encapsulate(packet, x);
    return sent.to_network() && to.decapsulate(sent.data, y).kind == Result::Kind::WriteToTunnelV4;
  };
  ASSERT_TRUE(round_trip(a, b) && round_trip(b, a));  // first use of every context

  // Failures are summed instead of asserted inside the loop. Any gtest reporting then happens only
  // after counting stops.
  int failures = 0;
  counting = true;
  for (int i = 0; i < 2000; ++i) {
    failures += !round_trip(a, b);
    failures += !round_trip(b, a);
    // Advances 1 ms per iteration, 2 s in total, so update_timers sees time move on every call.
    clock.t += 1ms;
    failures += a.update_timers(x).is_error();
    failures += b.update_timers(x).is_error();
  }
  (void)a.stats();
  counting = false;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(allocations.load(), 0u);
}

}  // namespace
}  // namespace vpn::wireguard
