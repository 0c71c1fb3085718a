/*
 * Finds, launches, identifies and ends Chromium-family browsers on Linux, working from /proc, the
 * kernel's socket table and files on disk. A new browser is first attested, then launched, and its
 * DevTools endpoint is accepted once the launched process tree itself listens on the expected
 * port. A browser that already runs is identified by its executable and arguments, and its
 * endpoint is proven by joining two views: listening sockets by inode, and the socket inodes held
 * open by the tree. The platform's coroutines hand these slow reads to a blocking executor. Failed
 * operations come back as errors, while a search that finds nothing usually gives an empty
 * optional.
 */
#include "driver/browser/linux/linux_platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "base/async.hpp"
#include "base/platform_user.hpp"
#include "base/proc.hpp"
#include "driver/browser/cdp/discovery.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/prepare.hpp"
#include "driver/browser/profile.hpp"

namespace quv::browser::linux_platform {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
using velmoran::proc::Fd;

namespace {

// The failures LinuxBrowserPlatform returns are built here, so they share one error kind and
// callers can tell them apart only by the message text.
BrowserError route(std::string message) {
  return cdp::browser_error(BrowserErrorKind::browser_route_unavailable, std::move(message));
}

// Reads to end of file instead of asking for a size, because files in /proc report a size of 0. A
// file that is missing or cannot be opened gives an empty string, which callers here treat as
// nothing found.
std::string read_whole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The kernel ends each argument with a NUL. Empty arguments are kept: "a\0\0b\0" gives "a", "" and
// "b". A last piece without a NUL is kept too, and a process that is gone gives an empty list.
std::vector<std::string> cmdline_of(std::int64_t pid) {
  const std::string text = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// A file shorter than four bytes sets the stream's fail bit, so it counts as no ELF file and the
// half-filled buffer is not compared.
bool is_elf(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  // The literal is in two pieces because E is a hex digit: written as one, the escape would run on
  // and take in the E.
  return in && std::memcmp(magic,
                           "\x7f"
                           "ELF",
                           4) == 0;
}

// Root-owned and writable by no one else, the file and every folder above it.
bool root_controlled(const stdfs::path& path) {
  // Climbs until a path is its own parent, which is true of "/". lstat judges a symlink itself,
  // and Linux gives symlinks mode 0777, so a path with a link anywhere in it fails: callers must
  // pass a resolved one. A relative path fails as well, since its climb ends at an empty name.
  for (stdfs::path p = path;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (p == p.parent_path()) return true;
  }
}

// Installed by a Debian package: listed in one of dpkg's file lists. The
// answer is kept for the file as it is (its inode and change time): reading
// every list takes tens of milliseconds.
bool listed_by_dpkg(const stdfs::path& path);
bool packaged(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  static std::mutex mutex;
  static std::map<std::tuple<std::string, ino_t, std::int64_t, std::int64_t>, bool> known;
  const auto key = std::tuple{path.string(), st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec),
                              static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  // The lock is not held during the slow scan, so lookups of other files go on. Two threads may
  // scan for the same file at once; both then store an answer under the same key.
  const bool listed = listed_by_dpkg(path);
  std::lock_guard lock(mutex);
  known[key] = listed;
  return listed;
}

// Compares whole lines, so the path must be spelled exactly as the package lists it. Where the
// dpkg folder does not exist the iterator starts at its end and the answer is false.
bool listed_by_dpkg(const stdfs::path& path) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/var/lib/dpkg/info", ec)) {
    if (entry.path().extension() != ".list") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line == path.string()) return true;
    }
  }
  return false;
}

