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

}  // namespace
}  // namespace quv::app
