/*
 * Implements the immediate-mode toolkit over Dear ImGui: a font cache keyed by family and
 * quarter-point size, text layout, stacked panels, and controls with their own keyboard focus and
 * screen-reader activation, all measured in logical points times `scale_`. Each pass runs
 * begin_pass, the screen's layout and end_pass, which handles Tab focus and either asks for the
 * pass to be laid out again or publishes the accessibility nodes collected during it. `presented`
 * logs those nodes when tracing is on. Repaint requests are merged to the earliest deadline and
 * handed out by take_repaint_delay.
 */
#include "screens/toolkit.hpp"

#include <imgui_freetype.h>
#include <stb_image.h>  // the implementation is Debian's libstb

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "infra/log.hpp"

namespace screens::toolkit {
namespace {

constexpr infra::log::Target kLog{"tollgate::screens::toolkit"};

constexpr double kTooltipDelay = 0.5;  // seconds of hover before a tooltip shows
// About one frame at 60 Hz; an animation asks to be repainted this soon until it reaches its
// target.
constexpr auto kAnimationFrame = std::chrono::milliseconds(16);

// Latin, general punctuation (dashes, ellipsis, quotes), currency, arrows.
constexpr ImWchar kBasicRanges[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2190, 0x21FF, 0,
};
// The above plus Greek and Cyrillic: names and texts from outside.
constexpr ImWchar kWideRanges[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF,
    0x2000, 0x206F, 0x20A0, 0x20CF, 0x2190, 0x21FF, 0,
};

int quarter_points(float points) { return static_cast<int>(std::lround(points * 4)); }

}  // namespace

// ---- fonts -----------------------------------------------------------------------

void Fonts::set_family(Family family, std::vector<FontData> files) {
  // Replacing a family's files does not clear `built_`; the forced rebuild rebuilds every built
  // key from the new files.
  families_[family] = std::move(files);
  // Zeroing the built scale makes rebuild_if_needed see a scale change as well as the dirty flag.
  built_scale_ = 0;  // everything again
  dirty_ = true;
}

// Queues a size for the next rebuild; keys that are already built or already queued are not added
// again.
void Fonts::preload(Family family, float points) {
  const Key key{family, quarter_points(points)};
  if (!built_.contains(key) && std::find(wanted_.begin(), wanted_.end(), key) == wanted_.end()) {
    wanted_.push_back(key);
    dirty_ = true;
  }
}

ImFont* Fonts::get(Family family, float points) {
  const Key key{family, quarter_points(points)};
  if (const auto it = built_.find(key); it != built_.end()) return it->second;
  preload(family, points);
  // Until the next frame: the nearest size of the family, else any font.
  ImFont* best = nullptr;
  int best_distance = 0;
  for (const auto& [k, font] : built_) {
    // The distance is the size gap in quarter points plus 1000 for another family. Asked for
    // Semibold 56 with Semibold 48 and Proportional 56 built, the distances are 8 and 1000, so
    // Semibold 48 is returned.
    const int distance = std::abs(k.second - key.second) + (k.first == family ? 0 : 1000);
    if (best == nullptr || distance < best_distance) {
      best = font;
      best_distance = distance;
    }
  }
  // Before the first build nothing is in `built_`, so ImGui's current font is used.
  return best != nullptr ? best : ImGui::GetFont();
}

// Returns true only when the atlas was cleared and built again; an unchanged scale with nothing
// queued returns false at once.
bool Fonts::rebuild_if_needed(float scale) {
  if (!dirty_ && scale == built_scale_) return false;
  if (families_.empty()) {  // nothing installed: the back-end adds its own default
    built_scale_ = scale;
    dirty_ = false;
    return false;
  }
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // The library defaults to stb_truetype; FreeType renders small text better.
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;

  const auto started = std::chrono::steady_clock::now();
  // Previously built keys are included, so a rebuild keeps every size ever asked for and adds the
  // queued ones.
  std::vector<Key> keys = wanted_;
  for (const auto& [k, font] : built_) keys.push_back(k);
  // Sorting by (rank, key) puts the 14-point proportional body font first, since ImGui treats the
  // first font added as the default.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // The body text style first: the first font is the toolkit's default.
    const auto rank = [](const Key& k) { return k == Key{Family::Proportional, 56} ? 0 : 1; };
    return std::pair(rank(a), a) < std::pair(rank(b), b);
  });
  // unique needs the sorted order and drops any key listed twice.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  // Clearing the atlas frees every font, so the pointers in `built_` are dropped with it.
  atlas->Clear();
  built_.clear();
  for (const Key& key : keys) {
    const auto fam = families_.find(key.first);
    // A key whose family has no files is skipped; it stays unbuilt and `get` keeps falling back
    // for it.
    if (fam == families_.end() || fam->second.empty()) continue;
    // Pixel size is points times scale: key 56 (14 points) at scale 2 gives 28 pixels.
    const float pixels = key.second / 4.0f * scale;
    ImFont* font = nullptr;
    // The first file creates the font and each later file merges into it, supplying glyphs the
    // earlier files lack, in list order.
    bool merge = false;
    for (const FontData& file : fam->second) {
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // embedded or kept by its owner
      cfg.OversampleH = 1;               // FreeType ignores oversampling
      cfg.OversampleV = 1;
      cfg.PixelSnapH = true;
      cfg.MergeMode = merge;
      std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.2fpt", file.name.c_str(), key.second / 4.0);
      // ImGui takes a non-const pointer; with FontDataOwnedByAtlas off, each FontData's bytes must
      // stay alive while the atlas may build from them.
      ImFont* f = atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(file.bytes.data()),
                                              static_cast<int>(file.bytes.size()), pixels, &cfg,
                                              file.wide_ranges ? kWideRanges : kBasicRanges);
      // Only the font created by the first file is recorded; merged files add no entry.
      if (!merge) font = f;
      merge = true;
    }
    if (font != nullptr) built_[key] = font;
  }
  if (built_.empty() || !atlas->Build()) {
    // Only reachable with unusable font data: fall back to the built-in font
    // rather than stopping.
    kLog.error("font atlas could not be built; using the built-in font");
    atlas->Clear();
    built_.clear();
    ImFontConfig cfg;
    // The built-in font is sized at 13 pixels times scale.
    cfg.SizePixels = std::round(13 * scale);
    ImFont* f = atlas->AddFontDefault(&cfg);
    atlas->Build();
    // Every requested key maps to that one font, so `get` finds all of them and stops queueing
    // sizes.
    for (const Key& key : keys) built_[key] = f;
  }
  // The queue is cleared only after the build, including after the fallback.
  wanted_.clear();
  built_scale_ = scale;
  dirty_ = false;
  int glyphs = 0;
  for (const ImFont* f : atlas->Fonts) glyphs += f->Glyphs.Size;
  kLog.debug("fonts built",
             {{"fonts", built_.size()},
              {"glyphs", glyphs},
              {"atlas", std::to_string(atlas->TexWidth) + "x" + std::to_string(atlas->TexHeight)},
              {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()}});
  return true;
}

