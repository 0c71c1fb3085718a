/*
 * Answers a parse call by finding the session's retained capture, sending its PNG to the
 * perception worker and checking the worker's answer against the request and the capture.
 * Attestation and invocation resolve the capture by the same steps: binding, capture id, then
 * registry. Attestation ends there with a JSON identity of the resource, while invocation goes on
 * to the worker. Invocation reports failures as tool results with structured content, attestation
 * as a bare message.
 */
#include "driver/perception/tools/visual_regions.hpp"

#include <chrono>

#include "base/digest.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/contract/visual_checks.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/perception/results.hpp"

namespace quv::perception::tools {

namespace {

using boost::json::object;
using boost::json::value;
using contract::VisualParseError;
using contract::VisualParseErrorCode;
using engine::ToolResult;

constexpr std::string_view kTool = "parse_visual_regions";

// Errors made here are all marked not retryable.
VisualParseError error_of(VisualParseErrorCode code, std::string message,
                          std::optional<std::string> detail = std::nullopt) {
  return {code, std::move(message), false, std::move(detail)};
}

VisualParseError lookup_error(snapshots::CaptureLookupError failure) {
  using F = snapshots::CaptureLookupError;
  switch (failure) {
    case F::expired:
      return error_of(VisualParseErrorCode::capture_expired, "capture has expired");
    case F::stale:
      return error_of(VisualParseErrorCode::capture_generation_mismatch,
                      "capture belongs to another runtime or session generation");
    // Shares its code with an unknown id, so only the message tells the two apart.
    case F::other_target:
      return error_of(VisualParseErrorCode::capture_not_found, "capture belongs to another target");
    default:
      return error_of(VisualParseErrorCode::capture_not_found, "capture id is unknown");
  }
}

contract::VisualCaptureProvenance provenance_of(const snapshots::CaptureRecord& capture, std::string capture_id) {
  contract::VisualCaptureProvenance p;
  p.capture_id = std::move(capture_id);
  if (capture.target.desktop) {
    p.source = contract::VisualDesktopSource{"primary"};
  } else {
    p.source = contract::VisualWindowSource{capture.target.pid, capture.target.window_id};
  }
  const auto& t = capture.transform;  // a, b, c, d, e, f
  // The comparison is exact: only 1, 0, 0, 1, 0, 0 lets screenshot pixels serve as action
  // coordinates. A transform of 2, 0, 0, 2, 0, 0 is passed on as an affine, which the reader must
  // apply before acting.
  if (t[0] == 1 && t[1] == 0 && t[2] == 0 && t[3] == 1 && t[4] == 0 && t[5] == 0) {
    p.action_coordinate_space = contract::VisualScreenshotPixels{};
  } else {
    p.action_coordinate_space = contract::VisualAffine{t[0], t[1], t[2], t[3], t[4], t[5]};
  }
  // One digest of the PNG serves twice, prefixed in the image's id and bare as its hash, so the
  // two cannot disagree.
  const std::string digest = velmoran::digest::hex(capture.sha256.data(), capture.sha256.size());
  p.screenshot = {"png-sha256:" + digest, capture.encoded_width, capture.encoded_height, "image/png", digest};
  return p;
}

class VisualRegionTool final : public engine::DriverTool {
 public:
  explicit VisualRegionTool(VisualRegionParts parts)
      : parts_(std::move(parts)), descriptor_(contract::contract_tool_descriptor(kTool)) {
    // Checked once at construction, which is what lets `descriptor()` dereference the pointer
    // without a test.
    if (!descriptor_) contract::contract_stop("parse_visual_regions has a canonical contract");
  }

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return *descriptor_; }

