#include "driver/pipe/endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/digest.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace quv::pipe {

namespace stdfs = std::filesystem;
using velmoran::fail;

namespace {

enum class Connect { connected, refused, missing, other };

Connect try_connect(std::string_view socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof addr.sun_path) return Connect::other;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Connect::other;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  if (rc == 0) return Connect::connected;
  if (err == ECONNREFUSED) return Connect::refused;
  if (err == ENOENT) return Connect::missing;
  return Connect::other;
}

std::string mode_text(mode_t mode) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04o", static_cast<unsigned>(mode & 07777));
  return digits;
}

}  // namespace

bool is_local_product() { return velmoran::platform::is_local_driver(); }

std::string_view product_name() { return is_local_product() ? "quv-driver-local" : "quv-driver"; }

stdfs::path private_directory() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && *runtime_dir && velmoran::text::is_valid_utf8(runtime_dir)) {
    return stdfs::path(runtime_dir) / "quv-driver";
  }
  return stdfs::path("/tmp") / ("quv-driver-" + std::to_string(::getuid()));
}

Result<stdfs::path> ensure_private_directory() {
  const stdfs::path dir = private_directory();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("create the driver's private directory " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("inspect " + dir.string() + ": " + std::strerror(errno));
  const std::string refused = "refusing the driver's private directory " + dir.string() + ": ";
  if (S_ISLNK(st.st_mode)) return fail(refused + "it is a symbolic link; remove it and start again");
  if (!S_ISDIR(st.st_mode)) return fail(refused + "it is not a directory; remove it and start again");
  if (st.st_uid != ::geteuid()) {
    return fail(refused + "it belongs to uid " + std::to_string(st.st_uid) + "; remove it and start again");
  }
  if ((st.st_mode & 077) != 0) {
    return fail(refused + "it is open to other users (mode " + mode_text(st.st_mode) +
                "); run `chmod 700 " + velmoran::text::shell_quote(dir.string()) + "`");
  }
  return dir;
}

std::string default_socket_path() {
  return (private_directory() / (std::string(product_name()) + ".sock")).string();
}

bool is_default_socket(std::string_view socket) { return socket == default_socket_path(); }

std::optional<stdfs::path> default_pid_path(std::string_view socket) {
  if (!is_default_socket(socket)) return std::nullopt;
  return private_directory() / (std::string(product_name()) + ".pid");
}

stdfs::path pipe_lock_path(std::string_view socket) {
  // Paths are case-sensitive here: the text is hashed as given.
  return private_directory() / "pipe-locks" / (velmoran::digest::sha256_hex(socket) + ".lock");
}

bool pipe_exists(std::string_view socket) { return try_connect(socket) == Connect::connected; }

bool pipe_endpoint_exists(std::string_view socket) {
  struct stat st {};
  const std::string path(socket);
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const Connect c = try_connect(socket);
  return c != Connect::refused && c != Connect::missing;
}

std::string daemon_start_hint(std::string_view socket) {
  std::string hint = "Start it with: " + std::string(product_name()) + " serve";
  if (!is_default_socket(socket)) hint += " --socket " + velmoran::text::shell_quote(socket);
  return hint;
}

}  // namespace quv::pipe
