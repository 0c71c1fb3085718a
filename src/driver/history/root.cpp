/*
 * Decides whether a folder may serve as a history root and reads or replaces the small files in
 * it. Writers and the lock go through one checked open, which walks the path, checks ownership,
 * creates or compares the marker and then vets the entries; later steps work relative to the
 * descriptor it returns. The two readers open the folder directly and answer with the disabled
 * state when anything is off. A second group of functions compares canonical paths to tell whether
 * this process, or a peer, runs the installed program.
 */
#include "driver/history/root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace quv::history {

namespace {

using velmoran::proc::Fd;
// The shared answer for a root that fails a check, whichever check it was. A lock held by someone
// else is told apart as writer_stopped.
const HistoryFailure kUnavailable(HealthCategory::storage_unavailable);

// An empty variable counts as unset, so a blank QUV_DRIVER_HOME falls through to the next choice
// instead of giving a relative path.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// No link anywhere on the way; paths not there yet are skipped.
bool no_links_on_way(const stdfs::path& root) {
  // For /a/b this looks at /a/b, /a and /, and stops at / because it is its own parent.
  for (stdfs::path p = root;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Other errors, such as a folder that may not be searched, leave it unknown whether a link
      // is there, so they refuse the path.
      if (errno != ENOENT && errno != ENOTDIR) return false;
    } else if (S_ISLNK(st.st_mode)) {
      return false;
    }
    if (p == p.parent_path()) return true;
  }
}

// Owned by this user, and nobody else may write to it.
bool private_to_user(int fd, bool directory) {
  // Asks the open descriptor, not the path, so the answer holds for the very object the caller
  // goes on to use.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // 022 covers the write bits of group and others: mode 0755 passes, 0775 does not. Read access
  // for others is accepted.
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Returns the whole file or nothing. `missing` turns true only when the open reports ENOENT, which
// lets the root check tell an absent marker from one that is unreadable or too large.
std::optional<std::string> read_small(int dir, std::string_view name, std::size_t max, bool& missing) {
  missing = false;
  // Non-blocking, so a FIFO in the file's place is refused below instead of
  // waiting for a writer that never comes.
  auto fd = velmoran::fs::open_beneath(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    missing = fd.error() == ENOENT;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max) {
    return std::nullopt;
  }
  // One byte more than allowed, so a file that grows after the size check is noticed. With a limit
  // of 20, a 21st byte makes got exceed max and the read is refused. It also leaves room for the
  // final read that returns 0 at the end of the file.
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > max) return std::nullopt;
  }
  out.resize(got);
  return out;
}

bool marker_file_ok(int root_fd) {
  bool missing = false;
  // The limit is the exact length of the marker text, so a longer file is refused by size before
  // its content is compared.
  auto content = read_small(root_fd, kRootMarker, kRootMarkerContent.size(), missing);
  return content && *content == kRootMarkerContent;
}

bool has_extension_cborseq(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension: "1.cborseq" passes, ".cborseq" and
  // "old.cborseq.bak" do not. std::filesystem's extension(), which the purge uses, draws the same
  // line.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "cborseq";
}

bool regular_entry(int dir, const char* name) {
  struct stat st {};
  // Without following links, a link to a regular file is reported as a link and so fails.
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Calls `each` for every entry but "." and ".."; false when the folder
// cannot be read or `each` refuses one.
template <class F>
bool for_each_entry(int dir_fd, F&& each) {
  // closedir closes the descriptor it was given, so the walk uses a duplicate and the caller's
  // stays open. The two share one read position, hence the rewind: without it a second walk over
  // the same descriptor would start where the first ended and see an empty folder.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  ::rewinddir(d);
  bool ok = true;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each callback, whose own system calls may have set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!each(::dirfd(d), e->d_name)) {
      ok = false;
      break;
    }
    errno = 0;
  }
  if (ok && errno != 0) ok = false;
  ::closedir(d);
  return ok;
}

