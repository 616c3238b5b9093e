// The geolocation answer and the address-echo answer: whatever the bytes,
// a location that comes out keeps the promised shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infra/text.hpp"
#include "vpn/egress.hpp"

namespace {

// A name is usable when it is non-empty, valid UTF-8, already trimmed, free of C0 controls and
// DEL, and at most kMaxPlaceChars code points long.
bool usable(std::string_view name) {
  if (name.empty() || !infra::text::is_utf8(name) || infra::text::trim_unicode(name) != name) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    chars += (c & 0xC0) != 0x80;
    if (c < 0x20 || c == 0x7F) return false;
    // 0xC2 followed by 0x80–0x9F encodes a C1 control (U+0080–U+009F).
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return chars <= vpn::egress::kMaxPlaceChars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto location = vpn::egress::parse_location(body)) {
    if (!usable(location->country)) std::abort();
    if (location->city && !usable(*location->city)) std::abort();
    if (location->label().empty()) std::abort();
  }
  if (auto address = vpn::egress::parse_address(body)) {
    // An address that was accepted, rendered and parsed again must compare equal.
    if (vpn::egress::parse_address(address->to_string()) != address) std::abort();
  }
  return 0;
}
