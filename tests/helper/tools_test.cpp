// Running system tools without a shell, and the Windows quoting rules.
#include <gtest/gtest.h>

#include "vpn/embedded/tools.hpp"

namespace {

namespace e = vpn::embedded;

// process_argument always wraps the argument in double quotes and escapes each embedded quote with
// a backslash. Backslashes are doubled only before a quote or before the closing quote. Example:
// a\\"b becomes "a\\\\\"b", where the two backslashes before the quote become four and the quote
// becomes \".
TEST(ProcessArgument, CRuntimeRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"with space", R"("with space")"},
      {R"(trailing\)", R"("trailing\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {R"(\\server\share\)", R"("\\server\share\\")"},
      {"ü'", "\"ü'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(e::process_argument(c.in), c.out) << c.in;
}

// quote doubles each single quote and leaves double quotes alone. An empty string stays empty.
TEST(Quote, DoublesSingleQuotesOnly) {
  EXPECT_EQ(e::quote("it's \"x\""), "it''s \"x\"");
  EXPECT_EQ(e::quote("''"), "''''");
  EXPECT_EQ(e::quote(""), "");
}

// system32 joins directory and file with one backslash and does not double an existing trailing
// one. An absent, empty or 32768-character directory falls back to C:\Windows\System32.
TEST(System32, FallbackAndJoin) {
  EXPECT_EQ(e::system32("D:\\Win\\System32", "netsh.exe"), "D:\\Win\\System32\\netsh.exe");
  EXPECT_EQ(e::system32(std::nullopt, "route.exe"), "C:\\Windows\\System32\\route.exe");
  EXPECT_EQ(e::system32("", "route.exe"), "C:\\Windows\\System32\\route.exe");
  EXPECT_EQ(e::system32(std::string(32768, 'x'), "a"), "C:\\Windows\\System32\\a");
  EXPECT_EQ(e::system32("C:\\S\\", "WindowsPowerShell\\v1.0\\powershell.exe"),
            "C:\\S\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST(Tools, RunAndOutput) {
  EXPECT_EQ(e::tool_name("/usr/sbin/ip"), "ip");
  EXPECT_EQ(e::tool_name("ip"), "ip");

  // Arguments reach the program as they are: no shell splits or expands them.
  auto out = e::output("/bin/echo", {"a b", "$HOME", ";", "*"});
  // echo joins its arguments with single spaces, so this output shows each argument arrived
  // unsplit and unexpanded.
  EXPECT_EQ(out, "a b $HOME ; *\n");
  EXPECT_EQ(e::output("/bin/false", {}), std::nullopt);

  EXPECT_TRUE(e::run("/bin/true", {}));
  // A failing tool's error carries the tunnel_up prefix, the tool path and its trimmed standard
  // error.
  auto failed = e::run("/bin/sh", {"-c", "echo 'bad thing' >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_text(), "the tunnel could not be brought up: /bin/sh failed: bad thing");
  auto missing = e::run("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "/nonexistent/tool: No such file or directory");

  // Standard input, and both outputs collected without a deadlock.
  auto ran = e::spawn_tool("/bin/sh", {"-c", "cat; head -c 200000 /dev/zero >&2"}, "script\n");
  // 200000 bytes on standard error exceed a pipe's buffer. If the streams were drained one at a
  // time, the child would stall, so passing shows both are collected together.
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code, 0);
  EXPECT_EQ(ran->out, "script\n");
  EXPECT_EQ(ran->err.size(), 200000u);

  // A tool that hangs is ended.
  auto hung = e::spawn_tool("/bin/sleep", {"30"}, {}, std::chrono::milliseconds(200));
  // The 200 ms limit ends sleep 30 early, and the result reports code -1.
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->code, -1);
}

}  // namespace