struct Product {
  std::string_view name;
  BrowserProduct product;
  EngineFamily engine;
};
// Matched against the exact file name of a process's executable. The gecko and webkit entries let
// such a browser be named in the identity although only the chromium engine is marked as
// supported.
constexpr Product kProducts[] = {
    {"chromium", BrowserProduct::chromium, EngineFamily::chromium},
    {"chromium-browser", BrowserProduct::chromium, EngineFamily::chromium},
    {"chrome", BrowserProduct::google_chrome, EngineFamily::chromium},
    {"google-chrome", BrowserProduct::google_chrome, EngineFamily::chromium},
    {"msedge", BrowserProduct::microsoft_edge, EngineFamily::chromium},
    {"microsoft-edge", BrowserProduct::microsoft_edge, EngineFamily::chromium},
    {"brave", BrowserProduct::brave, EngineFamily::chromium},
    {"vivaldi-bin", BrowserProduct::vivaldi, EngineFamily::chromium},
    {"opera", BrowserProduct::opera, EngineFamily::chromium},
    {"firefox", BrowserProduct::firefox, EngineFamily::gecko},
    {"firefox-esr", BrowserProduct::firefox, EngineFamily::gecko},
    {"epiphany", BrowserProduct::other, EngineFamily::webkit},
};

// Case is ignored and only the start has to match, so "Google-chrome" and "Chromium-browser" both
// pass. The list is shorter than kProducts: windows with other class names do not count in
// enumerate_browser_windows.
bool browser_window_class(std::string_view name) {
  const std::string lower = [&] {
    std::string s(name);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }();
  return lower.starts_with("chromium") || lower.starts_with("google-chrome") || lower.starts_with("microsoft-edge");
}

// Parent pid of every process.
std::map<std::int64_t, std::vector<std::int64_t>> children_by_parent() {
  // Keyed by parent, with that parent's children as the value. process_tree uses it only when the
  // kernel's own child lists cannot be read.
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_whole(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or a ")", so parsing
    // starts after the last one. "42 (a) b) S 7" leaves "S 7": state S, parent 7, and 42 is filed
    // under 7. A process that ended meanwhile gives empty text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::int64_t parent = 0;
    if (rest >> state >> parent) out[parent].push_back(std::stoll(name));
  }
  return out;
}

// The children of every thread of the process, from the kernel's own lists.
std::optional<std::vector<std::int64_t>> children_of(std::int64_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::int64_t> out;
  // Tells a process without children, an empty list, from one whose child lists could not be
  // opened at all, which is nullopt. process_tree relies on the difference to choose its fallback.
  bool read_any = false;
  char buffer[4096];
  while (const dirent* task = ::readdir(dir)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string(task->d_name) + "/children";
    // Opened relative to the task folder. A thread may end between readdir and this call; its list
    // is then skipped and the others still count.
    Fd file(::openat(::dirfd(dir), path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) continue;
    read_any = true;
    std::string text;
    for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    std::istringstream in(text);
    for (std::int64_t child = 0; in >> child;) out.push_back(child);
  }
  ::closedir(dir);
  if (!read_any) return std::nullopt;
  return out;
}

std::vector<std::int64_t> process_tree(std::int64_t root) {
  // Serves as both result and work queue: the loops below append children while walking it, so the
  // root comes first and parents precede their children. They go by index because inserting may
  // move the vector's storage and break iterators.
  std::vector<std::int64_t> tree{root};
  if (!children_of(root)) {
    // Without the kernel's child lists: every process's parent.
    const auto children = children_by_parent();
    for (std::size_t i = 0; i < tree.size(); ++i) {
      if (auto it = children.find(tree[i]); it != children.end())
        tree.insert(tree.end(), it->second.begin(), it->second.end());
    }
    return tree;
  }
  for (std::size_t i = 0; i < tree.size(); ++i) {
    // A process that ended since it was listed has no readable child lists. It stays in the tree
    // but adds nothing.
    if (auto children = children_of(tree[i])) tree.insert(tree.end(), children->begin(), children->end());
  }
  return tree;
}

// Loopback TCP listeners by socket inode.
velmoran::Result<std::map<std::uint64_t, std::uint16_t>> loopback_listen_inodes() {
  // Asks the kernel for a dump of listening TCP sockets, once per address family, and keeps those
  // bound to a loopback address. Any failure drops the whole result, so a caller never takes a
  // partial table for a full one.
  std::map<std::uint64_t, std::uint16_t> out;
  for (int family : {AF_INET, AF_INET6}) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return velmoran::fail(std::string("could not open the socket diagnostics: ") + std::strerror(errno));
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of states, not a state number: TCP_LISTEN is 10, so this sets bit 10
    // and leaves connected sockets out of the dump.
    message.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return velmoran::fail(std::string("could not ask for the socket table: ") + std::strerror(errno));
    }
    // Aligned for nlmsghdr because the received bytes are read in place through that type.
    alignas(nlmsghdr) char buffer[32768];
    // A dump can span several datagrams, so reading goes on until the kernel sends NLMSG_DONE. The
    // break below leaves only the inner loop; the flag ends this one.
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return velmoran::fail(std::string("could not read the socket table: ") + std::strerror(errno));
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return velmoran::fail("the socket table refused the request");
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        bool loopback = false;
        if (family == AF_INET) {
          loopback = (ntohl(diag->id.idiag_src[0]) >> 24) == 127;
        } else {
          // Only ::1 matches: three zero words and a last word of 1. The wildcard :: ends in 0 and
          // is left out.
          loopback = diag->id.idiag_src[0] == 0 && diag->id.idiag_src[1] == 0 && diag->id.idiag_src[2] == 0 &&
                     ntohl(diag->id.idiag_src[3]) == 1;
        }
        // The inode is the key because it is also what a descriptor's link in /proc shows, which
        // lets loopback_listeners_of_tree find the owning process.
        if (loopback) out[diag->idiag_inode] = ntohs(diag->id.idiag_sport);
      }
    }
  }
  return out;
}

