/*
 * Builds a registry from a parsed providers file: each provider is validated in file order and
 * compared with the earlier ids, and only when all pass are the providers and the allowlist copied
 * into a new registry and logged. Lookups scan the stored vector linearly. load_registry chains
 * file loading and registry building, returning the vpn section beside the registry.
 */
#include "api/providers/registry.hpp"

#include "api/providers/validate.hpp"
#include "infra/log.hpp"

namespace api::providers {
namespace {
constexpr infra::log::Target kLog{"tollgate::api::providers::registry"};
}

std::expected<ProviderRegistry, error::AuthError> ProviderRegistry::from_file(const ProvidersFile& file) {
  for (std::size_t i = 0; i < file.providers.size(); ++i) {
    const AuthProvider& provider = file.providers[i];
    if (auto ok = validate_provider(provider, file.issuer_allowlist); !ok) {
      return std::unexpected(error::AuthError::invalid_provider("providers[" + std::to_string(i) +
                                                                "]: " + ok.error().to_string()));
    }
    // Compares only with earlier entries, so the error names the later copy of an id. Validation
    // runs first for each index, so an invalid provider that also repeats an id reports its
    // validation error.
    for (std::size_t j = 0; j < i; ++j) {
      if (file.providers[j].id == provider.id) {
        return std::unexpected(error::AuthError::invalid_provider("duplicate provider id `" + provider.id + "`"));
      }
    }
  }
  ProviderRegistry registry;
  registry.providers_ = file.providers;
  registry.issuer_allowlist_ = file.issuer_allowlist;
  kLog.info("providers.loaded",
            {{"providers", registry.providers_.size()}, {"allowlisted_issuers", registry.issuer_allowlist_.size()}});
  return registry;
}

std::vector<std::reference_wrapper<const AuthProvider>> ProviderRegistry::enabled_providers() const {
  std::vector<std::reference_wrapper<const AuthProvider>> out;
  for (const AuthProvider& p : providers_) {
    if (p.enabled) out.emplace_back(p);
  }
  return out;
}

const AuthProvider* ProviderRegistry::get_provider(std::string_view id) const {
  for (const AuthProvider& p : providers_) {
    // Returns the first match; from_file has already refused repeated ids.
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::expected<LoadedProviders, error::AuthError> load_registry(const std::filesystem::path& path) {
  auto file = load_from_path(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto registry = ProviderRegistry::from_file(*file);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // The vpn section is moved out of the file only after from_file has copied what the registry
  // keeps.
  return LoadedProviders{std::move(*registry), std::move(file->vpn)};
}

}  // namespace api::providers
