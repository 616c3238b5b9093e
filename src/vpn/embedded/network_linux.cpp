// Linux network settings through iproute2, /proc/sys and either resolvectl or
// /etc/resolv.conf. Order of a connect: configure_interface, record_network
// (journalled by the caller), establish (bypass route, journal again, half
// routes, DNS); restore undoes them in reverse.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/log.hpp"
#include "vpn/embedded/network.hpp"
#include "vpn/embedded/tools.hpp"

namespace vpn::embedded {

namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::embedded"};
constexpr std::size_t kResolvConfLimit = 16384;

std::string interface_address(const TunnelConfig& profile) {
  std::string_view value = profile.address;
  value = value.substr(0, value.find('/'));
  auto first = value.find_first_not_of(" \t\r\n");
  auto last = value.find_last_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string() : std::string(value.substr(first, last - first + 1));
}

std::expected<std::string, std::string> read_small(const char* path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other error closes the file and returns its text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The limit is checked after each chunk, so more than 16384 bytes is refused instead of
    // loaded.
    if (text.size() > kResolvConfLimit) {
      ::close(fd);
      return std::unexpected(std::string("larger than 16384 bytes"));
    }
  }
  ::close(fd);
  return text;
}

// In place: under `ip netns exec` the file is a bind mount, on desktops often
// a link another program owns; a rename would break both.
std::expected<void, std::string> write_in_place(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Loops until every byte is written; interrupted writes are retried.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failure reported by close is returned as well.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::vector<Ipv4> words_v4(std::string_view text) {
  std::vector<Ipv4> found;
  std::size_t i = 0;
  while (i < text.size()) {
    auto start = text.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(" \t\r\n", start);
    std::string word(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(word, ec);
    if (!ec) found.push_back(a);
    i = end == std::string_view::npos ? text.size() : end;
  }
  return found;
}

}  // namespace

std::optional<std::uint32_t> interface_index(std::string_view name) {
  // The kernel's own lookup: exact names only, and no tool to start on the
  // connect path.
  if (name.empty() || name.size() >= IF_NAMESIZE) return std::nullopt;
  // Returns 0 when no interface has the name.
  unsigned index = ::if_nametoindex(std::string(name).c_str());
  if (index == 0) return std::nullopt;
  return index;
}

std::expected<void, VpnError> configure_interface(std::string_view name, const TunnelConfig& profile) {
  std::string n(name);
  // The sysctl net.ipv6.conf.{name}.disable_ipv6, written directly; a
  // failure is ignored like the other optional interface settings.
  if (n != "." && n != "..") {
    if (auto w = write_in_place(("/proc/sys/net/ipv6/conf/" + n + "/disable_ipv6").c_str(), "1\n"); !w) {
      kLog.warn("IPv6 could not be turned off on the tunnel interface: " + w.error(), {{"interface", n}});
    }
  }
  // The address, the MTU and the link in one `ip -batch` run, which stops at
  // the first failure: one tool start instead of three on the connect path.
  const std::string batch = "address replace " + interface_address(profile) + "/32 dev " + n + "\n" +
                            "link set dev " + n + " mtu " + std::to_string(profile.mtu) + "\n" +
                            "link set dev " + n + " up\n";
  // The batch goes to `ip` on standard input ("-").
  return run(kIpTool, {"-batch", "-"}, batch);
}

std::expected<Network, VpnError> record_network(std::string_view interface, bool masked) {
  Network record{std::string(interface), std::nullopt, masked, std::nullopt, false};
  auto current = read_small(kResolvConf);
  // A stub resolv.conf means DNS goes through systemd-resolved; nothing of the file is saved.
  if (current && uses_resolved_stub(*current)) {
    record.resolved = true;
  } else if (current) {
    record.resolv_conf = std::move(*current);
  } else {
    record.resolv_conf = std::string();  // none before: an empty file afterwards
  }
  return record;
}

std::expected<void, VpnError> establish(Network& record, const TunnelConfig& profile, const StagingDir& dir,
                                        const protection::Policy& policy) {
  // Without masking no routes are touched; only DNS is set.
  if (record.masked) {
    auto endpoint = profile.endpoint_socket();
    auto routes = output(kIpTool, {"-j", "-4", "route", "show", "table", "main"});
    auto route = routes ? parse_default_route(*routes) : std::nullopt;
    // A missing IPv4 endpoint or default route is refused, and so is a default route already on
    // the tunnel interface, where the bypass route would lead back into the tunnel.
    if (!endpoint || !endpoint->address.is_v4() || !route || route->device == record.interface) {
      return std::unexpected(VpnError::protection("cannot locate physical network gateway"));
    }
    Ipv4 server = endpoint->address.to_v4();
    std::vector<std::string> add = {"route", "add", server.to_string() + "/32"};
    if (route->gateway) add.insert(add.end(), {"via", route->gateway->to_string()});
    add.insert(add.end(), {"dev", route->device, "metric", "1"});
    if (auto r = run(kIpTool, add); !r) return r;
    record.endpoint_bypass = server;
    // Journalled again as soon as the bypass exists, so a failure in the half routes still lets
    // restore delete it.
    if (auto r = protection::journal(dir, record); !r) return r;
    const std::string halves = "route add 0.0.0.0/1 dev " + record.interface + " metric 1\n" +
                               "route add 128.0.0.0/1 dev " + record.interface + " metric 1\n";
    // Together the two /1 halves cover every address, and each is more specific than the default
    // route.
    if (auto r = run(kIpTool, {"-batch", "-"}, halves); !r) return r;
    // Both halves are read back from the main table before DNS is touched.
    if (!routes_present(record.interface)) {
      return std::unexpected(VpnError::protection("VPN routes could not be verified"));
    }
  }
  return set_dns(record, policy);
}

std::expected<void, VpnError> set_dns(const Network& record, const protection::Policy& policy) {
  const std::string& name = record.interface;
  std::vector<Ipv4> actual;
  if (record.resolved) {
    std::vector<std::string> args = {"dns", name};
    for (const Ipv4& s : policy.dns) args.push_back(s.to_string());
    // The && stops at the first command that fails; "~." makes the link the one used for every
    // domain, and default-route sends queries there.
    bool ok = run(kResolvectlTool, args) && run(kResolvectlTool, {"domain", name, "~."}) &&
              run(kResolvectlTool, {"default-route", name, "true"});
    if (!ok) return std::unexpected(VpnError::protection("the system refused VPN DNS; connection blocked"));
    // The DNS servers are read back as the system now reports them, not as they were asked for.
    auto shown = output(kResolvectlTool, {"dns", name});
    if (!shown) return std::unexpected(VpnError::protection("cannot verify the system DNS settings"));
    actual = words_v4(*shown);
  } else {
    if (!write_in_place(kResolvConf, resolv_conf_text(policy.dns))) {
      return std::unexpected(VpnError::protection("the system refused VPN DNS; connection blocked"));
    }
    auto shown = read_small(kResolvConf);
    if (!shown) return std::unexpected(VpnError::protection("cannot verify the system DNS settings"));
    actual = resolv_conf_servers(*shown);
  }
  // Order and count must match exactly: resolvers A,B read back as B,A fail.
  if (actual != policy.dns) {
    return std::unexpected(VpnError::protection("the system DNS settings do not match VPN resolvers"));
  }
  return {};
}

bool routes_present(std::string_view name) {
  // Reads the main table afresh on each call.
  auto out = output(kIpTool, {"-j", "-4", "route", "show", "table", "main"});
  return out && parse_routes_present(*out, name);
}

std::expected<void, VpnError> restore(const Network& record) {
  // Checked before any tool runs, since the name comes from the journal.
  if (!protection::valid_interface_name(record.interface)) {
    return std::unexpected(VpnError::protection("invalid recovery interface"));
  }
  // Errors are ignored: routes on an interface that no longer exists are already gone.
  if (record.masked) {
    (void)run(kIpTool, {"route", "del", "0.0.0.0/1", "dev", record.interface});
    (void)run(kIpTool, {"route", "del", "128.0.0.0/1", "dev", record.interface});
  }
  if (record.endpoint_bypass) (void)run(kIpTool, {"route", "del", record.endpoint_bypass->to_string() + "/32"});
  if (record.resolv_conf) {
    auto now = read_small(kResolvConf);
    // The file is rewritten only when its bytes differ from the saved ones, so an already restored
    // file is left alone.
    if (!now || *now != *record.resolv_conf) {
      if (auto w = write_in_place(kResolvConf, *record.resolv_conf); !w) {
        return std::unexpected(VpnError::protection("cannot restore " + std::string(kResolvConf) + ": " + w.error()));
      }
    }
  }
  // The revert runs only while the interface still exists.
  if (record.resolved && interface_index(record.interface)) {
    if (auto r = run(kResolvectlTool, {"revert", record.interface}); !r) return r;
  }
  return {};
}

std::optional<std::string> missing_tool() {
  // Only `ip` and `nft` are checked; access tests execute permission for the real user id.
  for (const char* tool : {kIpTool, kNftTool}) {
    if (::access(tool, X_OK) != 0) return std::string(tool);
  }
  return std::nullopt;
}

}  // namespace vpn::embedded
