#pragma once

// The records of `verify_state`: what it is asked (one exact window and one
// to eight predicates about it, joined by AND) and what it answers (the
// verdict, whether it held steadily, one outcome per predicate); the check
// of the predicate list, the output check and the published documents.
//
// The input records refuse keys they do not know; their readers take any
// value of a field's width and leave the published bounds and defaults to
// the tool. The output records skip unknown keys.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/contract/conventions.hpp"

namespace quv::contract {

// ---- what is asked ----

boost::json::object timeout_schema();         // 0 to 10000, default 5000
boost::json::object stable_samples_schema();  // 1 to 5, default 2
boost::json::object tolerance_schema();       // 0 to 100

// Which elements an element predicate is about. A present field must not be
// blank (validate_state_predicates).
struct ElementSelector {
  std::optional<std::string> role;
  std::optional<std::string> label_contains;

  static constexpr std::string_view json_name = "ElementSelector";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{
      optional("role", &ElementSelector::role).with_schema(&nonempty_string_schema),
      optional("label_contains", &ElementSelector::label_contains)
          .with_schema(&nonempty_string_schema)};
  friend bool operator==(const ElementSelector&, const ElementSelector&) = default;
};

// The rectangle the window is expected to occupy, give or take the tolerance.
struct BoundsExpectation {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> tolerance_px;

  static constexpr std::string_view json_name = "BoundsExpectation";
  static constexpr auto json_rules = kClosedRules;
  using S = BoundsExpectation;
  static constexpr auto json_fields = std::tuple{
      required("x", &S::x).with_schema(&number_schema),
      required("y", &S::y).with_schema(&number_schema),
      required("width", &S::width).with_schema(&number_schema),
      required("height", &S::height).with_schema(&number_schema),
      optional("tolerance_px", &S::tolerance_px).with_schema(&tolerance_schema)};
  friend bool operator==(const S&, const S&) = default;
};

struct WindowPredicate {
  std::optional<bool> exists;
  std::optional<BoundsExpectation> bounds;

  static constexpr std::string_view json_name = "WindowPredicate";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields =
      std::tuple{optional("exists", &WindowPredicate::exists),
                 optional("bounds", &WindowPredicate::bounds)};
  friend bool operator==(const WindowPredicate&, const WindowPredicate&) = default;
};

// Element walks are not exhaustive, so `exists` false is refused by the
// predicate check rather than left unknown for ever.
struct ElementPredicate {
  ElementSelector selector;
  std::optional<bool> exists;
  std::optional<std::string> value_equals;
  std::optional<bool> enabled;
  std::optional<bool> selected;

  static constexpr std::string_view json_name = "ElementPredicate";
  static constexpr auto json_rules = kClosedRules;
  using S = ElementPredicate;
  static constexpr auto json_fields = std::tuple{
      required("selector", &S::selector),
      optional("exists", &S::exists)
          .with_schema(&bool_schema)
          .describe("Assert that at least one trusted element matches the selector.\n\n"
                    "Element walks are not yet exhaustive on every platform, so absence\n"
                    "cannot be proven. `false` is rejected instead of returning an\n"
                    "indefinitely-unknown predicate."),
      optional("value_equals", &S::value_equals),
      optional("enabled", &S::enabled),
      optional("selected", &S::selected)};
  friend bool operator==(const S&, const S&) = default;
};

// Neither, one or both parts; what such a predicate comes to is the tool's.
struct StatePredicate {
  std::optional<WindowPredicate> window;
  std::optional<ElementPredicate> element;

  static constexpr std::string_view json_name = "StatePredicate";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{optional("window", &StatePredicate::window),
                                                 optional("element", &StatePredicate::element)};
  friend bool operator==(const StatePredicate&, const StatePredicate&) = default;
};

// A list of one to eight predicates.
boost::json::object state_predicates_schema();

struct VerifyStateInput {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  std::vector<StatePredicate> expect;
  std::optional<std::string> session;
  std::optional<std::uint64_t> timeout_ms;      // 5000 when absent
  std::optional<std::uint64_t> stable_samples;  // 2 when absent, 1 when timeout_ms is 0
  std::optional<bool> include_screenshot;

