// Strict JSON reading for the configuration service's answers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vpn::json_reader {

// The document, or nullopt when the text is not JSON or an object repeats a
// member (a repeated member would make the answer ambiguous).
std::optional<nlohmann::json> parse(std::string_view text);

// A member of `object` that is present and not null, else nullptr.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

// Numbers written as integers only: fractions, exponents and values out of
// range are refused.
std::optional<std::uint64_t> as_u64(const nlohmann::json& value);
std::optional<std::int64_t> as_i64(const nlohmann::json& value);

}  // namespace vpn::json_reader
