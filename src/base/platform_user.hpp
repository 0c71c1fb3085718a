#pragma once

// Acting for another user from root: a thread that reaches files as that
// user does, and the environment a program run as that user gets from ours.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/platform.hpp"

namespace velmoran::platform {

// The user a root process acts for: whoever ran sudo (SUDO_UID and SUDO_GID)
// or pkexec (PKEXEC_UID, with that user's primary group). None when the
// process is not root or they name root; an error when they cannot be read
// or name the root group.
Result<std::optional<UserIds>> invoking_user(uid_t euid, const char* sudo_uid, const char* sudo_gid,
                                             const char* pkexec_uid);
Result<std::optional<UserIds>> invoking_user();

// The absolute folder `path` names, when it is a real directory (not a link)
// that `uid` owns.
std::optional<std::filesystem::path> owned_folder(const char* path, uid_t uid);

// Our environment as a program run as `user` gets it: the user's HOME, USER
// and LOGNAME from the user database, and of the folders it names
// (XDG_*_HOME, XDG_RUNTIME_DIR, TMPDIR) only those the user owns and can
// reach. Everything else stays.
std::vector<std::string> environment_for_user(std::vector<std::string> env, UserIds user);

// While it lives, this thread's file access is that of the user (none:
// unchanged): what it makes is the user's, and it reaches nothing the user
// could not.
class FileAccessOf {
 public:
  explicit FileAccessOf(std::optional<UserIds> user);
  ~FileAccessOf();
  FileAccessOf(const FileAccessOf&) = delete;
  FileAccessOf& operator=(const FileAccessOf&) = delete;

 private:
  std::optional<UserIds> previous_;
};

}  // namespace velmoran::platform
