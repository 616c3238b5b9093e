/*
 * Maps each VPN error kind to one sentence of advice for the error screen, or to nothing when no
 * advice applies. The install and driver sentences splice in site constants from settings, so
 * those two build a new string on each call.
 */
#include "screens/advice.hpp"

#include "screens/settings.hpp"

namespace screens::error {

std::optional<std::string> vpn_advice(const vpn::VpnError& error) {
  using Kind = vpn::VpnError::Kind;
  switch (error.kind()) {
    case Kind::Protection:
      return "Retry the protected connection, or explicitly disconnect to restore ordinary internet access.";
    case Kind::NotProvisioned:
      return "Ask an administrator to assign a VPN profile to this account.";
    case Kind::QuotaReached:
      return "Wait for your data allowance to reset, then check again.";
    case Kind::RateLimited:
      return "Wait a moment before trying again.";
    case Kind::WrongAccount:
      return "Ask an administrator for a profile assigned to the account you are signed in with.";
    case Kind::SignInRejected:
      return "Sign out and back in. If access is still denied, contact your administrator.";
    case Kind::Service:
      return "Try again. If the service is still unavailable, contact your administrator.";
    case Kind::NotInstalled:
      return "Install WireGuard from " + std::string(settings::kWireGuardInstallSite) + ".";
    case Kind::DriverMissing:
      return "Place wintun.dll, from " + std::string(settings::kWintunSite) + ", beside the application.";
    case Kind::ToolsMissing:
      return "The app alone cannot be driven by this engine; install the tools package too.";
    case Kind::ElevationDeclined:
      return "Changing network routes needs administrator approval.";
    case Kind::TunnelUp:
      return "Check that the tunnel endpoint is reachable and try again.";
    case Kind::ConnectionLost:
      return "Internet protection remains active. Reconnect, or disconnect to restore ordinary internet access.";
    // These kinds get no advice, so no advice line is shown under their errors.
    case Kind::ProfileUnreadable:
    case Kind::InvalidProfile:
    case Kind::TunnelDown:
    case Kind::Busy:
    case Kind::Cancelled:
    case Kind::Unsupported:
      return std::nullopt;
  }
  // Reached only when the kind holds a value outside the listed enumerators, which also yields no
  // advice.
  return std::nullopt;
}

}  // namespace screens::error
