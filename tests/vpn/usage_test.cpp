// Usage answers: reading, conversion and the quota decision.
#include "vpn/usage.hpp"

#include <gtest/gtest.h>

using vpn::Direction;
using vpn::Quota;
using vpn::Usage;
using vpn::UsageBody;
using vpn::VpnError;
using vpn::Window;
using vpn::WindowBody;
using std::chrono::seconds;

namespace {

const vpn::WallTime kNow = vpn::from_unix_seconds(1'700'000'000);
const std::int64_t kNowS = 1'700'000'000;

// Parses and converts in one step, failing the calling test if either step fails. EXPECT is used
// rather than ASSERT because ASSERT cannot appear in a function that returns a value. The default
// fallbacks let the caller carry on after a failure.
Usage usage_of(const std::string& json) {
  auto body = UsageBody::read(json);
  EXPECT_TRUE(body) << json;
  auto u = Usage::try_from(body.value_or(UsageBody{}));
  EXPECT_TRUE(u) << json;
  return u.value_or(Usage{});
}

// Builds one window object as JSON text, with an empty limit written as a literal null. For
// example, window(3, -1, 10) yields {"used":3,"limit":-1,"resets_at":10}.
std::string window(std::int64_t used, std::optional<std::int64_t> limit, std::int64_t resets_at) {
  return "{\"used\":" + std::to_string(used) + ",\"limit\":" + (limit ? std::to_string(*limit) : "null") +
         ",\"resets_at\":" + std::to_string(resets_at) + "}";
}

std::string both(const std::string& d, const std::string& m) { return "{\"daily\":" + d + ",\"monthly\":" + m + "}"; }

}  // namespace

TEST(UsageBodyRead, Shapes) {
  // Reading tolerates a negative used, a null limit and unknown keys at both levels. Absent window
  // fields take the defaults shown: no limit and a reset time of 0.
  auto b = UsageBody::read(R"({"daily":{"used":-5},"monthly":{"limit":null,"x":1},"extra":"y"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->daily, (WindowBody{-5, std::nullopt, 0}));
  EXPECT_EQ(b->monthly, WindowBody{});
  EXPECT_FALSE(b->download);

  // A null window or direction counts as absent rather than as an error.
  EXPECT_TRUE(UsageBody::read(R"({"daily":null,"download":null})"));
  // Both int64 extremes are accepted; any clamping happens later, in conversion.
  EXPECT_TRUE(UsageBody::read(R"({"daily":{"used":9223372036854775807,"resets_at":-9223372036854775808}})"));
  // Rejected inputs: empty text, a non-object top level, a quoted number, a float even when it is
  // integral, a value one past int64 max, exponent notation, an array as a window, a direction
  // missing a window (or with a null one), and a duplicate key at either level.
  for (const char* bad : {"", "null", "[]", R"({"daily":{"used":"5"}})", R"({"daily":{"used":1.0}})",
                          R"({"daily":{"used":9223372036854775808}})", R"({"daily":{"limit":1e3}})",
                          R"({"daily":[]})", R"({"download":{"daily":{}}})", R"({"download":{"daily":{},"monthly":null}})",
                          R"({"daily":{},"daily":{}})", R"({"daily":{"used":1,"used":2}})"}) {
    EXPECT_FALSE(UsageBody::read(bad)) << bad;
  }
}

TEST(UsageTryFrom, CompletenessAndCombinedChoice) {
  // Errors are compared whole, so the message text is part of what is tested.
  const VpnError incomplete = VpnError::service("the usage response was incomplete");
  // Each case lacks a full pair of windows. Note that download without upload is incomplete even
  // when both top-level windows are present.
  for (const char* json : {R"({})", R"({"daily":{}})", R"({"monthly":{}})",
                           R"({"daily":{},"monthly":{},"download":{"daily":{},"monthly":{}}})",
                           R"({"upload":{"daily":{},"monthly":{}}})"}) {
    // value() would throw if reading failed; all of these parse, and only the conversion rejects
    // them.
    auto r = Usage::try_from(UsageBody::read(json).value());
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), incomplete);
  }

  // The daily window shows three conversion rules: used -5 becomes 0, limit 0 becomes no limit,
  // and a negative reset time becomes a default WallTime. In the monthly window, limit -1 also
  // becomes no limit.
  auto plain = usage_of(both(window(-5, 0, -7), window(3, -1, 10)));
  EXPECT_FALSE(plain.download);
  EXPECT_EQ(plain.daily, (Window{std::nullopt, 0, vpn::WallTime{}}));
  EXPECT_EQ(plain.monthly.used, 3u);
  EXPECT_FALSE(plain.monthly.limit);

  // Combined windows come whole from the busier side; a tie goes to download;
  // top-level windows are ignored once directions exist.
  auto split = usage_of("{\"daily\":" + window(999, 1, kNowS + 5) + ",\"monthly\":" + window(999, 1, 0) +
                        ",\"download\":" + both(window(10, 100, 1), window(50, 500, 2)) +
                        ",\"upload\":" + both(window(20, 200, 3), window(50, 600, 4)) + "}");
  // Daily: download used 10 and upload used 20, so upload's window is taken. Monthly: both used
  // 50, a tie, so download's window is taken, with limit 500 rather than upload's 600. The
  // top-level 999s play no part.
  ASSERT_TRUE(split.download && split.upload);
  EXPECT_EQ(split.daily, split.upload->daily);
  EXPECT_EQ(split.monthly, split.download->monthly);
  EXPECT_EQ(split.monthly.limit, 500u);
}

