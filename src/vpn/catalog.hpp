// Profiles and where they live: the profile directory of `.conf` files, the
// profile text held in memory for a service profile, the owner directive that
// ties a profile to an account, and the staging directory shared with the
// tunnel helper.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "api/auth/shared.hpp"
#include "vpn/config.hpp"
#include "vpn/error.hpp"

namespace vpn {

// Profile files and service profiles are refused above this size.
inline constexpr std::uintmax_t kMaxProfileBytes = 65536;
inline constexpr const char* kProfilesEnv = "TOLLGATE_VPN_PROFILES";
inline constexpr const char* kProfileDirName = "vpn-profiles";
// The tunnel interface; the staged profile is "{kTunnelName}.conf".
inline constexpr const char* kTunnelName = "wg0";

// Fetched from the configuration service and held in memory.
struct ServiceSource {
  std::string text;
  std::uint8_t origin = 0;  // always 0 for service profiles
  bool operator==(const ServiceSource&) const = default;
};

// A `.conf` file, read each time the profile is loaded.
struct FileSource {
  std::filesystem::path path;
  bool operator==(const FileSource&) const = default;
};

struct Profile {
  using Service = ServiceSource;
  using File = FileSource;
  using Source = std::variant<Service, File>;

  std::string name;                  // display name
  std::optional<std::string> owner;  // the owner directive's value
  Source source;

  // A service profile; `owner` is the text's owner directive.
  static Profile in_memory(std::string name, std::string text, std::uint8_t origin = 0);

  // The parsed profile. A file profile that cannot be read gives
  // ProfileUnreadable "{name}: {error}", one over 65536 bytes
  // "{name} is larger than 65536 bytes" before it is read; a profile that does
  // not parse gives the parser's InvalidProfile. Blocks for a file profile.
  std::expected<TunnelConfig, VpnError> load() const;

  bool operator==(const Profile&) const = default;
};

// One step of listing a directory: an entry's path, or the error that kept
// one entry from being read.
using DirectoryStep = std::expected<std::filesystem::path, std::error_code>;

struct Catalog {
  std::vector<Profile> profiles;  // sorted by name, byte-wise, stable
  std::filesystem::path dir;

  // Reads `dir` once. Never fails: a missing directory is an empty catalog,
  // an entry that cannot be read is skipped, an unreadable file is a profile
  // without owner. Blocks.
  static Catalog load(const std::filesystem::path& dir);

  // The same over a listing of `dir`; `next` gives nullopt at its end. After
  // kMaxFailedEntries failed entries in a row the listing counts as ended, so
  // an error that repeats cannot keep it going.
  static Catalog from_listing(const std::filesystem::path& dir,
                              const std::function<std::optional<DirectoryStep>()>& next);
  static constexpr std::size_t kMaxFailedEntries = 16;

  // The first profile whose owner is the identity's stable key; else the
  // first profile without owner named after the identity's e-mail (ASCII case
  // ignored); else nullopt.
  std::optional<Profile> for_identity(const api::auth::UserIdentity& identity) const;
};

// The value of the "#!owner = key" comment line before the first section
// header, or nullopt.
std::optional<std::string> owner_directive(std::string_view text);

// The profile directory: TOLLGATE_VPN_PROFILES as it is; "vpn-profiles" in
// the working directory when that is a directory; "vpn-profiles" beside the
// executable when that is a directory; else "vpn-profiles" (relative).
std::filesystem::path default_profile_dir();

// The same search over explicit inputs.
struct ProfileDirSearch {
  std::optional<std::filesystem::path> env_value;  // TOLLGATE_VPN_PROFILES
  std::optional<std::filesystem::path> exe_dir;    // nullopt when unknown
  std::function<bool(const std::filesystem::path&)> is_directory;  // relative: working directory
};
std::filesystem::path search_profile_dir(const ProfileDirSearch& search);

// ---- staging ---------------------------------------------------------------

enum class Platform : std::uint8_t { Windows, Linux };

// What the staging directory is computed from.
struct StagingEnv {
  std::optional<std::filesystem::path> local_app_data;  // LOCALAPPDATA (Windows)
  std::optional<std::filesystem::path> xdg_state_home;  // XDG_STATE_HOME (Linux)
  std::optional<std::filesystem::path> home;            // HOME (Linux)
  std::filesystem::path temp_dir;                       // the system temporary directory
};

// Windows: LOCALAPPDATA/Tarnwick/Tunnel. Linux: the XDG state directory
// (XDG_STATE_HOME, else HOME/.local/state)/Tarnwick/Tunnel. Without those:
// temp/tollgate-vpn. Unset or empty values count as not set, and on Linux so
// do relative ones (the XDG rule).
std::filesystem::path staging_dir_for(Platform platform, const StagingEnv& env);
// Where earlier versions staged profiles: temp/tollgate-vpn.
std::filesystem::path legacy_staging_dir_for(const StagingEnv& env);

Platform current_platform();
StagingEnv current_staging_env();

// For this process's platform and environment.
std::filesystem::path staging_dir();
std::filesystem::path legacy_staging_dir();
// "{kTunnelName}.conf" in a staging directory.
std::filesystem::path staged_path(const std::filesystem::path& staging);
std::filesystem::path staged_path();

// True when the text is well-formed UTF-8.
bool is_utf8(std::string_view text);

// A path's text in UTF-8 (Windows: converted from its wide form), or nullopt
// when it is not valid Unicode.
std::optional<std::string> path_utf8(const std::filesystem::path& path);
// The same for display, never failing: on Windows what cannot be converted
// becomes U+FFFD; elsewhere the bytes stay as they are.
std::string path_display(const std::filesystem::path& path);

}  // namespace vpn
