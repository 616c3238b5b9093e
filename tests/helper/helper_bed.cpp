/*
 * Builds and tears down a two-namespace network bed for the helper's tests. create() first clears
 * /etc/netns leftovers of dead test processes, then builds the namespaces and writes a's
 * resolv.conf. It adds a route and IPv6 addresses, loads a bystander nftables table and starts
 * wireguard-go in b. Last it writes the client profile and an `ip netns exec` wrapper that becomes
 * the launch executable. Any failure returns early and the half-built bed is destroyed, so the
 * destructor's cleanup also covers partial beds. snapshot() captures what a run may change in a,
 * stage() rewrites the profile, and start_dns() and ask_dns() run and probe dnsmasq on the tunnel
 * address.
 */
#include "helper_bed.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "vpn/protection/mod.hpp"

namespace qvhelper {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

// Signal 0 only tests that the process exists; EPERM means it exists but belongs to another user,
// so it still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// /etc/netns/<name> directories of test namespaces whose process died.
void remove_stale_netns_etc() {
  std::error_code ec;
  // A missing /etc/netns sets ec and the loop runs zero times instead of throwing.
  for (const auto& entry : fs::directory_iterator("/etc/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("qvt-", 0) != 0) continue;
    // Directory names are "qvt-" followed by a process id: "qvt-4321" gives 4321; a name with no
    // digits after the prefix gives 0 and is never removed.
    long pid = std::strtol(name.c_str() + 4, nullptr, 10);
    if (pid > 0 && !alive(static_cast<pid_t>(pid))) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << "routes " << s.routes << "\naddresses " << s.addresses << "\nruleset " << s.ruleset
             << "\nresolv.conf " << s.resolv;
}

// One last check after the deadline means a zero timeout still evaluates the condition once.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// Returns the first missing prerequisite: the namespace support, then nft, dnsmasq, the tun
// device, then the WireGuard tools.
std::optional<std::string> HelperBed::unavailable() {
  if (auto why = qvtest::netns_unavailable()) return why;
  for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/dnsmasq", "/dev/net/tun"}) {
    if (::access(tool, F_OK) != 0) return std::string(tool) + " is missing";
  }
  // Run through sh so that command -v searches PATH for both tools.
  if (!qvtest::run({"sh", "-c", "command -v wireguard-go && command -v wg"}).ok()) {
    return "wireguard-go or wg is missing";
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<HelperBed>, std::string> HelperBed::create(const fs::path& executable) {
  remove_stale_netns_etc();
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<HelperBed> bed(new HelperBed());
  bed->exe_ = executable;
  auto testbed = qvtest::Testbed::create();
  if (!testbed) return std::unexpected(testbed.error());
  bed->bed_ = std::move(*testbed);
  const auto& a = bed->a();
  const auto& b = bed->b();
  // `ip netns exec` bind-mounts files under /etc/netns/<name> over /etc, so this resolv.conf is
  // the one a sees and the one snapshot() compares.
  bed->etc_ = fs::path("/etc/netns") / a.name();
  fs::create_directories(bed->etc_);
  bed->resolv_ = bed->etc_ / "resolv.conf";
  std::ofstream(bed->resolv_, std::ios::binary) << kOriginalResolv;
  // A default route in a via b's wire address, and IPv6 addresses added with nodad; an error names
  // the first word of the failing ip command.
  for (auto [ns, args] : {std::pair{&a, std::vector<std::string>{"route", "add", "default", "via", "10.77.0.2"}},
                          std::pair{&a, std::vector<std::string>{"-6", "addr", "add", "fd77::1/64", "dev", "va", "nodad"}},
                          std::pair{&b, std::vector<std::string>{"-6", "addr", "add", "fd77::2/64", "dev", "vb", "nodad"}}}) {
    auto r = ns->ip(args);
    if (!r.ok()) return std::unexpected("ip " + args[0] + ": " + r.output);
  }

  // Someone else's table, which the helper must leave exactly as it is.
  fs::path bystander = bed->staging_.write(
      "bystander.nft", "table ip bystander {\n  chain out {\n    type filter hook output priority 10; policy accept;\n"
                       "    tcp dport 9 accept\n  }\n}\n");
  // Loaded into a, so every snapshot's ruleset includes this table.
  if (auto r = a.exec({"/usr/sbin/nft", "-f", bystander.string()}); !r.ok()) return std::unexpected("nft: " + r.output);

  auto client = qvtest::KeyPair::generate();
  auto exit = qvtest::KeyPair::generate();
  auto wg = qvtest::WireguardGo::start(b);
  if (!wg) return std::unexpected(wg.error());
  bed->wggo_ = std::move(*wg);
  // configure returns the port wireguard-go listens on in b, which becomes the profile's Endpoint
  // port.
  auto port = bed->wggo_->configure(bed->keys_, exit.private_key, client.public_key, std::string(kTunA) + "/32",
                                    std::string(kTunB) + "/24");
  if (!port) return std::unexpected(port.error());
  bed->port_ = *port;
  bed->profile_ = "[Interface]\nAddress = " + std::string(kTunA) + "/32\nPrivateKey = " + client.private_key +
                  "\nDNS = " + kTunB + "\nMTU = 1380\n\n[Peer]\nPublicKey = " + exit.public_key +
                  "\nEndpoint = 10.77.0.2:" + std::to_string(bed->port_) +
                  "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 1\n";

  bed->dir_ = bed->staging_.path() / "Tunnel";
  fs::create_directory(bed->dir_);
  ::chmod(bed->dir_.c_str(), 0700);
  // The window process starts "itself" inside the client namespace.
  fs::path wrapper = bed->staging_.write(
      "in-netns", "#!/bin/sh\nexec " + std::string(kIp) + " netns exec " + a.name() + " " + executable.string() +
                      " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  // The launch runs the wrapper, not the executable itself, so the helper always starts inside a.
  bed->options_.executable = wrapper;
  bed->options_.elevation = vpn::embedded::Elevation::Direct;
  bed->options_.up_deadline = 30s;
  // Snapshots must not catch IPv6 duplicate-address detection midway.
  if (!wait_for([&] { return a.ip({"-6", "addr", "show", "tentative"}).output.empty(); }, 10s)) {
    return std::unexpected(std::string("IPv6 addresses stayed tentative"));
  }
  return bed;
}

// The processes in b stop before the testbed is reset; etc_ is empty when create() failed before
// setting it, so nothing is removed then.
HelperBed::~HelperBed() {
  dnsmasq_.reset();
  wggo_.reset();
  bed_ = {};
  std::error_code ec;
  if (!etc_.empty()) fs::remove_all(etc_, ec);
}

std::expected<void, std::string> HelperBed::start_dns() {
  // No upstream resolver and no hosts file: dnsmasq listens only on the tunnel address and answers
  // just the probe name with a fixed address.
  auto p = qvtest::Process::spawn(b().exec_argv(
      {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
       "--bind-interfaces", "--listen-address=" + std::string(kTunB), "--pid-file=", "--user=root",
       "--address=/" + std::string(vpn::protection::kProbeName) + "/192.0.2.53", "--log-facility=-"}));
  if (!p) return std::unexpected(p.error());
  dnsmasq_ = std::move(*p);
  // Each attempt waits up to 100 ms for an answer and is retried until 10 s pass.
  if (!wait_for([&] { return ask_dns(b(), kTunB, 100ms); }, 10s)) {
    return std::unexpected("dnsmasq did not answer: " + dnsmasq_->output());
  }
  return {};
}

fs::path HelperBed::stage() const {
  std::error_code ec;
  fs::remove(dir_ / "wg0.conf", ec);  // never write through a link a test planted
  std::ofstream(dir_ / "wg0.conf", std::ios::binary) << profile_;
  return dir_ / "wg0.conf";
}

Snapshot HelperBed::snapshot() const {
  return Snapshot{a().ip({"-j", "route", "show", "table", "all"}).output, a().ip({"-j", "addr", "show"}).output,
                  a().exec({"/usr/sbin/nft", "-j", "list", "ruleset"}).output, slurp(resolv_)};
}

bool HelperBed::ask_dns(const qvtest::Netns& ns, const char* server, std::chrono::milliseconds wait) {
  int fd = ns.socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return false;
  // Milliseconds split into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000,
  // after which recv gives up.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, server, &to.sin_addr);
  auto query = vpn::protection::dns_query(0x4242, vpn::protection::kProbeName);
  bool ok = false;
  // A connected UDP socket receives only datagrams from the server it was connected to.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, query.data(), query.size(), 0) > 0) {
    std::uint8_t reply[4096];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    // A timeout or error (n <= 0) gives false; dns_answer_ok gets the query to check the reply
    // against.
    ok = n > 0 && vpn::protection::dns_answer_ok(query, std::span(reply, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return ok;
}

}  // namespace qvhelper
