// The signed-in pages on a headless ImGui context: the header bar and the
// page switch drawn as the application draws them, controls found through
// the accessibility list and clicked with the simulated mouse.
#include <gtest/gtest.h>

#include <imgui.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "headless.hpp"
#include "screens/chrome.hpp"
#include "screens/connection.hpp"
#include "screens/signed_in.hpp"
#include "screens/styles.hpp"
#include "screens/toolkit.hpp"

namespace {

using namespace std::chrono_literals;
using screens::Action;
using screens::SignedInView;
using screens::toolkit::A11yNode;
using screens::toolkit::Role;
using screens::toolkit::Ui;
using vpn::VpnError;
using vpn::VpnState;
namespace action = screens::action;

// This is the index in KeysDown that `start` maps ImGuiKey_Tab to; tests press Tab by setting this
// slot.
constexpr int kTab = 1;
const char* const kLongEmail = "maximilian.alexander.featherstonehaugh-worthington@research.department.example.org";

// The identity and provider name are long, to push the header and pages to their limits. The VPN
// state is left at its default for each test to set.
SignedInView base_view() {
  SignedInView v;
  v.identity.provider_id = "corp";
  v.identity.issuer = "https://id.example.org";
  v.identity.subject = "subject-1";
  v.identity.display_name = "Maximilian Alexander Featherstonehaugh-Worthington the Third";
  v.identity.email = kLongEmail;
  v.provider_name = "Example Organisation Single Sign-On For Research Departments";
  v.has_service = true;
  return v;
}

// Fixed tunnel data for the details page. handshake_rtt 42 ms is what "answered in 42 ms" checks,
// and the data counts as loaded 90 s ago.
vpn::TunnelDetails details() {
  vpn::TunnelDetails d;
  d.address = "10.64.12.7/32, fd00:64::12:7/128";
  d.endpoint = "vpn-exit-frankfurt-01.example.org:51820";
  d.allowed_ips = {"0.0.0.0/0", "::/0", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  d.peer_public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  d.private_key_fingerprint = "3f9a1c2b";
  d.dns = "10.64.0.1";
  d.public_key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  d.preshared_key_fingerprint = "77aa01ee";
  d.mtu = 1420;
  d.full_tunnel = true;
  d.handshake_rtt = 42ms;
  d.loaded_at = std::chrono::system_clock::now() - 90s;
  return d;
}

vpn::Usage usage(bool split) {
  const auto soon = std::chrono::system_clock::now() + 5h;
  vpn::Usage u;
  u.daily = {5'000'000'000, 1'300'000'000, soon};
  u.monthly = {100'000'000'000, 40'000'000'000, soon + 200h};
  if (split) {
    u.download = vpn::WindowPair{{5'000'000'000, 5'000'000'000, soon}, {std::nullopt, 7, soon}};
    u.upload = vpn::WindowPair{{1'000'000'000, 20'000'000, soon}, {std::nullopt, 0, soon}};
  }
  return u;
}

class SignedIn : public ::testing::Test {
 protected:
  // Every test starts at the smallest window, 420×580 points at scale 1, unless it restarts with
  // another scale.
  void SetUp() override { start(420, 580, 1); }
  void TearDown() override { stop(); }

  // Only one ImGui context exists at a time, so `stop` must run before `start` is called again, as
  // the overflow test does.
  void start(float width, float height, float scale) {
    ui_ = gui_test::start_headless(ImVec2(width, height), scale, {{ImGuiKey_Tab, kTab}});
  }
  void stop() { gui_test::stop_headless(ui_); }

  // One pass of what the application draws for a signed-in user; true when
  // it asked to be laid out again. Every action of the pass is kept.
  bool pass() {
    // The header is drawn before the central panel, as in the app. When both return an action,
    // only the central one is kept, so each pass records at most one action.
    return gui_test::pass(*ui_, 1.0f / 60, [&] {
      screens::chrome::HeaderView header{&view_.identity, view_.billing_supported, view_.plans_gate,
                                         view_.plan_tier};
      const Action top = screens::chrome::show(*ui_, header, page_);
      Action central;
      // central_panel takes a callback, so the page's action is captured by reference into
      // `central`.
      ui_->central_panel([&] { central = screens::signed_in::show(*ui_, view_, page_); });
      if (!screens::is_none(central)) actions_.push_back(central);
      else if (!screens::is_none(top)) actions_.push_back(top);
    });
  }
  // Frames until the layout is settled (sizes measured, fonts built).
  void settle() {
    // Six rounds, each repeating passes until the layout no longer asks to be laid out again.
    // Measurements and fonts requested on one frame settle within these rounds.
    for (int i = 0; i < 6; ++i) {
      while (pass()) {
      }
    }
  }

  const A11yNode* node(const std::string& label, std::optional<Role> role = std::nullopt) {
    return gui_test::find_node(*ui_, label, role);
  }

  // Clicks the control with this label; the actions the click produced.
  std::vector<Action> click(const std::string& label) {
    // Settling first makes the node's rectangle match the current view before it is looked up.
    settle();
    const A11yNode* n = node(label);
    EXPECT_TRUE(n) << label;
    if (n == nullptr) return {};
    // Cleared only now, so the returned actions are only those this click produced.
    actions_.clear();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = n->rect.GetCenter();
    // The mouse rests over the control for a settled frame first, so it is hovered before the
    // press.
    settle();
    io.MouseDown[0] = true;
    // The press and the release each get passes until the layout is stable; the click registers
    // across these two edges.
    while (pass()) {
    }
    io.MouseDown[0] = false;
    while (pass()) {
    }
    // Moving the pointer off the window keeps the hover from colouring later frames or tooltips.
    io.MousePos = ImVec2(-1, -1);
    settle();
    return actions_;
  }

  std::unique_ptr<Ui> ui_;
  SignedInView view_ = base_view();
  // The page shown. Both show functions receive it and change it themselves (the header's account
  // control, links, Back, fallbacks), so tests read it after clicks.
  int page_ = 0;
  // Filled by `pass`; `click` clears it.
  std::vector<Action> actions_;
};

TEST_F(SignedIn, ReadyConnectReturnsConnect) {
  view_.state = VpnState::Ready{"work", true};
  settle();
  const A11yNode* connect = node("Connect", Role::Button);
  ASSERT_TRUE(connect);
  EXPECT_TRUE(connect->enabled);
  EXPECT_TRUE(node("Disconnected", Role::Heading));
  EXPECT_TRUE(node("Not protected"));
  EXPECT_TRUE(node("Exposed"));
  EXPECT_TRUE(node("Checked on connect"));
  EXPECT_EQ(click("Connect"), std::vector<Action>{action::Connect{}});
}

// Per state, the power button's label and whether it is enabled. A disabled button must return no
// action when clicked.
TEST_F(SignedIn, PowerButtonFollowsTheStateAndAskesOnlyWhenEnabled) {
  const struct {
    const char* name;
    VpnState state;
    bool has_service;
    const char* label;
    bool enabled;
    std::vector<Action> click;
  } cases[] = {
      {"no profile, no service", VpnState::NoProfile{}, false, "No profile", false, {}},
      {"no profile", VpnState::NoProfile{}, true, "Get profile", true, {action::GetProfile{}}},
      {"connecting", VpnState::Connecting{"work"}, true, "Cancel", true, {action::CancelOperation{}}},
      {"disconnecting", VpnState::Disconnecting{}, true, "Please wait", false, {}},
      {"paused", VpnState::Failed{"work", VpnError::quota_reached({std::nullopt, true, false, 4'000'000'000})}, true,
       "Paused", false, {}},
      {"connected", VpnState::Connected{"work", true, std::nullopt}, true, "Disconnect", true, {action::Disconnect{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_.state = c.state;
    view_.has_service = c.has_service;
    // The elapsed time is given only for Connected, and cleared otherwise so it cannot carry over
    // from the previous case.
    view_.elapsed = c.state.is<VpnState::Connected>() ? std::optional(std::chrono::nanoseconds(5s)) : std::nullopt;
    settle();
    const A11yNode* b = node(c.label, Role::Button);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->enabled, c.enabled);
    EXPECT_EQ(click(c.label), c.click);
  }
}

// The provider id in SignInAgain comes from the identity's provider_id ("corp"), not from the VPN
// state.
TEST_F(SignedIn, RejectedSessionOffersSignInAgainWithTheProvider) {
  view_.state = VpnState::Failed{std::nullopt, VpnError::sign_in_rejected()};
  view_.has_service = false;
  view_.details = details();
  settle();
  EXPECT_TRUE(node("VPN access unavailable"));
  EXPECT_TRUE(node("Tunnel details", Role::Link));
  const std::vector<Action> again{action::SignInAgain{"corp"}};
  EXPECT_EQ(click("Sign in again"), again);
  // With the session rejected, the power button's Retry returns the same action as the dedicated
  // link.
  EXPECT_EQ(click("Retry"), again) << "the power button asks the same";
  // Tunnel details only switches the page, to 2, and returns no action.
  EXPECT_TRUE(click("Tunnel details").empty());
  EXPECT_EQ(page_, 2);
}

TEST_F(SignedIn, PagesWhoseDataIsGoneFallBackToTheMainPage) {
  // With neither details nor usage set, pages 2 and 3 have nothing to show, and settling puts
  // page_ back to 0.
  view_.state = VpnState::Ready{"work", false};
  page_ = 2;
  settle();
  EXPECT_EQ(page_, 0);
  EXPECT_TRUE(node("Connect", Role::Button));
  page_ = 3;
  settle();
  EXPECT_EQ(page_, 0);

  view_.details = details();
  view_.usage = usage(false);
  page_ = 2;
  settle();
  EXPECT_EQ(page_, 2);
  EXPECT_TRUE(node("Tunnel details", Role::Heading)) << "the header's title";
  EXPECT_TRUE(node("answered in 42 ms"));
  // Back returns to the main page without an action.
  EXPECT_TRUE(click("Back").empty());
  EXPECT_EQ(page_, 0);

  // The usage card opens the data allowance page.
  click("Data allowance");
  EXPECT_EQ(page_, 3);
  // This is from usage(false): 1.3 GB used of a 5.0 GB limit, and 5.0 − 1.3 = 3.7 GB left.
  EXPECT_TRUE(node("1.3 GB / 5.0 GB \u00b7 3.7 GB left"));
}

TEST_F(SignedIn, CopyControlPutsThePublicAddressOnTheClipboard) {
  view_.state = VpnState::Connected{"work", true, boost::asio::ip::make_address("203.0.113.7")};
  // 3725 s is 1 h 2 min 5 s, shown as "01:02:05".
  view_.elapsed = 3'725s;
  view_.location = vpn::Location{"Germany", "Frankfurt"};
  settle();
  EXPECT_TRUE(node("01:02:05", Role::Heading));
  EXPECT_TRUE(node("Frankfurt, Germany"));
  EXPECT_TRUE(node("Protected"));
  // The clipboard is emptied first, so the check below sees only what this click copied. The copy
  // happens inside the screen and yields no action.
  ImGui::SetClipboardText("");
  EXPECT_TRUE(click("Copy public IP").empty());
  EXPECT_STREQ(ImGui::GetClipboardText(), "203.0.113.7");
}

TEST_F(SignedIn, HeaderAndAccountPageControls) {
  view_.state = VpnState::Connected{"work", true, std::nullopt};
  view_.elapsed = 1s;
  view_.details = details();
  settle();
  // With billing_supported false, the header shows no plans control.
  EXPECT_FALSE(node("Plans  \u2197")) << "billing does not apply";
  click("Account and preferences");
  ASSERT_EQ(page_, 1);
  EXPECT_TRUE(node("Account", Role::Heading));
  EXPECT_EQ(click("Connect after sign-in"), std::vector<Action>{action::SetAutoConnect{true}});
  const A11yNode* refresh = node("Refresh profile");
  ASSERT_TRUE(refresh);
  // The switch still acts while connected, but profile refresh is disabled.
  EXPECT_FALSE(refresh->enabled) << "not while connected";
  // Purchase history stays hidden until plans_gate is set.
  EXPECT_FALSE(node("Purchase history"));
  EXPECT_EQ(click("Sign out"), std::vector<Action>{action::SignOut{}});
  click("Tunnel details");
  EXPECT_EQ(page_, 2);
  click("Back");
  EXPECT_EQ(page_, 0);

  view_.billing_supported = true;
  view_.plan_tier = "plus";
  settle();
  // The header's label is built from plan_tier ("plus" shows as "Plus plan").
  EXPECT_EQ(click("Plus plan  \u2197"), std::vector<Action>{action::SeePlans{}});
  view_.plans_gate = true;
  EXPECT_EQ(click("Purchase history"), std::vector<Action>{action::LoadPurchaseHistory{}});
}

TEST_F(SignedIn, KeyboardFocusScrollsTheAccountListIntoView) {
  view_.state = VpnState::Ready{"work", true};
  view_.billing_supported = true;
  view_.usage = usage(false);
  page_ = 1;
  settle();
  // At 580 points the account list is taller than its scroll area, so the row is not reported
  // until it scrolls in.
  ASSERT_FALSE(node("Purchase history")) << "below the scroll area's fold at 580 points";
  ImGuiIO& io = ImGui::GetIO();
  // Tab moves focus one control per press. Each press and release gets its own settle, so ImGui
  // sees both edges. The loop stops early once the row is focused, with at most 12 presses.
  for (int i = 0; i < 12 && !(node("Purchase history") && node("Purchase history")->focused); ++i) {
    io.KeysDown[kTab] = true;
    settle();
    io.KeysDown[kTab] = false;
    settle();
  }
  const A11yNode* history = node("Purchase history");
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->focused);
  // A clipped row would report a shorter rectangle; full height means it scrolled wholly into
  // view.
  EXPECT_GE(history->rect.GetHeight(), 43) << "wholly in view";
  EXPECT_LT(history->rect.Max.y, node("Sign out")->rect.Min.y);
}

// Every node inside the window's width, controls apart from each other, and
// the pages that do not scroll inside its height: at the smallest window,
// at scale 1 and 2, with a long e-mail, provider name and error.
TEST_F(SignedIn, NothingOverflowsTheSmallestWindow) {
  // A full-length IPv6 address and a 300-character error give the widest texts these pages can
  // receive.
  const auto ip = boost::asio::ip::make_address("2001:db8:85a3:1234:5678:8a2e:370:7334");
  const std::string long_error(300, 'x');
  struct Case {
    const char* name;
    VpnState state;
    int page;
  };
  const std::vector<Case> cases = {
      {"ready", VpnState::Ready{"work", true}, 0},
      {"connected", VpnState::Connected{"work", false, ip}, 0},
      {"preparing", VpnState::Preparing{}, 0},
      {"no profile", VpnState::NoProfile{}, 0},
      {"unavailable", VpnState::Unavailable{VpnError::not_installed()}, 0},
      {"service error", VpnState::Failed{"work", VpnError::service("upstream said " + long_error)}, 0},
      {"quota", VpnState::Failed{"work", VpnError::quota_reached({vpn::Direction::Download, true, true, {}})}, 0},
      {"account", VpnState::Ready{"work", true}, 1},
      {"details", VpnState::Connected{"work", true, ip}, 2},
      {"allowance", VpnState::Ready{"work", true}, 3},
  };
  for (const float scale : {1.0f, 2.0f}) {
    // The scale is fixed when the context is created, so each scale needs a fresh context.
    stop();
    start(420, 580, scale);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
      // The view is rebuilt for each case, so nothing set by an earlier case leaks in.
      view_ = base_view();
      view_.state = c.state;
      view_.details = details();
      view_.usage = usage(true);
      view_.stats = vpn::TunnelStats{123'456'789, 9'876'543, std::chrono::system_clock::now() - 30s};
      view_.rates = screens::Telemetry::Rates{1'500'000, 20'000};
      view_.last_session = screens::Telemetry::LastSession{3'600s, 1'000'000'000};
      view_.direct_ip = ip;
      view_.location = vpn::Location{"United Kingdom of Great Britain and Northern Ireland", "Llanfairpwllgwyngyll"};
      view_.billing_supported = true;
      // A 100-hour session gives the widest elapsed-time heading.
      if (c.state.is<VpnState::Connected>()) view_.elapsed = 100h;
      page_ = c.page;
      settle();
      ASSERT_EQ(page_, c.page);
      const ImVec2 display = ImGui::GetIO().DisplaySize;
      // Positions may round by one pixel per point of scale.
      const float tolerance = scale;  // rounding of positions
      std::vector<const A11yNode*> controls;
      for (const A11yNode& n : ui_->accessibility_nodes()) {
        if (n.role == Role::Tooltip) continue;
        SCOPED_TRACE(n.label);
        // The column and the header both keep 24 points from the sides.
        EXPECT_GE(n.rect.Min.x, 24 * scale - tolerance);
        EXPECT_LE(n.rect.Max.x, display.x - 24 * scale + tolerance);
        // Only pages 0 and 1 are held to the window's height; the details and allowance pages
        // scroll.
        if (c.page < 2) {
          EXPECT_LE(n.rect.Max.y, display.y + tolerance);
        }
        // Only buttons, switches and links are checked for overlap; plain text may sit close to
        // them.
        if (n.role == Role::Button || n.role == Role::Switch || n.role == Role::Link) controls.push_back(&n);
      }
      for (std::size_t i = 0; i < controls.size(); ++i) {
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
          // A control may contain another, like a card around its content. Shrinking each
          // rectangle by 1 lets neighbours that share an edge pass.
          const bool inside = controls[i]->rect.Contains(controls[j]->rect) ||
                              controls[j]->rect.Contains(controls[i]->rect);  // a card around its content
          ImRect a = controls[i]->rect, b = controls[j]->rect;
          a.Expand(-1);
          b.Expand(-1);
          EXPECT_TRUE(inside || !a.Overlaps(b)) << controls[i]->label << " / " << controls[j]->label;
        }
      }
    }
  }
}

TEST_F(SignedIn, BlockedScreenOffersReconnectOnlyWhenAllowed) {
  const VpnState lost = VpnState::Failed{"work", VpnError::connection_lost()};
  // This draws the blocked screen alone, in the same pass loop as gui_test::pass, but without
  // setting the frame time or rebuilding fonts. actions_ is cleared on each call, so afterwards it
  // holds only that call's actions.
  const auto draw = [&](bool can_reconnect) {
    actions_.clear();
    for (int i = 0; i < 6; ++i) {
      bool again = true;
      while (again) {
        ImGui::NewFrame();
        ui_->begin_pass();
        ui_->central_panel([&] {
          const Action a = screens::connection::blocked(*ui_, lost, can_reconnect);
          if (!screens::is_none(a)) actions_.push_back(a);
        });
        again = ui_->end_pass(true);
        if (again) {
          ImGui::EndFrame();
        } else {
          ImGui::Render();
        }
      }
    }
  };
  draw(false);
  EXPECT_TRUE(node("VPN connection interrupted"));
  // Without can_reconnect only the disconnect button is offered.
  EXPECT_FALSE(node("Reconnect securely"));
  ASSERT_TRUE(node("Disconnect and restore internet", Role::Button));
  draw(true);
  const A11yNode* reconnect = node("Reconnect securely", Role::Button);
  ASSERT_TRUE(reconnect);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = reconnect->rect.GetCenter();
  // Each input change gets a full draw: first the hover, then the press. The click registers with
  // the release, so the last draw holds the Connect.
  draw(true);
  io.MouseDown[0] = true;
  draw(true);
  io.MouseDown[0] = false;
  draw(true);
  EXPECT_EQ(actions_, std::vector<Action>{action::Connect{}});
}

}  // namespace
