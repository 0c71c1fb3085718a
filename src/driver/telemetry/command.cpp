#include "driver/telemetry/command.hpp"

#include <boost/json/object.hpp>

#include "base/json_indent.hpp"
#include "driver/telemetry/consent.hpp"
#include "driver/telemetry/delivery.hpp"
#include "driver/telemetry/events.hpp"
#include "driver/telemetry/state.hpp"

namespace quv::telemetry {

int run_telemetry_command(std::string_view action, std::string_view event, bool json, std::ostream& out,
                          std::ostream& err) {
  if (action == "enable" || action == "disable") {
    const bool enable = action == "enable";
    if (auto saved = persist_telemetry_enabled(enable); !saved) {
      err << "quv-driver: failed to " << action << " telemetry: " << saved.error().full() << "\n";
      return 1;
    }
    out << (enable ? "Telemetry enabled. The retained installation ID will be reused.\n"
                   : "Telemetry disabled. The local installation ID was retained; run `quv-driver telemetry "
                     "reset-id` to erase it.\n");
    return 0;
  }
  if (action == "status") {
    const auto s = telemetry_status();
    if (json) {
      // The prefix only: the whole id never leaves the identity file.
      boost::json::object o;
      o["enabled"] = s.enabled;
      o["source"] = s.source;
      o["installation_id_present"] = s.identity_present;
      o["installation_id"] = s.identity_prefix ? boost::json::value(*s.identity_prefix) : boost::json::value(nullptr);
      o["registration_recorded"] = s.installation_recorded;
      o["current_release_recorded"] = s.release_installed;
      out << velmoran::json::write_indented(o) << "\n";
      return 0;
    }
    out << "Telemetry: " << (s.enabled ? "enabled" : "disabled") << " (source: " << s.source << ")\n"
        << "Installation ID: " << s.identity_prefix.value_or("not created") << "\n"
        << "Registration recorded: " << (s.installation_recorded ? "true" : "false") << "\n"
        << "Current release recorded: " << (s.release_installed ? "true" : "false") << "\n";
    return 0;
  }
  if (action == "reset-id") {
    if (auto reset = reset_identity(); !reset) {
      err << "quv-driver: failed to reset telemetry ID: " << reset.error().full() << "\n";
      return 1;
    }
    out << "Telemetry installation ID and event markers erased. The enable/disable preference was retained.\n";
    return 0;
  }
  if (action == "inspect") {
    auto body = telemetry_event_catalog(event);
    if (!body) {
      err << "quv-driver: " << body.error().full() << "\n";
      return 64;
    }
    out << velmoran::json::write_indented(boost::json::value(std::move(*body)), velmoran::json::KeyOrder::sorted)
        << "\n";
    return 0;
  }
  if (action == "install-event") {
    run_foreground_registration();
    return 0;
  }
  err << "Usage: quv-driver telemetry {enable|disable|status [--json]|reset-id|inspect <event> --json}\n";
  return 64;
}

}  // namespace quv::telemetry
