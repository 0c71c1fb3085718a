#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/ids.hpp"

namespace velmoran::fs {

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

std::string fmt_mode(std::string_view what, mode_t mode) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04o", static_cast<unsigned>(mode & 07777));
  return std::string(what) + " (mode " + digits + ")";
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void sync_directory(const stdfs::path& dir) {
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);  // best effort: the rename itself is done
}

}  // namespace

stdfs::path resolve_links(const stdfs::path& path) {
  stdfs::path current = path;
  for (int i = 0; i < 40; ++i) {
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(current, ec);
    if (ec) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

std::string shown_path(const stdfs::path& path, const stdfs::path& target) {
  if (path == target) return path.string();
  return path.string() + " (a link to " + target.string() + ")";
}

Result<void> create_directories(const stdfs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(system_error("create " + dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_directories(dir.parent_path(), mode); !up) return up;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(system_error("create " + dir.string(), errno));
  }
  return {};
}

Result<void> write_file_atomically(const stdfs::path& path, std::string_view bytes,
                                   WriteMode mode) {
  const stdfs::path target = resolve_links(path);
  const std::string context = "write " + shown_path(path, target);
  // A name of its own, so two writers of one file never share a temporary.
  std::string suffix = ids::uuid_v4();
  std::erase(suffix, '-');
  const stdfs::path temporary = target.string() + "." + suffix.substr(0, 16) + ".part";
  bool made = false;
  auto fail_with = [&](Error e) -> Result<void> {
    if (made) ::unlink(temporary.c_str());
    return std::unexpected(std::move(e).context(context));
  };

  if (auto made = create_directories(target.parent_path(), mode.dirs); !made) {
    return fail_with(std::move(made.error()));
  }
  {
    Fd f{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.file)};
    if (f.fd < 0) return fail_with(Error(system_text(errno)));
    made = true;
    // The umask may have taken bits that the mode asks for.
    if (::fchmod(f.fd, mode.file) != 0) return fail_with(Error(system_text(errno)));
    if (auto written = write_all(f.fd, bytes); !written) return fail_with(std::move(written.error()));
    if (::fsync(f.fd) != 0) return fail_with(Error(system_text(errno)));
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return fail_with(Error(system_text(errno)));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail_with(Error(system_text(errno)));
  sync_directory(target.parent_path());
  return {};
}

Result<std::optional<std::string>> read_file(const stdfs::path& path) {
  auto failed = [&](int err) -> Result<std::optional<std::string>> {
    return std::unexpected(system_error("read " + shown_path(path, resolve_links(path)), err));
  };
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failed(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<void> remove_file(const stdfs::path& path) {
  const stdfs::path target = resolve_links(path);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_error("remove " + shown_path(path, target), errno));
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Mode 0600 and no access list beyond it. Only the owner (or root) may do
// either; for anyone else the check that follows names the real fault.
void make_private(int fd) {
  ::fchmod(fd, 0600);
  ::fremovexattr(fd, kAccessAcl);  // absent, or a file system without them
}

}  // namespace

Result<void> check_private_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  if ((st.st_mode & 077) != 0) return fail(fmt_mode("open to other users", st.st_mode));
  ssize_t acl = ::fgetxattr(fd, kAccessAcl, nullptr, 0);
  if (acl >= 0) return fail("has an extended access list");
  if (errno != ENODATA && errno != ENOTSUP) return fail(system_text(errno));
  return {};
}

Result<proc::Fd> open_private_file(const stdfs::path& path, PrivateAccess access) {
  if (auto made = create_directories(path.parent_path(), 0700); !made) return std::unexpected(made.error());
  int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  switch (access) {
    case PrivateAccess::append: flags |= O_WRONLY | O_APPEND; break;
    case PrivateAccess::replace: flags |= O_WRONLY; break;
    case PrivateAccess::read_write: flags |= O_RDWR; break;
  }
  // O_NONBLOCK keeps a FIFO put in its place from holding the open; the
  // check refuses it, and a regular file ignores the flag.
  proc::Fd fd(::open(path.c_str(), flags | O_NONBLOCK, 0600));
  if (!fd) return fail(system_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) make_private(fd.get());
  if (auto checked = check_private_file(fd.get()); !checked) return std::unexpected(checked.error());
  if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0) return fail(system_text(errno));
  if (access == PrivateAccess::replace && ::ftruncate(fd.get(), 0) != 0) return fail(system_text(errno));
  return fd;
}

Result<void> write_private_file(const stdfs::path& path, std::string_view bytes) {
  auto fd = open_private_file(path, PrivateAccess::replace);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_all(fd->get(), bytes); !written) return written;
  if (::close(fd->release()) != 0) return fail(system_text(errno));
  return {};
}

}  // namespace velmoran::fs
