// The sign-in screens' decisions that need no window: what a provider shows
// in the selector, how the selected index is kept in the list and moved, and
// the advice line under each VPN error.
#include <gtest/gtest.h>

#include "screens/advice.hpp"
#include "screens/provider_selector.hpp"
#include "screens/settings.hpp"

namespace {

using screens::provider_selector::clamp_selected;
using screens::provider_selector::display_for;
using screens::provider_selector::kind_for;
using screens::provider_selector::step_selected;

// display_name is built from the id, so display_for's name can be checked against the input
// without a separate expectation column.
api::providers::AuthProvider provider(std::string id, std::optional<std::string> icon = std::nullopt,
                                      std::optional<std::string> description = std::nullopt) {
  api::providers::AuthProvider p;
  p.id = std::move(id);
  p.display_name = "Name of " + p.id;
  p.icon = std::move(icon);
  p.description = std::move(description);
  return p;
}

// kind_for maps the four listed keys to an icon index and subtitle; any other key, including an
// empty one or a differently cased known one, gets icon 3 and no subtitle, the same icon the
// "company" key uses with its subtitle.
TEST(ProviderKind, IconAndSubtitlePerKey) {
  struct Case {
    const char* key;
    int icon;
    std::optional<std::string_view> subtitle;
  };
  const Case cases[] = {
      {"google", 1, "Google account"},
      {"github", 2, "GitHub account"},
      {"company", 3, "Your organization account"},
      {"microsoft", 0, "Work or school account"},
      {"okta", 3, std::nullopt},
      {"", 3, std::nullopt},
      {"Google", 3, std::nullopt},  // keys are exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto kind = kind_for(c.key);
    EXPECT_EQ(kind.icon, c.icon);
    EXPECT_EQ(kind.subtitle, c.subtitle);
  }
}

// A set icon field is the only key used for the kind, even when unknown: "okta" on a provider
// whose id is known yields the fallback kind, not the id's. A description replaces the kind's
// subtitle unless it is blank or only spaces, in which case the kind's subtitle shows.
TEST(ProviderDisplay, IconKeyBeforeIdAndDescriptionBeforeKindText) {
  struct Case {
    const char* name;
    api::providers::AuthProvider p;
    int icon;
    std::optional<std::string> subtitle;
  };
  const Case cases[] = {
      {"kind from the id", provider("github"), 2, "GitHub account"},
      {"icon wins over the id", provider("github", "microsoft"), 0, "Work or school account"},
      {"unknown icon, no description", provider("google", "okta"), 3, std::nullopt},
      {"description wins", provider("corp", "company", "Staff only"), 3, "Staff only"},
      {"blank description says nothing", provider("corp", "company", "  "), 3, "Your organization account"},
      {"unknown id with a description", provider("acme", std::nullopt, "Acme SSO"), 3, "Acme SSO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = display_for(c.p);
    EXPECT_EQ(d.name, c.p.display_name);
    EXPECT_EQ(d.icon, c.icon);
    EXPECT_EQ(d.subtitle, c.subtitle);
  }
}

// clamp_selected pulls an index past the end back to the last entry and gives 0 for an empty list.
// step_selected clamps first and then wraps: 9 in a list of 4 clamps to 3, and +1 wraps to 0.
// Lists of one or zero entries stay at 0 in either direction.
TEST(Selection, ClampsToTheListAndWrapsBothWays) {
  EXPECT_EQ(clamp_selected(0, 4), 0u);
  EXPECT_EQ(clamp_selected(3, 4), 3u);
  EXPECT_EQ(clamp_selected(7, 4), 3u) << "the list shrank: the last one";
  EXPECT_EQ(clamp_selected(5, 0), 0u);

  EXPECT_EQ(step_selected(0, 4, -1), 3u) << "Up on the first selects the last";
  EXPECT_EQ(step_selected(3, 4, +1), 0u) << "Down on the last selects the first";
  EXPECT_EQ(step_selected(1, 4, +1), 2u);
  EXPECT_EQ(step_selected(2, 4, -1), 1u);
  EXPECT_EQ(step_selected(9, 4, +1), 0u) << "an index beyond the list is clamped first";
  EXPECT_EQ(step_selected(0, 1, -1), 0u);
  EXPECT_EQ(step_selected(0, 0, +1), 0u);
}

TEST(VpnAdvice, OneLinePerListedKindAndNoneForTheRest) {
  using vpn::VpnError;
  using Kind = VpnError::Kind;
  struct Case {
    Kind kind;
    std::optional<std::string> advice;
  };
  // install is checked below to appear inside the download page address; wintun is only checked to
  // be non-empty.
  const std::string install = std::string(screens::settings::kWireGuardInstallSite);
  const std::string wintun = std::string(screens::settings::kWintunSite);
  const Case cases[] = {
      {Kind::Protection,
       "Retry the protected connection, or explicitly disconnect to restore ordinary internet access."},
      {Kind::NotProvisioned, "Ask an administrator to assign a VPN profile to this account."},
      {Kind::QuotaReached, "Wait for your data allowance to reset, then check again."},
      {Kind::RateLimited, "Wait a moment before trying again."},
      {Kind::ProfileUnreadable, std::nullopt},
      {Kind::InvalidProfile, std::nullopt},
      {Kind::WrongAccount, "Ask an administrator for a profile assigned to the account you are signed in with."},
      {Kind::SignInRejected, "Sign out and back in. If access is still denied, contact your administrator."},
      {Kind::Service, "Try again. If the service is still unavailable, contact your administrator."},
      {Kind::NotInstalled, "Install WireGuard from wireguard.com/install."},
      {Kind::DriverMissing, "Place wintun.dll, from wintun.net, beside the application."},
      {Kind::ToolsMissing, "The app alone cannot be driven by this engine; install the tools package too."},
      {Kind::ElevationDeclined, "Changing network routes needs administrator approval."},
      {Kind::TunnelUp, "Check that the tunnel endpoint is reachable and try again."},
      {Kind::TunnelDown, std::nullopt},
      {Kind::ConnectionLost,
       "Internet protection remains active. Reconnect, or disconnect to restore ordinary internet access."},
      {Kind::Busy, std::nullopt},
      {Kind::Cancelled, std::nullopt},
      {Kind::Unsupported, std::nullopt},
  };
  // Ties the table to the number of VpnError kinds, so a kind added without a row fails to
  // compile; it counts rows only and would not catch a repeated kind.
  static_assert(std::size(cases) == VpnError::kVariantCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(vpn::kind_name(c.kind)));
    // Each kind is built with no detail; the Service check after the loop shows a detail string
    // leaves the advice unchanged.
    EXPECT_EQ(screens::error::vpn_advice(VpnError(c.kind)), c.advice);
  }
  // The detail of a detail kind does not change its advice.
  EXPECT_EQ(screens::error::vpn_advice(VpnError::service("HTTP 503")),
            screens::error::vpn_advice(VpnError(Kind::Service)));
  // The sites quoted are the settings the download link uses too.
  EXPECT_NE(std::string(screens::settings::kWireGuardDownloadPage).find(install), std::string::npos);
  // The download page must be an https address ending in /install/, whatever host it names.
  EXPECT_EQ(screens::settings::kWireGuardDownloadPage.substr(0, 8), "https://");
  EXPECT_TRUE(screens::settings::kWireGuardDownloadPage.ends_with("/install/"));
  EXPECT_FALSE(wintun.empty());
}

}  // namespace
