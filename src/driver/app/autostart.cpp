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

// What `status` says when the entry cannot be read.
velmoran::Result<AutostartState> read_state(const stdfs::path& executable, std::string& detail) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(std::move(path.error()));
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    detail = "open " + path->string() + ": " + std::strerror(e);
    if (e == ENOENT) return AutostartState::not_registered;
    return e == EACCES ? AutostartState::permission_denied : AutostartState::unknown;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  const int e = errno;
  ::close(fd);
  if (n < 0) {
    detail = "read " + path->string() + ": " + std::strerror(e);
    return AutostartState::unknown;
  }
  auto wanted = autostart_entry_text(executable);
  if (wanted && text == *wanted) return AutostartState::registered;
  detail = path->string() + " starts another program than " + executable.string();
  return AutostartState::unknown;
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

AutostartState autostart_entry_state(const stdfs::path& executable) {
  std::string detail;
  auto state = read_state(executable, detail);
  return state ? *state : AutostartState::unknown;
}

int run_autostart_command(std::string_view action) {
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
  if (!path) return failed(path.error().full());
  auto exe = current_executable();
  if (!exe) return failed("could not resolve current executable: " + exe.error().message);

  if (action == "enable") {
    auto text = autostart_entry_text(*exe);
    if (!text) return failed(text.error().message);
    if (auto made = velmoran::fs::create_directories(path->parent_path(), 0700); !made) return failed(made.error().full());
    if (auto written = velmoran::fs::write_file_atomically(*path, *text); !written) return failed(written.error().full());
    std::string detail;
    auto state = read_state(*exe, detail);
    if (!state) return failed(state.error().full());
    if (*state == AutostartState::not_registered) {
      return failed("autostart registration reported success but the entry " + path->string() + " does not exist");
    }
    if (*state != AutostartState::registered) {
      write_to(stderr, "quv-driver: registered autostart entry '" + name + "' but could not verify it: " + detail + "\n");
    }
    write_to(stdout, "Registered autostart entry '" + name + "'.\n  " + std::string(pipe::product_name()) +
                         " serve will start at every interactive logon.\n");
    return 0;
  }
  if (action == "disable") {
    if (auto removed = velmoran::fs::remove_file(*path); !removed) return failed(removed.error().full());
    write_to(stdout, "Removed autostart entry '" + name + "' (no-op if it was already absent).\n");
    return 0;
  }
  std::string detail;
  auto state = read_state(*exe, detail);
  if (!state) return failed("unknown: " + state.error().full());
  if (action == "status") {
    switch (*state) {
      case AutostartState::registered:
        write_to(stdout, pipe::pipe_exists(pipe::default_socket_path()) ? "registered (running)\n"
                                                                          : "registered (not running)\n");
        return 0;
      case AutostartState::not_registered:
        write_to(stdout, "not-registered\n");
        return 0;
      case AutostartState::permission_denied:
        return failed("permission-denied: " + detail);
      case AutostartState::unknown:
        return failed("unknown: " + detail);
    }
  }
  // kick: what the entry runs, now, outside this command's session.
  if (*state != AutostartState::registered) {
    return failed("autostart entry '" + name + "' is not registered (" + detail + "); run `" +
                  std::string(pipe::product_name()) + " autostart enable` first");
  }
  if (auto started = velmoran::proc::spawn_detached({exe->string(), "serve"}); !started) {
    return failed("failed to start " + exe->string() + " serve: " + started.error().full());
  }
  write_to(stdout, "Started autostart entry '" + name + "' for the current session.\n");
  return 0;
}

}  // namespace quv::app