// Creates a throwaway FreeType library and asks it to open face 0 of the bytes. True only if that
// open succeeds; the glyphs it contains are not checked.
bool font_data_usable(std::span<const std::uint8_t> bytes) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return false;
  FT_Face face = nullptr;
  const bool ok = FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0;
  if (ok) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ok;
}

// ---- accessibility -------------------------------------------------------------

std::string_view role_name(Role role) {
  switch (role) {
    case Role::Button: return "button";
    case Role::Switch: return "switch";
    case Role::Link: return "link";
    case Role::ComboBox: return "combo_box";
    case Role::ListItem: return "list_item";
    case Role::Heading: return "heading";
    case Role::Text: return "text";
    case Role::Image: return "image";
    case Role::Spinner: return "spinner";
    case Role::ProgressBar: return "progress_bar";
    case Role::Tooltip: return "tooltip";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// Rectangles are compared after rounding to whole pixels, so subpixel jitter does not count as a
// change when `presented` decides whether to trace again.
bool A11yNode::operator==(const A11yNode& o) const {
  const auto same = [](const ImRect& a, const ImRect& b) {
    return std::lround(a.Min.x) == std::lround(b.Min.x) && std::lround(a.Min.y) == std::lround(b.Min.y) &&
           std::lround(a.Max.x) == std::lround(b.Max.x) && std::lround(a.Max.y) == std::lround(b.Max.y);
  };
  return role == o.role && label == o.label && same(rect, o.rect) && enabled == o.enabled &&
         focused == o.focused && checked == o.checked && id == o.id && interactive == o.interactive &&
         description == o.description;
}

// ---- region --------------------------------------------------------------------

Region::Region() : list_(ImGui::GetWindowDrawList()), first_vertex_(list_->VtxBuffer.Size) {}

// Scales the alpha of every vertex added since this Region was constructed; alpha is clamped to
// 0..1 and 1 changes nothing.
void Region::fade(float alpha) {
  alpha = std::clamp(alpha, 0.0f, 1.0f);
  if (alpha >= 1) return;
  for (int i = first_vertex_; i < list_->VtxBuffer.Size; ++i) {
    ImU32& c = list_->VtxBuffer[i].col;
    const ImU32 a = (c >> IM_COL32_A_SHIFT) & 0xFF;
    // The +0.5 rounds: alpha 255 at 0.5 gives 127.5 + 0.5, which truncates to 128.
    c = (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a * alpha + 0.5f) << IM_COL32_A_SHIFT);
  }
}

// Moves the same vertices toward or away from `centre`; colours and anything drawn before the
// Region are untouched.
void Region::scale(ImVec2 centre, float factor) {
  if (factor == 1) return;
  for (int i = first_vertex_; i < list_->VtxBuffer.Size; ++i) {
    ImVec2& p = list_->VtxBuffer[i].pos;
    p.x = centre.x + (p.x - centre.x) * factor;
    p.y = centre.y + (p.y - centre.y) * factor;
  }
}

// ---- Ui --------------------------------------------------------------------------

Ui::Ui() {
  const char* trace = std::getenv(kA11yTraceEnv);
  // Tracing is on unless the variable is unset, empty or exactly "0".
  trace_ = trace != nullptr && *trace != '\0' && std::string_view(trace) != "0";
}

Ui::~Ui() = default;

double Ui::time() const { return ImGui::GetTime(); }

// Focus (focus_id_), the tooltip timer and animations survive from pass to pass; only what a pass
// collects is reset. Clearing window_ makes `window()` query the back end again once per pass.
void Ui::begin_pass() {
  nodes_.clear();
  focus_order_.clear();
  clicked_control_ = false;
  discard_requested_ = false;
  tooltip_seen_ = false;
  bottom_used_ = 0;
  top_used_ = 0;
  window_.reset();
}

// Returns true when this pass should be thrown away and laid out again. That happens only when a
// discard was requested and may_discard allows it, and then the frame counter is not advanced and
// the nodes are not published.
bool Ui::end_pass(bool may_discard) {
  process_focus_keys();
  // No tooltip was hovered this pass, so the next hovered one starts its delay afresh.
  if (!tooltip_seen_) tooltip_id_ = 0;
  // Fonts queued during this pass are built before a later frame, so a repaint is requested to
  // show them.
  if (fonts_.pending()) request_repaint();
  if (discard_requested_ && may_discard) {
    kLog.debug("frame laid out again", {{"reason", discard_reason_}});
    return true;
  }
  ++frame_;
  publish_nodes();
  // Activations that no drawn control matched this pass are dropped so they cannot fire later.
  activations_.clear();  // for controls no longer drawn
  return false;
}

void Ui::request_repaint_after(std::chrono::steady_clock::duration delay) {
  const auto at = std::chrono::steady_clock::now() + delay;
  // Only the earliest deadline is kept: asking for 33 ms and then 16 ms leaves the 16 ms one.
  if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
}

std::optional<std::chrono::steady_clock::duration> Ui::take_repaint_delay() {
  if (!repaint_at_) return std::nullopt;
  // A deadline already passed gives zero, never a negative delay; the request is cleared once
  // taken.
  const auto delay = std::max<std::chrono::steady_clock::duration>(
      std::chrono::steady_clock::duration::zero(), *repaint_at_ - std::chrono::steady_clock::now());
  repaint_at_.reset();
  return delay;
}

void Ui::request_discard(std::string_view reason) {
  discard_requested_ = true;
  // Only the latest reason is kept; it is logged when the pass is discarded.
  discard_reason_ = std::string(reason);
}

// ---- text ---------------------------------------------------------------------

namespace {

struct Line {
  const char* begin;
  const char* end;
  float width;
};

// Breaks `text` into lines no wider than `wrap` pixels (at spaces where it can)
// and at line feeds.
std::vector<Line> layout_lines(ImFont* font, std::string_view text, float wrap) {
  // Empty text, or an empty paragraph between two line feeds, yields one empty line, so the block
  // always has at least one line. A wrap of 0 or less disables wrapping.
  std::vector<Line> lines;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  const float size = font->FontSize;
  while (true) {
    const char* para_end = std::find(p, end, '\n');
    if (p == para_end) lines.push_back({p, p, 0});
    while (p < para_end) {
      // CalcWordWrapPositionA is called at scale 1, so `wrap` is in the font's built pixel size.
      const char* cut = wrap > 0 ? font->CalcWordWrapPositionA(1.0f, p, para_end, wrap) : para_end;
      if (cut == p) {  // a single over-long glyph still takes a line
        unsigned int c = 0;
        // ImTextCharFromUtf8 returns the bytes it decoded; the max with 1 guarantees progress even
        // on a bad byte.
        cut = p + std::max(1, ImTextCharFromUtf8(&c, p, para_end));
      }
      // Spaces and tabs at the end of a line are left out of its measured width, and the loop
      // below skips those starting the next line.
      const char* trimmed = cut;
      while (trimmed > p && (trimmed[-1] == ' ' || trimmed[-1] == '\t')) --trimmed;
      lines.push_back({p, trimmed, font->CalcTextSizeA(size, FLT_MAX, 0, p, trimmed).x});
      p = cut;
      while (p < para_end && (*p == ' ' || *p == '\t')) ++p;
    }
    if (para_end == end) break;
    // Skips the line feed itself and starts the next paragraph.
    p = para_end + 1;
  }
  return lines;
}

}  // namespace

// Returns pixels at the asked size even while only another size is built, since CalcTextSizeA
// scales to `size`.
float Ui::text_width(std::string_view text, Family family, float points) {
  ImFont* f = font(family, points);
  const float size = px(points);
  return f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

void Ui::paint_text(ImDrawList* painter, ImVec2 pos, std::string_view text, Family family, float points,
                    ImU32 colour) {
  ImFont* f = font(family, points);
  painter->AddText(f, px(points), pos, colour, text.data(), text.data() + text.size());
}

ImRect Ui::text(std::string_view text, const TextStyle& style) {
  ImFont* f = font(style.family, style.size);
  const float size = px(style.size);
  const float avail = ImGui::GetContentRegionAvail().x;
  // Lay out with the font at its built size, then scale to the asked one
  // (they differ only in the frame before a new size is built).
  const float ratio = f->FontSize > 0 ? size / f->FontSize : 1;
  const std::vector<Line> lines = layout_lines(f, text, avail / ratio);
  float width = 0;
  for (const Line& l : lines) width = std::max(width, l.width * ratio);
  // Lines are exactly one font size apart, with no extra leading.
  const float line_height = size;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // A left-aligned block is as wide as its longest line; centred and right-aligned blocks reserve
  // the whole available width.
  const float block_width = style.align == Align::Left ? width : avail;
  // Height is the number of lines times the line height; for empty text that is one line.
  const ImRect rect(start, ImVec2(start.x + block_width, start.y + line_height * lines.size()));
  ImGui::ItemSize(rect.GetSize());
  ImDrawList* painter = ImGui::GetWindowDrawList();
  float y = start.y;
  for (const Line& l : lines) {
    float x = start.x;
    if (style.align == Align::Center) x += (avail - l.width * ratio) * 0.5f;
    if (style.align == Align::Right) x += avail - l.width * ratio;
    painter->AddText(f, size, ImVec2(std::round(x), y), style.colour, l.begin, l.end);
    y += line_height;
  }
  ImRect text_rect = rect;
  if (style.align == Align::Center) {
    // For centred text the returned and reported rectangle covers just the text, not the whole
    // row; right-aligned text keeps the full width.
    text_rect.Min.x = start.x + (avail - width) * 0.5f;
    text_rect.Max.x = text_rect.Min.x + width;
  }
  node(style.role, text, text_rect);
  return text_rect;
}

// ---- layout -------------------------------------------------------------------------

float Ui::available_width() const { return ImGui::GetContentRegionAvail().x / scale_; }
// Converts ImGui's pixel measure to points.
float Ui::available_height() const { return ImGui::GetContentRegionAvail().y / scale_; }

void Ui::space(float points) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Moves the cursor down without adding an item.
  w->DC.CursorPos.y += px(points);
  // Raising CursorMaxPos makes the gap count in the window's and the group's measured content
  // size.
  w->DC.CursorMaxPos.y = std::max(w->DC.CursorMaxPos.y, w->DC.CursorPos.y);
}

void Ui::indent_next(float points) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // ImGui resets x to the indent when the next item ends its line, so the shift applies to one
  // item.
  w->DC.CursorPos.x += px(points);
}

