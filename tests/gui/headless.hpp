// A headless ImGui context for the screen tests and benchmarks: no window and
// no GPU, the application's styles installed and its font atlas built, so
// that frames lay out and draw as the window would.
#pragma once

#include <imgui.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "screens/styles.hpp"
#include "screens/toolkit.hpp"

namespace gui_test {

// An ImGui key and the index in `KeysDown` a test presses it with.
using KeyMapping = std::pair<ImGuiKey, int>;

// Creates the context for a display of `points` at `scale` and returns the
// toolkit drawing into it; end it with `stop_headless`.
inline std::unique_ptr<screens::toolkit::Ui> start_headless(ImVec2 points, float scale = 1,
                                                           std::initializer_list<KeyMapping> keys = {}) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(points.x * scale, points.y * scale);
  for (const auto& [key, index] : keys) io.KeyMap[key] = index;
  auto ui = std::make_unique<screens::toolkit::Ui>();
  ui->set_scale(scale);
  screens::styles::install(*ui);
  ui->fonts().rebuild_if_needed(scale);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  return ui;
}

inline void stop_headless(std::unique_ptr<screens::toolkit::Ui>& ui) {
  ui.reset();
  ImGui::DestroyContext();
}

// One layout pass of `draw`, `dt` seconds after the previous one; true when
// it asked to be laid out again (the pass is then dropped, else rendered).
inline bool pass(screens::toolkit::Ui& ui, float dt, const std::function<void()>& draw) {
  ImGui::GetIO().DeltaTime = dt;
  if (ui.fonts().rebuild_if_needed(ui.scale())) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ImGui::NewFrame();
  ui.begin_pass();
  draw();
  const bool again = ui.end_pass(true);
  if (again) {
    ImGui::EndFrame();
  } else {
    ImGui::Render();
  }
  return again;
}

// The control or text the last frame reported under `label` (of `role`, when given).
inline const screens::toolkit::A11yNode* find_node(const screens::toolkit::Ui& ui, const std::string& label,
                                                   std::optional<screens::toolkit::Role> role = std::nullopt) {
  for (const auto& n : ui.accessibility_nodes()) {
    if (n.label == label && (!role || n.role == *role)) return &n;
  }
  return nullptr;
}

}  // namespace gui_test
