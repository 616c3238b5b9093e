#include "infra/log.hpp"

#include <gtest/gtest.h>

using infra::log::Filter;
using infra::log::Level;

namespace {

struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool enabled;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, MostSpecificDirectiveWins) {
  const FilterCase& c = GetParam();
  auto f = Filter::parse(c.directives);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->enabled(c.target, c.level), c.enabled) << c.directives << " / " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        FilterCase{"tollgate=info,warn", "tollgate::vpn::manager", Level::Info, true},
        FilterCase{"tollgate=info,warn", "tollgate::vpn::manager", Level::Debug, false},
        FilterCase{"tollgate=info,warn", "tollgate", Level::Info, true},
        FilterCase{"tollgate=info,warn", "hyper::client", Level::Info, false},
        FilterCase{"tollgate=info,warn", "hyper::client", Level::Warn, true},
        // prefix matches only on "::" boundaries
        FilterCase{"tollgate=info,warn", "tollgatex::a", Level::Info, false},
        FilterCase{"tollgate=debug,warn", "tollgate::api", Level::Debug, true},
        // more specific target beats the general one, in either order
        FilterCase{"tollgate=info,tollgate::vpn=debug", "tollgate::vpn::manager", Level::Debug, true},
        FilterCase{"tollgate::vpn=debug,tollgate=info", "tollgate::api::auth", Level::Debug, false},
        FilterCase{"tollgate=debug,tollgate::infra::http=off", "tollgate::infra::http", Level::Error, false},
        FilterCase{"TOLLGATE=INFO", "tollgate", Level::Info, false},  // targets are case-sensitive
        FilterCase{"tollgate=INFO", "tollgate", Level::Info, true},   // levels are not
        FilterCase{"error", "anything", Level::Error, true},
        FilterCase{"error", "anything", Level::Warn, false},
        FilterCase{" tollgate = trace ", "tollgate::x", Level::Debug, true}));

TEST(Filter, RejectsUnparsableDirectivesAndFallsBack) {
  for (const char* bad : {"", "tollgate=loud", "=info", "tollgate=info,what ever", ",,,"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
  ::setenv("QV_TEST_LOG_FILTER", "tollgate=shout", 1);
  Filter f = Filter::from_env("QV_TEST_LOG_FILTER", infra::log::kWindowDefault);
  EXPECT_TRUE(f.enabled("tollgate::vpn", Level::Info));
  EXPECT_FALSE(f.enabled("tollgate::vpn", Level::Debug));
  ::setenv("QV_TEST_LOG_FILTER", "tollgate=debug", 1);
  EXPECT_TRUE(Filter::from_env("QV_TEST_LOG_FILTER", infra::log::kWindowDefault)
                  .enabled("tollgate::vpn", Level::Debug));
}

TEST(Format, OneLinePerEventWithQuotedFields) {
  const std::string line = infra::log::format_event(
      Level::Info, "tollgate::vpn::manager", "vpn.connected",
      {{"server", "exit \"one\"\nsecond line"}, {"port", 51820}, {"ok", true}, {"delta", -3}});
  EXPECT_EQ(line,
            " INFO tollgate::vpn::manager: vpn.connected server=\"exit \\\"one\\\"\\nsecond line\" "
            "port=51820 ok=true delta=-3");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(infra::log::format_event(Level::Error, "t", "a\nb", {}), "ERROR t: a b");
}

// A field named after a credential does not compile; this documents the rule
// for the names that are allowed.
TEST(Format, OrdinaryFieldNamesAreAccepted) {
  constexpr infra::log::FieldName name("transaction");
  EXPECT_EQ(name.view(), "transaction");
}

}  // namespace
