// The usage answer: reader, conversion and the quota decision at a few times.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpn/usage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = vpn::UsageBody::read(body);
  if (!parsed) return 0;
  auto usage = vpn::Usage::try_from(*parsed);
  if (!usage) {
    // A body that reads but cannot be converted may fail only with this exact error.
    if (usage.error() != vpn::VpnError::service("the usage response was incomplete")) std::abort();
    return 0;
  }
  // Download and upload come together or not at all.
  if (usage->download.has_value() != usage->upload.has_value()) std::abort();
  for (std::int64_t s : {std::int64_t{0}, std::int64_t{1'700'000'000}, std::int64_t{1} << 40}) {
    auto e = usage->quota_error(vpn::from_unix_seconds(s));
    // Each quota error at any of the three instants must carry a quota with a daily or a monthly
    // part.
    if (e && (!e->quota() || !(e->quota()->daily || e->quota()->monthly))) std::abort();
  }
  return 0;
}
