// The progress screen of a sign-in: a spinner (or the browser mark when the
// browser could not be opened), the state's title, explanation and status
// line, then the controls the state allows.
#include "screens/authenticating.hpp"

#include <string>
#include <variant>

#include "screens/components.hpp"
#include "screens/icons.hpp"
#include "screens/styles.hpp"

namespace screens::authenticating {
namespace {

namespace palette = styles::palette;
namespace state = api::auth::state;
using toolkit::Align;
using toolkit::Family;
using toolkit::Role;
using toolkit::TextStyle;
using toolkit::Ui;

// The five variants this screen can take; `show` chooses its icon, texts and buttons from it.
enum class Step { Restoring, Starting, Waiting, BrowserFailed, Exchanging };

// Any state not matched above, RestoringSession included, is shown as Restoring.
Step step_of(const api::auth::AuthState& s) {
  if (std::holds_alternative<state::Starting>(s)) return Step::Starting;
  if (std::holds_alternative<state::WaitingForBrowser>(s)) return Step::Waiting;
  if (std::holds_alternative<state::BrowserOpenFailed>(s)) return Step::BrowserFailed;
  if (std::holds_alternative<state::ExchangingCode>(s)) return Step::Exchanging;
  // RestoringSession; the other states never route here.
  return Step::Restoring;
}

struct Texts {
  std::string title;
  std::string explanation;
  std::string status;
};

// Each step gets a title, an explanation and a status line; only Starting, Waiting and
// BrowserFailed name the provider.
Texts texts_for(Step step, const std::string& provider) {
  switch (step) {
    case Step::Restoring:
      return {"Restoring session", "Checking your saved sign-in…", "Checking your account…"};
    case Step::Starting:
      return {"Starting sign-in", "Getting your browser sign-in ready.", "Connecting to " + provider + "…"};
    case Step::Waiting:
      return {"Continue in your browser",
              "Finish signing in in the tab that just opened.\nThis window updates on its own.",
              "Waiting for " + provider + "…"};
    case Step::BrowserFailed:
      return {"Couldn't open your browser", "Copy the sign-in link and open it in your browser.",
              "Waiting for " + provider + "…"};
    case Step::Exchanging:
      return {"Completing sign-in", "Your browser response has been received.", "Verifying your identity…"};
  }
  // Reached only for a `Step` value outside the enumerators, giving three empty texts.
  return {};
}

}  // namespace

Action show(Ui& ui, const api::auth::AuthState& auth_state, std::string_view provider_name, bool link_copied) {
  Action out = action::None{};
  const Step step = step_of(auth_state);
  // An empty provider name reads as "your provider".
  const std::string provider = provider_name.empty() ? std::string("your provider") : std::string(provider_name);
  const Texts t = texts_for(step, provider);

  styles::screen(ui, [&] {
    // Indents by half the spare width, so the 44-wide spinner or mark is centred.
    ui.indent_next((ui.available_width() - 44) * 0.5f);
    if (step == Step::BrowserFailed) {
      icons::mark(ui, icons::kBrowser);
    } else {
      toolkit::spinner(ui, ui.allocate(ImVec2(44, 44)), palette::accent);
    }
    ui.space(24);
    styles::heading(ui, t.title, Align::Center);
    ui.space(8);
    styles::secondary(ui, t.explanation, Align::Center);
    ui.space(16);
    ui.text(t.status, TextStyle{Family::Proportional, styles::kBody, palette::accent, Align::Center, Role::Text});
    ui.space(24);

    if (step == Step::BrowserFailed) {
      // The label turns into a confirmation once the caller reports the link copied; clicking it
      // again still returns `CopySignInLink`.
      if (components::button(ui, link_copied ? "Sign-in link copied" : "Copy sign-in link", true).clicked) {
        out = action::CopySignInLink{};
      }
      ui.space(8);
    }
    if (step == Step::Starting) {
      // While starting, a busy button is shown, and no action can come from it.
      components::loading_button(ui, "Opening browser…");
      ui.space(8);
    }
    if (step == Step::Waiting || step == Step::BrowserFailed) {
      if (components::button(ui, "Reopen browser", false).clicked) out = action::ReopenBrowser{};
      ui.space(8);
    }
    // Restoring offers no Cancel; every other step does.
    if (step != Step::Restoring) {
      if (components::button(ui, "Cancel", false).clicked) out = action::CancelSignIn{};
    }
  });
  // Escape follows the same rule outside the screen body. Because it is checked last, it overrides
  // a button click from the same frame.
  if (step != Step::Restoring && ui.key_pressed(ImGuiKey_Escape)) out = action::CancelSignIn{};
  return out;
}

}  // namespace screens::authenticating
