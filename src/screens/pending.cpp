// TEMPORARY: placeholder screens until the screen branches merge.
// Each draws its name and the few controls needed to walk through the
// application; the real screens replace this whole file.
#include <variant>

#include "screens/authenticating.hpp"
#include "screens/chrome.hpp"
#include "screens/components.hpp"
#include "screens/connection.hpp"
#include "screens/error.hpp"
#include "screens/signed_in.hpp"
#include "screens/signed_out.hpp"
#include "screens/styles.hpp"

namespace screens {

namespace signed_in {

Action show(toolkit::Ui& ui, const SignedInView& view, int& page) {
  Action out = action::None{};
  (void)page;
  styles::top_screen(ui, [&] {
    styles::heading(ui, "signed_in::show");
    styles::body(ui, std::string(vpn::kind_name(view.state.kind())));
    if (view.state.is<vpn::VpnState::Ready>() && components::button(ui, "Connect", true).clicked) {
      out = action::Connect{};
    }
    if (view.state.is<vpn::VpnState::Connected>() && components::button(ui, "Disconnect", true).clicked) {
      out = action::Disconnect{};
    }
    if (view.state.is<vpn::VpnState::NoProfile>() && view.has_service &&
        components::button(ui, "Get profile", true).clicked) {
      out = action::GetProfile{};
    }
    if (components::button(ui, "Sign out", false).clicked) out = action::SignOut{};
  });
  return out;
}

}  // namespace signed_in

namespace connection {

Action blocked(toolkit::Ui& ui, const vpn::VpnState& state, bool can_reconnect) {
  Action out = action::None{};
  (void)state;
  styles::screen(ui, [&] {
    styles::intro(ui, "connection::blocked", "Internet protection is on");
    if (can_reconnect && components::button(ui, "Reconnect securely", true).clicked) out = action::Connect{};
    if (components::button(ui, "Disconnect", false).clicked) out = action::Disconnect{};
  });
  return out;
}

}  // namespace connection

namespace chrome {

// The header bar is left out until the real one lands: the placeholder
// pages above carry their own controls.
Action show(toolkit::Ui& ui, const HeaderView& view, int& page) {
  (void)ui;
  (void)view;
  (void)page;
  return action::None{};
}

}  // namespace chrome
}  // namespace screens
