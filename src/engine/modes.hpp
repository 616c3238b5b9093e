// The entry point's argument dispatch: which of the three process modes runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace engine {

struct Windowed {};
struct Helper {
  std::string staged_path;
  std::optional<std::int32_t> parent_pid;
};
struct Release {
  std::string staged_path;
};
// A mode flag without its path: print `message` and a line feed on standard error, exit 2.
struct Usage {
  std::string message;
};

using Mode = std::variant<Windowed, Helper, Release, Usage>;

// `args` excludes the program name.
Mode parse_args(std::span<const std::string_view> args);

// A signed 32-bit decimal: optional "+" or "-", then digits only, no overflow.
std::optional<std::int32_t> parse_i32(std::string_view text);

// Runs the chosen mode and returns the process exit status.
int run(const Mode& mode);

}  // namespace engine
