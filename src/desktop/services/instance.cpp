#include "desktop/services/instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "service/commands/commands.hpp"

namespace velmoran::desktop::services::instance {

namespace {

constexpr std::string_view kTarget = "velmoran_desktop::instance";
constexpr std::size_t kLineLimit = 8192;
constexpr int kReadSeconds = 2;
constexpr std::string_view kLockFile = "desktop.lock";
// How long a launch waits for the desktop that holds the folder to take it.
constexpr std::chrono::seconds kClaimWait{10};
constexpr std::chrono::milliseconds kClaimStep{50};

std::string errno_text() { return std::generic_category().message(errno); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void set_read_timeout(int fd) {
  timeval limit{kReadSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// One line of at most 8192 bytes, without its line feed; the text read so
// far when the peer ends without one.
Result<std::string> read_line(int fd) {
  std::string line;
  char buffer[512];
  while (line.size() < kLineLimit) {
    const auto n = ::recv(fd, buffer, std::min(sizeof buffer, kLineLimit - line.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : errno_text());
    if (n == 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return line;
}

void send_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// A path's components without the empty ones, so "/a//b/" is "/a/b".
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// A JSON string's value, or why the node is not one.
std::optional<std::string> text_of(json::View v) {
  if (!v.is_string()) return std::nullopt;
  return std::string(v.text());
}

Result<std::optional<std::string>> open_of(json::View v) {
  if (v.is_null()) return std::optional<std::string>();
  if (auto text = text_of(v)) return std::optional<std::string>(std::move(*text));
  return fail("open must be a string or null");
}

}  // namespace

std::string launch_line(const Launch& launch) {
  std::string out = "{\"data_dir\":";
  json::append_string(out, launch.data_dir);
  out += ",\"open\":";
  if (launch.open) {
    json::append_string(out, *launch.open);
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

Result<Launch> read_launch(std::string_view line) {
  auto doc = json::Document::parse(std::string(line));
  if (!doc) return fail(doc.error().message());
  const json::View root = doc->root();
  Launch out;
  if (root.is_array()) {
    if (root.size() != 2) return fail("a launch array holds exactly data_dir and open");
    auto dir = text_of(root[0]);
    if (!dir) return fail("data_dir must be a string");
    auto open = open_of(root[1]);
    if (!open) return std::unexpected(open.error());
    return Launch{std::move(*dir), std::move(*open)};
  }
  if (!root.is_object()) return fail("a launch is an object or an array");
  bool dir_seen = false, open_seen = false;
  for (const json::View member : root) {
    if (member.key() == "data_dir") {
      if (std::exchange(dir_seen, true)) return fail("duplicate field `data_dir`");
      auto dir = text_of(member);
      if (!dir) return fail("data_dir must be a string");
      out.data_dir = std::move(*dir);
    } else if (member.key() == "open") {
      if (std::exchange(open_seen, true)) return fail("duplicate field `open`");
      auto open = open_of(member);
      if (!open) return std::unexpected(open.error());
      out.open = std::move(*open);
    }
  }
  if (!dir_seen) return fail("missing field `data_dir`");
  return out;
}

bool hand_over_to_running_desktop(const std::filesystem::path& data_dir, const std::optional<std::string>& open) {
  auto text = fs::read_file(data_dir / "desktop.port");
  if (!text || !*text) return false;
  const auto number = text::plus_decimal(text::trim(**text));
  if (!number || *number > 65535) return false;
  const auto port = static_cast<std::uint16_t>(*number);
  const auto failed = [&](const std::string& why) {
    log::write(log::Level::debug, kTarget, "no running desktop on :" + std::to_string(port) + ": " + why);
    return false;
  };
  proc::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno_text());
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    return failed(errno_text());
  }
  pollfd ready{fd.get(), POLLOUT, 0};
  if (::poll(&ready, 1, 500) != 1) return failed("connection timed out");
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return failed(std::generic_category().message(error ? error : errno));
  }
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  set_read_timeout(fd.get());
  const std::string dir = data_dir.string();
  if (!text::is_valid_utf8(dir)) return failed("path contains invalid UTF-8 characters");
  if (auto sent = fs::write_all(fd.get(), launch_line(Launch{dir, open})); !sent) return failed(sent.error().full());
  auto reply = read_line(fd.get());
  if (!reply) return failed(reply.error().full());
  return text::trim(*reply) == "ok";
}

Result<std::optional<fs::FileLock>> claim_or_hand_over(const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& open) {
  const auto lock_path = data_dir / kLockFile;
  const auto until = std::chrono::steady_clock::now() + kClaimWait;
  for (;;) {
    auto held = fs::FileLock::try_lock(lock_path);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) return std::move(*held);
    // The holder may be starting still: its port comes right after its lock.
    if (hand_over_to_running_desktop(data_dir, open)) return std::optional<fs::FileLock>();
    if (std::chrono::steady_clock::now() >= until) {
      const auto pid = fs::FileLock::holder(lock_path);
      return fail(fmt::format("another desktop{} runs on the data folder {} and takes no launches: close it, or start "
                              "this one with another --data-dir",
                              pid ? fmt::format(" (pid {})", *pid) : std::string(), data_dir.string()));
    }
    time::pause(kClaimStep);
  }
}

bool desktop_runs_on(const std::filesystem::path& data_dir) {
  const auto lock_path = data_dir / kLockFile;
  std::error_code ec;
  if (!std::filesystem::exists(lock_path, ec)) return false;
  auto held = fs::FileLock::try_lock(lock_path);
  return held && !*held;
}

proc::Fd take_open_reporter() {
  const char* named = std::getenv(service::commands::kDesktopOpenFd);
  if (named == nullptr) return {};
  const auto number = text::plus_decimal(named);
  ::unsetenv(service::commands::kDesktopOpenFd);
  if (!number || *number <= STDERR_FILENO || *number > INT_MAX) return {};
  const int fd = static_cast<int>(*number);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return {};
  return proc::Fd(fd);
}

void report_window_open(proc::Fd& reporter) {
  if (!reporter) return;
  // A socket, so that a tool gone meanwhile costs no SIGPIPE.
  (void)::send(reporter.get(), "open\n", 5, MSG_NOSIGNAL);
  reporter.reset();
}

Result<std::shared_ptr<Channel<Launch>>> listen_for_launches(const std::filesystem::path& data_dir) {
  const auto none = std::shared_ptr<Channel<Launch>>();
  proc::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in any = loopback(0);
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    log::warn(kTarget, "can't listen for other launches: " + errno_text());
    return none;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return none;
  const auto path = data_dir / "desktop.port";
  // Owner-only: the port is no secret, but nobody else's to replace.
  if (auto written = fs::write_private_file(path, std::to_string(ntohs(bound.sin_port))); !written) {
    log::warn(kTarget, "write " + path.string() + ": " + written.error().full());
    return none;
  }
  auto channel = std::make_shared<Channel<Launch>>();
  auto serve = [fd = std::make_shared<proc::Fd>(std::move(listener)), ours = components(data_dir),
                sender = std::weak_ptr<Channel<Launch>>(channel)] {
    for (;;) {
      proc::Fd peer(::accept4(fd->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      set_read_timeout(peer.get());
      auto line = read_line(peer.get());
      if (!line) continue;
      // Only this user may make the desktop open a folder.
      auto owner = platform::tcp_peer_uid(peer.get());
      auto launch = read_launch(*line);
      if (!owner || *owner != ::geteuid() || !launch || components(launch->data_dir) != ours) {
        send_text(peer.get(), "no\n");
        continue;
      }
      // "ok" only once the launch is queued: the launching process exits on it.
      log::info(kTarget, "another launch handed over", {{"open", launch->open.value_or("")}});
      auto channel = sender.lock();
      if (!channel || !channel->send(std::move(*launch))) {
        send_text(peer.get(), "no\n");
        return;
      }
      send_text(peer.get(), "ok\n");
    }
  };
  if (auto started = threads::start_detached("desktop-launches", std::move(serve)); !started) {
    return fail("failed to spawn thread");
  }
  return channel;
}

}  // namespace velmoran::desktop::services::instance
