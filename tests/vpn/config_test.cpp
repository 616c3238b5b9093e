/*
 * Tests TunnelConfig: parsing profile text into fields with defaults, the exact InvalidProfile
 * detail for each kind of bad input, and keeping key material out of error text. It also tests
 * rendering back to canonical text that parses to an equal config, and the summary, warnings,
 * display and endpoint resolution built on a parsed config. Most cases start from profile(), a
 * minimal valid profile that takes extra lines for each section, and read errors through
 * detail_of. The last test makes real keys with the wg tool when it is installed and checks the
 * derived public key against it.
 */
#include "vpn/config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using vpn::TunnelConfig;
using vpn::VpnError;

namespace {

// Fixed, well-formed keys (not secret: they exist only in these tests).
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPsk = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// iface_extra goes before the blank line that ends [Interface], and peer_extra after AllowedIPs,
// so each extra key lands in the intended section. An extra copy of a required key comes after the
// first one.
std::string profile(const std::string& iface_extra = "", const std::string& peer_extra = "") {
  return "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = " + kPriv + "\n" + iface_extra +
         "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0\n" +
         peer_extra;
}

// Returns "<parsed>" when parsing succeeds, so a row that should fail shows a readable mismatch.
// Every failure must be of kind InvalidProfile.
std::string detail_of(const std::string& text) {
  auto r = TunnelConfig::parse(text);
  if (r) return "<parsed>";
  EXPECT_EQ(r.error().kind(), VpnError::Kind::InvalidProfile);
  return r.error().detail();
}

// Runs a command and returns its standard output without the trailing newline.
std::optional<std::string> run(const std::string& cmd) {
  // pclose as the deleter closes the pipe if the function leaves early.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 256> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The pointer is released before pclose so the exit status can be checked. A non-zero status, as
  // from a missing command, yields nullopt even when some output was read.
  if (::pclose(p.release()) != 0) return std::nullopt;
  return out;
}

}  // namespace

