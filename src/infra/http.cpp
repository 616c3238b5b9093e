/*
 * Holds the parts of the HTTP layer that do not depend on a client: case-insensitive header
 * lookup, error and status texts, the reserved-header list, and the URL and header checks made
 * before a request is sent. Building a client is handed to detail::make_beast_client. parse_url
 * accepts only http and https URLs with a named or IP host. It lowers named hosts and strips their
 * trailing dots, fills in the default port, and derives the Host header and the request target.
 * check_headers refuses names that are not tokens, reserved names, and values that hold control
 * bytes.
 */
#include "infra/http.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>

#include "infra/http_detail.hpp"

namespace infra::http {
namespace {

// Folding covers ASCII only: bytes outside A-Z, non-ASCII ones included, must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 token characters.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Error invalid_url(std::string message) { return Error{ErrorKind::InvalidUrl, std::move(message)}; }

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Headers are searched in received order, so a repeated header yields only its first value.
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string to_string(const Error& error) {
  // A non-empty message takes precedence over the generic text for its kind.
  if (!error.message.empty()) return error.message;
  switch (error.kind) {
    case ErrorKind::InvalidUrl: return "invalid URL";
    case ErrorKind::Resolve: return "name resolution failed";
    case ErrorKind::Connect: return "could not connect";
    case ErrorKind::Tls: return "TLS handshake failed";
    case ErrorKind::Timeout: return "the request timed out";
    case ErrorKind::Send: return "the request could not be sent";
    case ErrorKind::Receive: return "no valid response arrived";
    case ErrorKind::BodyCutOff: return "the response body was cut off";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "request failed";
}

std::string_view reason_phrase(std::uint16_t status) {
  // The IANA HTTP status code registry (RFC 9110 names), plus 418.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Unregistered codes such as 0 or 299 have no phrase.
    default: return "";
  }
}

std::string status_text(std::uint16_t status) {
  std::string out = std::to_string(status);
  const std::string_view phrase = reason_phrase(status);
  // Example: 404 gives "404 Not Found", while 299 gives just "299".
  if (!phrase.empty()) out.append(" ").append(phrase);
  return out;
}

bool is_reserved_header(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kReserved = {
      "host", "content-length", "transfer-encoding", "connection", "keep-alive",
      "proxy-connection", "te", "trailer", "upgrade"};
  for (std::string_view r : kReserved) {
    // Each name is compared with letter case folded, so "Content-Length" and "HOST" are both
    // caught.
    if (iequals(name, r)) return true;
  }
  return false;
}

std::expected<std::shared_ptr<Client>, std::string> build(ClientOptions options) {
  return detail::make_beast_client(std::move(options));
}

namespace detail {

std::expected<Url, Error> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(invalid_url("not a valid URL"));
  const boost::urls::url_view& u = *parsed;

  Url url;
  std::uint16_t default_port = 0;
  if (u.scheme_id() == boost::urls::scheme::https) {
    url.tls = true;
    default_port = 443;
  } else if (u.scheme_id() == boost::urls::scheme::http) {
    url.tls = false;
    default_port = 80;
  } else {
    return std::unexpected(invalid_url("not an http or https URL"));
  }

  switch (u.host_type()) {
    case boost::urls::host_type::name:
      url.host = u.host_name();
      while (!url.host.empty() && url.host.back() == '.') url.host.pop_back();
      for (char& c : url.host) c = lower(c);
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      url.host = u.host_address();
      url.ip_literal = true;
      break;
    default:
      return std::unexpected(invalid_url("the URL has no usable host"));
  }
  if (url.host.empty()) return std::unexpected(invalid_url("the URL has no host"));
  for (char c : url.host) {
    // Bytes at or below space, and DEL, are refused; the decoded host name can contain them
    // through percent-encoding.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return std::unexpected(invalid_url("the URL's host is not valid"));
    }
  }

  url.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    unsigned long port = 0;
    for (char c : u.port()) {
      // The break stops the sum once it passes 65535, so a long digit string cannot overflow; "0"
      // and "70000" are both refused.
      port = port * 10 + static_cast<unsigned long>(c - '0');  // the parser allows digits only
      if (port > 65535) break;
    }
    if (port == 0 || port > 65535) return std::unexpected(invalid_url("the URL's port is not valid"));
    url.port = static_cast<std::uint16_t>(port);
  }

  url.host_header = u.encoded_host();
  // The Host header keeps the host as encoded in the URL rather than the lowered name. The port is
  // added only when it differs from the scheme default, so https on 8443 gives "host:8443" and
  // https on 443 gives just "host".
  if (url.port != default_port) url.host_header += ":" + std::to_string(url.port);

  url.target = u.encoded_target();
  if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
  return url;
}

std::expected<void, Error> check_headers(const Request& request) {
  for (const auto& h : request.headers) {
    bool name_ok = !h.name.empty();
    // Every character must be a token character, so a name with a space or a colon is refused, as
    // is an empty name.
    for (char c : h.name) name_ok = name_ok && is_token_char(c);
    if (!name_ok) return std::unexpected(Error{ErrorKind::Send, "a request header name is not valid"});
    if (is_reserved_header(h.name)) {
      return std::unexpected(Error{ErrorKind::Send, "the request header " + h.name + " is reserved to the client"});
    }
    for (char c : h.value) {
      const auto u = static_cast<unsigned char>(c);
      // Tab is the only control byte a value may hold. Refusing CR and LF keeps a value from
      // starting a new header line.
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        return std::unexpected(
            Error{ErrorKind::Send, "the value of request header " + h.name + " is not valid"});
      }
    }
  }
  return {};
}

std::string describe(std::chrono::milliseconds d) {
  // Whole seconds print as seconds: 30000 ms gives "30 s" and 0 gives "0 s", while 1500 ms stays
  // "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace detail
}  // namespace infra::http
