// Windowed mode: logging, the runtime, the main window and its event loop.
#pragma once

namespace engine {

// Returns the process exit status.
int run_window();

}  // namespace engine
