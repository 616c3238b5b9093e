// System tools as the helper runs them (`ip`, `nft`, `resolvectl`),
// without a shell: the program by absolute path and each argument passed as
// one argv entry. Also the quoting rules a Windows command line needs, kept
// here portable and tested for the Windows backend.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/error.hpp"

namespace vpn::embedded {

// What a finished tool left behind.
struct ToolRun {
  int code = -1;  // exit code; -1 when it was killed or did not exit normally
  std::string out;
  std::string err;
};

// Starts argv[0] (an absolute path) with `argv`, without a shell. Standard
// input, output and error are the descriptors given (-1: /dev/null); signal
// mask and dispositions start clean; `new_session` detaches it from our
// session. The error is the system's error number.
std::expected<pid_t, int> spawn_process(const std::vector<std::string>& argv, std::array<int, 3> stdio,
                                        bool new_session);

// Starts `program` with `args` (and `input` on its standard input), waits
// for it (at most `limit`, then it is killed) and collects both outputs. The
// error is the operating system's text when it could not be started.
std::expected<ToolRun, std::string> spawn_tool(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               std::string_view input = {},
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs a tool that must succeed. Not started: TunnelUp "{program}: {os error}".
// Non-zero exit: a WARN event with the summary of its standard error and
// TunnelUp "{program} failed: {summary}". Success logs DEBUG "ran".
std::expected<void, VpnError> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::string_view input = {});
// Standard output of a tool that ran and exited with 0, else nullopt.
std::optional<std::string> output(const std::filesystem::path& program, const std::vector<std::string>& args);
// The last path component, or the whole path without one.
std::string tool_name(const std::filesystem::path& program);

// One Windows command-line argument, always in double quotes, escaped the way
// the C runtime splits command lines.
std::string process_argument(std::string_view text);
// PowerShell single quoting: every "'" doubled.
std::string quote(std::string_view text);
// `relative` under the Windows system directory as the system reported it
// (`reported` nullopt, empty or longer than 32767: "C:\Windows\System32").
std::string system32(std::optional<std::string_view> reported, std::string_view relative);

}  // namespace vpn::embedded
