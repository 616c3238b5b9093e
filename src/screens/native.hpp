// The native window and its event loop (GLFW with OpenGL 3, Dear ImGui's
// GLFW and OpenGL 3 back-ends): window options, icon, HiDPI scale, input
// forwarding, repaint scheduling and the discard-and-relayout pass.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "screens/toolkit.hpp"

namespace screens::toolkit {

struct WindowOptions {
  std::string title;
  ImVec2 inner_size{420, 720};      // points
  ImVec2 min_inner_size{420, 580};  // points
  bool resizable = true;
  bool centred = true;
  std::span<const std::uint8_t> icon_png;  // RGBA PNG
};

// The application the loop drives: `ui` once per frame on the GUI thread,
// `on_exit` once when the window closes, before anything is torn down.
class App {
 public:
  virtual ~App() = default;
  virtual void ui(Ui& ui) = 0;
  virtual void on_exit() {}
  // For tests that read the picture back: while true, no frame is skipped as
  // unchanged, and `drawn` runs with the framebuffer's size in pixels after
  // each frame is drawn into the back buffer, before it is shown.
  virtual bool reads_back() const { return false; }
  virtual void drawn(int /*width*/, int /*height*/) {}
};

// Called once, on the GUI thread, when the window and the toolkit exist.
using CreateApp = std::function<std::unique_ptr<App>(Ui& ui)>;

// Opens the window and runs until it is closed (or the process is asked to
// stop with SIGTERM or SIGINT, which closes it the same way). The error is the
// toolkit's own text: no display, no usable OpenGL.
std::expected<void, std::string> run_native(std::string_view app_name, const WindowOptions& options,
                                            const CreateApp& create);

}  // namespace screens::toolkit
