// The loopback callback's HTTP side: the request line, routing of the one
// path we serve, and the four fixed responses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace routes::callback {

inline constexpr std::string_view kCallbackPath = "/auth/callback";

// The first line of a request head: the bytes before the first line feed
// (the whole head without one), minus one trailing carriage return.
std::string_view first_line(std::string_view head);

// "METHOD TARGET HTTP/x": exactly three parts split on single spaces, the
// first two non-empty, the third longer than 4 characters and starting with
// "HTTP/". Returns (method, target).
std::optional<std::pair<std::string_view, std::string_view>> parse_request_line(std::string_view line);

namespace route_result {
struct Callback {
  std::string code;
  std::string state;
  bool operator==(const Callback&) const = default;
};
struct ProviderError {
  std::string summary;  // the `error` value, summarised
  bool operator==(const ProviderError&) const = default;
};
struct Malformed { bool operator==(const Malformed&) const = default; };
struct NotFound { bool operator==(const NotFound&) const = default; };
struct MethodNotAllowed { bool operator==(const MethodNotAllowed&) const = default; };
}  // namespace route_result

using CallbackRoute = std::variant<route_result::Callback, route_result::ProviderError, route_result::Malformed,
                                   route_result::NotFound, route_result::MethodNotAllowed>;

CallbackRoute route(std::string_view method, std::string_view target);

enum class Status : std::uint16_t { Ok = 200, BadRequest = 400, NotFound = 404, MethodNotAllowed = 405 };

// The whole response (head and page) for a status; every one closes.
std::string response(Status status);

}  // namespace routes::callback
