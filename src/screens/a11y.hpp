// The window's controls for assistive technology (screen readers): the seam
// between the toolkit's per-frame accessibility list and the platform's
// accessibility service. Linux: ATK with the AT-SPI bridge (a11y_atk.cpp);
// a Windows backend (UI Automation) sits beside it.
//
// Flow: after each shown frame the GUI thread offers the frame's list to
// `publish`, which costs a comparison when nothing changed; a changed list is
// handed to the backend's own thread, which updates its objects and raises
// the events screen readers listen for. A screen reader's "click" or focus
// request is queued, the GUI thread is woken, and the next frame applies it
// through `Ui::activate` / `Ui::focus_control`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "screens/toolkit.hpp"

namespace screens::toolkit::a11y {

// The window as the desktop sees it.
struct WindowState {
  ImRect screen;        // the content area in screen pixels
  bool active = false;  // has the keyboard focus

  bool operator==(const WindowState& o) const {
    return screen.Min.x == o.screen.Min.x && screen.Min.y == o.screen.Min.y && screen.Max.x == o.screen.Max.x &&
           screen.Max.y == o.screen.Max.y && active == o.active;
  }
};

struct Request {
  enum class Kind : std::uint8_t { Activate, Focus };
  Kind kind = Kind::Activate;
  ImGuiID id = 0;  // the control; 0 with Focus: the window itself
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  // GUI thread, after each shown frame.
  virtual void publish(const std::vector<A11yNode>& nodes, const WindowState& window) = 0;
  // GUI thread: moves the requests that arrived since the last call to `out`.
  virtual void take_requests(std::vector<Request>& out) = 0;
};

// Starts the platform's bridge for a window titled `title`; `wake` makes the
// GUI thread's event loop run a frame (called from the bridge's thread).
// Returns nullptr when this platform or session has no accessibility service;
// the window then works as without one.
std::unique_ptr<Bridge> start(std::string_view title, std::function<void()> wake);

// ---- shared by the backends -------------------------------------------------

// Which earlier entry each entry of a new list continues (so its object, and
// what a screen reader knows of it, stays): the same control (role and id) or
// the same text (role and label) first, then a text of the same role between
// the same neighbours whose words changed (a title, a status line). Matches keep their order;
// entries left over are added or removed. `out[i]` is the index into `before`,
// or -1 for a new entry. `taken` is scratch space, reused between calls.
void match(const std::vector<A11yNode>& before, const std::vector<A11yNode>& after, std::vector<int>& out,
           std::vector<char>& taken);

// Controls a screen reader can focus and activate.
bool is_control(const A11yNode& node);
// The name of a control's one action: "toggle" for switches, else "click".
std::string_view action_name(const A11yNode& node);

}  // namespace screens::toolkit::a11y
