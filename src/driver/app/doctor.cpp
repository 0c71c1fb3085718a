#include "driver/app/doctor.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/json_indent.hpp"
#include "base/loops.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/contract/health_check.hpp"
#include "driver/desktop/health.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/pipe/endpoint.hpp"
#include "driver/telemetry/state.hpp"

namespace quv::app {

using cli::print_out;

namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;

std::string_view status_name(ProbeStatus s) {
  switch (s) {
    case ProbeStatus::ok: return "ok";
    case ProbeStatus::warn: return "warn";
    case ProbeStatus::err: return "err";
  }
  return "err";
}

std::string plural(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

DoctorProbe binary_check(const contract::BuildInfo& build) {
  return {"binary", binary_label(build.version),
          fmt::format("git: {}\nsha256: {}", build.git_sha.empty() ? std::string("unknown") : build.git_sha.substr(0, 12),
                      build.exe_sha256.value_or("unreadable")),
          ProbeStatus::ok};
}

DoctorProbe install_dir_check() {
  std::error_code ec;
  const fs::path found = velmoran::platform::program_path();
  if (found.empty()) return {"install dir", "could not resolve current_exe: the kernel names no executable", std::nullopt, ProbeStatus::err};
  fs::path resolved = fs::canonical(found, ec);
  if (ec) resolved = found;
  const std::string detail = resolved == found
                                 ? "path: " + resolved.string()
                                 : "argv exe:  " + found.string() + "\nresolved:  " + resolved.string();
  return {"install dir", resolved.string(), detail, ProbeStatus::ok};
}

// Sub-directories of packages/releases that are not links; 0 when the
// folder cannot be listed.
std::size_t release_dirs(const fs::path& home) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(home / "packages" / "releases", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ++n;
  }
  return n;
}

DoctorProbe home_dir_check() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return {"home dir", "neither HOME nor USERPROFILE set", std::nullopt, ProbeStatus::warn};
  const fs::path dir = fs::path(home) / (pipe::is_local_product() ? ".quv-driver-local" : ".quv-driver");
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    return {"home dir", dir.string() + " does not exist yet (created on first run)", std::nullopt, ProbeStatus::warn};
  }
  return {"home dir", fmt::format("{} ({} cached)", dir.string(), plural(release_dirs(dir), "release dir")),
          std::nullopt, ProbeStatus::ok};
}

DoctorProbe telemetry_check() {
  const auto t = telemetry::telemetry_status();
  const std::string message =
      t.enabled ? fmt::format("enabled via {} ({})", t.source,
                              t.identity_present ? "install-id present" : "install-id not yet generated")
                : fmt::format("disabled via {} (installation ID retained)", t.source);
  return {"telemetry", message, std::nullopt, ProbeStatus::ok};
}

std::string hex_window(std::optional<desktop::WindowId> w) {
  return w ? fmt::format("0x{:x}", *w) : std::string("none");
}

// The probe's one-line summary.
std::string probe_summary(const desktop::InteractiveDesktopProbe& p, bool windows) {
  const auto named = [](const std::optional<std::string>& name, const std::optional<std::string>& error) {
    return name ? *name : error ? "error(" + *error + ")" : std::string("unknown");
  };
  const std::string session = p.session_id ? std::to_string(*p.session_id) : std::string("none");
  if (windows) {
    return fmt::format("session={}; window_station={}; thread_desktop={}; input_desktop={}; foreground_hwnd={}",
                       session, p.window_station_ok ? "ok" : named(std::nullopt, p.window_station_error),
                       named(p.thread_desktop_name, p.thread_desktop_error),
                       named(p.input_desktop_name, p.input_desktop_error), hex_window(p.foreground_window));
  }
  return fmt::format("session={}; display={}; foreground_window={}", session,
                     named(p.input_desktop_name, p.input_desktop_error), hex_window(p.foreground_window));
}

