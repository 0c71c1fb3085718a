// The four rules every writer of an action record checks, and the strong
// evidence that alone confirms an effect.

#include <gtest/gtest.h>

#include "driver/contract/action_record.hpp"

namespace quv::contract {
namespace {

TEST(ActionRecordRules, EachEffectKeepsItsRule) {
  using Rule = std::optional<ActionRecordRule>;
  const Evidence screenshot{EvidenceKind::screenshot_comparison, "pixels changed"};
  const Evidence readback{EvidenceKind::value_readback, "field reads abc"};
  struct Case {
    ActionEffect effect;
    std::optional<ActionDeliveryMode> delivery;
    std::optional<std::uint32_t> count;
    std::vector<Evidence> evidence;
    Rule broken;
  };
  const Case cases[] = {
      {ActionEffect::refused, ActionDeliveryMode::background, {}, {}, ActionRecordRule::refused_with_delivery},
      {ActionEffect::refused, {}, {}, {screenshot}, ActionRecordRule::refused_with_evidence},
      {ActionEffect::refused, {}, {}, {}, std::nullopt},
      {ActionEffect::partial, ActionDeliveryMode::background, 0, {}, std::nullopt},
      {ActionEffect::partial, ActionDeliveryMode::background, {}, {}, ActionRecordRule::partial_without_delivery},
      {ActionEffect::partial, {}, 3, {}, ActionRecordRule::partial_without_delivery},
      {ActionEffect::confirmed, ActionDeliveryMode::foreground, {}, {screenshot},
       ActionRecordRule::confirmed_without_strong_evidence},
      {ActionEffect::confirmed, ActionDeliveryMode::foreground, {}, {screenshot, readback}, std::nullopt},
      {ActionEffect::unverifiable, ActionDeliveryMode::background, {}, {screenshot}, std::nullopt},
      {ActionEffect::suspected_noop, {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ActionRecord r;
    r.effect = c.effect;
    r.actual_delivery = c.delivery;
    r.delivered_count = c.count;
    r.evidence = c.evidence;
    EXPECT_EQ(check_action_record(r), c.broken) << static_cast<int>(c.effect);
  }
  EXPECT_EQ(static_cast<int>(ActionRecordRule::refused_with_evidence), 3);
  EXPECT_FALSE(strong_evidence({screenshot}));
  EXPECT_EQ(strong_evidence({screenshot, readback, {EvidenceKind::window_change, "moved"}}),
            (std::vector<Evidence>{readback, {EvidenceKind::window_change, "moved"}}));
}

}  // namespace
}  // namespace quv::contract
