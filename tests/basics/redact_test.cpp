#include "infra/redact.hpp"

#include <gtest/gtest.h>

using infra::redact::redact_target;
using infra::redact::summarize;

TEST(Summarize, ControlCharactersTrimAndLength) {
  EXPECT_EQ(summarize("first\nsecond"), "first second");
  EXPECT_EQ(summarize("a\t\r\nb"), "a   b");  // one space each, runs kept
  EXPECT_EQ(summarize("  \t \n "), "");
  EXPECT_EQ(summarize("\x7f" "x" "\x1f"), "x");
  // U+0085 and U+009F are C1 controls; U+00A0 is not.
  EXPECT_EQ(summarize("a\u0085b\u009fc\u00a0d"), "a b c\u00a0d");
  EXPECT_EQ(summarize(std::string(160, 'x')), std::string(160, 'x'));
  EXPECT_EQ(summarize(std::string(161, 'x')), std::string(160, 'x') + "\u2026");
  // counted in characters, not bytes: 160 two-byte letters are kept whole
  std::string umlauts;
  for (int i = 0; i < 160; ++i) umlauts += "\u00e4";
  EXPECT_EQ(summarize(umlauts), umlauts);
  EXPECT_EQ(summarize(umlauts + "\u00e4"), umlauts + "\u2026");
  // trimming happens before the cut
  EXPECT_EQ(summarize("   " + std::string(160, 'y') + "   "), std::string(160, 'y'));
}

TEST(Summarize, MalformedUtf8NeverPassesThrough) {
  const std::string out = summarize(std::string("ok\xff\xfe") + "\xc3");
  EXPECT_EQ(out, "ok\ufffd\ufffd\ufffd");
}

TEST(RedactTarget, MasksOnlyCredentialKeys) {
  struct Case {
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"/auth/callback?code=abc&state=xyz&error=access_denied",
       "/auth/callback?code=%3Credacted%3E&state=xyz&error=access_denied"},
      {"/auth/callback?Code=abc", "/auth/callback?Code=abc"},
      {"/cb?access_token=1&refresh_token=2&id_token=3&password=4&assertion=5&code_verifier=6&"
       "client_secret=7",
       "/cb?access_token=%3Credacted%3E&refresh_token=%3Credacted%3E&id_token=%3Credacted%3E&"
       "password=%3Credacted%3E&assertion=%3Credacted%3E&code_verifier=%3Credacted%3E&"
       "client_secret=%3Credacted%3E"},
      {"/cb?code=1&code=2", "/cb?code=%3Credacted%3E&code=%3Credacted%3E"},
      {"/cb?msg=a+b%21&x", "/cb?msg=a+b%21&x="},
      {"/auth/callback", "/auth/callback"},
      {"/auth/callback?", "/auth/callback"},
      {"/a/../auth/callback#frag", "/auth/callback#frag"},
      {"http://example.com/x?code=1", "http://example.com/x?code=%3Credacted%3E"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_target(c.target), c.expected) << c.target;
}

TEST(RedactTarget, UnparseableTarget) {
  EXPECT_EQ(redact_target("http://[::1"), "<unparseable target>");
  EXPECT_EQ(redact_target("/a b"), "<unparseable target>");
}
