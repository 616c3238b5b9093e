// Small text helpers the parsers share: trimming, ASCII letter case, UTF-8
// validity, form decoding and splitting a text into lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace infra::text {

// The six ASCII white-space characters: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without any of `chars` at either end.
std::string_view trim(std::string_view s, std::string_view chars = kAsciiSpace);

// `s` without Unicode white space (White_Space, UTF-8 encoded) at either end.
// A byte that is not part of valid UTF-8 stops the trim.
std::string_view trim_unicode(std::string_view s);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view s);

// Equal when ASCII letter case is ignored.
bool iequals_ascii(std::string_view a, std::string_view b);

// application/x-www-form-urlencoded decoding: "+" is a space, a "%" not
// followed by two hex digits stays as it is.
std::string form_decode(std::string_view s);

// application/x-www-form-urlencoded encoding, appended to `out`: ASCII
// letters, digits and "*-._" stay, a space becomes "+", every other byte is
// percent-encoded with upper-case hex.
void form_encode(std::string& out, std::string_view s);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_utf8(std::string_view s);

// Appends one Unicode scalar value encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// UTF-16 (Windows' wide text: file names, environment values) as UTF-8;
// nullopt when it holds an unpaired surrogate, which no UTF-8 text can carry.
std::optional<std::string> utf16_to_utf8(std::u16string_view s);
// The same with each unpaired surrogate written as U+FFFD, for display.
std::string utf16_to_utf8_lossy(std::u16string_view s);

// The lines of a text, split at "\n", each without a "\r" at its end. A text
// that ends in "\n" has a last, empty line; an empty text is one empty line.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // The next line, or nullopt after the last one.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;  // past the end once the last line was given
};

}  // namespace infra::text