// Reserves a pixel rectangle of the given point size at the cursor and advances the layout past
// it.
ImRect Ui::allocate(ImVec2 size_points) {
  const ImVec2 size = px(size_points);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::ItemSize(size);
  return ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
}

float Ui::column(float width_points, const std::function<void()>& content) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float avail = ImGui::GetContentRegionAvail().x;
  // The width is clamped to 0..available, so a narrow window gets a column as wide as the window.
  const float width = std::max(0.0f, std::min(px(width_points), avail));
  // The column is centred and its left edge rounded to a whole pixel: 800 pixels available and 372
  // points at scale 1 give a left edge 214 pixels in.
  const float x0 = std::round(w->DC.CursorPos.x + (avail - width) * 0.5f);

  const ImVec1 saved_indent = w->DC.Indent;
  const ImRect saved_work = w->WorkRect;
  const ImRect saved_content = w->ContentRegionRect;
  // ImGui adds the window position and column offset back when it starts a new line, so the indent
  // is stored relative to them to land lines on x0.
  w->DC.Indent.x = x0 - w->Pos.x - w->DC.ColumnsOffset.x;
  w->DC.CursorPos.x = x0;
  // Narrowing WorkRect and ContentRegionRect makes wrapping and GetContentRegionAvail inside
  // `content` see the column width.
  w->WorkRect.Max.x = x0 + width;
  w->ContentRegionRect.Max.x = x0 + width;
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  // The window's layout state is restored after the group so later items use the full width again.
  w->DC.Indent = saved_indent;
  w->WorkRect = saved_work;
  w->ContentRegionRect = saved_content;
  // The group's height, returned in points.
  return ImGui::GetItemRectSize().y / scale_;
}

