// The service's start-up brings the agent's files and the proxy settings to
// the folders it runs with.

#include <gtest/gtest.h>

#include "service_harness.hpp"

namespace velmoran::e2e {
namespace {

// HOME is the sandbox's root and XDG_CONFIG_HOME is removed, so the default folder is
// .config/velmoran inside it, apart from the one given by --config-dir. Files start in the first
// and are expected in the second.
TEST(ProxySettingsAtStartUp, CopiesTheAgentsFilesAndMovesTheProxyOutOfAgentToml) {
  Sandbox box;
  const auto user_config = box.root() / ".config" / "velmoran";
  write_file(user_config / "AGENTS.md", "be brief");
  // The comment line stands outside the [proxy] table, to show that the move takes out that table
  // and keeps the rest.
  write_file(user_config / "agent.toml", "# mine\n[proxy]\nurl = \"http://127.0.0.1:1\"\nkey = \"sk-old\"\n");

  int port = free_port();
  Process service(box.argv(), box.env({{"VELMORAN_BIND", "127.0.0.1"}, {"VELMORAN_PORT", std::to_string(port)}}));
  ASSERT_TRUE(service.wait_for("service started")) << service.err();
  const auto proxy_json = box.data() / "proxy.json";
  const std::string copied = "INFO velmoran_service::agent: the agent's files copied from=" + user_config.string() +
                             " to=" + box.config().string() + "\n";
  const std::string moved = "INFO velmoran_service::agent: the proxy moved out of agent.toml to=" + proxy_json.string() + "\n";
  auto copied_at = service.err().find(copied);
  auto moved_at = service.err().find(moved);
  ASSERT_NE(copied_at, std::string::npos) << service.err();
  ASSERT_NE(moved_at, std::string::npos) << service.err();
  // The copy has to come first: the proxy is taken out of the copied agent.toml, and both are done
  // before the service reports that it started.
  EXPECT_LT(copied_at, moved_at);
  EXPECT_LT(moved_at, service.err().find("service started"));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << service.err();

  EXPECT_EQ(read_file(box.config() / "AGENTS.md"), "be brief");
  EXPECT_EQ(read_file(box.config() / "agent.toml"), "# mine\n");
  // The whole text is compared, so the renaming of `key` to `api_key`, the indentation and the
  // missing final newline all count.
  EXPECT_EQ(read_file(proxy_json), "{\n  \"url\": \"http://127.0.0.1:1\",\n  \"api_key\": \"sk-old\"\n}");
  // The default folder's own file is left as it was.
  EXPECT_NE(read_file(user_config / "agent.toml").find("[proxy]"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::e2e
