#include "driver/contract/action_result.hpp"

namespace quv::contract {

velmoran::Error next_call_arguments_error() { return velmoran::Error("next_call arguments must be a JSON object"); }

bool read_call_arguments(json::View v, json::JsonText& out, std::string& err) {
  if (!v.is_object()) {
    err = next_call_arguments_error().message;
    return false;
  }
  return json::read_value(v, out, err);
}

bool read_fast_path(json::View v, std::optional<json::JsonText>& out, std::string& err) {
  if (!v.is_object()) {
    out.reset();
    return true;
  }
  out.emplace();
  return json::read_value(v, *out, err);
}

std::string_view message(ActionResultViolation v) {
  using V = ActionResultViolation;
  switch (v) {
    case V::ConfirmedWithoutEvidence: return "confirmed effect requires evidence";
    case V::PartialWithoutDeliveredCount: return "partial effect requires delivered_count";
    case V::RefusedWithDelivery: return "refused effect cannot include delivery";
    case V::RefusedWithEvidence: return "refused effect cannot include evidence";
    case V::ErrorWithoutRefusal: return "error is only reported with a refused effect";
  }
  return {};
}

std::optional<ActionResultViolation> validate_action_result(const ActionResult& r) {
  using V = ActionResultViolation;
  switch (r.effect) {
    case ActionEffect::confirmed:
      if (!r.evidence || r.evidence->empty()) return V::ConfirmedWithoutEvidence;
      break;
    case ActionEffect::partial:
      if (!r.delivery || !r.delivery->delivered_count) return V::PartialWithoutDeliveredCount;
      break;
    case ActionEffect::refused:
      if (r.delivery) return V::RefusedWithDelivery;
      if (r.evidence) return V::RefusedWithEvidence;
      return std::nullopt;  // a refusal may carry an error
    case ActionEffect::unverifiable:
    case ActionEffect::suspected_noop:
      break;
  }
  if (r.error) return V::ErrorWithoutRefusal;
  return std::nullopt;
}

Result<ActionResult> read_action_result(const boost::json::value& value) {
  return read_tree<ActionResult>(value);
}

namespace {

// A held text must be the text of a JSON object.
std::optional<std::string> held_object_fault(const json::JsonText& held,
                                             std::string_view not_object) {
  auto tree = json::parse_tree(held.text);
  if (!tree) return tree.error().message;
  if (!tree->is_object()) return std::string(not_object);
  return std::nullopt;
}

}  // namespace

Result<boost::json::value> write_action_result(const ActionResult& result) {
  if (result.next_call) {
    if (auto fault = held_object_fault(result.next_call->arguments, next_call_arguments_error().message)) {
      return velmoran::fail(std::move(*fault));
    }
  }
  if (result.fast_path) {
    if (auto fault = held_object_fault(*result.fast_path, "fast_path must be a JSON object")) {
      return velmoran::fail(std::move(*fault));
    }
  }
  return json::to_value_of(result);
}

std::optional<std::string> check_action_output(const boost::json::value& output) {
  auto result = read_action_result(output);
  if (!result) return result.error().message;
  if (auto v = validate_action_result(*result)) return std::string(message(*v));
  return std::nullopt;
}

boost::json::value action_result_output_schema() { return output_schema_for<ActionResult>(false, false); }

}  // namespace quv::contract
