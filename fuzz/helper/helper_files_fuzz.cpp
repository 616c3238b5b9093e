// What the helper and the window read from files and the network: a DNS
// reply to the check's query, the journal record, "tunnel.state" and
// "tunnel.stats". The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vpn/embedded/network.hpp"
#include "vpn/embedded/protocol.hpp"
#include "vpn/protection/mod.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0: {
      static const auto query = vpn::protection::dns_query(0x1234, vpn::protection::kProbeName);
      (void)vpn::protection::dns_answer_ok(query, rest);
      break;
    }
    case 1: {
      auto record = vpn::embedded::Network::from_json(text);
      // What was accepted is written back and read again unchanged.
      if (record && vpn::embedded::Network::from_json(record->to_json()) != record) std::abort();
      break;
    }
    case 2:
      (void)vpn::embedded::State::parse(text);
      break;
    default:
      (void)vpn::embedded::parse_stats(text);
      break;
  }
  return 0;
}
