// The sign-in screen, top to bottom: the header (a hero mark with a single
// provider), the provider choice (one button, two or three stacked buttons,
// or from four on the selector with "Continue with …"), the browser hint and,
// when WireGuard is not usable, a notice with advice and an install link.
// While a sign-in runs the whole screen is drawn disabled.
#include "screens/signed_out.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "screens/advice.hpp"
#include "screens/components.hpp"
#include "screens/icons.hpp"
#include "screens/provider_selector.hpp"
#include "screens/settings.hpp"
#include "screens/styles.hpp"
#include "screens/text_fit.hpp"

namespace screens::signed_out {
namespace {

namespace palette = styles::palette;
using provider_selector::ProviderDisplay;
using toolkit::Align;
using toolkit::Family;
using toolkit::Role;
using toolkit::TextStyle;
using toolkit::Ui;

// Below this height the hero and the header gaps shrink: the hero goes from 136 to 110 and the gap
// after the header from 32 to 16.
constexpr float kCompactBelow = 560;  // available height, points
// Equal to the theme's DisabledAlpha, so faded texts match the disabled controls beside them.
constexpr float kDisabledAlpha = 0.5f;
constexpr std::string_view kProviderLabel = "Authentication provider";

// Draws `content` and fades it with the disabled screen. Controls fade
// themselves; this is for the texts and marks around them.
template <class F>
void passive(bool disabled, F&& content) {
  // The region is opened before `content` runs and faded after it, so the fade applies to what
  // `content` drew.
  toolkit::Region region;
  content();
  if (disabled) region.fade(kDisabledAlpha);
}

// Two rings around the logo on a bordered tile; `s` points square.
void hero(Ui& ui, float s) {
  // Takes the full width and `s` in height. The outer ring spans the height, the inner ring sits
  // 16 points inside it, and a 64-point tile is centred on both; s=136 gives ring radii of 68 and
  // 52.
  const ImRect area = ui.allocate(ImVec2(ui.available_width(), s));
  ImDrawList* d = ImGui::GetWindowDrawList();
  const ImVec2 c = area.GetCenter();
  d->AddCircle(c, ui.px(s * 0.5f), palette::border, 64, ui.px(1));
  d->AddCircle(c, ui.px(s * 0.5f - 16), palette::border, 64, ui.px(1));
  const float half = ui.px(32);
  const ImRect tile(c.x - half, c.y - half, c.x + half, c.y + half);
  d->AddRectFilled(tile.Min, tile.Max, palette::raised, ui.px(16));
  d->AddRect(tile.Min, tile.Max, palette::border, ui.px(16), 0, ui.px(1));
  const float inset = ui.px(6);
  icons::logo(ui, ImRect(tile.Min.x + inset, tile.Min.y + inset, tile.Max.x - inset, tile.Max.y - inset));
  ui.node(Role::Image, "Quorvelink logo", tile);
}

void label(Ui& ui, std::string_view text) {
  ui.text(text, TextStyle{Family::Proportional, 13, palette::muted, Align::Left, Role::Text});
}

// "Other ways to install": a centred link whose tooltip names the page.
bool install_link(Ui& ui) {
  constexpr std::string_view kText = "Other ways to install";
  // The clickable rect is only as wide as the text, centred in a full-width 24-point row, so only
  // the words respond to the pointer.
  const float w = ui.text_width(kText, Family::Proportional, styles::kBody);
  const ImRect row = ui.allocate(ImVec2(ui.available_width(), 24));
  const float x = std::round(row.GetCenter().x - w * 0.5f);
  const ImRect rect(x, row.Min.y, x + w, row.Max.y);
  // The control is registered before painting, so `r` holds this frame's hover and enabled state
  // for the underline and the fade.
  const toolkit::Response r = ui.control(ImGui::GetID("install_link"), rect, Role::Link, kText);
  ImDrawList* d = ImGui::GetWindowDrawList();
  toolkit::Region region;
  // Centres the text line vertically in the row at whole-pixel positions; the underline drawn on
  // hover sits one point below the text height.
  const float y = std::round(rect.GetCenter().y - ui.px(styles::kBody) * 0.5f);
  ui.paint_text(d, ImVec2(x, y), kText, Family::Proportional, styles::kBody, palette::accent);
  if (r.hovered) {
    const float under = y + ui.px(styles::kBody) + ui.px(1);
    d->AddLine(ImVec2(x, under), ImVec2(x + w, under), palette::accent, ui.px(1));
  }
  // The link paints its own text, so it fades itself here rather than going through `passive`.
  if (!r.enabled) region.fade(kDisabledAlpha);
  components::focus(ui, r);
  ui.tooltip(r, settings::kWireGuardDownloadPage);
  return r.clicked;
}

}  // namespace

Action show(Ui& ui, const std::vector<api::providers::AuthProvider>& providers, std::size_t& selected,
            bool enabled, const std::optional<vpn::VpnError>& tool_status) {
  Action out = action::None{};
  const bool compact = ui.available_height() < kCompactBelow;
  const bool disabled = !enabled;
  const std::size_t n = providers.size();
  // Clamped before any indexing, since the list passed in may differ from the one `selected` was
  // chosen from; the selector and "Continue with" both index with it.
  selected = provider_selector::clamp_selected(selected, n);
  std::vector<ProviderDisplay> shown;
  shown.reserve(n);
  for (const auto& p : providers) shown.push_back(provider_selector::display_for(p));

  styles::screen(ui, [&] {
    // Held for the whole lambda, so every control drawn inside it is disabled while `disabled` is
    // set.
    Ui::Disabled off(ui, disabled);

    // 1. Header.
    passive(disabled, [&] {
      // The hero appears only with exactly one provider and no tool notice.
      if (n == 1 && !tool_status) {
        hero(ui, compact ? 110 : 136);
        ui.space(24);
      }
      styles::heading(ui, "Sign in to Quorvelink", Align::Center);
      ui.space(8);
      // With one provider its display name goes into the sentence; with several, the generic form
      // is used.
      const std::string tied = n == 1 ? "Your plan and connection are tied to your " + shown[0].name + " account."
                                      : "Your plan and connection are tied to your account.";
      styles::secondary(ui, tied, Align::Center);
      ui.space(compact ? 16 : 32);
    });

    // 2. Provider choice.
    const std::size_t choice = ui.node_count();
    // An empty list matches no branch: no button is drawn, and only the hint and any notice
    // appear.
    if (n == 1) {
      if (provider_selector::provider_button(ui, shown[0], true).clicked) out = action::SignIn{providers[0].id};
    } else if (n >= 2 && n <= 3) {
      passive(disabled, [&] { label(ui, kProviderLabel); });
      ui.space(8);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) ui.space(8);
        // A per-index ID keeps the buttons distinct. Only the first gets the `true` flag that the
        // single-provider button also gets.
        ImGui::PushID(static_cast<int>(i));
        if (provider_selector::provider_button(ui, shown[i], i == 0).clicked) out = action::SignIn{providers[i].id};
        ImGui::PopID();
      }
    } else if (n >= 4) {
      passive(disabled, [&] { label(ui, kProviderLabel); });
      ui.space(8);
      provider_selector::selector(ui, shown, selected, kProviderLabel);
      ui.space(16);
      // `selected` was clamped above, so the index is in range here, where n is at least 4.
      if (text_fit::button(ui, "Continue with " + shown[selected].name, true, 52).clicked) {
        out = action::SignIn{providers[selected].id};
      }
    }

    // 3. Where the sign-in happens.
    ui.space(8);
    passive(disabled, [&] { icons::hint(ui, "Opens securely in your default browser"); });
    ui.describe_buttons_since(choice, "Opens securely in your default browser");

    // 4. WireGuard notice.
    if (tool_status) {
      ui.space(compact ? 8 : 16);
      passive(disabled, [&] {
        styles::body(ui, tool_status->to_text(), Align::Center);
        if (const auto advice = error::vpn_advice(*tool_status)) styles::secondary(ui, *advice, Align::Center);
      });
      // Every notice except DriverMissing gets the install link; a click on it returns
      // GetWireGuard.
      if (tool_status->kind() != vpn::VpnError::Kind::DriverMissing) {
        ui.space(8);
        if (install_link(ui)) out = action::GetWireGuard{};
      }
    }
  });
  // Controls drawn disabled take no clicks; nothing else may slip through.
  if (disabled) return action::None{};
  return out;
}

