#include "driver/perception/tools/capture_binding.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace quv::perception::tools {
namespace {

TEST(CaptureBinding, TheCallingSessionsBindingOrTheRefusal) {
  auto registry = *snapshots::RetainedCaptureRegistry::create();
  const auto callback = capture_binding_callback(registry);
  auto bound = callback(boost::json::parse(R"({"_session_id":"s1","capture_id":"x"})"));
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, registry->binding_for("s1"));
  for (const char* arguments : {R"({"capture_id":"x"})", R"({"_session_id":5})", R"({"_session_id":""})"}) {
    auto refused = callback(boost::json::parse(arguments));
    ASSERT_FALSE(refused) << arguments;
    EXPECT_EQ(refused.error(), (contract::VisualParseError{contract::VisualParseErrorCode::capture_generation_mismatch,
                                                           "capture session binding is unavailable", false,
                                                           "capture binding is invalid"}))
        << arguments;
  }
}

}  // namespace
}  // namespace quv::perception::tools
