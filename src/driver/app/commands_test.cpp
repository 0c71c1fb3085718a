#include "driver/app/commands.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quv::app {
namespace {

pipe::DaemonResponse listed(const char* result) {
  return pipe::DaemonResponse::success(boost::json::parse(result));
}

TEST(SessionsOutput, ATableOfTheRowsAsReceivedWithTheirDefaults) {
  auto table = sessions_output(listed(R"({"count":2,"sessions":[
      {"state":"active","transport":"mcp_stdio","client_kind":"mcp","session":"work","owner_short_id":"ab12","idle_seconds":7},
      {"state":"ending","idle_seconds":12.5},
      "odd"]})"),
                               false);
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out,
            "STATE\tTRANSPORT\tCLIENT\tSESSION\tOWNER\tIDLE\n"
            "active\tmcp_stdio\tmcp\twork\tab12\t7s\n"
            "ending\tunknown\tunknown\t(implicit)\tunknown\t0s\n"
            "unknown\tunknown\tunknown\t(implicit)\tunknown\t0s\n");
  for (const char* none : {R"({"count":0,"sessions":[]})", R"([1])", R"({"sessions":{}})"}) {
    EXPECT_EQ(sessions_output(listed(none), false).out, "No live sessions.\n") << none;
  }
}

TEST(SessionsOutput, JsonIsTheResultWithSortedKeys) {
  EXPECT_EQ(sessions_output(listed(R"({"sessions":[{"b":1,"a":2}],"count":1})"), true).out,
            "{\n  \"count\": 1,\n  \"sessions\": [\n    {\n      \"a\": 2,\n      \"b\": 1\n    }\n  ]\n}\n");
  EXPECT_EQ(sessions_output(pipe::DaemonResponse{true, std::nullopt, std::nullopt, std::nullopt}, true).out,
            "{\n  \"count\": 0,\n  \"sessions\": []\n}\n");
}

TEST(SessionsOutput, ARefusalExitsWithItsCodeOnlyWhenAStatusCanHoldIt) {
  const struct {
    std::optional<std::int32_t> code;
    int status;
  } cases[] = {{77, 77}, {0, 1}, {300, 1}, {-2, 1}, {std::nullopt, 1}};
  for (const auto& c : cases) {
    auto refused = sessions_output(pipe::DaemonResponse{false, std::nullopt, "no authority", c.code}, false);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.err, "no authority\n");
    EXPECT_EQ(refused.out, "");
  }
  auto failed = sessions_output(velmoran::fail("daemon closed connection without response"), true);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "session listing failed: daemon closed connection without response\n");
}

// history enable restarts a running daemon in the mode it ran in: its
// relaunch state as an object (four members required, the rest optional,
// others ignored) or as the seven values in order; anything else names why.
TEST(LaunchState, TheDaemonsOptionsAsAnObjectOrSevenValues) {
  const struct {
    const char* reply;
    const char* expected;  // the state as "mode|bypass|manifest|approve|gate|prompts|grants", or the fault
  } cases[] = {
      {R"({"dangerously_bypass_approvals":false,"approve_capability_manifest":false,"no_permissions_gate":false,
           "grants":[]})",
       "-|0|-|0|0|0|"},
      {R"({"permission_mode":"bounded","dangerously_bypass_approvals":true,"capability_manifest":"/m.yaml",
           "approve_capability_manifest":true,"no_permissions_gate":true,"no_automation_prompts":true,
           "grants":["existing_profile"],"pid":7})",
       "bounded|1|/m.yaml|1|1|1|existing_profile"},
      {R"({"permission_mode":null,"capability_manifest":null,"dangerously_bypass_approvals":false,
           "approve_capability_manifest":false,"no_permissions_gate":false,"grants":["a","b"]})",
       "-|0|-|0|0|0|a,b"},
      {R"(["standard",false,null,false,true,false,["existing_profile"]])", "standard|0|-|0|1|0|existing_profile"},
      {R"({"dangerously_bypass_approvals":false,"approve_capability_manifest":false,"no_permissions_gate":false})",
       "missing field `grants`"},
      {R"({"approve_capability_manifest":false,"no_permissions_gate":false,"grants":[]})",
       "missing field `dangerously_bypass_approvals`"},
      {R"({"dangerously_bypass_approvals":false,"approve_capability_manifest":false,"no_permissions_gate":false,
           "grants":[1]})",
       "grants must be an array of strings"},
      {R"({"permission_mode":3,"dangerously_bypass_approvals":false,"approve_capability_manifest":false,
           "no_permissions_gate":false,"grants":[]})",
       "permission_mode must be a string or null"},
      {R"(["standard",false,null,false,true,false])", "expected an object or an array of 7 values"},
      {R"("standard")", "expected an object or an array of 7 values"},
  };
  for (const auto& c : cases) {
    auto read = read_launch_state(boost::json::parse(c.reply));
    std::string shown;
    if (read) {
      std::string grants;
      for (const auto& g : read->grants) grants += (grants.empty() ? "" : ",") + g;
      const auto bit = [](bool b) { return b ? "1" : "0"; };
      shown = read->permission_mode.value_or("-") + "|" + bit(read->dangerously_bypass_approvals) + "|" +
              read->capability_manifest.value_or("-") + "|" + bit(read->approve_capability_manifest) + "|" +
              bit(read->no_permissions_gate) + "|" + bit(read->no_automation_prompts) + "|" + grants;
    } else {
      shown = read.error().message;
    }
    EXPECT_EQ(shown, c.expected) << c.reply;
  }
}

}  // namespace
}  // namespace quv::app
