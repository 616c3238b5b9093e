#include "infra/runtime.hpp"

#include <gtest/gtest.h>

namespace rt = infra::rt;

TEST(Runtime, Builds) {
  auto runtime = rt::Runtime::build({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime.has_value());
}
