#include "base/platform_user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/test_support.hpp"

namespace velmoran::platform {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr uid_t kStranger = 65533;

TEST(InvokingUser, IsWhoeverRootActsForThroughSudoOrPkexec) {
  struct Case {
    uid_t euid;
    const char* sudo_uid;
    const char* sudo_gid;
    const char* pkexec_uid;
    std::optional<UserIds> want;
    bool error = false;
  };
  const Case cases[] = {
      {1000, "1000", "1000", nullptr, std::nullopt},
      {0, nullptr, nullptr, nullptr, std::nullopt},
      {0, "0", "0", nullptr, std::nullopt},
      {0, "65534", "65534", nullptr, UserIds{65534, 65534}},
      {0, "1000", nullptr, nullptr, std::nullopt, true},
      {0, "10x", "10", nullptr, std::nullopt, true},
      {0, "1000", "0", nullptr, std::nullopt, true},
      {0, nullptr, nullptr, "0", std::nullopt},
      {0, nullptr, nullptr, "abc", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto got = invoking_user(c.euid, c.sudo_uid, c.sudo_gid, c.pkexec_uid);
    ASSERT_EQ(got.has_value(), !c.error) << (c.sudo_uid ? c.sudo_uid : "-");
    if (got) {
      ASSERT_EQ(got->has_value(), c.want.has_value()) << (c.sudo_uid ? c.sudo_uid : "-");
      if (c.want) {
        EXPECT_EQ((*got)->uid, c.want->uid);
        EXPECT_EQ((*got)->gid, c.want->gid);
      }
    }
  }
  auto nobody = invoking_user(0, nullptr, nullptr, "65534");
  ASSERT_TRUE(nobody);
  ASSERT_TRUE(*nobody);
  EXPECT_EQ((*nobody)->uid, 65534u);
}

TEST(EnvironmentForUser, TheUsersHomeAndOnlyTheFoldersItOwnsAndReaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  test_support::TempDir place;
  ::chmod(place.path().c_str(), 0711);
  {
    const FileAccessOf as_user(UserIds{kUser, kUser});
    if (::faccessat(AT_FDCWD, place.path().c_str(), X_OK, AT_EACCESS) != 0) {
      GTEST_SKIP() << "the temporary folder is root's alone";
    }
  }
  const auto folder = [&](const std::string& name, uid_t owner) {
    return test_support::folder_owned_by(place.path(), name, owner, kUser);
  };
  const auto users = folder("users", kUser);
  const auto roots = folder("roots", 0);
  const auto strangers = folder("strangers", kStranger);
  stdfs::create_directory_symlink(users, place.path() / "link");
  // The user's own folder, behind one only root may enter.
  const auto closed = folder("closed/users", kUser);
  ::chmod((place.path() / "closed").c_str(), 0700);

  const auto home = home_of(kUser);
  ASSERT_TRUE(home);
  const std::string name = user_name(kUser);
  auto env = environment_for_user({"HOME=/root", "USER=root", "LOGNAME=root", "DISPLAY=:5",
                                   "XDG_DATA_DIRS=/usr/share", "XDG_CONFIG_HOME=" + users, "XDG_CACHE_HOME=" + roots,
                                   "XDG_STATE_HOME=" + strangers, "XDG_DATA_HOME=" + (place.path() / "link").string(),
                                   "XDG_RUNTIME_DIR=" + closed, "TMPDIR=" + users, "XDG_BIN_HOME=users"},
                                  {kUser, kUser});
  std::sort(env.begin(), env.end());
  std::vector<std::string> expected{"DISPLAY=:5", "HOME=" + home->string(), "LOGNAME=" + name,
                                    "TMPDIR=" + users, "USER=" + name, "XDG_CONFIG_HOME=" + users,
                                    "XDG_DATA_DIRS=/usr/share"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(env, expected);
  // The thread reaches files as itself again.
  EXPECT_EQ(::faccessat(AT_FDCWD, (place.path() / "closed").c_str(), W_OK, AT_EACCESS), 0);
}

}  // namespace
}  // namespace velmoran::platform
