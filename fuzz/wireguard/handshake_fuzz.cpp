// The handshake message readers behind a valid mac1, which anyone can compute
// from the receiver's public key: the fuzzer's bytes reach the Noise
// processing of initiations and responses and the cookie reply decryption.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "vpn/wireguard/handshake.hpp"

namespace hs = vpn::wireguard::handshake;

namespace {

std::vector<std::uint8_t> shaped(std::span<const std::uint8_t> in, std::size_t size, std::uint32_t type) {
  std::vector<std::uint8_t> msg(size);
  std::memcpy(msg.data(), in.data(), std::min(size, in.size()));
  hs::store32(msg.data(), type);
  return msg;
}

vpn::wireguard::crypto::Hash mac1_key(const wgfuzz::Key& receiver_private) {
  const char label[] = "mac1----";
  return vpn::wireguard::crypto::hash(
      {std::span(reinterpret_cast<const std::uint8_t*>(label), 8), wgfuzz::Peer::public_key(receiver_private)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static std::vector<std::uint8_t> out(70000);
  static const auto responder_mac1 = mac1_key(wgfuzz::kResponder);
  static const auto initiator_mac1 = mac1_key(wgfuzz::kInitiator);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  wgfuzz::Clock clock;

  switch (data[0] % 3) {
    case 0: {  // an initiation to a responder
      auto msg = shaped(rest, vpn::wireguard::kInitiationSize, hs::kTypeInitiation);
      hs::write_macs(msg, responder_mac1, nullptr);
      wgfuzz::Peer b = wgfuzz::make(wgfuzz::kResponder, wgfuzz::kInitiator, clock);
      auto r = b.decapsulate(msg, out);
      wgfuzz::check(r, out);
      break;
    }
    case 1:
    case 2: {  // a response or a cookie reply to an initiation we sent
      wgfuzz::Peer a = wgfuzz::make(wgfuzz::kInitiator, wgfuzz::kResponder, clock);
      auto init = a.format_handshake_initiation(out, false);
      const std::uint32_t index = hs::load32(init.data.data() + 4);
      std::vector<std::uint8_t> msg;
      if (data[0] % 3 == 1) {
        msg = shaped(rest, vpn::wireguard::kResponseSize, hs::kTypeResponse);
        hs::store32(msg.data() + 8, index);
        hs::write_macs(msg, initiator_mac1, nullptr);
      } else {
        msg = shaped(rest, vpn::wireguard::kCookieReplySize, hs::kTypeCookieReply);
        hs::store32(msg.data() + 4, index);
      }
      auto r = a.decapsulate(msg, out);
      wgfuzz::check(r, out);
      // Whatever happened, the engine can still start a handshake.
      auto again = a.format_handshake_initiation(out, true);
      if (!again.to_network()) std::abort();
      break;
    }
  }
  return 0;
}
