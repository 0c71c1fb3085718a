// `config` against the stand-in daemon: what each sub-word sends to
// get_config and set_config, what it prints and how it ends.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "driver/app/config_command.hpp"
#include "driver/contract/catalogue.hpp"

namespace quv::app {
namespace {

using boost::json::parse;
using boost::json::value;

struct Case {
  std::optional<std::string> action, key, setting;
  int status;
  std::string out;  // a prefix of standard output
  std::string err;
  std::vector<std::string> calls;  // "<tool> <arguments>", in order
};

std::string metadata() {
  const contract::ContractCatalogueHeader ours;
  return boost::json::serialize(boost::json::object{{"driver_version", "0.62.1"},
                                                    {"contract_version", ours.contract_version},
                                                    {"tools_list_schema_version", ours.tools_list_schema_version},
                                                    {"capability_version", ours.capability_version},
                                                    {"mcp_protocol_version", ours.mcp_protocol_version},
                                                    {"pid", 42},
                                                    {"embedded", false}});
}

// Runs each case against a stand-in whose every tool call answers `result`.
void expect_runs(const std::string& result, const std::vector<Case>& cases) {
  velmoran::test_support::TempDir dir;
  const std::string socket = (dir.path() / "d.sock").string();
  velmoran::test_support::NodePeer fake("driver_fake_daemon.mjs", {socket, metadata(), result});
  ASSERT_EQ(fake.read_line(), "ready");
  for (const auto& c : cases) {
    const std::string what = c.action.value_or("show") + " " + c.key.value_or("") + " " + c.setting.value_or("");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_config_command(c.action, c.key, c.setting, socket);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << what << err;
    EXPECT_TRUE(out.starts_with(c.out)) << what << out;
    EXPECT_EQ(err, c.err) << what;
    // The daemon check's metadata and session end come first; the stand-in
    // has written every request it answered by now.
    std::vector<std::string> calls;
    while (calls.size() < c.calls.size()) {
      const value request = parse(fake.read_line());
      const auto& o = request.as_object();
      if (o.at("method") != "call") continue;
      EXPECT_EQ(o.at("client_kind"), "cli") << what;
      EXPECT_EQ(o.at("observation_origin"), "direct") << what;
      EXPECT_FALSE(o.contains("session_id")) << what;
      calls.push_back(std::string(o.at("name").as_string()) + " " + boost::json::serialize(o.at("args")));
    }
    ASSERT_EQ(calls.size(), c.calls.size()) << what;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto space = c.calls[i].find(' ');
      EXPECT_EQ(calls[i].substr(0, space), c.calls[i].substr(0, space)) << what;
      EXPECT_EQ(parse(calls[i].substr(space + 1)), parse(c.calls[i].substr(space + 1))) << what << calls[i];
    }
  }
}

constexpr const char* kReset =
    R"(set_config {"capture_mode":"ax","max_image_dimension":0})";
constexpr const char* kResetCursor =
    R"(set_config {"cursor.motion":"default","cursor.badges":"default","cursor.float":"default","cursor.halo":"default","cursor.rotate":"default"})";
const std::string kRetired = "config key 'capture_scope' is retired; select a window or desktop target on each action\n";
const std::string kAvailable =
    "Available keys: capture_mode, max_image_dimension, version, platform, agent_cursor.enabled, cursor.motion.style, "
    "cursor.motion.timing, cursor.motion.effects, cursor.badges, cursor.float, cursor.halo, cursor.rotate\n";

TEST(ConfigCommand, ReadsKeysFromTheDaemonsConfiguration) {
  const std::string config =
      R"({"content":[],"structuredContent":{"cursor":{"badges":"minimal","float":"on"},"max_image_dimension":0,"version":"0.62.1"}})";
  const std::string get = "get_config {}";
  expect_runs(config, {
      {std::nullopt, std::nullopt, std::nullopt, 0, "{\n  \"cursor\": {\n    \"badges\": \"minimal\",", "", {get}},
      {"get", "version", std::nullopt, 0, "0.62.1\n", "", {get}},
      {"get", "max_image_dimension", std::nullopt, 0, "0\n", "", {get}},
      {"get", "cursor", std::nullopt, 0, "{\"badges\":\"minimal\",\"float\":\"on\"}\n", "", {get}},
      {"get", "cursor.badges", std::nullopt, 0, "minimal\n", "", {get}},
      {"get", "cursor.nope", std::nullopt, 64, "", "Unknown config key: cursor.nope\n" + kAvailable, {get}},
      {"get", "version.major", std::nullopt, 64, "", "Unknown config key: version.major\n" + kAvailable, {get}},
      {"get", "platform", std::nullopt, 64, "", "Unknown config key: platform\n" + kAvailable, {get}},
      {"get", std::nullopt, std::nullopt, 64, "",
       "Usage: quv-driver config get <key>\nKeys: capture_mode, max_image_dimension, version, platform, "
       "cursor.motion.style, cursor.motion.timing, cursor.badges, cursor.float, cursor.halo, cursor.rotate\n",
       {}},
      {"get", "capture_scope", std::nullopt, 64, "", kRetired, {}},
      {"set", "capture_scope", "window", 64, "", kRetired, {}},
      {"set", std::nullopt, std::nullopt, 64, "", "Usage: quv-driver config set <key> <value>\n", {}},
      {"set", "cursor.badges", std::nullopt, 64, "", "Usage: quv-driver config set cursor.badges <value>\n", {}},
      {"set", "max_image_dimension", "1024", 0, "Config updated.\n{\n", "",
       {R"(set_config {"max_image_dimension":1024})", get}},
      {"set", "cursor.badges", "off", 0, "Config updated.\n{\n", "", {R"(set_config {"cursor.badges":"off"})", get}},
      {"set", "agent_cursor.enabled", "true", 0, "Config updated.\n", "",
       {R"(set_config {"agent_cursor.enabled":true})", get}},
      {"reset", std::nullopt, std::nullopt, 0, "Config reset to defaults.\n{\n  \"cursor\"", "",
       {kReset, kResetCursor, get}},
      {"bogus", std::nullopt, std::nullopt, 64, "",
       "Unknown config subcommand 'bogus'. Valid: show, get <key>, set <key> <value>, reset\n", {}},
  });
}

// A tool error of set_config ends the command with its first text; reset
// reports only its second write's.
TEST(ConfigCommand, ToolErrorsEndTheCommandWithTheirText) {
  const std::string refused =
      R"({"isError":true,"content":[{"type":"image","data":"AA=="},{"type":"text","text":"cursor.badges takes minimal, verbose or off"}]})";
  const std::string why = "cursor.badges takes minimal, verbose or off\n";
  expect_runs(refused, {
      {"set", "cursor.badges", "loud", 1, "", why, {R"(set_config {"cursor.badges":"loud"})"}},
      {"reset", std::nullopt, std::nullopt, 1, "", why, {kReset, kResetCursor}},
      {"show", std::nullopt, std::nullopt, 1, "", "get_config: no structured content returned\n", {"get_config {}"}},
  });
  expect_runs(R"({"isError":true,"content":[]})", {
      {"set", "cursor.halo", "on", 1, "", "set_config failed\n", {R"(set_config {"cursor.halo":"on"})"}},
  });
}

TEST(ConfigCommand, WithoutADaemonEveryWordEndsAtTheProbe) {
  velmoran::test_support::TempDir dir;
  const std::string socket = (dir.path() / "none.sock").string();
  for (const char* word : {"show", "get", "bogus"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_config_command(std::string(word), std::nullopt, std::nullopt, socket), 1) << word;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Quv Driver daemon is not running on " + socket + ".\nStart it with: ")) << err;
  }
}

}  // namespace
}  // namespace quv::app
