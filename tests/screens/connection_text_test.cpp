// What the connection, account and details screens decide: texts, colours,
// enabled states and click results per VPN state, the quota notices, the
// usage and allowance amounts, and the ages on the details page.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "screens/connection_text.hpp"
#include "screens/formats.hpp"

namespace {

using namespace std::chrono_literals;
using screens::Action;
using screens::Tone;
using vpn::Direction;
using vpn::VpnError;
using vpn::VpnState;
namespace action = screens::action;
namespace connection = screens::connection;
namespace signed_in = screens::signed_in;

// This is a fixed clock, so the reset comparisons below don't depend on the real time.
constexpr std::uint64_t kNow = 1'800'000'000;

// The profile comes first in Failed, and it defaults to none.
VpnState failed(VpnError error, std::optional<std::string> profile = std::nullopt) {
  return VpnState::Failed{std::move(profile), std::move(error)};
}
// The Quota fields go in the order direction, daily, monthly, reset time.
VpnError quota(bool daily, bool monthly, std::optional<std::uint64_t> resets_at = std::nullopt,
               std::optional<Direction> direction = std::nullopt) {
  return VpnError::quota_reached(vpn::Quota{direction, daily, monthly, resets_at});
}

// Preparing and connecting are steps 2 and 3.
TEST(ConnectionHeader, TitleSubtitleAndBadgePerState) {
  const auto ip = boost::asio::ip::make_address("203.0.113.7");
  const vpn::Location berlin{"Germany", "Berlin"};
  const struct {
    const char* name;
    VpnState state;
    std::optional<std::chrono::nanoseconds> elapsed;
    std::optional<vpn::Location> location;
    connection::HeaderText want;
  } cases[] = {
      {"preparing", VpnState::Preparing{}, {}, {}, {"Preparing your connection", "Step 2 of 3", "Securing", Tone::Accent}},
      {"connecting", VpnState::Connecting{"p"}, {}, {}, {"Connecting\u2026", "Step 3 of 3", "Securing", Tone::Accent}},
      {"connected, protected, located", VpnState::Connected{"p", true, ip}, 3'723s, berlin,
       {"01:02:03", "Berlin, Germany", "Protected", Tone::Success, true}},
      {"connected, located, no address", VpnState::Connected{"p", false, std::nullopt}, 0s, berlin,
       {"00:00:00", "Berlin, Germany \u00b7 IP check unavailable", "Tunnel active", Tone::Warning, true}},
      {"connected, address only", VpnState::Connected{"p", true, ip}, 100h, {},
       {"100:00:00", "Public IP \u00b7 203.0.113.7", "Protected", Tone::Success, true}},
      {"connected, nothing known, clock not started", VpnState::Connected{"p", false, std::nullopt}, {}, {},
       {"00:00:00", "Tunnel active \u00b7 IP check unavailable", "Tunnel active", Tone::Warning, true}},
      {"disconnecting", VpnState::Disconnecting{}, {}, {},
       {"Disconnecting\u2026", "Restoring your direct connection", "Disconnecting", Tone::Accent}},
      {"cancelling", VpnState::Cancelling{}, {}, {},
       {"Cancelling\u2026", "Finishing the current operation safely", "Cancelling", Tone::Accent}},
      {"quota, monthly", failed(quota(true, true)), {}, {},
       {"Monthly limit reached", "Your VPN is paused until your allowance resets.", "Paused", Tone::Warning}},
      {"quota, daily", failed(quota(true, false)), {}, {},
       {"Daily limit reached", "Your VPN is paused until your allowance resets.", "Paused", Tone::Warning}},
      {"quota, neither", failed(quota(false, false)), {}, {},
       {"Data limit reached", "Your VPN is paused until your allowance resets.", "Paused", Tone::Warning}},
      {"failed", failed(VpnError::connection_lost(), "p"), {}, {},
       {"Couldn't connect", "Your VPN tunnel is not active.", "Not connected", Tone::Warning}},
      {"ready", VpnState::Ready{"p", true}, {}, {},
       {"Disconnected", "Traffic leaves this device with your real IP.", "Not protected", Tone::Warning}},
      {"no profile", VpnState::NoProfile{}, {}, {},
       {"Disconnected", "Traffic leaves this device with your real IP.", "Not protected", Tone::Warning}},
      {"unavailable", VpnState::Unavailable{VpnError::not_installed()}, {}, {},
       {"Disconnected", "Traffic leaves this device with your real IP.", "Not protected", Tone::Warning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection::header_text(c.state, c.elapsed, c.location), c.want);
  }
}

// power_text also takes the time, but power_click does not. A quota failure's click therefore
// doesn't depend on whether the reset has passed, only on the service.
TEST(PowerButton, LabelEnabledLitAndClickPerState) {
  const struct {
    const char* name;
    VpnState state;
    bool has_service;
    connection::PowerText want;
    Action click;
  } cases[] = {
      {"unavailable", VpnState::Unavailable{VpnError::not_installed()}, true, {"Unavailable", false, false, false}, action::None{}},
      {"no profile, service", VpnState::NoProfile{}, true, {"Get profile", true, true, false}, action::GetProfile{}},
      {"no profile, no service", VpnState::NoProfile{}, false, {"No profile", false, false, false}, action::None{}},
      {"preparing", VpnState::Preparing{}, false, {"Cancel", true, false, true}, action::CancelOperation{}},
      {"connecting", VpnState::Connecting{"p"}, false, {"Cancel", true, false, true}, action::CancelOperation{}},
      {"ready", VpnState::Ready{"p", false}, false, {"Connect", true, true, false}, action::Connect{}},
      {"connected", VpnState::Connected{"p", true, {}}, false, {"Disconnect", true, false, false, Tone::Success},
       action::Disconnect{}},
      {"disconnecting", VpnState::Disconnecting{}, true, {"Please wait", false, false, true}, action::None{}},
      {"cancelling", VpnState::Cancelling{}, true, {"Please wait", false, false, true}, action::None{}},
      {"quota, reset ahead", failed(quota(true, false, kNow + 1), "p"), true, {"Paused", false, false, false},
       action::GetProfile{}},
      {"quota, reset passed", failed(quota(true, false, kNow), "p"), true, {"Check again", true, false, false},
       action::GetProfile{}},
      {"quota, reset unknown, no service", failed(quota(true, false), "p"), false,
       {"Check again", false, false, false}, action::Connect{}},
      {"sign-in rejected, nothing else", failed(VpnError::sign_in_rejected()), false, {"Retry", true, true, false},
       action::SignInAgain{"corp"}},
      {"rate limited, service", failed(VpnError::rate_limited(), "p"), true, {"Retry", true, true, false},
       action::GetProfile{}},
      {"service error, no service, profile", failed(VpnError::service("down"), "p"), false,
       {"Retry", true, true, false}, action::Connect{}},
      {"connection lost, profile, service", failed(VpnError::connection_lost(), "p"), true,
       {"Retry", true, true, false}, action::Connect{}},
      {"not provisioned, service", failed(VpnError::not_provisioned()), true, {"Retry", true, true, false},
       action::GetProfile{}},
      {"not provisioned, nothing", failed(VpnError::not_provisioned()), false, {"Retry", false, true, false},
       action::None{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connection::power_text(c.state, c.has_service, kNow), c.want);
    EXPECT_EQ(connection::power_click(c.state, c.has_service, "corp"), c.click);
  }
}

// The title names a direction only for a single direction. Both directions use the generic or
// "data" wording, with message b. With no window flagged but a direction given, the title falls
// back to "Daily".
TEST(QuotaNotice, TitleAndMessageByWindowsAndDirection) {
  const std::string d = "You've used your download allowance. Upload is counted separately.";
  const std::string u = "You've used your upload allowance. Download is counted separately.";
  const std::string b = "You've reached a limit for both download and upload.";
  const std::optional<Direction> none;
  const struct {
    bool daily, monthly;
    std::optional<Direction> direction;
    std::string title, message;
  } cases[] = {
      {true, false, none, "Daily data limit reached", "You've used today's data allowance."},
      {true, false, Direction::Download, "Daily download limit reached", d},
      {true, false, Direction::Upload, "Daily upload limit reached", u},
      {true, false, Direction::DownloadAndUpload, "Daily data limit reached", b},
      {true, true, none, "Daily and monthly limits reached", "You've used both data allowances."},
      {true, true, Direction::Download, "Daily and monthly download limits reached", d},
      {true, true, Direction::Upload, "Daily and monthly upload limits reached", u},
      {true, true, Direction::DownloadAndUpload, "Daily and monthly limits reached", b},
      {false, true, none, "Monthly data limit reached", "You've used this month's data allowance."},
      {false, true, Direction::Download, "Monthly download limit reached", d},
      {false, true, Direction::Upload, "Monthly upload limit reached", u},
      {false, true, Direction::DownloadAndUpload, "Monthly data limit reached", b},
      {false, false, none, "Data limit reached", "You've used your available data allowance."},
      {false, false, Direction::Download, "Daily download limit reached", d},
      {false, false, Direction::Upload, "Daily upload limit reached", u},
      {false, false, Direction::DownloadAndUpload, "Data limit reached", b},
  };
  // With no reset time, this sentence is appended after a space to every message.
  const std::string unknown = " Check again after your allowance resets, or contact your administrator.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // quota_notice returns a title and a body, unpacked here.
    const auto [title, body] = connection::quota_notice(c.daily, c.monthly, c.direction, std::nullopt, kNow);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.message + unknown);
  }
}

// Minutes round up: 1 s gives 1m, and 90 s gives 2m. Days show days and hours, with hours also
// rounded up, so 86,401 s gives 1d 1h. A reset at or before now counts as passed.
TEST(QuotaNotice, ResetSentenceRoundsMinutesUp) {
  const struct {
    std::optional<std::uint64_t> resets_at;
    std::string sentence;
  } cases[] = {
      {std::nullopt, "Check again after your allowance resets, or contact your administrator."},
      {kNow, "The reset time has passed. Check again to refresh your allowance."},
      {kNow - 5, "The reset time has passed. Check again to refresh your allowance."},
      {kNow + 1, "Your allowance resets in about 1m. Check again after it resets."},
      {kNow + 90, "Your allowance resets in about 2m. Check again after it resets."},
      {kNow + 3'540, "Your allowance resets in about 59m. Check again after it resets."},
      {kNow + 3'600, "Your allowance resets in about 1h 0m. Check again after it resets."},
      {kNow + 86'340, "Your allowance resets in about 23h 59m. Check again after it resets."},
      {kNow + 86'400, "Your allowance resets in about 1d 0h. Check again after it resets."},
      {kNow + 86'401, "Your allowance resets in about 1d 1h. Check again after it resets."},
  };
  for (const auto& c : cases) {
    const auto [title, body] = connection::quota_notice(true, false, std::nullopt, c.resets_at, kNow);
    EXPECT_EQ(body, "You've used today's data allowance. " + c.sentence);
  }
}

// A service error puts its own text first and the advice on the next line. Tunnel errors reuse
// to_text. Only the quota card sets the Warning tone.
TEST(ErrorCard, TitleBodyAndTintPerError) {
  const struct {
    VpnState::Failed failed;
    connection::Notice want;
  } cases[] = {
      {{std::nullopt, VpnError::not_provisioned()},
       {"VPN access required",
        "No VPN configuration is assigned to this account. Ask your administrator to grant VPN access."}},
      {{"p", VpnError::rate_limited()}, {"Too many requests", "Please wait a moment before trying again."}},
      {{"p", VpnError::wrong_account()},
       {"VPN access required",
        "This VPN configuration belongs to a different account. Ask your administrator to assign one to your "
        "account."}},
      {{std::nullopt, VpnError::sign_in_rejected()},
       {"VPN access unavailable",
        "The VPN service didn't accept this session. Sign in again, or ask your administrator to confirm your VPN "
        "access."}},
      {{std::nullopt, VpnError::service("the service answered 502")},
       {"VPN service unavailable",
        "the service answered 502\nTry again, or contact your administrator if this continues."}},
      {{"p", VpnError::connection_lost()},
       {"Connection lost",
        "The VPN server stopped responding, so the tunnel was closed and your direct connection restored. Connect "
        "again to retry."}},
      {{std::nullopt, VpnError::elevation_declined()},
       {"VPN configuration unavailable",
        "No usable VPN configuration is available. Ask your administrator to check your VPN access and "
        "configuration."}},
      {{"p", VpnError::tunnel_up("adapter busy")},
       {"Connection interrupted", VpnError::tunnel_up("adapter busy").to_text()}},
      {{"p", quota(false, true, kNow + 120)},
       {"Monthly data limit reached",
        "You've used this month's data allowance. Your allowance resets in about 2m. Check again after it resets.",
        Tone::Warning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.title);
    EXPECT_EQ(connection::error_card(c.failed, std::nullopt, kNow), c.want);
  }
}

// When the error has no reset time, the time is taken from the spent windows in the usage. With
// both spent it uses the monthly one: 7,200 s, which reads "2h 0m". With only daily spent it uses
// 60 s. With neither, or with no usage, it uses the unknown-reset sentence.
TEST(ErrorCard, QuotaWithoutResetTimeTakesTheExhaustedWindowsReset) {
  vpn::Usage usage;
  usage.daily.resets_at = vpn::from_unix_seconds(kNow + 60);
  usage.monthly.resets_at = vpn::from_unix_seconds(kNow + 7'200);
  // The lambda keeps only the body of a card built for profile "p" at kNow.
  const auto body = [&](VpnError e, std::optional<vpn::Usage> u) {
    return connection::error_card({"p", std::move(e)}, u, kNow).body;
  };
  EXPECT_NE(body(quota(true, true), usage).find("about 2h 0m"), std::string::npos);
  EXPECT_NE(body(quota(true, false), usage).find("about 1m"), std::string::npos);
  EXPECT_NE(body(quota(false, false), usage).find("Check again after your allowance resets"), std::string::npos);
  EXPECT_NE(body(quota(true, true), std::nullopt).find("Check again after your allowance resets"), std::string::npos);
  // The error's own time wins.
  EXPECT_NE(body(quota(true, true, kNow + 30), usage).find("about 1m"), std::string::npos);
}

// A reset one second before kNow has passed. A lost connection gets a different title here than on
// the error card.
TEST(BlockedCard, QuotaLostConnectionAndOthers) {
  EXPECT_EQ(connection::blocked_card(quota(true, false, kNow - 1), kNow),
            (connection::Notice{"Daily data limit reached",
                                "You've used today's data allowance. The reset time has passed. Check again to "
                                "refresh your allowance.",
                                Tone::Warning}));
  EXPECT_EQ(connection::blocked_card(VpnError::connection_lost(), kNow).title, "VPN connection interrupted");
  const VpnError other = VpnError::tunnel_down("helper exited");
  // Any other error gets a generic title, with the error's own text as the body.
  EXPECT_EQ(connection::blocked_card(other, kNow), (connection::Notice{"Connection needs attention", other.to_text()}));
}

TEST(ConnectionTexts, SessionLineRateAndReadyAdvance) {
  // The session line joins the elapsed time with the bytes used, shown in MB with one decimal.
  EXPECT_EQ(connection::session_line(3'661s, 1'500'000), "01:01:01 \u00b7 1.5 MB used");
  EXPECT_EQ(connection::session_line(59s, std::nullopt), "00:00:59 \u00b7 Counters unavailable");
  EXPECT_EQ(connection::rate_text(std::nullopt), "\u2014");
  // A negative rate clamps to zero. Units step by 1,000, so 1,234.9 B/s shows as 1.2 KB/s.
  EXPECT_EQ(connection::rate_text(-5.0), "0 B/s");
  EXPECT_EQ(connection::rate_text(1'234.9), "1.2 KB/s");
  // A huge rate appears to be capped at the 64-bit maximum of bytes: 18,446,744,073,709,551,615 /
  // 10^9 is 18,446,744,073.7 GB/s.
  EXPECT_EQ(connection::rate_text(1e30), "18446744073.7 GB/s");
  // The two flags shrink the advance, and the expectations pin exact results at these widths.
  EXPECT_FLOAT_EQ(connection::ready_advance(400, false, false), 324);
  EXPECT_FLOAT_EQ(connection::ready_advance(400, true, true), 154);
  EXPECT_FLOAT_EQ(connection::ready_advance(200, true, true), 8);
  EXPECT_FLOAT_EQ(connection::ready_advance(100.01f, false, false), 24);
}

TEST(UsageSummary, UsedAmountsAndCaps) {
  const struct {
    std::uint64_t n;
    const char* text;
  } amounts[] = {
      {999'999, "1000.0 KB"}, {1'000'000, "1MB"},         {1'500'000, "1.5MB"},
      {1'234'567, "1.234567MB"}, {999'999'999, "999.999999MB"}, {1'000'000'000, "1.0GB"}, {12'340'000'000, "12.3GB"},
  };
  // Below a million bytes the amount stays in KB with one decimal, so 999,999 reads "1000.0 KB".
  // MB amounts have no space and no trailing zeros, showing up to six decimals. GB amounts show
  // one decimal.
  for (const auto& a : amounts) EXPECT_EQ(signed_in::usage_amount(a.n), a.text) << a.n;

  vpn::Usage usage;
  usage.daily = {10'000'000'000, 2'500'000'000, {}};
  usage.monthly = {std::nullopt, 500, {}};
  // The flag picks the monthly window. A missing limit reads "Unlimited".
  EXPECT_EQ(signed_in::usage_amounts(usage, false), "2.5GB / 10 GB");
  EXPECT_EQ(signed_in::usage_amounts(usage, true), "500 B / Unlimited");
  usage.download = vpn::WindowPair{{5'000'000'000, 1'500'000, {}}, {std::nullopt, 0, {}}};
  usage.upload = vpn::WindowPair{{1'000'000'000, 20'000, {}}, {std::nullopt, 0, {}}};
  // With per-direction pairs, each direction's usage is shown after an arrow. The cap after the
  // slash is the download window's 5 GB, not the combined 10 GB.
  EXPECT_EQ(signed_in::usage_amounts(usage, false), "\u21931.5MB  \u219120.0 KB / 5 GB");
  EXPECT_EQ(signed_in::usage_amounts(usage, true), "\u21930 B  \u21910 B / Unlimited");
}

TEST(AllowanceWindow, ValueResetLineAndBar) {
  const auto now = vpn::from_unix_seconds(kNow);
  const struct {
    const char* name;
    vpn::Window window;
    signed_in::AllowanceText want;
  } cases[] = {
      {"over the limit", {10'000'000'000, 12'000'000'000, now + 90s},
       {"12.0 GB / 10.0 GB \u00b7 0 B left", true, "Resets in 1 min", 1.0f, Tone::Danger}},
      {"exactly at it, reset passed", {1'000, 1'000, now},
       {"1.0 KB / 1.0 KB \u00b7 0 B left", true, "Resets shortly", 1.0f, Tone::Danger}},
      {"above 85 percent", {1'000'000, 860'000, now + 2h},
       {"860.0 KB / 1.0 MB \u00b7 140.0 KB left", false, "Resets in 2 h", 0.86f, Tone::Warning}},
      {"at 85 percent", {1'000'000, 850'000, now + 72h},
       {"850.0 KB / 1.0 MB \u00b7 150.0 KB left", false, "Resets in 3 d", 0.85f, Tone::Accent}},
      {"unlimited", {std::nullopt, 5, now - 1s}, {"5 B \u00b7 unlimited", false, "Resets shortly", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signed_in::allowance_text(c.window, now), c.want);
  }
}

TEST(DetailsPage, HandshakeAgeProfileOriginAndTunnelRow) {
  const auto now = vpn::from_unix_seconds(kNow);
  // Exactly 180 s keeps the normal tone and 181 s turns Danger. 180.999 s still counts as 180, so
  // the comparison uses whole seconds.
  EXPECT_EQ(signed_in::handshake_age(now - 180s, now), (screens::Toned{"3 min ago", Tone::Text}));
  EXPECT_EQ(signed_in::handshake_age(now - 181s, now), (screens::Toned{"3 min ago", Tone::Danger}));
  EXPECT_EQ(signed_in::handshake_age(now - 180s - 999ms, now).tone, Tone::Text);
  // A handshake in the future clamps to zero seconds.
  EXPECT_EQ(signed_in::handshake_age(now + 10s, now), (screens::Toned{"0 s ago", Tone::Text}));
  EXPECT_EQ(signed_in::handshake_age(std::nullopt, now), (screens::Toned{"none yet", Tone::Danger}));

  using Source = vpn::ProfileSource;
  const struct {
    std::optional<Source> source;
    vpn::WallTime loaded;
    const char* text;
  } origins[] = {
      {Source{Source::Kind::Service, {}}, now - 4s, "From the VPN service \u00b7 received just now"},
      {Source{Source::Kind::File, {}}, now - 5s, "From a saved file \u00b7 received 5 s ago"},
      {std::nullopt, now - 2h, "Selected profile \u00b7 received 2 h ago"},
      {std::nullopt, now + 1h, "Selected profile \u00b7 received just now"},
  };
  for (const auto& o : origins) EXPECT_EQ(signed_in::profile_origin(o.source, o.loaded, now), o.text);

  EXPECT_EQ(signed_in::tunnel_status(VpnState::Connecting{"p"}), (screens::Toned{"Connecting\u2026", Tone::Muted}));
  EXPECT_EQ(signed_in::tunnel_status(VpnState::Connected{"p", true, {}}), (screens::Toned{"Connected", Tone::Accent}));
  EXPECT_EQ(signed_in::tunnel_status(VpnState::Disconnecting{}).text, "Disconnecting\u2026");
  // Any failed state, whatever its error, reads as not connected in the Danger tone.
  EXPECT_EQ(signed_in::tunnel_status(failed(VpnError::busy())),
            (screens::Toned{"Not connected \u00b7 failed", Tone::Danger}));
  EXPECT_EQ(signed_in::tunnel_status(VpnState::Ready{"p", false}), (screens::Toned{"Not connected", Tone::Muted}));

  EXPECT_EQ(signed_in::handshake_test(std::nullopt), (screens::Toned{"runs when you connect", Tone::Muted}));
  // The milliseconds are truncated: 41.999999 ms shows as 41.
  EXPECT_EQ(signed_in::handshake_test(41'999'999ns), (screens::Toned{"answered in 41 ms", Tone::Text}));
  EXPECT_EQ(signed_in::dns_mtu(std::nullopt, 1420), "not set \u00b7 1420");
  EXPECT_EQ(signed_in::dns_mtu("10.64.0.1, 1.1.1.1", 1280), "10.64.0.1, 1.1.1.1 \u00b7 1280");
}

TEST(Account, ShownNameInitialAndTierName) {
  // The shown name falls back in order when a name is empty or missing.
  EXPECT_EQ(signed_in::shown_name("Ada", "ada@example.org", "sub"), "Ada");
  EXPECT_EQ(signed_in::shown_name(std::string{}, "ada@example.org", "sub"), "ada@example.org");
  EXPECT_EQ(signed_in::shown_name(std::nullopt, std::nullopt, "sub-1"), "sub-1");
  const struct {
    const char* name;
    const char* initial;
  } initials[] = {{"ada", "A"}, {"Zoë", "Z"}, {"élodie", "\u00c9"}, {"ирина", "\u0418"}, {"ωmega", "\u03a9"},
                  {"9lives", "9"}, {"\xff\xfe", "?"}, {"", ""}, {"\u4e2d\u6587", "\u4e2d"}};
  for (const auto& i : initials) EXPECT_EQ(signed_in::initial(i.name), i.initial) << i.name;

  EXPECT_EQ(signed_in::allowance_caps(std::nullopt), "Checking allowance\u2026");
  vpn::Usage usage;
  usage.daily.limit = 2'000'000'000;
  // With no monthly limit the cap reads "Unlimited/mo".
  EXPECT_EQ(signed_in::allowance_caps(usage), "2 GB/day \u00b7 Unlimited/mo");
  usage.download = vpn::WindowPair{{500'000'000, 0, {}}, {100'000'000'000, 0, {}}};
  usage.upload = usage.download;
  // With per-direction pairs, both caps come from the download windows.
  EXPECT_EQ(signed_in::allowance_caps(usage), "500 MB/day \u00b7 100 GB/mo");

  const struct {
    const char* id;
    const char* name;
  } tiers[] = {{"free", "Free"}, {"basic", "Basic"}, {"plus", "Plus"}, {"pro", "Pro"}, {"Pro", "Free"}, {"", "Free"}};
  for (const auto& t : tiers) EXPECT_EQ(screens::plans::tier_name(t.id), t.name) << t.id;
}

}  // namespace
