#pragma once

// A temporary tree with links for path tests: real/sub, real/file.txt,
// linked -> real, dangling -> nowhere, file_link -> real/file.txt.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/test_support.hpp"

namespace quv::authorization::testing {

struct LinkTree {
  velmoran::test_support::TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();  // resolved
  LinkTree() {
    namespace stdfs = std::filesystem;
    stdfs::create_directories(dir.path() / "real" / "sub");
    std::ofstream(dir.path() / "real" / "file.txt") << "x";
    stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    stdfs::create_symlink(dir.path() / "real" / "file.txt", dir.path() / "file_link");
  }
  // A path below the tree as written, unresolved.
  [[nodiscard]] std::string at(std::string_view rel) const { return dir.path().string() + "/" + std::string(rel); }
};

}  // namespace quv::authorization::testing
