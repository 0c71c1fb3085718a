/*
 * Checks the callback against a real registry: a named session gets the registry's own binding,
 * and a missing or blank one gets the full refusal.
 */
#include "driver/perception/tools/capture_binding.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace quv::perception::tools {
namespace {

TEST(CaptureBinding, TheCallingSessionsBindingOrTheRefusal) {
  auto registry = *snapshots::RetainedCaptureRegistry::create();
  const auto callback = capture_binding_callback(registry);
  auto bound = callback("s1");
  ASSERT_TRUE(bound);
  // Compared with a second lookup, so this also needs the registry to give one session the same
  // binding twice.
  EXPECT_EQ(*bound, registry->binding_for("s1"));
  for (const std::optional<std::string_view> session : {std::optional<std::string_view>(), {""}, {" "}}) {
    auto refused = callback(session);
    // Labels the failing case in the test output; "(none)" tells a missing session from a blank
    // one.
    const std::string_view arguments = session.value_or("(none)");
    ASSERT_FALSE(refused) << arguments;
    EXPECT_EQ(refused.error(), (contract::VisualParseError{contract::VisualParseErrorCode::capture_generation_mismatch,
                                                           "capture session binding is unavailable", false,
                                                           "capture binding is invalid"}))
        << arguments;
  }
}

}  // namespace
}  // namespace quv::perception::tools
