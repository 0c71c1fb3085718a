#pragma once

// What agents send the clipboard tools, the one rule `clipboard_write`
// applies across its fields, and the documents the tools publish. Both
// records refuse keys they do not know.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <tuple>

#include "driver/contract/conventions.hpp"
#include "driver/contract/inputs.hpp"

namespace quv::contract {

struct ClipboardReadInput {
  bool include_text = false;
  std::optional<std::string> session;

  static constexpr std::string_view json_name = "ClipboardReadInput";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{
      json::defaulted("include_text", &ClipboardReadInput::include_text)
          .describe("Return plain-text clipboard content in addition to the available types.\n"
                    "Clipboard content is privacy-sensitive and is never retained in telemetry."),
      optional("session", &ClipboardReadInput::session)
          .with_schema(&string_schema)
          .describe(kSessionDescription)};
  friend bool operator==(const ClipboardReadInput&, const ClipboardReadInput&) = default;
};

// Exactly one of the three values is to be given (clipboard_write_choice).
struct ClipboardWriteInput {
  std::optional<std::string> text;
  std::optional<std::string> image_path;
  std::optional<std::string> file_path;
  std::optional<std::string> session;

  static constexpr std::string_view json_name = "ClipboardWriteInput";
  static constexpr auto json_rules = kClosedRules;
  using S = ClipboardWriteInput;
  static constexpr auto json_fields = std::tuple{
      optional("text", &S::text)
          .with_schema(&string_schema)
          .describe("Plain text to place on the clipboard."),
      optional("image_path", &S::image_path)
          .with_schema(&string_schema)
          .describe("Absolute path to a local image to place on the clipboard."),
      optional("file_path", &S::file_path)
          .with_schema(&string_schema)
          .describe("Absolute path to a local file to place on the clipboard as a file URL."),
      optional("session", &S::session).with_schema(&string_schema).describe(kSessionDescription)};
  friend bool operator==(const S&, const S&) = default;
};

// Nothing when exactly one of `text`, `image_path` and `file_path` holds a
// string (an empty one counts); otherwise the tool's refusal, which has no
// structured content.
std::optional<ArgumentRefusal> clipboard_write_choice(const ClipboardWriteInput& input);

boost::json::value clipboard_read_input_schema();
boost::json::value clipboard_write_input_schema();

}  // namespace quv::contract
