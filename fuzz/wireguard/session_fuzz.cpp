// An established session (fixed static keys, handshake done once). Inputs are
// raw datagrams, or packets our own peer encrypts (so the decrypted payload is
// the fuzzer's: the IP checks see arbitrary bytes), optionally corrupted after
// encryption. The session must survive all of it.
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"

namespace {

struct Session {
  wgfuzz::Clock clock;
  wgfuzz::Peer a = wgfuzz::make(wgfuzz::kInitiator, wgfuzz::kResponder, clock);
  wgfuzz::Peer b = wgfuzz::make(wgfuzz::kResponder, wgfuzz::kInitiator, clock);
  Session() {
    std::vector<std::uint8_t> x(2048), y(2048);
    auto init = a.format_handshake_initiation(x, false);
    auto response = b.decapsulate(init.data, y);
    auto keepalive = a.decapsulate(response.data, x);
    if (b.decapsulate(keepalive.data, y).kind != wgfuzz::Result::Kind::Done) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Session s;
  static std::vector<std::uint8_t> wire(70000), out(70000);
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  wgfuzz::Result r;
  switch (data[0] % 4) {
    case 0:
      r = s.b.decapsulate(rest, out);
      break;
    case 1:
    case 2: {
      auto e = s.a.encapsulate(rest.subspan(std::min<std::size_t>(rest.size(), 4)), wire);
      wgfuzz::check(e, wire);
      if (!e.to_network()) return 0;
      std::vector<std::uint8_t> datagram(e.data.begin(), e.data.end());
      if (data[0] % 4 == 2 && rest.size() >= 4) {  // corrupt one byte
        const std::size_t at = (std::size_t{rest[0]} << 8 | rest[1]) % datagram.size();
        datagram[at] ^= rest[2] | 1;
      }
      r = s.b.decapsulate(datagram, out);
      break;
    }
    default:
      r = s.b.update_timers(out);
      wgfuzz::check(r, out);
      r = s.b.decapsulate(rest, out);
      break;
  }
  wgfuzz::check(r, out);
  return 0;
}
