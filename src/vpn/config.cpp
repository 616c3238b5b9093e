/*
 * Turns INI-style profile text into a TunnelConfig while checking each key it uses, writes a
 * config back out as text, and derives what is shown or checked about a loaded profile. parse
 * first gathers [Interface] and [Peer] lines into sections of lower-cased keys whose values are
 * views into the input. It then validates keys one by one in a fixed order, so the first problem
 * found is the one reported. render writes the kept fields in a fixed form, summary exposes keys
 * only as short hashes or the derived public key, and endpoint_socket resolves the endpoint host
 * to one address. Error texts built here never repeat input that could be a key.
 */
#include "vpn/config.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <array>
#include <cstring>
#include <memory>

#include "infra/crypto.hpp"
#include "infra/redact.hpp"
#include "infra/text.hpp"

namespace vpn {

namespace {

using infra::text::ascii_lower;
// White space is Unicode White_Space, as in providers.json's own checks.
std::string_view trim(std::string_view s) { return infra::text::trim_unicode(s); }

// Characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a continuation byte (10xxxxxx), so 'é', stored as two bytes,
    // counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

VpnError invalid(std::string detail) { return VpnError::invalid_profile(std::move(detail)); }

struct Entry {
  std::string key;  // lower case
  // Points into the text given to parse, so it is valid only while parse runs; values are copied
  // into strings before parse returns.
  std::string_view value;
};
using Section = std::vector<Entry>;

// First occurrence wins; an empty value counts as absent.
std::optional<std::string_view> lookup(const Section& section, std::string_view key) {
  for (const Entry& e : section) {
    if (e.key == key) {
      if (e.value.empty()) return std::nullopt;
      return e.value;
    }
  }
  return std::nullopt;
}

// Decimal digits with an optional leading "+", 0-65535.
std::optional<std::uint16_t> parse_number(std::string_view s) {
  // A lone '+' becomes empty after stripping and is refused. Leading zeros are accepted, so
  // '+0080' gives 80.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The bound is checked after each digit, so the running value never exceeds 655359 and cannot
    // overflow. '65536' fails on its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_key_text(std::string_view s) {
  // 44 characters ending in a single '=' is the base64 length of 32 bytes. Only the alphabet is
  // checked here; decode_key does the actual decoding.
  if (s.size() != 44 || s[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/';
    if (!ok) return false;
  }
  return true;
}

bool is_ip_literal(std::string_view s) {
  // Scope ids ("fe80::1%eth0") are not addresses of an interface here.
  if (s.empty() || s.find('%') != std::string_view::npos) return false;
  // The error-code overload reports a failed parse through ec instead of throwing.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(s), ec);
  return !ec;
}

bool address_ok(std::string_view value) {
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view entry = trim(value.substr(0, comma));
    entry = entry.substr(0, entry.find('/'));
    if (!is_ip_literal(entry)) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// The label names the key in the error, for example 'missing [Peer] Endpoint'.
std::expected<std::string, VpnError> required(const Section& section, std::string_view key,
                                              std::string_view label) {
  auto v = lookup(section, key);
  if (!v) return std::unexpected(invalid("missing " + std::string(label)));
  return std::string(*v);
}

std::expected<std::optional<std::uint16_t>, VpnError> optional_number(const Section& section,
                                                                      std::string_view key,
                                                                      std::string_view label) {
  auto v = lookup(section, key);
  // An absent or empty key is not an error; only a present value that does not parse is.
  if (!v) return std::optional<std::uint16_t>{};
  auto n = parse_number(*v);
  if (!n) return std::unexpected(invalid(std::string(label) + " is not a number"));
  return std::optional<std::uint16_t>{*n};
}

}  // namespace

std::optional<EndpointParts> split_endpoint(std::string_view endpoint) {
  // The last colon splits host from port, so '[fd00::1]:51820' gives host '[fd00::1]' with
  // brackets kept and port 51820. A leading colon, or nothing after the last colon, gives nullopt.
  std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size()) return std::nullopt;
  auto port = parse_number(endpoint.substr(colon + 1));
  if (!port) return std::nullopt;
  return EndpointParts{endpoint.substr(0, colon), *port};
}

std::expected<TunnelConfig, VpnError> TunnelConfig::parse(std::string_view text) {
  Section interface;
  std::vector<Section> peers;
  // Stays null until the first section header, which is how keys placed before any header are
  // refused.
  Section* current = nullptr;

  infra::text::Lines lines(text);
  while (std::optional<std::string_view> next = lines.next()) {
    std::string_view line = *next;
    // Both ';' and '#' start a comment anywhere in the line. Base64 keys cannot contain either
    // character, so keys are never cut, but the owner directive is dropped here.
    std::size_t comment = line.find_first_of(";#");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    line = trim(line);
    if (line.empty()) continue;

    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Section names are trimmed and lower-cased, so '[ PEER ]' opens a peer section. A repeated
      // [Interface] adds to the same section.
      std::string name = ascii_lower(trim(line.substr(1, line.size() - 2)));
      if (name == "interface") {
        current = &interface;
      } else if (name == "peer") {
        peers.emplace_back();
        // Taken from back() after each emplace_back, because growing the vector can move earlier
        // sections and leave older pointers dangling.
        current = &peers.back();
      } else {
        // The name is echoed, but as one bounded printable line and never a
        // key that was pasted between brackets.
        return std::unexpected(
            invalid("unknown section [" + infra::redact::summarize(infra::redact::mask_keys(name)) + "]"));
      }
      continue;
    }

    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // Never echo the line: it may be a key that lost its "=".
      return std::unexpected(invalid("line is neither a section nor a key: " +
                                     std::to_string(char_count(line)) + " characters, no '='"));
    }
    if (current == nullptr) return std::unexpected(invalid("configuration before the first section header"));
    // Keys that are never looked up below are accepted and then ignored.
    current->push_back(Entry{ascii_lower(trim(line.substr(0, eq))), trim(line.substr(eq + 1))});
  }

