#include "base/platform_user.hpp"

#include <sys/fsuid.h>
#include <sys/stat.h>

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace velmoran::platform {

namespace {

std::optional<std::uint32_t> id_number(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::uint32_t n = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::optional<UserIds>> invoking_user(uid_t euid, const char* sudo_uid, const char* sudo_gid,
                                             const char* pkexec_uid) {
  if (euid != 0) return std::nullopt;
  if ((sudo_uid && *sudo_uid) || (sudo_gid && *sudo_gid)) {
    const auto uid = id_number(sudo_uid);
    const auto gid = id_number(sudo_gid);
    if (!uid || !gid) return fail("SUDO_UID and SUDO_GID must both be numbers");
    if (*uid == 0) return std::nullopt;
    if (*gid == 0) return fail("SUDO_GID names the root group");
    return UserIds{*uid, *gid};
  }
  if (pkexec_uid && *pkexec_uid) {
    const auto uid = id_number(pkexec_uid);
    if (!uid) return fail("PKEXEC_UID must be a number");
    if (*uid == 0) return std::nullopt;
    const auto gid = primary_group(*uid);
    if (!gid) return fail(fmt::format("user {} has no entry in the user database", *uid));
    if (*gid == 0) return fail("the user's primary group is the root group");
    return UserIds{*uid, *gid};
  }
  return std::nullopt;
}

Result<std::optional<UserIds>> invoking_user() {
  return invoking_user(::geteuid(), std::getenv("SUDO_UID"), std::getenv("SUDO_GID"), std::getenv("PKEXEC_UID"));
}

std::optional<std::filesystem::path> owned_folder(const char* path, uid_t uid) {
  if (path == nullptr || *path != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
  return std::filesystem::path(path);
}

std::vector<std::string> environment_for_user(std::vector<std::string> env, UserIds user) {
  // Folders as the user reaches them: one it cannot enter is none of its.
  const FileAccessOf as_user(user);
  std::erase_if(env, [&](const std::string& entry) {
    const auto equals = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, equals);
    if (name == "HOME" || name == "USER" || name == "LOGNAME") return true;
    const bool folder =
        name == "XDG_RUNTIME_DIR" || name == "TMPDIR" || (name.starts_with("XDG_") && name.ends_with("_HOME"));
    return folder && (equals == std::string::npos || !owned_folder(entry.c_str() + equals + 1, user.uid));
  });
  if (auto home = home_of(user.uid)) env.push_back("HOME=" + home->string());
  const std::string name = user_name(user.uid);
  env.push_back("USER=" + name);
  env.push_back("LOGNAME=" + name);
  return env;
}

FileAccessOf::FileAccessOf(std::optional<UserIds> user) {
  if (!user) return;
  // Changing it back needs no file rights: the right to set ids stays.
  const auto uid = static_cast<uid_t>(::setfsuid(user->uid));
  const auto gid = static_cast<gid_t>(::setfsgid(user->gid));
  previous_ = UserIds{uid, gid};
}

FileAccessOf::~FileAccessOf() {
  if (!previous_) return;
  ::setfsgid(previous_->gid);
  ::setfsuid(previous_->uid);
}

}  // namespace velmoran::platform
