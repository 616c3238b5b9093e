/*
 * Checks that a VPN profile can run in protected mode and turns it into a Policy holding the
 * tunnel interface, a numeric IPv4 endpoint and one to three resolvers. Policy::make runs validate
 * first, then parses the endpoint and resolvers again to keep their values. The journal files in a
 * staging directory are managed here; release removes the filter before it deletes its markers.
 * The DNS check builds an A query by hand and sends it to each resolver over connected UDP
 * sockets, in rounds with a 500 ms pause, until one gives a valid answer or the time budget runs
 * out.
 */
#include "vpn/protection/mod.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "infra/text.hpp"
#include "vpn/embedded/network.hpp"
#include "vpn/embedded/staging.hpp"
#include "vpn/protection/filter.hpp"

namespace vpn::protection {

namespace fs = std::filesystem;

namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::protection"};

// Dotted decimal only: four decimal parts 0-255, nothing else.
std::optional<Ipv4> parse_dotted(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned value = 0;
    // Capping at three digits keeps value at most 999, so the accumulation cannot overflow before
    // the range check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return std::nullopt;
    // A fourth digit rejects the text instead of splitting it, so "1000.0.0.1" fails rather than
    // reading as 100 followed by a stray 0.
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') return std::nullopt;
    bytes[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return Ipv4(bytes);
}

bool is_multicast(const Ipv4& a) { return (a.to_uint() >> 28) == 0xE; }

}  // namespace

bool valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::optional<Endpoint4> parse_endpoint4(std::string_view text) {
  // Splitting at the last colon means IPv6 or bracketed forms reach parse_dotted and fail there.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parse_dotted(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  // With at most five digits the value stays below 100000, so it cannot overflow; 65536 to 99999
  // are caught below. Port 0 passes here and is rejected by validate.
  if (!address || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return Endpoint4{*address, static_cast<std::uint16_t>(value)};
}

std::expected<std::vector<Ipv4>, VpnError> dns_servers(const TunnelConfig& profile) {
  if (!profile.dns) return std::unexpected(VpnError::protection("the VPN profile must specify DNS servers"));
  std::vector<Ipv4> servers;
  std::string_view rest = *profile.dns;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = parse_dotted(infra::text::trim(rest.substr(0, comma)));
    if (!piece) return std::unexpected(VpnError::protection("VPN DNS must contain IPv4 resolver addresses only"));
    const auto v = piece->to_uint();
    if ((v >> 24) == 127 || is_multicast(*piece) || v == 0 || v == 0xFFFFFFFFu) {
      return std::unexpected(VpnError::protection("VPN DNS cannot use a local stub, multicast or unspecified address"));
    }
    if (std::ranges::find(servers, *piece) == servers.end()) servers.push_back(*piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The count is checked after repeats are dropped, so four entries with one repeat pass.
  if (servers.empty() || servers.size() > 3) {
    return std::unexpected(VpnError::protection("specify one to three VPN DNS resolvers"));
  }
  return servers;
}

std::expected<void, VpnError> validate(const TunnelConfig& profile) {
  // This is an exact element comparison with no normalisation of the CIDR text.
  if (std::ranges::find(profile.allowed_ips, "0.0.0.0/0") == profile.allowed_ips.end()) {
    return std::unexpected(VpnError::protection("a full IPv4 tunnel (0.0.0.0/0) is required for leak protection"));
  }
  auto endpoint = parse_endpoint4(profile.endpoint);
  if (!endpoint) {
    return std::unexpected(VpnError::protection(
        "use a numeric IPv4 VPN endpoint; hostnames and IPv6 endpoints are not supported by this protection mode"));
  }
  const auto a = endpoint->address.to_uint();
  if (endpoint->port == 0 || a == 0 || a == 0xFFFFFFFFu || is_multicast(endpoint->address)) {
    return std::unexpected(VpnError::protection("the VPN endpoint is not a unicast IPv4 address and port"));
  }
  if (endpoint->port == 53 || endpoint->port == 853) {
    return std::unexpected(VpnError::protection("VPN endpoints on DNS ports 53/853 are unsupported by protected mode"));
  }
  std::string_view address = profile.address;
  if (!parse_dotted(infra::text::trim(address.substr(0, address.find('/'))))) {
    return std::unexpected(VpnError::protection("an IPv4 tunnel address is required"));
  }
  // The list is discarded here; only its error matters.
  auto dns = dns_servers(profile);
  if (!dns) return std::unexpected(dns.error());
  return {};
}

std::expected<Policy, VpnError> Policy::make(std::string_view interface, const TunnelConfig& profile) {
  if (auto ok = validate(profile); !ok) return std::unexpected(ok.error());
  if (!valid_interface_name(interface)) return std::unexpected(VpnError::protection("invalid tunnel interface"));
  // validate returns no values, so the endpoint and resolvers are parsed again to fill the Policy.
  auto endpoint = parse_endpoint4(profile.endpoint);
  if (!endpoint) return std::unexpected(VpnError::protection("the VPN endpoint must be an IPv4 address and port"));
  auto dns = dns_servers(profile);
  if (!dns) return std::unexpected(dns.error());
  return Policy{std::string(interface), *endpoint, std::move(*dns)};
}

std::string Policy::dns_text() const {
  std::string text;
  for (const Ipv4& d : dns) {
    if (!text.empty()) text += ", ";
    text += d.to_string();
  }
  return text;
}

bool pending(const fs::path& dir) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as present. An error leaves an unknown status,
  // which reads as absent.
  return fs::exists(fs::symlink_status(dir / kArmedFile, ec));
}

std::expected<void, VpnError> release(const embedded::StagingDir& dir) {
  // The filter is removed first. If that fails the function returns early and both markers stay,
  // so pending stays true for a later retry.
  if (auto r = remove(); !r) return r;
  (void)dir.remove(kArmedFile);
  (void)dir.remove(kReleaseFile);
  return {};
}

void recovered(const embedded::StagingDir& dir) { (void)dir.remove(kJournalFile); }

std::expected<void, VpnError> journal(const embedded::StagingDir& dir, const embedded::Network& record) {
  std::string text = record.to_json();
  if (!dir.publish(kJournalFile, text, true, std::string_view("restore-"))) {
    return std::unexpected(VpnError::protection("cannot save network recovery settings"));
  }
  return {};
}

// ---- the DNS check ---------------------------------------------------------

std::vector<std::uint8_t> dns_query(std::uint16_t id, std::string_view name) {
  // Twelve header bytes: the id in big-endian order, the recursion-desired flag, a question count
  // of one, and zero for the other counts.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // Each dot-separated label is written as a length byte followed by its bytes, so "a.bc"
    // becomes 1 'a' 2 'b' 'c'.
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  // The zero byte ends the name, followed by QTYPE 1 (A) and QCLASS 1 (IN).
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

namespace {

// The caller must ensure that at + 1 lies inside b.
std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) { return (std::size_t{b[at]} << 8) | b[at + 1]; }

// Skips a name at `at`: labels shorter than 64 bytes ending in a zero byte,
// or ending in a compression pointer whose target lies inside the message.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> msg, std::size_t at) {
  while (at < msg.size()) {
    std::uint8_t len = msg[at];
    if (len == 0) return at + 1;
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= msg.size()) return std::nullopt;
      // The pointer's offset is its low 14 bits.
      std::size_t target = ((len & 0x3F) << 8) | msg[at + 1];
      if (target >= msg.size()) return std::nullopt;
      return at + 2;
    }
    if (len >= 64) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

}  // namespace

bool dns_answer_ok(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  // A reply must echo the header and the whole question, so it cannot be shorter than the query.
  if (query.size() < 12 || reply.size() < query.size()) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  // Third byte: QR must be set; opcode and TC clear; AA and RD ignored.
  if ((reply[2] & 0xFA) != 0x80) return false;
  // The low nibble is RCODE; any error code rejects the reply.
  if ((reply[3] & 0x0F) != 0) return false;
  if (be16(reply, 4) != 1) return false;
  // Compares the echoed question byte for byte, starting after the 12-byte header.
  if (!std::equal(query.begin() + 12, query.end(), reply.begin() + 12)) return false;
  std::size_t answers = be16(reply, 6);
  // Answer records start right after the echoed question, which has the same length as the query.
  if (answers < 1 || answers > 128) return false;
  std::size_t at = query.size();
  bool found_a = false;
  for (std::size_t i = 0; i < answers; ++i) {
    auto after = skip_name(reply, at);
    // Each record's name is followed by 10 fixed bytes: type, class, a four-byte TTL and the data
    // length.
    if (!after || *after + 10 > reply.size()) return false;
    std::size_t type = be16(reply, *after);
    std::size_t klass = be16(reply, *after + 2);
    std::size_t length = be16(reply, *after + 8);
    at = *after + 10;
    if (at + length > reply.size()) return false;
    // Other records, such as a CNAME in the chain, are skipped. Any single A/IN record with four
    // data bytes is enough.
    if (type == 1 && klass == 1 && length == 4) found_a = true;
    at += length;
  }
  return found_a;
}

namespace {

// One attempt against one resolver; the failing step and its error.
struct Attempt {
  // A null step means the attempt succeeded.
  const char* step = nullptr;
  std::string error;
};

Attempt ask(const Ipv4& server) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A socket creation failure is reported under the "bind" step as well.
  if (fd < 0) return {"bind", std::strerror(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding to the zero address and port lets the kernel choose the source address and port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {"bind", std::strerror(errno)};
  timeval tv{2, 0};
  // With a two-second receive timeout, a silent server makes recv fail instead of blocking
  // forever.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return {"timeout", std::strerror(errno)};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(server.to_uint());
  // Connecting the UDP socket fixes the peer, so recv accepts datagrams only from this resolver.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {"connect", std::strerror(errno)};
  std::array<std::uint8_t, 2> id{};
  // A random id makes a reply to some other query fail the id check in dns_answer_ok.
  infra::crypto::random_bytes(id);
  auto query = dns_query(static_cast<std::uint16_t>((id[0] << 8) | id[1]), kProbeName);
  if (::send(fd, query.data(), query.size(), 0) < 0) return {"send", std::strerror(errno)};
  // A datagram longer than 4096 bytes is cut to this size and then most likely fails validation.
  std::array<std::uint8_t, 4096> reply{};
  ssize_t n;
  do {
    n = ::recv(fd, reply.data(), reply.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {"receive", std::strerror(errno)};
  if (!dns_answer_ok(query, std::span(reply.data(), static_cast<std::size_t>(n)))) {
    return {"answer", "not a valid DNS answer"};
  }
  return {};
}

}  // namespace

// The deadline is checked only after a full round. With three silent resolvers and the 10 s
// budget, rounds end at about 6 s and then 12.5 s, so the error comes at about 12.5 s.
std::expected<void, VpnError> probe_dns(const Policy& policy, std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (const Ipv4& server : policy.dns) {
      Attempt a = ask(server);
      if (a.step == nullptr) return {};
      kLog.debug("dns check attempt failed: " + a.error, {{"server", server.to_string()}, {"step", a.step}});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(VpnError::protection(
          "VPN DNS did not answer through the protected tunnel. Internet traffic remains blocked; retry or "
          "disconnect to restore it"));
    }
    // The pause keeps rounds against resolvers that fail fast from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace vpn::protection
