#include "driver/app/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/pipe/endpoint.hpp"

namespace quv::app {

namespace stdfs = std::filesystem;

namespace {

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One argument of an Exec key: always in double quotes, with '"', '`', '$'
// and '\' escaped by a backslash, that backslash doubled by the string
// escape of the key file, and '%' as "%%" (not a field code).
velmoran::Result<std::string> exec_argument(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      return velmoran::fail("the executable path " + velmoran::text::shell_quote(word) +
                            " holds a control or non-ASCII character, which an autostart entry cannot name; install "
                            "the driver under a plain path");
    }
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The entry's state for the executable: what the entry's reader found.
velmoran::Result<AutostartTaskQuery> query_entry(const stdfs::path& executable) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::move(path.error()));
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    const std::string detail = "open " + path->string() + ": " + std::strerror(e);
    if (e == ENOENT) return AutostartTaskQuery{detail, AutostartTaskState::not_registered};
    return AutostartTaskQuery{detail, e == EACCES ? AutostartTaskState::permission_denied : AutostartTaskState::unknown};
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  const int e = errno;
  ::close(fd);
  if (n < 0) return AutostartTaskQuery{"read " + path->string() + ": " + std::strerror(e), AutostartTaskState::unknown};
  auto wanted = autostart_entry_text(executable);
  if (wanted && text == *wanted) return AutostartTaskQuery{{}, AutostartTaskState::registered};
  return AutostartTaskQuery{path->string() + " starts another program than " + executable.string(),
                            AutostartTaskState::unknown};
}

}  // namespace

velmoran::Result<stdfs::path> current_executable() {
  std::error_code ec;
  auto path = stdfs::canonical(velmoran::platform::program_path(), ec);
  if (ec) return velmoran::fail(ec.message());
  return path;
}

std::string autostart_entry_name() { return std::string(pipe::product_name()) + "-serve"; }

velmoran::Result<stdfs::path> autostart_entry_path() {
  auto base = velmoran::platform::config_home();
  if (!base) return std::unexpected(std::move(base.error()));
  return *base / "autostart" / (autostart_entry_name() + ".desktop");
}

velmoran::Result<std::string> autostart_entry_text(const stdfs::path& executable) {
  auto program = exec_argument(executable.string());
  if (!program) return std::unexpected(std::move(program.error()));
  const std::string product(pipe::product_name());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + product + " daemon\n"
         "Comment=Starts the " + product + " daemon at log-on\n"
         "Exec=" + *program + " serve\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

velmoran::Result<AutostartTaskQuery> query_autostart_task() {
  auto exe = current_executable();
  if (!exe) return velmoran::fail("could not resolve current executable: " + exe.error().message);
  return query_entry(*exe);
}

velmoran::Result<void> verify_autostart_registration() {
  auto query = query_autostart_task();
  if (!query) {
    write_to(stderr, "quv-driver: could not verify autostart registration: " + query.error().full() + "\n");
    return {};
  }
  const std::string name = autostart_entry_name();
  switch (query->state) {
    case AutostartTaskState::registered:
      return {};
    case AutostartTaskState::permission_denied:
    case AutostartTaskState::unknown:
      write_to(stderr, "quv-driver: registered autostart entry '" + name + "' but could not verify it: " +
                           query->detail + "\n");
      return {};
    case AutostartTaskState::not_registered:
      break;
  }
  return velmoran::fail("autostart registration reported success but the entry '" + name +
                        "' does not exist. Re-run `" + std::string(pipe::product_name()) + " autostart enable`.");
}

int run_autostart(std::string_view action) {
  if (action != "enable" && action != "disable" && action != "status" && action != "kick") {
    write_to(stderr, "Unknown autostart subcommand: " + std::string(action) +
                         "\nUsage: quv-driver autostart {enable|disable|status|kick}\n");
    return 64;
  }
  const auto failed = [&](const std::string& why) {
    write_to(stderr, "quv-driver autostart " + std::string(action) + ": " + why + "\n");
    return 1;
  };
  const std::string name = autostart_entry_name();
  auto path = autostart_entry_path();
  // A status that cannot look for the entry is itself unknown.
  if (!path) return failed((action == "status" ? "unknown: " : "") + path.error().full());
  if (action == "disable") {
    if (auto removed = velmoran::fs::remove_file(*path); !removed) return failed(removed.error().full());
    write_to(stdout, "Removed autostart entry '" + name + "' (no-op if it was already absent).\n");
    return 0;
  }
  // Removing the entry needs no program to name; the other words compare
  // the entry with, or start, this one.
  auto exe = current_executable();
  if (!exe) return failed("could not resolve current executable: " + exe.error().message);

  if (action == "enable") {
    auto text = autostart_entry_text(*exe);
    if (!text) return failed(text.error().message);
    if (auto made = velmoran::fs::create_directories(path->parent_path(), 0700); !made) return failed(made.error().full());
    if (auto written = velmoran::fs::write_file_atomically(*path, *text); !written) return failed(written.error().full());
    if (auto verified = verify_autostart_registration(); !verified) return failed(verified.error().full());
    write_to(stdout, "Registered autostart entry '" + name + "'.\n  " + std::string(pipe::product_name()) +
                         " serve will start at every interactive logon.\n");
    return 0;
  }
  auto query = query_entry(*exe);
  if (!query) return failed("unknown: " + query.error().full());
  if (action == "status") {
    switch (query->state) {
      case AutostartTaskState::registered:
        write_to(stdout, pipe::pipe_exists(pipe::default_socket_path()) ? "registered (running)\n"
                                                                          : "registered (not running)\n");
        return 0;
      case AutostartTaskState::not_registered:
        write_to(stdout, "not-registered\n");
        return 0;
      case AutostartTaskState::permission_denied:
        return failed("permission-denied: " + query->detail);
      case AutostartTaskState::unknown:
        return failed("unknown: " + query->detail);
    }
  }
  // kick: what the entry runs, now, outside this command's session.
  if (query->state != AutostartTaskState::registered) {
    return failed("autostart entry '" + name + "' is not registered (" + query->detail + "); run `" +
                  std::string(pipe::product_name()) + " autostart enable` first");
  }
  if (auto started = velmoran::proc::spawn_detached({exe->string(), "serve"}); !started) {
    return failed("failed to start " + exe->string() + " serve: " + started.error().full());
  }
  write_to(stdout, "Started autostart entry '" + name + "' for the current session.\n");
  return 0;
}

}  // namespace quv::app
