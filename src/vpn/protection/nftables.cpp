// Internet protection on Linux: one nftables table, `inet quorvelink`.
//
// The output chain follows the protection filter table rule for rule, in the
// order its weights give: loopback; IPv6 dropped; the VPN server's UDP; DHCP;
// DNS on 53 and 853 (TCP, then UDP) only to the profile's resolvers through
// the tunnel; anything through the tunnel; then drop. The tunnel is matched
// by name, because the interface gets a new index each time it is created.
// A forward chain holds routed traffic (containers, virtual machines) to the
// same rules, since it never passes the output hook.
//
// The table is not owned by this process (no `owner` flag): like the rules
// it models, it stays in force after the helper exits, until removed.
#include "vpn/protection/nftables.hpp"

#include "infra/log.hpp"
#include "vpn/embedded/network.hpp"
#include "vpn/embedded/tools.hpp"
#include "vpn/protection/filter.hpp"

namespace vpn::protection {

namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::protection::linux"};

std::string table_name() { return std::string(kNftFamily) + " " + std::string(kNftTable); }

// The DNS rules: per protocol, per port, the resolvers through the tunnel,
// then everything else on that port dropped.
std::string dns_rules(const Policy& policy, std::string_view indent) {
  std::string out;
  for (const char* proto : {"tcp", "udp"}) {
    for (const char* port : {"53", "853"}) {
      for (const Ipv4& d : policy.dns) {
        out += std::string(indent) + "oifname \"" + policy.interface + "\" ip daddr " + d.to_string() +
               " meta l4proto " + proto + " th dport " + port + " accept\n";
      }
      out += std::string(indent) + "meta l4proto " + proto + " th dport " + port + " drop\n";
    }
  }
  return out;
}

}  // namespace

std::string nft_install_script(const Policy& policy) {
  const std::string& t = policy.interface;
  const std::string e = policy.endpoint.address.to_string();
  const std::string ep = std::to_string(policy.endpoint.port);
  std::string s;
  // Creating the table first makes the delete succeed when there is none;
  // the whole script is one transaction.
  s += "add table " + table_name() + "\n";
  s += "delete table " + table_name() + "\n";
  s += "table " + table_name() + " {\n";
  s += "  chain output {\n";
  s += "    type filter hook output priority filter; policy drop;\n";
  s += "    oifname \"lo\" accept\n";
  s += "    meta nfproto ipv6 drop\n";
  s += "    ip daddr " + e + " udp dport " + ep + " accept\n";
  s += "    ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n";
  s += dns_rules(policy, "    ");
  s += "    oifname \"" + t + "\" accept\n";
  s += "  }\n";
  s += "  chain forward {\n";
  s += "    type filter hook forward priority filter; policy drop;\n";
  s += "    meta nfproto ipv6 drop\n";
  s += dns_rules(policy, "    ");
  s += "    oifname \"" + t + "\" accept\n";
  s += "    iifname \"" + t + "\" ct state established,related accept\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

std::string nft_remove_script() {
  return "add table " + table_name() + "\n" + "delete table " + table_name() + "\n";
}

namespace {

std::expected<void, VpnError> apply(const std::string& script) {
  auto r = embedded::run(embedded::kNftTool, {"-f", "-"}, script);
  if (!r) {
    return std::unexpected(VpnError::protection("nftables failed (" + r.error().detail() +
                                                "); protection cannot be confirmed"));
  }
  return {};
}

}  // namespace

std::expected<void, VpnError> install(const Policy& policy) {
  if (!embedded::interface_index(policy.interface)) {
    return std::unexpected(VpnError::protection("cannot identify the VPN adapter for filtering"));
  }
  kLog.info("filtering: tunnel traffic allowed only through this adapter",
            {{"interface", policy.interface}, {"dns", policy.dns_text()}});
  return apply(nft_install_script(policy));
}

std::expected<void, VpnError> remove() { return apply(nft_remove_script()); }

}  // namespace vpn::protection
