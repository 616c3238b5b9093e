// What the signed-in screens decide, free of the toolkit: the texts, colours
// and enabled states of the connection screen's header, power button and
// cards, the usage and allowance amounts, and the details page's lines. The
// drawing code in connection.cpp, signed_in.cpp and account.cpp only lays
// these out, so the sanitizer build tests every decision here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "screens/action.hpp"
#include "vpn/egress.hpp"
#include "vpn/error.hpp"
#include "vpn/manager.hpp"
#include "vpn/usage.hpp"

namespace screens {

// A palette colour by role; the drawing code maps it to the palette.
enum class Tone : std::uint8_t { Text, Muted, Accent, Success, Warning, Danger };

// A text with the colour it is shown in.
struct Toned {
  std::string text;
  Tone tone = Tone::Text;
  bool operator==(const Toned&) const = default;
};

}  // namespace screens

namespace screens::connection {

// "{hh}:{mm}:{ss}"; hours are neither wrapped nor limited to two digits.
std::string clock_text(std::chrono::nanoseconds elapsed);

struct HeaderText {
  std::string title;
  std::string subtitle;
  std::string badge;
  Tone badge_tone = Tone::Warning;
  bool monospace_title = false;  // the running clock while connected
  bool operator==(const HeaderText&) const = default;
};
HeaderText header_text(const vpn::VpnState& state, std::optional<std::chrono::nanoseconds> elapsed,
                       const std::optional<vpn::Location>& location);

struct PowerText {
  std::string label;
  bool enabled = false;
  bool lit = false;
  bool busy = false;
  Tone tone = Tone::Accent;
  bool operator==(const PowerText&) const = default;
};
// `now` is Unix seconds (a quota's reset time is compared with it).
PowerText power_text(const vpn::VpnState& state, bool has_service, std::uint64_t now);
// What a click on the power button asks for; None when it asks for nothing.
Action power_click(const vpn::VpnState& state, bool has_service, std::string_view provider_id);

// Title and sentence for a used-up allowance; `resets_at` and `now` are Unix seconds.
std::pair<std::string, std::string> quota_notice(bool daily, bool monthly, std::optional<vpn::Direction> direction,
                                                 std::optional<std::uint64_t> resets_at, std::uint64_t now);

// The card under a failed connection (and its tint).
struct Notice {
  std::string title;
  std::string body;
  Tone tint = Tone::Danger;
  bool operator==(const Notice&) const = default;
};
Notice error_card(const vpn::VpnState::Failed& failed, const std::optional<vpn::Usage>& usage, std::uint64_t now);
// The blocked screen's card for a failed state.
Notice blocked_card(const vpn::VpnError& error, std::uint64_t now);

// "{hh:mm:ss} · {bytes} used", or "· Counters unavailable" without a total.
std::string session_line(std::chrono::nanoseconds duration, std::optional<std::uint64_t> bytes);
// "{bytes}/s" of a rate (clamped to the unsigned 64-bit range), "—" when unknown.
std::string rate_text(std::optional<double> bytes_per_second);
// How far the Ready body is moved down so that it ends 24 points above the
// bottom: max(8, H − S − U − 52 − 24) in 1/32 point steps.
float ready_advance(float available_height, bool last_session, bool usage);

}  // namespace screens::connection

namespace screens::signed_in {

// A used amount in a summary row: `bytes_text` below 1 MB, "1.5MB" up to a
// gigabyte, then "{x.y}GB".
std::string usage_amount(std::uint64_t bytes);
// The amounts of one period of a summary row ("Today" when not `monthly`).
std::string usage_amounts(const vpn::Usage& usage, bool monthly);

struct AllowanceText {
  std::string value;                // "{used} / {limit} · {left} left" or "{used} · unlimited"
  bool over = false;                // a limit, and used >= limit
  std::string reset;                // "Resets shortly" or "Resets in {duration}"
  std::optional<float> bar;         // fraction, when there is a limit
  Tone bar_tone = Tone::Accent;
  bool operator==(const AllowanceText&) const = default;
};
AllowanceText allowance_text(const vpn::Window& window, vpn::WallTime now);

// "{age} ago" of the tunnel's last handshake: text up to 180 seconds, danger
// beyond; "none yet" (danger) before the first.
Toned handshake_age(std::optional<vpn::WallTime> last, vpn::WallTime now);
// "{source} · received {age}" for the details page.
std::string profile_origin(const std::optional<vpn::ProfileSource>& source, vpn::WallTime loaded_at,
                           vpn::WallTime now);
// The details page's "Tunnel" row.
Toned tunnel_status(const vpn::VpnState& state);

// The details page's "Handshake test" value: "answered in {ms} ms" in text,
// or "runs when you connect" in muted before any test.
Toned handshake_test(std::optional<std::chrono::nanoseconds> rtt);
// "{dns} · {mtu}", "not set" standing for a missing DNS.
std::string dns_mtu(const std::optional<std::string>& dns, std::uint16_t mtu);
// The plan card's "{daily cap}/day · {monthly cap}/mo" from the usage
// record (the download windows when directions are counted apart), else
// "Checking allowance…".
std::string allowance_caps(const std::optional<vpn::Usage>& usage);

// The name an account is shown under: display name, else e-mail, else subject.
std::string shown_name(const std::optional<std::string>& display_name, const std::optional<std::string>& email,
                       std::string_view subject);
// The first character of `name` in upper case (Latin, Greek and Cyrillic).
std::string initial(std::string_view name);

}  // namespace screens::signed_in