constexpr std::string_view kSentinelHint =
    "GUI tests can seed foreground by launching their focus sentinel; unattended runners should still validate "
    "that the sentinel becomes foreground.";

// The interactive session check; `no_desktop` is set when window tools will
// see nothing (session 0, or no X display).
DoctorProbe session_check(const desktop::InteractiveDesktopProbe& p, bool windows, bool& no_desktop) {
  const std::string summary = probe_summary(p, windows);
  const std::string label = "interactive session";
  const std::string session = p.session_id ? std::to_string(*p.session_id) : std::string("none");
  if (windows) {
    if (!p.session_id) {
      return {label, "ProcessIdToSessionId failed — cannot determine session id (" + summary + ")", std::nullopt,
              ProbeStatus::warn};
    }
    if (*p.session_id == 0) {
      no_desktop = true;
      return {label,
              "running in Session 0 (services); window-driving tools (list_windows, click, type_text, "
              "get_window_state, get_desktop_state) will return empty results — these APIs need an attached "
              "interactive desktop.",
              "re-run quv-driver from an interactive logon (RDP, console, or a scheduled task in the user's session) "
              "for the GUI tools to function.",
              ProbeStatus::warn};
    }
    if (p.foreground_window) {
      return {label, fmt::format("session {} has an attached interactive desktop ({})", session, summary),
              std::nullopt, ProbeStatus::ok};
    }
    if (p.input_desktop_name && velmoran::text::ascii_iequals(*p.input_desktop_name, "Default")) {
      return {label,
              fmt::format("session {}: Default input desktop is reachable but no window is foreground ({})", session,
                          summary),
              std::string(kSentinelHint), ProbeStatus::warn};
    }
    return {label, fmt::format("session {}: input desktop is not the user Default desktop ({})", session, summary),
            "this usually means the RDP/console session is locked or disconnected; reconnect, use tscon-to-console, "
            "or boot the disposable GUI VM with an unlocked console session.",
            ProbeStatus::warn};
  }
  if (!p.window_station_ok) {
    no_desktop = true;
    return {label,
            "no X display is reachable; window-driving tools (list_windows, click, type_text, get_window_state, "
            "get_desktop_state) will return empty results (" + summary + ")",
            "run quv-driver inside the user's graphical session, with DISPLAY naming its X display.",
            ProbeStatus::warn};
  }
  if (p.foreground_window) {
    return {label, fmt::format("session {} has an attached interactive desktop ({})", session, summary), std::nullopt,
            ProbeStatus::ok};
  }
  return {label, fmt::format("session {}: the X display is reachable but no window is focused ({})", session, summary),
          std::string(kSentinelHint), ProbeStatus::warn};
}

// The accessibility check from the probe's outcome; `timed_out` tells a
// hung or busy provider, a warning, from a failure.
DoctorProbe uia_check(const velmoran::Result<void>& probed, bool timed_out, bool windows) {
  const std::string label = windows ? "UI Automation" : "AT-SPI";
  if (probed) {
    return {label, windows ? "CoCreateInstance(CUIAutomation) succeeded" : "the AT-SPI registry answered",
            std::nullopt, ProbeStatus::ok};
  }
  const std::string& why = probed.error().message;
  if (timed_out) return {label, why, std::nullopt, ProbeStatus::warn};
  const std::string failure =
      windows ? "CoCreateInstance(CUIAutomation) failed: " : "the AT-SPI registry did not answer: ";
  return {label, failure + why, std::nullopt, ProbeStatus::err};
}

DoctorProbe accessibility_check(desktop::DesktopServices& desktop, bool windows) {
  const std::string ax(desktop.words().ax_long);
  const auto probed = desktop::uia_health_probe(desktop);
  const std::string_view why = probed ? std::string_view() : std::string_view(probed.error().message);
  const bool timed_out = why.starts_with(ax + " desktop enumeration exceeded ") ||
                         why.starts_with(ax + " is busy with an earlier timed-out provider call;");
  return uia_check(probed, timed_out, windows);
}

}  // namespace

