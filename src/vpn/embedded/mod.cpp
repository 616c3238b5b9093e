#include "vpn/embedded/mod.hpp"

#include <unistd.h>

#include "infra/log.hpp"

namespace vpn::embedded {

// The helper is not built yet: each entry says so rather than pretending.

void init_helper_log(std::string_view) {
  // Until the helper log file exists, the helper reports on standard error.
  infra::log::install_fd(STDERR_FILENO,
                         infra::log::Filter::from_env(infra::log::kFilterEnv, infra::log::kHelperDefault));
}

std::expected<void, std::string> run_helper(std::string_view, std::optional<std::int32_t>) {
  return std::unexpected(std::string("the tunnel helper is not built yet"));
}

std::expected<void, std::string> run_release(std::string_view) {
  return std::unexpected(std::string("network recovery is not built yet"));
}

void report_error(std::string_view, std::string_view) {}

}  // namespace vpn::embedded