// An allow list: an unknown name, a link or a known name of the wrong type refuses the whole root.
// ChunkEntries::any relaxes only the contents of "chunks", which must still be a real folder that
// can be opened.
bool root_entries_ok(int root_fd, ChunkEntries chunk_entries) {
  bool marker_seen = false;
  const bool ok = for_each_entry(root_fd, [&](int dir, const char* raw) {
    const std::string_view name = raw;
    if (!velmoran::text::is_valid_utf8(name)) return false;
    struct stat st {};
    if (::fstatat(dir, raw, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return false;
    if (name == "chunks") {
      if (!S_ISDIR(st.st_mode)) return false;
      auto chunks = velmoran::fs::open_beneath(dir, name, O_RDONLY | O_DIRECTORY);
      if (!chunks) return false;
      if (chunk_entries == ChunkEntries::any) return true;
      return for_each_entry(chunks->get(), [](int cdir, const char* file) {
        return has_extension_cborseq(file) && regular_entry(cdir, file);
      });
    }
    if (name == kRootMarker) {
      // The result is kept as well as returned, because a walk that meets no marker at all would
      // otherwise end in success.
      marker_seen = S_ISREG(st.st_mode) && marker_file_ok(dir);
      return marker_seen;
    }
    for (std::string_view known : {"state.json", "state.json.tmp", "admission.json", "admission.json.tmp",
                                   "writer.lock"}) {
      if (name == known) return S_ISREG(st.st_mode);
    }
    return false;
  });
  return ok && marker_seen;
}

// The root opened after every check, or none.
std::optional<Fd> open_checked_root(const stdfs::path& root, ChunkEntries chunks = ChunkEntries::sealed_only) {
  // The upward walk needs an absolute path to reach the top, so that is tested first.
  if (!root.is_absolute() || !no_links_on_way(root)) return std::nullopt;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::nullopt;
    if (!velmoran::fs::create_directories(root, 0700)) return std::nullopt;
    // The first walk skipped the folders that did not exist yet, so the way is walked again now
    // that they do.
    if (!no_links_on_way(root)) return std::nullopt;
  }
  // The parent must be private too: whoever can write to it could rename the root away and put
  // another in its place.
  Fd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent || !private_to_user(parent.get(), true)) return std::nullopt;
  // Opened relative to the parent just checked, so a path swapped in between cannot lead to a
  // different parent.
  auto fd = velmoran::fs::open_beneath(parent.get(), root.filename().string(), O_RDONLY | O_DIRECTORY);
  if (!fd || !private_to_user(fd->get(), true)) return std::nullopt;
  bool missing = false;
  auto marker = read_small(fd->get(), kRootMarker, kRootMarkerContent.size(), missing);
  if (!marker && missing) {
    // Only an empty folder is adopted.
    bool empty = true;
    // The callback clears `empty` and stops at the first entry. A false result therefore means
    // either an entry or a failed read, and both refuse the folder.
    const bool read = for_each_entry(fd->get(), [&](int, const char*) { return empty = false; });
    if (!empty || !read) return std::nullopt;
    // O_EXCL makes this fail if a marker has appeared since the read above, so an existing one is
    // not overwritten.
    auto made = velmoran::fs::open_beneath(fd->get(), kRootMarker, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!made || !velmoran::fs::write_all(made->get(), kRootMarkerContent) || ::fsync(made->get()) != 0) {
      return std::nullopt;
    }
  } else if (!marker || *marker != kRootMarkerContent) {
    return std::nullopt;
  }
  // Runs for a newly made root as well, so a descriptor is handed out only after the marker and
  // the entries have passed.
  if (!root_entries_ok(fd->get(), chunks)) return std::nullopt;
  return std::move(*fd);
}

