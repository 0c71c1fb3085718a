#pragma once

// Real git repositories in temporary folders, with a private git
// configuration so commits work anywhere, and the jj stand-in of
// tests/fixtures/fake_jj put first on PATH on request.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.hpp"
#include "service/vcs/runner.hpp"

namespace velmoran::service::vcs::testing {

namespace fs = std::filesystem;

// Repositories under `root`, which the sandbox owns.
class VcsSandbox {
 public:
  void set_up_vcs(const fs::path& root) {
    root_ = root;
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "gitconfig") << "[user]\n\tname = Test\n\temail = test@example.invalid\n"
                                       << "[init]\n\tdefaultBranch = main\n";
    ::setenv("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  }
  void tear_down_vcs() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("FAKE_JJ_LOG");
    fs::remove_all(root_);
  }

  // A folder of its own under the test's temporary root.
  fs::path dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }

  std::string git(const fs::path& folder, const std::vector<std::string>& args) {
    auto out = run_vcs("git", folder, args);
    EXPECT_TRUE(out) << out.error().full();
    return out.value_or("");
  }

  // A git repository with one commit on main.
  fs::path git_repo(const std::string& name) {
    auto repo = dir(name);
    git(repo, {"init", "-q"});
    std::ofstream(repo / "README") << "hello\n";
    git(repo, {"add", "README"});
    git(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }

  // A folder the jj stand-in treats as a repository.
  fs::path jj_repo(const std::string& name) {
    auto repo = dir(name);
    fs::create_directories(repo / ".jj");
    return repo;
  }
  void mark(const fs::path& repo, const std::string& marker, const std::string& text = "") {
    std::ofstream(repo / ".jj" / marker) << text;
  }

  void use_fake_jj() {
    fs::create_symlink(::velmoran::test_support::source_dir() + "/tests/fixtures/fake_jj", root_ / "bin" / "jj");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_JJ_LOG", (root_ / "jj.log").c_str(), 1);
  }
  // The argument vectors jj was called with, each joined by tabs.
  std::vector<std::string> jj_calls() {
    std::ifstream in(root_ / "jj.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_;
  std::string saved_path_;
};

// A fresh folder each, so that two runs of one test never share a repository.
class VcsTest : public ::testing::Test, public VcsSandbox {
 protected:
  void SetUp() override { set_up_vcs(temp_.path()); }
  void TearDown() override { tear_down_vcs(); }

 private:
  test_support::TempDir temp_{"vcs-XXXXXX"};
};

}  // namespace velmoran::service::vcs::testing
