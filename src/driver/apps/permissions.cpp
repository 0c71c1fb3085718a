#include "driver/apps/permissions.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"

namespace quv::apps {

std::uint32_t linux_integrity_rid(uid_t euid) { return euid == 0 ? 0x3000 : 0x2000; }

std::string_view integrity_level_name(std::uint32_t rid) {
  switch (rid) {
    case 0x0000: return "Untrusted";
    case 0x1000: return "Low";
    case 0x2000: return "Medium";
    case 0x2100: return "Medium+";
    case 0x3000: return "High";
    case 0x4000: return "System";
    default: return "Unknown";
  }
}

std::string permission_text(const PermissionReport& r) {
  std::string level = r.integrity_rid
                          ? fmt::format("Process integrity level: {} (RID 0x{:04X}, {})",
                                        integrity_level_name(*r.integrity_rid), *r.integrity_rid,
                                        *r.integrity_rid >= 0x3000 ? "elevated" : "non-elevated")
                          : std::string("Process integrity level: Unavailable (token query failed)");
  return fmt::format("{}\nAT-SPI accessibility: {}\nXTEST input injection: {}", level,
                     r.accessibility ? "available (no special permission needed)"
                                     : "unavailable (the accessibility bus does not answer)",
                     r.synthetic_input ? "available" : "unavailable (the X server offers no XTEST)");
}

boost::json::value permission_structured(const PermissionReport& r) {
  boost::json::object o;
  o["accessibility"] = r.synthetic_input;
  o["elevated"] = r.integrity_rid && *r.integrity_rid >= 0x3000;
  o["integrity_level"] = r.integrity_rid ? integrity_level_name(*r.integrity_rid) : std::string_view("Unavailable");
  o["integrity_level_rid"] = r.integrity_rid ? boost::json::value(*r.integrity_rid) : boost::json::value(nullptr);
  o["post_message"] = r.synthetic_input;
  o["screen_recording"] = r.screen_readable;
  o["uia"] = r.accessibility;
  return o;
}

}  // namespace quv::apps
