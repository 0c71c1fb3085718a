#include "driver/daemon/worker_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "driver/sdk/worker_client.hpp"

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


// A request line of the channel, read by the record rules: null is absent,
// unknown members are skipped, the array form takes all seven members, and
// anything else is the reader's own message.
TEST(WorkerChannel, RequestLinesFollowTheRecordRules) {
  const auto ok = [](std::string_view line) {
    auto r = velmoran::json::read_text<sdk::ChannelRequest>(std::string(line));
    EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().message);
    return r.value_or(sdk::ChannelRequest{});
  };
  const auto plain = ok(R"( {"protocol_version":1,"request_id":4,"generation":"g","operation":"call","name":null,)"
                        R"("arguments":null,"session_handle":null,"later":{"x":[1]}} )");
  EXPECT_EQ(plain.request_id, 4u);
  EXPECT_FALSE(plain.name || plain.arguments || plain.session_handle);
  const auto listed = ok(R"([1,18446744073709551615,"g","call","click",{"x":1},"h"])");
  EXPECT_EQ(listed.request_id, 18446744073709551615u);
  EXPECT_EQ(listed.session_handle, "h");
  ASSERT_TRUE(listed.arguments);
  EXPECT_TRUE(listed.arguments->is_object());

  const std::string head = R"({"request_id":1,"generation":"g","operation":"list")";
  const struct {
    std::string line;
    std::string said;
  } refused[] = {
      {"", "EOF while parsing"},
      {R"({"request_id":1,"generation":"g","operation":"list"})", "missing field `protocol_version` at line 1 column 52"},
      {head + R"(,"protocol_version":1,"operation":"list"})", "duplicate field `operation`"},
      {head + R"(,"protocol_version":4294967296})", ""},
      {head + R"(,"protocol_version":-1})", ""},
      {head + R"(,"protocol_version":"1"})", ""},
      {head + R"(,"protocol_version":1,"name":5})", ""},
      {head + R"(,"protocol_version":1} {})", "trailing characters"},
      {R"([1,1,"g","list",null,null])", "expected struct ChannelRequest with 7 elements"},
  };
  for (const auto& c : refused) {
    const auto r = velmoran::json::read_text<sdk::ChannelRequest>(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_THAT(r.error().message, HasSubstr(c.said)) << c.line;
    EXPECT_THAT(r.error().message, ::testing::ContainsRegex("line [0-9]+ column [0-9]+$")) << c.line;
  }
}

// The initialization's arguments: an object or an array of both members,
// the host's identity a string as given.
TEST(WorkerChannel, TheInitializationTakesAnObjectOrAnArrayOfTwo) {
  const std::string configured =
      R"({"claude_code_compatibility":false,"authorization":)" + std::string(kAuthorization) + "}";
  const auto object =
      velmoran::json::read_text<WorkerInitialization>(R"({"host_bundle_id":" h ","configured_driver":)" + configured + "}");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->host_bundle_id, " h ");
  const auto array = velmoran::json::read_text<WorkerInitialization>("[" + configured + R"(,"h"])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->host_bundle_id, "h");
  const struct {
    std::string text;
    std::string said;
  } refused[] = {
      {R"({"configured_driver":)" + configured + "}", "missing field `host_bundle_id`"},
      {R"({"host_bundle_id":7,"configured_driver":)" + configured + "}", ""},
      {"[" + configured + "]", "expected struct WorkerInitialization with 2 elements"},
      {R"("h")", "struct WorkerInitialization"},
      {"null", "struct WorkerInitialization"},
  };
  for (const auto& c : refused) {
    const auto r = velmoran::json::read_text<WorkerInitialization>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.said)) << c.text;
  }
}

}  // namespace
}  // namespace quv::daemon
