#pragma once

// `quv-driver doctor`: which program runs, whether the daemon's socket
// answers, and the checks that explain why window tools would see nothing
// here. The text report is for a person asking for help, `--json` for
// scripts; both end with status 1 when a check failed.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/desktop/services.hpp"

namespace quv::app {

enum class ProbeStatus : std::uint8_t { ok, warn, err };

struct DoctorProbe {
  std::string label;
  std::string message;
  std::optional<std::string> detail;
  ProbeStatus status = ProbeStatus::ok;
};

// "quv-driver <version> (<architecture>-linux)", the build this program is.
std::string binary_label(std::string_view version);

// "[ok  ] label: message" per probe, each detail line indented by nine
// spaces; empty for no probes.
std::string render_probe_report(const std::vector<DoctorProbe>& probes);
// {"build":{exe_sha256,git_sha,version},"ok","probes":[{detail?,label,message,status}]}.
boost::json::value doctor_json(const std::vector<DoctorProbe>& probes);

// The checks that read the desktop: the interactive session, the
// accessibility layer and the visible windows, in the desktop's own words.
std::vector<DoctorProbe> desktop_checks(desktop::DesktopServices& desktop);

// Every check in report order: binary, install dir, home dir, telemetry,
// then the desktop's three on the X display of DISPLAY.
std::vector<DoctorProbe> doctor_probes();

// The whole report; the exit status is 1 when a check is `err`.
struct DoctorReport {
  std::string text;
  int status = 0;
};
DoctorReport doctor_report(bool json, const std::string& argv0);
// The report on standard output; its status.
int run_doctor(bool json, const std::string& argv0);

}  // namespace quv::app
