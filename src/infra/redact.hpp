// Keeps foreign texts and request targets safe to show and to log.
#pragma once

#include <string>
#include <string_view>

namespace infra::redact {

// One bounded line: control characters become spaces, the ends are trimmed,
// and more than 160 characters are cut to 160 followed by "…".
std::string summarize(std::string_view text);

// The request target with the values of credential-bearing query keys
// replaced by "<redacted>", or "<unparseable target>".
std::string redact_target(std::string_view target);

// True for the query keys whose values are credentials.
bool is_sensitive_key(std::string_view key);

}  // namespace infra::redact
