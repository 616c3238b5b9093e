/*
 * Runs the windowed mode. It installs stdout logging with a filter taken from the environment,
 * builds the runtime, then opens the native window. The window's factory installs the styles and
 * moves the runtime into an AuthApp. A failure of either step prints its text to standard error
 * and exits with 1. Builds without the GUI get a version that always fails.
 */
#include "engine/window.hpp"

#include <cstdio>

#if QV_WITH_GUI
#include <memory>
#include <string>
#include <utility>

#include "api/providers/config.hpp"
#include "infra/log.hpp"
#include "infra/runtime.hpp"
#include "screens/mod.hpp"
#include "screens/native.hpp"
#include "screens/styles.hpp"
#endif

namespace engine {

#if QV_WITH_GUI

int run_window() {
  namespace log = infra::log;
  log::install_stdout(log::Filter::from_env(log::kFilterEnv, log::kWindowDefault));

  std::filesystem::path config_path = api::providers::default_config_path();

  auto runtime = infra::rt::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    return 1;
  }

  const screens::toolkit::WindowOptions options = screens::styles::main_window();
  // One renderer back-end here (OpenGL 3); Mesa's own override variables
  // still choose the driver under it.
  auto result = screens::toolkit::run_native(
      "Quorvelink", options, [&](screens::toolkit::Ui& ui) -> std::unique_ptr<screens::toolkit::App> {
        screens::styles::install(ui);
        return std::make_unique<screens::AuthApp>(std::move(*runtime), config_path);
      });
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

#else

int run_window() {
  std::fputs("this build has no window\n", stderr);
  return 1;
}

#endif

}  // namespace engine
