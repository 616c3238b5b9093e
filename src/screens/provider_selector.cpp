/*
 * Turns providers into what the sign-in screen shows and does the index arithmetic for the
 * selector, without any drawing. A provider's icon key, or its id when it has no icon, is looked
 * up in a fixed table of kinds. The provider's own non-blank description takes precedence over the
 * kind's subtitle.
 */
#include "screens/provider_selector.hpp"

#include <array>

namespace screens::provider_selector {
namespace {

// Icon numbers of screens/icons.hpp (kept here so this file needs no toolkit).
constexpr int kMicrosoftIcon = 0;
constexpr int kGoogleIcon = 1;
constexpr int kGitHubIcon = 2;
constexpr int kShieldIcon = 3;

struct KindEntry {
  std::string_view key;
  Kind kind;
};
constexpr std::array<KindEntry, 4> kKinds{{
    {"google", {kGoogleIcon, "Google account"}},
    {"github", {kGitHubIcon, "GitHub account"}},
    {"company", {kShieldIcon, "Your organization account"}},
    {"microsoft", {kMicrosoftIcon, "Work or school account"}},
}};

}  // namespace

Kind kind_for(std::string_view key) {
  for (const KindEntry& e : kKinds) {
    if (e.key == key) return e.kind;
  }
  // Unknown keys, including an empty one, get the shield icon and no subtitle.
  return {kShieldIcon, std::nullopt};
}

ProviderDisplay display_for(const api::providers::AuthProvider& provider) {
  const Kind kind = kind_for(provider.icon ? std::string_view(*provider.icon) : std::string_view(provider.id));
  ProviderDisplay out;
  out.name = provider.display_name;
  out.icon = kind.icon;
  // A description of white space only says nothing; the kind's text stands.
  if (provider.description && !api::providers::is_blank(*provider.description)) {
    out.subtitle = *provider.description;
  } else if (kind.subtitle) {
    out.subtitle = std::string(*kind.subtitle);
  }
  return out;
}

std::size_t clamp_selected(std::size_t selected, std::size_t count) {
  if (count == 0) return 0;
  return selected < count ? selected : count - 1;
}

std::size_t step_selected(std::size_t selected, std::size_t count, int step) {
  if (count == 0) return 0;
  const auto n = static_cast<long long>(count);
  const long long from = static_cast<long long>(clamp_selected(selected, count));
  // The double modulo keeps negative steps in range. From 0 with step -1 and count 3: (-1 % 3 + 3)
  // % 3 = 2. An out-of-range selection is clamped before stepping.
  return static_cast<std::size_t>(((from + step) % n + n) % n);
}

}  // namespace screens::provider_selector
