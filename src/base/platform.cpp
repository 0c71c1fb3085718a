/*
 * Answers questions about the machine and its users from environment variables, the password
 * database, the file system and the kernel's socket tables. The folder lookups build on one
 * another: a setting from the environment wins, and the home directory is the fallback. To find
 * who owns the other end of a TCP connection, the code parses both ends into raw addresses, asks
 * the kernel over netlink, and reads the text tables under /proc if that fails. Nothing is cached
 * between calls, so a changed environment or socket table shows up at the next call.
 */
#include "base/platform.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velmoran::platform {

// An empty HOME counts as unset. The fallback looks up the real user id, not the effective one.
Result<std::filesystem::path> home_directory() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  if (auto home = home_of(::getuid())) return *home;
  return fail("no home directory");
}

std::optional<std::filesystem::path> home_of(uid_t uid) {
  // The reentrant lookup: other threads may look users up too.
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user does not exist, so both must be tested.
  // The entry's strings point into `buffer`, so the path is built before that goes out of scope.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path program_of_image(const std::filesystem::path& image) {
  const std::string name = image.filename().string();
  // The `<=` leaves a file named just "-full" alone, since cutting the suffix would leave no name.
  // Otherwise "/opt/bin/tool-full" becomes "/opt/bin/tool".
  if (name.size() <= kFullProgramSuffix.size() || !name.ends_with(kFullProgramSuffix)) return image;
  return image.parent_path() / name.substr(0, name.size() - kFullProgramSuffix.size());
}

std::filesystem::path program_path() {
  // The kernel's link already names the program by its resolved path.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program_of_image(exe);
}

// Folder names are compared as whole path components, so "/a/QuvDriverLocal.app/b/tool" matches
// and "/a/MyQuvDriverLocal.app/tool" does not. An empty path, which program_path returns on
// failure, matches nothing.
bool is_local_driver_program(const std::filesystem::path& program) {
  const auto name = program.filename();
  if (name == "quv-driver-local" || name == "quv-driver-local.exe") return true;
  // A development build's bundle marks every program inside it.
  return std::ranges::any_of(program, [](const std::filesystem::path& part) { return part == "QuvDriverLocal.app"; });
}

bool is_local_driver() { return is_local_driver_program(program_path()); }

Result<std::filesystem::path> expand_home(std::string_view path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  // "~name/file" is not expanded: it comes back unchanged, like any path where "~" is followed by
  // something other than a separator.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && !separator(path[1]))) {
    return std::filesystem::path(path);
  }
  auto home = home_directory();
  if (!home) return home;
  // Every separator after "~" has to go, because joining a path that starts with "/" would replace
  // the home folder instead of extending it. "~//notes" therefore gives "notes" below home, not
  // "/notes".
  std::size_t rest = 1;
  while (rest < path.size() && separator(path[rest])) ++rest;
  if (rest == path.size()) return *home;
  return *home / path.substr(rest);
}

namespace {

// An XDG base is used only when it is set to an absolute path, as the XDG
// rules say; otherwise the folder below the home directory.
Result<std::filesystem::path> xdg_base(const char* variable, const char* below_home) {
  // A relative or empty value is passed over silently, not reported as an error.
  if (const char* v = std::getenv(variable); v != nullptr && *v == '/') {
    return std::filesystem::path(v);
  }
  auto h = home_directory();
  if (!h) return h;
  return *h / below_home;
}

}  // namespace

Result<std::filesystem::path> config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path temp_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp == '/' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

std::string host_name() {
  // A name that is not UTF-8 could not go into the service's JSON messages.
  if (const char* v = std::getenv("COMPUTERNAME"); v != nullptr && text::is_valid_utf8(v)) {
    if (auto name = text::trim(v); !name.empty()) return std::string(name);
  }
  // One byte is held back and the buffer starts zeroed, so the name is terminated even if
  // gethostname fills all the space it is given.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) {
    if (auto name = text::trim(buf); !name.empty()) return std::string(name);
  }
  return "local";
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

