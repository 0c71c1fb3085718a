#pragma once

// The permission report of check_permissions: the process's integrity
// level (root reads as High, any other user as Medium), whether the
// accessibility bus answers and whether synthetic input can be sent.

#include <sys/types.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quv::apps {

struct PermissionReport {
  std::optional<std::uint32_t> integrity_rid;  // none: not obtainable
  bool accessibility = false;
  bool synthetic_input = false;
  bool screen_readable = false;  // the X display answers
};

// 0x3000 for root, else 0x2000.
std::uint32_t linux_integrity_rid(uid_t euid);
// "Untrusted", "Low", "Medium", "Medium+", "High", "System", else "Unknown".
std::string_view integrity_level_name(std::uint32_t rid);

std::string permission_text(const PermissionReport& report);
// {"accessibility","elevated","integrity_level","integrity_level_rid",
// "post_message","screen_recording","uia"}: "accessibility" (input can be
// delivered) and "screen_recording" (the screen can be read) answer the
// questions the permission checklist and the self-test ask on every system.
boost::json::value permission_structured(const PermissionReport& report);

}  // namespace quv::apps
