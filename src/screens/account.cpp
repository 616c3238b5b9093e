/*
 * Draws the three signed-in pages that sit beside the connection screen: the account page, the
 * tunnel details page and the allowance page. Each page is an immediate-mode pass over `Ui` that
 * returns at most one `Action`. A page moves to another only by writing the caller's `page`
 * integer: 2 for details, 0 for Back. `show` builds its scrolling column from `identity_card`,
 * `plan_card` and `nav_row` rows, and uses `busy` to grey out profile refresh while a tunnel
 * operation runs. Within a frame each click overwrites `out`, so the last widget clicked in
 * drawing order decides the result.
 */
#include "screens/account.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "screens/chrome.hpp"
#include "screens/components.hpp"
#include "screens/connection_text.hpp"
#include "screens/formats.hpp"
#include "screens/icons.hpp"
#include "screens/parts.hpp"
#include "screens/styles.hpp"
#include "screens/text_fit.hpp"

namespace screens::account {
namespace {

namespace palette = styles::palette;
using toolkit::Family;
using toolkit::Role;
using toolkit::Ui;

constexpr float kRow = 20;  // minimum height of a details row

// True for every state in which a tunnel is being set up, is up or is being torn down; `show`
// disables Refresh profile in exactly these states.
bool busy(const vpn::VpnState& state) {
  using K = vpn::VpnState::Kind;
  switch (state.kind()) {
    case K::Preparing:
    case K::Connecting:
    case K::Connected:
    case K::Disconnecting:
    case K::Cancelling:
      return true;
    default:
      return false;
  }
}

// The avatar beside the name, e-mail and provider.
void identity_card(Ui& ui, const SignedInView& view) {
  // Puts the avatar at left and, grouped to its right, the name, the optional e-mail and the
  // signed-in status line; nothing here is clickable, so it returns nothing.
  parts::card(ui, {}, [&] {
    const auto& id = view.identity;
    chrome::avatar(ui, id, 50);
    ImGui::SameLine(0, ui.px(12));
    ImGui::BeginGroup();
    ui.space(2);
    parts::line(ui, signed_in::shown_name(id.display_name, id.email, id.subject), 14, palette::text);
    // The e-mail line is skipped both when the e-mail is absent and when it is an empty string.
    if (id.email && !id.email->empty()) {
      parts::line(ui, *id.email, 12, palette::muted, Family::Proportional, toolkit::Align::Left, true);
    }
    // The dot is drawn: the fonts carry no geometric shapes.
    const float dot = ui.px(3);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The circle's left edge sits on the cursor, because the centre x is the cursor plus the
    // radius. Its centre is half of the 11-point line plus 1 scaled pixel down, so it lines up
    // with the status text drawn next.
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + dot, at.y + ui.px(11) * 0.5f + ui.px(1)), dot,
                                                palette::success, 12);
    // Shifts the status text 10 units right, clear of the 6-unit-wide dot of radius 3.
    ui.indent_next(10);
    parts::line(ui, "Signed in \u00b7 " + view.provider_name, 11, palette::success);
    ImGui::EndGroup();
  });
}

