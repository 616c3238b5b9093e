// The egress checks: the strict readers of the services' answers, the stall
// rule, and the address and location lookups against real HTTPS servers on
// 127.0.0.1 that answer well, badly, slowly or not at all.
#include <gtest/gtest.h>

#include <chrono>

#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/run.hpp"
#include "vpn/egress.hpp"

using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::run;
using vpn::IpAddress;
using vpn::Location;
using namespace std::chrono_literals;
namespace egress = vpn::egress;

namespace {

// Builds an engaged optional, so table rows compare directly with what parse_location returns.
std::optional<Location> loc(std::string country, std::optional<std::string> city = std::nullopt) {
  return Location{std::move(country), std::move(city)};
}

// make_address throws on malformed text, so only valid literals are passed here.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace

TEST(ParseLocation, Table) {
  const std::string city64(64, 'x');
  const std::string city65(65, 'x');
  // 64 two-byte characters are 64 characters, not 128.
  std::string umlauts64;
  // Each "\xC3\xBC" is one two-byte UTF-8 character. The limit counts characters: these 64 pass at
  // 128 bytes, while 65 ASCII characters drop the city.
  for (int i = 0; i < 64; ++i) umlauts64 += "\xC3\xBC";
  struct Row {
    std::string body;
    std::optional<Location> want;
  };
  // Rules the rows encode. A country is required and must be a non-blank string. Surrounding white
  // space, including U+00A0 and U+2003, is trimmed. A blank, over-long or control-character city
  // is dropped while the country stands, but a control character in the country rejects the body.
  // Wrong types, repeated city or country keys, non-objects, truncated JSON and invalid UTF-8 give
  // no location. Repeats of other keys, or inside nested objects, are ignored.
  const std::vector<Row> rows = {
      {R"({"city":"Lyon","country":"France"})", loc("France", "Lyon")},
      {R"({"city":"  Lyon \t","country":"\n France "})", loc("France", "Lyon")},
      {R"({"city":"   ","country":"Chile"})", loc("Chile")},
      {R"({"city":null,"country":"Chile"})", loc("Chile")},
      {R"({"country":"Chile","ip":"1.2.3.4","latitude":1.5})", loc("Chile")},
      {R"({"city":"Lyon"})", std::nullopt},
      {R"({"city":"Lyon","country":null})", std::nullopt},
      {R"({"city":"Lyon","country":"  "})", std::nullopt},
      {R"({"city":")" + city64 + R"(","country":"Peru"})", loc("Peru", city64)},
      {R"({"city":")" + city65 + R"(","country":"Peru"})", loc("Peru")},
      {R"({"city":")" + umlauts64 + R"(","country":"Peru"})", loc("Peru", umlauts64)},
      {R"({"city":")" + umlauts64 + R"(u","country":"Peru"})", loc("Peru")},
      {R"({"city":"Lima","country":"Pe\tru"})", std::nullopt},
      {R"({"city":"Li\u0007ma","country":"Peru"})", loc("Peru")},
      {R"({"city":"Li\u007fma","country":"Peru"})", loc("Peru")},
      {R"({"city":"Li\u0085ma","country":"Peru"})", loc("Peru")},
      {R"({"city":"Li\u00a0ma","country":"Peru"})", loc("Peru", "Li\xC2\xA0ma")},
      {R"({"city":"\u00a0Lima\u2003","country":"Peru"})", loc("Peru", "Lima")},
      // Names of the wrong type, repeated names, and bodies that are no object.
      {R"({"city":7,"country":"Peru"})", std::nullopt},
      {R"({"city":"Lima","country":["Peru"]})", std::nullopt},
      {R"({"city":"Lima","country":"Peru","country":"Chile"})", std::nullopt},
      {R"({"city":"Lima","city":"Cusco","country":"Peru"})", std::nullopt},
      {R"({"x":1,"x":2,"country":"Peru"})", loc("Peru")},
      {R"({"nested":{"country":"A","country":"B"},"country":"Peru"})", loc("Peru")},
      {R"(["Peru"])", std::nullopt},
      {R"("Peru")", std::nullopt},
      {"", std::nullopt},
      {"<html>Peru</html>", std::nullopt},
      {R"({"country":"Peru")", std::nullopt},
      {"{\"country\":\"P\xFFru\"}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(egress::parse_location(row.body), row.want);
  }
}

TEST(ParseLocation, Label) {
  // label joins city and country with ", " and falls back to the country alone.
  EXPECT_EQ(loc("France", "Lyon")->label(), "Lyon, France");
  EXPECT_EQ(loc("France")->label(), "France");
}

TEST(ParseAddress, Table) {
  // White space around the text, including CRLF and a leading non-breaking space, is trimmed. What
  // remains must be exactly an IPv4 or IPv6 literal.
  EXPECT_EQ(egress::parse_address("  203.0.113.7\n"), ip("203.0.113.7"));
  EXPECT_EQ(egress::parse_address("2001:db8::1\r\n"), ip("2001:db8::1"));
  EXPECT_EQ(egress::parse_address("\xC2\xA0" "198.51.100.1"), ip("198.51.100.1"));
  // Refused: blank text, markup, trailing words, a three-part IPv4, a zone suffix, brackets, an
  // invalid UTF-8 byte and a host name.
  for (const char* bad : {"", "  \n", "<html>203.0.113.7</html>", "203.0.113.7 extra", "203.0.113", "fe80::1%eth0",
                          "[2001:db8::1]", "203.0.113.7\xFF", "example.com"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(egress::parse_address(bad), std::nullopt);
  }
}

TEST(TunnelStalled, Table) {
  using std::chrono::seconds;
  // now is passed into tunnel_stalled, so each handshake age is exact instead of racing the clock.
  const auto now = std::chrono::system_clock::now();
  // A negative ago places the handshake in the future.
  auto at = [&](seconds ago) {
    return std::optional<vpn::TunnelStats>(vpn::TunnelStats{10, 20, now - ago});
  };
  // Counters are present, but no handshake has ever been recorded.
  const std::optional<vpn::TunnelStats> no_handshake = vpn::TunnelStats{0, 148, std::nullopt};
  struct Row {
    const char* what;
    std::optional<vpn::TunnelStats> counters;
    std::optional<std::chrono::steady_clock::duration> quiet_for;
    bool want;
  };
  // With a handshake, the tunnel is stalled once it is 300 s old or older; a short quiet timer
  // does not change that, and a future handshake is not stalled even after 900 s quiet. Without
  // counters it is never stalled. Without a handshake, it is stalled only when quiet_for reaches
  // 300 s.
  const std::vector<Row> rows = {
      {"handshake 299 s ago", at(seconds(299)), std::nullopt, false},
      {"handshake 300 s ago", at(seconds(300)), std::nullopt, true},
      {"handshake 301 s ago, timer short", at(seconds(301)), seconds(1), true},
      {"handshake in the future", at(seconds(-600)), seconds(900), false},
      {"no counters, long quiet", std::nullopt, seconds(10'000), false},
      {"no counters, no timer", std::nullopt, std::nullopt, false},
      {"no handshake, no timer", no_handshake, std::nullopt, false},
      {"no handshake, 299 s", no_handshake, seconds(299), false},
      {"no handshake, 300 s", no_handshake, seconds(300), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(egress::tunnel_stalled(row.counters, row.quiet_for, now), row.want);
  }
}

namespace {

class Lookups : public ::testing::Test {
 protected:
  // trust_ is declared before server_, so it is constructed first. Both draw on the shared PKI
  // that issues the server certificate the lookups connect to.
  Lookups() : trust_(testsupport::Pki::shared()), server_({.tls = testsupport::Pki::shared().server()}) {}

  egress::Checker checker() {
    egress::Endpoints e;
    // The order within each list is the order the checker tries the services. The {ip} placeholder
    // in the geolocation templates receives the address.
    e.address_echo = {server_.url("/"), server_.url("/ip")};
    e.geolocation = {server_.url("/v1/ip/geo/{ip}.json"), server_.url("/json?ip={ip}")};
    return egress::checker(e);
  }

  // Targets recorded by the server so far, used to show which services were contacted and in what
  // order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  testsupport::TrustCa trust_;
  HttpServer server_;
};

}  // namespace

TEST_F(Lookups, PublicIpTriesTheServicesInOrder) {
  server_.on("/", Reply::text("   203.0.113.9\n"));
  server_.on("/ip", Reply::text("198.51.100.2"));
  EXPECT_EQ(run(egress::public_ip(checker())), ip("203.0.113.9"));
  // A usable first answer means the second service is never asked.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/"}));

  // An HTML page moves on; the second service's refusal leaves nothing.
  server_.on("/", Reply::text("<html><body>203.0.113.9</body></html>"));
  server_.on("/ip", Reply::text("busy", 503));
  // The first service's HTML is unusable and the second refuses with 503, so the lookup yields
  // nothing.
  EXPECT_EQ(run(egress::public_ip(checker())), std::nullopt);

  // Redirects are not followed, oversized and cut-off answers are skipped.
  struct Row {
    const char* what;
    Reply first;
  };
  Reply cut = Reply::text("203.0.113.9");
  // The server breaks off this answer after the first few bytes, so the body is shorter than it
  // should be.
  cut.cut_after = 4;
  std::vector<Row> rows = {
      {"redirect", Reply::redirect("/ip")},
      {"oversized", Reply::text(std::string(egress::kMaxEchoBody + 1, ' ') + "203.0.113.9")},
      {"cut off", cut},
      {"not found", Reply::text("", 404)},
  };
  // The second service stays fixed, so every failure mode of the first must fall through to it.
  server_.on("/ip", Reply::text("2001:db8::5\n"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    server_.on("/", row.first);
    EXPECT_EQ(run(egress::public_ip(checker())), ip("2001:db8::5"));
  }
  for (const auto& r : server_.requests()) {
    // Every request made above carries the same User-Agent header.
    EXPECT_EQ(r.header("user-agent"), "tollgate/0.1.0");
  }
}

TEST_F(Lookups, EveryRequestOpensItsOwnConnection) {
  server_.on("/", Reply::text("junk"));
  server_.on("/ip", Reply::text("junk"));
  const auto before = server_.connections_accepted();
  EXPECT_EQ(run(egress::public_ip(checker())), std::nullopt);
  // Two failed services mean two accepted connections: nothing is reused between requests.
  EXPECT_EQ(server_.connections_accepted() - before, 2u);
}

TEST_F(Lookups, SlowServiceIsAbandonedAfterSixSeconds) {
  // hang never answers, so the first lookup can end only through its own time limit.
  server_.on("/", Reply::hang());
  server_.on("/ip", Reply::text("198.51.100.4"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(egress::public_ip(checker())), ip("198.51.100.4"));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the wait ran its full six seconds. The upper bound shows the lookup did
  // not hang on that service.
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 12s);
}

TEST_F(Lookups, LocateFillsTheTemplatesInOrder) {
  // The address text goes into the path unchanged, colons included.
  server_.on("/v1/ip/geo/2001:db8::7.json", Reply::json(R"({"city":"Lyon","country":"France"})"));
  EXPECT_EQ(run(egress::locate(checker(), ip("2001:db8::7"))), loc("France", "Lyon"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/ip/geo/2001:db8::7.json"}));

  // An unusable place moves on to the second template, whose query names the address.
  server_.on("/v1/ip/geo/203.0.113.1.json", Reply::json(R"({"city":"Lyon"})"));
  server_.on("/json", [](const testsupport::RecordedRequest& r) {
    // This refuses any query that does not carry the address, so success shows the second template
    // was filled too.
    if (r.query_param("ip") != "203.0.113.1") return Reply::text("", 400);
    return Reply::json(R"({"city":" ","country":"France"})");
  });
  // The blank city is dropped and the country kept.
  EXPECT_EQ(run(egress::locate(checker(), ip("203.0.113.1"))), loc("France"));

  // Both refuse, redirect or send too much: no location.
  server_.on("/v1/ip/geo/203.0.113.1.json", Reply::redirect("/json?ip=203.0.113.1"));
  // kMaxPlaceBody bytes of padding, with the JSON after it, push the body past the limit.
  server_.on("/json", Reply::json(std::string(egress::kMaxPlaceBody, ' ') + R"({"country":"France"})"));
  EXPECT_EQ(run(egress::locate(checker(), ip("203.0.113.1"))), std::nullopt);
}

TEST_F(Lookups, DirectAddressBeforeConnect) {
  server_.on("/", Reply::text("203.0.113.9"));
  const auto cached = ip("192.0.2.1");
  // Protection pending: the cache as it is, and no request at all.
  EXPECT_EQ(run(egress::direct_ip_before_connect(cached, true, egress::public_ip(checker()))), cached);
  EXPECT_EQ(run(egress::direct_ip_before_connect(std::nullopt, true, egress::public_ip(checker()))), std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
  // Otherwise a fresh lookup, whatever the cache holds, absent included.
  EXPECT_EQ(run(egress::direct_ip_before_connect(cached, false, egress::public_ip(checker()))), ip("203.0.113.9"));
  server_.on("/", Reply::text("nope"));
  server_.on("/ip", Reply::text("nope"));
  // A failed fresh lookup gives nothing rather than falling back to the cached address.
  EXPECT_EQ(run(egress::direct_ip_before_connect(cached, false, egress::public_ip(checker()))), std::nullopt);
}
