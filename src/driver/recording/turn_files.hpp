#pragma once

// The files of a recording: JSON written to "<name>.tmp" and renamed over
// the final name, other files opened without following a link, turn folders
// made by mkdir (a link in their place is refused); the redaction of secret
// values; and the documents of one turn folder, action.json and
// evidence.json, built from what the turn captured.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/contract/action_record.hpp"

namespace quv::recording {

using velmoran::Result;

using RedactValues = std::shared_ptr<const std::vector<std::string>>;

// Sorted keys, two-space indent, through "<stem>.tmp" and a rename; the
// temporary is opened O_NOFOLLOW, so a planted link makes it fail.
Result<void> write_json_file(const std::filesystem::path& path, const boost::json::value& document);
// The bytes under the final name, created or emptied; a link there fails.
Result<void> write_plain_file(const std::filesystem::path& path, std::string_view bytes);
// The folder, its parent made first; an existing folder is kept, anything
// else in its place (a link among them) fails.
Result<void> make_turn_folder(const std::filesystem::path& folder);

// "turn-" and the number, zero-padded to five digits at least.
std::string turn_folder_name(std::uint32_t turn);
// 2026-12-16T23:05:09.042Z; a clock at or past the year 10000 is 1970's start.
std::string utc_timestamp(std::int64_t unix_ms);

// Every occurrence of each value, longest first, becomes "[redacted]";
// whether anything changed.
bool redact_text(const std::vector<std::string>& values, std::string& text);
bool redact_value(const std::vector<std::string>& values, boost::json::value& value);
// A state document redacted: JSON rewritten in the indented form, other
// text as text; none when nothing changed.
std::optional<std::string> redact_state_document(const std::vector<std::string>& values, std::string_view bytes);

// What one state capture gave (before or after the action).
struct PhaseCapture {
  std::optional<boost::json::object> walk_details;
  std::optional<std::string> state;
  std::optional<std::string> state_classification;
  bool state_not_applicable = false;
  std::optional<std::string> image;
  std::optional<std::string> image_classification;
};

// The capture of a call whose screen may not be looked at.
PhaseCapture privacy_capture();

// "<phase>_state.json" and "<phase>.png", what the capture has of them, in
// the turn folder made first; stops at the first failure.
Result<void> write_phase_files(const std::filesystem::path& folder, std::string_view phase,
                               const PhaseCapture& capture);

struct ClickVerdict {
  bool marker_expected = false;
  bool marker_written = false;
  std::string reason;  // when none is expected
};

struct ActionDocumentInput {
  std::string_view tool;
  const boost::json::value& arguments;  // underscore members already gone
  std::string_view result_summary;
  bool result_error = false;
  std::int64_t written_ms = 0;
  std::int64_t call_started_ms = 0;
  std::int64_t recording_started_ms = 0;
  std::optional<std::pair<double, double>> click_point;
  bool click_point_image = false;  // a click source, or its capture failed
  const std::optional<contract::ActionRecord>& action;
};

// action.json, redacted: the arguments first (adding `redacted`), then the
// whole document.
boost::json::object build_action_document(const ActionDocumentInput& input, const std::vector<std::string>& redact);

bool is_click_family(std::string_view tool);

// Why no marker is drawn, or that one is expected; `capture_failed`: the
// click capture reported a failure.
ClickVerdict click_verdict(const boost::json::object& action_document, const std::optional<contract::ActionRecord>&,
                           bool has_point, bool capture_failed);

struct EvidenceInput {
  const PhaseCapture& before;
  const PhaseCapture& after;
  bool state_applicable = false;
  const ClickVerdict& verdict;
  bool click_source = false;                   // the click tool's own capture is kept
  std::optional<std::string> click_failure;    // or why it is not
};

boost::json::object build_evidence_document(const EvidenceInput& input);
// evidence.json in the turn folder.
Result<void> write_evidence(const std::filesystem::path& folder, const EvidenceInput& input);

}  // namespace quv::recording
