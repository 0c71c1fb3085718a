#pragma once

// The fixture worker of tests/perception_worker in a folder of the test's
// own that any user may run (the suites also run as nobody), and a count
// of the test's worker processes still alive.

#include <sys/stat.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include "base/test_paths.hpp"

namespace quv::perception::testing {

class FixtureScratch {
 public:
  // A death test's child runs the test again from its start: it takes the
  // folder its parent made, and ends without removing it, which the parent
  // does; a folder of its own would be left behind, and what it leaves in
  // the folder would not be where the parent looks.
  FixtureScratch() {
    if (const char* parent = ::getenv(kInherited)) {
      root_ = parent;
      owned_ = false;
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quv-perception-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);
    std::filesystem::create_directory(root_ / "bin");
    std::filesystem::copy_file(std::filesystem::path(::velmoran::test_support::binary_dir()) / "tests/quv_perception_fixture_worker",
                               worker());
    ::chmod((root_ / "bin").c_str(), 0755);
    ::chmod(worker().c_str(), 0755);
    ::setenv(kInherited, root_.c_str(), 1);
  }
  ~FixtureScratch() {
    if (!owned_) return;
    ::unsetenv(kInherited);
    std::filesystem::remove_all(root_);
  }
  FixtureScratch(const FixtureScratch&) = delete;
  FixtureScratch& operator=(const FixtureScratch&) = delete;
  [[nodiscard]] std::filesystem::path worker() const { return root_ / "bin/fixture_worker"; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  static constexpr const char* kInherited = "QUV_PERCEPTION_TEST_SCRATCH";
  std::filesystem::path root_;
  bool owned_ = true;
};

// Processes whose command line names `needle` (a scratch folder is unique
// to one test) and `mode`.
inline std::size_t processes_naming(const std::string& needle, const std::string& mode) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string text;
    try {
      std::ifstream cmdline(entry.path() / "cmdline");
      text.assign(std::istreambuf_iterator<char>(cmdline), {});
    } catch (const std::exception&) {
      continue;  // gone while read
    }
    if (text.find(needle) != std::string::npos && text.find(mode) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace quv::perception::testing