// The --user-data-dir of a process. A browser may rewrite its command line
// into one space-joined text: the longest prefix that names a folder wins.
std::optional<stdfs::path> user_data_dir_of(std::int64_t pid) {
  constexpr std::string_view kFlag = "--user-data-dir=";
  for (const auto& arg : cmdline_of(pid)) {
    for (auto at = arg.find(kFlag); at != std::string::npos; at = arg.find(kFlag, at + 1)) {
      // The flag must open the argument or follow a space; the same text in the middle of another
      // word is passed over.
      if (at != 0 && arg[at - 1] != ' ') continue;
      const std::string rest = arg.substr(at + kFlag.size());
      std::optional<stdfs::path> found;
      // Tries each prefix that ends at a space, then the whole rest. For "/home/a b --x" these are
      // "/home/a", "/home/a b" and "/home/a b --x". Later hits replace earlier ones, so "/home/a
      // b" wins if it is a folder, even when "/home/a" is one too.
      for (auto end = rest.find(' ');; end = rest.find(' ', end + 1)) {
        std::error_code ec;
        const stdfs::path candidate = rest.substr(0, end);
        if (stdfs::is_directory(candidate, ec)) found = candidate;
        if (end == std::string::npos) break;
      }
      // The first occurrence of the flag that names an existing folder decides; one that names
      // none lets the search continue.
      if (found) return found;
    }
  }
  return std::nullopt;
}

// Gives nothing when the process names no existing profile folder. A missing port file reaches the
// parser as empty text.
std::optional<PortFile> profile_endpoint_of(std::int64_t pid) {
  const auto dir = user_data_dir_of(pid);
  if (!dir) return std::nullopt;
  return parse_port_file(read_whole(*dir / "DevToolsActivePort"));
}