// Shows the plan tier and allowance caps at left with a Change plan button at right; returns
// `SeePlans` on a click and `None` otherwise.
Action plan_card(Ui& ui, const SignedInView& view) {
  Action out = action::None{};
  parts::card(ui, {}, [&] {
    constexpr float kButtonW = 100, kButtonH = 34;
    const ImRect row = ui.allocate(ImVec2(ui.available_width(), kButtonH));
    // The button takes the right-most 100 scaled pixels of the row, at full row height.
    const ImRect button(row.Max.x - ui.px(kButtonW), row.Min.y, row.Max.x, row.Max.y);
    // Text may use the width left of the button minus an 8-pixel gap; clamping at 0 means a very
    // narrow window gives an empty elision rather than a negative width.
    const float text_w = std::max(0.0f, button.Min.x - row.Min.x - ui.px(8));
    ImDrawList* p = ImGui::GetWindowDrawList();
    const std::string tier = plans::tier_name(view.plan_tier.value_or("")) + " plan";
    const std::string caps = signed_in::allowance_caps(view.usage);
    // Only the painted copies are elided; the accessibility nodes below get the full `tier` and
    // `caps` strings.
    const std::string tier_shown = text_fit::elide(ui, tier, Family::Proportional, 14, text_w);
    const std::string caps_shown = text_fit::elide(ui, caps, Family::Proportional, 11, text_w);
    const float top = row.Min.y + ui.px(1);
    ui.paint_text(p, ImVec2(row.Min.x, top), tier_shown, Family::Proportional, 14, palette::text);
    ui.node(Role::Text, tier, ImRect(row.Min.x, top, row.Min.x + text_w, top + ui.px(14)));
    // The caps line starts 18 scaled pixels under the top of the 14-point tier line, leaving a
    // 4-pixel gap.
    const float caps_y = top + ui.px(18);
    ui.paint_text(p, ImVec2(row.Min.x, caps_y), caps_shown, Family::Proportional, 11, palette::muted);
    ui.node(Role::Text, caps, ImRect(row.Min.x, caps_y, row.Min.x + text_w, caps_y + ui.px(11)));

    const toolkit::Response r = ui.control(ImGui::GetID("change_plan"), button, Role::Button, "Change plan");
    p->AddRectFilled(button.Min, button.Max, r.hovered ? palette::raised_hover : palette::raised, ui.px(10));
    p->AddRect(button.Min, button.Max, r.hovered ? palette::muted : palette::border, ui.px(10), 0, ui.px(1));
    const float lw = ui.text_width("Change plan", Family::Semibold, 12);
    // Centres the label, x by its measured width and y by half of the 12-point size, both rounded
    // to whole pixels.
    ui.paint_text(p, ImVec2(std::round(button.GetCenter().x - lw * 0.5f), std::round(button.GetCenter().y - ui.px(6))),
                  "Change plan", Family::Semibold, 12, palette::text);
    components::focus(ui, r);
    if (r.clicked) out = action::SeePlans{};

    // With usage, the summary follows the row; without it, a fixed line describing the allowance
    // split is shown instead.
    if (view.usage) {
      ui.space(4);
      signed_in::usage_summary(ui, *view.usage, false);
    } else {
      parts::line(ui, "Separate upload and download allowances", 10, palette::muted);
    }
  });
  return out;
}

}  // namespace

// Allocates a 44-high full-width row, registers it as a button named by its label, and paints the
// hover fill, the elided text and the trailing icon; the caller reads `clicked` from the returned
// response.
toolkit::Response nav_row(Ui& ui, std::string_view label, int icon) {
  const ImRect rect = ui.allocate(ImVec2(ui.available_width(), 44));
  // The ID is hashed from the label's bytes, so labels must differ within one ID scope to stay
  // separate controls.
  const toolkit::Response r = ui.control(ImGui::GetID(label.data(), label.data() + label.size()), rect, Role::Button, label);
  ImDrawList* p = ImGui::GetWindowDrawList();
  const float inset = ui.px(2);
  // The hover fill is inset 2 scaled pixels on every side of the row.
  if (r.hovered) {
    p->AddRectFilled(ImVec2(rect.Min.x + inset, rect.Min.y + inset), ImVec2(rect.Max.x - inset, rect.Max.y - inset),
                     palette::raised, ui.px(10));
  }
  const float mid = rect.GetCenter().y;
  // The icon is centred 20 scaled pixels in from the right edge and is 14 pixels wide, half being
  // 7.
  const float icon_x = rect.Max.x - ui.px(20);
  // Text runs from the 16-pixel left padding to 12 pixels before the icon centre, which is 5
  // pixels clear of the icon's left edge.
  const std::string shown =
      text_fit::elide(ui, label, Family::Proportional, 13, std::max(0.0f, icon_x - ui.px(12) - rect.Min.x - ui.px(16)));
  ui.paint_text(p, ImVec2(rect.Min.x + ui.px(16), std::round(mid - ui.px(13) * 0.5f)), shown, Family::Proportional,
                13, r.enabled ? palette::text : palette::muted);
  const float half = ui.px(7);
  icons::paint(p, ImRect(icon_x - half, mid - half, icon_x + half, mid + half), icon, palette::muted, ui.scale());
  components::focus(ui, r);
  return r;
}

