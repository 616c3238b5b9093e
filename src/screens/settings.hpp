// Addresses the sign-in screens show and the application opens: the
// WireGuard download page ("Get WireGuard", the "Other ways to install" link)
// and the short site names quoted in the VPN advice lines.
#pragma once

#include <string_view>

namespace screens::settings {

// The WireGuard project's public installation page.
inline constexpr std::string_view kWireGuardDownloadPage = "https://www.wireguard.com/install/";
// The same page as the advice line names it.
inline constexpr std::string_view kWireGuardInstallSite = "wireguard.com/install";
// Where wintun.dll comes from.
inline constexpr std::string_view kWintunSite = "wintun.net";

}  // namespace screens::settings
