#pragma once

// What differs between operating systems: where per-user files go, the
// machine's name, whether a stream is a terminal, private folders, who owns
// the other end of a local connection.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::platform {

// The processor architecture this program was built for.
inline constexpr std::string_view kBuildArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

// $HOME, else the user's entry in the password database.
Result<std::filesystem::path> home_directory();
// A user's home folder in the password database, when it names one.
std::optional<std::filesystem::path> home_of(uid_t uid);
// A path written from the home folder ("~" alone or followed by a
// separator, "/" or the "\\" a desktop on another system may write) with the
// home folder in place of "~" and the separators after it; any other path
// as it is. Fails only for a path from the home folder when there is none.
Result<std::filesystem::path> expand_home(std::string_view path);
// The base folder of per-user settings: $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> config_home();
// The base folder of per-user data: $XDG_DATA_HOME, else ~/.local/share.
Result<std::filesystem::path> data_home();
// The user's folder for throw-away files: $TMPDIR when it is an absolute
// path, else /tmp.
std::filesystem::path temp_directory();

// The driver's command line is a small launcher that starts its full
// program, `<launcher>-full` beside it, for the commands it does not run
// itself; to the user, to files that name the program and to peers that
// check it, both are the launcher.
inline constexpr std::string_view kFullProgramSuffix = "-full";
// The program a user runs for an image: the image itself, or the launcher
// beside a full program.
std::filesystem::path program_of_image(const std::filesystem::path& image);
// program_of_image of this process's /proc/self/exe after following links;
// empty when the kernel does not say. Read afresh each call.
std::filesystem::path program_path();

// True for a program path of the driver's local development build: named
// `quv-driver-local` (or with ".exe"), case-sensitively, or anywhere inside
// a folder `QuvDriverLocal.app`.
bool is_local_driver_program(const std::filesystem::path& program);
// is_local_driver_program of program_path; any failure to tell counts as
// the release build. Read afresh each call.
bool is_local_driver();

// COMPUTERNAME trimmed when it holds a name, else the system's host name,
// else "local".
std::string host_name();

bool is_terminal(int fd);

// Raises this process's soft limit of open descriptors to its hard limit, so
// a busy service runs out of them as late as the system allows. Returns the
// limit now in force.
Result<std::uint64_t> raise_open_file_limit();

// Creates a folder and its missing ancestors for the owner alone. A folder
// that is there already is made owner-only too; its ancestors keep their
// modes.
Result<void> create_private_dirs(const std::filesystem::path& folder);

// The name of a user, or the number when the system has none for it.
std::string user_name(uid_t uid);
// The user's primary group, when the system knows the user.
std::optional<gid_t> primary_group(uid_t uid);
// A named user's ids, when the system knows the user.
struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<UserIds> user_ids(const std::string& name);

// One end of a TCP connection: a numeric IPv4 or IPv6 address and a port.
struct TcpEnd {
  std::string address;
  std::uint16_t port = 0;
};

// The uid that owns the other end of a TCP connection between two sockets
// of this machine, given the connection's ends as this side sees them:
// asked of the kernel's socket table (sock_diag for exactly these ends,
// else /proc/net/tcp and tcp6). Fails when no socket of this machine, in
// this network namespace, is that other end.
Result<uid_t> tcp_peer_uid(const TcpEnd& local, const TcpEnd& remote);
// The same for a connected socket of ours.
Result<uid_t> tcp_peer_uid(int socket);
// The /proc/net tables alone, where sock_diag is missing.
Result<uid_t> tcp_peer_uid_from_proc(const TcpEnd& local, const TcpEnd& remote);

// The program that listens on a TCP port of this machine, when the system
// lets us see it (ours, or any as root).
struct PortHolder {
  pid_t pid = 0;
  std::string name;
};
std::optional<PortHolder> tcp_port_holder(std::uint16_t port);

}  // namespace velmoran::platform