TEST(UsageWindow, Exhaustion) {
  // Used equal to the limit, with the reset still in the future, counts as exhausted.
  Window w = Window::from({100, 100, kNowS + 1});
  EXPECT_TRUE(w.exhausted_at(kNow));
  EXPECT_FALSE(w.exhausted_at(kNow + seconds(1)));  // the reset time itself
  EXPECT_FALSE(w.exhausted_at(kNow + seconds(2)));
  // Limits of 0, -1 and null all mean unlimited, so none of these is exhausted.
  EXPECT_FALSE(Window::from({100, 0, kNowS + 10}).exhausted_at(kNow));
  EXPECT_FALSE(Window::from({100, -1, kNowS + 10}).exhausted_at(kNow));
  EXPECT_FALSE(Window::from({100, std::nullopt, kNowS + 10}).exhausted_at(kNow));
  EXPECT_FALSE(Window::from({99, 100, kNowS + 10}).exhausted_at(kNow));
  // A negative used is clamped to zero.
  EXPECT_EQ(Window::from({-5, 1, 0}).used, 0u);
}

TEST(UsageWindow, HugeResetTimeIsClamped) {
  // Past what the clock can hold: clamped, never a crash or a wrap into the past.
  Window w = Window::from({10, 10, std::numeric_limits<std::int64_t>::max()});
  // An int64 max reset time is clamped to the largest WallTime.
  EXPECT_EQ(w.resets_at, vpn::WallTime::max());
  EXPECT_TRUE(w.exhausted_at(kNow));
  auto u = usage_of(both(window(10, 10, std::numeric_limits<std::int64_t>::max()), window(0, 10, 0)));
  // Only the daily window is exhausted, so the error carries the clamped daily reset converted
  // back to unix seconds.
  auto e = u.quota_error(kNow);
  ASSERT_TRUE(e && e->quota());
  EXPECT_EQ(e->quota()->resets_at, vpn::unix_seconds(vpn::WallTime::max()));
  // The reported time stays far in the future rather than wrapping to a small or negative value.
  EXPECT_GT(*e->quota()->resets_at, 9'000'000'000u);
}

TEST(QuotaError, CombinedForm) {
  // Used 1 of limit 10 in both windows gives no error.
  EXPECT_FALSE(usage_of(both(window(1, 10, kNowS + 60), window(1, 10, kNowS + 600))).quota_error(kNow));

  auto daily = usage_of(both(window(10, 10, kNowS + 60), window(1, 10, kNowS + 600))).quota_error(kNow);
  // In the combined form, direction is empty. The flags read daily exhausted and monthly not, and
  // the reset is the daily one.
  EXPECT_EQ(daily, VpnError::quota_reached({std::nullopt, true, false, kNowS + 60}));

  auto bothx = usage_of(both(window(10, 10, kNowS + 60), window(10, 10, kNowS + 600))).quota_error(kNow);
  // With both windows exhausted, the reported reset is the later of the two: 600 rather than 60
  // seconds ahead.
  EXPECT_EQ(bothx, VpnError::quota_reached({std::nullopt, true, true, kNowS + 600}));

  // Past its reset time a window no longer counts, before any new poll.
  auto u = usage_of(both(window(10, 10, kNowS + 60), window(1, 10, kNowS + 600)));
  // At 61 seconds the daily reset has passed, so the same Usage no longer reports a quota error.
  EXPECT_FALSE(u.quota_error(kNow + seconds(61)));
}

TEST(QuotaError, PerDirectionForm) {
  // Builds a body with only per-direction windows; the top-level ones are absent.
  auto make = [](const std::string& dd, const std::string& dm, const std::string& ud, const std::string& um) {
    return usage_of("{\"download\":" + both(dd, dm) + ",\"upload\":" + both(ud, um) + "}");
  };
  // Used 0 of limit 10, so a fresh window is never exhausted.
  const std::string fresh = window(0, 10, kNowS + 60);

  EXPECT_FALSE(make(fresh, fresh, fresh, fresh).quota_error(kNow));

  auto mixed = make(window(10, 10, kNowS + 60), fresh, fresh, window(10, 10, kNowS + 900)).quota_error(kNow);
  // Download's daily and upload's monthly windows are exhausted. The directions merge into
  // DownloadAndUpload, both flags are set, and the later reset (900) is reported.
  EXPECT_EQ(mixed, VpnError::quota_reached({Direction::DownloadAndUpload, true, true, kNowS + 900}));

  auto up_monthly = make(fresh, fresh, fresh, window(11, 10, kNowS + 900)).quota_error(kNow);
  // Used 11 over limit 10 still counts as exhausted, and only upload is named.
  EXPECT_EQ(up_monthly, VpnError::quota_reached({Direction::Upload, false, true, kNowS + 900}));

  auto down_both =
      make(window(10, 10, kNowS + 950), window(10, 10, kNowS + 900), fresh, fresh).quota_error(kNow);
  // Both download windows are exhausted, and the later reset is chosen even though it belongs to
  // the daily window (950 versus 900).
  EXPECT_EQ(down_both, VpnError::quota_reached({Direction::Download, true, true, kNowS + 950}));

  // The combined windows are not consulted in this form.
  auto u = make(fresh, fresh, fresh, fresh);
  // Marks the combined daily window exhausted; the result stays clear because only the direction
  // windows decide.
  u.daily = Window::from({10, 10, kNowS + 60});
  EXPECT_FALSE(u.quota_error(kNow));
}
