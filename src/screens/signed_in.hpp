// The signed-in pages: the per-frame view `AuthApp` assembles for them, the
// page switch, the account, tunnel-details and data-allowance pages, and the
// usage rows the connection screen shares. Page numbers: 0 main (connection
// screen), 1 account, 2 tunnel details, 3 data allowance, 4 purchases.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/shared.hpp"
#include "screens/action.hpp"
#include "screens/formats.hpp"
#include "screens/telemetry.hpp"
#include "screens/toolkit.hpp"
#include "vpn/egress.hpp"
#include "vpn/error.hpp"
#include "vpn/manager.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/usage.hpp"

namespace screens {

// One frame's copy of everything the signed-in pages show.
struct SignedInView {
  vpn::VpnState state;
  api::auth::UserIdentity identity;
  std::string provider_name;
  std::optional<vpn::TunnelDetails> details;
  std::optional<vpn::Location> location;
  std::optional<vpn::Usage> usage;
  std::optional<vpn::IpAddress> direct_ip;
  std::optional<vpn::ProfileSource> profile_source;
  std::optional<Telemetry::Duration> elapsed;  // present only while Connected
  std::optional<Telemetry::Rates> rates;
  std::optional<vpn::TunnelStats> stats;
  std::optional<Telemetry::LastSession> last_session;
  bool has_service = false;        // a configuration service serves the identity
  bool billing_supported = false;  // billing is offered for this service
  bool auto_connect = false;
  bool plans_gate = false;
  // The current plan's tier id when billing knows one (account page's plan card).
  std::optional<std::string> plan_tier;
};

namespace signed_in {

// Draws page `page` (0-3) in a top-aligned column; closes the details or
// data-allowance page when its data is gone. May change `page`.
Action show(toolkit::Ui& ui, const SignedInView& view, int& page);

// "Today" and, when `both`, "This month": used amounts against the caps with
// their bars.
void usage_summary(toolkit::Ui& ui, const vpn::Usage& usage, bool both);
// The same rows and bars without the summary's hover text, for a summary
// inside a larger click target with a tooltip of its own.
void usage_rows(toolkit::Ui& ui, const vpn::Usage& usage, bool both);

// One allowance window: used against the limit, the reset time on hover and,
// with a limit, its bar.
void allowance_window(toolkit::Ui& ui, std::string_view label, const vpn::Window& window);
// A section title at 12 points in muted.
void section(toolkit::Ui& ui, std::string_view title);
// A row at least `min_height` high: the label at 14 points in muted on the
// left, the value right-aligned; `hover` is the value's tooltip.
void row_at(toolkit::Ui& ui, float min_height, std::string_view label, std::string_view value,
            std::optional<std::string_view> hover = std::nullopt, ImU32 value_colour = IM_COL32(236, 238, 243, 255),
            float value_points = 14);

}  // namespace signed_in
}  // namespace screens
