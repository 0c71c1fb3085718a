/*
 * Reads, replaces and backs up configuration files, and stamps the time in UTC. Replacing and
 * backing up first resolve the path through its links, so the link stays and the file behind it is
 * what gets written or copied. Failures come back as SetupError values that carry a path, not as
 * exceptions of this code's own. A backup is a separate call: replacing a file does not make one.
 */
#include "driver/agent_setup/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace quv::agent_setup {

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

// Milliseconds are cut to whole seconds, so two calls within one second give the same text;
// backup_config_file needs its counter for that reason. Both formats used here give 20 characters
// or fewer for a four-digit year, which fits the buffer.
std::string utc(const char* format) {
  const std::time_t now = static_cast<std::time_t>(velmoran::time::wall_ms() / 1000);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}


}  // namespace

std::string backup_stamp() { return utc("%Y%m%dT%H%M%SZ"); }
std::string rfc3339_now() { return utc("%Y-%m-%dT%H:%M:%SZ"); }

stdfs::path resolve_symlink_chain(const stdfs::path& path) {
  stdfs::path current = path;
  for (int step = 0; step < 16; ++step) {
    std::error_code ec;
    const stdfs::path target = stdfs::read_symlink(current, ec);
    // read_symlink fails on a plain file and on a missing path alike, and either ends the walk. A
    // dangling link therefore resolves to the missing file it names.
    if (ec) break;
    if (target.is_absolute()) {
      current = target;
    } else if (current.has_parent_path()) {
      // A relative target counts from the folder of the link, not from the working folder:
      // "home/c" linking to "../x/c" becomes "home/../x/c".
      current = current.parent_path() / target;
    } else {
      current = target;
    }
  }
  return current;
}

SetupResult<void> replace_file_atomically(const stdfs::path& path, std::string_view bytes) {
  const stdfs::path target = resolve_symlink_chain(path);
  stdfs::path folder = target.parent_path();
  // A bare file name has no parent path, and an empty folder could not be created or named in an
  // error.
  if (folder.empty()) folder = ".";
  if (auto made = velmoran::fs::create_directories(folder, 0700); !made) {
    return refuse(SetupError::io(folder, made.error().innermost()));
  }
  // The file keeps its permission bits (claude's and codex's are 0600); a
  // new one is private.
  velmoran::fs::WriteMode mode{0600, 0700};
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0) mode.file = st.st_mode & 0777;
  if (auto written = velmoran::fs::write_file_atomically(target, bytes, mode); !written) {
    return refuse(SetupError::io(target, written.error().innermost()));
  }
  return {};
}

SetupResult<std::string> read_config_text(const stdfs::path& path) {
  auto read = velmoran::fs::read_file(path);
  if (!read) return refuse(SetupError::io(path, read.error().innermost()));
  // The result has two layers: the outer one fails on a read error, the inner one is empty when
  // there is no file, which counts as empty text here.
  if (!*read) return std::string();
  if (!velmoran::text::is_valid_utf8(**read)) return refuse(SetupError::unchanged(path, "not UTF-8 text"));
  return std::move(**read);
}

SetupResult<std::optional<stdfs::path>> backup_config_file(const stdfs::path& path) {
  const stdfs::path target = resolve_symlink_chain(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<stdfs::path>{};
  const std::string stamp = backup_stamp();
  const std::string file = velmoran::text::lossy_utf8(target.filename().string());
  const stdfs::path folder = target.parent_path();
  // Taken by an exclusive create, so a backup never lands on another.
  for (int counter = 0; counter < 1000; ++counter) {
    // The stamp is fixed before the loop, so the names tried are the plain one, then "-1" up to
    // "-999".
    const std::string name = file + ".quv-backup-" + stamp + (counter ? "-" + std::to_string(counter) : "");
    const stdfs::path candidate = folder / name;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return refuse(SetupError::io(target, system_text(errno)));
    }
    velmoran::proc::Fd out(fd);
    auto bytes = velmoran::fs::read_file(target);
    if (!bytes || !*bytes) {
      ::unlink(candidate.c_str());
      return refuse(SetupError::io(target, bytes ? system_text(ENOENT) : bytes.error().innermost()));
    }
    ::fchmod(out.get(), st.st_mode & 0777);
    if (auto w = velmoran::fs::write_all(out.get(), **bytes); !w || ::fsync(out.get()) != 0) {
      ::unlink(candidate.c_str());
      return refuse(SetupError::io(target, w ? system_text(errno) : w.error().innermost()));
    }
    return std::optional<stdfs::path>(candidate);
  }
  return refuse(SetupError::unchanged(target, "no free backup name; remove old backups"));
}

}  // namespace quv::agent_setup
