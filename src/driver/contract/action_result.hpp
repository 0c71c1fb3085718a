#pragma once

// The action result: what every action tool answers after one input action
// (what it achieved, by which route, what shows it, what to try next, or
// why nothing was sent), the five rules that tie `effect` to the other
// members, and the document the action tools publish.
//
// Every record here refuses members it does not know. The array form gives
// the members in declared order and may stop once the required ones are
// given.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "driver/contract/conventions.hpp"

namespace quv::contract {

enum class ActionEffect : std::uint8_t { confirmed, partial, unverifiable, suspected_noop, refused };
constexpr auto json_enum(ActionEffect) {
  return contract_enum<ActionEffect, 5>(
      {"confirmed", "partial", "unverifiable", "suspected_noop", "refused"});
}

enum class ActionRoute : std::uint8_t {
  accessibility,
  synthetic_events,
  global_input,
  system_api,
  dom,
  trusted_input,
};
constexpr auto json_enum(ActionRoute) {
  return contract_enum<ActionRoute, 6>({"accessibility", "synthetic_events", "global_input",
                                        "system_api", "dom", "trusted_input"});
}

enum class ActionDeliveryMode : std::uint8_t { background, foreground, not_applicable, unknown };
constexpr auto json_enum(ActionDeliveryMode) {
  return contract_enum<ActionDeliveryMode, 4>(
      {"background", "foreground", "not_applicable", "unknown"});
}

enum class ActionEvidenceKind : std::uint8_t { value_readback, window_change };
constexpr auto json_enum(ActionEvidenceKind) {
  return contract_enum<ActionEvidenceKind, 2>({"value_readback", "window_change"});
}

enum class ActionEscalationTarget : std::uint8_t { pixel, foreground, page, session };
constexpr auto json_enum(ActionEscalationTarget) {
  return contract_enum<ActionEscalationTarget, 4>({"pixel", "foreground", "page", "session"});
}

enum class ActionEscalationReason : std::uint8_t {
  route_unavailable,
  delivery_failed,
  effect_unconfirmed,
  suspected_noop,
  permission_required,
};
constexpr auto json_enum(ActionEscalationReason) {
  return contract_enum<ActionEscalationReason, 5>({"route_unavailable", "delivery_failed",
                                                   "effect_unconfirmed", "suspected_noop",
                                                   "permission_required"});
}

struct ActionDelivery {
  ActionDeliveryMode mode = ActionDeliveryMode::unknown;
  std::optional<std::uint32_t> delivered_count;  // units delivered; a partial effect needs it

  static constexpr std::string_view json_name = "ActionDelivery";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields =
      std::tuple{required("mode", &ActionDelivery::mode),
                 optional("delivered_count", &ActionDelivery::delivered_count)};
  friend bool operator==(const ActionDelivery&, const ActionDelivery&) = default;
};

struct ActionEvidence {
  ActionEvidenceKind kind = ActionEvidenceKind::value_readback;
  std::optional<std::string> detail;

  static constexpr std::string_view json_name = "ActionEvidence";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{
      required("kind", &ActionEvidence::kind),
      optional("detail", &ActionEvidence::detail)
          .describe("Human-readable readback the evidence rests on (what changed, which\n"
                    "popup or window appeared and how to target it). Never request data.")};
  friend bool operator==(const ActionEvidence&, const ActionEvidence&) = default;
};

struct ActionEscalation {
  ActionEscalationTarget target = ActionEscalationTarget::pixel;
  ActionEscalationReason reason = ActionEscalationReason::route_unavailable;

  static constexpr std::string_view json_name = "ActionEscalation";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{required("target", &ActionEscalation::target),
                                                 required("reason", &ActionEscalation::reason)};
  friend bool operator==(const ActionEscalation&, const ActionEscalation&) = default;
};

struct ActionError {
  std::string code;  // machine-readable code of the refusal
  std::optional<std::string> hint;

  static constexpr std::string_view json_name = "ActionError";
  static constexpr std::string_view json_description =
      "Why a `refused` action sent no input, and what to do instead.";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields =
      std::tuple{required("code", &ActionError::code), optional("hint", &ActionError::hint)};
  friend bool operator==(const ActionError&, const ActionError&) = default;
};

// A page-owned JavaScript dialog that the action's input opened.
struct ActionDialog {
  bool present = true;
  std::string kind;  // alert, confirm, prompt, beforeunload or other
  std::string dialog_id;
  bool resolvable = true;  // false once the browser connection it opened on has closed