// ---- panels ----------------------------------------------------------------------

namespace {
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;
}

void Ui::top_panel(std::string_view id, float height_points, const std::function<void()>& content) {
  const ImGuiIO& io = ImGui::GetIO();
  const std::string name = "##" + std::string(id);
  // The height is clamped to what is left of the display below earlier top panels, never below 0.
  const float height = std::min(px(height_points), std::max(0.0f, io.DisplaySize.y - top_used_));
  ImGui::SetNextWindowPos(ImVec2(0, top_used_));
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin(name.c_str(), nullptr, kPanelFlags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);
  content();
  ImGui::End();
  // top_used_ is in pixels and stacks the next top panel and the central panel below this one.
  top_used_ += height;
}

void Ui::bottom_panel(std::string_view id, const std::function<void()>& content) {
  const ImGuiIO& io = ImGui::GetIO();
  const std::string name = "##" + std::string(id);
  const ImGuiID key = ImHashStr(name.c_str());
  const float margin = px(8);
  // The height is the one measured in the previous pass, kept in temporary storage under the
  // hashed name; the first pass guesses 48 points.
  const float height = temp<float>(key).value_or(px(48));
  ImGui::SetNextWindowPos(ImVec2(0, io.DisplaySize.y - bottom_used_ - height));
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin(name.c_str(), nullptr, kPanelFlags | ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleVar(3);
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // A one-pixel line in the border colour along the panel's top edge.
  w->DrawList->AddLine(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y), ImGui::GetColorU32(ImGuiCol_Border), px(1));
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  // Measured height is the content group plus the padding on both sides.
  const float measured = ImGui::GetItemRectSize().y + 2 * margin;
  ImGui::End();
  // A change of more than half a pixel stores the new height and asks for the pass to be laid out
  // again. Without the discard this pass would show the panel at the stale height.
  if (std::abs(measured - height) > px(0.5f)) {
    set_temp(key, measured);
    request_discard("bottom panel height changed");
  }
  // The height this pass used, not the new measurement, is what the central panel leaves room for.
  bottom_used_ += height;
}

