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

TEST(MaskKeys, OnlyWhatLooksLikeA32ByteKey) {
  const std::string key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  const std::string url_safe = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg";  // 43, no padding
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {key, "<redacted>"},
      {"[" + key + "]", "[<redacted>]"},
      {"/keys/" + key + "?x=1", "/keys/<redacted>?x=1"},  // the path before it does not hide it
      {"a " + key + " b " + key, "a <redacted> b <redacted>"},
      {url_safe, "<redacted>"},
      {"k-" + std::string(41, 'a'), "<redacted>"},            // URL-safe alphabet, unpadded
      {std::string(43, 'a') + "==", std::string(43, 'a') + "=="},  // two "=": not 32 bytes
      {std::string(42, 'a') + "=", std::string(42, 'a') + "="},
      {std::string(44, 'a'), std::string(44, 'a')},
      {"+" + std::string(40, 'a') + "-_", "+" + std::string(40, 'a') + "-_"},  // mixes both alphabets
      {"/72f988bf-86f1-41af-91ab-2d7cd011db47/token", "/72f988bf-86f1-41af-91ab-2d7cd011db47/token"},
      {"openid_connect", "openid_connect"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(infra::redact::mask_keys(c.text), c.expected) << c.text;
}

TEST(UrlForDisplay, BlanksUserInformationParsedOrNot) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"http://user:pass@example.com/a?b=c", "http://<redacted>@example.com/a?b=c"},
      {"https://user@example.com", "https://<redacted>@example.com"},
      {"https://a:b@c@example.com:8443/x", "https://<redacted>@example.com:8443/x"},
      {"https://exa mple.com/a@b", "https://exa mple.com/a@b"},  // "@" in the path is not user information
      {"https://example.com/?next=u@v", "https://example.com/?next=u@v"},
      {"user:pass@example.com/x", "<redacted>@example.com/x"},  // the scheme was left out
      {"not a url", "not a url"},
      {"https://example.com/" + std::string("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="),
       "https://example.com/<redacted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(infra::redact::url_for_display(c.text), c.expected) << c.text;
}
