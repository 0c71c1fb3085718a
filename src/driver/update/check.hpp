#pragma once

// Whether a newer driver exists on the selected channel, as one record:
// from the cache while it is fresh, else from the release source, falling
// back on an older cached answer when the network fails. Also the
// background notice that start-up may start.

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "driver/update/channel.hpp"
#include "driver/update/release_source.hpp"

namespace quv::update {

struct UpdateCheckState {
  std::string current_version;
  std::optional<std::string> current_channel;
  std::optional<std::string> selected_channel;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::string source = "github_releases";
  std::string checked_at;
  bool cache_hit = false;
  std::optional<std::string> install_command;
  std::optional<std::string> release_notes_url;
  std::optional<std::string> error;
};

using ReleaseLookup = std::function<std::expected<std::string, ReleaseSourceError>(Channel)>;

struct CheckContext {
  std::uint64_t now = 0;  // Unix seconds
  std::string current_version;
  ReleaseLookup lookup = fetch_latest_release;
  static CheckContext here();  // the system clock and the build's version
};

// Never fails: every problem ends in `error`. Blocking.
UpdateCheckState check_update_state(bool bypass_cache, const CheckContext& context = CheckContext::here());

// The eleven keys in ascending order, null for absent values.
boost::json::object update_check_json(const UpdateCheckState& state);
// "available", "unavailable" or "up_to_date".
std::string_view update_outcome(const UpdateCheckState& state);

// The check_for_update tool's answer: its one-line summary and the record,
// with the telemetry event sent.
struct ToolAnswer {
  std::string text;
  boost::json::object structured;
};
ToolAnswer check_for_update_answer();

// Whether the notice may run for a build of `version`: neither
// QUV_DRIVER_RS_UPDATE_CHECK ("0", "no", "off", "false") nor config.json's
// `update_check_enabled: false` opts out, and it is a release or a nightly.
bool background_update_check_wanted(std::string_view version);
// The notice's body on its own thread when it is wanted; returns at once.
void start_background_update_check();
// The notice's body: what it wrote to `err` (nothing when no update).
void run_background_update_check(const CheckContext& context, std::ostream& err);

}  // namespace quv::update
