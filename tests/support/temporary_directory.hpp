// A directory of a test's own, removed with everything in it on every way out.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vellorin::testing {

class TemporaryDirectory {
 public:
  TemporaryDirectory() : TemporaryDirectory((std::filesystem::temp_directory_path() / "vellorin-test-XXXXXX").string()) {}
  // `pattern` ends in XXXXXX, as mkdtemp's does: a short one under /tmp keeps
  // a socket's path inside within sun_path's 108 bytes, whatever TMPDIR says.
  explicit TemporaryDirectory(std::string pattern) {
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }
  // Creates a one-line file of that name, or writes it anew.
  void create(const std::string& name) const { std::ofstream(path_ / name).put('\n'); }

 private:
  std::filesystem::path path_;
};

}  // namespace vellorin::testing
