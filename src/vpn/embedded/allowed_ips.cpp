/*
 * Turns AllowedIPs entries into IPv4 network/mask pairs and IPv6 network/prefix pairs, then
 * decides whether a packet's source address falls in any of them. parse trims each entry, splits
 * it at the first "/", and skips entries it cannot read, listing them in `rejected` when given.
 * admits_source reads the source from the IP header and scans the ranges in order.
 */
#include "vpn/embedded/allowed_ips.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstring>
#include <optional>

namespace vpn::embedded {
namespace {

// Only spaces and tabs are stripped; other whitespace makes the address unparseable.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "/n" with 0 <= n <= max, digits only.
bool parse_prefix(std::string_view text, unsigned max, unsigned& out) {
  // At most three digits keeps from_chars clear of overflow; a bare "/" is refused. Leading zeros
  // pass, so "/032" reads as 32.
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > max) return false;
  out = value;
  return true;
}

bool prefix_matches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                    unsigned prefix) {
  // For example, prefix 20 compares 2 whole bytes, then byte 2 under mask 0xF0; prefix 128 returns
  // before indexing past the array.
  unsigned whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  unsigned rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

AllowedIps AllowedIps::parse(std::span<const std::string> entries, std::vector<std::string>* rejected) {
  AllowedIps result;
  for (const std::string& raw : entries) {
    std::string_view entry = trim(raw);
    std::string_view host = entry;
    std::optional<std::string_view> prefix_text;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      host = entry.substr(0, slash);
      prefix_text = entry.substr(slash + 1);
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    // On a parse failure max is irrelevant, since the entry is rejected just below.
    unsigned max = !ec && address.is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (ec || (prefix_text && !parse_prefix(*prefix_text, max, prefix))) {
      if (rejected) rejected->emplace_back(raw);
      continue;
    }
    if (address.is_v4()) {
      std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
      result.v4_.push_back({address.to_v4().to_uint() & mask, mask});
    } else {
      // The IPv6 network is stored unmasked; prefix_matches masks both sides when comparing.
      result.v6_.push_back({address.to_v6().to_bytes(), prefix});
    }
  }
  return result;
}

bool AllowedIps::contains_v4(std::uint32_t address) const {
  for (const V4& r : v4_) {
    if ((address & r.mask) == r.network) return true;
  }
  return false;
}

bool AllowedIps::contains_v6(const std::array<std::uint8_t, 16>& address) const {
  for (const V6& r : v6_) {
    if (prefix_matches(address, r.network, r.prefix)) return true;
  }
  return false;
}

bool AllowedIps::admits_source(std::span<const std::uint8_t> packet) const {
  if (packet.empty()) return false;
  // The high nibble of the first byte is the IP version.
  switch (packet[0] >> 4) {
    case 4: {
      if (packet.size() < 20) return false;
      // The IPv4 source is bytes 12-15, big-endian.
      std::uint32_t source = (std::uint32_t{packet[12]} << 24) | (std::uint32_t{packet[13]} << 16) |
                             (std::uint32_t{packet[14]} << 8) | packet[15];
      return contains_v4(source);
    }
    case 6: {
      if (packet.size() < 40) return false;
      std::array<std::uint8_t, 16> source;
      // The IPv6 source is bytes 8-23.
      std::memcpy(source.data(), packet.data() + 8, 16);
      return contains_v6(source);
    }
    default:
      return false;
  }
}

}  // namespace vpn::embedded