// Whether the process runs as `uid`, from the real uid of its status.
bool runs_as(std::int64_t pid, uid_t uid) {
  std::istringstream status(read_whole("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    // The line lists the real, effective, saved and filesystem uids in that order, so the first
    // number is the real one. A process that is gone has no such line and gives false.
    std::istringstream fields(line.substr(4));
    long real = -1;
    fields >> real;
    return real == static_cast<long>(uid);
  }
  return false;
}

// Keeps the user the browser was started as next to the child itself, so later file work on the
// profile can be done as that same user.
class ChildProcess final : public IsolatedBrowserProcess {
 public:
  ChildProcess(velmoran::proc::Child child, std::optional<velmoran::platform::UserIds> user)
      : child_(std::move(child)), user_(user) {}
  [[nodiscard]] std::int64_t id() const override { return child_.pid(); }
  velmoran::Result<std::optional<ExitStatus>> try_wait() override {
    auto code = child_.try_reap();
    // Having no exit code yet is a successful answer with an empty optional inside, not an error.
    if (!code) return std::optional<ExitStatus>{};
    return std::optional<ExitStatus>(status_of(*code));
  }
  void kill() override { child_.kill_group(); }
  ExitStatus wait() override { return status_of(child_.wait()); }
  velmoran::Result<void> run_with_browser_token(const std::function<void()>& work) override {
    // A scope guard, which must stay alive until work() has returned.
    const velmoran::platform::FileAccessOf as_user(user_);
    work();
    return {};
  }

 private:
  static ExitStatus status_of(int code) {
    // Codes above 128 are read as 128 plus a signal number: 137 becomes signal 9, while 1 or 128
    // stays a plain exit code. A program that itself exits with such a high code is therefore
    // reported as signalled.
    if (code > 128) return {std::nullopt, code - 128};
    return {code, std::nullopt};
  }
  velmoran::proc::Child child_;
  std::optional<velmoran::platform::UserIds> user_;
};

class LinuxBrowserPlatform final : public BrowserPlatform {
 public:
  explicit LinuxBrowserPlatform(LinuxPlatformOptions options) : options_(std::move(options)) {
    // An empty list means the standard folders. Folders given by the caller replace these and are
    // not added to them.
    if (options_.policy_dirs.empty()) {
      options_.policy_dirs = {"/etc/chromium/policies/managed", "/etc/opt/chrome/policies/managed",
                              "/etc/opt/edge/policies/managed"};
    }
  }

  // Under X11 a DevTools mouse press makes Chromium's window the active one
  // (moves, wheel, focus and key events do not), even with focus emulation.
  std::optional<std::string> trusted_input_posture_limitation() override {
    return "on Linux X11 a trusted DevTools mouse press activates the browser window";
  }

  // Tries the names in order and returns the first program that passes every check. Each rejection
  // overwrites the reason, so the error tells of the last candidate rejected; a name not on PATH
  // leaves the reason as it was.
  BrowserResult<std::string> attest_browser_binary() override {
    std::string reason = "none of chromium, google-chrome or microsoft-edge is on PATH";
    for (std::string_view name : {"chromium", "google-chrome", "microsoft-edge"}) {
      auto found = velmoran::proc::find_on_path(name);
      if (!found) continue;
      std::error_code ec;
      // Links are resolved first because root_controlled rejects any link in the path. If
      // canonical fails, the test of ec just below rejects the candidate.
      const auto program = resolve_browser_program(stdfs::canonical(*found, ec));
      if (ec || !is_elf(program)) {
        reason = found->string() + " does not lead to a browser program";
        continue;
      }
      if (!root_controlled(program)) {
        reason = program.string() + " or a folder above it is not owned and kept by root";
        continue;
      }
      // Comes after the cheaper checks because it may have to read every package list.
      if (!packaged(program)) {
        reason = program.string() + " is not installed by a system package";
        continue;
      }
      return program.string();
    }
    return std::unexpected(route("no attested system browser to launch: " + reason));
  }

  // The argument is ignored: all policy folders are searched, whichever browser is meant. The
  // result names the file and key of the first policy found. Folders that do not exist are passed
  // over, as are files that are not a JSON object.
  std::optional<std::string> browser_managed_policy(const std::string&) override {
    for (const auto& dir : options_.policy_dirs) {
      std::error_code ec;
      for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".json") continue;
        boost::system::error_code parse_error;
        const auto policy = boost::json::parse(read_whole(entry.path()), parse_error);
        if (parse_error || !policy.is_object()) continue;
        for (std::string_view key : {"ExtensionInstallForcelist", "ExtensionSettings"}) {
          const auto* v = policy.get_object().if_contains(key);
          // An empty array or object sets nothing and does not count. Any entry does, whatever it
          // says; the contents are not examined.
          const bool forces =
              v && ((v->is_array() && !v->get_array().empty()) || (v->is_object() && !v->get_object().empty()));
          if (forces) return entry.path().string() + ": " + std::string(key);
        }
      }
    }
    return std::nullopt;
  }

  BrowserResult<std::unique_ptr<IsolatedBrowserProcess>> launch_standard_user_browser(
      const ProcessCommand& command, const stdfs::path& profile) override {
    // The browser ends with the driver, however the driver ends: a driver
    // killed outright leaves no browser holding the profile and its
    // DevTools port. SIGTERM lets the browser close its profile cleanly.
    constexpr int kDeathSignal = SIGTERM;
    std::vector<std::string> argv{command.program};
    // Set when the driver runs as root on behalf of an ordinary user. Without it the program is
    // executed directly and keeps the driver's own identity.
    const auto user = browser_user_of_root();
    if (user) {
      // The browser runs as the user who started the driver through sudo or
      // pkexec.
      // Changing the user clears the death signal, so setpriv sets it again.
      const auto setpriv = velmoran::proc::find_on_path("setpriv");
      if (!setpriv) return std::unexpected(route("could not launch an isolated browser process: setpriv is not on PATH"));
      bool writable = false;
      {
        // The check must see the profile as the browser's user will, since root could write nearly
        // anywhere. AT_EACCESS makes it use the effective ids instead of the real ones. The inner
        // block ends this guard before the fork.
        const velmoran::platform::FileAccessOf as_user(user);
        writable = ::faccessat(AT_FDCWD, profile.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
      }
      if (!writable) {
        return std::unexpected(
            route("the standard-user token that runs the isolated browser cannot write its driver-owned profile "
                  "directory; remove the custom permissions from the Quv Driver browser profile root"));
      }
      // setpriv changes its ids and then executes the program in its own place, so the child's pid
      // becomes the browser's. --init-groups gives it the user's supplementary groups in place of
      // root's.
      argv = {setpriv->string(), "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
              "--init-groups", "--pdeathsig=TERM", command.program};
    }
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    velmoran::proc::ForkExecOptions options;
    options.env = user ? velmoran::platform::environment_for_user(velmoran::proc::current_environment(), *user)
                       : velmoran::proc::current_environment();
    options.parent_death_signal = kDeathSignal;
    velmoran::proc::Fd error_copy;
    if (command.inherit_stderr) {
      // The lowest number allowed is 3, so the copy cannot land on a standard stream. error_copy
      // owns it and options only borrows the number, so it has to live until fork_exec returns.
      error_copy.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      options.error_fd = error_copy.get();
    }
    auto child = velmoran::proc::Child::fork_exec(argv, options);
    if (!child) return std::unexpected(route("could not launch an isolated browser process: " + child.error().message));
    return std::make_unique<ChildProcess>(std::move(*child), user);
  }

  asio::awaitable<BrowserResult<BrowserIdentity>> identify_browser_process(std::int64_t pid) override {
    co_return co_await velmoran::async::run_blocking(options_.blocking, [pid]() -> BrowserResult<BrowserIdentity> {
      std::error_code ec;
      const auto exe = stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (ec) return std::unexpected(route("browser process " + std::to_string(pid) + " is no longer available"));
      BrowserIdentity identity;
      const std::string name = exe.filename().string();
      // A name that is not in the table leaves the identity at its defaults.
      for (const auto& p : kProducts) {
        if (p.name != name) continue;
        identity.product = p.product;
        identity.engine = p.engine;
        identity.supported = p.engine == EngineFamily::chromium;
      }
      // An Electron application is Chromium whatever its program is named.
      if (is_electron_executable(exe)) {
        identity.product = BrowserProduct::electron;
        identity.engine = EngineFamily::chromium;
        identity.supported = true;
      }
      // A renderer, GPU or utility process is not the browser.
      const auto args = cmdline_of(pid);
      // Looks for the flag both as an argument of its own and inside a space-joined command line.
      // This has to come after the Electron step, which sets supported to true; product and engine
      // stay filled in for a helper process.
      if (std::any_of(args.begin(), args.end(), [](const std::string& a) {
            return a.starts_with("--type=") || a.find(" --type=") != std::string::npos;
          })) {
        identity.supported = false;
      }
      return identity;
    });
  }

  asio::awaitable<BrowserResult<ProcessFingerprint>> browser_process_fingerprint(std::int64_t pid) override {
    auto read = co_await velmoran::async::run_blocking(options_.blocking,
                                                       [pid] { return authorization::read_process_fingerprint(pid); });
    if (!read) co_return std::unexpected(route("browser process " + std::to_string(pid) + " is no longer available"));
    co_return *read;
  }

  // The pid is not checked here. The caller gets the window's owner in the proof and has to
  // compare it. Unreadable bounds are an error, while a missing title becomes "" and a missing
  // owner 0.
  asio::awaitable<BrowserResult<NativeWindowProof>> read_native_window(std::int64_t, std::uint64_t window) override {
    co_return co_await velmoran::async::run_blocking(
        options_.blocking, [this, window]() -> BrowserResult<NativeWindowProof> {
          auto desktop = options_.desktop();
          auto rect = desktop->window_rect(window);
          if (!rect) {
            return std::unexpected(route("could not read outer bounds for window " + std::to_string(window) + ": " +
                                         rect.error().message));
          }
          NativeWindowProof proof;
          proof.title = desktop->window_title(window).value_or("");
          proof.owner_pid = desktop->window_pid(window).value_or(0);
          // Turns edges into position and size: left 100 and right 900 give x 100 and width 800.
          proof.bounds = {static_cast<double>(rect->left), static_cast<double>(rect->top),
                          static_cast<double>(rect->right - rect->left), static_cast<double>(rect->bottom - rect->top)};
          return proof;
        });
  }

  // True only if the process has exactly one visible browser window and it is the given one. With
  // a second such window the answer is false even if the given window is among them.
  asio::awaitable<BrowserResult<bool>> enumerate_browser_windows(std::int64_t pid, std::uint64_t window) override {
    co_return co_await velmoran::async::run_blocking(options_.blocking, [this, pid, window]() -> BrowserResult<bool> {
      auto desktop = options_.desktop();
      std::vector<desktop::WindowId> mine;
      for (auto w : desktop->top_level_windows()) {
        if (desktop->window_pid(w) != static_cast<std::uint32_t>(pid) || !desktop->is_visible(w)) continue;
        const auto name = desktop->class_name(w);
        if (!name || !browser_window_class(*name)) continue;
        const auto rect = desktop->window_rect(w);
        // The client leader Chromium maps is 10 by 10 and no browser window.
        if (rect && rect->right - rect->left <= 10 && rect->bottom - rect->top <= 10) continue;
        mine.push_back(w);
      }
      return mine.size() == 1 && mine[0] == window;
    });
  }

  asio::awaitable<BrowserResult<std::optional<EndpointProof>>> prove_listener_owner(std::int64_t pid) override {
    auto listeners =
        co_await velmoran::async::run_blocking(options_.blocking, [pid] { return loopback_listeners_of_tree(pid); });
    if (!listeners) {
      co_return std::unexpected(route("could not read the browser's loopback listeners: " + listeners.error().message));
    }
    const auto profile =
        co_await velmoran::async::run_blocking(options_.blocking, [pid] { return profile_endpoint_of(pid); });
    // The tree's only listener on its own profile's port: the port file names it.
    if (listeners->size() == 1 && profile && profile->port == listeners->front().port) {
      co_return std::optional<EndpointProof>(
          EndpointProof{"ws://127.0.0.1:" + std::to_string(profile->port) + profile->path, listeners->front().owner_pid,
                        EndpointTransport::dev_tools_active_port});
    }
    std::vector<std::pair<LoopbackListener, std::string>> answering;
    for (const auto& listener : *listeners) {
      auto url = co_await cdp::discover_devtools_endpoint(listener.port);
      if (url) answering.emplace_back(listener, *url);
    }
    // Two answering listeners prove neither.
    if (answering.size() != 1) co_return std::optional<EndpointProof>{};
    const auto& [listener, url] = answering.front();
    // The address comes from the probe here, but the transport still records whether the port file
    // names the same port.
    EndpointProof proof{url, listener.owner_pid,
                        profile && profile->port == listener.port ? EndpointTransport::dev_tools_active_port
                                                                  : EndpointTransport::legacy_json_version};
    co_return std::optional<EndpointProof>(std::move(proof));
  }

  // The port of the private profile's port file, listened on by the launched
  // tree itself: no probe, the profile and the socket's owner prove it.
  asio::awaitable<BrowserResult<std::optional<SpawnedEndpoint>>> discover_spawned_browser_endpoint(
      std::int64_t pid, std::string expected_url) override {
    const auto port = cdp::endpoint_port(expected_url);
    // An address without a usable port is an empty answer, not an error.
    if (!port) co_return std::optional<SpawnedEndpoint>{};
    auto listeners =
        co_await velmoran::async::run_blocking(options_.blocking, [pid] { return loopback_listeners_of_tree(pid); });
    if (!listeners) {
      co_return std::unexpected(route("could not read the browser's loopback listeners: " + listeners.error().message));
    }
    for (const auto& listener : *listeners) {
      if (listener.port == *port) {
        co_return std::optional<SpawnedEndpoint>(SpawnedEndpoint{expected_url, listener.port, listener.owner_pid});
      }
    }
    // None of the tree's listeners has the port at this moment. This differs from the error above,
    // where the listeners could not be read at all.
    co_return std::optional<SpawnedEndpoint>{};
  }

  // The former address is ignored; ownership is proven afresh from the process as it is now.
  asio::awaitable<BrowserResult<std::optional<EndpointProof>>> rediscover_existing_profile_endpoint(
      std::int64_t pid, std::string) override {
    co_return co_await prove_listener_owner(pid);
  }

 private:
  // Not changed after construction. Work on the blocking executor reads it through this, so the
  // platform must outlive the calls awaited on it.
  LinuxPlatformOptions options_;
};

}  // namespace