void Ui::central_panel(const std::function<void()>& content) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, top_used_));
  // The central panel fills what the top and bottom panels left, so it must be laid out after
  // both.
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, std::max(0.0f, io.DisplaySize.y - top_used_ - bottom_used_)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##central", nullptr, kPanelFlags);
  ImGui::PopStyleVar(3);
  content();
  ImGui::End();
}

// ---- controls ------------------------------------------------------------------------

Response Ui::control(ImGuiID id, const ImRect& rect, Role role, std::string_view label,
                     std::optional<bool> checked) {
  Response r;
  r.id = id;
  r.rect = rect;
  r.enabled = enabled();
  // ItemAdd registers the rectangle so ImGui can hover-test and clip it even when the control is
  // disabled.
  ImGui::ItemAdd(rect, id);
  if (r.enabled) {
    bool hovered = false, held = false;
    // NoNavFocus keeps ImGui's own navigation out; keyboard focus here is focus_id_.
    const bool clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held, ImGuiButtonFlags_NoNavFocus);
    r.hovered = hovered;
    r.pressed = held;
    r.clicked = clicked;
    // A mouse click moves focus to this control without showing the ring. clicked_control_ stops
    // process_focus_keys from clearing that focus as a click on empty space.
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
      focus_id_ = id;
      focus_visible_ = false;
      clicked_control_ = true;
    }
    // Drawing order is Tab order, and disabled controls are left out of it.
    focus_order_.push_back(id);
    r.has_focus = focus_id_ == id;
    // Enter, keypad Enter or Space on the focused control count as a click and show the ring.
    if (r.has_focus && (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter) ||
                        key_pressed(ImGuiKey_Space))) {
      r.clicked = true;
      focus_visible_ = true;
    }
    // Ids queued by `activate` are matched here and consumed once.
    if (const auto asked = std::find(activations_.begin(), activations_.end(), id); asked != activations_.end()) {
      // A screen reader's click: the control takes the focus as with the mouse.
      activations_.erase(asked);
      r.clicked = true;
      focus_id_ = id;
      r.has_focus = true;
    }
    if (held && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
      r.dragged = true;
      r.drag_delta = ImGui::GetIO().MouseDelta;
    }
    // A release counts as the end of a drag only if the mouse moved while held.
    r.drag_released = ImGui::IsItemDeactivated() && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                      ImGui::GetIO().MouseDragMaxDistanceSqr[0] > 0;
    if (hovered) pointing_hand();
  }
  // Only keyboard-visible focus scrolls its control into view; mouse focus does not.
  if (r.has_focus && focus_visible_) scroll_into_view(rect);
  // Controls scrolled fully out of a scroll area get no accessibility node.
  if (const auto shown = visible_part(rect)) {
    nodes_.push_back(A11yNode{role, std::string(label), *shown, r.enabled, r.has_focus, checked, id, true, {}});
  }
  return r;
}

