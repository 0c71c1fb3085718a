/*
 * Starts one worker program under bubblewrap. grant creates the profile folders and builds a
 * MountPlan that holds an open descriptor for each bound root; start then builds the system call
 * filter in a memfd and launches bwrap with those descriptors named by number on its command line.
 * So grant comes first, and its plan must stay unrevoked until start has returned. Roots are
 * checked through the descriptor that is later bound, not through a path looked up a second time.
 */
#include "driver/perception/bwrap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "base/fs.hpp"
#include "base/retry.hpp"

namespace quv::perception {

namespace stdfs = std::filesystem;
using velmoran::proc::Fd;

namespace {

using Identity = std::pair<dev_t, ino_t>;

VisualParseError not_plain(const stdfs::path&) {
  return containment_error("a perception worker ACL target is a reparse point");
}

// Walks below an opened folder through descriptors, never by path, so a
// swapped component cannot lead elsewhere.
ParseResult<void> walk(int dir, bool private_tree, std::set<Identity>& seen, std::size_t& objects) {
  // fdopendir takes over the descriptor it is given, so "." is opened anew and the caller's dir
  // stays usable.
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return std::unexpected(containment_os_error("failed to enumerate a perception worker ACL directory", errno));
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) {
    return std::unexpected(containment_os_error("failed to enumerate a perception worker ACL directory", errno));
  }
  // The stream owns the descriptor only once fdopendir has succeeded. Releasing it earlier would
  // leak it on failure; not releasing it would close it twice.
  listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(containment_os_error("failed to enumerate a perception worker ACL directory", errno));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // One component from the listing: nothing on the way to follow.
    Fd child(::openat(::dirfd(stream), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return std::unexpected(containment_os_error("failed to open a perception worker path for an ACL update", errno));
    // O_PATH gives a handle on the object without opening it for input or output, so a FIFO cannot
    // block here and a device is not touched. A symbolic link is opened as itself, and its mode
    // then gets it refused below.
    struct stat st {};
    if (::fstat(child.get(), &st) != 0) {
      return std::unexpected(containment_os_error("failed to validate a perception worker ACL target", errno));
    }
    // Links, sockets, FIFOs and devices: a path socket in a bound folder
    // would reach across the network namespace.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::unexpected(not_plain(name));
    // The set is shared by all roots, so a folder already walked as part of an earlier root is
    // also skipped, together with everything below it, and is counted once.
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;  // a hard link seen already
    ++objects;
    if (S_ISDIR(st.st_mode)) {
      // An O_PATH descriptor can be neither listed nor given to fchmod, hence the second open.
      // O_DIRECTORY and O_NOFOLLOW make it fail if the name has meanwhile become a file or a link.
      Fd sub(::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return std::unexpected(containment_os_error("failed to open a perception worker path for an ACL update", errno));
      if (private_tree && ::fchmod(sub.get(), 0700) != 0) {
        return std::unexpected(
            containment_os_error("failed to apply the private access control list to the perception worker directory", errno));
      }
      if (auto below = walk(sub.get(), private_tree, seen, objects); !below) return below;
    } else if (private_tree) {
      // O_NONBLOCK keeps this open from waiting for a writer if the name has become a FIFO since
      // the check above.
      Fd file(::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file || ::fchmod(file.get(), 0600) != 0) {
        return std::unexpected(
            containment_os_error("failed to apply the private access control list to the perception worker directory", errno));
      }
    }
  }
}

// Opens one root and proves that it is the folder the path names. The path has to be given fully
// resolved, because it is compared with the path read back from the descriptor.
ParseResult<MountGrant> open_root(const stdfs::path& path, bool writable) {
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(not_plain(path));
    return std::unexpected(containment_os_error("failed to open a perception worker path for an ACL update", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(containment_os_error("failed to identify a perception worker ACL target", errno));
  }
  // O_PATH together with O_NOFOLLOW opens a final link itself instead of failing, so it is this
  // type check that refuses a root that is a link.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(not_plain(path));
  // O_NOFOLLOW covers the last component only. A link further up, as in /a/link/c leading to
  // /a/b/c, shows up as a difference between the two paths.
  auto final = velmoran::fs::descriptor_path(fd.get());
  if (!final) return std::unexpected(containment_error("failed to read a perception worker ACL target path", final.error().full()));
  if (*final != path) return std::unexpected(containment_error("a perception worker ACL target changed while it was opened"));
  return MountGrant{path, std::move(fd), st.st_dev, st.st_ino, writable};
}

}  // namespace

ParseResult<void> MountPlan::revoke() {
  // Destroying the grants closes their descriptors, so argument lists built from this plan earlier
  // name dead numbers. The objects count is kept.
  roots.clear();
  return {};
}

// Roots are added in the order private folder, write roots, read roots, and a root already seen is
// dropped. The first mention therefore decides the access, and a folder that is both written and
// read stays writable. On an error the unfinished plan goes away with the descriptors it had
// opened.
ParseResult<std::unique_ptr<MountPlan>> build_mount_plan(const stdfs::path& private_dir, const SandboxPolicy& policy) {
  auto plan = std::make_unique<MountPlan>();
  std::set<Identity> seen;
  auto add = [&](const stdfs::path& path, bool writable, bool private_tree) -> ParseResult<void> {
    auto root = open_root(path, writable);
    if (!root) return std::unexpected(std::move(root.error()));
    if (!seen.insert({root->device, root->inode}).second) return {};
    // The O_PATH descriptor is kept in the plan for the bind. This readable one serves only the
    // mode change and the walk, and closes when add returns.
    Fd dir(::openat(root->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(containment_os_error("failed to open a perception worker path for an ACL update", errno));
    if (private_tree && ::fchmod(dir.get(), 0700) != 0) {
      return std::unexpected(
          containment_os_error("failed to apply the private access control list to the perception worker directory", errno));
    }
    // The root itself is counted here, since walk counts only what it finds below the folder it is
    // given.
    ++plan->objects;
    if (auto walked = walk(dir.get(), private_tree, seen, plan->objects); !walked) return walked;
    plan->roots.push_back(std::move(*root));
    return {};
  };
  std::error_code ec;
  // Resolving the links first is what lets open_root's path comparison succeed for the private
  // folder.
  stdfs::path canonical = stdfs::canonical(private_dir, ec);
  if (ec) return std::unexpected(containment_os_error("failed to resolve the private perception worker directory", ec.value()));
  if (auto made = add(canonical, true, true); !made) return std::unexpected(std::move(made.error()));
  for (const auto& root : policy.write_roots) {
    if (root == canonical) continue;
    if (auto made = add(root, true, false); !made) return std::unexpected(std::move(made.error()));
  }
  for (const auto& root : policy.read_roots) {
    if (root == canonical) continue;
    // With a write root /w and a read root /w/in, a read-only bind of /w/in would come after the
    // one of /w, being deeper, and take writing away there. Such a read root gets no bind of its
    // own.
    bool inside_write = std::ranges::any_of(policy.write_roots, [&](const stdfs::path& w) { return path_inside(root, w); });
    if (inside_write) continue;
    if (auto made = add(root, false, false); !made) return std::unexpected(std::move(made.error()));
  }
  return plan;
}

ParseResult<Fd> build_worker_seccomp() {
  auto failed = [](int error) {
    return std::unexpected(containment_os_error("failed to build the perception worker's system call filter", error));
  };
  // Calls are allowed unless a rule below names them. The refusals return an error instead of
  // killing the process, so a library that merely tries one of them can carry on.
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return failed(ENOMEM);
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> owned(ctx, ::seccomp_release);
  // Calls from another architecture's table end the process.
  if (int rc = ::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc < 0) return failed(-rc);
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  int rc = 0;
  // One process: no fork, and clone only for threads. clone3's flags sit
  // behind a pointer the filter cannot read, so it is not there at all and
  // libraries fall back to clone.
  rc |= ::seccomp_rule_add(ctx, refuse, SCMP_SYS(fork), 0);
  rc |= ::seccomp_rule_add(ctx, refuse, SCMP_SYS(vfork), 0);
  // The rule matches when the flags masked with CLONE_THREAD give 0. A fork made through clone
  // with only SIGCHLD has that bit clear and gets EPERM; a new thread has it set and passes.
  rc |= ::seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  rc |= ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // io_uring is among these because operations queued on a ring are carried out without the
  // matching system calls, so the filter would not see them.
  for (int call : {SCMP_SYS(ptrace), SCMP_SYS(io_uring_setup), SCMP_SYS(bpf), SCMP_SYS(perf_event_open),
                   SCMP_SYS(userfaultfd), SCMP_SYS(keyctl)}) {
    rc |= ::seccomp_rule_add(ctx, refuse, call, 0);
  }
  // The return codes were or-ed together: a non-zero rc says that some rule failed but no longer
  // which error it was, hence the general EINVAL.
  if (rc != 0) return failed(EINVAL);
  Fd memory(::memfd_create("quv-perception-seccomp", MFD_CLOEXEC));
  if (!memory) return failed(errno);
  if (int exported = ::seccomp_export_bpf(ctx, memory.get()); exported < 0) return failed(-exported);
  // The export leaves the offset at the end, and an inherited descriptor shares its offset.
  // Without the rewind bwrap would read an empty program. Reading moves the offset as well, so
  // each start builds a filter of its own.
  if (::lseek(memory.get(), 0, SEEK_SET) != 0) return failed(errno);
  return memory;
}

std::vector<std::pair<std::string, std::string>> worker_environment(const stdfs::path& private_dir) {
  const std::string dir = private_dir.string();
  const std::string profile = dir + "/profile";
  // The XDG folders have to match those that grant creates under profile. /bin resolves inside the
  // sandbox only through the link that bubblewrap_arguments adds.
  return {{"HOME", profile},
          {"PATH", "/usr/bin:/bin"},
          {"TEMP", dir},
          {"TMP", dir},
          {"TMPDIR", dir},
          {"XDG_CACHE_HOME", profile + "/.cache"},
          {"XDG_CONFIG_HOME", profile + "/.config"},
          {"XDG_DATA_HOME", profile + "/.local/share"}};
}

std::vector<std::string> bubblewrap_arguments(const WorkerStart& start, const MountPlan& plan, int seccomp_fd, uid_t uid,
                                              gid_t gid) {
  // As root bwrap would keep every capability: a user namespace mapped to
  // our own ids, with every capability dropped, is asked for in any case.
  std::vector<std::string> args = {std::string(kBubblewrap), "--unshare-all", "--unshare-user", "--uid",
                                   std::to_string(uid), "--gid", std::to_string(gid), "--cap-drop", "ALL",
                                   "--disable-userns", "--die-with-parent", "--new-session", "--clearenv"};
  // bwrap takes its options in order, so these must follow --clearenv, which would otherwise wipe
  // them.
  for (auto& [name, value] : worker_environment(start.private_dir)) {
    args.insert(args.end(), {"--setenv", name, value});
  }
  args.insert(args.end(), {"--ro-bind", "/usr", "/usr"});
  // Where the host has /bin and the like as links into /usr, the sandbox needs the same links, or
  // paths such as /bin/sh and the loader under /lib64 would not resolve. A name that is absent or
  // a real folder on the host is left out.
  for (std::string_view merged : {"bin", "sbin", "lib", "lib64", "lib32", "libx32"}) {
    struct stat st {};
    const std::string top = "/" + std::string(merged);
    if (::lstat(top.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      args.insert(args.end(), {"--symlink", "usr/" + std::string(merged), top});
    }
  }
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev"});
  // Binds go in order of depth: a root bound after one inside it would
  // cover that one, a read-only folder hiding a writable one below it.
  std::vector<const MountGrant*> binds;
  for (const auto& root : plan.roots) binds.push_back(&root);
  // Depth is the number of path components with the leading slash counted: /a has 2, /a/b has 3.
  // The stable sort keeps the plan's order among equals.
  const auto depth = [](const MountGrant* root) { return std::distance(root->path.begin(), root->path.end()); };
  std::ranges::stable_sort(binds, {}, depth);
  for (const MountGrant* root : binds) {
    args.insert(args.end(), {root->writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(root->fd.get()),
                             root->path.string()});
  }
  // bwrap loads the filter after its own set-up, just before it runs the program, so the refusals
  // do not hinder its mounts and forks. Everything after "--" belongs to the worker and cannot be
  // taken for an option of bwrap.
  args.insert(args.end(), {"--chdir", start.private_dir.string(), "--seccomp", std::to_string(seccomp_fd), "--",
                           start.program.string()});
  args.insert(args.end(), start.arguments.begin(), start.arguments.end());
  return args;
}

ParseResult<void> probe_bubblewrap() {
  // The static is set once, even with several threads calling, and keeps a failure as well:
  // installing bubblewrap later takes effect only in a new process.
  static const ParseResult<void> probed = []() -> ParseResult<void> {
    auto unavailable = [](std::string why) {
      return std::unexpected(containment_error("the perception worker sandbox is unavailable", std::move(why)));
    };
    struct stat st {};
    if (::lstat(std::string(kBubblewrap).c_str(), &st) != 0) return unavailable("bubblewrap is not installed at /usr/bin/bwrap");
    // lstat does not follow a link, so a link at this path fails the regular file test. The mask
    // 022 picks the write bits of group and others: mode 0755 gives 0 and passes, 0775 gives 020
    // and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
      return unavailable("/usr/bin/bwrap is not a root-owned file that only root may change");
    }
    std::ifstream limit("/proc/sys/user/max_user_namespaces");
    // If the file cannot be opened, count keeps its 1 and the check passes. Only a limit that was
    // read as 0 refuses.
    long count = 1;
    if (limit >> count; count == 0) return unavailable("user namespaces are disabled");
    return {};
  }();
  return probed;
}

BwrapContainment::BwrapContainment() : clock_(velmoran::time::process_clock()) {}

ParseResult<std::unique_ptr<Grants>> BwrapContainment::grant(const stdfs::path& private_dir, const SandboxPolicy& policy) {
  // The profile folders exist before the walk, so they are private too.
  // Settings roam with a user; caches and data stay on the machine.
  constexpr std::string_view kProfile = "failed to create the perception worker's private profile directory";
  constexpr std::string_view kRoaming =
      "failed to create the perception worker's private roaming application data directory";
  constexpr std::string_view kLocal =
      "failed to create the perception worker's private local application data directory";
  // mkdir makes one level at a time, so a parent stands before its children. A folder that exists
  // already is accepted, and the walk in build_mount_plan sets its mode to 0700.
  const std::pair<const char*, std::string_view> folders[] = {{"profile", kProfile},
                                                              {"profile/.config", kRoaming},
                                                              {"profile/.cache", kLocal},
                                                              {"profile/.local", kLocal},
                                                              {"profile/.local/share", kLocal}};
  for (const auto& [sub, failure] : folders) {
    if (::mkdir((private_dir / sub).c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(containment_os_error(std::string(failure), errno));
    }
  }
  auto plan = build_mount_plan(private_dir, policy);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::unique_ptr<Grants>(std::move(*plan));
}

ParseResult<velmoran::proc::Child> BwrapContainment::start(const WorkerStart& start) {
  if (auto probed = probe_bubblewrap(); !probed) return std::unexpected(probed.error());
  auto filter = build_worker_seccomp();
  if (!filter) return std::unexpected(std::move(filter.error()));
  // The cast is unchecked: start.grants must be the plan that this class's grant returned.
  const auto& plan = static_cast<const MountPlan&>(*start.grants);
  velmoran::proc::ForkExecOptions options;
  options.input_fd = start.input_fd;
  options.output_fd = start.output_fd;
  // The descriptors are opened close-on-exec, while the argument list names them by number. Each
  // one bwrap has to use, the filter included, is therefore listed to be kept.
  for (const auto& root : plan.roots) options.keep_fds.push_back(root.fd.get());
  options.keep_fds.push_back(filter->get());
  // Parts of a second are cut off: 1500 ms gives a soft limit of 1 and a hard limit of 2.
  const auto cpu = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(start.settings->cpu_time).count());
  // Past the soft processor limit the worker gets SIGXCPU, a second later SIGKILL.
  options.limits = {{RLIMIT_AS, start.settings->job_memory_bytes, start.settings->job_memory_bytes},
                    {RLIMIT_CPU, cpu, cpu + 1},
                    {RLIMIT_CORE, 0, 0}};
  auto child = velmoran::proc::Child::fork_exec(
      bubblewrap_arguments(start, plan, filter->get(), ::geteuid(), ::getegid()), options);
  if (!child) return std::unexpected(containment_error("failed to launch the contained perception worker", child.error().full()));
  return std::move(*child);
}

// A worker killed by a signal is reported as 128 plus the signal's number: on x86 Linux SIGXCPU is
// 24 and gives 152, SIGXFSZ is 25 and gives 153. The SIGKILL at the hard processor limit, 137, is
// not counted, since other causes give the same code.
bool BwrapContainment::is_resource_ceiling(std::uint32_t code) const {
  return code == 128 + SIGXCPU || code == 128 + SIGXFSZ;
}

}  // namespace quv::perception
