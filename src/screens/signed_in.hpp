// The signed-in pages: the per-frame view `AuthApp` assembles for them, the
// page switch, the account, tunnel-details and data-allowance pages, and the
// usage rows the connection screen shares. Page numbers: 0 main (connection
// screen), 1 account, 2 tunnel details, 3 data allowance, 4 purchases.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace signed_in
}  // namespace screens
