/*
 * Parses configuration-service JSON with nlohmann::json's callback parser, watching the key events
 * of every open object so that a repeated member anywhere rejects the whole document. The number
 * helpers accept only integer-typed JSON numbers and check sign and range before converting.
 * member treats an explicit null the same as an absent key, so callers only ever test for nullptr.
 */
#include "vpn/json_reader.hpp"

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace vpn::json_reader {

using nlohmann::json;

std::optional<json> parse(std::string_view text) {
  // One key set per currently open object, innermost last. A nested object pushes its own set, so
  // the same key may appear in sibling or nested objects without counting as a repeat.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case json::parse_event_t::key:
        // insert returns false as .second when the key is already in the innermost set. Thus
        // {"a":1,"a":2} is refused, while {"a":{"a":1}} is accepted.
        if (!seen.empty() && parsed.is_string() && !seen.back().insert(parsed.get_ref<const std::string&>()).second) {
          repeated = true;
        }
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      default:
        break;
    }
    // Returning true keeps every value, so the callback only observes the parse and never prunes
    // it.
    return true;
  };
  // With exceptions disabled, malformed text comes back as a discarded value instead of throwing,
  // which the next line turns into nullopt.
  json doc = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // An explicit null is reported exactly like a missing member.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Floating-point values, even 3.0, fail both tests and give nullopt. A negative signed integer
// such as -1 is also refused.
std::optional<std::uint64_t> as_u64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // An unsigned value above INT64_MAX, for example 9223372036854775808, cannot fit and is
    // refused instead of wrapping to a negative number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace vpn::json_reader