  // Section counts are checked before any key, so two [Peer] sections give '2 [Peer] sections;
  // ...' even if their keys are also wrong.
  if (peers.empty()) return std::unexpected(invalid("no [Peer] section"));
  if (peers.size() > 1) {
    return std::unexpected(
        invalid(std::to_string(peers.size()) + " [Peer] sections; this engine drives a single exit node"));
  }
  const Section& peer = peers.front();

  TunnelConfig config;

  auto address = required(interface, "address", "[Interface] Address");
  if (!address) return std::unexpected(address.error());
  if (!address_ok(*address)) return std::unexpected(invalid("[Interface] Address is not an IP address"));
  // The whole list has been checked, but it is stored exactly as written.
  config.address = std::move(*address);

  auto check_key = [](std::string_view value, std::string_view label) -> std::optional<VpnError> {
    if (is_key_text(value)) return std::nullopt;
    return invalid(std::string(label) + " is not a 32-byte base64 WireGuard key");
  };

  auto private_key = required(interface, "privatekey", "[Interface] PrivateKey");
  if (!private_key) return std::unexpected(private_key.error());
  if (auto e = check_key(*private_key, "PrivateKey")) return std::unexpected(*e);
  config.private_key = std::move(*private_key);

  auto public_key = required(peer, "publickey", "[Peer] PublicKey");
  if (!public_key) return std::unexpected(public_key.error());
  if (auto e = check_key(*public_key, "PublicKey")) return std::unexpected(*e);
  config.public_key = std::move(*public_key);

  // PresharedKey is optional, but when present it must pass the same shape check.
  if (auto psk = lookup(peer, "presharedkey")) {
    if (auto e = check_key(*psk, "PresharedKey")) return std::unexpected(*e);
    config.preshared_key = std::string(*psk);
  }

