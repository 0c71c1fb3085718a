#include "base/platform_user.hpp"

#include <sys/fsuid.h>
#include <sys/stat.h>

#include <string_view>

namespace velmoran::platform {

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