// Without an MTU line the default is 1380. DNS, ListenPort, PersistentKeepalive and PresharedKey
// stay unset.
TEST(ProfileParse, MinimalProfileAndDefaults) {
  auto c = TunnelConfig::parse(profile());
  ASSERT_TRUE(c) << c.error().to_text();
  EXPECT_EQ(c->address, "10.0.0.2/32");
  EXPECT_EQ(c->private_key, kPriv);
  EXPECT_EQ(c->public_key, kPub);
  EXPECT_EQ(c->endpoint, "vpn.example.net:51820");
  EXPECT_EQ(c->allowed_ips, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(c->mtu, 1380);
  EXPECT_FALSE(c->dns);
  EXPECT_FALSE(c->listen_port);
  EXPECT_FALSE(c->persistent_keepalive);
  EXPECT_FALSE(c->preshared_key);
}

// White space is Unicode white space here as everywhere in configuration:
// a no-break space pasted around a value is trimmed like a blank.
TEST(ProfileParse, UnicodeWhiteSpaceIsTrimmed) {
  const std::string nbsp = "\u00a0";
  const std::string ideographic = "\u3000";
  auto c = TunnelConfig::parse("[Interface]" + nbsp + "\nAddress = 10.0.0.2/32\nPrivateKey" + nbsp + "= " + kPriv +
                               ideographic + "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint =" + nbsp +
                               "vpn.example.net:51820" + nbsp + "\nAllowedIPs = 0.0.0.0/0," + nbsp + "10.0.0.0/8\n");
  ASSERT_TRUE(c) << c.error().to_text();
  EXPECT_EQ(c->private_key, kPriv);
  EXPECT_EQ(c->endpoint, "vpn.example.net:51820");
  // The no-break space after the comma is trimmed from the second AllowedIPs item too.
  EXPECT_EQ(c->allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8"}));
}

TEST(ProfileParse, ErrorDetails) {
  struct Row {
    std::string text;
    std::string detail;
  };
  // A complete [Peer] section reused so a row can reach checks further along in validation.
  const std::string peer = "[Peer]\nPublicKey = " + kPub + "\nEndpoint = h:1\nAllowedIPs = 0.0.0.0/0\n";
  // The character count in a detail is taken after trimming and counts code points: "PrivateKey "
  // is 11 characters plus 43 key characters, 54 in all, and the three ä count 3, not 6 bytes.
  // Section names are trimmed and lower-cased in messages, control characters are dropped, and
  // key-like text is replaced by <redacted>. An MTU too large for its field, like 70000, is
  // reported as not a number rather than out of range.
  const std::vector<Row> rows = {
      {"[Interface]\nPrivateKey " + kPriv.substr(0, 43) + "\n",
       "line is neither a section nor a key: 54 characters, no '='"},
      {"[Interface]\n  \u00e4\u00e4\u00e4  \n", "line is neither a section nor a key: 3 characters, no '='"},
      {"Address = 10.0.0.1\n[Interface]\n", "configuration before the first section header"},
      {"[Interface]\n[Wibble]\n", "unknown section [wibble]"},
      {"[ Peers ]\n", "unknown section [peers]"},
      {"[\x1b[31m]\n", "unknown section [[31m]"},  // control characters never echoed
      // A key pasted between brackets is never echoed.
      {"[" + kPriv + "]\n", "unknown section [<redacted>]"},
      {"[Interface]\n[ " + kPub + " ]\n", "unknown section [<redacted>]"},
      {"[Interface]\nAddress = 10.0.0.1\n", "no [Peer] section"},
      {"[Interface]\n" + peer + peer, "2 [Peer] sections; this engine drives a single exit node"},
      {"[Interface]\nPrivateKey = " + kPriv + "\n" + peer, "missing [Interface] Address"},
      {"[Interface]\nAddress =\nPrivateKey = " + kPriv + "\n" + peer, "missing [Interface] Address"},
      {"[Interface]\nAddress = vpn.example.net\n" + peer, "[Interface] Address is not an IP address"},
      {"[Interface]\nAddress = 10.0.0.1,\n" + peer, "[Interface] Address is not an IP address"},
      {"[Interface]\nAddress = 10.0.0.01\n" + peer, "[Interface] Address is not an IP address"},
      {"[Interface]\nAddress = fe80::1%eth0\n" + peer, "[Interface] Address is not an IP address"},
      {"[Interface]\nAddress = 10.0.0.1\n" + peer, "missing [Interface] PrivateKey"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv.substr(1) + "\n" + peer,
       "PrivateKey is not a 32-byte base64 WireGuard key"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv.substr(0, 43) + "A\n" + peer,
       "PrivateKey is not a 32-byte base64 WireGuard key"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + std::string(43, '-') + "=\n" + peer,
       "PrivateKey is not a 32-byte base64 WireGuard key"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nEndpoint = h:1\n",
       "missing [Peer] PublicKey"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = abc\n",
       "PublicKey is not a 32-byte base64 WireGuard key"},
      {profile("", "PresharedKey = " + kPsk.substr(0, 40) + "\n"),
       "PresharedKey is not a 32-byte base64 WireGuard key"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\n",
       "missing [Peer] Endpoint"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub +
           "\nEndpoint = h:1\n",
       "missing [Peer] AllowedIPs"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub +
           "\nEndpoint = h:1\nAllowedIPs = , ,\t,\n",
       "[Peer] AllowedIPs is empty"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub +
           "\nEndpoint = example.net\n",
       "[Peer] Endpoint has no port"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub +
           "\nEndpoint = :51820\n",
       "[Peer] Endpoint is not host:port"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub +
           "\nEndpoint = host:\n",
       "[Peer] Endpoint is not host:port"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub +
           "\nEndpoint = host:port\n",
       "[Peer] Endpoint is not host:port"},
      {"[Interface]\nAddress = 10.0.0.1\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub +
           "\nEndpoint = host:65536\n",
       "[Peer] Endpoint is not host:port"},
      {profile("MTU = 1279\n"), "MTU 1279 is outside 1280\u20131500"},
      {profile("MTU = 1501\n"), "MTU 1501 is outside 1280\u20131500"},
      {profile("MTU = 70000\n"), "MTU is not a number"},
      {profile("MTU = +\n"), "MTU is not a number"},
      {profile("MTU = -\n"), "MTU is not a number"},
      {profile("MTU = -1400\n"), "MTU is not a number"},
      {profile("MTU = 1400 bytes\n"), "MTU is not a number"},
      {profile("MTU = 99999999999999999999999\n"), "MTU is not a number"},
      {profile("ListenPort = 65536\n"), "ListenPort is not a number"},
      {profile("ListenPort = 0x10\n"), "ListenPort is not a number"},
      {profile("", "PersistentKeepalive = off\n"), "PersistentKeepalive is not a number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(detail_of(row.text), row.detail);
  }
}

// Each text fails where an error could quote its line or value. The check looks for the first 20
// characters of the private and preshared keys anywhere in the full message.
TEST(ProfileParse, NoMessageEchoesKeyMaterial) {
  // A key that lost its "=", a key in a section name, a broken key in each slot.
  const std::vector<std::string> texts = {
      "[Interface]\nPrivateKey " + kPriv.substr(0, 43) + "\n",
      "[" + kPriv + "]\n",
      profile("", "PresharedKey = " + kPsk + "x\n"),
      "[Interface]\nAddress = " + kPriv + "\n[Peer]\n",
  };
  for (const auto& text : texts) {
    auto r = TunnelConfig::parse(text);
    ASSERT_FALSE(r);
    const std::string msg = r.error().to_text();
    EXPECT_EQ(msg.find(kPriv.substr(0, 20)), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kPsk.substr(0, 20)), std::string::npos) << msg;
  }
}

TEST(ProfileParse, CommentsCaseAndWhitespace) {
  // "#" after a key keeps the key; ";" inside a value starts a comment; CRLF;
  // section and key names in any case; unknown keys ignored; first duplicate wins.
  const std::string text =
      "# leading comment\r\n"
      "[INTERFACE]\r\n"
      "  PrivateKey = " + kPriv + " # my key\r\n"
      "aDdReSs=10.0.0.2/32 , fd00::2/128\r\n"
      "DNS = 10.0.0.1; 10.0.0.53\r\n"
      "PostUp = iptables -A FORWARD\r\n"
      "MTU = +1500\r\n"
      "MTU = 1280\r\n"
      "[ peer ]\r\n"
      "PublicKey=" + kPub + "\r\n"
      "ENDPOINT = [2001:db8::1]:+51820\r\n"
      "AllowedIPs = 0.0.0.0/0,\r\n"
      "PersistentKeepalive = 25\r\n"
      "[Interface]\r\n"
      "ListenPort = 51000\r\n";
  auto c = TunnelConfig::parse(text);
  ASSERT_TRUE(c) << c.error().to_text();
  EXPECT_EQ(c->private_key, kPriv);
  // Address is stored as written, spaces around the comma included; the tunnel driver splits it on
  // commas and trims each part.
  EXPECT_EQ(c->address, "10.0.0.2/32 , fd00::2/128");
  // Only the text before ';' is kept, so the second resolver is dropped.
  EXPECT_EQ(c->dns, "10.0.0.1");
  // "+1500" is accepted as 1500, and the later "MTU = 1280" is ignored.
  EXPECT_EQ(c->mtu, 1500);
  // The endpoint keeps its brackets and the '+' on the port; endpoint_socket parses them when
  // resolving.
  EXPECT_EQ(c->endpoint, "[2001:db8::1]:+51820");
  // The trailing comma adds no empty item.
  EXPECT_EQ(c->allowed_ips, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(c->persistent_keepalive, 25);
  EXPECT_EQ(c->listen_port, 51000);  // a second [Interface] continues the first
}

TEST(ProfileParse, EdgeValuesThatPass) {
  // A /99 prefix on an IPv4 address passes the parse, and so do a bare address and the IPv6
  // loopback without a prefix.
  for (const char* address : {"10.0.0.2/32, fd00::2/128", "10.0.0.2/99", "::1", "10.0.0.2"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(TunnelConfig::parse(std::string("[Interface]\nAddress = ") + address + "\nPrivateKey = " + kPriv +
                                    "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = h:1\nAllowedIPs = ::/0\n"));
  }
  // An empty DNS value leaves dns unset rather than holding an empty string.
  auto dns_empty = TunnelConfig::parse(profile("DNS =\n"));
  ASSERT_TRUE(dns_empty);
  EXPECT_FALSE(dns_empty->dns);
  EXPECT_TRUE(TunnelConfig::parse(profile("MTU = 1280\n")));
  // ListenPort 0 is accepted.
  EXPECT_TRUE(TunnelConfig::parse(profile("ListenPort = 0\n")));
  auto psk = TunnelConfig::parse(profile("", "PresharedKey = " + kPsk + "\n"));
  ASSERT_TRUE(psk);
  EXPECT_EQ(psk->preshared_key, kPsk);
}

// render writes keys in a fixed order, writes MTU even when it was defaulted, puts a blank line
// between sections and joins AllowedIPs with ", ". Parsing that text must give back an equal
// config.
TEST(ProfileRender, CanonicalTextAndRoundTrip) {
  auto c = TunnelConfig::parse(profile("DNS = 10.0.0.1\nListenPort = 51000\n",
                                       "PresharedKey = " + kPsk + "\nAllowedIPs = x\nPersistentKeepalive = 25\n"));
  ASSERT_TRUE(c);
  // Replaced after parsing so render has several items to join; the "AllowedIPs = x" from
  // peer_extra came second and was ignored.
  c->allowed_ips = {"0.0.0.0/0", "::/0"};
  const std::string expected = "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = " + kPriv +
                               "\nDNS = 10.0.0.1\nMTU = 1380\nListenPort = 51000\n\n[Peer]\nPublicKey = " + kPub +
                               "\nPresharedKey = " + kPsk +
                               "\nEndpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n"
                               "PersistentKeepalive = 25\n";
  EXPECT_EQ(c->render(), expected);
  auto again = TunnelConfig::parse(c->render());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);

  auto minimal = TunnelConfig::parse(profile());
  ASSERT_TRUE(minimal);
  EXPECT_NE(minimal->render().find("MTU = 1380\n"), std::string::npos);
  EXPECT_EQ(TunnelConfig::parse(minimal->render()).value(), *minimal);
}

TEST(ProfileSummary, FingerprintsAndDerivedKey) {
  // SHA-256("abc") = ba7816bf...
  EXPECT_EQ(vpn::fingerprint("abc"), "ba7816bf");
  auto c = TunnelConfig::parse(profile("DNS = 1.1.1.1\n", "PresharedKey = " + kPsk + "\n"));
  ASSERT_TRUE(c);
  // The summary shows short fingerprints of the secret keys rather than the keys, and the peer's
  // public key in full.
  auto s = c->summary();
  EXPECT_EQ(s.private_key_fingerprint, vpn::fingerprint(kPriv));
  EXPECT_EQ(s.private_key_fingerprint.size(), 8u);
  EXPECT_EQ(s.preshared_key_fingerprint, vpn::fingerprint(kPsk));
  EXPECT_EQ(s.peer_public_key, kPub);
  EXPECT_EQ(s.dns, "1.1.1.1");
  EXPECT_EQ(s.mtu, 1380);
  EXPECT_TRUE(s.full_tunnel);
  ASSERT_TRUE(s.public_key);
  // A derived public key is 32 bytes, written as 44 base64 characters with padding.
  EXPECT_EQ(s.public_key->size(), 44u);

  // A key text that passes the text check but is not canonical base64 has no
  // derived public key ("...B=" leaves non-zero bits).
  TunnelConfig odd = *c;
  odd.private_key = kPriv.substr(0, 42) + "n=";
  EXPECT_FALSE(odd.summary().public_key);
}

// Warnings appear only when their condition holds, the DNS one before the ListenPort one. With
// split routing the missing-DNS warning is not given, as the halves case shows.
TEST(ProfileWarnings, OrderAndConditions) {
  const std::string no_route = "profile does not route 0.0.0.0/0 \u2014 the public IP address will not be masked";
  const std::string no_dns = "profile sets no DNS \u2014 name lookups may still go to the local resolver and leak";
  const std::string pinned = "profile pins ListenPort \u2014 an ephemeral source port is usually better";

  auto full = TunnelConfig::parse(profile("DNS =\nListenPort = 1\n")).value();
  EXPECT_EQ(full.warnings(), (std::vector<std::string>{no_dns, pinned}));
  full.dns = "10.0.0.1";
  full.listen_port.reset();
  EXPECT_TRUE(full.warnings().empty());

  auto halves = full;
  halves.allowed_ips = {"0.0.0.0/1", "128.0.0.0/1"};
  halves.dns.reset();
  EXPECT_FALSE(halves.masks_all_traffic());
  EXPECT_EQ(halves.warnings(), std::vector<std::string>{no_route});
  EXPECT_FALSE(halves.summary().full_tunnel);
}

TEST(ProfileDisplay, Form) {
  auto c = TunnelConfig::parse(profile()).value();
  EXPECT_EQ(c.display(), "endpoint vpn.example.net:51820 \u00b7 mtu 1380 \u00b7 full tunnel");
  c.allowed_ips = {"10.0.0.0/8"};
  c.mtu = 1420;
  EXPECT_EQ(c.display(), "endpoint vpn.example.net:51820 \u00b7 mtu 1420 \u00b7 split tunnel");
}

// endpoint_socket accepts an IPv4 literal, a bracketed IPv6 literal, a '+' on the port and a name
// found locally. Empty brackets or a missing port give no socket.
TEST(ProfileEndpoint, ResolvesLiteralsAndLocalNames) {
  auto c = TunnelConfig::parse(profile()).value();
  c.endpoint = "127.0.0.1:51820";
  auto v4 = c.endpoint_socket();
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address.to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port, 51820);

  c.endpoint = "[::1]:+9";
  auto v6 = c.endpoint_socket();
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address.to_string(), "::1");
  EXPECT_EQ(v6->port, 9);

  c.endpoint = "localhost:4000";  // from the hosts file, no DNS traffic
  auto local = c.endpoint_socket();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->address.is_loopback());
  EXPECT_EQ(local->port, 4000);

  c.endpoint = "[]:51820";
  EXPECT_FALSE(c.endpoint_socket());
  c.endpoint = "no-port";
  EXPECT_FALSE(c.endpoint_socket());
}

