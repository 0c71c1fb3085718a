#pragma once

// What `verify_state` answers: the verdict over its predicates, whether it
// held steadily, and one outcome per predicate; the output check and the
// published document.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/contract/conventions.hpp"

namespace quv::contract {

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
