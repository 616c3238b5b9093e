// The tunnel helper: the elevated process that brings the tunnel up and
// down, and the release mode that cleans up after it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vpn::embedded {

void init_helper_log(std::string_view staged_path);
std::expected<void, std::string> run_helper(std::string_view staged_path,
                                            std::optional<std::int32_t> parent_pid);
std::expected<void, std::string> run_release(std::string_view staged_path);
// Records the error where the window process can read it.
void report_error(std::string_view staged_path, std::string_view error);

}  // namespace vpn::embedded
