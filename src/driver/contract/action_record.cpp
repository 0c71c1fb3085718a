#include "driver/contract/action_record.hpp"

namespace quv::contract {

std::optional<ActionRecordRule> check_action_record(const ActionRecord& r) {
  switch (r.effect) {
    case ActionEffect::refused:
      if (r.actual_delivery) return ActionRecordRule::refused_with_delivery;
      if (!r.evidence.empty()) return ActionRecordRule::refused_with_evidence;
      return std::nullopt;
    case ActionEffect::partial:
      if (!r.actual_delivery || !r.delivered_count) return ActionRecordRule::partial_without_delivery;
      return std::nullopt;
    case ActionEffect::confirmed:
      if (strong_evidence(r.evidence)) return std::nullopt;
      return ActionRecordRule::confirmed_without_strong_evidence;
    default: return std::nullopt;
  }
}

std::optional<std::vector<Evidence>> strong_evidence(const std::vector<Evidence>& evidence) {
  std::vector<Evidence> strong;
  for (const auto& e : evidence) {
    if (is_strong_evidence(e.kind)) strong.push_back(e);
  }
  if (strong.empty()) return std::nullopt;
  return strong;
}

}  // namespace quv::contract
