// Profile text from a file or the service: parse, and for what parses,
// render and parse again, which must give the same config.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpn/catalog.hpp"
#include "vpn/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vpn::owner_directive(text);
  auto config = vpn::TunnelConfig::parse(text);
  if (!config) {
    if (config.error().kind() != vpn::VpnError::Kind::InvalidProfile) std::abort();
    return 0;
  }
  auto again = vpn::TunnelConfig::parse(config->render());
  if (!again || !(*again == *config)) std::abort();
  (void)config->summary();
  (void)config->warnings();
  (void)config->display();
  return 0;
}
