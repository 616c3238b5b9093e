// The sign-in error screen (one text pair per failure kind, "Try again" when
// the provider is known, a collapsed details section) and the screen for a
// provider configuration that could not be loaded.
#include "screens/error.hpp"

#include <cmath>
#include <string>

#include "screens/components.hpp"
#include "screens/icons.hpp"
#include "screens/styles.hpp"

namespace screens::error {
namespace {

namespace palette = styles::palette;
using api::auth::AuthFailure;
using toolkit::Align;
using toolkit::Family;
using toolkit::Role;
using toolkit::Ui;

struct Texts {
  std::string_view title;
  std::string_view message;
};

// Each listed kind returns its own pair. Other breaks out of the switch and, like any value
// outside the listed enumerators, gets the generic pair at the end.
Texts texts_for(AuthFailure failure) {
  switch (failure) {
    case AuthFailure::Timeout:
      return {"Authentication timed out", "We didn't receive a response from your browser."};
    case AuthFailure::Configuration:
      return {"Authentication unavailable", "This provider isn't ready for sign-in. Contact your administrator."};
    case AuthFailure::Connection:
      return {"Couldn't connect", "Check your connection and try signing in again."};
    case AuthFailure::Denied:
      return {"Sign-in wasn't completed", "Authentication was cancelled or declined in your browser."};
    case AuthFailure::Verification:
      return {"Sign-in couldn't be completed", "We couldn't verify this sign-in. Please start again."};
    case AuthFailure::Storage:
      return {"Secure storage unavailable", "Your system couldn't access its credential store. Please try again."};
    case AuthFailure::Other:
      break;
  }
  return {"Sign-in couldn't be completed", "Something interrupted authentication. Please try again."};
}

// A collapsed section: a header row (chevron and muted 14-point text) that
// toggles the body; the open flag lives in the toolkit's temporary memory.
bool collapsing(Ui& ui, std::string_view title) {
  // The id hashes the title's bytes within the current ID stack, so two sections with the same
  // title in one window share a single open flag.
  const ImGuiID id = ImGui::GetID(title.data(), title.data() + title.size());
  // When no flag has been stored yet, value_or gives false and the section starts collapsed.
  bool open = ui.temp<bool>(id).value_or(false);
  const ImRect rect = ui.allocate(ImVec2(ui.available_width(), 40));
  const toolkit::Response r = ui.control(id, rect, Role::Button, title, open);
  // The click toggles the flag in the same frame and is stored before painting, so the chevron and
  // the returned value already show the new state.
  if (r.clicked) open = !open;
  ui.set_temp(id, open);
  ImDrawList* d = ImGui::GetWindowDrawList();
  const float mid = rect.GetCenter().y;
  // The chevron box is 2 * half = 16 scaled points square, centred vertically on the 40-high row.
  const float half = ui.px(8);
  const ImU32 ink = r.hovered ? palette::text : palette::muted;
  icons::paint(d, ImRect(rect.Min.x, mid - half, rect.Min.x + 2 * half, mid + half),
               open ? icons::kChevronDown : icons::kChevronRight, ink, ui.scale());
  // Text starts 24 points in, past the 16-point chevron, and its top is rounded to a whole pixel.
  ui.paint_text(d, ImVec2(rect.Min.x + ui.px(24), std::round(mid - ui.px(styles::kBody) * 0.5f)), title,
                Family::Proportional, styles::kBody, ink);
  components::focus(ui, r);
  return open;
}

}  // namespace

// Only a click on Retry changes the result; every other frame returns None.
Action unavailable(Ui& ui) {
  Action out = action::None{};
  styles::screen(ui, [&] {
    styles::intro(ui, "Authentication unavailable",
                  "Provider configuration could not be loaded.\nContact your administrator, or try again.");
    ui.space(styles::kComponentGap);
    if (components::button(ui, "Retry", true).clicked) out = action::RetryProviders{};
  });
  return out;
}

Action show(Ui& ui, AuthFailure failure, const std::optional<std::string>& provider_id,
            const std::optional<std::string>& provider_name) {
  Action out = action::None{};
  const Texts t = texts_for(failure);
  styles::screen(ui, [&] {
    // Shifts the next item so the 44-wide icon tile is centred: with 344 available, the indent is
    // (344 - 44) / 2 = 150.
    ui.indent_next((ui.available_width() - 44) * 0.5f);
    icons::mark(ui, icons::kAlert);
    ui.space(16);
    styles::heading(ui, t.title, Align::Center);
    ui.space(8);
    styles::secondary(ui, t.message, Align::Center);
    ui.space(styles::kComponentGap);
    // SignIn needs a provider id, so without one only the way back is offered. If both buttons
    // could fire, the later assignment would win.
    if (provider_id) {
      if (components::button(ui, "Try again", true).clicked) out = action::SignIn{*provider_id};
      ui.space(8);
    }
    if (components::button(ui, "Back to sign-in", false).clicked) out = action::DismissError{};
    ui.space(12);
    if (collapsing(ui, "Show details")) {
      // Indent and Unindent use the same amount, so the layout after the details returns to the
      // screen's margin.
      ImGui::Indent(ui.px(24));
      if (provider_id || provider_name) {
        // The name is preferred and the id shows only when no name is given. The enclosing test
        // guarantees that whichever optional is dereferenced holds a value.
        styles::secondary(ui, "Provider: " + (provider_name ? *provider_name : *provider_id));
      }
      styles::secondary(ui, "Category: " + std::string(api::auth::debug_name(failure)));
      ImGui::Unindent(ui.px(24));
    }
  });
  return out;
}

}  // namespace screens::error
