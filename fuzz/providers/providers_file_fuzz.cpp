// providers.json as an administrator might mangle it: the parser either gives
// a file or one message that says where; what parses goes through the same
// validation the registry runs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/providers/config.hpp"
#include "api/providers/registry.hpp"
#include "api/providers/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = api::providers::parse_providers_file(text);
  if (!file) {
    if (file.error().empty() || file.error().find("line ") == std::string::npos) std::abort();
    return 0;
  }
  for (const auto& provider : file->providers) {
    (void)api::providers::validate_provider(provider, file->issuer_allowlist);
    (void)api::providers::validate_for_login(provider);
  }
  (void)api::providers::ProviderRegistry::from_file(*file);
  (void)file->vpn.effective_config_service(std::nullopt);
  return 0;
}
