// A fresh responder with fixed keys driven by a sequence of operations: network
// datagrams, tunnel packets, timer ticks with the clock moved on, initiations
// and flushes. No input may crash it or make it return bytes outside its buffer.
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wgfuzz::Clock clock;
  auto limiter = size > 0 && (data[0] & 0x80) ? std::make_shared<vpn::wireguard::RateLimiter>(1) : nullptr;
  wgfuzz::Peer peer = wgfuzz::make(wgfuzz::kResponder, wgfuzz::kInitiator, clock, limiter);
  static std::vector<std::uint8_t> out(70000);
  wgfuzz::Reader in{{data, size}};
  in.byte();
  while (in.more()) {
    const std::uint8_t op = in.byte();
    // A small destination now and then exercises the size checks.
    std::span<std::uint8_t> dst(out);
    if (op & 0x40) dst = dst.first(op & 0x3f);
    wgfuzz::Result r;
    switch (op % 5) {
      case 0: r = peer.decapsulate(in.chunk(), dst); break;
      case 1: r = peer.encapsulate(in.chunk(), dst); break;
      case 2:
        clock.mono += std::chrono::milliseconds(std::size_t{in.byte()} * 1000);
        clock.wall += std::chrono::seconds(in.byte());
        r = peer.update_timers(dst);
        break;
      case 3: r = peer.format_handshake_initiation(dst, op & 8); break;
      default: r = peer.decapsulate({}, dst); break;
    }
    wgfuzz::check(r, dst);
    (void)peer.stats();
  }
  return 0;
}
