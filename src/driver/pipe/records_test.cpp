// The socket's records as both ends read and write them: which request
// lines are one request, which are refused whole, and answers that never
// carry a null member.

#include "driver/pipe/records.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace quv::pipe {
namespace {

TEST(DaemonRequestLine, ReadsTheObjectAndArrayFormsAndRefusesAnyBadMember) {
  const struct {
    const char* line;
    bool read;
  } cases[] = {
      {R"({"method":"metadata"})", true},
      {R"(["metadata",null,null])", true},
      {R"({"method":"metadata","foo":{"bar":1}})", true},
      {R"({"name":null,"args":null,"session_id":null,"observation_origin":null,"client_kind":null,"method":"list"})",
       true},
      {R"(  {"method":"metadata"}  )", true},
      {R"(["call","get_config",{},"s1","mcp_proxy","python_sdk"])", true},
      {R"({"method":"metadata","method":"list"})", false},
      {R"({"name":"x"})", false},
      {R"({"method":null})", false},
      {R"({"method":7})", false},
      {R"({"method":"call","name":3})", false},
      {R"({"method":"call","session_id":{}})", false},
      {R"({"method":"call","observation_origin":"MCP_PROXY"})", false},
      {R"({"method":"call","observation_origin":"sdk"})", false},
      {R"({"method":"call","client_kind":"Cli"})", false},
      {R"({"method":"metadata"} x)", false},
      {R"({"method":"metadata"}{"method":"list"})", false},
      {R"(["metadata"])", false},
      {R"("metadata")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = velmoran::json::read_text<DaemonRequest>(c.line);
    EXPECT_EQ(got.has_value(), c.read) << c.line;
  }
  auto plain = velmoran::json::read_text<DaemonRequest>(R"({"method":"metadata"})");
  auto listed = velmoran::json::read_text<DaemonRequest>(R"(["metadata",null,null])");
  ASSERT_TRUE(plain && listed);
  EXPECT_EQ(write_line(*plain), write_line(*listed));
  EXPECT_EQ(write_line(*plain), R"({"method":"metadata"})");
  auto full = velmoran::json::read_text<DaemonRequest>(R"(["call","get_config",{},"s1","mcp_proxy","python_sdk"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->observation_origin, ObservationOrigin::mcp_proxy);
  EXPECT_EQ(full->client_kind, ClientKind::python_sdk);
  EXPECT_EQ(full->session_id, "s1");
}

TEST(DaemonRequestLine, ClientsWriteTheMethodFirstAndLeaveAbsentFieldsOut) {
  DaemonRequest request{"call"};
  request.client_kind = ClientKind::cli;
  request.name = "get_config";
  request.observation_origin = ObservationOrigin::direct;
  EXPECT_EQ(write_line(request),
            R"({"method":"call","name":"get_config","observation_origin":"direct","client_kind":"cli"})");
}

TEST(DaemonResponseLine, AbsentMembersAreLeftOutNeverNull) {
  EXPECT_EQ(write_line(DaemonResponse::failure("Unknown method: Metadata", kExitBadRequest)),
            R"({"ok":false,"error":"Unknown method: Metadata","exit_code":65})");
  EXPECT_EQ(write_line(DaemonResponse::success(boost::json::object{{"shutdown", true}})),
            R"({"ok":true,"result":{"shutdown":true}})");
  EXPECT_EQ(write_line(DaemonResponse{true, std::nullopt, std::nullopt, std::nullopt}), R"({"ok":true})");
  auto read = velmoran::json::read_text<DaemonResponse>(R"({"exit_code":77,"ok":false})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->ok);
  EXPECT_EQ(read->exit_code, 77);
  EXPECT_FALSE(read->error);
  EXPECT_FALSE(velmoran::json::read_text<DaemonResponse>(R"({"error":"x"})"));
}

}  // namespace
}  // namespace quv::pipe
