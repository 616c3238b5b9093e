/*
 * Stores and reads the single auto-connect flag in a small JSON file under the user's
 * configuration directory. The path comes from the environment: XDG_CONFIG_HOME, else
 * HOME/.config, each used only when absolute. Loading reads the file through a size-capped,
 * non-blocking read and accepts it only when it parses to an object with a boolean auto_connect;
 * anything else yields nothing. Saving takes a process-wide lock, creates the directory, writes
 * the text to a per-process temporary file beside the target, fsyncs and closes it, renames it
 * over the target and then syncs the directory. Each failing step comes back as a PreferencesError
 * that carries its kind, path and errno.
 */
#include "screens/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace screens {
namespace fs = std::filesystem;
namespace {

// The file holds one short object; anything much larger is not ours.
constexpr std::size_t kMaxFile = 64 * 1024;

// Wraps the current errno, so call it straight after the failing system call, before anything else
// can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// An unset variable gives nothing; an empty or relative value is still returned here and is set
// aside later by path_for.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

// Loops because write may take only part of the text. EINTR retries the same call, and a zero-byte
// write becomes io_error so the loop cannot spin.
std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The whole file, when it is a regular file of at most kMaxFile bytes.
// O_NONBLOCK: a FIFO planted under the name must not stall the reader.
std::optional<std::string> read_small_file(const fs::path& file) {
  // O_CLOEXEC keeps the descriptor out of child processes; O_NOCTTY stops a terminal device from
  // becoming the controlling terminal.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  // fstat on the open descriptor looks at the file actually opened, not at whatever the name
  // points to later.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= kMaxFile) {
    std::string text;
    std::array<char, 4096> buf;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // The running total is checked again because the file may have grown since fstat. With
      // 4096-byte reads, 16 full reads reach exactly 65536; any further non-zero read breaks out
      // and leaves out empty, as a read error does.
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxFile) break;
      // Only a clean end of file, a read returning 0, hands the text out.
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Makes a finished rename survive a crash; a failure here changes nothing
// the reader sees, so it is not reported.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A function-local static is built on first use (thread-safe since C++11) and is shared by every
// save in the process.
std::mutex& save_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

ConfigEnv ConfigEnv::current() { return ConfigEnv{env_path("XDG_CONFIG_HOME"), env_path("HOME")}; }

std::string PreferencesError::message() const {
  const auto detail = [&](const char* step) {
    return std::string(step) + " " + path.string() + ": " + code.message();
  };
  // Unavailable has no path, so it gets fixed text; the other kinds read "cannot write <path>:
  // <system text>".
  switch (kind) {
    case Kind::Unavailable: return "application preferences directory is unavailable";
    case Kind::CreateDirectory: return detail("cannot create");
    case Kind::Write: return detail("cannot write");
    case Kind::Rename: return detail("cannot replace");
  }
  // Reached only for a kind value outside the listed enumerators.
  return "application preferences could not be saved";
}

std::optional<fs::path> Preferences::path_for(const ConfigEnv& env) {
  std::optional<fs::path> base;
  // An empty or relative XDG_CONFIG_HOME falls through to HOME, and a relative HOME gives no path
  // at all. Example: with XDG_CONFIG_HOME unset and HOME=/home/u, the base is /home/u/.config.
  if (env.xdg_config_home && env.xdg_config_home->is_absolute()) {
    base = *env.xdg_config_home;
  } else if (env.home && env.home->is_absolute()) {
    base = *env.home / ".config";
  }
  if (!base) return std::nullopt;
  return *base / "Tarnwick" / "preferences.json";
}

std::optional<fs::path> Preferences::path() { return path_for(ConfigEnv::current()); }

std::optional<Preferences> Preferences::parse(std::string_view text) {
  // With allow_exceptions false, malformed text never throws here; a top-level array, string or
  // number is refused just like malformed text.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;  // also the parser's "discarded" value
  const auto it = doc.find("auto_connect");
  // A missing key, or a non-boolean such as 1 or "true", makes the file count as absent, so the
  // caller keeps its default.
  if (it == doc.end() || !it->is_boolean()) return std::nullopt;
  return Preferences{it->get<bool>()};
}

std::optional<bool> Preferences::load_from(const fs::path& file) {
  const auto text = read_small_file(file);
  // Unreadable and unparsable files both collapse to nullopt; the caller cannot tell them apart.
  if (!text) return std::nullopt;
  const auto prefs = parse(*text);
  if (!prefs) return std::nullopt;
  return prefs->auto_connect;
}

std::optional<bool> Preferences::load() {
  const auto file = path();
  if (!file) return std::nullopt;
  return load_from(*file);
}

std::expected<void, PreferencesError> Preferences::save_to(const std::optional<fs::path>& file, bool value) {
  using Kind = PreferencesError::Kind;
  // The lock comes first, so two saves in this process never use the pid-named temporary file at
  // the same time.
  const std::lock_guard lock(save_lock());
  // A path without a file name, such as one ending in a separator, has nothing to rename onto.
  if (!file || file->filename().empty()) return std::unexpected(PreferencesError{Kind::Unavailable, {}, {}});

  const fs::path dir = file->parent_path();
  std::error_code ec;
  // An existing directory is not an error; only ec reports failure.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(PreferencesError{Kind::CreateDirectory, dir, ec});

  const std::string text = nlohmann::json{{"auto_connect", value}}.dump();
  const fs::path temp = dir / ("preferences-" + std::to_string(::getpid()) + ".tmp");
  // O_NOFOLLOW: a link planted under the temporary name is refused, not
  // written through; O_NONBLOCK: a FIFO there fails instead of waiting.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(PreferencesError{Kind::Write, temp, last_error()});
  ec = write_all(fd, text);
  // fsync before rename makes the data durable before the name can point at it. The first error is
  // kept, so a close failure does not hide an earlier write error.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) return std::unexpected(PreferencesError{Kind::Write, temp, ec});

  // The temporary file lives in the same directory, so rename replaces the target in one step.
  if (::rename(temp.c_str(), file->c_str()) != 0) {
    return std::unexpected(PreferencesError{Kind::Rename, *file, last_error()});
  }
  sync_directory(dir);
  return {};
}

std::expected<void, PreferencesError> Preferences::save_auto_connect(bool value) { return save_to(path(), value); }

}  // namespace screens