void Ui::node(Role role, std::string_view label, const ImRect& rect) {
  if (const auto shown = visible_part(rect)) {
    // Passive nodes carry id 0 and are marked non-interactive, so describe_control and
    // describe_buttons_since skip them.
    nodes_.push_back(A11yNode{role, std::string(label), *shown, enabled(), false, std::nullopt, 0, false, {}});
  }
}

std::optional<ImRect> Ui::visible_part(const ImRect& rect) const {
  // Inside a scroll area only what is scrolled into view is on screen;
  // elsewhere the whole rectangle is reported, overflow included.
  const ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Outside child windows nothing is clipped, and overflow is reported too.
  if ((w->Flags & ImGuiWindowFlags_ChildWindow) == 0) return rect;
  ImRect shown = rect;
  shown.Min.y = std::max(shown.Min.y, w->ClipRect.Min.y);
  shown.Max.y = std::min(shown.Max.y, w->ClipRect.Max.y);
  // Only vertical clipping is applied; a rectangle fully above or below the visible area yields
  // nothing.
  if (shown.Max.y <= shown.Min.y) return std::nullopt;
  return shown;
}

void Ui::scroll_into_view(const ImRect& rect) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if ((w->Flags & ImGuiWindowFlags_ChildWindow) == 0) return;
  if (rect.Min.y >= w->ClipRect.Min.y && rect.Max.y <= w->ClipRect.Max.y) return;
  // KeepVisibleEdgeY scrolls just far enough to bring the near edge in; the repaint shows the new
  // scroll position.
  ImGui::ScrollToRect(w, rect, ImGuiScrollFlags_KeepVisibleEdgeY);
  request_repaint();
}

void Ui::describe(std::string_view description) {
  // Attaches to whichever node was pushed last, control or text.
  if (!nodes_.empty()) nodes_.back().description = std::string(description);
}

// `from` is a node index taken before a group of controls; only buttons that still lack a
// description get this one.
void Ui::describe_buttons_since(std::size_t from, std::string_view description) {
  for (std::size_t i = from; i < nodes_.size(); ++i) {
    A11yNode& n = nodes_[i];
    if (n.interactive && n.role == Role::Button && n.description.empty()) n.description = std::string(description);
  }
}

void Ui::activate(ImGuiID id) {
  // An id of 0 is not queued, but a repaint is still requested; a queued id fires in `control`
  // during the next pass.
  if (id != 0) activations_.push_back(id);
  request_repaint();
}

void Ui::focus_control(ImGuiID id) {
  if (id == 0) return;
  // Programmatic focus shows the ring, as keyboard focus does.
  focus_id_ = id;
  focus_visible_ = true;
  request_repaint();
}

// Guards nest through disabled_depth_; a guard made with false touches nothing, neither on entry
// nor on exit.
Ui::Disabled::Disabled(Ui& ui, bool disabled) : ui_(ui), active_(disabled) {
  if (active_) {
    ++ui_.disabled_depth_;
    ImGui::BeginDisabled(true);
  }
}

Ui::Disabled::~Disabled() {
  if (active_) {
    ImGui::EndDisabled();
    --ui_.disabled_depth_;
  }
}

bool Ui::key_pressed(ImGuiKey key) const {
  // A negative index means the key has no mapping, which counts as not pressed.
  const int index = ImGui::GetKeyIndex(key);
  return index >= 0 && ImGui::IsKeyPressed(index);
}

void Ui::process_focus_keys() {
  const ImGuiIO& io = ImGui::GetIO();
  // Any left or right click hides the ring, and a click that hit no control also drops focus.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    focus_visible_ = false;
    if (!clicked_control_) focus_id_ = 0;
  }
  const auto current = std::find(focus_order_.begin(), focus_order_.end(), focus_id_);
  // Focus on a control not drawn this pass is dropped.
  if (current == focus_order_.end()) focus_id_ = 0;  // its control is gone
  // Ctrl+Tab and Alt+Tab are left alone, as is Tab when no control takes focus.
  if (!key_pressed(ImGuiKey_Tab) || io.KeyCtrl || io.KeyAlt || focus_order_.empty()) return;
  // Text fields handle Tab themselves.
  if (io.WantTextInput) return;
  const auto n = static_cast<std::ptrdiff_t>(focus_order_.size());
  std::ptrdiff_t next = 0;
  // With no focus, Tab goes to the first control and Shift+Tab to the last.
  if (current == focus_order_.end()) {
    next = io.KeyShift ? n - 1 : 0;
  } else {
    const std::ptrdiff_t i = current - focus_order_.begin();
    // Wraps both ways: with 3 controls, Shift+Tab from index 0 gives ((-1 % 3) + 3) % 3 = 2.
    next = ((io.KeyShift ? i - 1 : i + 1) % n + n) % n;
  }
  focus_id_ = focus_order_[static_cast<std::size_t>(next)];
  focus_visible_ = true;
  request_repaint();
}

