#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/ids.hpp"

namespace velmoran::fs {

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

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
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_with(Error(system_text(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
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

}  // namespace velmoran::fs
