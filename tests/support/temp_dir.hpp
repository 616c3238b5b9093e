// A fresh directory for one test under QV_TEST_TMP (ctest sets it to the
// build tree), or /tmp; the caller removes it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

// "{root}/{tag}-XXXXXX" made unique; empty when it cannot be created.
inline std::filesystem::path make_temp_dir(const char* tag) {
  const char* base = std::getenv("QV_TEST_TMP");
  std::filesystem::path root = base ? base : "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::string pattern = (root / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace testsupport
