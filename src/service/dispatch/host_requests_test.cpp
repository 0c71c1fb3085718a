// list_hosts through the dispatcher: a client gets every host's address but
// never a bearer; the service's own tool gets the bearers too.

#include <fstream>

#include "service/dispatch/dispatch_test_support.hpp"

namespace velmoran::service {
namespace {

class HostRequests : public testing::DispatchTest {};

TEST_F(HostRequests, OnlyTheServiceItselfIsGivenBearers) {
  state->config_dir = dir_ / "config";
  std::filesystem::create_directories(state->config_dir);
  std::ofstream(state->config_dir / "hosts.toml")
      << "[hosts]\nb = { url = \"127.0.0.1:9\", key = \"k-b\" }\na = \"ws://a.example/ws\"\n";
  const std::vector<protocol::HostInfo> rows = {{"a", "ws://a.example:7777/ws", std::nullopt, std::nullopt},
                                                {"b", "ws://127.0.0.1:9/ws", "k-b", std::nullopt}};

  auto own = run(request_in_process(state, protocol::request::ListHosts{4}));
  ASSERT_TRUE(std::holds_alternative<protocol::ServerMessage::Hosts>(own));
  EXPECT_EQ(std::get<protocol::ServerMessage::Hosts>(own).hosts, rows);

  auto client = call(R"({"type":"list_hosts","id":5})");
  ASSERT_TRUE(client) << client.error().full();
  auto without = rows;
  // Only the row of b had a bearer, so resetting that one gives the whole list a client may see.
  without[1].bearer.reset();
  EXPECT_EQ(std::get<protocol::ServerMessage::Hosts>(*client).hosts, without);

  // The second request sees the rewritten file, and one entry of the wrong type fails the whole
  // list.
  std::ofstream(state->config_dir / "hosts.toml") << "[hosts]\na = 3\n";
  EXPECT_EQ(failure(R"({"type":"list_hosts","id":6})"),
            "parse " + (state->config_dir / "hosts.toml").string() + ": a must be an address or a table");
}

TEST_F(HostRequests, AServiceThatDoesNotUpdateItselfSaysSo) {
  auto checked = call(R"({"type":"check_update","id":2})");
  ASSERT_TRUE(checked) << checked.error().full();
  // Checking succeeds with no version, while installing is refused.
  EXPECT_EQ(std::get<protocol::ServerMessage::Update>(*checked).version, std::nullopt);
  EXPECT_EQ(failure(R"({"type":"install_update","id":3})"), "this service doesn't update itself");
}

}  // namespace
}  // namespace velmoran::service
