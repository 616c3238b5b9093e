// The sign-in screens on a headless ImGui context (no window, no GPU): which
// controls each screen reports, what a click or key returns, and that long
// names stay inside a 420-point window at scale 1 and 2.
#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "headless.hpp"
#include "screens/authenticating.hpp"
#include "screens/error.hpp"
#include "screens/settings.hpp"
#include "screens/signed_out.hpp"
#include "screens/styles.hpp"
#include "screens/text_fit.hpp"
#include "screens/toolkit.hpp"

namespace {

using screens::Action;
using screens::toolkit::A11yNode;
using screens::toolkit::Role;
using screens::toolkit::Ui;
namespace action = screens::action;
namespace state = api::auth::state;

// These are the KeysDown indices that `start` maps the five ImGui keys to; `key` presses them by
// these numbers.
constexpr int kTab = 1, kEnter = 2, kUp = 3, kDown = 4, kEscape = 5;

// Ids come from a fixed table of six, so n must be at most 6. Display names run "Provider A",
// "Provider B" and so on by index.
std::vector<api::providers::AuthProvider> providers(std::size_t n) {
  const char* ids[] = {"google", "github", "corp", "microsoft", "okta", "other"};
  std::vector<api::providers::AuthProvider> out;
  for (std::size_t i = 0; i < n; ++i) {
    api::providers::AuthProvider p;
    p.id = ids[i];
    p.display_name = std::string("Provider ") + static_cast<char>('A' + i);
    out.push_back(p);
  }
  return out;
}

class SignInScreens : public ::testing::Test {
 protected:
  // Every test starts at 420×580 points and scale 1; tests that need another size or scale call
  // `restart`.
  void SetUp() override { start(ImVec2(420, 580), 1); }
  void TearDown() override { stop(); }

  void start(ImVec2 points, float scale) {
    ui_ = gui_test::start_headless(points, scale,
                                   {{ImGuiKey_Tab, kTab},
                                    {ImGuiKey_Enter, kEnter},
                                    {ImGuiKey_UpArrow, kUp},
                                    {ImGuiKey_DownArrow, kDown},
                                    {ImGuiKey_Escape, kEscape}});
  }
  void stop() { gui_test::stop_headless(ui_); }
  void restart(ImVec2 points, float scale) {
    stop();
    start(points, scale);
  }

  // One shown frame (two passes when the screen asks to be laid out again);
  // returns the action any pass produced.
  Action show(const std::function<Action()>& screen, float dt = 1.0f / 60) {
    // Holds the last action any pass of this frame produced; later passes overwrite earlier ones.
    Action got = action::None{};
    // At most three passes. Only the first advances time by `dt`; re-layout passes use 0.001 s, so
    // a repeated layout barely moves animations or hover timers.
    for (int pass = 0; pass < 3; ++pass) {
      const bool again = gui_test::pass(*ui_, pass == 0 ? dt : 0.001f, [&] {
        ui_->central_panel([&] {
          const Action a = screen();
          if (!screens::is_none(a)) got = a;
        });
      });
      if (!again) break;
    }
    return got;
  }
  // A few frames so that fonts asked for on the first one are built.
  void settle(const std::function<Action()>& screen) {
    // Three frames let fonts requested on the first frame be built and the layout measured with
    // them.
    for (int i = 0; i < 3; ++i) show(screen);
  }

