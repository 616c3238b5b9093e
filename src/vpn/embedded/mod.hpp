// The tunnel helper: the elevated process that brings the tunnel up and
// keeps it up while its staged profile exists and its window process lives,
// and the release mode that only undoes what a helper left behind.
//
// Helper flow: lease -> staged profile read and checked -> earlier network
// changes undone -> tunnel started -> protection armed -> interface set ->
// journalled -> routes and DNS -> DNS proven through the tunnel ->
// "tunnel.state" -> watch (profile deleted or window gone) -> teardown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vpn/error.hpp"

namespace vpn::embedded {

class StagingDir;

// Opens the staging directory of `staged_path`, takes the helper lease and
// only then starts an empty "helper.log" there, so that a second helper never
// cuts the running one's log. Without the directory or the lease the log
// goes to standard error and run_helper/run_release report why.
void init_helper_log(std::string_view staged_path);

std::expected<void, VpnError> run_helper(std::string_view staged_path, std::optional<std::int32_t> parent_pid);
std::expected<void, VpnError> run_release(std::string_view staged_path);

// Leaves the error's summary in "helper.error" where the window process
// reads it; errors while writing are ignored.
void report_error(std::string_view staged_path, const VpnError& error);

// Undoes the journalled network changes in `dir`, then deletes the journal.
std::expected<void, VpnError> recover_network(const StagingDir& dir);

// The journal is refused above this size without being read.
inline constexpr std::uintmax_t kJournalLimit = 65536;

}  // namespace vpn::embedded