  static constexpr std::string_view json_name = "VerifyStateInput";
  static constexpr auto json_rules = kClosedRules;
  using S = VerifyStateInput;
  static constexpr auto json_fields = std::tuple{
      required("pid", &S::pid)
          .with_schema(&positive_integer_schema)
          .describe("Exact process whose window may be observed."),
      required("window_id", &S::window_id)
          .with_schema(&integer_schema)
          .describe("Exact native window identifier."),
      required("expect", &S::expect)
          .with_schema(&state_predicates_schema)
          .describe("One to eight predicates, combined with logical AND."),
      optional("session", &S::session)
          .with_schema(&string_schema)
          .describe("For multi-call work, prefer a short public session label and repeat it on "
                    "every call that\naccepts it. This field never selects capture modality or "
                    "authorization."),
      optional("timeout_ms", &S::timeout_ms)
          .with_schema(&timeout_schema)
          .describe("Bounded wait. Zero performs one sample."),
      optional("stable_samples", &S::stable_samples)
          .with_schema(&stable_samples_schema)
          .describe("Consecutive satisfied samples required before returning success."),
      optional("include_screenshot", &S::include_screenshot)
          .describe("Return the final window screenshot as image content for a multimodal\n"
                    "caller. The driver does not interpret that image.")};
  friend bool operator==(const S&, const S&) = default;
};

// The `expect` list read on its own: an array of predicates, the first
// that fails to read ending the read.
Result<std::vector<StatePredicate>> read_state_predicates(const boost::json::value& expect);

// Nothing when every predicate can be evaluated, else the first rule broken,
// predicate by predicate: an element `exists` false, then a blank selector
// `role`, then a blank `label_contains`.
std::optional<std::string> validate_state_predicates(const std::vector<StatePredicate>& predicates);

boost::json::value verify_state_input_schema();

// ---- what is answered ----

enum class VerificationStatus : std::uint8_t { satisfied, unsatisfied, unknown };
constexpr auto json_enum(VerificationStatus) {
  return contract_enum<VerificationStatus, 3>({"satisfied", "unsatisfied", "unknown"});
}

// Why a predicate could not be decided.
enum class UnknownReason : std::uint8_t {
  invalid_predicate,
  unsupported_predicate,
  untrusted_source,
  multi_match,
  target_missing,
  observation_unavailable,
  stability_unproven,
};
constexpr auto json_enum(UnknownReason) {
  return contract_enum<UnknownReason, 7>({"invalid_predicate", "unsupported_predicate",
                                          "untrusted_source", "multi_match", "target_missing",
                                          "observation_unavailable", "stability_unproven"});
}

struct PredicateOutcome {
  std::uint64_t index = 0;  // the predicate's place in the request, from 0
  VerificationStatus status = VerificationStatus::unknown;
  std::optional<UnknownReason> unknown_reason;
  std::optional<std::string> observed_json;  // JSON text of what was matched

  static constexpr std::string_view json_name = "PredicateOutcome";
  static constexpr auto json_rules = kRecordRules;
  using S = PredicateOutcome;
  static constexpr auto json_fields = std::tuple{
      required("index", &S::index), required("status", &S::status),
      nullable("unknown_reason", &S::unknown_reason),
      nullable("observed_json", &S::observed_json)
          .describe("Normalized, bounded JSON projection of the matched state.")};
  friend bool operator==(const S&, const S&) = default;
};

struct VerifyStateOutput {
  VerificationStatus status = VerificationStatus::unknown;
  bool stable = false;  // every predicate held in the requested consecutive samples
  std::uint64_t elapsed_ms = 0;
  std::uint64_t samples = 0;
  std::vector<PredicateOutcome> predicates;

  static constexpr std::string_view json_name = "VerifyStateOutput";
  static constexpr auto json_rules = kRecordRules;
  using S = VerifyStateOutput;
  static constexpr auto json_fields =
      std::tuple{required("status", &S::status), required("stable", &S::stable),
                 required("elapsed_ms", &S::elapsed_ms), required("samples", &S::samples),
                 required("predicates", &S::predicates)};
  friend bool operator==(const S&, const S&) = default;
};

std::optional<std::string> check_verify_state_output(const boost::json::value& output);

// Names its meta-schema in "$schema", as the verification records' documents do.
boost::json::value verify_state_output_schema();

}  // namespace quv::contract
