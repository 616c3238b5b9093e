// The account's data usage as the configuration service reports it, and the
// decision whether the allowance is used up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/runtime.hpp"
#include "vpn/error.hpp"
#include "vpn/service.hpp"

namespace vpn {

inline constexpr std::size_t kMaxUsageBody = 4096;

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// ---- the answer as sent ------------------------------------------------------

struct WindowBody {
  std::int64_t used = 0;
  std::optional<std::int64_t> limit;
  std::int64_t resets_at = 0;  // seconds since the Unix epoch
  bool operator==(const WindowBody&) const = default;
};

struct DirectionBody {
  WindowBody daily;
  WindowBody monthly;
  bool operator==(const DirectionBody&) const = default;
};

struct UsageBody {
  std::optional<WindowBody> daily;
  std::optional<WindowBody> monthly;
  std::optional<DirectionBody> download;
  std::optional<DirectionBody> upload;

  // nullopt when the bytes are not JSON of this shape: a wrong type, a
  // fraction, a number outside the signed 64-bit range, a repeated member.
  static std::optional<UsageBody> read(std::string_view body);
  bool operator==(const UsageBody&) const = default;
};

// ---- the record the manager keeps -------------------------------------------

struct Window {
  std::optional<std::uint64_t> limit;  // only a limit above 0
  std::uint64_t used = 0;
  // A reset time past what the clock can hold is clamped to its latest
  // point: such a window simply stays current.
  WallTime resets_at{};

  static Window from(const WindowBody& body);

  // A limit, used >= limit, and now earlier than the reset time.
  bool exhausted_at(WallTime now) const;
  bool operator==(const Window&) const = default;
};

struct WindowPair {
  Window daily;
  Window monthly;
  bool operator==(const WindowPair&) const = default;
};

struct Usage {
  Window daily;
  Window monthly;
  std::optional<WindowPair> download;  // present together with upload
  std::optional<WindowPair> upload;

  // Service "the usage response was incomplete" unless the answer has both
  // combined windows or both directions.
  static std::expected<Usage, VpnError> try_from(const UsageBody& body);

  // QuotaReached when a window that counts is exhausted at `now`.
  std::optional<VpnError> quota_error(WallTime now) const;

  bool operator==(const Usage&) const = default;
};

// Whole seconds since the Unix epoch, never negative.
std::uint64_t unix_seconds(WallTime t);
// The wall-clock time `seconds` after the epoch, clamped to what the clock holds.
WallTime from_unix_seconds(std::int64_t seconds);

namespace usage {

// GET the service's usage URL with "Authorization: Bearer {token}" (never
// logged) and the configured headers. Every failure is Service with a fixed
// detail.
infra::rt::Task<std::expected<Usage, VpnError>> fetch(ConfigService service, std::string token);

// The same through a given client.
infra::rt::Task<std::expected<Usage, VpnError>> fetch_with(std::shared_ptr<infra::http::Client> client,
                                                           ConfigService service, std::string token);

}  // namespace usage

}  // namespace vpn
