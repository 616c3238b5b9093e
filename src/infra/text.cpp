/*
 * Implements byte-level text helpers over string_view. A strict UTF-8 decoder backs both is_utf8
 * and the Unicode-aware trim. append_utf8 is the encoder that the UTF-16 conversions feed one code
 * point at a time. Form encoding and decoding work byte by byte. Lines walks a text by keeping a
 * read position that moves one past the end once the final line is returned.
 */
#include "infra/text.hpp"

namespace infra::text {

namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is rejected before any continuation byte is read,
  // so b never indexes past s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    // Each continuation byte must have the form 10xxxxxx and contributes its low six bits.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms by comparing against the smallest value the length may carry: C0 80
  // decodes to 0, which is below 0x80. Also rejects surrogates and values past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 through U+200A are the typographic spaces, tested as a range instead of separate
      // cases.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // Both digits must be present: "%41" becomes "A", while a trailing "%4" falls through and is
      // copied unchanged.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void form_encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble is written first, so byte 0xE9 becomes "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string_view trim(std::string_view s, std::string_view chars) {
  const std::size_t begin = s.find_first_not_of(chars);
  // When every byte is in chars, this returns an empty view positioned at the end of s rather than
  // a default view.
  if (begin == std::string_view::npos) return s.substr(s.size());
  // The length runs from begin through the last kept byte: trimming " ab " gives begin 1, last 2,
  // length 2.
  return s.substr(begin, s.find_last_not_of(chars) + 1 - begin);
}

std::string_view trim_unicode(std::string_view text) {
  // Leading: walk forward over white-space code points.
  std::size_t begin = 0;
  char32_t cp;
  while (begin < text.size()) {
    const std::size_t n = decode_utf8(text, begin, cp);
    // A malformed byte ends the leading walk, so invalid input is kept from that point on.
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Trailing: find the start of each code point from the back.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = decode_utf8(text, start, cp);
    // The decoded length must reach exactly to end. A stray continuation byte or a truncated
    // sequence fails this check and stops the trailing trim.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Decodes UTF-16 into `out`; an unpaired surrogate becomes U+FFFD when
// `lossy`, otherwise it ends the conversion with false.
bool from_utf16(std::u16string_view s, bool lossy, std::string& out) {
  // One byte per UTF-16 unit is only a lower bound, so the string may still grow.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t unit = s[i];
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // A high/low pair combines into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      cp = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!lossy) return false;
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view s) {
  std::string out;
  if (!from_utf16(s, false, out)) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  // The result is ignored because lossy conversion never returns false.
  from_utf16(s, true, out);
  return out;
}

std::optional<std::string_view> Lines::next() {
  // pos_ beyond the size means the last line was already returned.
  if (pos_ > text_.size()) return std::nullopt;
  const std::size_t nl = text_.find('\n', pos_);
  std::string_view line = text_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
  // With no newline left, pos_ moves past the end to finish. A text ending in '\n' leaves pos_
  // equal to the size, so the next call returns the final empty line.
  pos_ = nl == std::string_view::npos ? text_.size() + 1 : nl + 1;
  // Only a single '\r' directly before the split point is removed.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace infra::text
