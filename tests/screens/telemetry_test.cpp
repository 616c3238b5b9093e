// Session telemetry driven frame by frame as the window drives it: follow the
// VPN state, sample when asked, read timer, rates and the last session.
#include <gtest/gtest.h>

#include <limits>

#include "screens/telemetry.hpp"

namespace {

using namespace std::chrono_literals;
using screens::Telemetry;
using vpn::TunnelStats;
using vpn::VpnState;

const Telemetry::Instant t0{std::chrono::hours(1000)};
const VpnState connected = VpnState::Connected{"wg0", true, std::nullopt};
const VpnState ready = VpnState::Ready{"wg0", true};

TunnelStats stats(std::uint64_t received, std::uint64_t sent) { return TunnelStats{received, sent, std::nullopt}; }

TEST(Telemetry, TimerRunsOnlyWhileConnected) {
  Telemetry t;
  t.follow(ready, t0);
  EXPECT_EQ(t.elapsed(t0), std::nullopt);
  EXPECT_FALSE(t.needs_sample(t0));

  t.follow(connected, t0);
  t.follow(connected, t0 + 5s);  // later frames keep the start
  EXPECT_EQ(t.elapsed(t0 + 7s), 7s);
  EXPECT_EQ(t.last_session(), std::nullopt);
}

TEST(Telemetry, SamplesAtMostOncePerWholeSecond) {
  Telemetry t;
  t.follow(connected, t0);
  EXPECT_TRUE(t.needs_sample(t0));  // nothing sampled yet
  t.sample(stats(0, 0), t0);
  const struct {
    Telemetry::Duration after;
    bool due;
  } cases[] = {{0ms, false}, {120ms, false}, {999ms, false}, {1000ms, true}, {2500ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(t.needs_sample(t0 + c.after), c.due);
  }
}

TEST(Telemetry, RatesComeFromTwoSamplesAndSkipACounterReset) {
  struct Step {
    Telemetry::Duration at;
    std::optional<TunnelStats> counters;
    std::optional<Telemetry::Rates> rates;
  };
  const Step steps[] = {
      {0ms, stats(0, 0), std::nullopt},                       // first sample: nothing to compare
      {1500ms, stats(3'000, 600), Telemetry::Rates{2'000, 400}},  // 1.5 s apart
      {2500ms, stats(1'000, 700), std::nullopt},               // received went down: helper restarted
      {3500ms, stats(200, 700), std::nullopt},                // still below: no rates
      {4500ms, stats(1'200, 900), Telemetry::Rates{1'000, 200}},  // counted from 200
      {5500ms, std::nullopt, std::nullopt},                   // unreadable counters
      {6500ms, stats(1'300, 900), std::nullopt},              // nothing to compare with
      {6500ms, stats(1'400, 900), std::nullopt},              // no time has passed
  };
  Telemetry t;
  t.follow(connected, t0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    t.sample(s.counters, t0 + s.at);
    EXPECT_EQ(t.counters(), s.counters);
    EXPECT_EQ(t.last_sample(), t0 + s.at);
    ASSERT_EQ(t.rates().has_value(), s.rates.has_value());
    if (s.rates) {
      EXPECT_DOUBLE_EQ(t.rates()->download, s.rates->download);
      EXPECT_DOUBLE_EQ(t.rates()->upload, s.rates->upload);
    }
  }
}

TEST(Telemetry, LeavingConnectedRecordsTheLastSession) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    VpnState leave;
    std::optional<TunnelStats> counters;  // sampled once at t0 when set
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"disconnecting before any sample", VpnState::Disconnecting{}, std::nullopt, std::nullopt},
      {"ready with counters", ready, stats(1'000, 234), 1'234},
      {"failed", VpnState::Failed{std::nullopt, vpn::VpnError::rate_limited()}, stats(5, 6), 11},
      {"saturating total", VpnState::Disconnecting{}, stats(max - 1, 10), max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Telemetry t;
    t.follow(connected, t0);
    if (c.counters) t.sample(c.counters, t0);
    t.follow(c.leave, t0 + 90s);
    ASSERT_TRUE(t.last_session());
    EXPECT_EQ(t.last_session()->duration, 90s);
    EXPECT_EQ(t.last_session()->bytes, c.bytes);
    EXPECT_EQ(t.elapsed(t0 + 91s), std::nullopt);
    EXPECT_EQ(t.counters(), std::nullopt);
    EXPECT_EQ(t.rates(), std::nullopt);
    EXPECT_EQ(t.last_sample(), std::nullopt);
    EXPECT_FALSE(t.needs_sample(t0 + 100s));

    // Later idle frames keep it; reconnecting starts over and hides it.
    t.follow(ready, t0 + 95s);
    EXPECT_EQ(t.last_session()->duration, 90s);
    t.follow(connected, t0 + 100s);
    EXPECT_EQ(t.last_session(), std::nullopt);
    EXPECT_EQ(t.elapsed(t0 + 100s), 0s);
    EXPECT_TRUE(t.needs_sample(t0 + 100s));
  }
}

TEST(Telemetry, ResetForgetsEverything) {
  // A change of signed-in account, after a session and in the middle of one.
  Telemetry t;
  t.follow(connected, t0);
  t.sample(stats(1, 1), t0);
  t.follow(ready, t0 + 1s);
  ASSERT_TRUE(t.last_session());
  t.reset();
  EXPECT_EQ(t.last_session(), std::nullopt);

  t.follow(connected, t0 + 2s);
  t.sample(stats(5, 5), t0 + 2s);
  t.sample(stats(9, 9), t0 + 3s);
  ASSERT_TRUE(t.rates());
  t.reset();
  EXPECT_EQ(t.connected_since(), std::nullopt);
  EXPECT_EQ(t.counters(), std::nullopt);
  EXPECT_EQ(t.last_sample(), std::nullopt);
  EXPECT_EQ(t.rates(), std::nullopt);
  EXPECT_EQ(t.last_session(), std::nullopt);
}

}  // namespace
