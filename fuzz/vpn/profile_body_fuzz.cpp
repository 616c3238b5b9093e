// The service's profile answer: the body reader and everything that maps a
// body to a profile or an error. Only the listed errors may come out.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpn/service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t status = static_cast<std::uint16_t>(100 + (data[0] | (data[1] << 8)) % 500);
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  if (auto parsed = vpn::ProfileBody::read(body)) (void)vpn::service::reported_failure(*parsed);

  using Kind = vpn::VpnError::Kind;
  const vpn::VpnError e = vpn::service::classify_failure(status, body);
  switch (e.kind()) {
    case Kind::RateLimited:
    case Kind::SignInRejected:
    case Kind::NotProvisioned:
    case Kind::QuotaReached:
    case Kind::Service:
      break;
    default:
      std::abort();
  }
  // Service details that come from the body are single bounded lines.
  if (e.detail().size() > 160 * 4 + 3) std::abort();
  for (unsigned char c : e.detail()) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }

  api::auth::UserIdentity id{"corp", "https://login.example", "alice", {}, {}, {}};
  auto profile = vpn::service::profile_from_response(body, id);
  if (!profile) {
    switch (profile.error().kind()) {
      case Kind::NotProvisioned:
      case Kind::SignInRejected:
      case Kind::QuotaReached:
      case Kind::Service:
      case Kind::InvalidProfile:
      case Kind::WrongAccount:
        break;
      default:
        std::abort();
    }
  } else if (profile->size() > 65536) {
    std::abort();
  }
  return 0;
}
