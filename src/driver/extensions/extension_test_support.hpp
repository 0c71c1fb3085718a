#pragma once

// A store in a fresh folder whose publisher trust names a key made for the
// test, extensions built by extension_fixture.py, and the `extension`
// command run in this process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.hpp"
#include "driver/extensions/cli.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/signing_test_support.hpp"
#include "driver/extensions/trust.hpp"

namespace quv::extensions::testing {

struct CliRun {
  int status = 0;
  std::string out;
  std::string err;
};

inline CliRun run_cli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_extension_cli(args, out, err);
  return {status, out.str(), err.str()};
}

class ExtensionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUV_DRIVER_RS_HOME", (tmp_.path() / "home").c_str(), 1);
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    root_ = tmp_.path() / "home" / "extensions";
    work_ = tmp_.path() / "work";
    std::filesystem::create_directories(work_);
    key_ = TestKey::make(tmp_.path(), "publisher");
    reset_store();
  }
  // An empty store that trusts the test's key.
  void reset_store() {
    std::filesystem::remove_all(root_);
    auto lease = acquire_extension_acl_lease(root_, "quv-perception");
    ASSERT_TRUE(lease) << lease.error().full();
    const PublisherTrust trust{1, "quv", 1, 0, key_.publisher_key("quv-test", 1'700'000'000, 4'100'000'000), std::nullopt};
    ASSERT_TRUE(write_publisher_trust(lease->root.get(), trust));
  }
  void TearDown() override {
    ::unsetenv("QUV_DRIVER_RS_HOME");
    ::unsetenv("TMPDIR");
  }

  // Builds version `version` as catalog `catalog` (signed); extra fixture
  // arguments after. The catalog's path.
  std::filesystem::path make(const std::string& version, int catalog, const std::string& extra = "") {
    const auto out = work_ / ("c" + std::to_string(catalog));
    std::filesystem::create_directories(out);
    run("python3 " + ::velmoran::test_support::source_dir() + "/src/driver/extensions/extension_fixture.py " + out.string() + " --version " +
        version + " --catalog-version " + std::to_string(catalog) + " --key " + key_.pem.string() + " " + extra);
    return out / ("catalog-" + std::to_string(catalog) + ".json");
  }

  velmoran::test_support::TempDir tmp_;
  std::filesystem::path root_;
  std::filesystem::path work_;
  TestKey key_;
};

}  // namespace quv::extensions::testing