std::string binary_label(std::string_view version) {
  return fmt::format("quv-driver {} ({}-linux)", version, velmoran::platform::kBuildArchitecture);
}

std::string render_probe_report(const std::vector<DoctorProbe>& probes) {
  std::string out;
  for (const auto& p : probes) {
    out += fmt::format("[{:<4}] {}: {}\n", status_name(p.status), p.label, p.message);
    if (!p.detail) continue;
    std::string_view rest = *p.detail;
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      out += "         " + std::string(line) + "\n";
    }
  }
  return out;
}

boost::json::value doctor_json(const std::vector<DoctorProbe>& probes) {
  array list;
  bool ok = true;
  for (const auto& p : probes) {
    object o{{"label", p.label}, {"message", p.message}, {"status", status_name(p.status)}};
    if (p.detail) o["detail"] = *p.detail;
    ok = ok && p.status != ProbeStatus::err;
    list.push_back(std::move(o));
  }
  return object{{"build", contract::build_info_json(contract::build_info())},
                {"ok", ok},
                {"probes", std::move(list)}};
}

std::vector<DoctorProbe> desktop_checks(desktop::DesktopServices& desktop) {
  const bool windows = desktop.words().platform == "win32";
  bool no_desktop = false;
  std::vector<DoctorProbe> out;
  out.push_back(session_check(desktop.port().probe_interactive_desktop(), windows, no_desktop));
  out.push_back(accessibility_check(desktop, windows));
  const std::size_t visible = desktop::list_visible_windows(desktop.port()).size();
  DoctorProbe listed{windows ? "EnumWindows visible" : "visible windows", plural(visible, "window"), std::nullopt,
                     ProbeStatus::ok};
  if (visible == 0 && no_desktop) {
    listed.detail = windows ? "consistent with the Session 0 warning above — EnumWindows is scoped to the calling "
                              "session's desktop."
                            : "consistent with the display warning above — windows are listed from the X display only.";
  }
  out.push_back(std::move(listed));
  return out;
}

std::vector<DoctorProbe> doctor_probes() {
  std::vector<DoctorProbe> out{binary_check(contract::build_info()), install_dir_check(), home_dir_check(), telemetry_check()};
  velmoran::async::LoopPool timers(1);
  desktop::DesktopServices desktop(desktop::x11::X11Desktop::connect(), velmoran::time::steady_clock(timers.next()));
  for (auto& p : desktop_checks(desktop)) out.push_back(std::move(p));
  return out;
}

DoctorReport doctor_report(bool json, const std::string& argv0) {
  const auto probes = doctor_probes();
  bool failed = false;
  for (const auto& p : probes) failed = failed || p.status == ProbeStatus::err;
  const int status = failed ? 1 : 0;
  if (json) return {velmoran::json::write_indented(doctor_json(probes), velmoran::json::KeyOrder::sorted) + "\n", status};
  const fs::path exe = velmoran::platform::program_path();
  const std::string exe_text = exe.empty() || !velmoran::text::is_valid_utf8(exe.string()) ? "<unknown>" : exe.string();
  const std::string socket = pipe::default_socket_path();
  std::string text = fmt::format(
      "## running process\nversion:        {}\nargv[0]:        {}\nexecutablePath: {}\npid:            {}\n\n"
      "## daemon endpoint\nsocket: {}\nsocket instance: {}\n\n## Linux diagnostics\n{}",
      velmoran::kDriverVersion, argv0.empty() ? "<unknown>" : argv0, exe_text, ::getpid(), socket,
      pipe::pipe_exists(socket) ? "available" : "not available (absent, busy, or inaccessible)",
      render_probe_report(probes));
  return {text + "\n", status};
}

int run_doctor(bool json, const std::string& argv0) {
  const auto report = doctor_report(json, argv0);
  print_out(report.text);
  return report.status;
}

}  // namespace quv::app
