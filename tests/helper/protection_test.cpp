// Protected-mode requirements, the policy, the nftables rules drawn from it
// and the DNS check's query and answer rules.
#include <gtest/gtest.h>

#include "vpn/config.hpp"
#include "vpn/protection/mod.hpp"
#include "vpn/protection/nftables.hpp"

namespace {

using vpn::TunnelConfig;
namespace protection = vpn::protection;

// A profile that passes every check. Each case changes one field of it.
TunnelConfig profile() {
  TunnelConfig c;
  c.address = "10.8.0.2/32";
  c.endpoint = "198.51.100.7:51820";
  c.allowed_ips = {"0.0.0.0/0"};
  c.dns = "10.8.0.1";
  return c;
}

// Collapses the result to "ok" or the error's detail, so cases compare a single string.
std::string detail_of(const TunnelConfig& c) {
  auto r = protection::validate(c);
  return r ? std::string("ok") : r.error().detail();
}

// Cases follow the order of the checks. The last one shows that four entries with a repeat pass,
// because duplicates are dropped before the limit of three is counted. Port 0 is refused as not
// unicast, and a trailing comma as non-IPv4.
TEST(Validate, RequirementsInOrder) {
  struct Case {
    const char* what;
    void (*change)(TunnelConfig&);
    const char* expected;
  };
  const Case cases[] = {
      {"complete", [](TunnelConfig&) {}, "ok"},
      {"halves only", [](TunnelConfig& c) { c.allowed_ips = {"0.0.0.0/1", "128.0.0.0/1"}; },
       "a full IPv4 tunnel (0.0.0.0/0) is required for leak protection"},
      {"host name", [](TunnelConfig& c) { c.endpoint = "vpn.example:51820"; },
       "use a numeric IPv4 VPN endpoint; hostnames and IPv6 endpoints are not supported by this protection mode"},
      {"ipv6", [](TunnelConfig& c) { c.endpoint = "[2001:db8::1]:51820"; },
       "use a numeric IPv4 VPN endpoint; hostnames and IPv6 endpoints are not supported by this protection mode"},
      {"port 0", [](TunnelConfig& c) { c.endpoint = "198.51.100.7:0"; },
       "the VPN endpoint is not a unicast IPv4 address and port"},
      {"multicast", [](TunnelConfig& c) { c.endpoint = "239.1.1.1:51820"; },
       "the VPN endpoint is not a unicast IPv4 address and port"},
      {"broadcast", [](TunnelConfig& c) { c.endpoint = "255.255.255.255:51820"; },
       "the VPN endpoint is not a unicast IPv4 address and port"},
      {"dns port", [](TunnelConfig& c) { c.endpoint = "198.51.100.7:853"; },
       "VPN endpoints on DNS ports 53/853 are unsupported by protected mode"},
      {"v6 address", [](TunnelConfig& c) { c.address = "fd00::2/128"; }, "an IPv4 tunnel address is required"},
      {"no dns", [](TunnelConfig& c) { c.dns.reset(); }, "the VPN profile must specify DNS servers"},
      {"trailing comma", [](TunnelConfig& c) { c.dns = "10.8.0.1,"; },
       "VPN DNS must contain IPv4 resolver addresses only"},
      {"v6 dns", [](TunnelConfig& c) { c.dns = "fd00::1"; }, "VPN DNS must contain IPv4 resolver addresses only"},
      {"stub", [](TunnelConfig& c) { c.dns = "127.0.0.53"; },
       "VPN DNS cannot use a local stub, multicast or unspecified address"},
      {"four", [](TunnelConfig& c) { c.dns = "10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4"; },
       "specify one to three VPN DNS resolvers"},
      {"repeat", [](TunnelConfig& c) { c.dns = "10.0.0.1, 10.0.0.2, 10.0.0.1, 10.0.0.3"; }, "ok"},
  };
  for (const Case& c : cases) {
    TunnelConfig p = profile();
    c.change(p);
    EXPECT_EQ(detail_of(p), c.expected) << c.what;
  }
}

TEST(Policy, DropsRepeatsAndChecksTheInterface) {
  TunnelConfig p = profile();
  // Spaces are trimmed and the repeated resolver is dropped, keeping the order of first
  // appearance.
  p.dns = " 10.0.0.1 ,10.0.0.2, 10.0.0.1";
  auto policy = protection::Policy::make("wg0", p);
  ASSERT_TRUE(policy) << policy.error().to_text();
  EXPECT_EQ(policy->dns_text(), "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(policy->endpoint.port, 51820);
  // Refused names are empty, contain a space, contain a semicolon, or are 33 characters long.
  // Hyphen, dot, underscore and digits are allowed.
  for (const char* bad : {"", "wg 0", "wg0;rm", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    auto refused = protection::Policy::make(bad, p);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_text(), "VPN leak protection: invalid tunnel interface");
  }
  EXPECT_TRUE(protection::valid_interface_name("a-b.c_9"));
}

TEST(Nftables, RulesFollowTheFilterTableInOrder) {
  TunnelConfig p = profile();
  p.dns = "10.8.0.1, 10.8.0.9";
  auto policy = protection::Policy::make("wg0", p);
  ASSERT_TRUE(policy);
  std::string script = protection::nft_install_script(*policy);
  // One transaction replaces the table whether or not it exists.
  EXPECT_EQ(script.rfind("add table inet quorvelink\ndelete table inet quorvelink\ntable inet quorvelink {\n", 0), 0u);
  EXPECT_EQ(script.find("owner"), std::string::npos);

  // Cuts out the output chain, taking the forward chain as the one that follows it.
  const std::string output = script.substr(script.find("chain output"), script.find("chain forward") - script.find("chain output"));
  const char* order[] = {
      "policy drop;",
      "oifname \"lo\" accept",
      "meta nfproto ipv6 drop",
      "ip daddr 198.51.100.7 udp dport 51820 accept",
      "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept",
      "oifname \"wg0\" ip daddr 10.8.0.1 meta l4proto tcp th dport 53 accept",
      "oifname \"wg0\" ip daddr 10.8.0.9 meta l4proto tcp th dport 53 accept",
      "meta l4proto tcp th dport 53 drop",
      "oifname \"wg0\" ip daddr 10.8.0.1 meta l4proto tcp th dport 853 accept",
      "meta l4proto tcp th dport 853 drop",
      "oifname \"wg0\" ip daddr 10.8.0.9 meta l4proto udp th dport 53 accept",
      "meta l4proto udp th dport 53 drop",
      "meta l4proto udp th dport 853 drop",
      "oifname \"wg0\" accept",
  };
  // Each rule is searched for after the previous match, so the list must appear as an ordered
  // subsequence. Unlisted rules may sit between the entries. Each DNS port's accepts must come
  // before its catch-all drop.
  std::size_t at = 0;
  for (const char* rule : order) {
    auto found = output.find(rule, at);
    ASSERT_NE(found, std::string::npos) << rule << "\n" << output;
    at = found + 1;
  }
  // Routed traffic (containers, virtual machines) leaves only through the tunnel too.
  const std::string forward = script.substr(script.find("chain forward"));
  EXPECT_NE(forward.find("policy drop;"), std::string::npos);
  EXPECT_NE(forward.find("meta l4proto udp th dport 53 drop"), std::string::npos);
  EXPECT_NE(forward.find("oifname \"wg0\" accept"), std::string::npos);
  EXPECT_EQ(forward.find("oifname \"lo\""), std::string::npos);

  // Removal uses the same add-then-delete pair, so it succeeds whether or not the table exists.
  EXPECT_EQ(protection::nft_remove_script(), "add table inet quorvelink\ndelete table inet quorvelink\n");
}

// ---- the DNS check -----------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// Copies the query, so the ID and question stay the same. In the DNS header layout, bytes 2 and 3
// are the flags and byte 7 is the low byte of the answer count. The defaults 0x81 and 0x80 mean a
// response with recursion desired and available, and rcode 0.
Bytes answer_for(const Bytes& query, std::initializer_list<Bytes> records, std::uint8_t flags3 = 0x81,
                 std::uint8_t flags4 = 0x80) {
  Bytes r = query;
  r[2] = flags3;
  r[3] = flags4;
  r[7] = static_cast<std::uint8_t>(records.size());
  for (const Bytes& rec : records) {
    for (std::uint8_t b : rec) r.push_back(b);
  }
  return r;
}

// An answer record named by a pointer to the question's name.
Bytes record(std::uint16_t type, Bytes data, std::uint8_t pointer = 12) {
  // Offset 12 is the question name just after the 12-byte header. The record has class 1, a TTL of
  // 60 and a one-byte length, so data must be under 256 bytes.
  Bytes r = {0xC0, pointer, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
             0, 0, 0, 60, 0, static_cast<std::uint8_t>(data.size())};
  for (std::uint8_t b : data) r.push_back(b);  // (insert trips g++ 12's bounds warning)
  return r;
}

TEST(DnsCheck, QueryLayout) {
  // Expected bytes: the ID in big-endian order, flags 0x0100, one question, labels 1 "a" and 2
  // "bc", the root byte, then type 1 and class 1.
  Bytes q = protection::dns_query(0xBEEF, "a.bc");
  Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1};
  EXPECT_EQ(q, expected);
}

TEST(DnsCheck, AnswerRules) {
  const Bytes q = protection::dns_query(0x1234, protection::kProbeName);
  const Bytes a_rec = record(1, {8, 8, 8, 8});
  struct Case {
    const char* what;
    Bytes reply;
    bool ok;
  };
  Bytes wrong_id = answer_for(q, {a_rec});
  // Flipping the low bit of the ID must be enough for rejection.
  wrong_id[1] ^= 1;
  Bytes other_question = answer_for(q, {a_rec});
  // Flips bit 0x20 of the first name byte, which changes a letter's case. The echoed question is
  // thus compared byte for byte.
  other_question[13] ^= 0x20;
  Bytes aa_set = answer_for(q, {a_rec}, 0x85);
  // One answer whose uncompressed name starts with a 64-byte label, one more than DNS allows.
  Bytes long_label = answer_for(q, {});
  long_label[7] = 1;
  long_label.push_back(64);
  long_label.insert(long_label.end(), 64, 'x');
  long_label.insert(long_label.end(), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  // Drops the last data byte, so the declared length overruns the message.
  Bytes cut = answer_for(q, {a_rec});
  cut.pop_back();
  // A CNAME pointing at the question name followed by an A record is accepted. The CNAME alone is
  // not.
  Bytes two = answer_for(q, {record(5, {0xC0, 12}), a_rec});
  const Case cases[] = {
      {"plain A", answer_for(q, {a_rec}), true},
      {"AA and RD ignored", aa_set, true},
      {"CNAME then A", two, true},
      {"only a CNAME", answer_for(q, {record(5, {0xC0, 12})}), false},
      {"truncated bit", answer_for(q, {a_rec}, 0x83), false},
      {"not a response", answer_for(q, {a_rec}, 0x01), false},
      {"opcode", answer_for(q, {a_rec}, 0x89), false},
      {"rcode", answer_for(q, {a_rec}, 0x81, 0x83), false},
      {"wrong id", wrong_id, false},
      {"other question", other_question, false},
      {"no answers", answer_for(q, {}), false},
      {"A of 16 bytes", answer_for(q, {record(1, Bytes(16, 1))}), false},
      {"pointer outside", answer_for(q, {record(1, {1, 2, 3, 4}, 0xFF)}), false},
      {"label of 64", long_label, false},
      {"cut short", cut, false},
      {"shorter than the query", Bytes(q.begin(), q.end() - 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(protection::dns_answer_ok(q, c.reply), c.ok) << c.what;

  Bytes many = answer_for(q, {});
  // The answer count is the 16-bit field at bytes 6 and 7. 129 is rejected and 128 accepted, which
  // puts the limit at 128.
  many[6] = 0;
  many[7] = 129;
  for (int i = 0; i < 129; ++i) many.insert(many.end(), a_rec.begin(), a_rec.end());
  EXPECT_FALSE(protection::dns_answer_ok(q, many)) << "129 answers";
  many[7] = 128;
  EXPECT_TRUE(protection::dns_answer_ok(q, many)) << "128 answers";
}

}  // namespace
