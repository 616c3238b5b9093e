/*
 * Builds the list of tunnel profiles from a directory of .conf files, matches one to a signed-in
 * identity, and works out where profiles are looked for and where the staged profile is written.
 * Catalog::load walks the directory through from_listing. from_listing keeps each .conf entry
 * whose stem is valid UTF-8, reads at most kMaxProfileBytes of it through read_bounded to find its
 * owner directive, and sorts the result by name. Profile::load reads the same file again later,
 * with the same size bound and UTF-8 check, before passing the text to TunnelConfig::parse. The
 * staging and profile-directory searches take their inputs as plain structs, so the platform and
 * environment can be supplied by the caller.
 */
#include "vpn/catalog.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "infra/log.hpp"
#include "infra/text.hpp"

namespace vpn {

namespace fs = std::filesystem;

namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::catalog"};

using infra::text::iequals_ascii;
// White space is Unicode White_Space, as in providers.json's own checks.
std::string_view trim(std::string_view s) { return infra::text::trim_unicode(s); }

// Result of read_bounded. When too_large is set, bytes holds a prefix longer than the limit and
// must not be used as the file's content.
struct ReadResult {
  std::string bytes;
  bool too_large = false;  // more than `limit` bytes were there
};

// Reads at most limit + 1 bytes, so a file that grows after its size was
// checked still cannot exhaust memory. Opened without blocking, so a FIFO
// planted in the directory cannot hang the caller.
std::expected<ReadResult, std::error_code> read_bounded(const fs::path& path, std::uintmax_t limit) {
  ReadResult out;
#ifdef _WIN32
  // The wide-character open keeps file names outside the narrow code page readable.
  std::FILE* f = ::_wfopen(path.c_str(), L"rb");
  if (f == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  char buf[8192];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.bytes.append(buf, n);
    if (out.bytes.size() > limit) {
      out.too_large = true;
      break;
    }
    // A short read means either end of file or an error, and ferror tells the two apart. An error
    // is reported as EIO because fread need not set errno.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        std::fclose(f);
        return std::unexpected(std::error_code(EIO, std::generic_category()));
      }
      break;
    }
  }
  std::fclose(f);
#else
  // O_CLOEXEC keeps the descriptor out of child processes. O_NOCTTY stops a terminal device from
  // becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted reads are retried. Any other failure closes the descriptor and is returned,
    // including EAGAIN from an empty pipe opened without blocking.
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    // The check follows each append, so the string can exceed the limit by up to one buffer. With
    // full reads, limit 65536 and a 70000-byte file, the ninth read brings the total to 70000 and
    // stops the loop.
    if (out.bytes.size() > limit) {
      out.too_large = true;
      break;
    }
  }
  ::close(fd);
#endif
  return out;
}

#ifndef _WIN32
// Unset and empty variables both give nullopt, so an empty HOME counts as not set.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}
#endif

// Only absolute values count; a relative one would depend on the working directory.
std::optional<fs::path> absolute_only(const std::optional<fs::path>& p) {
  if (!p || p->empty() || !p->is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> executable_dir() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A count equal to the buffer size means the name was truncated, so it is refused rather than
  // used.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  fs::path exe(buf);
#else
  std::error_code ec;
  // On Linux /proc/self/exe is a symlink to the running executable; if reading it fails, the
  // result is nullopt.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
#endif
  return exe.parent_path();
}

}  // namespace

bool is_utf8(std::string_view text) { return infra::text::is_utf8(text); }

