// The small files the window process and the helper exchange in the staging
// directory, and how each side reads them. There is no shared memory and no
// pipe: every status file is written whole under a temporary name and
// renamed, so a reader never sees half of one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vpn/error.hpp"
#include "vpn/tunnel.hpp"

namespace vpn::embedded {

inline constexpr const char* kLockFile = "helper.lock";
inline constexpr const char* kPidFile = "helper.pid";
inline constexpr const char* kStateFile = "tunnel.state";
inline constexpr const char* kStatsFile = "tunnel.stats";
inline constexpr const char* kErrorFile = "helper.error";
inline constexpr const char* kLogFile = "helper.log";
// The staged profile, named after the tunnel interface.
inline constexpr const char* kStagedFile = "wg0.conf";

// Small files are refused above this size when read.
inline constexpr std::size_t kStatusLimit = 65536;

// What "tunnel.state" says.
struct State {
  std::int32_t pid = 0;
  std::string interface;
  bool operator==(const State&) const = default;

  // "tunnel.state" in `dir`; nullopt when it cannot be read or lacks a
  // parsable "pid" line or an "interface" line.
  static std::optional<State> read(const std::filesystem::path& dir);
  static std::optional<State> parse(std::string_view text);
  // "pid={pid}\ninterface={interface}\n".
  std::string text() const;
};

// "last_handshake=..\nrx=..\ntx=..\n".
std::string stats_text(std::uint64_t last_handshake, std::uint64_t received, std::uint64_t sent);
// The counters of a "tunnel.stats" text: unknown keys ignored, a value that
// does not parse counts as 0, last_handshake 0 means none.
TunnelStats parse_stats(std::string_view text);

// A small status file's text; nullopt when it cannot be read or is over
// kStatusLimit bytes.
std::optional<std::string> read_status(const std::filesystem::path& file);

// A signed 32-bit decimal, one leading "+" or "-" allowed.
std::optional<std::int32_t> parse_pid(std::string_view text);

// The error a helper left in "helper.error": the text trimmed, any leading
// "VPN leak protection: " prefixes removed, summarised, as Protection.
VpnError helper_error(std::string_view text);
// The line a failing helper leaves in "helper.error": the summary of the
// error's display text.
std::string error_line(const VpnError& error);

}  // namespace vpn::embedded
