/*
 * Renders a provider type as its providers.json name.
 */
#include "api/providers/shared.hpp"

namespace api::providers {

std::string_view wire_name(ProviderType type) {
  return type == ProviderType::OAuth2 ? "oauth2" : "openid_connect";
}

}  // namespace api::providers
