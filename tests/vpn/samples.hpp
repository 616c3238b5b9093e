// A sample account and profile shared by the VPN tests.
#pragma once

#include <string>

#include "api/auth/shared.hpp"

namespace vpntest {

inline const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// A complete profile without a trailing line feed.
inline std::string profile_text() {
  return "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = " + kPriv + "\n\n[Peer]\nPublicKey = " + kPub +
         "\nEndpoint = 127.0.0.1:51820\nAllowedIPs = 0.0.0.0/0";
}

inline api::auth::UserIdentity alice() {
  api::auth::UserIdentity id;
  id.provider_id = "corp";
  id.issuer = "https://login.example";
  id.subject = "alice-1";
  return id;
}

}  // namespace vpntest
