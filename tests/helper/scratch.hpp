// A private scratch directory for the helper tests, removed afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvhelper {

// Creates a uniquely named directory under QV_TEST_TMP, or else the system temporary directory,
// restricted to its owner. It is removed with all its contents on destruction. Copying is deleted
// so only one object ever removes it.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("QV_TEST_TMP");
    std::filesystem::path root = base != nullptr ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string pattern = (root / "helper-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's mutable buffer.
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0700);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Overwrites the file in binary mode so text is stored byte for byte, then returns its full
  // path.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qvhelper
