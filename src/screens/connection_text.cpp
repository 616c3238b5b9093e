/*
 * Turns VPN state, errors, usage windows and clock readings into the texts, tones and flags that
 * the connection, blocked and details screens draw. header_text, power_text and power_click each
 * switch on the VpnState kind, and only in the Failed state do they look further at the error kind
 * and its quota. quota_notice builds the title and sentence for a used-up allowance. error_card
 * and blocked_card both use it: error_card falls back to the usage record's reset time through
 * quota_reset, while blocked_card uses only the error's own. Quota times are Unix seconds compared
 * with a `now` the caller passes in, while the details-page helpers compare WallTime values. The
 * signed_in helpers format byte amounts, allowance bars, ages and an account initial, decoding one
 * UTF-8 code point by hand.
 */
#include "screens/connection_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "screens/formats.hpp"

namespace screens::connection {
namespace {

using vpn::VpnError;
using vpn::VpnState;
using Kind = VpnError::Kind;

constexpr const char* kNotProvisionedBody =
    "No VPN configuration is assigned to this account. Ask your administrator to grant VPN access.";

// Monthly is checked before daily, so a quota with both flags set is titled "Monthly limit
// reached" in the header.
const char* quota_title_for_header(const vpn::Quota& q) {
  if (q.monthly) return "Monthly limit reached";
  if (q.daily) return "Daily limit reached";
  return "Data limit reached";
}

// The reset time the error card and notices use: the error's own, else the
// reset of the window that ran out.
std::optional<std::uint64_t> quota_reset(const vpn::Quota& q, const std::optional<vpn::Usage>& usage) {
  if (q.resets_at) return q.resets_at;
  if (!usage) return std::nullopt;
  // The monthly window is checked before the daily one, as in the header title. A quota that names
  // neither window gets no reset time, even when usage is known.
  if (q.monthly) return vpn::unix_seconds(usage->monthly.resets_at);
  if (q.daily) return vpn::unix_seconds(usage->daily.resets_at);
  return std::nullopt;
}

std::string reset_sentence(std::optional<std::uint64_t> resets_at, std::uint64_t now) {
  if (!resets_at) return "Check again after your allowance resets, or contact your administrator.";
  if (*resets_at <= now) return "The reset time has passed. Check again to refresh your allowance.";
  // Minutes round up and are at least 1: s = 1 gives m = 1 ("1m"), and s = 3661 gives m = (3661 +
  // 59) / 60 = 62, which reads "1h 2m".
  const std::uint64_t s = *resets_at - now;
  const std::uint64_t m = std::max<std::uint64_t>(1, (s + 59) / 60);
  std::string duration;
  // Past 1439 minutes the minutes round up to hours: m = 1441 gives h = 1500 / 60 = 25, which
  // reads "1d 1h". m = 1440 gives exactly "1d 0h".
  if (m > 1439) {
    const std::uint64_t h = (m + 59) / 60;
    duration = std::to_string(h / 24) + "d " + std::to_string(h % 24) + "h";
  } else if (m > 59) {
    duration = std::to_string(m / 60) + "h " + std::to_string(m % 60) + "m";
  } else {
    duration = std::to_string(m) + "m";
  }
  return "Your allowance resets in about " + duration + ". Check again after it resets.";
}

// Counts as paused only when the error carries its own reset time and that time is still ahead. A
// reset time taken from usage does not count, so such a quota shows "Check again".
bool quota_paused(const VpnError& error, std::uint64_t now) {
  const vpn::Quota* q = error.quota();
  return q != nullptr && q->resets_at && *q->resets_at > now;
}

}  // namespace

std::string clock_text(std::chrono::nanoseconds elapsed) {
  // A negative duration clamps to 0. 3725 s reads "01:02:05" and 100 hours reads "100:00:00",
  // because hours are not wrapped and %02lld only pads.
  const auto total = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return buf;
}

HeaderText header_text(const VpnState& state, std::optional<std::chrono::nanoseconds> elapsed,
                       const std::optional<vpn::Location>& location) {
  constexpr const char* kDisconnected = "Traffic leaves this device with your real IP.";
  switch (state.kind()) {
    case VpnState::Kind::Preparing:
      return {"Preparing your connection", "Step 2 of 3", "Securing", Tone::Accent};
    case VpnState::Kind::Connecting:
      return {"Connecting\u2026", "Step 3 of 3", "Securing", Tone::Accent};
    case VpnState::Kind::Connected: {
      const auto& c = *state.get<VpnState::Connected>();
      std::string subtitle;
      // The location label wins over the public IP. The IP shows only when no location is known,
      // and a missing IP check is noted either way.
      if (location) {
        subtitle = location->label();
        if (!c.public_ip) subtitle += " \u00b7 IP check unavailable";
      } else if (c.public_ip) {
        subtitle = "Public IP \u00b7 " + c.public_ip->to_string();
      } else {
        subtitle = "Tunnel active \u00b7 IP check unavailable";
      }
      // A missing elapsed time shows "00:00:00". The trailing true sets monospace_title for the
      // running clock.
      return {clock_text(elapsed.value_or(std::chrono::nanoseconds{})), std::move(subtitle),
              c.is_protected ? "Protected" : "Tunnel active", c.is_protected ? Tone::Success : Tone::Warning,
              true};
    }
    case VpnState::Kind::Disconnecting:
      return {"Disconnecting\u2026", "Restoring your direct connection", "Disconnecting", Tone::Accent};
    case VpnState::Kind::Cancelling:
      return {"Cancelling\u2026", "Finishing the current operation safely", "Cancelling", Tone::Accent};
    case VpnState::Kind::Failed: {
      const VpnError& e = state.get<VpnState::Failed>()->error;
      // Any error carrying a quota is shown as paused, whatever its kind.
      if (const vpn::Quota* q = e.quota()) {
        return {quota_title_for_header(*q), "Your VPN is paused until your allowance resets.", "Paused",
                Tone::Warning};
      }
      return {"Couldn't connect", "Your VPN tunnel is not active.", "Not connected", Tone::Warning};
    }
    case VpnState::Kind::Unavailable:
    case VpnState::Kind::NoProfile:
    case VpnState::Kind::Ready:
      break;
  }
  // Unavailable, NoProfile and Ready share the plain disconnected header.
  return {"Disconnected", kDisconnected, "Not protected", Tone::Warning};
}

PowerText power_text(const VpnState& state, bool has_service, std::uint64_t now) {
  switch (state.kind()) {
    case VpnState::Kind::Unavailable:
      // Fields are label, enabled, lit, busy and tone, in that order.
      return {"Unavailable", false, false, false, Tone::Accent};
    case VpnState::Kind::NoProfile:
      // Without a service no profile can be fetched, so the button reads "No profile" and stays
      // disabled and unlit.
      return {has_service ? "Get profile" : "No profile", has_service, has_service, false, Tone::Accent};
    case VpnState::Kind::Preparing:
    case VpnState::Kind::Connecting:
      return {"Cancel", true, false, true, Tone::Accent};
    case VpnState::Kind::Ready:
      return {"Connect", true, true, false, Tone::Accent};
    case VpnState::Kind::Connected:
      return {"Disconnect", true, false, false, Tone::Success};
    case VpnState::Kind::Disconnecting:
    case VpnState::Kind::Cancelling:
      return {"Please wait", false, false, true, Tone::Accent};
    case VpnState::Kind::Failed:
      break;
  }
  // Failed is the only kind that breaks out of the switch, so the get here applies to a Failed
  // state.
  const auto& f = *state.get<VpnState::Failed>();
  if (f.error.kind() == Kind::QuotaReached) {
    if (quota_paused(f.error, now)) return {"Paused", false, false, false, Tone::Accent};
    // A used-up quota with no future reset can be re-checked, but only through the service.
    return {"Check again", has_service, false, false, Tone::Accent};
  }
  // Retry is enabled when the failure kept a profile, a service can supply one, or sign-in was
  // rejected. For a rejected sign-in, power_click answers with SignInAgain.
  const bool enabled = f.profile.has_value() || has_service || f.error.kind() == Kind::SignInRejected;
  return {"Retry", enabled, true, false, Tone::Accent};
}

Action power_click(const VpnState& state, bool has_service, std::string_view provider_id) {
  switch (state.kind()) {
    case VpnState::Kind::NoProfile:
      if (has_service) return action::GetProfile{};
      return action::None{};
    case VpnState::Kind::Preparing:
    case VpnState::Kind::Connecting:
      return action::CancelOperation{};
    case VpnState::Kind::Ready:
      return action::Connect{};
    case VpnState::Kind::Connected:
      return action::Disconnect{};
    case VpnState::Kind::Failed:
      break;
    // Disconnecting, Cancelling and Unavailable ask for nothing.
    default:
      return action::None{};
  }
  const auto& f = *state.get<VpnState::Failed>();
  const Kind kind = f.error.kind();
  if (kind == Kind::SignInRejected) return action::SignInAgain{std::string(provider_id)};
  // For these service-side errors a fresh profile from the service is asked for rather than
  // reconnecting with the stored one. Without a service, they fall through to Connect when a
  // profile exists.
  if ((kind == Kind::QuotaReached || kind == Kind::RateLimited || kind == Kind::Service) && has_service) {
    return action::GetProfile{};
  }
  if (f.profile) return action::Connect{};
  if (has_service) return action::GetProfile{};
  return action::None{};
}

std::pair<std::string, std::string> quota_notice(bool daily, bool monthly, std::optional<vpn::Direction> direction,
                                                 std::optional<std::uint64_t> resets_at, std::uint64_t now) {
  using vpn::Direction;
  constexpr const char* kD = "You've used your download allowance. Upload is counted separately.";
  constexpr const char* kU = "You've used your upload allowance. Download is counted separately.";
  constexpr const char* kB = "You've reached a limit for both download and upload.";
  std::string title, message;
  // The period words; neither flag with one direction named reads as daily.
  const char* period = daily && monthly ? "Daily and monthly" : monthly ? "Monthly" : "Daily";
  // Used only for the "s reached" plural and the combined titles.
  const bool both = daily && monthly;
  if (!direction) {
    if (both) {
      title = "Daily and monthly limits reached";
      message = "You've used both data allowances.";
    } else if (daily) {
      title = "Daily data limit reached";
      message = "You've used today's data allowance.";
    } else if (monthly) {
      title = "Monthly data limit reached";
      message = "You've used this month's data allowance.";
    } else {
      title = "Data limit reached";
      message = "You've used your available data allowance.";
    }
  } else if (*direction == Direction::DownloadAndUpload) {
    title = both ? "Daily and monthly limits reached" : daily ? "Daily data limit reached"
            : monthly                                         ? "Monthly data limit reached"
                                                              : "Data limit reached";
    message = kB;
  } else {
    const bool down = *direction == Direction::Download;
    // Examples: monthly with Upload gives "Monthly upload limit reached", both flags with Download
    // give "Daily and monthly download limits reached", and neither flag with Download gives
    // "Daily download limit reached".
    title = std::string(period) + (down ? " download limit" : " upload limit") + (both ? "s reached" : " reached");
    message = down ? kD : kU;
  }
  // Every message ends with the reset sentence, so the caller's `now` decides between a countdown,
  // "has passed" and the no-reset advice.
  return {std::move(title), message + " " + reset_sentence(resets_at, now)};
}

Notice error_card(const VpnState::Failed& failed, const std::optional<vpn::Usage>& usage, std::uint64_t now) {
  const VpnError& e = failed.error;
  switch (e.kind()) {
    case Kind::NotProvisioned:
      return {"VPN access required", kNotProvisionedBody};
    case Kind::QuotaReached: {
      // Dereferences without a check, so it relies on a QuotaReached error carrying a Quota.
      const vpn::Quota& q = *e.quota();
      // quota_reset fills in the matching usage window's reset time when the error has none of its
      // own.
      auto [title, body] = quota_notice(q.daily, q.monthly, q.direction, quota_reset(q, usage), now);
      return {std::move(title), std::move(body), Tone::Warning};
    }
    case Kind::RateLimited:
      // Notices built without a tint keep the default Danger tint; only the quota card is tinted
      // Warning.
      return {"Too many requests", "Please wait a moment before trying again."};
    case Kind::WrongAccount:
      return {"VPN access required",
              "This VPN configuration belongs to a different account. Ask your administrator to assign one to "
              "your account."};
    case Kind::SignInRejected:
      return {"VPN access unavailable",
              "The VPN service didn't accept this session. Sign in again, or ask your administrator to confirm "
              "your VPN access."};
    case Kind::Service:
      return {"VPN service unavailable",
              e.detail() + "\nTry again, or contact your administrator if this continues."};
    case Kind::ConnectionLost:
      return {"Connection lost",
              "The VPN server stopped responding, so the tunnel was closed and your direct connection restored. "
              "Connect again to retry."};
    default:
      break;
  }
  // The remaining error kinds are worded by whether a profile survived the failure: without one,
  // the configuration is blamed; with one, the error's own text is shown.
  if (!failed.profile) {
    return {"VPN configuration unavailable",
            "No usable VPN configuration is available. Ask your administrator to check your VPN access and "
            "configuration."};
  }
  return {"Connection interrupted", e.to_text()};
}

Notice blocked_card(const VpnError& error, std::uint64_t now) {
  if (const vpn::Quota* q = error.quota()) {
    // Unlike error_card, no usage is passed here, so the reset time is only the error's own. Any
    // error carrying a quota takes this path, whatever its kind.
    auto [title, body] = quota_notice(q->daily, q->monthly, q->direction, q->resets_at, now);
    return {std::move(title), std::move(body), Tone::Warning};
  }
  if (error.kind() == Kind::ConnectionLost) {
    return {"VPN connection interrupted",
            "The direct connection has not been reopened. Reconnect, or disconnect to restore internet access."};
  }
  return {"Connection needs attention", error.to_text()};
}

std::string session_line(std::chrono::nanoseconds duration, std::optional<std::uint64_t> bytes) {
  // Without a byte total, the clock is still shown before the "Counters unavailable" text.
  return clock_text(duration) + " \u00b7 " +
         (bytes ? signed_in::bytes_text(*bytes) + " used" : std::string("Counters unavailable"));
}

std::string rate_text(std::optional<double> rate) {
  if (!rate) return "\u2014";
  // NaN and negative rates show as 0 B/s.
  double r = std::isnan(*rate) ? 0.0 : std::max(0.0, *rate);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // Rates at or above the largest uint64 saturate instead of converting, because converting an
  // out-of-range double to an integer is undefined.
  const std::uint64_t n = r >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
  return signed_in::bytes_text(n) + "/s";
}

float ready_advance(float available_height, bool last_session, bool usage) {
  // S is 58 with a last-session line and U is 112 with usage. H = 400 with both gives 400 − 58 −
  // 112 − 52 − 24 = 154, while H = 200 with both gives −46, which clamps to 8.
  const float h = available_height - (last_session ? 58.0f : 0.0f) - (usage ? 112.0f : 0.0f) - 52 - 24;
  // Snaps to 1/32 point: 154.3 becomes round(4937.6) / 32 = 154.3125.
  return std::round(std::max(8.0f, h) * 32) / 32;
}

}  // namespace screens::connection