// ---- tooltip, clipboard, cursor ----------------------------------------------------

void Ui::tooltip(const Response& r, std::string_view text) {
  // Unhovered controls still get the text as their description.
  if (r.hovered) {
    tooltip_for(r.id, r.rect, text);
  } else {
    describe_control(r.id, text);
  }
}

void Ui::describe_control(ImGuiID id, std::string_view text) {
  // Searches from the newest node, so the control drawn just before wins, and an existing
  // description is not replaced.
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if (it->id == id && it->interactive) {
      if (it->description.empty()) it->description = std::string(text);
      return;
    }
  }
}

void Ui::tooltip_for(ImGuiID id, const ImRect& rect, std::string_view text) {
  // What the tooltip says describes its control, hovered or not.
  describe_control(id, text);
  if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) ||
      !ImGui::IsMouseHoveringRect(rect.Min, rect.Max)) {
    return;
  }
  tooltip_seen_ = true;
  const double now = time();
  // Moving to another control restarts the delay.
  if (tooltip_id_ != id) {
    tooltip_id_ = id;
    tooltip_since_ = now;
  }
  const double waited = now - tooltip_since_;
  // Before the delay ends a repaint is scheduled for the remaining time so the tooltip appears
  // without mouse motion: after 0.2 seconds the repaint comes 0.3 seconds later.
  if (waited < kTooltipDelay) {
    request_repaint_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kTooltipDelay - waited)));
    return;
  }
  ImGui::BeginTooltip();
  // Tooltip text wraps at 280 points.
  ImGui::PushTextWrapPos(px(280));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
  node(Role::Tooltip, text, rect);
}

// The copy supplies the terminating null that ImGui's clipboard call needs.
void Ui::copy_text(std::string_view text) { ImGui::SetClipboardText(std::string(text).c_str()); }

void Ui::pointing_hand() { ImGui::SetMouseCursor(ImGuiMouseCursor_Hand); }

// ---- animation -----------------------------------------------------------------------

float Ui::animate(ImGuiID id, float target, float seconds) {
  const double now = time();
  const auto it = anims_.find(id);
  if (it == anims_.end()) {
    anims_[id] = Anim{target, target, now};
    return target;
  }
  Anim& a = it->second;
  const auto value_at = [&](double t) {
    // A zero or negative duration jumps straight to the target.
    if (seconds <= 0) return a.to;
    const double f = std::clamp((t - a.start) / seconds, 0.0, 1.0);
    return static_cast<float>(a.from + (a.to - a.from) * f);
  };
  if (a.to != target) {
    a.from = value_at(now);
    a.to = target;
    a.start = now;
  }
  const float v = value_at(now);
  // Repaints keep coming about every 16 ms until the value reaches its target.
  if (v != a.to) request_repaint_after(kAnimationFrame);
  return v;
}

// ---- textures ---------------------------------------------------------------------------

std::optional<ImTextureID> Ui::texture(std::string_view name, std::span<const std::uint8_t> png) {
  const std::string key(name);
  // Results are cached by name, so each image is decoded and uploaded at most once; failures are
  // cached as an empty id.
  if (const auto it = textures_.find(key); it != textures_.end()) return it->second;
  // Without an upload function nothing is cached, and later calls try again.
  if (!backend_.upload_texture) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  // The last argument forces 4 channels (RGBA) whatever the file holds.
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) {
    kLog.error("image could not be decoded", {{"name", name}});
    textures_[key] = ImTextureID{};
    return std::nullopt;
  }
  const ImTextureID id = backend_.upload_texture(pixels, w, h);
  stbi_image_free(pixels);
  textures_[key] = id;
  return id;
}

// ---- window ---------------------------------------------------------------------------------

const WindowInfo& Ui::window() {
  // Queried once per pass, since begin_pass clears window_, and converted from pixels to points; a
  // scale of 0 is treated as 1.
  if (!window_) {
    WindowInfo info = backend_.query_window ? backend_.query_window() : WindowInfo{};
    const float s = scale_ > 0 ? scale_ : 1;
    const auto to_points = [s](ImRect r) { return ImRect(r.Min.x / s, r.Min.y / s, r.Max.x / s, r.Max.y / s); };
    if (info.monitor_size) info.monitor_size = ImVec2(info.monitor_size->x / s, info.monitor_size->y / s);
    info.inner = to_points(info.inner);
    if (info.outer) info.outer = to_points(*info.outer);
    window_ = info;
  }
  return *window_;
}

