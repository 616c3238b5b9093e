// The one user setting that survives a restart: whether to connect on its own
// once a signed-in account has a ready profile. It lives in a tiny JSON file,
// {"auto_connect":true}, in the user's configuration directory
// (Tarnwick/preferences.json) and overrides the provider configuration's
// default. Reading and saving block on the file system: callers run them on
// the runtime's blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace screens {

// Where the user's configuration directory comes from (Linux: the XDG base
// directory rules; an empty or relative XDG_CONFIG_HOME is ignored).
struct ConfigEnv {
  std::optional<std::filesystem::path> xdg_config_home;
  std::optional<std::filesystem::path> home;

  static ConfigEnv current();
};

struct PreferencesError {
  enum class Kind {
    Unavailable,      // no configuration directory is known
    CreateDirectory,  // the directory could not be created
    Write,            // the temporary file could not be written
    Rename,           // it could not replace the preferences file
  };
  Kind kind;
  std::filesystem::path path;  // the file or directory concerned (empty for Unavailable)
  std::error_code code;

  // "application preferences directory is unavailable", or the failed step,
  // the path and the system's text.
  std::string message() const;
};

struct Preferences {
  bool auto_connect = false;

  // {config dir}/Tarnwick/preferences.json; absent without a directory.
  static std::optional<std::filesystem::path> path_for(const ConfigEnv& env);
  static std::optional<std::filesystem::path> path();

  // The stored "auto_connect"; absent when there is no path or the file is
  // missing, unreadable, too large, or not exactly a JSON object whose
  // "auto_connect" is a bool.
  static std::optional<bool> load();
  static std::optional<bool> load_from(const std::filesystem::path& file);
  // The file's text parsed as written; other keys are ignored.
  static std::optional<Preferences> parse(std::string_view text);

  // Writes {"auto_connect":value} to a temporary file beside `file`
  // ("preferences-{pid}.tmp"), flushes
  // it to disk and renames it over `file`; saves in this process are
  // serialised. The old file stays whole when any step fails.
  static std::expected<void, PreferencesError> save_auto_connect(bool value);
  static std::expected<void, PreferencesError> save_to(const std::optional<std::filesystem::path>& file,
                                                       bool value);
};

}  // namespace screens