// Walks the path from its first component, creating what is missing with mode 0700, then checks
// the final folder's mode separately because it may have existed before with wider access.
Result<void> create_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    // Creating first and examining the failure afterwards leaves no gap between a check and the
    // creation: if another process makes the folder meanwhile, that is simply EEXIST.
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return std::unexpected(system_error(fmt::format("create {}", at.string()), errno));
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted as a component, while a plain
    // file or a dangling link is refused.
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(fmt::format("create {}: not a folder", at.string()));
    }
  }
  struct stat st {};
  // Only a folder with group or other bits set is changed, so one just created needs no chmod. The
  // mask keeps the owner's bits as they were: 0755 becomes 0700 and 0550 becomes 0500.
  bool open_to_others = ::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
  if (open_to_others && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(system_error(fmt::format("create {}", folder.string()), errno));
  }
  return {};
}

Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(system_error("read the descriptor limit", errno));
  // A process may raise its soft limit as far as the hard one without privileges. When the two are
  // already equal there is nothing to set.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return std::unexpected(system_error("raise the descriptor limit", errno));
    }
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// An address as the kernel keeps it: 4 or 16 bytes in network order.
struct Address {
  int family = AF_INET;
  // IPv4 uses the first four bytes and leaves the rest zero.
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<Address> parse_address(const std::string& text) {
  Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    // A v4 peer of a dual-stack socket: the kernel finds it as IPv4.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      std::memset(a.bytes.data() + 4, 0, 12);
      a.family = AF_INET;
    }
    return a;
  }
  return std::nullopt;
}

Error no_peer(const TcpEnd& local, const TcpEnd& remote, std::string_view why) {
  return Error(fmt::format("find the owner of the connection from {}:{} to {}:{}: {}", remote.address, remote.port,
                           local.address, local.port, why));
}

// One exact lookup in the kernel's socket table: the socket whose own end
// is `remote` and whose peer is `local`.
Result<uid_t> peer_uid_from_sock_diag(const Address& local, std::uint16_t local_port, const Address& remote,
                                      std::uint16_t remote_port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(Error(std::generic_category().message(errno)));
  // Closes the descriptor on every return below, including the early failures.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Bounds the wait for an answer to one second; after that recv fails and the caller can turn to
  // the /proc tables.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket described by the request, so a single
  // receive is enough.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Sets every state bit, so the request does not restrict the socket's TCP state.
  message.request.idiag_states = ~0u;
  // The request describes the peer's socket, so the remote port is its source and ours its
  // destination. Swapping them would find our own socket and return our own uid.
  message.request.id.idiag_sport = htons(remote_port);
  message.request.id.idiag_dport = htons(local_port);
  // The family comes from `local` alone, so both addresses must be of the same family;
  // tcp_peer_uid checks this before calling. The bytes are already in network order and are copied
  // as they are.
  std::memcpy(message.request.id.idiag_src, remote.bytes.data(), local.family == AF_INET ? 4 : 16);
  std::memcpy(message.request.id.idiag_dst, local.bytes.data(), local.family == AF_INET ? 4 : 16);
  // The cookie would identify one particular socket instance. This value tells the kernel to match
  // on addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(Error(std::generic_category().message(errno)));
  }
  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
  if (got < 0) return std::unexpected(Error(std::generic_category().message(errno)));
  auto* header = reinterpret_cast<nlmsghdr*>(answer);
  // The length must be checked before the header's fields are read.
  if (!NLMSG_OK(header, static_cast<unsigned>(got))) return fail("the kernel's answer is cut short");
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    // Netlink reports errors as negative errno values, so -2 is turned back into 2, ENOENT.
    return std::unexpected(Error(std::generic_category().message(-error->error)));
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return fail("the kernel's answer is not about a socket");
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

// An address as /proc/net/tcp{,6} prints it: each 32-bit word of it in
// the host's byte order, in capital hex.
std::string proc_text(const Address& a, bool v6_table) {
  std::string out;
  const auto word = [&](const std::uint8_t* bytes) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes, 4);
    out += fmt::format("{:08X}", w);
  };
  if (!v6_table) {
    word(a.bytes.data());
    return out;
  }
  // The IPv6 table lists an IPv4 connection of a dual-stack socket in mapped form, so the ::ffff:
  // prefix that parse_address removed is put back.
  if (a.family == AF_INET) {
    const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,
                                     a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
    for (int i = 0; i < 16; i += 4) word(mapped + i);
    return out;
  }
  for (int i = 0; i < 16; i += 4) word(a.bytes.data() + i);
  return out;
}

struct ProcRow {
  std::string local, remote;  // "<address>:<port>" as the table prints them
  int state = 0;
  uid_t uid = 0;
  // Kept as text because it is only ever pasted into a "socket:[...]" link name.
  std::string inode;
};

