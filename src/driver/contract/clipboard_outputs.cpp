#include "driver/contract/clipboard_outputs.hpp"

namespace quv::contract {

namespace {

constexpr std::string_view kPrivacyMetadata = "clipboard privacy metadata must remain enabled";

bool privacy_kept(bool sensitive, bool redacted) { return sensitive && redacted; }

}  // namespace

std::optional<std::string> check_clipboard_read_output(const boost::json::value& output) {
  auto read = read_tree<ClipboardReadOutput>(output);
  if (!read) return read.error().message;
  if (!read->supported) return "successful clipboard reads must be supported";
  if (!privacy_kept(read->privacy_sensitive, read->content_redacted_from_telemetry)) {
    return std::string(kPrivacyMetadata);
  }
  return std::nullopt;
}

std::optional<std::string> check_clipboard_write_output(const boost::json::value& output) {
  auto written = read_tree<ClipboardWriteOutput>(output);
  if (!written) return written.error().message;
  if (!written->supported) return "successful clipboard writes must be supported";
  const auto& type = written->written_type;
  if (type != "text" && type != "image" && type != "file_url") {
    return "written_type must be text, image, or file_url";
  }
  if (!privacy_kept(written->privacy_sensitive, written->content_redacted_from_telemetry)) {
    return std::string(kPrivacyMetadata);
  }
  return std::nullopt;
}

boost::json::value clipboard_read_output_schema() {
  return output_schema_for<ClipboardReadOutput>(true, false);
}

boost::json::value clipboard_write_output_schema() {
  return output_schema_for<ClipboardWriteOutput>(true, false);
}

}  // namespace quv::contract
