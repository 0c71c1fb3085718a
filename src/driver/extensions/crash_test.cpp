/*
 * Kills a helper program partway through an extension install or update, then checks with the
 * in-process command that the store shows one whole version, or none after a first install. The
 * kill point travels to the child through the environment, and the child works on the same store
 * because it inherits the home folder set by the fixture. After a kill, the tests run status
 * before they look for leftover pointer files, because that next command is what clears them.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>

#include "driver/extensions/extension_test_support.hpp"
#include "driver/extensions/store.hpp"
#include "base/test_paths.hpp"

namespace quv::extensions {
namespace {

namespace stdfs = std::filesystem;
using testing::run_cli;

class Crashes : public testing::ExtensionStore {
 protected:
  // The update run by the crash program, dead at `point`.
  void crash_at(const std::string& point, const std::vector<std::string>& args) {
    ::setenv("QUV_EXTENSION_KILL_AT", point.c_str(), 1);
    // Arguments are wrapped in single quotes for the shell, so spaces in a path survive, but an
    // argument must not contain a single quote itself.
    std::string command = ::velmoran::test_support::binary_dir() + "/src/quv-extension-crash";
    for (const auto& arg : args) command += " '" + arg + "'";
    int status = 0;
    // The kill point is set only around this run; left in place, it would also be seen by the
    // commands that the test runs in its own process.
    velmoran::test_support::run_with_input(command + " 2>&1", "", status);
    ::unsetenv("QUV_EXTENSION_KILL_AT");
    // The command goes through a shell, so the kill can show in two ways: as the signal itself, or
    // as the shell's exit status for a killed child, 128 + 9 = 137.
    const bool killed = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                        (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
    ASSERT_TRUE(killed) << point << " status " << status;
  }
  boost::json::object status() { return boost::json::parse(run_cli({"status", "perception", "--json"}).out).as_object(); }
  bool leftovers() const {
    return stdfs::exists(root_ / "quv-perception/active.new.json") ||
           stdfs::exists(root_ / "quv-perception/active.backup.json");
  }
};

TEST_F(Crashes, TheNextCommandFindsAWholeVersionActive) {
  const auto first = make("1.0.0", 1);
  const auto second = make("1.1.0", 2);
  // The pointer rename decides the outcome: a kill up to backup-renamed must come back as 1.0.0,
  // and one from pointer-renamed on as 1.1.0.
  struct Point {
    std::string name;
    std::string active_after;
  } points[] = {
      {"version-placed", "1.0.0"},  {"candidate-written", "1.0.0"}, {"backup-renamed", "1.0.0"},
      {"pointer-renamed", "1.1.0"}, {"activated", "1.1.0"},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    // Starts the round with trust at catalog 0 again, not at the 2 that the round before ended
    // with.
    reset_store();
    ASSERT_EQ(run_cli({"install", "perception", "--catalog", first.string()}).status, 0);
    crash_at(point.name, {"update", "perception", "--catalog", second.string()});
    const auto row = status();
    EXPECT_EQ(row.at("healthy"), true) << row.at("detail");
    EXPECT_EQ(row.at("active_version").as_string(), point.active_after);
    EXPECT_FALSE(leftovers());
    // The interrupted update completes; once its version is active the
    // same catalog is refused (its ledger entry was never written).
    auto again = run_cli({"update", "perception", "--catalog", second.string()});
    if (point.active_after == "1.0.0") {
      EXPECT_EQ(again.status, 0) << again.err;
    } else {
      EXPECT_EQ(again.status, 1);
      EXPECT_TRUE(again.err.ends_with("install from a catalog newer than version 2 once one is published\n")) << again.err;
    }
    EXPECT_EQ(status().at("active_version").as_string(), "1.1.0");
    // Trust came forward to the catalog the active version was installed from.
    EXPECT_TRUE(testing::read_all(root_ / ".publisher-trust.json").find("\"highest_catalog_version\": 2") !=
                std::string::npos);
  }
}

TEST_F(Crashes, AFirstInstallCutShortLeavesNothingActive) {
  const auto first = make("1.0.0", 1);
  // With no earlier version to fall back on, the candidate pointer must be dropped, not completed,
  // and a plain install must then work.
  crash_at("candidate-written", {"install", "perception", "--catalog", first.string()});
  EXPECT_TRUE(stdfs::exists(root_ / "quv-perception/active.new.json"));
  EXPECT_EQ(status().at("detail"), "not installed (healthy)");
  EXPECT_FALSE(leftovers());
  EXPECT_EQ(run_cli({"install", "perception", "--catalog", first.string()}).status, 0);
}

}  // namespace
}  // namespace quv::extensions