  auto endpoint = required(peer, "endpoint", "[Peer] Endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  // These two checks give distinct messages: one for a value with no colon at all, and one for a
  // value where the colon gives no valid port, such as 'host:' or 'host:70000'.
  if (endpoint->find(':') == std::string::npos) return std::unexpected(invalid("[Peer] Endpoint has no port"));
  if (!split_endpoint(*endpoint)) return std::unexpected(invalid("[Peer] Endpoint is not host:port"));
  config.endpoint = std::move(*endpoint);

  auto allowed = required(peer, "allowedips", "[Peer] AllowedIPs");
  if (!allowed) return std::unexpected(allowed.error());
  {
    std::string_view rest = *allowed;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view entry = trim(rest.substr(0, comma));
      // Empty entries are dropped, so 'a, ,b' keeps two entries and ' , ' keeps none, which fails
      // below. Entries are not checked as addresses here.
      if (!entry.empty()) config.allowed_ips.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (config.allowed_ips.empty()) return std::unexpected(invalid("[Peer] AllowedIPs is empty"));

  if (auto dns = lookup(interface, "dns")) config.dns = std::string(*dns);

  auto mtu = optional_number(interface, "mtu", "MTU");
  if (!mtu) return std::unexpected(mtu.error());
  if (*mtu) {
    // Without an MTU key, config.mtu keeps the default set in the type.
    if (**mtu < kMinMtu || **mtu > kMaxMtu) {
      return std::unexpected(invalid("MTU " + std::to_string(**mtu) + " is outside 1280\u20131500"));
    }
    config.mtu = **mtu;
  }

  auto listen_port = optional_number(interface, "listenport", "ListenPort");
  if (!listen_port) return std::unexpected(listen_port.error());
  config.listen_port = *listen_port;

  auto keepalive = optional_number(peer, "persistentkeepalive", "PersistentKeepalive");
  if (!keepalive) return std::unexpected(keepalive.error());
  config.persistent_keepalive = *keepalive;

  return config;
}

// Writes keys in a fixed order with fixed capitalisation, always writes MTU, and joins AllowedIPs
// with ', '. Comments and unknown keys from the source text are not reproduced.
std::string TunnelConfig::render() const {
  std::string out;
  out += "[Interface]\n";
  out += "Address = " + address + "\n";
  out += "PrivateKey = " + private_key + "\n";
  if (dns) out += "DNS = " + *dns + "\n";
  out += "MTU = " + std::to_string(mtu) + "\n";
  if (listen_port) out += "ListenPort = " + std::to_string(*listen_port) + "\n";
  out += "\n[Peer]\n";
  out += "PublicKey = " + public_key + "\n";
  if (preshared_key) out += "PresharedKey = " + *preshared_key + "\n";
  out += "Endpoint = " + endpoint + "\n";
  out += "AllowedIPs = ";
  for (std::size_t i = 0; i < allowed_ips.size(); ++i) {
    if (i > 0) out += ", ";
    out += allowed_ips[i];
  }
  out += "\n";
  if (persistent_keepalive) out += "PersistentKeepalive = " + std::to_string(*persistent_keepalive) + "\n";
  return out;
}

// The first 4 bytes of the SHA-256 of the key text, written as 8 hex characters. This is enough to
// tell keys apart without showing them.
std::string fingerprint(std::string_view key_text) {
  auto digest = infra::crypto::sha256(key_text);
  return infra::crypto::hex(std::span(digest).first<4>());
}

// Returns nullopt unless the text decodes to exactly 32 bytes. The caller is expected to cleanse
// the returned array.
std::optional<std::array<std::uint8_t, 32>> decode_key(std::string_view key_text) {
  auto bytes = infra::crypto::base64_decode(key_text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  // The decoded copy held a secret too.
  infra::crypto::cleanse(*bytes);
  return key;
}

TunnelSummary TunnelConfig::summary() const {
  TunnelSummary s;
  s.address = address;
  s.endpoint = endpoint;
  s.allowed_ips = allowed_ips;
  s.peer_public_key = public_key;
  s.private_key_fingerprint = fingerprint(private_key);
  s.dns = dns;
  // public_key stays unset if the key does not decode or derivation fails. The decoded private key
  // is wiped right after use.
  if (auto key = decode_key(private_key)) {
    if (auto pub = infra::crypto::x25519_public_key(*key)) s.public_key = infra::crypto::base64_encode(*pub);
    infra::crypto::cleanse(*key);
  }
  if (preshared_key) s.preshared_key_fingerprint = fingerprint(*preshared_key);
  s.mtu = mtu;
  s.full_tunnel = masks_all_traffic();
  return s;
}

std::vector<std::string> TunnelConfig::warnings() const {
  std::vector<std::string> out;
  bool full = masks_all_traffic();
  // The DNS warning applies only to a full tunnel. A split tunnel gets the routing warning
  // instead.
  if (!full) out.emplace_back("profile does not route 0.0.0.0/0 \u2014 the public IP address will not be masked");
  if (full && !dns) {
    out.emplace_back("profile sets no DNS \u2014 name lookups may still go to the local resolver and leak");
  }
  if (listen_port) out.emplace_back("profile pins ListenPort \u2014 an ephemeral source port is usually better");
  return out;
}

bool TunnelConfig::masks_all_traffic() const {
  for (const std::string& e : allowed_ips) {
    if (e == "0.0.0.0/0") return true;
  }
  return false;
}

std::optional<SocketAddress> TunnelConfig::endpoint_socket() const {
  auto parts = split_endpoint(endpoint);
  if (!parts) return std::nullopt;
  std::string host(parts->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An embedded NUL would cut the name at c_str and resolve a different host, so it is refused.
  if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  // getaddrinfo can block on a DNS lookup. The hints ask for UDP results of either address family.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  // Frees the result list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);

  // The first IPv4 or IPv6 result in the resolver's order is used. ai_addrlen is checked before
  // the cast, so a short address is never read past its end.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      return SocketAddress{boost::asio::ip::address_v4(b), parts->port};
    }
    if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // The scope id is kept so link-local results stay usable.
      return SocketAddress{boost::asio::ip::address_v6(b, sin6->sin6_scope_id), parts->port};
    }
  }
  return std::nullopt;
}

std::string TunnelConfig::display() const {
  return "endpoint " + endpoint + " \u00b7 mtu " + std::to_string(mtu) + " \u00b7 " +
         (masks_all_traffic() ? "full tunnel" : "split tunnel");
}

}  // namespace vpn