// The cards sit in a scroll area; Sign out and the version line are pinned below it, outside the
// scroll.
Action show(Ui& ui, const SignedInView& view, int& page) {
  Action out = action::None{};
  // The scroll area gets the available height less 112 units, but never less than 180.
  const float content_max = std::max(ui.available_height() - 112, 180.0f);
  parts::scroll_area(ui, "account_content", content_max, [&] {
    identity_card(ui, view);
    if (view.billing_supported) {
      ui.space(8);
      if (const Action a = plan_card(ui, view); !is_none(a)) out = a;
    }

    ui.space(12);
    signed_in::section(ui, "PREFERENCES");
    parts::card(ui, parts::CardStyle::with_margin(12).vertical(4), [&] {
      // The switch edits a local copy; the new value travels in `SetAutoConnect`, and `view`
      // itself stays unchanged.
      bool value = view.auto_connect;
      if (components::switch_(ui, "Connect after sign-in", value).clicked) out = action::SetAutoConnect{value};
    });

    ui.space(12);
    signed_in::section(ui, "CONNECTION & BILLING");
    parts::card(ui, parts::CardStyle::with_margin(4), [&] {
      {
        // The braces end this scope right after the row, so only Tunnel details is greyed. It is
        // greyed when `view.details` is absent, since `details` dereferences it.
        Ui::Disabled off(ui, !view.details);
        if (nav_row(ui, "Tunnel details", icons::kChevronRight).clicked) page = 2;
      }
      if (view.has_service) {
        parts::separator(ui);
        // Refresh stays disabled while plans are gated or while `busy` reports a tunnel operation.
        Ui::Disabled off(ui, view.plans_gate || busy(view.state));
        if (nav_row(ui, "Refresh profile", icons::kRefresh).clicked) out = action::GetProfile{};
      }
      if (view.billing_supported) {
        parts::separator(ui);
        if (nav_row(ui, "Purchase history", icons::kChevronRight).clicked) out = action::LoadPurchaseHistory{};
      }
    });
  });

  // Drawn after the scroll area, so a Sign out click overrides any action chosen above it in the
  // same frame.
  styles::pin_bottom(ui, 76);
  if (components::danger_button(ui, "Sign out").clicked) out = action::SignOut{};
  ui.space(8);
  parts::line(ui, "Quorvelink 0.1.0 \u00b7 WireGuard", 10.5f, palette::muted, Family::Proportional,
              toolkit::Align::Center);
  return out;
}

