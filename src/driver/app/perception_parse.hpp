#pragma once

// `quv-driver perception parse --image <png> --capture <capture.json> --json`:
// one local PNG parsed into visual regions by the installed perception
// extension, in this process alone (no daemon, no session, no capture
// registered). The result says it carries no authority for driver actions.
// Every outcome is one JSON document on standard output.

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "driver/perception/client.hpp"

namespace quv::app {

struct PerceptionCliError {
  std::string code;
  std::string message;
  std::optional<std::string> detail;
  bool retryable = false;
};

// The bytes of one input file, opened component by component without
// following links, refused past `limit` bytes; `label` names the input in
// messages ("capture metadata", "PNG image").
std::expected<std::string, PerceptionCliError> read_bounded_input(std::string_view path, std::size_t limit,
                                                                  std::string_view label);

// The PNG's width and height after the decoder's header and limit checks;
// the pixels are not decoded.
std::expected<std::pair<std::uint32_t, std::uint32_t>, PerceptionCliError> check_png_dimensions(std::string_view png);

std::string local_capture_id(std::string_view sha256_hex);

// Sets `local_input` on the result object.
std::optional<PerceptionCliError> add_local_input(boost::json::value& result,
                                                  const std::optional<std::string>& snapshot_id,
                                                  std::string_view sha256_hex);

// The compact error document: {"ok":false,"error":{code,message,retryable[,detail]}}.
std::string write_error_document(const PerceptionCliError& error);

// The installed perception extension's client: one whose requests end
// "not_installed" when none is active, "artifact_invalid" when the active
// one is unusable.
std::expected<perception::PerceptionClient, PerceptionCliError> open_perception_runtime();
using PerceptionOpener = std::function<std::expected<perception::PerceptionClient, PerceptionCliError>()>;

// The command's exit status after printing its one document to `out`.
int run_perception_parse(const std::vector<std::string>& args, std::ostream& out,
                         const PerceptionOpener& open = open_perception_runtime);

}  // namespace quv::app