// A table that cannot be opened yields no rows, the same as an empty one. Lines with missing or
// malformed fields are skipped.
std::vector<ProcRow> proc_rows(const char* table) {
  std::vector<ProcRow> rows;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, state, queues, timer, retransmits, timeout;
    ProcRow row;
    // The queue sizes and the timer fields are pairs joined by a colon, so each pair reads as one
    // word; the uid is the eighth word and the inode the tenth.
    if (!(fields >> slot >> row.local >> row.remote >> state >> queues >> timer >> retransmits >> row.uid >> timeout >>
          row.inode)) {
      continue;
    }
    row.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::string user_name(uid_t uid) {
  if (const passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name) return pw->pw_name;
  return std::to_string(uid);
}

std::optional<gid_t> primary_group(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A failed lookup and an unknown user both end as nullopt; callers cannot tell them apart.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_gid;
}

std::optional<UserIds> user_ids(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return UserIds{found->pw_uid, found->pw_gid};
}

// Formats both ends the way the tables print them and compares text, so a match needs the same
// address, port and letter case.
Result<uid_t> tcp_peer_uid_from_proc(const TcpEnd& local, const TcpEnd& remote) {
  const auto ours = parse_address(local.address);
  const auto theirs = parse_address(remote.address);
  if (!ours || !theirs) return std::unexpected(no_peer(local, remote, "not an IP address"));
  for (const bool v6 : {false, true}) {
    // An IPv6 end cannot occur in the IPv4 table. The IPv6 table is searched for IPv4 ends too,
    // since a dual-stack socket is listed only there.
    if (!v6 && (ours->family == AF_INET6 || theirs->family == AF_INET6)) continue;
    // The port is four hex digits in host order: 8080 becomes "1F90".
    const std::string their_end = fmt::format("{}:{:04X}", proc_text(*theirs, v6), remote.port);
    const std::string our_end = fmt::format("{}:{:04X}", proc_text(*ours, v6), local.port);
    for (const auto& row : proc_rows(v6 ? "/proc/net/tcp6" : "/proc/net/tcp")) {
      // On a local connection both sockets are listed, with their ends exchanged. Requiring the
      // remote end in the row's local column picks the peer's row instead of ours.
      if (row.local == their_end && row.remote == our_end) return row.uid;
    }
  }
  return std::unexpected(no_peer(local, remote, "no socket of this machine is its other end"));
}

Result<uid_t> tcp_peer_uid(const TcpEnd& local, const TcpEnd& remote) {
  const auto ours = parse_address(local.address);
  const auto theirs = parse_address(remote.address);
  if (!ours || !theirs || ours->family != theirs->family) {
    return std::unexpected(no_peer(local, remote, "not an IP address"));
  }
  auto found = peer_uid_from_sock_diag(*ours, local.port, *theirs, remote.port);
  if (found) return found;
  // Without sock_diag (a kernel without it, a sandbox that refuses netlink)
  // the tables say the same, read whole.
  if (auto listed = tcp_peer_uid_from_proc(local, remote)) return listed;
  // When both ways fail, the message keeps the reason sock_diag gave, not the one from the tables.
  return std::unexpected(no_peer(local, remote, found.error().message));
}

// Reads both ends from the socket and passes them on as text. A socket that is not connected fails
// at getpeername.
Result<uid_t> tcp_peer_uid(int socket) {
  sockaddr_storage here{}, there{};
  socklen_t here_length = sizeof here, there_length = sizeof there;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&here), &here_length) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&there), &there_length) != 0) {
    return std::unexpected(system_error("find the owner of a connection's other end", errno));
  }
  const auto end_of = [](const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      // TcpEnd holds its port in host order, so the network-order value is converted here.
      return TcpEnd{text, ntohs(v4.sin_port)};
    }
    // An IPv4 peer of a dual-stack socket comes out as "::ffff:a.b.c.d"; parse_address later folds
    // it to IPv4.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return TcpEnd{text, ntohs(v6.sin6_port)};
  };
  return tcp_peer_uid(end_of(here), end_of(there));
}

// Works in two steps, because the socket tables give an inode but no process: first it collects
// the inodes of sockets listening on the port, then it searches each process's open descriptors
// for a link to one of them.
std::optional<PortHolder> tcp_port_holder(std::uint16_t port) {
  std::vector<std::string> inodes;
  // The colon and the fixed four digits make the suffix match exact: port 80 is ":0050", which
  // cannot match the tail of another port.
  const std::string wanted = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& row : proc_rows(table)) {
      constexpr int kListening = 0x0A;
      if (row.state == kListening && row.local.ends_with(wanted)) inodes.push_back("socket:[" + row.inode + "]");
    }
  }
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename();
    // Only the all-digit entries of /proc are processes. The check also makes the later conversion
    // to a number valid.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // With an error code, a descriptor folder that may not be read, or whose process has just
    // ended, is passed over without an exception.
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      // A descriptor can be closed between being listed and being read; the failed link is then
      // skipped.
      if (link_ec || std::find(inodes.begin(), inodes.end(), target) == inodes.end()) continue;
      std::string name;
      std::getline(std::ifstream(process.path() / "comm"), name);
      // The first match ends the search, so when several processes share the listening socket only
      // one is reported. The name is empty if "comm" could not be read.
      return PortHolder{static_cast<pid_t>(std::stol(pid)), name};
    }
  }
  return std::nullopt;
}

}  // namespace velmoran::platform
