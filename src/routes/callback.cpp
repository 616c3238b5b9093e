/*
 * Handles the loopback HTTP request that completes authentication. parse_request_line extracts the
 * method and target. route resolves the target against a fixed local origin and maps it to a
 * CallbackRoute outcome. response renders a full HTTP/1.1 reply for each Status. The query keys
 * code, state and error are decoded with the form rules from infra::text, and a repeat of any of
 * them is rejected. Each reply is a small HTML page sent with headers that forbid caching and
 * referrers and close the connection.
 */
#include "routes/callback.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "infra/redact.hpp"
#include "infra/text.hpp"

namespace routes::callback {

std::string_view first_line(std::string_view head) {
  // Without a newline, the whole head is taken as the request line.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_request_line(std::string_view line) {
  const std::size_t a = line.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // Exactly two spaces are allowed, so a target containing a space makes the line invalid.
  if (line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, a);
  const std::string_view target = line.substr(a + 1, b - a - 1);
  const std::string_view version = line.substr(b + 1);
  if (method.empty() || target.empty()) return std::nullopt;
  // The version must be longer than "HTTP/" itself, so a bare "HTTP/" is rejected.
  if (version.size() <= 4 || !version.starts_with("HTTP/")) return std::nullopt;
  return std::pair{method, target};
}

CallbackRoute route(std::string_view method, std::string_view target) {
  using namespace route_result;
  // Only origin-form targets starting with '/' are routed; absolute-form and asterisk-form targets
  // give NotFound.
  if (target.empty() || target.front() != '/') return NotFound{};
  const auto reference = boost::urls::parse_uri_reference(target);
  if (!reference) return NotFound{};
  boost::urls::url resolved("http://127.0.0.1");
  // Resolving against a fixed base removes dot segments, so "/x/../p" is compared as "/p".
  if (!resolved.resolve(*reference)) return NotFound{};
  // The comparison is exact, case-sensitive and made on the still-encoded path.
  if (resolved.encoded_path() != kCallbackPath) return NotFound{};
  // The path is checked first, so an unknown path gives 404 whatever the method.
  if (method != "GET") return MethodNotAllowed{};

  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::string_view query = resolved.has_query() ? std::string_view(resolved.encoded_query()) : std::string_view();
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a&&b" or a trailing '&', are skipped.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // The key is decoded before matching, so "co%64e" counts as code.
    const std::string key = infra::text::form_decode(pair.substr(0, eq));
    std::optional<std::string>* slot = key == "code" ? &code : key == "state" ? &state : key == "error" ? &error : nullptr;
    if (slot == nullptr) continue;
    // A second occurrence of code, state or error makes the whole request Malformed instead of
    // choosing one value.
    if (slot->has_value()) return Malformed{};
    slot->emplace(eq == std::string_view::npos ? std::string() : infra::text::form_decode(pair.substr(eq + 1)));
  }
  // error takes precedence even when code and state are present, and its text is passed through
  // redact::summarize before it is returned.
  if (error) return ProviderError{infra::redact::summarize(*error)};
  if (!code || !state || code->empty() || state->empty()) return Malformed{};
  return Callback{std::move(*code), std::move(*state)};
}

namespace {

std::string page(std::string_view title, std::string_view message) {
  std::string body;
  body += "<!doctype html>\n";
  body += "<html lang=\"en\">\n";
  body += "<head>\n";
  body += "<meta charset=\"utf-8\">\n";
  body += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  body += "<title>";
  body += title;
  body += "</title>\n";
  body += "<style>\n";
  body += "body { font-family: system-ui, -apple-system, Segoe UI, sans-serif;\n";
  body += "display: flex; align-items: center; justify-content: center;\n";
  body += "min-height: 100vh; margin: 0; background: #f6f7f9; color: #1b1d21; }\n";
  body += "main { text-align: center; padding: 2.5rem 2rem; background: #fff;\n";
  body += "border-radius: 12px; box-shadow: 0 1px 3px rgba(0,0,0,.08); max-width: 26rem; }\n";
  body += "h1 { font-size: 1.15rem; margin: 0 0 .5rem; }\n";
  body += "p { margin: 0; color: #5b6068; font-size: .95rem; }\n";
  body += "</style>\n";
  body += "</head>\n";
  body += "<body><main><h1>";
  body += title;
  body += "</h1><p>";
  body += message;
  body += "</p></main></body>\n";
  body += "</html>\n";
  return body;
}

std::string build(int status, std::string_view reason, std::string_view title, std::string_view message) {
  const std::string body = page(title, message);
  // Content-Length is the body's byte count, which is correct because the body is UTF-8 bytes in a
  // std::string.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; style-src "
                    "'unsafe-inline'\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
                    "no-referrer\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

std::string response(Status status) {
  switch (status) {
    case Status::Ok:
      return build(200, "OK", "Authentication successful",
                   "Taking you back to the application. You can close this browser window.");
    case Status::BadRequest:
      return build(400, "Bad Request", "Authentication could not be completed",
                   "Return to the desktop application and try again.");
    case Status::NotFound: return build(404, "Not Found", "Not found", "");
    case Status::MethodNotAllowed: return build(405, "Method Not Allowed", "Not allowed", "");
  }
  // Reached only for a value outside the listed enumerators, and answered like BadRequest.
  return build(400, "Bad Request", "Authentication could not be completed",
               "Return to the desktop application and try again.");
}

}  // namespace routes::callback
