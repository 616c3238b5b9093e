// A request head as the loopback listener sees it: first line, request-line
// parser and router. Whatever arrives, the outcome is one of the routes and a
// callback always carries a non-empty code and state.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "routes/callback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const std::string_view line = routes::callback::first_line(head);
  if (line.find('\n') != std::string_view::npos) std::abort();
  const auto parsed = routes::callback::parse_request_line(line);
  if (!parsed) return 0;
  if (parsed->first.empty() || parsed->second.empty()) std::abort();
  const auto routed = routes::callback::route(parsed->first, parsed->second);
  if (const auto* cb = std::get_if<routes::callback::route_result::Callback>(&routed)) {
    if (cb->code.empty() || cb->state.empty()) std::abort();
  }
  if (const auto* denied = std::get_if<routes::callback::route_result::ProviderError>(&routed)) {
    for (unsigned char c : denied->summary) {
      if (c < 32 || c == 127) std::abort();  // summarised: one clean line
    }
  }
  return 0;
}
