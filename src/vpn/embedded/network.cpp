// The portable half of the network settings: the journal record's JSON and
// the parsing of what the system tools print.
#include <nlohmann/json.hpp>

#include "infra/crypto.hpp"
#include "infra/text.hpp"
#include "vpn/embedded/network.hpp"

namespace vpn::embedded {

namespace {

// With an error code, boost reports a bad address there instead of throwing; anything that is not
// an IPv4 address gives nullopt.
std::optional<Ipv4> parse_v4(std::string_view text) {
  boost::system::error_code ec;
  Ipv4 address = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// Parsing with exceptions off yields a "discarded" value on bad input, turned here into nullopt.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// Null when the key is missing or holds something other than a string.
const nlohmann::json* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

std::string Network::to_json() const {
  // ordered_json keeps the key order: interface, endpoint_bypass, masked, then the DNS keys.
  nlohmann::ordered_json json;
  json["interface"] = interface;
  // Always written, as null when there is no bypass route.
  json["endpoint_bypass"] = endpoint_bypass ? nlohmann::ordered_json(endpoint_bypass->to_string()) : nullptr;
  json["masked"] = masked;
  if (resolv_conf) {
    // Base64 keeps any bytes of the old file intact inside JSON; an empty saved file gives "",
    // which reads back as an empty string and not as missing.
    json["resolv_conf"] = infra::crypto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(resolv_conf->data()), resolv_conf->size()));
  }
  // Only written when true; a missing key reads back as false.
  if (resolved) json["resolved"] = true;
  // dump() with no indent gives the compact form, e.g.
  // {"interface":"wg0","endpoint_bypass":null,"masked":false,"resolved":true}.
  return json.dump();
}

std::optional<Network> Network::from_json(std::string_view text) {
  auto json = parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  Network n;
  const auto* name = string_member(*json, "interface");
  // The name is checked against the allowed set before it is kept, since restore passes it to
  // system tools.
  if (name == nullptr || !protection::valid_interface_name(name->get<std::string>())) return std::nullopt;
  n.interface = name->get<std::string>();
  auto masked = json->find("masked");
  if (masked == json->end() || !masked->is_boolean()) return std::nullopt;
  n.masked = masked->get<bool>();
  if (auto bypass = json->find("endpoint_bypass"); bypass != json->end() && !bypass->is_null()) {
    if (!bypass->is_string()) return std::nullopt;
    // An address that cannot be parsed rejects the whole record rather than dropping the route.
    n.endpoint_bypass = parse_v4(bypass->get<std::string>());
    if (!n.endpoint_bypass) return std::nullopt;
  }
  if (auto saved = json->find("resolv_conf"); saved != json->end()) {
    if (!saved->is_string()) return std::nullopt;
    auto bytes = infra::crypto::base64_decode(saved->get<std::string>());
    if (!bytes) return std::nullopt;
    // The decoded bytes become a string as they are, embedded zero bytes included.
    n.resolv_conf = std::string(bytes->begin(), bytes->end());
  }
  if (auto resolved = json->find("resolved"); resolved != json->end()) {
    if (!resolved->is_boolean()) return std::nullopt;
    n.resolved = resolved->get<bool>();
  }
  return n;
}

std::optional<DefaultRoute> parse_default_route(std::string_view text) {
  auto json = parse_json(text);
  if (!json || !json->is_array()) return std::nullopt;
  // Entries that are not objects or lack "dst" or "dev" are skipped.
  for (const auto& route : *json) {
    if (!route.is_object()) continue;
    const auto* dst = string_member(route, "dst");
    const auto* dev = string_member(route, "dev");
    if (dst == nullptr || dev == nullptr) continue;
    if (dst->get<std::string>() != "default" && dst->get<std::string>() != "0.0.0.0/0") continue;
    DefaultRoute found{std::nullopt, dev->get<std::string>()};
    // A route without a gateway (point-to-point) is kept with gateway nullopt; one with an
    // unreadable gateway is skipped, and the next entry is tried.
    if (const auto* gateway = string_member(route, "gateway")) {
      found.gateway = parse_v4(gateway->get<std::string>());
      if (!found.gateway) continue;
    }
    return found;
  }
  return std::nullopt;
}

bool parse_routes_present(std::string_view text, std::string_view name) {
  auto json = parse_json(text);
  if (!json || !json->is_array()) return false;
  bool lower = false, upper = false;
  for (const auto& route : *json) {
    if (!route.is_object()) continue;
    const auto* dst = string_member(route, "dst");
    const auto* dev = string_member(route, "dev");
    // Only routes on `name` count; the same halves on another device do not.
    if (dst == nullptr || dev == nullptr || dev->get<std::string>() != name) continue;
    if (dst->get<std::string>() == "0.0.0.0/1") lower = true;
    if (dst->get<std::string>() == "128.0.0.0/1") upper = true;
  }
  return lower && upper;
}

std::string resolv_conf_text(const std::vector<Ipv4>& servers) {
  std::string text = "# VPN resolvers; the previous file is put back when the tunnel goes down\n";
  // One line per server in the given order, so resolv_conf_servers reads back the same list for
  // set_dns to compare.
  for (const Ipv4& s : servers) text += "nameserver " + s.to_string() + "\n";
  return text;
}

namespace {

// The first word of each "nameserver" line, in order.
template <class F>
void for_each_nameserver(std::string_view text, F&& f) {
  infra::text::Lines lines(text);
  while (auto raw = lines.next()) {
    std::string_view line = infra::text::trim(*raw);
    // Prefix test: the line must start with "nameserver".
    if (line.rfind("nameserver", 0) != 0) continue;
    // Drops the 10 characters of "nameserver"; a following space or tab is required, so
    // "nameservers" is not matched.
    std::string_view rest = line.substr(10);
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) continue;
    rest = infra::text::trim(rest);
    f(rest.substr(0, rest.find_first_of(" \t#;")));
  }
}

}  // namespace

std::vector<Ipv4> resolv_conf_servers(std::string_view text) {
  std::vector<Ipv4> servers;
  for_each_nameserver(text, [&](std::string_view word) {
    // Words that are not IPv4, such as IPv6 resolvers, are skipped.
    if (auto a = parse_v4(word)) servers.push_back(*a);
  });
  return servers;
}

bool uses_resolved_stub(std::string_view text) {
  bool stub = false;
  // True when any nameserver line names the stub, not only the first.
  for_each_nameserver(text, [&](std::string_view word) { stub = stub || word == kResolvedStub; });
  return stub;
}

}  // namespace vpn::embedded