// Precondition: `view.details` is present, because it is dereferenced at once. This page always
// returns `None` and leaves through Back, which sets `page` to 0.
Action details(Ui& ui, const SignedInView& view, int& page) {
  const vpn::TunnelDetails& d = *view.details;
  // Read once, so the profile origin and the handshake age are measured from the same instant.
  const auto now = std::chrono::system_clock::now();
  parts::card(ui, {}, [&] {
    parts::wrapped(ui, signed_in::profile_origin(view.profile_source, d.loaded_at, now), 14, palette::muted);
  });
  ui.space(16);

  signed_in::section(ui, "Status");
  const Toned tunnel = signed_in::tunnel_status(view.state);
  signed_in::row_at(ui, kRow, "Tunnel", tunnel.text, std::nullopt, parts::colour(tunnel.tone));
  const Toned test = signed_in::handshake_test(d.handshake_rtt);
  // The explanatory tooltip is offered only when a handshake round-trip time was measured.
  signed_in::row_at(ui, kRow, "Handshake test", test.text,
                    d.handshake_rtt ? std::optional<std::string_view>(
                                          "Before connecting, the exit node answered a WireGuard handshake with these "
                                          "keys: it is reachable and knows this peer.")
                                    : std::nullopt,
                    parts::colour(test.tone));
  // The last-handshake and traffic rows appear only when live statistics exist.
  if (view.stats) {
    const Toned age = signed_in::handshake_age(view.stats->last_handshake, now);
    signed_in::row_at(ui, kRow, "Last handshake", age.text,
                      "WireGuard re-handshakes about every two minutes while traffic flows. Much older than that, "
                      "the exit node has stopped answering.",
                      parts::colour(age.tone));
    signed_in::row_at(ui, kRow, "Traffic",
                      signed_in::bytes_text(view.stats->received) + " in \u00b7 " +
                          signed_in::bytes_text(view.stats->sent) + " out");
  }

  signed_in::section(ui, "Interface");
  signed_in::row_at(ui, kRow, "Address", d.address);
  signed_in::row_at(ui, kRow, "DNS \u00b7 MTU", signed_in::dns_mtu(d.dns, d.mtu));
  const std::string fingerprint_sentence =
      "Private key fingerprint " + d.private_key_fingerprint + ": it changes whenever the key does.";
  // With a public key, the row shows it shortened and the tooltip carries the full key plus the
  // fingerprint sentence. Without one, only the private key fingerprint is shown.
  if (d.public_key) {
    const std::string tip = *d.public_key +
                            "\nDerived from this profile's private key \u2014 the key the VPN server lists this peer "
                            "under.\n" +
                            fingerprint_sentence;
    signed_in::row_at(ui, kRow, "Public key", signed_in::short_key(*d.public_key), tip);
  } else {
    signed_in::row_at(ui, kRow, "Private key", "fingerprint " + d.private_key_fingerprint, fingerprint_sentence);
  }

  ui.space(8);
  signed_in::section(ui, "Peer");
  signed_in::row_at(ui, kRow, "Endpoint", d.endpoint);
  if (view.location) {
    signed_in::row_at(ui, kRow, "Location", view.location->label(), "Where IP geolocation places this server's address.");
  }
  std::string allowed;
  // Joins with ", " and no leading separator; an empty list gives an empty row value.
  for (const std::string& ip : d.allowed_ips) allowed += (allowed.empty() ? "" : ", ") + ip;
  signed_in::row_at(ui, kRow, "Allowed IPs", allowed);
  signed_in::row_at(ui, kRow, "Server key", signed_in::short_key(d.peer_public_key));
  // Only a fingerprint of the preshared key is displayed; a missing key shows a muted "none".
  if (d.preshared_key_fingerprint) {
    signed_in::row_at(ui, kRow, "Preshared key", "set \u00b7 " + *d.preshared_key_fingerprint,
                      "A fingerprint, never the key itself: it changes whenever the key does.");
  } else {
    signed_in::row_at(ui, kRow, "Preshared key", "none", std::nullopt, palette::muted);
  }

  ui.space(16);
  if (components::button(ui, "Back", false).clicked) page = 0;
  return action::None{};
}

// Precondition: `view.usage` is present. Shows per-direction windows when both download and upload
// are set, otherwise one combined pair.
Action allowance(Ui& ui, const SignedInView& view, int& page) {
  const vpn::Usage& u = *view.usage;
  // A split needs both directions; if only one is present, the combined `daily` and `monthly`
  // windows are shown.
  const bool split = u.download && u.upload;
  parts::wrapped(ui, "How much of your plan is left", 14, palette::muted);
  ui.space(16);
  parts::card(ui, {}, [&] {
    if (split) {
      // The ID scopes keep each direction's "Today" and "This month" windows from colliding with
      // the other direction's.
      ImGui::PushID("download");
      signed_in::section(ui, "Download");
      signed_in::allowance_window(ui, "Today", u.download->daily);
      signed_in::allowance_window(ui, "This month", u.download->monthly);
      ImGui::PopID();
      ui.space(8);
      ImGui::PushID("upload");
      signed_in::section(ui, "Upload");
      signed_in::allowance_window(ui, "Today", u.upload->daily);
      signed_in::allowance_window(ui, "This month", u.upload->monthly);
      ImGui::PopID();
    } else {
      signed_in::allowance_window(ui, "Today", u.daily);
      signed_in::allowance_window(ui, "This month", u.monthly);
    }
  });
  ui.space(12);
  // The footnote follows the layout; only the split text says that either direction can pause the
  // VPN.
  parts::wrapped(ui,
                 split ? "Download and upload have separate allowances. The VPN pauses when either reaches a limit. "
                         "Daily limits reset at 00:00 UTC; monthly limits reset on the first of the month (UTC)."
                       : "Usage is measured at the VPN server, which pauses the tunnel when a limit is reached. Daily "
                         "limits reset at 00:00 UTC; monthly limits reset on the first of the month (UTC).",
                 11, palette::muted);
  ui.space(16);
  if (components::button(ui, "Back", false).clicked) page = 0;
  return action::None{};
}

}  // namespace screens::account