velmoran::Result<std::vector<LoopbackListener>> loopback_listeners_of_tree(std::int64_t pid) {
  auto inodes = loopback_listen_inodes();
  if (!inodes) return std::unexpected(inodes.error());
  std::vector<LoopbackListener> out;
  std::set<std::uint16_t> seen;
  for (const auto process : process_tree(pid)) {
    // Raw descriptors: a browser tree holds thousands of open files.
    const std::string fd_dir = "/proc/" + std::to_string(process) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    // The process has ended or its descriptors may not be read; the rest of the tree is still
    // searched.
    if (!dir) continue;
    char target[64];
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // readlinkat writes no terminating NUL, so one byte is held back for it. Longer targets are
      // cut off, but a socket link fits easily even with a 20-digit inode.
      const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
      if (n <= 8 || std::memcmp(target, "socket:[", 8) != 0) continue;
      target[n] = '\0';
      // Parsing stops at the closing bracket: "socket:[12345]" gives 12345.
      const auto inode = std::strtoull(target + 8, nullptr, 10);
      if (auto it = inodes->find(inode); it != inodes->end() && seen.insert(it->second).second) {
        out.push_back({it->second, process});
      }
    }
    ::closedir(dir);
  }
  return out;
}

// Follows a shell wrapper to the program it starts, without running it. LIBDIR=/usr/lib/chromium
// followed by exec $LIBDIR/chromium gives /usr/lib/chromium/chromium. A file that does not begin
// with "#!", or cannot be read, is returned as it came.
stdfs::path resolve_browser_program(const stdfs::path& path) {
  std::ifstream in(path);
  std::string first;
  if (!std::getline(in, first) || !first.starts_with("#!")) return path;
  // The wrapper names its program through plain assignments and one exec.
  std::map<std::string, std::string> variables;
  auto expand = [&](std::string text) {
    for (const auto& [name, value] : variables) {
      for (const std::string& form : {"${" + name + "}", "$" + name}) {
        for (auto at = text.find(form); at != std::string::npos; at = text.find(form))
          text.replace(at, form.size(), value);
      }
    }
    return text;
  };
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line = line.substr(start);
    const auto equals = line.find('=');
    // Accepts only a name of capitals and underscores directly before the "=", on a line without
    // spaces. Anything more elaborate is not evaluated.
    if (equals != std::string::npos && equals > 0 &&
        std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(equals),
                    [](char c) { return std::isupper(static_cast<unsigned char>(c)) || c == '_'; }) &&
        line.find(' ') == std::string::npos) {
      std::string value = line.substr(equals + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
      variables[line.substr(0, equals)] = expand(value);
      continue;
    }
    if (line.starts_with("exec ")) {
      std::istringstream words(line.substr(5));
      std::string program;
      words >> program;
      const stdfs::path resolved = expand(program);
      // A variable that was not collected stays as text, so the result is not absolute and is
      // refused. The search then goes on to later exec lines.
      if (resolved.is_absolute() && is_elf(resolved)) return resolved;
    }
  }
  // No program was found, so the script itself is returned; attest_browser_binary then rejects it
  // because it is not ELF.
  return path;
}

