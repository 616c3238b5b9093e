// The peer's AllowedIPs as address ranges. The tunnel hands the system only
// packets whose source lies in them: a peer may speak only for the addresses
// it was given, whatever it puts in a packet.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vpn::embedded {

class AllowedIps {
 public:
  AllowedIps() = default;

  // Entries as a profile writes them: "10.0.0.0/8", "fd00::/64", or a bare
  // address for one host. Entries that are not a range land in `rejected`
  // (when given) and admit nothing.
  static AllowedIps parse(std::span<const std::string> entries, std::vector<std::string>* rejected = nullptr);

  // Whether the IPv4 or IPv6 packet's source address lies in a range. A
  // packet too short for its header, or of another version, is not admitted.
  bool admits_source(std::span<const std::uint8_t> packet) const;

  bool contains_v4(std::uint32_t address) const;  // host byte order
  bool contains_v6(const std::array<std::uint8_t, 16>& address) const;

  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  struct V4 {
    std::uint32_t network;
    std::uint32_t mask;
  };
  struct V6 {
    std::array<std::uint8_t, 16> network;
    unsigned prefix;
  };
  std::vector<V4> v4_;
  std::vector<V6> v6_;
};

}  // namespace vpn::embedded
