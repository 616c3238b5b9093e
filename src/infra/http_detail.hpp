// Pieces of the HTTPS client shared by its platform backends and its tests.
// Kept free of Asio, Beast and OpenSSL headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "infra/http.hpp"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace infra::http::detail {

// A request URL taken apart for the connection and the request line.
struct Url {
  bool tls = true;
  std::string host;         // name or address, without brackets or a trailing dot
  bool ip_literal = false;  // host is an IPv4 or IPv6 address
  std::uint16_t port = 0;
  std::string host_header;  // as sent in Host: brackets for IPv6, port when not the default
  std::string target;       // path and query, at least "/"
};

std::expected<Url, Error> parse_url(std::string_view url);

// Checks the caller's headers: names must be tokens, values free of control
// characters (no header injection), and reserved names (`is_reserved_header`)
// are refused.
std::expected<void, Error> check_headers(const Request& request);

// Adds the system trust store and then the file named by SSL_CERT_FILE (when
// set) to `store`. OpenSSL's own default paths would let SSL_CERT_FILE replace
// the system bundle; here it adds to it. Returns the number of certificates
// now in the store.
std::expected<std::size_t, std::string> load_trust(x509_store_st* store);

// The Linux backend (Boost.Beast over Asio and OpenSSL).
std::expected<std::shared_ptr<Client>, std::string> make_beast_client(ClientOptions options);

// "30 s" for whole seconds, else "250 ms".
std::string describe(std::chrono::milliseconds d);

}  // namespace infra::http::detail
