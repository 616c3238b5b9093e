// The journal record and the parsing of iproute2's JSON and resolv.conf.
#include <gtest/gtest.h>

#include "vpn/embedded/network.hpp"

namespace {

using vpn::embedded::Ipv4;
using vpn::embedded::Network;
namespace e = vpn::embedded;

// The constructor takes interface, endpoint_bypass, masked, resolv_conf and a last flag, in that
// order. An absent bypass is written as null, and resolv_conf is omitted when empty. The expected
// strings fix the key order.
TEST(NetworkRecord, JsonRoundTripAndKeyOrder) {
  Network n{"wg0", std::nullopt, true, std::nullopt, false};
  EXPECT_EQ(n.to_json(), R"({"interface":"wg0","endpoint_bypass":null,"masked":true})");
  n.endpoint_bypass = Ipv4({198, 51, 100, 7});
  // The explicit length of 21 keeps the trailing 0xff byte. The text is 20 bytes plus that one, so
  // a non-UTF-8 byte has to survive the round trip.
  n.resolv_conf = std::string("nameserver 10.0.0.1\n\xff", 21);
  std::string json = n.to_json();
  // rfind at position 0 is a prefix check. It only checks the fields that come before the encoded
  // resolver text.
  EXPECT_EQ(json.rfind(R"({"interface":"wg0","endpoint_bypass":"198.51.100.7","masked":true,"resolv_conf":")", 0), 0u);
  EXPECT_EQ(Network::from_json(json), n);
  // A record whose last flag is set also round-trips unchanged.
  Network resolved{"wg0", std::nullopt, false, std::nullopt, true};
  EXPECT_EQ(Network::from_json(resolved.to_json()), resolved);
}

// Accepted and rejected shapes. Key order is free and unknown keys are ignored. interface and a
// boolean masked are required. The interface must have no space and not be 33 characters long. The
// bypass must be bare IPv4, and resolv_conf must be base64. Both a non-object and truncated JSON
// are refused.
TEST(NetworkRecord, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"interface":"wg0","masked":false})", true},
      {R"({"masked":true,"interface":"wg0","endpoint_bypass":null,"other":[1]})", true},
      {R"({"interface":"wg0"})", false},
      {R"({"masked":true})", false},
      {R"({"interface":"wg0","masked":"yes"})", false},
      {R"({"interface":"wg 0","masked":true})", false},
      {R"({"interface":"abcdefghijklmnopqrstuvwxyz0123456","masked":true})", false},
      {R"({"interface":"wg0","masked":true,"endpoint_bypass":"2001:db8::1"})", false},
      {R"({"interface":"wg0","masked":true,"endpoint_bypass":"1.2.3.4; reboot"})", false},
      {R"({"interface":"wg0","masked":true,"resolv_conf":"not base64!"})", false},
      {R"([1,2])", false},
      {"{\"interface\":\"wg0\",\"masked\":tr", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Network::from_json(c.json).has_value(), c.ok) << c.json;
}

TEST(Interfaces, IndexMatchesTheWholeName) {
  // Loopback has index 1 in a Linux namespace. The prefix "l", the empty name and a 64-character
  // name find nothing.
  EXPECT_EQ(e::interface_index("lo"), 1u);
  EXPECT_EQ(e::interface_index("l"), std::nullopt);
  EXPECT_EQ(e::interface_index(""), std::nullopt);
  EXPECT_EQ(e::interface_index(std::string(64, 'x')), std::nullopt);
}

// Only the entry whose dst is "default" counts. Its gateway is optional, as on a point-to-point
// link.
TEST(IpJson, DefaultRoute) {
  const char* routes = R"([{"dst":"10.0.0.0/24","dev":"eth0"},{"dst":"default","gateway":"10.0.0.1","dev":"eth0","flags":[]}])";
  EXPECT_EQ(e::parse_default_route(routes), (e::DefaultRoute{Ipv4({10, 0, 0, 1}), "eth0"}));
  EXPECT_EQ(e::parse_default_route(R"([{"dst":"default","dev":"ppp0"}])"), (e::DefaultRoute{std::nullopt, "ppp0"}));
  EXPECT_EQ(e::parse_default_route(R"([{"dst":"10.0.0.0/24","dev":"eth0"}])"), std::nullopt);
  EXPECT_EQ(e::parse_default_route("[]"), std::nullopt);
}

// True only when both /1 halves name the exact device. "wg" does not match "wg0".
TEST(IpJson, BothHalfRoutesOnTheInterface) {
  const char* both = R"([{"dst":"0.0.0.0/1","dev":"wg0"},{"dst":"128.0.0.0/1","dev":"wg0"}])";
  const char* one = R"([{"dst":"0.0.0.0/1","dev":"wg0"},{"dst":"128.0.0.0/1","dev":"eth0"}])";
  EXPECT_TRUE(e::parse_routes_present(both, "wg0"));
  EXPECT_FALSE(e::parse_routes_present(one, "wg0"));
  EXPECT_FALSE(e::parse_routes_present(both, "wg"));
}

// The servers written by resolv_conf_text parse back in order. Stub detection needs an
// uncommented, exact nameserver keyword. Parsing ignores trailing comments, leading blanks and
// tabs, and skips IPv6 entries.
TEST(ResolvConf, ServersAndStub) {
  std::vector<Ipv4> servers = {Ipv4({10, 8, 0, 1}), Ipv4({10, 8, 0, 9})};
  std::string text = e::resolv_conf_text(servers);
  EXPECT_EQ(e::resolv_conf_servers(text), servers);
  EXPECT_FALSE(e::uses_resolved_stub(text));
  EXPECT_TRUE(e::uses_resolved_stub("# systemd\nnameserver 127.0.0.53\noptions edns0 trust-ad\n"));
  EXPECT_FALSE(e::uses_resolved_stub("#nameserver 127.0.0.53\nnameservers 127.0.0.53\n"));
  EXPECT_EQ(e::resolv_conf_servers("nameserver 10.0.0.2 # second\n  nameserver\t10.0.0.1\nnameserver fd00::1\n"),
            (std::vector<Ipv4>{Ipv4({10, 0, 0, 2}), Ipv4({10, 0, 0, 1})}));
}

}  // namespace