void end_browsers_of_profile(const std::filesystem::path& profile) {
  std::error_code ec;
  const auto wanted = stdfs::canonical(profile, ec);
  if (ec) return;
  const auto acting_user = browser_user_of_root();
  // The uid the browser was launched under: the user behind a root driver, otherwise the driver's
  // own. Processes of other users are left alone even if they name the same folder.
  const uid_t owner = acting_user ? acting_user->uid : ::geteuid();
  std::vector<velmoran::proc::Fd> ending;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto pid = static_cast<pid_t>(std::stoll(name));
    // The handle holds the number while the process is proven and signalled.
    velmoran::proc::Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!handle || !runs_as(pid, owner)) continue;
    const auto dir = user_data_dir_of(pid);
    std::error_code same_error;
    // Compares the folders themselves, not their spelling, so a path through a link still matches.
    if (!dir || !stdfs::equivalent(*dir, wanted, same_error)) continue;
    // Only processes that took the signal are waited for. All are signalled before the first wait,
    // so they end side by side.
    if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0) ending.push_back(std::move(handle));
  }
  // Gone before the folder is, so nothing writes it back.
  for (const auto& handle : ending) {
    pollfd ended{handle.get(), POLLIN, 0};
    // A pidfd becomes readable when its process ends. The wait is up to 5 seconds for each process
    // and then moves on without an error; an interrupting signal starts it again.
    while (::poll(&ended, 1, 5000) < 0 && errno == EINTR) {
    }
  }
}

BrowserPlatformRef make_linux_browser_platform(LinuxPlatformOptions options) {
  return std::make_shared<LinuxBrowserPlatform>(std::move(options));
}

bool is_electron_executable(const stdfs::path& executable) {
  if (!executable.has_relative_path()) return false;  // empty, or a root alone
  // Judges by the files beside the program, not by its name: for /opt/x/run it looks in
  // /opt/x/resources. One regular file among the candidates is enough, and a link to one counts
  // because stat follows links.
  const stdfs::path resources = executable.parent_path() / "resources";
  for (const stdfs::path& candidate :
       {resources / "app.asar", resources / "app" / "package.json", resources / "default_app.asar"}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

}  // namespace quv::browser::linux_platform
