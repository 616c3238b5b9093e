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

// `text` with everything that looks like a 32-byte key in base64 replaced by
// "<redacted>": 43 characters of the standard alphabet followed by one "=",
// or a run of exactly 43 characters of one base64 alphabet without padding.
std::string mask_keys(std::string_view text);

// A URL, or text meant as one (it need not parse), fit to echo in an error:
// a user name and password before the host become "<redacted>", and keys
// are masked as by `mask_keys`.
std::string url_for_display(std::string_view text);

}  // namespace infra::redact