namespace screens::signed_in {
namespace {

std::uint64_t whole_seconds_between(vpn::WallTime from, vpn::WallTime to) {
  // A `to` not after `from` (for example a clock that went back) gives 0 instead of wrapping.
  // Otherwise the result truncates to whole seconds.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Appends the UTF-8 encoding of `c`.
void put_utf8(std::string& out, char32_t c) {
  // Picks 1 to 4 bytes by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, and
  // four above that.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The first code point of `s` and its length; nullopt for bad UTF-8.
std::optional<std::pair<char32_t, std::size_t>> first_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b = static_cast<unsigned char>(s[0]);
  // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A continuation byte or 0xF8 and above as lead gives 0 and so nullopt.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || s.size() < len) return std::nullopt;
  // Example "é" (C3 A9): the lead gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto cont = static_cast<unsigned char>(s[i]);
    // A byte that is not 10xxxxxx inside the sequence rejects the whole string.
    if ((cont & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (cont & 0x3F);
  }
  return std::pair{c, len};
}

char32_t upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  // 0xF7 is the division sign and has no capital, so it is left alone.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;   // Latin-1
  // 0x3C2, final sigma, is skipped and keeps its code point.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // Greek
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // Cyrillic
  // ѐ to џ sit 0x50 above their capitals: 0x451 ё becomes 0x401 Ё.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

}  // namespace

std::string usage_amount(std::uint64_t n) {
  // Below 1 MB the shared bytes_text wording is kept.
  if (n < 1'000'000) return bytes_text(n);
  char buf[64];
  if (n <= 999'999'999) {
    // Shortest form without a fixed precision: 1'500'000 reads "1.5MB" and 2'000'000 reads "2MB".
    // If to_chars fails, only the unit is left.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(n) / 1e6);
    return std::string(buf, ec == std::errc{} ? end : buf) + "MB";
  }
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(n) / 1e9, std::chars_format::fixed, 1);
  return std::string(buf, ec == std::errc{} ? end : buf) + "GB";
}

std::string usage_amounts(const vpn::Usage& usage, bool monthly) {
  const auto pick = [monthly](const vpn::WindowPair& p) -> const vpn::Window& { return monthly ? p.monthly : p.daily; };
  if (usage.download && usage.upload) {
    const vpn::Window& down = pick(*usage.download);
    const vpn::Window& up = pick(*usage.upload);
    // When directions are counted apart, both used amounts show against the download window's cap
    // alone.
    return "\u2193" + usage_amount(down.used) + "  \u2191" + usage_amount(up.used) + " / " + plans::cap(down.limit);
  }
  const vpn::Window& w = monthly ? usage.monthly : usage.daily;
  return usage_amount(w.used) + " / " + plans::cap(w.limit);
}

AllowanceText allowance_text(const vpn::Window& w, vpn::WallTime now) {
  AllowanceText out;
  if (w.limit) {
    // `left` clamps at 0 when used exceeds the limit, instead of wrapping.
    const std::uint64_t left = *w.limit > w.used ? *w.limit - w.used : 0;
    out.value = bytes_text(w.used) + " / " + bytes_text(*w.limit) + " \u00b7 " + bytes_text(left) + " left";
    out.over = w.used >= *w.limit;
    // A zero limit gets no bar, which avoids dividing by zero. `over` is still true, since any
    // used amount is at least 0.
    if (*w.limit != 0) {
      const float fraction =
          static_cast<float>(std::min(1.0, static_cast<double>(w.used) / static_cast<double>(*w.limit)));
      out.bar = fraction;
      // Example: used 900 of 1000 gives 0.9, which is above 0.85, so Warning. At or past the limit
      // the bar is full and Danger.
      out.bar_tone = out.over ? Tone::Danger : fraction > 0.85f ? Tone::Warning : Tone::Accent;
    }
  } else {
    out.value = bytes_text(w.used) + " \u00b7 unlimited";
  }
  // A reset time at or before `now` reads "Resets shortly" instead of a zero or negative duration.
  out.reset = w.resets_at <= now ? "Resets shortly" : "Resets in " + duration_text(whole_seconds_between(now, w.resets_at));
  return out;
}

Toned handshake_age(std::optional<vpn::WallTime> last, vpn::WallTime now) {
  if (!last) return {"none yet", Tone::Danger};
  const std::uint64_t age = whole_seconds_between(*last, now);
  // Up to 180 seconds the handshake is taken as fresh. At 181 seconds or with none yet it is shown
  // in danger.
  return {duration_text(age) + " ago", age <= 180 ? Tone::Text : Tone::Danger};
}

std::string profile_origin(const std::optional<vpn::ProfileSource>& source, vpn::WallTime loaded_at,
                           vpn::WallTime now) {
  // Without a source the profile counts as picked by hand. Any source kind other than Service
  // reads as a saved file.
  std::string out = !source                                           ? "Selected profile"
                    : source->kind == vpn::ProfileSource::Kind::Service ? "From the VPN service"
                                                                      : "From a saved file";
  out += " \u00b7 received ";
  // A clock that went back reads as "just now".
  if (now < loaded_at || now - loaded_at < std::chrono::seconds(5)) return out + "just now";
  return out + duration_text(whole_seconds_between(loaded_at, now)) + " ago";
}

Toned tunnel_status(const vpn::VpnState& state) {
  using K = vpn::VpnState::Kind;
  switch (state.kind()) {
    case K::Connecting: return {"Connecting\u2026", Tone::Muted};
    case K::Connected: return {"Connected", Tone::Accent};
    case K::Disconnecting: return {"Disconnecting\u2026", Tone::Muted};
    case K::Failed: return {"Not connected \u00b7 failed", Tone::Danger};
    default: return {"Not connected", Tone::Muted};
  }
}

Toned handshake_test(std::optional<std::chrono::nanoseconds> rtt) {
  if (!rtt) return {"runs when you connect", Tone::Muted};
  // Negative round-trip times clamp to 0 ms.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count());
  return {"answered in " + std::to_string(ms) + " ms", Tone::Text};
}

std::string dns_mtu(const std::optional<std::string>& dns, std::uint16_t mtu) {
  // An empty DNS string also reads "not set".
  return (dns && !dns->empty() ? *dns : std::string("not set")) + " \u00b7 " + std::to_string(mtu);
}

std::string allowance_caps(const std::optional<vpn::Usage>& usage) {
  if (!usage) return "Checking allowance\u2026";
  // When download is counted apart, its windows supply both caps and any upload caps are not
  // shown.
  const vpn::Window& daily = usage->download ? usage->download->daily : usage->daily;
  const vpn::Window& monthly = usage->download ? usage->download->monthly : usage->monthly;
  return plans::cap(daily.limit) + "/day \u00b7 " + plans::cap(monthly.limit) + "/mo";
}

std::string shown_name(const std::optional<std::string>& display_name, const std::optional<std::string>& email,
                       std::string_view subject) {
  // Empty strings are skipped like missing ones, so the subject is the last fallback even when it
  // is empty.
  if (display_name && !display_name->empty()) return *display_name;
  if (email && !email->empty()) return *email;
  return std::string(subject);
}

std::string initial(std::string_view name) {
  const auto first = first_code_point(name);
  // Bad UTF-8 gives "?", and an empty name gives an empty initial.
  if (!first) return name.empty() ? "" : "?";
  std::string out;
  put_utf8(out, upper(first->first));
  return out;
}

}  // namespace screens::signed_in