Action welcome(Ui& ui, const api::auth::UserIdentity& identity) {
  Action out = action::None{};
  // Empty strings count as absent, so the name falls back from display name to email to subject.
  const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  const std::string& who = present(identity.display_name) ? *identity.display_name
                           : present(identity.email)      ? *identity.email
                                                          : identity.subject;
  styles::screen(ui, [&] {
    // Indents by half the spare width to centre the 76-point mark; for example, 320 points
    // available gives an indent of 122.
    ui.indent_next((ui.available_width() - 76) * 0.5f);
    const ImRect mark = ui.allocate(ImVec2(76, 76));
    ImDrawList* d = ImGui::GetWindowDrawList();
    const ImVec2 c = mark.GetCenter();
    d->AddCircleFilled(c, ui.px(38), toolkit::premultiplied(13, 28, 22, 31), 64);
    d->AddCircle(c, ui.px(38), toolkit::premultiplied(44, 92, 73, 102), 64, ui.px(1));
    // An inset of 22 on each side leaves a 32-point check inside the 76-point circle.
    const float inset = ui.px(22);
    icons::paint(d, ImRect(mark.Min.x + inset, mark.Min.y + inset, mark.Max.x - inset, mark.Max.y - inset),
                 icons::kCheck, palette::success, ui.scale());
    ui.node(Role::Image, "Signed in", mark);
    ui.space(24);
    styles::heading(ui, "You're signed in", Align::Center);
    ui.space(8);
    styles::secondary(ui, who, Align::Center);
    ui.text("Your account is ready. Pick your data allowance.",
            TextStyle{Family::Proportional, styles::kSmall, palette::muted, Align::Center, Role::Text});
    ui.space(24);
    // The button only returns DismissWelcome; the caller acts on it.
    if (components::button(ui, "Choose a plan", true).clicked) out = action::DismissWelcome{};
    ui.space(8);
  });
  return out;
}

}  // namespace screens::signed_out