// Replaces `name` in the root: a stale temporary removed, the temporary
// made new, written whole, flushed, renamed over it.
velmoran::Result<void> replace_small_file(int root_fd, const std::string& name, std::string_view text) {
  // "state.json" is written by way of "state.json.tmp", a name the entry check accepts, so a
  // temporary left by an interrupted write does not make the root unusable.
  const std::string tmp = name + ".tmp";
  // The leftover has to go first, since the exclusive create below fails on an existing name.
  if (::unlinkat(root_fd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return velmoran::fail("remove " + tmp + ": " + std::strerror(errno));
  }
  auto fd = velmoran::fs::open_beneath(root_fd, tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return velmoran::fail("create " + tmp + ": " + std::strerror(fd.error()));
  if (auto written = velmoran::fs::write_all(fd->get(), text); !written) return written;
  // Flushed before the rename, so the final name does not come to stand for content that never
  // reached the disk.
  if (::fsync(fd->get()) != 0) return velmoran::fail("flush " + tmp + ": " + std::strerror(errno));
  if (::renameat(root_fd, tmp.c_str(), root_fd, name.c_str()) != 0) {
    return velmoran::fail("rename " + tmp + ": " + std::strerror(errno));
  }
  return {};
}

// canonical needs an existing path, so a missing file gives none here.
std::optional<stdfs::path> resolved(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

velmoran::Result<stdfs::path> running_executable(std::string_view prefix) {
  auto exe = velmoran::platform::program_path();
  // The prefix lets each caller word the failure for its own check.
  if (exe.empty()) return velmoran::fail(std::string(prefix) + "the kernel names no executable");
  return exe;
}

}  // namespace

std::string_view history_product() {
  return velmoran::platform::is_local_driver() ? "quv-driver-local" : "quv-driver";
}

velmoran::Result<stdfs::path> history_root_dir(std::string_view product) {
  // The product plays no part in this branch: with /x set, both products use /x/computer-history.
  // Their keys are still looked up by product.
  if (auto home = env("QUV_DRIVER_RS_HOME")) return stdfs::path(*home) / "computer-history";
  auto data = velmoran::platform::data_home();
  if (!data) return std::unexpected(data.error());
  return *data / product / "computer-history";
}

HistoryResult<void> history_root_marker(const stdfs::path& root, ChunkEntries chunks) {
  // The checked descriptor is dropped here, so success speaks for this moment only;
  // acquire_writer_lock and the file writers repeat the checks for themselves.
  if (!open_checked_root(root, chunks)) return kUnavailable;
  return {};
}

HistoryResult<Fd> acquire_writer_lock(const stdfs::path& root, ChunkEntries chunks) {
  auto dir = open_checked_root(root, chunks);
  if (!dir) return kUnavailable;
  // No O_EXCL: the file stays between runs, and the lock on it, not its presence, marks a running
  // writer.
  auto fd = velmoran::fs::open_beneath(dir->get(), "writer.lock", O_RDWR | O_CREAT, 0600);
  if (!fd) return kUnavailable;
  auto locked = velmoran::fs::lock_descriptor(fd->get(), std::chrono::milliseconds(0));
  if (!locked) return kUnavailable;
  if (!*locked) return HistoryFailure(HealthCategory::writer_stopped);
  // The lock lives as long as this descriptor, so the caller must keep it for as long as it needs
  // to shut others out.
  return std::move(*fd);
}

PersistedState read_persisted_state(const stdfs::path& root) {
  // Opened directly and not through the root check, so asking for the state does not create a
  // root.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return {};
  bool missing = false;
  auto text = read_small(dir.get(), "state.json", 4096, missing);
  if (!text) return {};
  auto doc = velmoran::json::Document::parse(*text);
  if (!doc) return {};
  const auto root_view = doc->root();
  // The positional form is accepted too: [true,false] reads as enabled and not paused.
  // persist_history_state writes the object form.
  if (root_view.is_array()) {
    if (root_view.size() != 2 || root_view[0].type() != velmoran::json::Type::boolean ||
        root_view[1].type() != velmoran::json::Type::boolean) {
      return {};
    }
    return {root_view[0].as_bool(), root_view[1].as_bool()};
  }
  // Exactly two members and no repeated key: {"enabled":true} alone reads as disabled, as does an
  // object with an extra member.
  if (!root_view.is_object() || root_view.node().repeated_keys || root_view.size() != 2) return {};
  std::optional<bool> enabled, paused;
  for (auto m : root_view) {
    if (m.type() != velmoran::json::Type::boolean) return {};
    if (m.key() == "enabled") enabled = m.as_bool();
    else if (m.key() == "paused") paused = m.as_bool();
    else return {};
  }
  if (!enabled || !paused) return {};
  return {*enabled, *paused};
}

HistoryResult<void> persist_history_state(const stdfs::path& root, bool enabled, bool paused) {
  // Uses the strict chunk rule, so a stray entry in "chunks" makes saving the state fail. A
  // missing root is created on the way.
  auto dir = open_checked_root(root);
  if (!dir) return kUnavailable;
  const std::string text = std::string("{\"enabled\":") + (enabled ? "true" : "false") +
                           ",\"paused\":" + (paused ? "true" : "false") + "}";
  if (!replace_small_file(dir->get(), "state.json", text)) return kUnavailable;
  return {};
}

bool history_admission(const stdfs::path& root) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  bool missing = false;
  auto text = read_small(dir.get(), "admission.json", 1024, missing);
  if (!text) return false;
  auto doc = velmoran::json::Document::parse(*text);
  if (!doc || !doc->root().is_object()) return false;
  // Unlike state.json, other members are ignored here; the named one must be the boolean true, so
  // 1 or "true" does not admit.
  auto member = doc->root().find("history_preview_admitted");
  return member && member->type() == velmoran::json::Type::boolean && member->as_bool();
}

bool history_preview_admitted() {
  auto root = history_root_dir(history_product());
  // If no root folder can be worked out, the answer is not admitted.
  return root && history_admission(*root);
}

velmoran::Result<void> write_history_admission(const stdfs::path& root, bool admitted) {
  // Catches a bare name such as "history" with a message of its own; other relative paths are
  // refused by the root check below.
  if (!root.has_parent_path()) return velmoran::fail("admission preference has no parent");
  auto dir = open_checked_root(root);
  if (!dir) {
    return velmoran::fail("history root is unavailable: " +
                          std::string(health_category_value(HealthCategory::storage_unavailable)));
  }
  return replace_small_file(dir->get(), "admission.json",
                            std::string("{\"history_preview_admitted\":") + (admitted ? "true" : "false") + "}");
}

bool same_canonical_path(const stdfs::path& a, const stdfs::path& b) {
  auto ca = resolved(a);
  auto cb = resolved(b);
  // If either path does not resolve, the answer is false, even when both are the same missing
  // name. Locations are compared, not content, so an identical copy in another folder does not
  // match.
  return ca && cb && *ca == *cb;
}

velmoran::Result<stdfs::path> installed_executable_path(std::string_view product) {
  // HOME is required even when one of the variables below names the driver home outright.
  auto home = env("HOME");
  if (!home) return velmoran::fail("user home is unavailable");
  std::optional<std::string> driver_home;
  if (product == "quv-driver-local") {
    driver_home = env("QUV_DRIVER_LOCAL_HOME");
    if (!driver_home) driver_home = *home + "/.quv-driver-local";
  } else {
    driver_home = env("QUV_DRIVER_HOME");
    // Tried in this order: QUV_DRIVER_HOME, QUV_DRIVER_RS_HOME, then the default. With neither
    // variable set and HOME=/home/u, the result is
    // /home/u/.quv-driver/packages/current/quv-driver.
    if (!driver_home) driver_home = env("QUV_DRIVER_RS_HOME");
    if (!driver_home) driver_home = *home + "/.quv-driver";
  }
  return stdfs::path(*driver_home) / "packages" / "current" / product;
}

velmoran::Result<void> verify_installed_executable(std::string_view product) {
  auto exe = running_executable("current Quv Driver executable is unavailable: ");
  if (!exe) return std::unexpected(exe.error());
  auto expected = installed_executable_path(product);
  if (!expected) return std::unexpected(expected.error());
  // `current` is resolved at each call. If it points to v1, a program running from packages/v1
  // matches; once it moves to v2, that same process is refused.
  if (!same_canonical_path(*exe, *expected)) {
    return velmoran::fail("history admission requires the exact executable under the installed package's current "
                          "pointer");
  }
  return {};
}

std::string installed_executable_next_step(std::string_view product) {
  auto expected = installed_executable_path(product);
  // An unset HOME is the one way installed_executable_path fails, which is why the advice names
  // it.
  if (!expected) return "Next: set HOME, then install Quv Driver and run it from its installed package.";
  return fmt::format(
      "Next: run the installed {} at {} (this program is {}). A build or a copy elsewhere cannot keep a history: "
      "install the driver as docs/driver.md says, then start `{} serve` from that path.",
      product, expected->string(), velmoran::platform::program_path().string(), product);
}

velmoran::Result<void> verify_history_control_peer(const stdfs::path& peer_executable, std::string_view product) {
  auto exe = running_executable("current executable is unavailable: ");
  if (!exe) return std::unexpected(exe.error());
  // The peer is compared with this process and this process with the installed path, so passing
  // both ties the peer to the installed program as well.
  if (!same_canonical_path(peer_executable, *exe)) {
    return velmoran::fail("history control peer is not the exact installed Quv Driver helper");
  }
  return verify_installed_executable(product);
}

}  // namespace quv::history
