#pragma once

// A worker's answer checked against the capture the driver retained and the
// identity the worker reports, turned into the tool's result with the
// request's options applied, and that result's JSON document. Nothing the
// worker sends is trusted: every failure is artifact_invalid.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "driver/contract/visual.hpp"
#include "driver/contract/visual_checks.hpp"
#include "driver/perception/errors.hpp"

namespace quv::perception {

// ---- what the worker reports about itself ----

struct WorkerExtensionIdentity {
  std::string id;
  std::string version;
  static constexpr std::string_view json_name = "WorkerExtensionIdentity";
  static constexpr auto json_rules = contract::kRecordRules;
  static constexpr auto json_fields = std::tuple{contract::required("id", &WorkerExtensionIdentity::id),
                                                 contract::required("version", &WorkerExtensionIdentity::version)};
};

struct WorkerModelIdentity {
  std::string name;
  std::string version;
  std::string source_revision;
  std::string manifest_sha256;
  static constexpr std::string_view json_name = "WorkerModelIdentity";
  static constexpr auto json_rules = contract::kRecordRules;
  using S = WorkerModelIdentity;
  static constexpr auto json_fields =
      std::tuple{contract::required("name", &S::name), contract::required("version", &S::version),
                 contract::required("source_revision", &S::source_revision),
                 contract::required("manifest_sha256", &S::manifest_sha256)};
};

struct WorkerRuntimeIdentity {
  std::string version;
  std::string library_sha256;
  std::uint64_t intra_threads = 0;
  static constexpr std::string_view json_name = "WorkerRuntimeIdentity";
  static constexpr auto json_rules = contract::kRecordRules;
  using S = WorkerRuntimeIdentity;
  static constexpr auto json_fields =
      std::tuple{contract::required("version", &S::version), contract::required("library_sha256", &S::library_sha256),
                 contract::required("intra_threads", &S::intra_threads)};
};

struct WorkerIdentity {
  WorkerExtensionIdentity extension;
  std::string backend;
  std::optional<WorkerModelIdentity> model;
  std::optional<WorkerRuntimeIdentity> onnx_runtime;
  std::optional<std::string> fixture_sha256;
  static constexpr std::string_view json_name = "WorkerIdentity";
  static constexpr auto json_rules = contract::kRecordRules;
  using S = WorkerIdentity;
  static constexpr auto json_fields =
      std::tuple{contract::required("extension", &S::extension), contract::required("backend", &S::backend),
                 contract::optional("model", &S::model), contract::optional("onnx_runtime", &S::onnx_runtime),
                 contract::optional("fixture_sha256", &S::fixture_sha256)};
};

// A region as the worker form sends it: the contract's region, with
// `interactive` optional (false when absent).
struct WorkerRegion {
  std::string id;
  contract::VisualRegionKind kind = contract::VisualRegionKind::text;
  contract::VisualRegionBounds bounds;
  std::optional<std::string> text;
  std::optional<std::string> label;
  double confidence = 0;
  std::optional<bool> interactive;
  std::optional<std::string> parent_id;
  std::optional<std::string> group_id;
  std::optional<std::uint32_t> reading_order;
  static constexpr std::string_view json_name = "WorkerRegion";
  static constexpr auto json_rules = contract::kRecordRules;
  using S = WorkerRegion;
  static constexpr auto json_fields = std::tuple{
      contract::required("id", &S::id),           contract::required("kind", &S::kind),
      contract::required("bounds", &S::bounds),   contract::optional("text", &S::text),
      contract::optional("label", &S::label),     contract::required("confidence", &S::confidence),
      contract::optional("interactive", &S::interactive), contract::optional("parent_id", &S::parent_id),
      contract::optional("group_id", &S::group_id), contract::optional("reading_order", &S::reading_order)};
};

// ---- validation ----

// "perception worker output failed contract validation", with the detail.
VisualParseError contract_validation_error(std::string detail);
VisualParseError contract_validation_error(contract::VisualContractViolation violation);

// Keeps the regions of the asked kinds and confidence, then the first
// `max_regions`, then clears references to regions no longer there.
void apply_region_options(std::vector<contract::VisualRegion>& regions, const contract::ParseVisualRegionsOptions& options);

// `request` has passed the input check; `capture` is the retained capture's
// provenance; `elapsed_ms` is the caller's measure of the request.
ParseResult<contract::ParseVisualRegionsOutput> validate_worker_result(const contract::ParseVisualRegionsInput& request,
                                                                       contract::VisualCaptureProvenance capture,
                                                                       velmoran::json::View result,
                                                                       std::uint64_t elapsed_ms);

// The request held to the contract first (a broken one fails as a worker
// reply that breaks it, the rule as detail, without reading the reply),
// then validate_worker_result.
ParseResult<contract::ParseVisualRegionsOutput> validate_parse_request_and_result(
    const contract::ParseVisualRegionsInput& request, contract::VisualCaptureProvenance capture,
    velmoran::json::View result, std::uint64_t elapsed_ms);

// The result document: members sorted, absent optionals and empty warnings
// left out, a non-finite number as null.
boost::json::value visual_output_to_json(const contract::ParseVisualRegionsOutput& output);

}  // namespace quv::perception
