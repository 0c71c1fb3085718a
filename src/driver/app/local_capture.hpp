#pragma once

// The metadata file of `perception parse`: where a local PNG came from (the
// primary desktop or one window), with an optional snapshot id and capture
// time. It is source metadata only: nothing in it is checked against the
// image, and it grants no authority for driver actions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "driver/contract/visual.hpp"

namespace quv::app {

namespace local_capture_detail {
inline constexpr velmoran::json::Rules kRules{.refuse_unknown = true, .tag_names_only = true, .positions = true};
}

struct LocalWindowSource {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  static constexpr std::string_view json_tag = "window";
  static constexpr std::string_view json_name = "variant LocalCaptureSource::Window";
  static constexpr auto json_rules = local_capture_detail::kRules;
  static constexpr auto json_fields = std::tuple{velmoran::json::required("pid", &LocalWindowSource::pid),
                                                 velmoran::json::required("window_id", &LocalWindowSource::window_id)};
};

struct LocalDesktopSource {
  std::string display_id;
  static constexpr std::string_view json_tag = "primary_desktop";
  static constexpr std::string_view json_name = "variant LocalCaptureSource::PrimaryDesktop";
  static constexpr auto json_rules = local_capture_detail::kRules;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("display_id", &LocalDesktopSource::display_id)};
};

struct LocalCaptureSource : std::variant<LocalWindowSource, LocalDesktopSource> {
  using variant::variant;
  static constexpr std::string_view json_name = "LocalCaptureSource";
  static constexpr std::string_view json_tag_key = "kind";
  static constexpr bool json_catch_all = false;
  static constexpr auto json_rules = local_capture_detail::kRules;
};

struct LocalCaptureMetadata {
  LocalCaptureSource source;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> captured_at;
  static constexpr std::string_view json_name = "LocalCaptureMetadata";
  static constexpr auto json_rules = local_capture_detail::kRules;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("source", &LocalCaptureMetadata::source),
                 velmoran::json::optional("snapshot_id", &LocalCaptureMetadata::snapshot_id),
                 velmoran::json::optional("captured_at", &LocalCaptureMetadata::captured_at)};
};

// The file's bytes read strictly: the error is the reader's text.
velmoran::Result<LocalCaptureMetadata> parse_local_capture_metadata(std::string bytes);

// The first broken rule's message, if any.
std::optional<std::string> validate_local_capture_metadata(const LocalCaptureMetadata& metadata);

// RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)", T and Z in
// either case, real calendar days, second 60 allowed.
bool is_rfc3339_timestamp(std::string_view text);

contract::VisualCaptureSource visual_capture_source(const LocalCaptureSource& source);

}  // namespace quv::app