  Action click(const std::function<Action()>& screen, ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    // A hover frame at the target, then frames with the button down and up, then one more. The
    // last action found among them is returned.
    Action got = show(screen);
    io.MouseDown[0] = true;
    const Action down = show(screen);
    io.MouseDown[0] = false;
    const Action up = show(screen);
    // Actions that only show on the frame after the release are caught here too. The mouse stays
    // at the click point afterwards.
    const Action next = show(screen);  // what the click changed shows from here on
    for (const Action* a : {&down, &up, &next}) {
      if (!screens::is_none(*a)) got = *a;
    }
    return got;
  }
  Action click(const std::function<Action()>& screen, const std::string& label) {
    // Looks up the label in the last frame's accessibility list, so the rectangle is the one most
    // recently drawn.
    const A11yNode* n = node(label);
    EXPECT_TRUE(n) << "no control " << label;
    if (!n) return action::None{};
    return click(screen, n->rect.GetCenter());
  }
  Action key(const std::function<Action()>& screen, int k) {
    ImGui::GetIO().KeysDown[k] = true;
    Action got = show(screen);
    ImGui::GetIO().KeysDown[k] = false;
    const Action after = show(screen);
    // An action on the press frame takes precedence; otherwise the frame after the release counts.
    return screens::is_none(got) ? after : got;
  }

