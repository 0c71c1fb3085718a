#pragma once

// The three permission modes a driver process or a session runs in, in
// their order of trust, and the names every wire and document writes.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_fields.hpp"

namespace quv::policy {

enum class PermissionMode : std::uint8_t { standard, bounded, unrestricted };
constexpr auto json_enum(PermissionMode) {
  velmoran::json::EnumSpec<PermissionMode, 3> spec{{"standard", "bounded", "unrestricted"}};
  spec.empty_object_is_unit = false;
  return spec;
}

// "standard", "bounded" or "unrestricted".
std::string_view permission_mode_name(PermissionMode mode);

// One of the three names exactly; none for any other text.
std::optional<PermissionMode> permission_mode_named(std::string_view name);

}  // namespace quv::policy