  boost::asio::awaitable<engine::ToolOutcome<std::optional<value>>> attest_resource(
      std::string_view, const engine::HookRequest& request) const override {
    const value& arguments = request.arguments;
    auto binding = parts_.binding(request.session);
    if (!binding) co_return std::unexpected(engine::ToolError{binding.error().message, std::nullopt});
    // The arguments are still raw JSON here, so the shape is checked by hand: a value that is no
    // object, a missing member and a member that is no string all give "capture_id is required".
    const auto* o = arguments.if_object();
    const auto* text = o ? o->if_contains("capture_id") : nullptr;
    if (!text || !text->is_string()) co_return std::unexpected(engine::ToolError{"capture_id is required", std::nullopt});
    auto id = contract::parse_capture_id(text->get_string());
    if (!id) co_return std::unexpected(engine::ToolError{std::string(contract::kCaptureIdInvalid), std::nullopt});
    auto capture = parts_.captures->resolve_capture(*id, *binding);
    if (!capture) co_return std::unexpected(engine::ToolError{lookup_error(capture.error()).message, std::nullopt});
    // The id is written back in its standard form, not as the caller spelled it, so that one
    // capture has one identity.
    object identity{{"capture_id", contract::format_capture_id(*id)}};
    if (capture->target.desktop) {
      identity["display"] = "primary";
    } else {
      identity["pid"] = capture->target.pid;
      identity["window_id"] = capture->target.window_id;
    }
    co_return std::optional<value>(std::move(identity));
  }

  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    // The binding comes before the arguments, so a call without a usable session gets the session
    // refusal even when its arguments are malformed too.
    auto binding = parts_.binding(scope.session_id());
    if (!binding) co_return visual_parse_error_result(binding.error());
    auto request = contract::read_parse_visual_regions_arguments(contract::narrow_to_published_input(kTool, arguments));
    if (!request) co_return engine::argument_refusal_result(std::move(request.error()));
    // Catches what reads correctly but breaks a rule between or within values, such as `kinds` of
    // ["text","text"], where both entries are valid and the repeat is not.
    if (auto broken = contract::check_parse_input_invariants(*request)) {
      co_return visual_parse_error_result(error_of(VisualParseErrorCode::artifact_invalid,
                                                   "parse_visual_regions arguments are invalid",
                                                   std::string(contract::message(*broken))));
    }
    auto id = contract::parse_capture_id(request->capture_id);
    if (!id) {
      co_return visual_parse_error_result(error_of(VisualParseErrorCode::capture_not_found, "capture_id is unknown",
                                                   std::string(contract::kCaptureIdInvalid)));
    }
    // From here on the worker request and the provenance carry the same standard spelling.
    request->capture_id = contract::format_capture_id(*id);
    auto capture = parts_.captures->resolve_capture(*id, *binding);
    if (!capture) co_return visual_parse_error_result(lookup_error(capture.error()));

    // Resolved only after the checks that need no worker, so a bad or foreign capture id is
    // reported as such even where no extension is installed.
    PerceptionClient client = co_await parts_.clients->current_client(parts_.blocking);
    const auto started = std::chrono::steady_clock::now();
    CancelSignal cancel;  // the tool never fires it
    const std::string& png = *capture->png;
    // A view, not a copy: `capture` lives in this coroutine until it ends, which keeps the bytes
    // in place while the request is awaited.
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(png.data()), png.size());
    auto parsed = co_await run_perception_request(client, cancel, request->capture_id, bytes, capture->encoded_width,
                                                  capture->encoded_height);
    if (!parsed) co_return visual_parse_error_result(parsed.error());
    // Covers the worker request alone, not the wait for the client. Part milliseconds are dropped,
    // so 1.9 ms is reported as 1.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::uint64_t ms =
        elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() : 0;

    // The worker's value is not returned as it came: it is checked against the request and the
    // provenance of the retained capture, and a mismatch becomes an error result.
    auto output = validate_worker_result(*request, provenance_of(*capture, request->capture_id), parsed->value,
                                         ms);
    if (!output) co_return visual_parse_error_result(output.error());
    ToolResult r = engine::text_tool_result("Parsed " + std::to_string(output->regions.size()) + " visual regions");
    r.structured = visual_output_to_json(*output);
    co_return r;
  }

 private:
  VisualRegionParts parts_;
  const engine::ToolDescriptor* descriptor_;
};

}  // namespace

ToolResult visual_parse_error_result(const VisualParseError& error) {
  ToolResult r = engine::tool_error_result(error.message);
  object structured{{"code", velmoran::json::enum_name(error.code)},
                    {"message", error.message},
                    {"retryable", error.retryable}};
  // Left out when there is none, so a reader must expect the member to be absent rather than null.
  if (error.detail) structured["detail"] = *error.detail;
  if (error.code == VisualParseErrorCode::not_installed) {
    // The way in, for an agent to pass on to its user; the text stays the
    // message alone.
    structured["hint"] =
        "Ask the user to install the perception extension (`quv-driver extension install perception --catalog "
        "<signed-catalog.json>`), or read the window's elements with get_window_state instead.";
  }
  r.structured = std::move(structured);
  return r;
}

std::unique_ptr<engine::DriverTool> make_parse_visual_regions_tool(VisualRegionParts parts) {
  return std::make_unique<VisualRegionTool>(std::move(parts));
}

}  // namespace quv::perception::tools
