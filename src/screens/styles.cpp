/*
 * Builds the application's look: window options, the ImGui colour theme and metrics, the font
 * families, text helpers, and the column layouts the screens draw in. `install` applies the theme
 * at the current scale, loads the fonts, and sets `restyle` so a later scale change re-applies the
 * theme. `screen` and `top_screen` store the laid-out content height under the same id string;
 * `screen` reads it back to centre its content vertically on the next frame. `fit_to_screen` is
 * pure geometry that decides whether the window must shrink or move to fit the monitor.
 */
#include "screens/styles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/log.hpp"
#include "screens/assets.hpp"
#include "screens/icons.hpp"

namespace screens::styles {

toolkit::WindowOptions main_window() {
  return {
      .title = "Quorvelink",
      .inner_size = {420, 720},
      .min_inner_size = {420, kMinWindowHeight},
      .resizable = true,
      .centred = true,
      .icon_png = assets::logo_png(),
  };
}

namespace {

constexpr infra::log::Target kLog{"tollgate::screens::styles"};
// Font files larger than 32 MiB (32 << 20 bytes) are rejected by `read_file`.
constexpr std::uintmax_t kMaxFontFile = 32u << 20;

using toolkit::Align;
using toolkit::Family;
using toolkit::Role;
using toolkit::TextStyle;

ImVec4 v4(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

void apply_theme(float scale) {
  // Starts from a fresh dark preset on every call, restyle included, so `ScaleAllSizes` always
  // applies to unscaled sizes; scaling the live style again would compound.
  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);  // the dark base, then ours over it
  ImVec4* c = style.Colors;
  const ImVec4 clear(0, 0, 0, 0);
  c[ImGuiCol_Text] = v4(palette::text);
  c[ImGuiCol_TextDisabled] = v4(palette::muted);
  c[ImGuiCol_WindowBg] = v4(palette::background);  // panels
  c[ImGuiCol_ChildBg] = clear;
  c[ImGuiCol_PopupBg] = v4(palette::surface);  // pop-ups, tooltips: the window fill
  c[ImGuiCol_Border] = v4(palette::border);
  c[ImGuiCol_BorderShadow] = clear;  // no window shadow
  c[ImGuiCol_FrameBg] = v4(palette::raised);
  c[ImGuiCol_FrameBgHovered] = v4(palette::raised_hover);
  c[ImGuiCol_FrameBgActive] = v4(palette::raised);
  c[ImGuiCol_TitleBg] = v4(palette::surface);
  c[ImGuiCol_TitleBgActive] = v4(palette::surface);
  c[ImGuiCol_TitleBgCollapsed] = v4(palette::surface);
  c[ImGuiCol_MenuBarBg] = v4(palette::surface);
  c[ImGuiCol_ScrollbarBg] = clear;
  c[ImGuiCol_ScrollbarGrab] = v4(palette::raised_hover);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(palette::muted);
  c[ImGuiCol_ScrollbarGrabActive] = v4(palette::accent);
  c[ImGuiCol_CheckMark] = v4(palette::accent);
  c[ImGuiCol_SliderGrab] = v4(palette::accent);
  c[ImGuiCol_SliderGrabActive] = v4(palette::accent_pressed);
  c[ImGuiCol_Button] = v4(palette::raised);
  c[ImGuiCol_ButtonHovered] = v4(palette::raised_hover);
  c[ImGuiCol_ButtonActive] = v4(palette::raised);
  c[ImGuiCol_Header] = v4(palette::raised);
  c[ImGuiCol_HeaderHovered] = v4(palette::raised_hover);
  c[ImGuiCol_HeaderActive] = v4(palette::raised);
  c[ImGuiCol_Separator] = v4(palette::border);
  c[ImGuiCol_SeparatorHovered] = v4(palette::muted);
  c[ImGuiCol_SeparatorActive] = v4(palette::accent);
  c[ImGuiCol_ResizeGrip] = clear;
  c[ImGuiCol_ResizeGripHovered] = clear;
  c[ImGuiCol_ResizeGripActive] = clear;
  c[ImGuiCol_Tab] = v4(palette::raised);
  c[ImGuiCol_TabHovered] = v4(palette::raised_hover);
  c[ImGuiCol_TabActive] = v4(palette::raised_hover);
  c[ImGuiCol_TabUnfocused] = v4(palette::raised);
  c[ImGuiCol_TabUnfocusedActive] = v4(palette::raised);
  c[ImGuiCol_PlotLines] = v4(palette::accent);
  c[ImGuiCol_PlotHistogram] = v4(palette::accent);
  c[ImGuiCol_PlotHistogramHovered] = v4(palette::accent_hover);
  c[ImGuiCol_TextSelectedBg] = v4(palette::raised_hover);
  c[ImGuiCol_NavHighlight] = v4(palette::accent);

  style.WindowRounding = kRadius;
  style.ChildRounding = kRadius;
  style.FrameRounding = kRadius;
  style.PopupRounding = kRadius;
  style.GrabRounding = kRadius;
  style.TabRounding = kRadius;
  style.ScrollbarRounding = kRadius;
  style.WindowBorderSize = 1;
  style.ChildBorderSize = 1;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  style.ItemSpacing = ImVec2(8, 4);
  style.ItemInnerSpacing = ImVec2(8, 4);
  style.FramePadding = ImVec2(16, 12);  // button padding
  style.WindowPadding = ImVec2(8, 8);   // pop-ups and tooltips; panels set their own
  style.ScrollbarSize = 8;
  style.DisabledAlpha = 0.5f;
  // The sizes above are in points. Scaling them once here and then replacing the whole style makes
  // them match the current scale.
  style.ScaleAllSizes(scale);
  ImGui::GetStyle() = style;
}

// The platform's usual fallback fonts, first match wins.
std::vector<std::filesystem::path> system_font_candidates() {
#if defined(_WIN32)
  return {"C:\\Windows\\Fonts\\segoeui.ttf", "C:\\Windows\\Fonts\\arial.ttf"};
#else
  // Splits XDG_DATA_DIRS on ':' and skips empty entries, falling back to the usual default when
  // the variable is unset or empty. For example, "a::b:" yields "a" and "b".
  std::vector<std::string> dirs;
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string list = env != nullptr && *env != '\0' ? env : "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::filesystem::path> out;
  // Candidates are ordered by font first and directory second, so DejaVu in any directory is tried
  // before Liberation.
  for (const char* name : {"fonts/truetype/dejavu/DejaVuSans.ttf",
                           "fonts/truetype/liberation/LiberationSans-Regular.ttf"}) {
    for (const std::string& dir : dirs) out.push_back(std::filesystem::path(dir) / name);
  }
  return out;
#endif
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A filesystem error, an empty or oversized file, a failed open or a short read each yield none,
  // so that candidate is skipped.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size == 0 || size > kMaxFontFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
  return bytes;
}

// Read once per process; the font atlas refers to these bytes.
const std::vector<std::uint8_t>& system_font() {
  // The static is initialized on the first call. The first candidate that reads and passes
  // `font_data_usable` is kept; an empty vector means none was found.
  static const std::vector<std::uint8_t> bytes = [] {
    for (const auto& path : system_font_candidates()) {
      auto data = read_file(path);
      if (!data) continue;
      // The atlas's loader stops the process on data it cannot open.
      if (!toolkit::font_data_usable(*data)) {
        kLog.warn("system font unusable, skipped", {{"path", path.string()}});
        continue;
      }
      kLog.debug("system font loaded", {{"path", path.string()}});
      return std::move(*data);
    }
    kLog.info("no system font found; the embedded fonts are used alone");
    return std::vector<std::uint8_t>{};
  }();
  return bytes;
}

void install_fonts(toolkit::Ui& ui) {
  using toolkit::FontData;
  const FontData inter{"Inter", assets::inter_regular(), true};
  // Buttons carry provider names from the configuration, so Semibold covers
  // what Regular covers; figures in monospace are ours (the lists behind it
  // add the rest).
  const FontData inter_semibold{"Inter Semibold", assets::inter_semibold(), true};
  const FontData mono{"JetBrains Mono", assets::jetbrains_mono(), false};
  std::vector<FontData> proportional{inter};
  if (const auto& sys = system_font(); !sys.empty()) proportional.push_back(FontData{"system", sys, true});

  std::vector<FontData> semibold_list{inter_semibold};
  // Starting at `begin() + 1` skips Inter Regular, so Semibold falls back only to the system font,
  // while monospace falls back to the whole proportional list. With a system font this gives
  // semibold [Inter Semibold, system] and monospace [mono, Inter, system].
  semibold_list.insert(semibold_list.end(), proportional.begin() + 1, proportional.end());
  std::vector<FontData> monospace{mono};
  monospace.insert(monospace.end(), proportional.begin(), proportional.end());

  toolkit::Fonts& fonts = ui.fonts();
  fonts.set_family(Family::Proportional, proportional);
  fonts.set_family(Family::Semibold, semibold_list);
  fonts.set_family(Family::Monospace, monospace);
  // The sizes every screen uses; others are built the first time they are asked for.
  fonts.preload(Family::Proportional, kBody);
  fonts.preload(Family::Semibold, kButton);
  fonts.preload(Family::Semibold, kHeading);
}

}  // namespace

void install(toolkit::Ui& ui) {
  apply_theme(ui.scale());
  install_fonts(ui);
  // The lambda captures nothing and reads the scale from the Ui it is given, so it uses the scale
  // current at each call.
  ui.restyle = [](toolkit::Ui& u) { apply_theme(u.scale()); };
}

// ---- text ---------------------------------------------------------------------

ImRect heading(toolkit::Ui& ui, std::string_view text, Align align) {
  return ui.text(text, TextStyle{Family::Semibold, kHeading, palette::text, align, Role::Heading});
}

ImRect body(toolkit::Ui& ui, std::string_view text, Align align) {
  return ui.text(text, TextStyle{Family::Proportional, kBody, palette::text, align, Role::Text});
}

ImRect secondary(toolkit::Ui& ui, std::string_view text, Align align) {
  return ui.text(text, TextStyle{Family::Proportional, kBody, palette::muted, align, Role::Text});
}

ImFont* semibold(toolkit::Ui& ui, float size) { return ui.font(Family::Semibold, size); }

// ---- layout ---------------------------------------------------------------------

float column_width(float available_width) { return std::max(0.0f, std::min(available_width - 48, kMaxColumn)); }

void screen(toolkit::Ui& ui, const std::function<void()>& content) {
  const float width = column_width(ui.available_width());
  const ImGuiID id = ImGui::GetID("screen_content_height");
  // The height is known only after drawing, so centring uses the previous frame's value. On the
  // first frame it is absent and taken as 0: with 700 available, the first gap is 350, and after
  // measuring 400 the next gap is 150.
  const std::optional<float> previous = ui.temp<float>(id);
  const float space = std::max(12.0f, (ui.available_height() - previous.value_or(0)) * 0.5f);
  ui.space(toolkit::round_to_32nd(space));
  const float height = ui.column(width, content);
  // A change of more than half a point stores the new height and calls `request_discard` for the
  // frame drawn with the stale offset. Smaller changes are ignored, so jitter does not trigger a
  // discard on every frame.
  if (!previous || std::abs(height - *previous) > 0.5f) {
    ui.set_temp(id, height);
    ui.request_discard("screen content height changed");
  }
}

void top_screen(toolkit::Ui& ui, const std::function<void()>& content) {
  const float width = column_width(ui.available_width());
  const ImGuiID id = ImGui::GetID("screen_content_height");
  // Stores its height under the same id string as `screen`, so a switch to a centred screen starts
  // from a measured height.
  ui.set_temp(id, ui.column(width, content));
}

void intro(toolkit::Ui& ui, std::string_view title, std::string_view text) {
  // Indents by half of the width beyond 44 points, placing the mark drawn next in the middle.
  ui.indent_next((ui.available_width() - 44) * 0.5f);
  icons::logo_mark(ui);
  ui.space(16);
  heading(ui, title, Align::Center);
  ui.space(4);
  ui.text(text, TextStyle{Family::Proportional, kBody, palette::muted, Align::Center, Role::Text});
}

void pin_bottom(toolkit::Ui& ui, float height) {
  // Fills the space so a block `height` tall ends 24 points above the bottom, with a gap of at
  // least 8; for example, 600 available and height 200 gives 376.
  ui.space(toolkit::round_to_32nd(std::max(8.0f, ui.available_height() - height - 24)));
}

std::optional<Fitted> fit_to_screen(ImVec2 monitor_size, const ImRect& inner, std::optional<ImRect> outer) {
  // Keeps 72 points of the monitor height free. Without an outer rect, only an inner height above
  // that needs a new size, at least kMinWindowHeight: on an 800-point monitor, available is 728,
  // so an inner height of 900 becomes 728, with no new position.
  const float available = monitor_size.y - 72;
  const float inner_height = inner.GetHeight();
  if (!outer) {
    if (inner_height <= available) return std::nullopt;
    return Fitted{ImVec2(inner.GetWidth(), std::max(kMinWindowHeight, std::min(inner_height, available))),
                  std::nullopt};
  }
  const float decoration = outer->GetHeight() - inner_height;
  // Only a window whose top-left corner lies on the monitor is adjusted.
  const bool on_monitor = outer->Min.x >= 0 && outer->Min.x < monitor_size.x && outer->Min.y >= 0 &&
                          outer->Min.y < monitor_size.y;
  if (!on_monitor) return std::nullopt;
  // Nothing changes when both the bottom edge and the full height with decoration fit.
  if (outer->Max.y <= available && inner_height + decoration <= available) return std::nullopt;
  const float height = std::max(kMinWindowHeight, std::min(inner_height, available - decoration));
  // The height shrinks by the decoration and the window is centred vertically in the available
  // space. For example, available 728, decoration 30 and inner 900 give height 698 at y 0.
  const float y = std::max(0.0f, (available - (decoration + height)) * 0.5f);
  return Fitted{ImVec2(inner.GetWidth(), height), ImVec2(outer->Min.x, y)};
}

}  // namespace screens::styles
