// The connection screen, top to bottom: the status header (badge, title,
// subtitle), the power button, then a body chosen by the VPN state. Texts,
// enabled states and click results come from connection_text; this file only
// lays them out.
#include "screens/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "screens/chrome.hpp"
#include "screens/components.hpp"
#include "screens/connection_text.hpp"
#include "screens/error.hpp"
#include "screens/icons.hpp"
#include "screens/parts.hpp"
#include "screens/styles.hpp"
#include "screens/text_fit.hpp"

namespace screens::connection {
namespace {

namespace palette = styles::palette;
using toolkit::Family;
using toolkit::Role;
using toolkit::Ui;
using vpn::VpnState;

// Wall-clock seconds passed to error_card, blocked_card and power_text, so that any timed text
// they build counts from the current moment.
std::uint64_t now_unix() { return vpn::unix_seconds(std::chrono::system_clock::now()); }

// Compact layouts use 8-point card margins and the regular layout uses 12.
float card_margin(bool compact) { return compact ? 8 : 12; }

// A text link at 12 points in muted.
bool link(Ui& ui, std::string_view label) {
  // The width is converted back to points and clipped to the available width; the clickable strip
  // is 16 points high.
  const float w = ui.text_width(label, Family::Proportional, 12) / ui.scale();
  const ImRect rect = ui.allocate(ImVec2(std::min(w, ui.available_width()), 16));
  const toolkit::Response r =
      ui.control(ImGui::GetID(label.data(), label.data() + label.size()), rect, Role::Link, label);
  ImDrawList* p = ImGui::GetWindowDrawList();
  // This is the top of 12-point text centred on the strip; on hover an underline is drawn 13
  // points below it.
  const float y = std::round(rect.GetCenter().y - ui.px(6));
  ui.paint_text(p, ImVec2(rect.Min.x, y), label, Family::Proportional, 12, r.hovered ? palette::text : palette::muted);
  if (r.hovered) {
    p->AddLine(ImVec2(rect.Min.x, y + ui.px(13)), ImVec2(rect.Max.x, y + ui.px(13)), palette::muted, ui.px(1));
  }
  components::focus(ui, r);
  return r.clicked;
}

// One label-value row of the connection card.
void info(Ui& ui, std::string_view label, std::string_view value, ImU32 value_colour = palette::text) {
  // Each row is 18 points high, with a 12-point muted label and a 12-point value in the given
  // colour.
  parts::row(ui, 18, label, value, std::nullopt, parts::RowStyle{12, palette::muted, 12, value_colour});
}

// The two traffic cards side by side.
void traffic(Ui& ui, const std::optional<Telemetry::Rates>& rates, const std::optional<vpn::TunnelStats>& stats,
             bool compact) {
  // Each card gets half the width left after the 8-point gap, clamped at zero; for example, 400
  // available points gives 196 per card.
  const float width = std::max(0.0f, (ui.available_width() - 8) * 0.5f);
  for (int i = 0; i < 2; ++i) {
    const bool down = i == 0;
    if (!down) ImGui::SameLine(0, ui.px(8));
    // Both cards run the same lambda, so PushID(i) keeps the ids of their contents apart.
    ImGui::PushID(i);
    parts::card(ui, parts::CardStyle::with_margin(card_margin(compact)).wide(width), [&] {
      const ImRect head = ui.allocate(ImVec2(ui.available_width(), 14));
      ImDrawList* p = ImGui::GetWindowDrawList();
      icons::paint(p, ImRect(head.Min.x, head.Min.y, head.Min.x + ui.px(14), head.Max.y),
                   down ? icons::kArrowDown : icons::kArrowUp, palette::success, ui.scale());
      const std::string_view title = down ? "Download" : "Upload";
      const ImVec2 title_pos(head.Min.x + ui.px(20), std::round(head.GetCenter().y - ui.px(6)));
      ui.paint_text(p, title_pos, title, Family::Proportional, 12, palette::muted);
      ui.node(Role::Text, title,
              ImRect(title_pos, ImVec2(title_pos.x + ui.text_width(title, Family::Proportional, 12),
                                       title_pos.y + ui.px(12))));
      std::optional<double> rate;
      // With no rates, `rate` stays empty and rate_text decides what is shown.
      if (rates) rate = down ? rates->download : rates->upload;
      parts::line(ui, rate_text(rate), compact ? 15 : 17, palette::text);
      // Without tunnel stats, the second line reads "Counters unavailable" instead of a byte
      // total.
      const std::string total =
          stats ? signed_in::bytes_text(down ? stats->received : stats->sent) + " this session"
                : std::string("Counters unavailable");
      parts::line(ui, total, 11, palette::muted);
    });
    ImGui::PopID();
  }
}

// The three steps of a connect, with the current one turning.
void progress(Ui& ui, int step, bool compact) {
  static constexpr std::string_view kSteps[] = {"Session verified", "Getting your WireGuard profile",
                                                "Testing and opening the tunnel"};
  parts::card(ui, parts::CardStyle::with_margin(card_margin(compact)), [&] {
    for (int i = 0; i < 3; ++i) {
      const ImRect rowr = ui.allocate(ImVec2(ui.available_width(), 20));
      ImDrawList* p = ImGui::GetWindowDrawList();
      const float mid = rowr.GetCenter().y;
      const ImVec2 mark(rowr.Min.x + ui.px(8), mid);
      // Steps before `step` get a check, the current one a spinner, and later ones a hollow dot;
      // for example, step 2 ticks the first two steps and turns the third.
      if (i < step) {
        icons::paint(p, ImRect(mark.x - ui.px(8), mid - ui.px(8), mark.x + ui.px(8), mid + ui.px(8)), icons::kCheck,
                     palette::success, ui.scale());
      } else if (i == step) {
        const float h = ui.px(7.5f);
        toolkit::spinner(ui, ImRect(mark.x - h, mid - h, mark.x + h, mid + h), palette::accent);
      } else {
        p->AddCircle(mark, ui.px(3.5f), palette::muted, 16, ui.px(1));
      }
      const float x = rowr.Min.x + ui.px(24);
      // The painted text is elided to fit right of the mark, while the accessibility node keeps
      // the full step text.
      const std::string shown = text_fit::elide(ui, kSteps[i], Family::Proportional, 13, rowr.Max.x - x);
      const ImVec2 pos(x, std::round(mid - ui.px(13) * 0.5f));
      ui.paint_text(p, pos, shown, Family::Proportional, 13, i == step ? palette::text : palette::muted);
      ui.node(Role::Text, kSteps[i], ImRect(pos, ImVec2(rowr.Max.x, pos.y + ui.px(13))));
    }
    ui.space(8);
    // The bar fills step / 3, so Preparing shows one third and Connecting or Cancelling shows two
    // thirds.
    parts::bar(ui, static_cast<float>(step) / 3.0f, palette::accent);
  });
}

// Title and text in a card tinted by `tint`.
void tinted_card(Ui& ui, std::string_view title, std::string_view body, ImU32 tint) {
  parts::card(ui, parts::CardStyle::with_margin(12).bordered(parts::tinted_border(tint)), [&] {
    parts::wrapped(ui, title, 14, tint);
    ui.space(4);
    parts::wrapped(ui, body, 12, palette::muted);
  });
}

Action unavailable_body(Ui& ui, const vpn::VpnError& error, bool compact) {
  parts::wrapped(ui, error.to_text(), 12, palette::muted);
  // Advice is added only when error::vpn_advice has some for this error.
  if (const auto advice = error::vpn_advice(error)) parts::wrapped(ui, *advice, 12, palette::muted);
  const auto kind = error.kind();
  // Only these two error kinds offer the button that returns GetWireGuard.
  if (kind == vpn::VpnError::Kind::NotInstalled || kind == vpn::VpnError::Kind::ToolsMissing) {
    ui.space(compact ? 8 : styles::kComponentGap);
    if (components::button(ui, "Get WireGuard", false).clicked) return action::GetWireGuard{};
  }
  return action::None{};
}

Action failed_body(Ui& ui, const SignedInView& view, const VpnState::Failed& failed) {
  // The notice is built from the failure, the current usage and the current time.
  const Notice n = error_card(failed, view.usage, now_unix());
  tinted_card(ui, n.title, n.body, parts::colour(n.tint));
  const auto kind = failed.error.kind();
  // A reached quota offers plans only when billing is supported; a rejected sign-in offers a fresh
  // sign-in with the same provider.
  if (kind == vpn::VpnError::Kind::QuotaReached && view.billing_supported) {
    ui.space(8);
    const toolkit::Response r = components::button(ui, "See plans", false);
    ui.tooltip(r, "Existing paid access renews afterward. Renewing does not reset daily or monthly usage.");
    if (r.clicked) return action::SeePlans{};
  }
  if (kind == vpn::VpnError::Kind::SignInRejected) {
    ui.space(8);
    if (components::button(ui, "Sign in again", true).clicked) return action::SignInAgain{view.identity.provider_id};
  }
  return action::None{};
}

void ready_body(Ui& ui, const SignedInView& view, bool compact, int& page) {
  // Precondition: the state is Ready. The pointer is dereferenced unchecked, and show calls this
  // only in the Ready case.
  const VpnState::Ready& ready = *view.state.get<VpnState::Ready>();
  // The space above the cards depends on the remaining height and on which cards follow.
  ui.space(ready_advance(ui.available_height(), view.last_session.has_value(), view.usage.has_value()));

  if (view.last_session) {
    parts::card(ui, parts::CardStyle::with_margin(8), [&] {
      const ImRect box = ui.allocate(ImVec2(32, 32));
      const float inset = ui.px(7);
      icons::paint(ImGui::GetWindowDrawList(),
                   ImRect(box.Min.x + inset, box.Min.y + inset, box.Max.x - inset, box.Max.y - inset), icons::kCheck,
                   palette::success, ui.scale());
      ImGui::SameLine(0, ui.px(8));
      ImGui::BeginGroup();
      ui.space(1);
      parts::line(ui, "Session ended", 12, palette::text);
      parts::line(ui, session_line(view.last_session->duration, view.last_session->bytes), 11, palette::muted);
      ImGui::EndGroup();
    });
    ui.space(4);
  }

  if (view.usage) {
    const ImRect rect = parts::card(ui, parts::CardStyle::with_margin(card_margin(compact)),
                                    [&] { signed_in::usage_rows(ui, *view.usage, true); });
    // The control is registered over the finished card's rectangle, so a click anywhere on the
    // usage card opens page 3.
    const toolkit::Response r = ui.control(ImGui::GetID("open_usage"), rect, Role::Button, "Data allowance");
    ui.tooltip(r, "View data allowances and reset times");
    components::focus(ui, r);
    if (r.clicked) page = 3;
    ui.space(8);
  }

  parts::card(ui, {}, [&] {
    const std::string_view label = "Your public IP";
    const std::string_view tag = ready.full_tunnel ? "Exposed" : "Split tunnel";
    const std::string value = view.direct_ip ? view.direct_ip->to_string() : std::string("Checked on connect");
    const float avail = ImGui::GetContentRegionAvail().x;
    const float label_w = ui.text_width(label, Family::Proportional, 11.5f);
    const float tag_w = ui.text_width(tag, Family::Proportional, 10);
    const float value_w = ui.text_width(value, Family::Proportional, 11);
    const float gap = ui.px(8);
    // A long (IPv6) address moves to a line of its own rather than overflow.
    const bool one_line = label_w + gap + tag_w + gap + value_w <= avail;
    ImDrawList* p = ImGui::GetWindowDrawList();
    // Dividing by the scale turns the measured width back into points for `allocate`.
    const ImRect first = ui.allocate(ImVec2(avail / ui.scale(), 16));
    const float mid = first.GetCenter().y;
    const ImVec2 label_pos(first.Min.x, std::round(mid - ui.px(11.5f) * 0.5f));
    ui.paint_text(p, label_pos, label, Family::Proportional, 11.5f, palette::muted);
    ui.node(Role::Text, label, ImRect(label_pos, ImVec2(label_pos.x + label_w, label_pos.y + ui.px(11.5f))));
    ImRect value_line = first;
    // A second line is allocated only when label, tag and value don't fit together, and the value
    // is right-aligned on whichever line it uses.
    if (!one_line) value_line = ui.allocate(ImVec2(avail / ui.scale(), 16));
    const std::string value_shown = text_fit::elide(ui, value, Family::Proportional, 11, avail);
    const float shown_w = ui.text_width(value_shown, Family::Proportional, 11);
    const ImVec2 value_pos(std::round(value_line.Max.x - shown_w),
                           std::round(value_line.GetCenter().y - ui.px(11) * 0.5f));
    ui.paint_text(p, value_pos, value_shown, Family::Proportional, 11, palette::text);
    ui.node(Role::Text, value, ImRect(value_pos, ImVec2(value_line.Max.x, value_pos.y + ui.px(11))));
    // On one line the tag sits one gap left of the value; otherwise it moves to the right end of
    // the first line, opposite the label.
    const float tag_right = one_line ? value_pos.x - gap : first.Max.x;
    const ImVec2 tag_pos(std::round(tag_right - tag_w), std::round(mid - ui.px(10) * 0.5f));
    ui.paint_text(p, tag_pos, tag, Family::Proportional, 10, palette::warning);
    ui.node(Role::Text, tag, ImRect(tag_pos, ImVec2(tag_right, tag_pos.y + ui.px(10))));
  });
}

void connected_body(Ui& ui, const SignedInView& view, bool compact) {
  // Precondition: the state is Connected, for the same reason as in ready_body.
  const VpnState::Connected& c = *view.state.get<VpnState::Connected>();
  traffic(ui, view.rates, view.stats, compact);
  ui.space(8);
  parts::card(ui, parts::CardStyle::with_margin(card_margin(compact)), [&] {
    if (!compact) {
      // The server falls back from the location's label to the tunnel endpoint, then to a fixed
      // placeholder.
      const std::string server = view.location  ? view.location->label()
                                 : view.details ? view.details->endpoint
                                                : std::string("Assigned server");
      info(ui, "Server", server);
      info(ui, "Protocol", "WireGuard");
    }
    if (view.details) {
      info(ui, "Tunnel IP", view.details->address);
    } else {
      info(ui, "Tunnel IP", "Unavailable");
    }
    if (c.public_ip) {
      constexpr float kCopy = 28;
      const std::string ip = c.public_ip->to_string();
      ImGui::BeginGroup();
      {
        // The row stops short of the copy control at its right end.
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        // Shrinks the window's work and content rectangles by the copy control plus a 4-point gap,
        // so the right-aligned IP ends before the icon. Both are restored before SameLine, so the
        // icon is laid out against the full width.
        const ImRect saved_work = w->WorkRect;
        const ImRect saved_content = w->ContentRegionRect;
        w->WorkRect.Max.x -= ui.px(kCopy + 4);
        w->ContentRegionRect.Max.x -= ui.px(kCopy + 4);
        parts::row(ui, kCopy, "Public IP", ip, std::nullopt, parts::RowStyle{12, palette::muted, 12, palette::text});
        w->WorkRect = saved_work;
        w->ContentRegionRect = saved_content;
      }
      ImGui::SameLine(0, ui.px(4));
      if (chrome::icon_control(ui, icons::kCopy, "Copy public IP", kCopy).clicked) ui.copy_text(ip);
      ImGui::EndGroup();
    } else {
      info(ui, "Public IP", "Unavailable", palette::muted);
    }
    if (view.usage) {
      // Only the regular layout separates the usage summary from the rows above it.
      if (!compact) {
        ui.space(4);
        parts::separator(ui);
        ui.space(4);
      }
      signed_in::usage_summary(ui, *view.usage, false);
    }
  });
}

}  // namespace

Action show(Ui& ui, const SignedInView& view, bool compact, int& page) {
  Action out = action::None{};
  const VpnState& state = view.state;
  const bool last = view.last_session.has_value();

  // The status header.
  const HeaderText h = header_text(state, view.elapsed, view.location);
  // The badge, title and subtitle all come from header_text, which uses the elapsed time and
  // location.
  components::badge(ui, h.badge, parts::colour(h.badge_tone));
  ui.space(8);
  ui.text(h.title, toolkit::TextStyle{h.monospace_title ? Family::Monospace : Family::Semibold, styles::kHeading,
                                      palette::text, toolkit::Align::Left, Role::Heading});
  parts::line(ui, h.subtitle, 13, palette::muted, Family::Proportional, toolkit::Align::Left, true);
  if (compact) {
    // Compact drops the gap below the subtitle when the last-session card will be shown. The
    // regular layout leaves 76 points only for Ready without that card, and 16 otherwise.
    ui.space(last ? 0 : 8);
  } else {
    ui.space(!last && state.is<VpnState::Ready>() ? 76 : 16);
  }

  // The power button.
  const PowerText power = power_text(state, view.has_service, now_unix());
  // The button is 208 points in the regular layout, and 128 or 96 in compact depending on whether
  // a last-session card follows.
  const float size = compact ? (last ? 96 : 128) : 208;
  // An indent of half the spare width centres the button, clamped at zero when it is wider than
  // the space.
  ui.indent_next(std::max(0.0f, (ui.available_width() - size) * 0.5f));
  toolkit::Response pressed;
  {
    Ui::Disabled off(ui, !power.enabled);
    pressed = components::power_button(ui, power.label, parts::colour(power.tone), power.lit, power.busy, size);
  }
  // A click counts only while enabled, and power_click maps the current state to the action.
  if (pressed.clicked && power.enabled) out = power_click(state, view.has_service, view.identity.provider_id);
  if (!state.is<VpnState::Connected>()) ui.space(compact ? 8 : 16);

  // The body.
  Action body = action::None{};
  // Disconnecting draws no body, and only Unavailable and Failed bodies can yield an action.
  switch (state.kind()) {
    case VpnState::Kind::Unavailable:
      body = unavailable_body(ui, state.get<VpnState::Unavailable>()->error, compact);
      break;
    case VpnState::Kind::NoProfile:
      tinted_card(ui, "VPN access required",
                  "No VPN configuration is assigned to this account. Ask your administrator to grant VPN access.",
                  palette::danger);
      break;
    case VpnState::Kind::Preparing:
      progress(ui, 1, compact);
      break;
    case VpnState::Kind::Connecting:
    case VpnState::Kind::Cancelling:
      progress(ui, 2, compact);
      break;
    case VpnState::Kind::Disconnecting:
      break;
    case VpnState::Kind::Ready:
      ready_body(ui, view, compact, page);
      break;
    case VpnState::Kind::Connected:
      connected_body(ui, view, compact);
      break;
    case VpnState::Kind::Failed:
      body = failed_body(ui, view, *state.get<VpnState::Failed>());
      break;
  }
  // An action from the body replaces one from the power button, though both are unlikely on the
  // same frame.
  if (!is_none(body)) out = body;

  const auto k = state.kind();
  // The tunnel details link appears only when details exist and the state is Unavailable,
  // NoProfile or Failed; it opens page 2 directly.
  if (view.details &&
      (k == VpnState::Kind::Unavailable || k == VpnState::Kind::NoProfile || k == VpnState::Kind::Failed)) {
    ui.space(4);
    if (link(ui, "Tunnel details")) page = 2;
  }
  return out;
}

Action blocked(Ui& ui, const VpnState& state, bool can_reconnect) {
  Action out = action::None{};
  styles::screen(ui, [&] {
    styles::intro(ui, "Internet protection",
                  "Reconnect to the VPN, or disconnect to restore ordinary internet access.");
    ui.space(styles::kComponentGap);
    // The explanatory card appears only when the state is Failed.
    if (const auto* failed = state.get<VpnState::Failed>()) {
      const Notice n = blocked_card(failed->error, now_unix());
      parts::card(ui, {}, [&] {
        parts::wrapped(ui, n.title, 14, palette::text, Family::Semibold);
        ui.space(4);
        parts::wrapped(ui, n.body, 12, palette::muted);
      });
      ui.space(12);
    }
    // Reconnect is offered only when `can_reconnect` is set, while the disconnect button is always
    // shown.
    if (can_reconnect && components::button(ui, "Reconnect securely", true).clicked) out = action::Connect{};
    if (components::button(ui, "Disconnect and restore internet", false).clicked) out = action::Disconnect{};
    ui.space(8);
    ui.text("Closing the app also disconnects and restores ordinary internet access.",
            toolkit::TextStyle{Family::Proportional, 11, palette::muted, toolkit::Align::Center, Role::Text});
  });
  return out;
}

}  // namespace screens::connection
