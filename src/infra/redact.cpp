/*
 * Makes untrusted text, URLs and request targets fit to log or display by stripping control
 * characters, bounding length, and hiding credentials and key-like strings. `summarize` decodes
 * UTF-8 into code points with `decode`, so trimming and the length limit count characters rather
 * than bytes. `mask_keys` scans byte by byte and asks `key_at` at each position whether a base64
 * key starts there. `url_for_display` hides the user-info part of the authority, then passes the
 * result through `mask_keys`. `redact_target` parses the target with Boost.URL and rebuilds its
 * query, replacing the value of each key that `is_sensitive_key` matches.
 */
#include "infra/redact.hpp"

#include "infra/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace infra::redact {
namespace {

constexpr std::size_t kMaxChars = 160;

// Decodes one UTF-8 scalar at `i`; malformed bytes read as U+FFFD, one byte each.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the length and the smallest code point that length may encode; for
  // example, C3 A9 gives len 2, cp 0x03, then (0x03 << 6) | 0x29 = U+00E9.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return {0xFFFD, 1};
  // A sequence cut short by the end of the text yields one U+FFFD, and decoding resumes at the
  // next byte.
  if (i + len > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // This rejects overlong forms such as C0 80, whose value 0 is below min 0x80, as well as
  // surrogates and values above U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

// The set matches Unicode's White_Space property; it is used only for trimming the ends.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

constexpr std::array<std::string_view, 8> kSensitiveKeys = {
    "code",          "id_token",      "password",      "assertion",
    "access_token",  "code_verifier", "refresh_token", "client_secret"};


}  // namespace

std::string summarize(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode(text, i);
    i += len;
    // C0 controls, DEL and C1 controls become spaces, so tabs and newlines never reach the output;
    // U+FFFD from bad bytes stays.
    if (cp < 32 || (cp >= 127 && cp <= 159)) cp = U' ';
    chars.push_back(cp);
  }
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;

  std::string out;
  out.reserve(end - begin + 3);
  // The cut comes after trimming, so the 160 characters count from the first non-space character.
  const bool cut = end - begin > kMaxChars;
  if (cut) end = begin + kMaxChars;
  for (std::size_t i = begin; i < end; ++i) text::append_utf8(out, chars[i]);
  if (cut) out += "\u2026";
  return out;
}

bool is_sensitive_key(std::string_view key) {
  for (std::string_view k : kSensitiveKeys) {
    if (key == k) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::size_t kKeyChars = 43;  // 32 bytes in base64, without the "="

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_standard_b64(char c) { return is_alnum(c) || c == '+' || c == '/'; }
bool is_url_b64(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_any_b64(char c) { return is_standard_b64(c) || is_url_b64(c); }

// The key-like span starting at `i`, if any: its length.
std::size_t key_at(std::string_view s, std::size_t i) {
  // Padded: 43 standard characters, then exactly one "=". The characters
  // before may be anything (a path, a bracket), so only the window counts.
  if (i + kKeyChars < s.size() && s[i + kKeyChars] == '=' &&
      (i + kKeyChars + 1 == s.size() || s[i + kKeyChars + 1] != '=')) {
    // All 43 characters of the window must be standard base64; a URL-safe key followed by "="
    // fails here and also fails the unpadded test below, so it is kept.
    bool all = true;
    for (std::size_t k = i; k < i + kKeyChars && all; ++k) all = is_standard_b64(s[k]);
    if (all) return kKeyChars + 1;
  }
  // Unpadded: a whole run of exactly 43 characters of one alphabet.
  if (i > 0 && is_any_b64(s[i - 1])) return 0;
  std::size_t end = i;
  while (end < s.size() && is_any_b64(s[end])) ++end;
  // A run longer than 43 is rejected, and every later position in it is rejected too because a
  // base64 character precedes it, so such a run is copied whole.
  if (end - i != kKeyChars || (end < s.size() && s[end] == '=')) return 0;
  const std::string_view run = s.substr(i, kKeyChars);
  const bool standard = run.find_first_of("-_") == std::string_view::npos;
  const bool url_safe = run.find_first_of("+/") == std::string_view::npos;
  // A run that mixes "-_" with "+/" belongs to neither alphabet and is kept.
  return standard || url_safe ? kKeyChars : 0;
}

}  // namespace

std::string mask_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A match skips the whole key; anything else copies one byte, so every position is tried.
    if (const std::size_t n = key_at(text, i); n > 0) {
      out += kRedacted;
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string url_for_display(std::string_view text) {
  // The authority is what follows "//" up to the path, query or fragment; a
  // text without "//" is taken as starting with it (a URL that lost its
  // scheme), so a pasted "user:password@host" is caught as well.
  std::size_t start = 0;
  const std::size_t slashes = text.find("//");
  // A "//" after "?" or "#" is ignored, so "a?b//c" is searched from the start; with no "?" or
  // "#", find_first_of returns npos and any "//" counts.
  if (slashes != std::string_view::npos && slashes < text.find_first_of("?#")) start = slashes + 2;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const std::size_t at = text.substr(start, end - start).rfind('@');
  std::string out;
  if (at == std::string_view::npos) {
    out = text;
  } else {
    out.append(text.substr(0, start)).append(kRedacted).append(text.substr(start + at));
  }
  return mask_keys(out);
}

std::string redact_target(std::string_view target) {
  // Resolving against this base accepts origin-form targets such as "/cb?code=x"; the prefix is
  // stripped again at the end.
  static constexpr std::string_view kBase = "http://127.0.0.1";
  const auto base = boost::urls::parse_uri(kBase);
  const auto ref = boost::urls::parse_uri_reference(target);
  if (!base || !ref) return "<unparseable target>";
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *ref, resolved)) return "<unparseable target>";

  if (resolved.has_query()) {
    std::string query;
    std::string_view rest = resolved.encoded_query();
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      // Empty pairs, as in "a&&b", are dropped; a key without "=" is written back as "key=".
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      const std::string key = text::form_decode(pair.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string{} : text::form_decode(pair.substr(eq + 1));
      if (!query.empty()) query.push_back('&');
      text::form_encode(query, key);
      query.push_back('=');
      text::form_encode(query, is_sensitive_key(key) ? std::string_view("<redacted>") : value);
    }
    // A query made only of separators, such as "?&", is removed entirely rather than left empty.
    if (query.empty()) {
      resolved.remove_query();
    } else {
      resolved.set_encoded_query(query);
    }
  }

  std::string serialized(resolved.buffer());
  if (serialized.starts_with(kBase)) return serialized.substr(kBase.size());
  return serialized;
}

}  // namespace infra::redact
