#pragma once

// Where the daemon and its clients meet: a private directory of this user
// ($XDG_RUNTIME_DIR/quv-driver, else /tmp/quv-driver-<uid>) holding the
// socket, the pid file of the default socket and the start-up locks; the two
// cheap probes of a socket; and the hint that tells how to start a daemon.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::pipe {

using velmoran::Result;

// True when the running program is the local development build
// (`quv-driver-local`); any failure to tell counts as the release build.
bool is_local_product();
// "quv-driver", or "quv-driver-local" for the local development build.
std::string_view product_name();

// The private directory's path (not made).
std::filesystem::path private_directory();
// The private directory, made 0700 when missing; refused when it is a
// link, belongs to another user or is open to others.
Result<std::filesystem::path> ensure_private_directory();

// <private directory>/<product>.sock.
std::string default_socket_path();
bool is_default_socket(std::string_view socket);
// <private directory>/<product>.pid for the default socket; none for another.
std::optional<std::filesystem::path> default_pid_path(std::string_view socket);
// <private directory>/pipe-locks/<sha256 of the socket text>.lock: the lock
// a starting daemon holds for its socket.
std::filesystem::path pipe_lock_path(std::string_view socket);

// A connect succeeds now (the daemon serves such a connection silently).
bool pipe_exists(std::string_view socket);
// A socket file is there and a connect to it is not refused: a busy daemon,
// or one of another user, counts.
bool pipe_endpoint_exists(std::string_view socket);

// "Start it with: quv-driver serve", with " --socket <path>" (quoted for a
// POSIX shell) for another socket than the default.
std::string daemon_start_hint(std::string_view socket);

}  // namespace quv::pipe