// Profiles as the standard WireGuard tools write them, with keys made now.
TEST(ProfileParse, RealWgQuickProfile) {
  // When wg is missing, run returns nullopt and the test is skipped rather than failed.
  auto priv = run("wg genkey");
  if (!priv) GTEST_SKIP() << "wg is not installed";
  // printf '%s' passes the key to wg pubkey without a trailing newline.
  auto pub = run("printf '%s' '" + *priv + "' | wg pubkey");
  auto peer_priv = run("wg genkey");
  auto psk = run("wg genpsk");
  ASSERT_TRUE(pub && peer_priv && psk);
  auto peer_pub = run("printf '%s' '" + *peer_priv + "' | wg pubkey");
  ASSERT_TRUE(peer_pub);

  // Table, PostUp and SaveConfig are keys this engine does not use, and parsing must ignore them.
  const std::string text =
      "[Interface]\n"
      "PrivateKey = " + *priv + "\n"
      "Address = 10.13.13.2/32, fd42:42:42::2/128\n"
      "DNS = 10.13.13.1, fd42:42:42::1\n"
      "MTU = 1420\n"
      "Table = auto\n"
      "PostUp = echo up\n"
      "SaveConfig = false\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " + *peer_pub + "\n"
      "PresharedKey = " + *psk + "\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\n"
      "Endpoint = 127.0.0.1:51820\n"
      "PersistentKeepalive = 25\n";
  auto c = TunnelConfig::parse(text);
  ASSERT_TRUE(c) << c.error().to_text();
  EXPECT_EQ(c->mtu, 1420);
  EXPECT_EQ(c->allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  auto s = c->summary();
  ASSERT_TRUE(s.public_key);
  EXPECT_EQ(*s.public_key, *pub);  // our derivation matches `wg pubkey`
  // The render round trip must also hold for freshly generated keys.
  EXPECT_EQ(TunnelConfig::parse(c->render()).value(), *c);
}
