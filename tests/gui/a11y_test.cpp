// Which object of the accessible tree each entry of a new frame continues:
// controls by id, texts by label, a renamed line in place; order kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/a11y.hpp"

namespace {

using screens::toolkit::A11yNode;
using screens::toolkit::Role;
namespace a11y = screens::toolkit::a11y;

// A non-interactive node with only a role and a label; its id is left at the default, so matching
// can only go by role and label.
A11yNode text(Role role, std::string label) {
  A11yNode n;
  n.role = role;
  n.label = std::move(label);
  return n;
}

// A control is a text node plus an id and the interactive flag; the default role is Button.
A11yNode control(ImGuiID id, std::string label, Role role = Role::Button) {
  A11yNode n = text(role, std::move(label));
  n.id = id;
  n.interactive = true;
  return n;
}

// expected[i] is the index in `before` of the node that after[i] continues, or -1 for a new
// object; it has one entry per `after` node.
struct Case {
  const char* name;
  std::vector<A11yNode> before;
  std::vector<A11yNode> after;
  std::vector<int> expected;
};

// Matches only move forward through `before`. In "moved entries", B takes index 1, so A can no
// longer reach index 0 and is new (-1). In "a new screen", the Spinner differs in role (-1), the
// heading and first line take 1 and 2, and the second line skips control 3 to take 4. Controls
// with new ids 2 and 3 are new.
TEST(A11yMatch, Table) {
  const std::vector<Case> cases{
      {"unchanged", {text(Role::Heading, "Title"), control(1, "Go")}, {text(Role::Heading, "Title"), control(1, "Go")},
       {0, 1}},
      {"status line renamed in place",
       {text(Role::Heading, "Continue in your browser"), text(Role::Text, "Waiting for Acme…"), control(2, "Cancel")},
       {text(Role::Heading, "Completing sign-in"), text(Role::Text, "Verifying your identity…"), control(2, "Cancel")},
       {0, 1, 2}},
      {"a control relabelled keeps its object when its id stays",
       {control(7, "Copy sign-in link")}, {control(7, "Sign-in link copied")}, {0}},
      {"a different control is a new object", {control(1, "Retry")}, {control(9, "Continue with Acme")}, {-1}},
      {"a text never continues a control", {control(1, "Retry")}, {text(Role::Text, "Retry")}, {-1}},
      {"inserted in the middle",
       {text(Role::Heading, "Sign in"), control(1, "Continue")},
       {text(Role::Heading, "Sign in"), text(Role::Text, "Opens securely in your default browser"), control(1, "Continue")},
       {0, -1, 1}},
      {"removed from the middle",
       {text(Role::Heading, "Sign in"), control(3, "Reopen browser"), control(4, "Cancel")},
       {text(Role::Heading, "Sign in"), control(4, "Cancel")},
       {0, 2}},
      {"moved entries keep order: the later one is new",
       {control(1, "A"), control(2, "B")}, {control(2, "B"), control(1, "A")}, {1, -1}},
      {"a renamed text of another role is new", {text(Role::Heading, "Loading")}, {text(Role::Text, "Ready")}, {-1}},
      {"a new screen: its title and lines continue the old ones in order",
       {text(Role::Image, "Quorvelink logo"), text(Role::Heading, "Sign in to Quorvelink"),
        text(Role::Text, "Your plan and connection are tied to your account."), control(1, "Continue with Acme"),
        text(Role::Text, "Opens securely in your default browser")},
       {text(Role::Spinner, "Loading"), text(Role::Heading, "Starting sign-in"),
        text(Role::Text, "Getting your browser sign-in ready."), text(Role::Text, "Connecting to Acme…"),
        control(2, "Opening browser…"), control(3, "Cancel")},
       {-1, 1, 2, 4, -1, -1}},
      {"empty before", {}, {control(1, "Go")}, {-1}},
      {"empty after", {control(1, "Go")}, {}, {}},
  };
  // Both buffers are reused from case to case, so match must size and refill them on every call;
  // stale entries from an earlier case would show up as wrong indices.
  std::vector<int> out;
  std::vector<char> taken;
  for (const Case& c : cases) {
    a11y::match(c.before, c.after, out, taken);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// Only the role decides the action name here: a Switch toggles, while a Button and a Link both
// click.
TEST(A11yMatch, ActionNames) {
  EXPECT_EQ(a11y::action_name(control(1, "Auto-connect", Role::Switch)), "toggle");
  EXPECT_EQ(a11y::action_name(control(1, "Retry")), "click");
  EXPECT_EQ(a11y::action_name(control(1, "Other ways to install", Role::Link)), "click");
}

}  // namespace
