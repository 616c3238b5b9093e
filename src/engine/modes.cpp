/*
 * Turns the command line into one of four modes and runs it. No arguments, or any first argument
 * other than the two tunnel flags, opens the window. Each tunnel flag needs a staged profile path.
 * Both tunnel modes start logging at that path first. On failure they write the error to the
 * report at that path and to the log, then exit with 1.
 */
#include "engine/modes.hpp"

#include <cstdio>

#include "engine/window.hpp"
#include "infra/log.hpp"
#include "vpn/embedded/mod.hpp"
#include "vpn/embedded/protocol.hpp"

namespace engine {
namespace {

constexpr infra::log::Target kLog{"tollgate"};

// The exit status is 0 on success and 1 on failure, so a waiting parent can tell the outcome from
// the status alone.
int run_helper_mode(const Helper& h) {
  vpn::embedded::init_helper_log(h.staged_path);
  auto result = vpn::embedded::run_helper(h.staged_path, h.parent_pid);
  if (result) return 0;
  vpn::embedded::report_error(h.staged_path, result.error());
  kLog.error("tunnel helper failed: " + result.error().to_text());
  return 1;
}

int run_release_mode(const Release& r) {
  vpn::embedded::init_helper_log(r.staged_path);
  auto result = vpn::embedded::run_release(r.staged_path);
  if (result) return 0;
  vpn::embedded::report_error(r.staged_path, result.error());
  kLog.error("network recovery failed: " + result.error().to_text());
  return 1;
}

}  // namespace

std::optional<std::int32_t> parse_i32(std::string_view text) { return vpn::embedded::parse_pid(text); }

Mode parse_args(std::span<const std::string_view> args) {
  if (args.empty()) return Windowed{};
  if (args[0] == "--vpn-helper") {
    if (args.size() < 2) return Usage{"--vpn-helper requires a staged profile path"};
    std::optional<std::int32_t> pid;
    // A missing or unparsable third argument leaves the parent pid empty instead of failing, and
    // arguments after it are ignored.
    if (args.size() >= 3) pid = parse_i32(args[2]);
    return Helper{std::string(args[1]), pid};
  }
  if (args[0] == "--vpn-release") {
    if (args.size() < 2) return Usage{"--vpn-release requires the staged profile path"};
    return Release{std::string(args[1])};
  }
  // An unknown flag is not an error here; it falls back to the window just as no arguments do.
  return Windowed{};
}

int run(const Mode& mode) {
  return std::visit(
      [](const auto& m) -> int {
        using T = std::decay_t<decltype(m)>;
        // Usage exits with 2, which keeps bad arguments apart from the 1 that a failed mode
        // returns.
        if constexpr (std::is_same_v<T, Usage>) {
          std::fprintf(stderr, "%s\n", m.message.c_str());
          return 2;
        } else if constexpr (std::is_same_v<T, Helper>) {
          return run_helper_mode(m);
        } else if constexpr (std::is_same_v<T, Release>) {
          return run_release_mode(m);
        } else {
          return run_window();
        }
      },
      mode);
}

}  // namespace engine
