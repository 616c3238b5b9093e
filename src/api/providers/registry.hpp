// The validated providers of providers.json, fixed for the life of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/providers/config.hpp"
#include "api/providers/shared.hpp"
#include "error/auth_error.hpp"

namespace api::providers {

class ProviderRegistry {
 public:
  // Validates every provider in file order and refuses repeated ids; one bad
  // provider makes the whole file unusable. Errors are `InvalidProvider` with
  // the detail "providers[{index}]: {rendered validation error}" or
  // "duplicate provider id `{id}`". An empty list is accepted.
  static std::expected<ProviderRegistry, error::AuthError> from_file(const ProvidersFile& file);

  // The enabled providers, in file order (what the sign-in screen offers).
  std::vector<std::reference_wrapper<const AuthProvider>> enabled_providers() const;
  // The provider with exactly this id, enabled or not; nullptr when none.
  // The pointer lives as long as the registry.
  const AuthProvider* get_provider(std::string_view id) const;

  const std::vector<AuthProvider>& providers() const { return providers_; }
  const std::vector<std::string>& issuer_allowlist() const { return issuer_allowlist_; }

 private:
  std::vector<AuthProvider> providers_;
  std::vector<std::string> issuer_allowlist_;
};

// What start-up needs from providers.json: the registry and the `vpn` section
// (which the registry does not keep).
struct LoadedProviders {
  ProviderRegistry registry;
  VpnSettings vpn;
};

// `load_from_path` then `ProviderRegistry::from_file`; blocking (file I/O).
std::expected<LoadedProviders, error::AuthError> load_registry(const std::filesystem::path& path);

}  // namespace api::providers