void Ui::set_inner_size(ImVec2 points) {
  // Points are converted to pixels for the back end; without the back-end function nothing
  // happens.
  if (backend_.set_inner_size) backend_.set_inner_size(px(points));
}

void Ui::set_outer_position(ImVec2 points) {
  if (backend_.set_outer_position) backend_.set_outer_position(px(points));
}

// ---- accessibility trace -------------------------------------------------------------------

void Ui::publish_nodes() { shown_nodes_.swap(nodes_); }

void Ui::presented() {
  // Logs only with the trace variable set and debug logging on.
  if (!trace_ || !kLog.enabled(infra::log::Level::Debug)) return;
  // An unchanged node list with unchanged ring visibility is not logged again.
  if (shown_nodes_ == traced_nodes_ && focus_visible_ == traced_focus_visible_) return;
  traced_nodes_ = shown_nodes_;
  traced_focus_visible_ = focus_visible_;
  kLog.debug("a11y.frame", {{"frame", frame_}, {"nodes", shown_nodes_.size()}, {"focus_visible", focus_visible_}});
  for (std::size_t i = 0; i < shown_nodes_.size(); ++i) {
    const A11yNode& n = shown_nodes_[i];
    const long x = std::lround(n.rect.Min.x), y = std::lround(n.rect.Min.y);
    const long w = std::lround(n.rect.GetWidth()), h = std::lround(n.rect.GetHeight());
    const std::string_view checked = !n.checked ? "none" : (*n.checked ? "true" : "false");
    kLog.debug("a11y.node", {{"frame", frame_},
                             {"index", i},
                             {"role", role_name(n.role)},
                             {"label", n.label},
                             {"x", x},
                             {"y", y},
                             {"w", w},
                             {"h", h},
                             {"enabled", n.enabled},
                             {"focused", n.focused},
                             {"checked", checked}});
  }
}

// ---- helpers ---------------------------------------------------------------------------------

ImU32 scaled(ImU32 colour, float factor) {
  // Multiplies only the alpha, rounding and clamping to 0..255: alpha 200 at 0.5 gives 100.
  const ImU32 a = (colour >> IM_COL32_A_SHIFT) & 0xFF;
  const auto na = static_cast<ImU32>(std::clamp(a * factor + 0.5f, 0.0f, 255.0f));
  return (colour & ~IM_COL32_A_MASK) | (na << IM_COL32_A_SHIFT);
}

// Undoes premultiplication with rounding: (63, 41, 41, 64) gives (63*255+32)/64 = 251 for red and
// 163 for green and blue. Alpha 0 or less gives transparent black.
ImU32 premultiplied(int r, int g, int b, int a) {
  if (a <= 0) return IM_COL32(0, 0, 0, 0);
  const auto un = [a](int c) { return std::clamp((c * 255 + a / 2) / a, 0, 255); };
  return IM_COL32(un(r), un(g), un(b), a);
}

// Rounds to the nearest 1/32: 0.1 becomes 3/32 = 0.09375.
float round_to_32nd(float v) { return std::round(v * 32) / 32; }

void spinner(Ui& ui, const ImRect& rect, ImU32 colour) {
  // An arc whose start turns once a second and whose length breathes.
  const double t = ui.time();
  // The arc keeps 2 points inside the rectangle for its 3-point stroke; a rectangle too small for
  // that draws nothing.
  const float radius = rect.GetHeight() * 0.5f - ui.px(2);
  if (radius <= 0) return;
  // The start angle is 2π times the time in seconds, one full turn per second.
  const double start = t * 2 * std::numbers::pi;
  // The arc length swings between +240 and -240 degrees as sin(t) runs through its cycle of about
  // 6.3 seconds.
  const double end = start + (240.0 * std::numbers::pi / 180.0) * std::sin(t);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // 21 points, since both ends are included, make an open polyline.
  constexpr int kPoints = 20;
  for (int i = 0; i <= kPoints; ++i) {
    const double a = start + (end - start) * i / kPoints;
    painter->PathLineTo(ImVec2(rect.GetCenter().x + radius * static_cast<float>(std::cos(a)),
                               rect.GetCenter().y + radius * static_cast<float>(std::sin(a))));
  }
  // Flags 0 leave the path open, so the two arc ends are not joined.
  painter->PathStroke(colour, 0, ui.px(3));
  ui.node(Role::Spinner, "Loading", rect);
  // A repaint about every 33 ms keeps the arc moving while the spinner is drawn.
  ui.request_repaint_after(std::chrono::milliseconds(33));
}

}  // namespace screens::toolkit
