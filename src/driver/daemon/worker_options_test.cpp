#include "driver/daemon/worker_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quv::daemon {
namespace {

using authorization::PermissionMode;
using ::testing::HasSubstr;

constexpr std::string_view kAuthorization =
    R"({"allowed_modes":["standard",{"bounded":null},"standard"],"compatibility_mode":"bounded",)"
    R"("compatibility_bounded_manifest_path":"/m.yaml","unrestricted_acknowledged":false,)"
    R"("max_session_ttl_seconds":3600,"max_idle_ttl_seconds":3600,"later":1})";

velmoran::Result<ConfiguredDriverOptions> read(std::string_view authorization) {
  return velmoran::json::read_text<ConfiguredDriverOptions>(
      R"({"claude_code_compatibility":true,"authorization":)" + std::string(authorization) + "}");
}

TEST(WorkerOptions, ReadsBothFormsOfTheRecords) {
  const auto object = read(kAuthorization);
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_TRUE(object->claude_code_compatibility);
  const auto& a = object->authorization;
  EXPECT_EQ(a.allowed_modes,
            (std::vector<PermissionMode>{PermissionMode::standard, PermissionMode::bounded, PermissionMode::standard}));
  EXPECT_EQ(a.compatibility_mode, PermissionMode::bounded);
  EXPECT_EQ(a.compatibility_capability_manifest_path, std::nullopt);
  EXPECT_EQ(a.compatibility_bounded_manifest_path, "/m.yaml");
  EXPECT_EQ(a.max_idle_ttl_seconds, 3600u);

  const auto array = velmoran::json::read_text<ConfiguredDriverOptions>(
      R"([true,[["standard","bounded"],"bounded",null,"/m.yaml",false,3600,3600]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->authorization.compatibility_bounded_manifest_path, "/m.yaml");
  EXPECT_EQ(array->authorization.compatibility_capability_manifest_path, std::nullopt);
}

TEST(WorkerOptions, RefusesWhatDoesNotFitTheRecords) {
  const std::string good(kAuthorization);
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string authorization;
    std::string said;
  };
  const Case cases[] = {
      {with(R"("compatibility_mode":"bounded")", R"("compatibility_mode":"Standard")"), "unknown variant"},
      {with(R"({"bounded":null})", R"({"bounded":1})"), ""},
      {with(R"("max_session_ttl_seconds":3600)", R"("max_session_ttl_seconds":3600.0)"), ""},
      {with(R"("max_idle_ttl_seconds":3600)", R"("max_idle_ttl_seconds":-1)"), ""},
      {with(R"("max_idle_ttl_seconds":3600)", R"("max_idle_ttl_seconds":"3600")"), ""},
      {with(R"("unrestricted_acknowledged":false)", R"("unrestricted_acknowledged":0)"), ""},
      {with(R"("unrestricted_acknowledged":false,)", ""), "unrestricted_acknowledged"},
      {with(R"("later":1)", R"("max_idle_ttl_seconds":1)"), ""},
      {R"([["standard"],"standard",null,null,false,3600])", "struct RuntimeAuthorizationOptions with 7 elements"},
      {R"("standard")", ""},
  };
  for (const auto& c : cases) {
    const auto read_back = read(c.authorization);
    ASSERT_FALSE(read_back) << c.authorization;
    EXPECT_THAT(read_back.error().message, HasSubstr(c.said)) << c.authorization;
  }
  const auto short_array = velmoran::json::read_text<ConfiguredDriverOptions>("[true]");
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error().message, HasSubstr("struct ConfiguredDriverOptions with 2 elements"));
}

}  // namespace
}  // namespace quv::daemon
