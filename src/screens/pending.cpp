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

namespace signed_out {

Action show(toolkit::Ui& ui, const std::vector<api::providers::AuthProvider>& providers, std::size_t& selected,
            bool enabled, const std::optional<vpn::VpnError>& tool_status) {
  Action out = action::None{};
  styles::screen(ui, [&] {
    styles::intro(ui, "Quorvelink", "signed_out::show");
    toolkit::Ui::Disabled disabled(ui, !enabled);
    for (const auto& p : providers) {
      styles::body(ui, p.display_name, toolkit::Align::Center);
      if (components::button(ui, "Sign in", true).clicked) out = action::SignIn{p.id};
    }
    if (tool_status) styles::secondary(ui, tool_status->to_text(), toolkit::Align::Center);
  });
  if (!providers.empty() && selected >= providers.size()) selected = 0;
  return out;
}

Action welcome(toolkit::Ui& ui, const api::auth::UserIdentity& identity) {
  Action out = action::None{};
  styles::screen(ui, [&] {
    styles::intro(ui, "signed_out::welcome", identity.email.value_or(identity.subject));
    if (components::button(ui, "Continue", true).clicked) out = action::DismissWelcome{};
  });
  return out;
}

}  // namespace signed_out

namespace authenticating {

Action show(toolkit::Ui& ui, const api::auth::AuthState& state, std::string_view provider_name, bool link_copied) {
  Action out = action::None{};
  (void)state;
  (void)link_copied;
  styles::screen(ui, [&] {
    styles::intro(ui, "authenticating::show", provider_name);
    if (components::button(ui, "Cancel", false).clicked) out = action::CancelSignIn{};
  });
  return out;
}

}  // namespace authenticating

namespace error {

Action show(toolkit::Ui& ui, api::auth::AuthFailure failure, const std::optional<std::string>& provider_id,
            const std::optional<std::string>& provider_name) {
  Action out = action::None{};
  (void)provider_name;
  styles::screen(ui, [&] {
    styles::intro(ui, "error::show", api::auth::debug_name(failure));
    if (provider_id && components::button(ui, "Try again", true).clicked) out = action::SignIn{*provider_id};
    if (components::button(ui, "Back to sign-in", false).clicked) out = action::DismissError{};
  });
  return out;
}

}  // namespace error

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
