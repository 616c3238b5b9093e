#include "engine/window.hpp"

#include <cstdio>

namespace engine {

int run_window() {
  std::fputs("the window is not built yet\n", stderr);
  return 1;
}

}  // namespace engine
