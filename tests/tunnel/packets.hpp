// Building and reading small IPv4/UDP packets for tunnel tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

// Returns the address in host byte order, so callers can shift bytes out most significant first.
inline std::uint32_t ipv4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// An IPv4 packet carrying one UDP datagram (UDP checksum left 0, allowed
// for IPv4).
inline std::vector<std::uint8_t> udp_packet(const char* src, const char* dst, std::uint16_t sport,
                                            std::uint16_t dport, std::string_view payload) {
  std::size_t total = 20 + 8 + payload.size();
  std::vector<std::uint8_t> p(total, 0);
  // 0x45 packs version 4 in the high nibble and a header length of 5 32-bit words (20 bytes) in
  // the low nibble.
  p[0] = 0x45;
  // Total length is written big-endian; for a 5-byte payload, total is 33, so p[2] is 0 and p[3]
  // is 33.
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;  // TTL
  p[9] = 17;  // UDP
  std::uint32_t s = ipv4(src), d = ipv4(dst);
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(s >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(d >> (24 - 8 * i));
  }
  std::uint32_t sum = 0;
  // The header checksum sums the 20 header bytes as big-endian 16-bit words while bytes 10 and 11
  // are still zero, folds the carries back in and stores the complement.
  for (int i = 0; i < 20; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  std::uint16_t check = static_cast<std::uint16_t>(~sum);
  p[10] = static_cast<std::uint8_t>(check >> 8);
  p[11] = static_cast<std::uint8_t>(check);
  std::size_t udp_len = 8 + payload.size();
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  p[24] = static_cast<std::uint8_t>(udp_len >> 8);
  p[25] = static_cast<std::uint8_t>(udp_len);
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

// The UDP payload of an IPv4 packet, or nullopt.
inline std::optional<std::string> udp_payload(const std::vector<std::uint8_t>& p) {
  // The packet must have at least 28 bytes, version 4 and protocol 17, or it is rejected.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;
  // The header length comes from the IHL field, so IPv4 options are skipped before the UDP header.
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  if (p.size() < ihl + 8) return std::nullopt;
  // The payload runs from after the 8-byte UDP header to the end of the vector; the UDP length
  // field is not consulted.
  return std::string(p.begin() + static_cast<long>(ihl) + 8, p.end());
}

}  // namespace qvtest
