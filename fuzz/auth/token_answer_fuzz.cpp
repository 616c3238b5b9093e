// Token endpoint answers: the first two bytes pick the status, the rest is the
// body. A success always has an access token; a failure is classified.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/auth/provider.hpp"
#include "api/auth/refresh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(100 + (data[0] << 8 | data[1]) % 500);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto answer = api::auth::parse_token_response(status, body);
  if (answer) {
    if (status < 200 || status > 299 || answer->access_token.empty()) std::abort();
    (void)api::auth::expiry_after(answer->expires_in, api::auth::Clock::now());
    return 0;
  }
  const auto error = api::auth::refresh::token_error(answer.error());
  if (error.kind() != error::AuthError::Kind::RefreshFailed && error.kind() != error::AuthError::Kind::NetworkFailed) {
    std::abort();
  }
  (void)error.to_string();
  return 0;
}
