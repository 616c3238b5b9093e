// The shared text helpers: the behaviours their callers rely on.
#include "infra/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace text = infra::text;

TEST(Text, TrimSets) {
  // ASCII white space, and only it.
  EXPECT_EQ(text::trim(" \t\v\f\r\n x y \n\r\f\v\t "), "x y");
  EXPECT_EQ(text::trim("\u00a0x\u00a0"), "\u00a0x\u00a0");
  EXPECT_EQ(text::trim(" \t\n"), "");
  // A chosen set.
  EXPECT_EQ(text::trim("\t a \n", " \t"), "a \n");
  // Unicode white space, stopped by bytes that are not UTF-8.
  EXPECT_EQ(text::trim_unicode("\u3000\u00a0 x\u2009\u205f"), "x");
  EXPECT_EQ(text::trim_unicode(" \xa0x"), "\xa0x");
  EXPECT_EQ(text::trim_unicode("\u2003"), "");
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(text::ascii_lower("AbC-\u00c4"), "abc-\u00c4");
  EXPECT_TRUE(text::iequals_ascii("Alice@Example.COM", "alice@example.com"));
  EXPECT_FALSE(text::iequals_ascii("\u00c4", "\u00e4"));
  EXPECT_FALSE(text::iequals_ascii("a", "ab"));
}

TEST(Text, Utf8) {
  EXPECT_TRUE(text::is_utf8("plain \u00e4\u20ac\U0001F600"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"}) {
    EXPECT_FALSE(text::is_utf8(bad)) << bad;
  }
}

TEST(Text, Lines) {
  auto all = [](std::string_view s) {
    std::vector<std::string> out;
    text::Lines lines(s);
    while (auto line = lines.next()) out.emplace_back(*line);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(all(""), V{""});
  EXPECT_EQ(all("a\r\nb\rc\n"), (V{"a", "b\rc", ""}));
  EXPECT_EQ(all("a\r"), V{"a"});
  EXPECT_EQ(all("\n\n"), (V{"", "", ""}));
}

// Windows hands out names and environment values as UTF-16.
TEST(Text, Utf16ToUtf8) {
  struct Case {
    std::u16string text;
    std::optional<std::string> utf8;
    std::string lossy;
  };
  const Case cases[] = {
      {u"", "", ""},
      {u"plain.conf", "plain.conf", "plain.conf"},
      {u"jos\u00e9@example.com.conf", "jos\u00e9@example.com.conf", "jos\u00e9@example.com.conf"},
      {u"\u20ac\u3000\uffff", "\u20ac\u3000\uffff", "\u20ac\u3000\uffff"},
      {u"\U0001F600 \U0010FFFF", "\U0001F600 \U0010FFFF", "\U0001F600 \U0010FFFF"},  // surrogate pairs
      {std::u16string(u"a") + char16_t(0xD800) + u"b", std::nullopt, "a\uFFFDb"},   // lone high surrogate
      {std::u16string(u"a") + char16_t(0xDC00), std::nullopt, "a\uFFFD"},           // lone low surrogate
      {std::u16string(1, char16_t(0xD83D)), std::nullopt, "\uFFFD"},                 // pair cut short
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, std::nullopt, "\uFFFD\uFFFD"},  // reversed pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infra::text::utf16_to_utf8(c.text), c.utf8);
    EXPECT_EQ(infra::text::utf16_to_utf8_lossy(c.text), c.lossy);
    EXPECT_TRUE(infra::text::is_utf8(c.lossy));
  }
}