  const A11yNode* node(const std::string& label, std::optional<Role> role = std::nullopt) {
    return gui_test::find_node(*ui_, label, role);
  }
  std::vector<const A11yNode*> nodes(Role role) {
    std::vector<const A11yNode*> out;
    for (const auto& n : ui_->accessibility_nodes()) {
      if (n.role == role) out.push_back(&n);
    }
    return out;
  }
  bool has_text_starting(const std::string& prefix) {
    for (const auto& n : ui_->accessibility_nodes()) {
      // rfind from position 0 matches only at the start, which makes this a prefix test.
      if (n.label.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Every reported rectangle and every drawn vertex lies inside the window.
  void expect_inside_window() {
    const float width = ImGui::GetIO().DisplaySize.x;
    for (const auto& n : ui_->accessibility_nodes()) {
      EXPECT_GE(n.rect.Min.x, 0) << n.label;
      EXPECT_LE(n.rect.Max.x, width + 0.5f) << n.label;
    }
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_TRUE(data);
    int outside = 0;
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (const ImDrawVert& v : list->VtxBuffer) {
        if (v.pos.x < -0.5f || v.pos.x > width + 0.5f) ++outside;
      }
    }
    EXPECT_EQ(outside, 0) << "vertices drawn outside the window";
  }

  std::unique_ptr<Ui> ui_;
};

// ---- sign-in screen ----------------------------------------------------------------

TEST_F(SignInScreens, ThreeProvidersAreButtonsFourAreTheSelector) {
  // With three providers each gets its own button, 52 high and as wide as the 372-point column
  // that a 420-point window leaves.
  auto list = providers(3);
  std::size_t selected = 0;
  const auto screen = [&] { return screens::signed_out::show(*ui_, list, selected, true, std::nullopt); };
  settle(screen);
  EXPECT_TRUE(node("Authentication provider", Role::Text));
  for (const char* name : {"Continue with Provider A", "Continue with Provider B", "Continue with Provider C"}) {
    const A11yNode* b = node(name, Role::Button);
    ASSERT_TRUE(b) << name;
    EXPECT_FLOAT_EQ(b->rect.GetHeight(), 52);
    EXPECT_FLOAT_EQ(b->rect.GetWidth(), 372);
  }
  EXPECT_TRUE(nodes(Role::ComboBox).empty());
  EXPECT_FALSE(node("Quorvelink logo")) << "the hero mark is for a single provider";
  EXPECT_TRUE(node("Your plan and connection are tied to your account."));
  EXPECT_TRUE(node("Opens securely in your default browser"));
  EXPECT_TRUE(node("Sign in to Quorvelink", Role::Heading));

  // The screen lambda captures `list` by reference, so the next settle draws four providers.
  list = providers(4);
  settle(screen);
  ASSERT_EQ(nodes(Role::ComboBox).size(), 1u);
  EXPECT_EQ(nodes(Role::ComboBox)[0]->label, "Authentication provider");
  EXPECT_FLOAT_EQ(nodes(Role::ComboBox)[0]->rect.GetHeight(), 48);
  // With four or more providers, only one Continue button remains, for the selected provider.
  ASSERT_EQ(nodes(Role::Button).size(), 1u);
  EXPECT_EQ(nodes(Role::Button)[0]->label, "Continue with Provider A");
  EXPECT_FLOAT_EQ(nodes(Role::Button)[0]->rect.GetHeight(), 52);
  EXPECT_TRUE(nodes(Role::ListItem).empty()) << "the list starts closed";
}

TEST_F(SignInScreens, OneProviderHasTheHeroAndItsNameInTheText) {
  auto list = providers(1);
  std::size_t selected = 0;
  const auto screen = [&] { return screens::signed_out::show(*ui_, list, selected, true, std::nullopt); };
  settle(screen);
  ASSERT_TRUE(node("Quorvelink logo", Role::Image));
  EXPECT_TRUE(node("Your plan and connection are tied to your Provider A account."));
  EXPECT_FALSE(node("Authentication provider")) << "no label above a single button";
  // The heading's top lies below the logo's top by the hero height less the tile's offset, plus 4
  // and 24: 136 − 36 + 4 + 24 = 128.
  const float normal = node("Sign in to Quorvelink")->rect.Min.y - node("Quorvelink logo")->rect.Min.y;
  // 136-point hero: tile 36 below its top, heading after it, 4 and 24 more.
  EXPECT_NEAR(normal, 136 - 36 + 4 + 24, 0.5);
  EXPECT_TRUE(std::holds_alternative<action::SignIn>(click(screen, "Continue with Provider A")));

  // A 540-point window is below 560, so the compact hero applies.
  restart(ImVec2(420, 540), 1);  // below 560: compact
  settle(screen);
  const float compact = node("Sign in to Quorvelink")->rect.Min.y - node("Quorvelink logo")->rect.Min.y;
  // In compact form the gap is 110 − 23 + 4 + 24 = 115.
  EXPECT_NEAR(compact, 110 - 23 + 4 + 24, 0.5);
}

TEST_F(SignInScreens, AClickOnAProviderReturnsSignInWithItsId) {
  const auto list = providers(3);
  std::size_t selected = 0;
  const auto screen = [&] { return screens::signed_out::show(*ui_, list, selected, true, std::nullopt); };
  settle(screen);
  // Each button returns the id at its provider's index in the table: B gives the second id, C the
  // third.
  EXPECT_EQ(click(screen, "Continue with Provider B"), Action(action::SignIn{"github"}));
  EXPECT_EQ(click(screen, "Continue with Provider C"), Action(action::SignIn{"corp"}));
}

TEST_F(SignInScreens, SelectorListSelectsAndArrowsWrap) {
  const auto list = providers(5);
  std::size_t selected = 0;
  const auto screen = [&] { return screens::signed_out::show(*ui_, list, selected, true, std::nullopt); };
  settle(screen);
  // The field's centre, taken once; its position does not move while the list opens.
  const ImVec2 field = nodes(Role::ComboBox)[0]->rect.GetCenter();

  // Opening the list is handled inside the screen and returns no action.
  EXPECT_TRUE(screens::is_none(click(screen, field)));
  auto items = nodes(Role::ListItem);
  ASSERT_EQ(items.size(), 5u) << "the click opened the list";
  EXPECT_EQ(items[0]->checked, true);
  EXPECT_EQ(items[1]->checked, false);
  // The list is as wide as the field; its rows leave room for its padding
  // and, when it scrolls, its scroll bar.
  EXPECT_GE(items[0]->rect.GetWidth(), nodes(Role::ComboBox)[0]->rect.GetWidth() - 24);
  EXPECT_GE(items[0]->rect.Min.x, nodes(Role::ComboBox)[0]->rect.Min.x);
  EXPECT_LE(items[0]->rect.Max.x, nodes(Role::ComboBox)[0]->rect.Max.x);
  EXPECT_GT(items[0]->rect.Min.y, nodes(Role::ComboBox)[0]->rect.Max.y) << "below the field";
  // Rows with a kind subtitle are 64 high, the rest 48.
  EXPECT_FLOAT_EQ(node("Provider A", Role::ListItem)->rect.GetHeight(), 64);
  EXPECT_FLOAT_EQ(node("Provider E", Role::ListItem)->rect.GetHeight(), 48);

  // Choosing a row writes the index back through `selected` and closes the list, without an
  // action.
  EXPECT_TRUE(screens::is_none(click(screen, node("Provider C", Role::ListItem)->rect.GetCenter())));
  EXPECT_EQ(selected, 2u);
  EXPECT_TRUE(nodes(Role::ListItem).empty()) << "choosing a row closes the list";
  EXPECT_TRUE(node("Continue with Provider C", Role::Button));

  // With the keyboard focus on the field, arrows move with wrap-around.
  key(screen, kTab);
  ASSERT_TRUE(nodes(Role::ComboBox)[0]->focused);
  // Down from 2 gives 3; two more Downs give 4, then wrap to 0.
  key(screen, kDown);
  EXPECT_EQ(selected, 3u);
  key(screen, kDown);
  key(screen, kDown);
  EXPECT_EQ(selected, 0u) << "Down on the last wraps to the first";
  // Up from 0 wraps to 4, the last of five.
  key(screen, kUp);
  EXPECT_EQ(selected, 4u) << "Up on the first wraps to the last";
  EXPECT_TRUE(node("Provider E", Role::Text)) << "the field shows the selection";

  EXPECT_TRUE(screens::is_none(click(screen, nodes(Role::ComboBox)[0]->rect.GetCenter())));
  ASSERT_EQ(nodes(Role::ListItem).size(), 5u);
  // Tab moves focus on, and the open list closes with it.
  key(screen, kTab);
  EXPECT_TRUE(nodes(Role::ListItem).empty()) << "Tab closes the list";

  // Selected is 4, so the button sends the fifth id.
  EXPECT_EQ(click(screen, "Continue with Provider E"), Action(action::SignIn{"okta"}));
}

TEST_F(SignInScreens, ArrowsKeepTheChoiceInViewOfAScrollingList) {
  const auto list = providers(6);
  std::size_t selected = 0;
  const auto screen = [&] { return screens::signed_out::show(*ui_, list, selected, true, std::nullopt); };
  settle(screen);
  click(screen, nodes(Role::ComboBox)[0]->rect.GetCenter());
  ASSERT_TRUE(nodes(Role::ComboBox)[0]->focused) << "the click focused the field";
  const float bottom = ImGui::GetIO().DisplaySize.y;
  // Six rows do not fit below the field in 580 points, so the list scrolls.
  ASSERT_GT(node("Provider F", Role::ListItem)->rect.Max.y, bottom) << "the list is taller than the room";
  // The click focused the field, so Up from 0 wraps to 5, the last row.
  key(screen, kUp);
  EXPECT_EQ(selected, 5u);
  // An extra frame so that the scroll the key asked for takes effect before the row is measured.
  show(screen);
  const A11yNode* last = node("Provider F", Role::ListItem);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->checked, true);
  EXPECT_LE(last->rect.Max.y, bottom) << "scrolled into view";
}

TEST_F(SignInScreens, ClickOutsideClosesTheList) {
  const auto list = providers(4);
  std::size_t selected = 0;
  const auto screen = [&] { return screens::signed_out::show(*ui_, list, selected, true, std::nullopt); };
  settle(screen);
  click(screen, nodes(Role::ComboBox)[0]->rect.GetCenter());
  ASSERT_FALSE(nodes(Role::ListItem).empty());
  // A click at the window's corner lands outside both the field and the list. It closes the list
  // and keeps the selection.
  click(screen, ImVec2(4, 4));
  EXPECT_TRUE(nodes(Role::ListItem).empty());
  EXPECT_EQ(selected, 0u);
}

TEST_F(SignInScreens, SelectedIndexBeyondTheListIsTheLast) {
  const auto list = providers(4);
  // An index beyond the list is clamped to the last one, and show writes the clamped value back.
  std::size_t selected = 9;
  const auto screen = [&] { return screens::signed_out::show(*ui_, list, selected, true, std::nullopt); };
  settle(screen);
  EXPECT_EQ(selected, 3u);
  EXPECT_EQ(click(screen, "Continue with Provider D"), Action(action::SignIn{"microsoft"}));
}

// Passing false as the fourth argument disables the whole screen; every node, including the
// install link, reports disabled. Clicks then return nothing, and the selector list does not open.
TEST_F(SignInScreens, DisabledWhileASignInRunsReturnsNothing) {
  for (std::size_t n : {1u, 3u, 4u}) {
    SCOPED_TRACE(n);
    const auto list = providers(n);
    std::size_t selected = 0;
    const auto screen = [&] {
      return screens::signed_out::show(*ui_, list, selected, false, vpn::VpnError::not_installed());
    };
    settle(screen);
    for (const auto& x : ui_->accessibility_nodes()) EXPECT_FALSE(x.enabled) << x.label;
    EXPECT_TRUE(screens::is_none(click(screen, "Continue with Provider A")));
    EXPECT_TRUE(screens::is_none(click(screen, "Other ways to install")));
    if (n == 4) {
      click(screen, nodes(Role::ComboBox)[0]->rect.GetCenter());
      EXPECT_TRUE(nodes(Role::ListItem).empty()) << "the list does not open";
    }
  }
}

TEST_F(SignInScreens, WireGuardNoticeWithAdviceAndInstallLink) {
  const auto list = providers(1);
  std::size_t selected = 0;
  std::optional<vpn::VpnError> tools = vpn::VpnError::not_installed();
  const auto screen = [&] { return screens::signed_out::show(*ui_, list, selected, true, tools); };
  settle(screen);
  // The tool error takes the hero's place even with a single provider.
  EXPECT_FALSE(node("Quorvelink logo")) << "no hero mark beside a tool error";
  EXPECT_TRUE(node("WireGuard is not installed"));
  EXPECT_TRUE(node("Install WireGuard from wireguard.com/install."));
  const A11yNode* link = node("Other ways to install", Role::Link);
  ASSERT_TRUE(link);

  // The tooltip names the download page after a short hover.
  ImGui::GetIO().MousePos = link->rect.GetCenter();
  // Eight frames of 0.1 s give the pointer 0.8 s of hover, enough for the tooltip to appear.
  for (int i = 0; i < 8; ++i) show(screen, 0.1f);
  EXPECT_TRUE(node(std::string(screens::settings::kWireGuardDownloadPage), Role::Tooltip));
  EXPECT_EQ(click(screen, "Other ways to install"), Action(action::GetWireGuard{}));

  // `tools` is captured by reference, so the next settle shows the driver error instead.
  tools = vpn::VpnError::driver_missing();
  settle(screen);
  EXPECT_TRUE(node("the tunnel driver is missing"));
  EXPECT_TRUE(node("Place wintun.dll, from wintun.net, beside the application."));
  EXPECT_FALSE(node("Other ways to install")) << "no install link for a missing driver";
}

TEST_F(SignInScreens, WelcomeNamesTheAccountAndLeadsToThePlans) {
  api::auth::UserIdentity who;
  who.provider_id = "google";
  who.issuer = "https://issuer";
  who.subject = "sub-1";
  const auto screen = [&] { return screens::signed_out::welcome(*ui_, who); };
  settle(screen);
  EXPECT_TRUE(node("You're signed in", Role::Heading));
  // With neither email nor display name, the subject is shown.
  EXPECT_TRUE(node("sub-1"));
  EXPECT_TRUE(node("Your account is ready. Pick your data allowance."));
  who.email = "ada@example.org";
  settle(screen);
  EXPECT_TRUE(node("ada@example.org"));
  who.display_name = "Ada Lovelace";
  settle(screen);
  EXPECT_TRUE(node("Ada Lovelace"));
  // A display name replaces the email rather than appearing beside it.
  EXPECT_FALSE(node("ada@example.org"));
  EXPECT_EQ(click(screen, "Choose a plan"), Action(action::DismissWelcome{}));
}

// ---- progress screen ---------------------------------------------------------------

TEST_F(SignInScreens, ProgressTextsAndControlsPerState) {
  // Per sign-in state: the heading, the explanation, the status line, the buttons in reported
  // order, and whether a spinner shows. Without a spinner, a browser image is shown instead.
  struct Case {
    api::auth::AuthState state;
    const char* title;
    const char* explanation;
    const char* status;
    std::vector<std::string> buttons;
    bool spinner;
  };
  const Case cases[] = {
      {state::RestoringSession{}, "Restoring session", "Checking your saved sign-in…", "Checking your account…", {},
       true},
      {state::Starting{"google"}, "Starting sign-in", "Getting your browser sign-in ready.",
       "Connecting to Provider A…", {"Opening browser…", "Cancel"}, true},
      {state::WaitingForBrowser{"google"}, "Continue in your browser",
       "Finish signing in in the tab that just opened.\nThis window updates on its own.",
       "Waiting for Provider A…", {"Reopen browser", "Cancel"}, true},
      {state::BrowserOpenFailed{"google"}, "Couldn't open your browser",
       "Copy the sign-in link and open it in your browser.", "Waiting for Provider A…",
       {"Copy sign-in link", "Reopen browser", "Cancel"}, false},
      {state::ExchangingCode{"google"}, "Completing sign-in", "Your browser response has been received.",
       "Verifying your identity…", {"Cancel"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto screen = [&] { return screens::authenticating::show(*ui_, c.state, "Provider A", false); };
    settle(screen);
    EXPECT_TRUE(node(c.title, Role::Heading));
    EXPECT_TRUE(node(c.explanation, Role::Text));
    EXPECT_TRUE(node(c.status, Role::Text));
    std::vector<std::string> buttons;
    for (const A11yNode* b : nodes(Role::Button)) buttons.push_back(b->label);
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(!nodes(Role::Spinner).empty(), c.spinner);
    EXPECT_EQ(node("browser", Role::Image) != nullptr, !c.spinner);

    // Only restoring a session cannot be cancelled. In every other state, Escape and the Cancel
    // button both return CancelSignIn.
    const bool cancellable = !std::holds_alternative<state::RestoringSession>(c.state);
    EXPECT_EQ(key(screen, kEscape), cancellable ? Action(action::CancelSignIn{}) : Action(action::None{}));
    if (cancellable) {
      EXPECT_EQ(click(screen, "Cancel"), Action(action::CancelSignIn{}));
    }
  }
}

TEST_F(SignInScreens, ProgressLinkCopyAndReopen) {
  bool copied = false;
  const api::auth::AuthState s = state::BrowserOpenFailed{"corp"};
  const auto screen = [&] { return screens::authenticating::show(*ui_, s, "", copied); };
  settle(screen);
  // An empty provider name falls back to a generic wording.
  EXPECT_TRUE(node("Waiting for your provider…")) << "an unknown provider's name";
  EXPECT_EQ(click(screen, "Copy sign-in link"), Action(action::CopySignInLink{}));
  // The `copied` flag changes the copy button's label on the next frame.
  copied = true;
  settle(screen);
  EXPECT_TRUE(node("Sign-in link copied", Role::Button));
  EXPECT_EQ(click(screen, "Reopen browser"), Action(action::ReopenBrowser{}));
}

TEST_F(SignInScreens, StartingHasNoActiveBrowserButton) {
  const api::auth::AuthState s = state::Starting{"google"};
  const auto screen = [&] { return screens::authenticating::show(*ui_, s, "Provider A", false); };
  settle(screen);
  const A11yNode* opening = node("Opening browser…", Role::Button);
  ASSERT_TRUE(opening);
  // While sign-in is starting the browser button is shown but disabled, and clicking it returns
  // nothing.
  EXPECT_FALSE(opening->enabled);
  EXPECT_TRUE(screens::is_none(click(screen, "Opening browser…")));
}

// ---- error screen --------------------------------------------------------------------

TEST_F(SignInScreens, ErrorTextsPerFailureKind) {
  using api::auth::AuthFailure;
  // Failure kinds map to titles and messages; Verification and Other share a title but not a
  // message. Each also shows the alert image.
  struct Case {
    AuthFailure failure;
    const char* title;
    const char* message;
  };
  const Case cases[] = {
      {AuthFailure::Timeout, "Authentication timed out", "We didn't receive a response from your browser."},
      {AuthFailure::Configuration, "Authentication unavailable",
       "This provider isn't ready for sign-in. Contact your administrator."},
      {AuthFailure::Connection, "Couldn't connect", "Check your connection and try signing in again."},
      {AuthFailure::Denied, "Sign-in wasn't completed", "Authentication was cancelled or declined in your browser."},
      {AuthFailure::Verification, "Sign-in couldn't be completed",
       "We couldn't verify this sign-in. Please start again."},
      {AuthFailure::Storage, "Secure storage unavailable",
       "Your system couldn't access its credential store. Please try again."},
      {AuthFailure::Other, "Sign-in couldn't be completed", "Something interrupted authentication. Please try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto screen = [&] {
      return screens::error::show(*ui_, c.failure, std::string("corp"), std::string("Corp SSO"));
    };
    settle(screen);
    EXPECT_TRUE(node(c.title, Role::Heading));
    EXPECT_TRUE(node(c.message, Role::Text));
    EXPECT_TRUE(node("alert", Role::Image));
  }
}

TEST_F(SignInScreens, ErrorWithAProviderOffersTryAgainAndNamesIt) {
  const auto screen = [&] {
    return screens::error::show(*ui_, api::auth::AuthFailure::Denied, std::string("corp"), std::string("Corp SSO"));
  };
  settle(screen);
  std::vector<std::string> buttons;
  for (const A11yNode* b : nodes(Role::Button)) buttons.push_back(b->label);
  // Buttons are reported in drawing order, and Show details is among them as a toggle.
  EXPECT_EQ(buttons, (std::vector<std::string>{"Try again", "Back to sign-in", "Show details"}));
  // The toggle reports its state through `checked`; the details lines appear only while it is
  // true.
  EXPECT_EQ(node("Show details")->checked, false) << "collapsed at first";
  EXPECT_FALSE(has_text_starting("Category:"));
  // Try again signs in with the provider id passed to the screen.
  EXPECT_EQ(click(screen, "Try again"), Action(action::SignIn{"corp"}));
  EXPECT_EQ(click(screen, "Back to sign-in"), Action(action::DismissError{}));
  // Toggling details is kept inside the screen and returns no action.
  EXPECT_TRUE(screens::is_none(click(screen, "Show details")));
  EXPECT_EQ(node("Show details")->checked, true);
  EXPECT_TRUE(node("Provider: Corp SSO"));
  EXPECT_TRUE(node("Category: Denied"));
  // A second click collapses the details again.
  click(screen, "Show details");
  EXPECT_FALSE(node("Category: Denied")) << "collapsed again";
}

TEST_F(SignInScreens, ErrorWithoutAProviderHasNoTryAgainAndOnlyTheCategory) {
  const auto screen = [&] {
    return screens::error::show(*ui_, api::auth::AuthFailure::Timeout, std::nullopt, std::nullopt);
  };
  settle(screen);
  // Without a provider id there is nothing to retry, so only the way back is offered. The details
  // then carry only the category.
  EXPECT_FALSE(node("Try again"));
  EXPECT_TRUE(node("Back to sign-in", Role::Button));
  click(screen, "Show details");
  EXPECT_TRUE(node("Category: Timeout"));
  EXPECT_FALSE(has_text_starting("Provider:"));
}

TEST_F(SignInScreens, UnavailableKeepsTheGapAboveRetry) {
  const auto screen = [&] { return screens::error::unavailable(*ui_); };
  settle(screen);
  const A11yNode* text = node("Provider configuration could not be loaded.\nContact your administrator, or try again.");
  const A11yNode* retry = node("Retry", Role::Button);
  ASSERT_TRUE(text && retry);
  // The retry button must sit at least the standard component gap below the two-line message.
  EXPECT_GE(retry->rect.Min.y - text->rect.Max.y, screens::styles::kComponentGap);
  EXPECT_EQ(click(screen, "Retry"), Action(action::RetryProviders{}));
}

// ---- long texts ----------------------------------------------------------------------

TEST_F(SignInScreens, LongNamesStayInsideTheWindowAtScaleOneAndTwo) {
  // One long name breaks at spaces; the other, 120 letters W, has no break point and must be
  // elided rather than wrapped.
  const std::string spaced = "The Extraordinarily Long Named Identity Provider of the Northern Regional Office";
  const std::string solid(120, 'W');
  for (float scale : {1.0f, 2.0f}) {
    restart(ImVec2(420, 580), scale);
    for (const std::string& name : {spaced, solid}) {
      SCOPED_TRACE(std::to_string(scale) + " " + name.substr(0, 12));
      for (std::size_t n : {1u, 3u, 4u}) {
        auto list = providers(n);
        // The long name goes on the first provider, which is the selected one, so it appears on
        // the button and in the selector field.
        list[0].display_name = name;
        list[0].description = name;
        std::size_t selected = 0;
        const auto screen = [&] {
          return screens::signed_out::show(*ui_, list, selected, true, vpn::VpnError::not_installed());
        };
        settle(screen);
        expect_inside_window();
        // Even when the drawn label is elided, the accessibility label keeps the whole text.
        EXPECT_TRUE(node("Continue with " + name, Role::Button)) << "the whole label is reported";
        if (n == 4) {
          click(screen, nodes(Role::ComboBox)[0]->rect.GetCenter());
          ASSERT_FALSE(nodes(Role::ListItem).empty());
          expect_inside_window();
          // Tab closes the open list before the next count.
          key(screen, kTab);
        }
      }
      const api::auth::AuthState s = state::WaitingForBrowser{"google"};
      settle([&] { return screens::authenticating::show(*ui_, s, name, false); });
      expect_inside_window();
      const auto error_screen = [&] {
        return screens::error::show(*ui_, api::auth::AuthFailure::Verification, std::string("id"), name);
      };
      settle(error_screen);
      // The details are opened only while collapsed, since a click on an open toggle would
      // collapse them.
      if (node("Show details")->checked != true) click(error_screen, "Show details");
      expect_inside_window();
      EXPECT_TRUE(node("Provider: " + name));
      api::auth::UserIdentity who;
      who.subject = "s";
      // A long email on the welcome screen exercises the same overflow limits.
      who.email = name + "@example.org";
      settle([&] { return screens::signed_out::welcome(*ui_, who); });
      expect_inside_window();
    }
  }
}

TEST_F(SignInScreens, ElidedTextFitsAndEndsInAnEllipsis) {
  // One settled frame builds the fonts that text_width and elide measure with.
  settle([&] { return Action(action::None{}); });
  using screens::text_fit::elide;
  using screens::toolkit::Family;
  const std::string name = "Continue with Ünïcödé Provider Name That Goes On";
  // Text that already fits comes back unchanged.
  EXPECT_EQ(elide(*ui_, "Short", Family::Semibold, 14, 300), "Short");
  const std::string cut = elide(*ui_, name, Family::Semibold, 14, 120);
  EXPECT_LE(ui_->text_width(cut, Family::Semibold, 14), 120);
  EXPECT_TRUE(cut.ends_with("…"));
  // The ellipsis is three bytes in UTF-8, so dropping the last three bytes leaves the kept text,
  // which must be a prefix of the original.
  EXPECT_EQ(name.rfind(cut.substr(0, cut.size() - 3), 0), 0u) << "a prefix of the text";
  // When no character fits, the result is the ellipsis alone rather than an empty string.
  EXPECT_EQ(elide(*ui_, name, Family::Semibold, 14, 1), "…");
}

}  // namespace
