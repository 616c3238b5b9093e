// The thin layer every screen draws through, on top of Dear ImGui 1.86: what
// the screens need from a GUI toolkit that ImGui does not have by itself.
//
//  - Units: layout calls take logical points and scale them by the window's
//    content scale (HiDPI); rectangles handed to painters and returned in a
//    `Response` are in pixels, in window coordinates.
//  - Repaints: the event loop sleeps until input or the earliest repaint
//    request (`request_repaint_after`); `request_discard` lays the frame out
//    again before it is shown.
//  - Per-id temporary memory and value animation.
//  - Keyboard focus of our own: Tab / Shift+Tab move it between controls in
//    drawing order, Enter or Space activates the focused control, arrow keys
//    never move it. The focus ring shows only once the keyboard was used.
//  - Accessibility: every control and text reports a role and a label into a
//    per-frame list (`accessibility_nodes`). The native loop hands it to the
//    platform's accessibility bridge (a11y.hpp), whose requests come back as
//    `activate` and `focus_control`. With TOLLGATE_A11Y_TRACE set, the list
//    is also logged as DEBUG events whenever it changes; the GUI tests find
//    controls through it.
//  - Tooltips, clipboard, textures from PNG data, and opacity or scale applied
//    to a drawn region by transforming its vertices.
//
// Everything here runs on the GUI thread.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>  // ImRect

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace screens::toolkit {

inline constexpr const char* kA11yTraceEnv = "TOLLGATE_A11Y_TRACE";
// With this set, the event loop logs a "frame.stats" event every second (the
// idle benchmark reads it): frames run, and their mean and longest time from
// the wake-up to the presented frame.
inline constexpr const char* kFrameStatsEnv = "TOLLGATE_FRAME_STATS";

// ---- fonts -------------------------------------------------------------------

enum class Family : std::uint8_t { Proportional, Semibold, Monospace };

// One font file in memory. `bytes` must outlive the toolkit (embedded data,
// or a buffer the owner keeps).
struct FontData {
  std::string name;
  std::span<const std::uint8_t> bytes;
  bool wide_ranges = false;  // also Greek and Cyrillic (body text and fallback)
};

// Font families built on demand: each (family, size) becomes one ImGui font of
// the family's first file with the later files merged in for missing glyphs.
// A size asked for during a frame that is not built yet is drawn with the
// nearest built size and added before the next frame.
class Fonts {
 public:
  void set_family(Family family, std::vector<FontData> files);
  void preload(Family family, float points);
  ImFont* get(Family family, float points);

  // Between frames: builds what is missing (all sizes again after a scale
  // change). Returns true when the atlas changed and its texture must be
  // uploaded again.
  bool rebuild_if_needed(float scale);
  bool empty() const { return families_.empty(); }
  bool pending() const { return dirty_; }

 private:
  using Key = std::pair<Family, int>;  // size in 1/4 points
  std::map<Family, std::vector<FontData>> families_;
  std::map<Key, ImFont*> built_;
  std::vector<Key> wanted_;
  float built_scale_ = 0;
  bool dirty_ = false;
};

// True when FreeType can open the data as a font (checked before a file from
// the system is handed to the atlas, whose loader stops the process on bad data).
bool font_data_usable(std::span<const std::uint8_t> bytes);

// ---- accessibility -------------------------------------------------------------

enum class Role : std::uint8_t {
  Button,
  Switch,
  Link,
  ComboBox,
  ListItem,
  Heading,
  Text,
  Image,
  Spinner,
  ProgressBar,
  Tooltip,
};
std::string_view role_name(Role role);

struct A11yNode {
  Role role = Role::Text;
  std::string label;
  ImRect rect;  // pixels, window coordinates
  bool enabled = true;
  bool focused = false;
  std::optional<bool> checked;  // switches; the selected row of a list
  ImGuiID id = 0;               // controls: the id an assistive request names
  bool interactive = false;     // made by `control`: focusable and activatable
  std::string description;      // a hint, an advice line or the tooltip

  bool operator==(const A11yNode& o) const;
};

// ---- interaction -------------------------------------------------------------------

struct Response {
  ImGuiID id = 0;
  ImRect rect;                  // pixels
  bool clicked = false;         // mouse click released over it, or Enter/Space with focus
  bool hovered = false;
  bool pressed = false;         // held down
  bool has_focus = false;       // keyboard focus (the ring shows only after keyboard use)
  bool enabled = true;
  bool dragged = false;
  bool drag_released = false;
  ImVec2 drag_delta{0, 0};      // pixels since the previous frame
};

enum class Align : std::uint8_t { Left, Center, Right };

struct TextStyle {
  Family family = Family::Proportional;
  float size = 14;              // points
  ImU32 colour = IM_COL32_WHITE;
  Align align = Align::Left;
  Role role = Role::Text;
};

// What the window system tells the application, in logical points.
struct WindowInfo {
  std::optional<ImVec2> monitor_size;
  ImRect inner;                 // position and size of the content area
  std::optional<ImRect> outer;  // with decorations; absent when unknown
};

// What the native loop provides to the toolkit.
struct Backend {
  std::function<ImTextureID(const std::uint8_t* rgba, int width, int height)> upload_texture;
  std::function<WindowInfo()> query_window;  // pixels
  std::function<void(ImVec2 pixels)> set_inner_size;
  std::function<void(ImVec2 pixels)> set_outer_position;
};

class Ui;

// Opacity or scale applied to everything drawn in the current window between
// construction and the call, by transforming those vertices.
class Region {
 public:
  Region();
  void fade(float alpha);                   // multiplies vertex alpha
  void scale(ImVec2 centre, float factor);  // about `centre`, pixels

 private:
  ImDrawList* list_;
  int first_vertex_;
};

class Ui {
 public:
  Ui();
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // ---- set by the native loop ----
  void set_backend(Backend backend) { backend_ = std::move(backend); }
  void set_scale(float scale) { scale_ = scale; }
  void begin_pass();
  // Returns true when the pass asked to be laid out again (and `may_discard`
  // allows it); otherwise the pass is the frame to show.
  bool end_pass(bool may_discard);
  // The frame is on screen: the accessibility trace may report it.
  void presented();
  bool tracing() const { return trace_; }
  // The delay until the next frame someone asked for, and forgets it;
  // nullopt: nobody asked.
  std::optional<std::chrono::steady_clock::duration> take_repaint_delay();
  // Style hook run again when the content scale changes.
  std::function<void(Ui&)> restyle;

  // ---- scale and time ----
  float scale() const { return scale_; }
  float px(float points) const { return points * scale_; }
  ImVec2 px(ImVec2 points) const { return {points.x * scale_, points.y * scale_}; }
  double time() const;  // the input clock, seconds

  // ---- repaint ----
  void request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }
  void request_repaint_after(std::chrono::steady_clock::duration delay);
  // Lay this frame out again before it is shown. The pass's effects (input
  // handled, actions applied) stand; only its drawing is thrown away, so no
  // click is lost. At most one extra pass per frame.
  void request_discard(std::string_view reason);

  // ---- fonts and text ----
  Fonts& fonts() { return fonts_; }
  ImFont* font(Family family, float points) { return fonts_.get(family, points); }
  // Width in pixels of one line of text.
  float text_width(std::string_view text, Family family, float points);
  // Draws text in the available width (wrapping at spaces), reports it for
  // accessibility, and returns its rectangle.
  ImRect text(std::string_view text, const TextStyle& style);
  // Paints one line of text at `pos` (pixels) without layout.
  void paint_text(ImDrawList* painter, ImVec2 pos, std::string_view text, Family family, float points,
                  ImU32 colour);

  // ---- panels ----
  // A panel of fixed height along the top edge, without padding; call it
  // before `central_panel`, which starts below it.
  void top_panel(std::string_view id, float height_points, const std::function<void()>& content);
  // A panel along the bottom edge, as high as its content was last frame;
  // call it before `central_panel`, which fills the rest of the window.
  void bottom_panel(std::string_view id, const std::function<void()>& content);
  void central_panel(const std::function<void()>& content);

  // ---- layout (points) ----
  float available_width() const;   // points
  float available_height() const;  // points
  void space(float points);
  // Places the next item `points` from the left of the available area.
  void indent_next(float points);
  // Reserves a rectangle at the cursor (points), returns it in pixels.
  ImRect allocate(ImVec2 size_points);
  // A left-aligned column of the given width centred in the available area;
  // the available width inside is the column's. Returns the content's height
  // in points.
  float column(float width_points, const std::function<void()>& content);

  // ---- controls ----
  // Makes `rect` an interactive control: hit-testing, keyboard focus and
  // activation, the pointing-hand cursor, and the accessibility entry.
  Response control(ImGuiID id, const ImRect& rect, Role role, std::string_view label,
                   std::optional<bool> checked = std::nullopt);
  // A non-interactive accessibility entry (text, image, spinner).
  void node(Role role, std::string_view label, const ImRect& rect);
  // Gives the entry reported last a description (a hint or advice line that
  // belongs to it), for assistive technology.
  void describe(std::string_view description);
  // The same for every button reported since `from` (a `node_count`) that
  // has none yet: a hint under a group of buttons.
  void describe_buttons_since(std::size_t from, std::string_view description);
  std::size_t node_count() const { return nodes_.size(); }
  // While the scope lives, controls are disabled (no clicks, no focus).
  class Disabled {
   public:
    Disabled(Ui& ui, bool disabled);
    ~Disabled();
    Disabled(const Disabled&) = delete;
    Disabled& operator=(const Disabled&) = delete;

   private:
    Ui& ui_;
    bool active_;
  };
  bool enabled() const { return disabled_depth_ == 0; }
  // True when the focus ring should be drawn for this response.
  bool focus_visible(const Response& r) const { return r.has_focus && focus_visible_; }
  bool keyboard_used() const { return focus_visible_; }
  // Some control holds the keyboard focus.
  bool any_focus() const { return focus_id_ != 0; }
  bool key_pressed(ImGuiKey key) const;

  // ---- tooltip, clipboard, cursor ----
  // Shows `text` beside the pointer after a short hover.
  void tooltip(const Response& r, std::string_view text);
  void tooltip_for(ImGuiID id, const ImRect& rect, std::string_view text);
  void copy_text(std::string_view text);
  void pointing_hand();

  // ---- per-id temporary memory ----
  using TempValue = std::variant<float, double, bool, int, ImVec2>;
  template <class T>
  std::optional<T> temp(ImGuiID id) const {
    const auto it = temp_.find(id);
    if (it == temp_.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
  }
  template <class T>
  void set_temp(ImGuiID id, T value) {
    temp_[id] = TempValue(value);
  }
  void clear_temp() {
    temp_.clear();
    anims_.clear();
  }
  // Moves a value toward `target` linearly over `seconds` whenever the target
  // changes; the first call returns the target. Asks for frames while moving.
  float animate(ImGuiID id, float target, float seconds);

  // ---- textures ----
  // Decodes `png` once per name and keeps the texture for the context's life.
  std::optional<ImTextureID> texture(std::string_view name, std::span<const std::uint8_t> png);

  // ---- window (points) ----
  const WindowInfo& window();
  void set_inner_size(ImVec2 points);
  void set_outer_position(ImVec2 points);

  // ---- accessibility list of the last shown frame ----
  const std::vector<A11yNode>& accessibility_nodes() const { return shown_nodes_; }
  // Requests from assistive technology, applied during the next frame:
  // activating a control does exactly what a click or Enter on it does;
  // focusing it moves the keyboard focus there. Unknown ids are dropped.
  void activate(ImGuiID id);
  void focus_control(ImGuiID id);

 private:
  struct Anim {
    float from = 0;
    float to = 0;
    double start = 0;
  };

  void publish_nodes();
  // The part of `rect` a scroll area shows (all of it outside one); nullopt
  // when it is scrolled out of view.
  std::optional<ImRect> visible_part(const ImRect& rect) const;
  // Scrolls the enclosing scroll area so a keyboard-focused control shows.
  void scroll_into_view(const ImRect& rect);
  void process_focus_keys();
  void describe_control(ImGuiID id, std::string_view text);

  Backend backend_;
  Fonts fonts_;
  float scale_ = 1;
  std::optional<WindowInfo> window_;  // this frame's, asked for lazily

  std::optional<std::chrono::steady_clock::time_point> repaint_at_;
  bool discard_requested_ = false;
  std::string discard_reason_;

  std::unordered_map<ImGuiID, TempValue> temp_;
  std::unordered_map<ImGuiID, Anim> anims_;
  std::unordered_map<std::string, ImTextureID> textures_;

  // Focus: ids in drawing order this pass, and the focused one.
  std::vector<ImGuiID> focus_order_;
  ImGuiID focus_id_ = 0;
  bool focus_visible_ = false;
  bool clicked_control_ = false;
  int disabled_depth_ = 0;
  float bottom_used_ = 0;  // pixels taken by bottom panels this pass
  float top_used_ = 0;     // pixels taken by top panels this pass

  // Hover start per tooltip id.
  ImGuiID tooltip_id_ = 0;
  double tooltip_since_ = 0;
  bool tooltip_seen_ = false;

  std::vector<ImGuiID> activations_;  // asked for by assistive technology
  std::vector<A11yNode> nodes_;
  std::vector<A11yNode> shown_nodes_;
  std::vector<A11yNode> traced_nodes_;
  bool traced_focus_visible_ = false;
  bool trace_ = false;
  std::uint64_t frame_ = 0;
};

// Scales all four channels of a premultiplied colour, expressed for ImGui's
// straight alpha: the colour stays, its alpha is multiplied.
ImU32 scaled(ImU32 colour, float factor);
// A colour written as premultiplied RGBA, converted to straight alpha.
ImU32 premultiplied(int r, int g, int b, int a);

// Rounds to 1/32 point steps in pixels, as layout positions are.
float round_to_32nd(float v);

// Draws an arc spinner (accent) into `rect` and asks for the next frame.
void spinner(Ui& ui, const ImRect& rect, ImU32 colour);

}  // namespace screens::toolkit