// Windows paths are UTF-16 and are converted here, never through the narrow
// code page (path::string), which loses or refuses names outside it.
std::optional<std::string> path_utf8(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  return infra::text::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
#else
  // Names that are not valid UTF-8 give nullopt, and from_listing skips such files because a
  // profile name must be text.
  if (!is_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

std::string path_display(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  return infra::text::utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
#else
  // The bytes are passed through unchanged, even when they are not UTF-8.
  return path.native();
#endif
}

// Scans lines in order and stops at the first trimmed line that starts with '[', so a marker
// inside or after a section is ignored. The marker is case-sensitive and must begin the trimmed
// line, and white space may surround '='. For example, '  #!owner =  abc ' gives 'abc', while
// '#!owner abc' and '#!owner =' are skipped and the search goes on.
std::optional<std::string> owner_directive(std::string_view text) {
  infra::text::Lines lines(text);
  while (std::optional<std::string_view> line = lines.next()) {
    std::string_view t = trim(*line);
    if (!t.empty() && t.front() == '[') return std::nullopt;
    constexpr std::string_view kMarker = "#!owner";
    if (!t.starts_with(kMarker)) continue;
    std::string_view rest = trim(t.substr(kMarker.size()));
    if (!rest.starts_with('=')) continue;
    std::string_view value = trim(rest.substr(1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// The text is kept as given. It is not checked for UTF-8 here and is parsed only when load is
// called.
Profile Profile::in_memory(std::string name, std::string text, std::uint8_t origin) {
  Profile p;
  p.name = std::move(name);
  p.owner = owner_directive(text);
  p.source = Service{std::move(text), origin};
  return p;
}

std::expected<TunnelConfig, VpnError> Profile::load() const {
  // Service profiles skip the size and UTF-8 checks applied to files and go straight to the
  // parser.
  if (const auto* service = std::get_if<Service>(&source)) return TunnelConfig::parse(service->text);

  const fs::path& path = std::get<File>(source).path;
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) return std::unexpected(VpnError::profile_unreadable(name + ": " + ec.message()));
  std::uintmax_t size = 0;
  // Only a regular file has a size worth checking up front. For anything else size stays 0 and the
  // bounded read decides.
  if (fs::is_regular_file(status)) {
    size = fs::file_size(path, ec);
    if (ec) return std::unexpected(VpnError::profile_unreadable(name + ": " + ec.message()));
  }
  auto too_large = [&] {
    return VpnError::profile_unreadable(name + " is larger than " + std::to_string(kMaxProfileBytes) + " bytes");
  };
  if (size > kMaxProfileBytes) return std::unexpected(too_large());

  // The size is checked again during the read, because the file may have grown after file_size was
  // called.
  auto read = read_bounded(path, kMaxProfileBytes);
  if (!read) return std::unexpected(VpnError::profile_unreadable(name + ": " + read.error().message()));
  if (read->too_large) return std::unexpected(too_large());
  if (!is_utf8(read->bytes)) {
    return std::unexpected(VpnError::profile_unreadable(name + ": stream did not contain valid UTF-8"));
  }
  return TunnelConfig::parse(read->bytes);
}

Catalog Catalog::load(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing or unreadable directory yields an empty catalog that still records dir.
  if (ec) {
    kLog.debug("no vpn profile directory", {{"dir", path_display(dir)}});
    Catalog catalog;
    catalog.dir = dir;
    return catalog;
  }
  const fs::directory_iterator end;
  // Keeps the first call from stepping past the first entry, which the iterator already points at
  // once it is constructed.
  bool started = false;
  return from_listing(dir, [&]() -> std::optional<DirectoryStep> {
    // Step past the entry given last. A failed step is reported and the next
    // call tries again, where the platform's listing can go on.
    if (started && it != end) {
      std::error_code step_ec;
      it.increment(step_ec);
      if (step_ec) return std::unexpected(step_ec);
    }
    started = true;
    if (it == end) return std::nullopt;
    return it->path();
  });
}

Catalog Catalog::from_listing(const fs::path& dir, const std::function<std::optional<DirectoryStep>()>& next) {
  Catalog catalog;
  catalog.dir = dir;
  // Counts consecutive failed steps only, and any successful entry resets it. So 15 failures, one
  // entry, then 15 more failures do not end the listing, while 16 failures in a row do.
  std::size_t failed_in_a_row = 0;
  while (std::optional<DirectoryStep> step = next()) {
    if (!*step) {
      kLog.debug("vpn profile directory entry skipped", {{"dir", path_display(dir)}, {"error", step->error().value()}});
      if (++failed_in_a_row >= kMaxFailedEntries) break;
      continue;
    }
    failed_in_a_row = 0;
    const fs::path& path = **step;
    // The comparison is case-sensitive, so 'a.CONF' is not listed.
    if (path.extension() != ".conf") continue;
    std::optional<std::string> stem = path_utf8(path.stem());
    if (!stem) continue;

    Profile p;
    p.name = std::move(*stem);
    p.source = Profile::File{path};
    // Only regular files within the size limit are read for their owner;
    // anything else is listed without one and reports itself when loaded.
    std::error_code st_ec;
    // If file_size fails, it returns the all-ones error value, which exceeds the limit, and it
    // also sets st_ec. Either check then leaves the file unread.
    if (fs::is_regular_file(path, st_ec) && fs::file_size(path, st_ec) <= kMaxProfileBytes && !st_ec) {
      if (auto read = read_bounded(path, kMaxProfileBytes); read && !read->too_large && is_utf8(read->bytes)) {
        p.owner = owner_directive(read->bytes);
      }
    }
    catalog.profiles.push_back(std::move(p));
  }

  // Ordering with std::string < is byte-wise, so 'B' sorts before 'a'. The stable sort keeps
  // listing order among equal names.
  std::stable_sort(catalog.profiles.begin(), catalog.profiles.end(),
                   [](const Profile& a, const Profile& b) { return a.name < b.name; });
  kLog.info("vpn profiles loaded", {{"count", catalog.profiles.size()}, {"dir", path_display(dir)}});
  return catalog;
}

// Owner matches are tried across all profiles before any e-mail match, so an owned profile wins
// even if it sorts later. A profile that has an owner is never matched by name. The e-mail is
// trimmed and compared ignoring ASCII case only, so ' User@Host ' matches 'user@host'.
std::optional<Profile> Catalog::for_identity(const api::auth::UserIdentity& identity) const {
  const std::string key = identity.stable_key();
  for (const Profile& p : profiles) {
    if (p.owner && *p.owner == key) return p;
  }
  if (identity.email) {
    std::string_view email = trim(*identity.email);
    for (const Profile& p : profiles) {
      if (!p.owner && iequals_ascii(p.name, email)) return p;
    }
  }
  return std::nullopt;
}

fs::path search_profile_dir(const ProfileDirSearch& search) {
  // A set environment value wins even if it is not a directory. Without is_directory, only that
  // value or the relative default can be returned.
  if (search.env_value) return *search.env_value;
  const fs::path name = kProfileDirName;
  if (search.is_directory && search.is_directory(name)) return name;
  if (search.exe_dir && search.is_directory) {
    fs::path beside = *search.exe_dir / name;
    if (search.is_directory(beside)) return beside;
  }
  return name;
}

fs::path default_profile_dir() {
  ProfileDirSearch search;
#ifdef _WIN32
  const std::string name(kProfilesEnv);
  // The variable name is ASCII, so widening it one char at a time gives the right wide name.
  if (const wchar_t* v = ::_wgetenv(std::wstring(name.begin(), name.end()).c_str())) search.env_value = fs::path(v);
#else
  if (const char* v = std::getenv(kProfilesEnv)) search.env_value = fs::path(v);
#endif
  search.exe_dir = executable_dir();
  search.is_directory = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  return search_profile_dir(search);
}

fs::path staging_dir_for(Platform platform, const StagingEnv& env) {
  if (platform == Platform::Windows) {
    // On Windows the value only has to be non-empty; the absolute-path rule applies only to the
    // Linux variables.
    if (env.local_app_data && !env.local_app_data->empty()) return *env.local_app_data / "Tarnwick" / "Tunnel";
  } else {
    // XDG_STATE_HOME is preferred over HOME. A relative value such as 'state' is skipped and HOME
    // is tried next.
    if (auto state = absolute_only(env.xdg_state_home)) return *state / "Tarnwick" / "Tunnel";
    if (auto home = absolute_only(env.home)) return *home / ".local" / "state" / "Tarnwick" / "Tunnel";
  }
  return legacy_staging_dir_for(env);
}

fs::path legacy_staging_dir_for(const StagingEnv& env) { return env.temp_dir / "tollgate-vpn"; }

Platform current_platform() {
#ifdef _WIN32
  return Platform::Windows;
#else
  return Platform::Linux;
#endif
}

StagingEnv current_staging_env() {
  StagingEnv env;
#ifdef _WIN32
  if (const wchar_t* v = ::_wgetenv(L"LOCALAPPDATA"); v != nullptr && *v != L'\0') env.local_app_data = fs::path(v);
#else
  env.xdg_state_home = env_path("XDG_STATE_HOME");
  env.home = env_path("HOME");
#endif
  std::error_code ec;
  env.temp_dir = fs::temp_directory_path(ec);
  // If no temporary directory can be found, /tmp is used on every platform.
  if (ec) env.temp_dir = fs::path("/tmp");
  return env;
}

// Each call reads the environment again, so changes between calls change the result.
fs::path staging_dir() { return staging_dir_for(current_platform(), current_staging_env()); }
fs::path legacy_staging_dir() { return legacy_staging_dir_for(current_staging_env()); }
fs::path staged_path(const fs::path& staging) { return staging / (std::string(kTunnelName) + ".conf"); }
fs::path staged_path() { return staged_path(staging_dir()); }

}  // namespace vpn