  static constexpr std::string_view json_name = "ActionDialog";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{
      required("present", &ActionDialog::present), required("kind", &ActionDialog::kind),
      required("dialog_id", &ActionDialog::dialog_id)
          .describe("The dialog's id for browser_dialog, which inspects, accepts or dismisses exactly this dialog."),
      required("resolvable", &ActionDialog::resolvable)};
  friend bool operator==(const ActionDialog&, const ActionDialog&) = default;
};

// `arguments` must be a JSON object: anything else fails with the contract's
// text.
bool read_call_arguments(json::View v, json::JsonText& out, std::string& err);

struct ActionNextCall {
  std::string tool;
  json::JsonText arguments;  // a JSON object, as its compact key-ordered text

  static constexpr std::string_view json_name = "ActionNextCall";
  static constexpr std::string_view json_description =
      "A call an agent can make next: `{tool, arguments}`.";
  static constexpr auto json_rules = kClosedRules;
  static constexpr auto json_fields = std::tuple{
      required("tool", &ActionNextCall::tool),
      required("arguments", &ActionNextCall::arguments)
          .with_schema(&object_schema)
          .read_with(&read_call_arguments)
          .describe("The call's arguments. A JSON object on the wire; the SDK records carry\n"
                    "the same object as JSON text.")};
  friend bool operator==(const ActionNextCall&, const ActionNextCall&) = default;
};

// What reading or writing a next call whose arguments are no JSON object
// fails with.
velmoran::Error next_call_arguments_error();

// The fast-path readout is present only as an object: every other value,
// null among them, reads as absent.
bool read_fast_path(json::View v, std::optional<json::JsonText>& out, std::string& err);

struct ActionResult {
  ActionEffect effect = ActionEffect::unverifiable;
  ActionRoute route = ActionRoute::accessibility;
  std::optional<ActionDelivery> delivery;
  std::optional<std::vector<ActionEvidence>> evidence;  // an empty list is present
  std::optional<ActionEscalation> escalation;
  std::optional<std::string> summary;
  std::optional<ActionError> error;  // only with a refused effect
  std::optional<std::string> hint;
  std::optional<ActionNextCall> next_call;
  std::optional<json::JsonText> fast_path;  // a JSON object, present only with the fast path on
  std::optional<ActionDialog> dialog;

  static constexpr std::string_view json_name = "ActionResult";
  static constexpr auto json_rules = kClosedRules;
  using S = ActionResult;
  static constexpr auto json_fields = std::tuple{
      required("effect", &S::effect),
      required("route", &S::route),
      optional("delivery", &S::delivery),
      optional("evidence", &S::evidence),
      optional("escalation", &S::escalation),
      optional("summary", &S::summary)
          .describe("The producer's human summary of what happened (resolved points, the\n"
                    "element hit, popups that opened, focus outcome, follow-up calls).\n"
                    "Clients that read only `structuredContent` still get everything the\n"
                    "text content says."),
      optional("error", &S::error).describe("Present only with `effect: refused`."),
      optional("hint", &S::hint)
          .describe("What to do next, in one short sentence. Present when the effect is\n"
                    "`unverifiable` or `suspected_noop`, so an unconfirmed action points at\n"
                    "the next step instead of leaving the agent to guess. Also carries a\n"
                    "suggestion to chain steps with `run_steps` after several direct actions\n"
                    "in a row."),
      optional("next_call", &S::next_call)
          .describe("The call that moves the task forward, always safe to run as is (a read,\n"
                    "or a call that keeps the user's window where it is)."),
      contract::optional("fast_path", &S::fast_path)  // named: JsonText brings json::optional too
          .with_schema(&object_schema)
          .read_with(&read_fast_path)
          .describe("Present only when the `fast_path` config key is `on`: the check cost,\n"
                    "the target class and the changed regions since the last read, as one\n"
                    "JSON object. Absent when the flag is off, so default results are\n"
                    "unchanged."),
      optional("dialog", &S::dialog)
          .describe("Present when the action's input opened a page-owned JavaScript dialog,\n"
                    "which blocks the page until browser_dialog answers it.")};
  friend bool operator==(const ActionResult&, const ActionResult&) = default;
};

// The rule a result breaks.
enum class ActionResultViolation : std::uint8_t {
  ConfirmedWithoutEvidence,
  PartialWithoutDeliveredCount,
  RefusedWithDelivery,
  RefusedWithEvidence,
  ErrorWithoutRefusal,
};

std::string_view message(ActionResultViolation v);

// Nothing when the result keeps every rule, else the first it breaks.
std::optional<ActionResultViolation> validate_action_result(const ActionResult& result);

// Reads only; callers then validate.
Result<ActionResult> read_action_result(const boost::json::value& value);

// The JSON object of a result; fails only on a held text that is no JSON
// object. Callers validate first and never write a result that breaks a rule.
Result<boost::json::value> write_action_result(const ActionResult& result);

// The typed-output check of every action tool: the reader's text, else the
// broken rule's message.
std::optional<std::string> check_action_output(const boost::json::value& output);

// The output document every action tool publishes.
boost::json::value action_result_output_schema();

}  // namespace quv::contract
