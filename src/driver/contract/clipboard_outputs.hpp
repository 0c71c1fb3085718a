#pragma once

// What the clipboard tools answer, their checks and published documents.
// Clipboard content is privacy-sensitive: both records carry two flags that
// say so, and the checks refuse an output in which either is not set.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/contract/conventions.hpp"

namespace quv::contract {

struct ClipboardReadOutput {
  bool supported = true;
  std::vector<std::string> types;    // the clipboard types available
  std::optional<std::string> text;   // only when asked for and there is text
  bool privacy_sensitive = true;
  bool content_redacted_from_telemetry = true;

  static constexpr std::string_view json_name = "ClipboardReadOutput";
  static constexpr auto json_rules = kRecordRules;
  using S = ClipboardReadOutput;
  static constexpr auto json_fields =
      std::tuple{required("supported", &S::supported), required("types", &S::types),
                 nullable("text", &S::text), required("privacy_sensitive", &S::privacy_sensitive),
                 required("content_redacted_from_telemetry", &S::content_redacted_from_telemetry)};
  friend bool operator==(const S&, const S&) = default;
};

struct ClipboardWriteOutput {
  bool supported = true;
  std::string written_type;        // "text", "image" or "file_url"
  std::vector<std::string> types;  // available for read-back before a paste
  bool privacy_sensitive = true;
  bool content_redacted_from_telemetry = true;

  static constexpr std::string_view json_name = "ClipboardWriteOutput";
  static constexpr auto json_rules = kRecordRules;
  using S = ClipboardWriteOutput;
  static constexpr auto json_fields =
      std::tuple{required("supported", &S::supported), required("written_type", &S::written_type),
                 required("types", &S::types), required("privacy_sensitive", &S::privacy_sensitive),
                 required("content_redacted_from_telemetry", &S::content_redacted_from_telemetry)};
  friend bool operator==(const S&, const S&) = default;
};

std::optional<std::string> check_clipboard_read_output(const boost::json::value& output);
std::optional<std::string> check_clipboard_write_output(const boost::json::value& output);

boost::json::value clipboard_read_output_schema();
boost::json::value clipboard_write_output_schema();

}  // namespace quv::contract
