// The main of every gtest program: each run gets a HOME and XDG folders of
// its own, removed at its end, and the driver's telemetry and update checks
// off, so no test reads or writes the user's own settings or reports to
// anyone. A test that checks those sets its own state over this one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kRootVariable = "VELMORAN_TEST_ROOT";

// A test that runs this program again (a death test's child, a launcher it
// kills) shares the folder of the run that started it, which removes it:
// the child may end without running its own clean-up.
bool inherited_root() {
  const char* root = std::getenv(kRootVariable);
  struct stat info {};
  return root != nullptr && *root == '/' && ::lstat(root, &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid();
}

stdfs::path own_home() {
  std::string templ = (stdfs::temp_directory_path() / "velmoran-home-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  const stdfs::path root = templ;
  std::error_code ec;
  stdfs::create_directory(root / "home", ec);
  stdfs::create_directory(root / "run", ec);
  stdfs::permissions(root / "run", stdfs::perms::owner_all, ec);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv(kRootVariable, root.c_str(), 1);
  // The other XDG folders then lie under HOME, and follow a test's own HOME.
  for (const char* folder : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    ::unsetenv(folder);
  }
  // GL (a browser's, under Xvfb) finds its shader cache by the password
  // file's home, not by HOME: it keeps none.
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  // Rust peers build with Debian's compiler: a toolchain manager's shim on
  // PATH would look for its toolchains under the HOME above.
  if (stdfs::exists("/usr/bin/rustc")) ::setenv("RUSTC", "/usr/bin/rustc", 1);
  ::setenv("DO_NOT_TRACK", "1", 1);
  ::setenv("QUV_DRIVER_RS_UPDATE_CHECK", "0", 1);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A death test forks: in the fast style the child copies a lock some
  // earlier test's thread may hold and never returns.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (inherited_root()) return RUN_ALL_TESTS();
  const stdfs::path root = own_home();
  if (root.empty()) {
    std::perror("cannot make the tests' own home folder");
    return 1;
  }
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return status;
}
