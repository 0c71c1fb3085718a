// The Settings pages against a real host: the service program as the
// Settings host, reached through the root model's own connections.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <boost/json.hpp>
#include <fstream>

#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "desktop/app/root_test_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/app/real_host_test_support.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

using settings::HostsTab;
using settings::SettingsCx;
using settings::SettingsPane;
using shell::HostAuthChoice;
using shell::HostEntry;
using shell::McpPage;

namespace {

using namespace std::chrono_literals;
using service::orchestration::testing::ServiceProcess;

// Runs the Settings pages against a real service process and checks both ends: the state of the
// page and the files that the host or the desktop writes. A test starts an action through update
// or update_settings and then polls with until, because answers arrive over a connection. The
// tests need node, sqlite3 and curl, and the MCP server package under tests/peers. A file that
// cannot be opened reads as an empty string, so it shows up as a failed search or parse.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(RealHost, TheProxySaveLandsInTheHostsProxyFile) {
  // Waits out the first status request, so that the flags seen below belong to the save alone.
  ASSERT_TRUE(until([&] { return !settings_pane().proxy().page().waiting; }));
  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.proxy().send_proxy_settings(s.shared(), s.settings_host(), "http://127.0.0.1:9/", "sk-1", "", c);
  });
  // Without this check a save that was never sent would pass the next wait at once, because saving
  // would already be false.
  ASSERT_TRUE(settings_pane().proxy().page().saving);
  ASSERT_TRUE(until([&] { return !settings_pane().proxy().page().saving; }));
  const auto* record = std::get_if<protocol::Proxy>(&settings_pane().proxy().page().proxy);
  // The message after << is evaluated only when the check fails, so std::get for the error text
  // does not throw on a good record.
  ASSERT_NE(record, nullptr) << std::get<std::string>(settings_pane().proxy().page().proxy);
  EXPECT_TRUE(record->key);
  EXPECT_EQ(cx_.app().read(*settings_pane().proxy().inputs().key).placeholder(), "Saved. Type another to replace it");
  const auto file = dir_.path() / "box" / "data" / "proxy.json";
  EXPECT_NE(read(file).find("http://127.0.0.1:9"), std::string::npos) << read(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 leaves reading and writing to the owner alone, as the
  // file holds the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The form's inputs go out trimmed; Remove sends three empty fields.
TEST_F(RealHost, TheProxyFormSavesTrimmedFieldsAndRemovesThem) {
  ASSERT_TRUE(until([&] { return !settings_pane().proxy().page().waiting; }));
  const auto& inputs = settings_pane().proxy().inputs();
  EXPECT_EQ(cx_.app().read(*inputs.address).text(), "http://127.0.0.1:8317") << "a host without a proxy";
  // The address has blanks around it and a trailing slash, the key has blanks, and the management
  // key is nothing but blanks. One save thus covers both trimming and treating blanks as no value.
  for (const auto& [field, text] : {std::pair{*inputs.address, "  http://127.0.0.1:9/ \t"},
                                    std::pair{*inputs.key, " sk-2 "}, std::pair{*inputs.management_key, "  "}}) {
    (void)cx_.app().update(field, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.set_input_text(text, nullptr, c);
    });
  }
  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.proxy().save_proxy_settings(s.shared(), s.settings_host(), c);
  });
  ASSERT_TRUE(until([&] { return !settings_pane().proxy().page().saving; }));
  const auto file = dir_.path() / "box" / "data" / "proxy.json";
  const auto saved = boost::json::parse(read(file));
  EXPECT_EQ(std::string(saved.at("url").as_string()), "http://127.0.0.1:9") << saved;
  EXPECT_EQ(std::string(saved.at("api_key").as_string()), "sk-2") << saved;
  // A blank key is left out of the file, not stored as an empty string.
  EXPECT_FALSE(saved.as_object().contains("management_key")) << saved;
  EXPECT_EQ(cx_.app().read(*inputs.key).text(), "") << "a key never stays in its field";
  EXPECT_EQ(cx_.app().read(*inputs.key).placeholder(), "Saved. Type another to replace it");

  update_settings([](SettingsPane& s, SettingsCx& c) {
    s.proxy().clear_proxy_settings(s.shared(), s.settings_host(), c);
  });
  ASSERT_TRUE(until([&] { return !settings_pane().proxy().page().saving; }));
  const auto* record = std::get_if<protocol::Proxy>(&settings_pane().proxy().page().proxy);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->url, "");
  EXPECT_FALSE(record->key);
  EXPECT_EQ(cx_.app().read(*inputs.address).text(), "http://127.0.0.1:8317") << "the removed address is gone";
}

TEST_F(RealHost, AnMcpServerFromTheFormLandsInAgentTomlAndChecksAsConnected) {
  const std::string server = ::velmoran::test_support::source_dir() +
                             "/tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().request_mcp_list(s.shared(), s.settings_host(), c); });
  // The first list is in before the form is used, so the list_wait seen after the save is for the
  // list read again.
  ASSERT_TRUE(until([&] { return !settings_pane().mcp().page().list_wait; }));
  bool sent = false;
  update_settings([&](SettingsPane& s, SettingsCx& c) {
    s.mcp().open_mcp_form(s.shared(), std::nullopt, nullptr, c);
    // A false result means the form refused the input; its reason is then in form->error, which
    // the check below prints.
    sent = s.mcp().save_server_form(s.shared(), s.settings_host(), "everything", "node \"" + server + "\"", "MODE=quiet", "",
                                              "all of it", c);
  });
  ASSERT_TRUE(sent) << settings_pane().mcp().page().form->error.value_or("");
  ASSERT_TRUE(
      until([&] { return !settings_pane().mcp().page().form && !settings_pane().mcp().page().list_wait; }));
  const std::string toml = read(dir_.path() / "box" / "config" / "agent.toml");
  EXPECT_NE(toml.find("everything"), std::string::npos) << toml;
  EXPECT_NE(toml.find(server), std::string::npos) << toml;
  // The entry may not be there yet, so it is looked up with find; at would throw. The wait ends
  // once the entry holds a status or an error text.
  ASSERT_TRUE(until([&] {
    const auto& statuses = settings_pane().mcp().page().statuses;
    auto found = statuses.find("everything");
    return found != statuses.end() && !std::holds_alternative<McpPage::Checking>(found->second);
  }));
  const auto& status = settings_pane().mcp().page().statuses.at("everything");
  ASSERT_TRUE(std::holds_alternative<protocol::McpServerStatus>(status)) << std::get<std::string>(status);
  EXPECT_EQ(std::get<protocol::McpServerStatus>(status).state, protocol::McpState::connected);
  EXPECT_TRUE(root().shared().toasts.entries().empty());

  // The host shows the secret masked; the form sends it back as it came,
  // and the host keeps what it holds.
  const std::string masked = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  // This refers into the page's state. The save below has the list read again, so servers is used
  // only before that.
  const auto& servers = std::get<McpPage::Listed>(settings_pane().mcp().page().servers).servers;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers.front().config.at("env").at("MODE").as_string(), masked);
  // The form shows the entry as it came, the masked value with it.
  update_settings([&](SettingsPane& s, SettingsCx& c) {
    s.mcp().open_mcp_form(s.shared(), servers.front(), nullptr, c);
  });
  EXPECT_EQ(cx_.app().read(*settings_pane().mcp().inputs().pairs).text(), "MODE=" + masked);
  update_settings([&](SettingsPane& s, SettingsCx& c) {
    // Only the description changes in this save. The mask goes back in the place of the real
    // value, quiet.
    sent = s.mcp().save_server_form(s.shared(), s.settings_host(), "", "node \"" + server + "\"", "MODE=" + masked, "",
                                              "renamed", c);
  });
  ASSERT_TRUE(sent) << settings_pane().mcp().page().form->error.value_or("");
  ASSERT_TRUE(
      until([&] { return !settings_pane().mcp().page().form && !settings_pane().mcp().page().list_wait; }));
  EXPECT_TRUE(root().shared().toasts.entries().empty()) << root().shared().toasts.entries().front().text;
  const std::string kept = read(dir_.path() / "box" / "config" / "agent.toml");
  // quiet must survive and the mask must not reach the file. Had the host taken the field
  // literally, the server would be started with eight bullets as its MODE.
  EXPECT_NE(kept.find("quiet"), std::string::npos) << kept;
  EXPECT_NE(kept.find("renamed"), std::string::npos) << kept;
  EXPECT_EQ(kept.find(masked), std::string::npos) << kept;
}

TEST_F(RealHost, ARenamedHostKeepsItsCachedRowsAndARemovedOneLosesThem) {
  // Looks the host up anew each time, since a rename or a removal changes the list and a kept
  // pointer could dangle.
  const auto host = [&](std::string_view name) -> const HostEntry* {
    auto found = std::ranges::find(root().shared().hosts, name, &HostEntry::name);
    return found == root().shared().hosts.end() ? nullptr : &*found;
  };
  // Reads the database from a separate process, waiting up to 5000 ms for a lock. An error gives
  // "failed", which cannot be mistaken for an empty table. The output has one host per line, so
  // two projects of crate give "crate\ncrate\n".
  const auto rows = [&](const std::string& table) {
    auto out = proc::run_capture({"sqlite3", "-cmd", ".timeout 5000", (dir_.path() / "desk" / "desktop.db").string(),
                                  "SELECT host FROM " + table + " ORDER BY host"},
                                 10s);
    return out && out->exit_code == 0 ? out->output : "failed";
  };
  const auto project = (dir_.path() / "work").string();
  std::filesystem::create_directories(project);
  update([&](Velmoran& v, ui::Context<Velmoran>&) {
    v.shared().send_to_host("box", protocol::request::AddProject{v.shared().next_request_id(), project});
  });
  ASSERT_TRUE(until([&] { return !host("box")->projects.empty(); }));
  ASSERT_TRUE(until([&] { return rows("projects") == "box\n"; })) << rows("projects");

  std::optional<std::string> refused;
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    // "box" names the entry to change and "crate" is its new name; the address stays the same. A
    // returned text would be the reason for a refusal.
    refused = v.save_host_form({"box", HostAuthChoice::None, "crate", host_->url(), ""}, c);
  });
  ASSERT_EQ(refused, std::nullopt);
  EXPECT_EQ(host("box"), nullptr);
  ASSERT_NE(host("crate"), nullptr);
  EXPECT_EQ(host("crate")->projects.size(), 1u) << "shown from the cache before it connects";
  // Checked without a wait: the cached rows must carry the new name as soon as the form is saved,
  // not only after the host has sent its lists again.
  EXPECT_EQ(rows("projects"), "crate\n");
  ASSERT_TRUE(until([&] { return host("crate")->connected(); }));
  // One more round trip: the lists a connection asks for first are in.
  const auto other = (dir_.path() / "other").string();
  std::filesystem::create_directories(other);
  update([&](Velmoran& v, ui::Context<Velmoran>&) {
    v.shared().send_to_host("crate", protocol::request::AddProject{v.shared().next_request_id(), other});
  });
  ASSERT_TRUE(until([&] { return host("crate")->projects.size() == 2 && rows("projects") == "crate\ncrate\n"; }));
  // Compares everything from offset 447 to the end, so the renamed entry must be the whole of that
  // tail. A change in the length of the text before it moves the offset.
  EXPECT_EQ(read(dir_.path() / "desk" / "hosts.toml").substr(447), "crate = \"" + host_->url() + "\"\n");

  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    // A failed ASSERT in a lambda leaves only the lambda, and the test goes on to the checks after
    // it. The removal comes first, and apply_hosts_file then brings the running root in line with
    // it.
    ASSERT_TRUE(HostsTab::remove_host(v.shared(), "crate", c));
    v.apply_hosts_file(std::nullopt, c);
  });
  EXPECT_EQ(host("crate"), nullptr);
  EXPECT_EQ(rows("projects"), "");
  EXPECT_EQ(rows("threads"), "");
  EXPECT_TRUE(root().shared().toasts.entries().empty());
}

// An MCP server that demands OAuth, set up on the host before it starts.
class RealHostWithSignIn : public RealHost {
 protected:
  void prepare(const std::filesystem::path& host_root) override {
    peer_.emplace("mcp_oauth_peer.mjs");
    // The first seven characters of the peer's line are skipped and the rest is used as the port.
    // The peer has to run first because its address goes into agent.toml.
    base_ = "http://127.0.0.1:" + peer_->read_line().substr(7);
    std::filesystem::create_directories(host_root / "config");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // prepare returns.
    std::ofstream(host_root / "config" / "agent.toml") << "[mcp.docs]\nurl = \"" << base_ << "/mcp\"\ntimeout = 20\n";
  }
  std::optional<test_support::NodePeer> peer_;
  std::string base_;
};

TEST_F(RealHostWithSignIn, TheSignInFollowsItsStepsAndEndsWithAToast) {
  update_settings([](SettingsPane& s, SettingsCx& c) { s.mcp().start_mcp_sign_in(s.shared(), s.settings_host(), "docs", c); });
  ASSERT_TRUE(settings_pane().mcp().page().sign_in);
  std::string url;
  // Stops on an error as well as on an address, so a failed sign-in is reported with its text
  // instead of running out the wait.
  ASSERT_TRUE(until([&] {
    for (const auto& step : settings_pane().mcp().page().sign_in->steps) {
      if (const auto* at = std::get_if<protocol::LoginStep::AuthUrl>(&step)) url = at->url;
    }
    return !url.empty() || settings_pane().mcp().page().sign_in->error;
  })) << settings_pane().mcp().page().sign_in->steps.size();
  ASSERT_FALSE(settings_pane().mcp().page().sign_in->error) << *settings_pane().mcp().page().sign_in->error;
  EXPECT_EQ(cx_.platform().opened_urls(), std::vector<std::string>{url}) << "the browser gets it once";
  // The browser's part: the authorization server sends it back to the
  // host's loopback page.
  auto back = proc::run_capture({"curl", "-s", "-o", "/dev/null", "-w", "%{redirect_url}", url}, 20s);
  // curl is not told to follow the redirect but prints its target, so the test can check that it
  // is a loopback address before fetching it.
  ASSERT_TRUE(back && back->exit_code == 0) << (back ? back->output : back.error().full());
  ASSERT_TRUE(back->output.starts_with("http://127.0.0.1:")) << back->output;
  auto page = proc::run_capture({"curl", "-s", "-f", back->output}, 20s);
  // With -f an HTTP error status gives a nonzero exit code, so an error page does not pass as
  // success.
  ASSERT_TRUE(page && page->exit_code == 0) << (page ? page->output : page.error().full());
  ASSERT_TRUE(until([&] { return !settings_pane().mcp().page().sign_in; }));
  ASSERT_FALSE(root().shared().toasts.entries().empty());
  EXPECT_EQ(root().shared().toasts.entries().back().text, "Signed in to docs");
  // The list is read again after the sign-in; without this wait signed_in could still show the old
  // state.
  ASSERT_TRUE(until([&] {
    return !settings_pane().mcp().page().list_wait && settings_pane().mcp().page().changes.empty();
  }));
  const auto* listed = std::get_if<McpPage::Listed>(&settings_pane().mcp().page().servers);
  ASSERT_NE(listed, nullptr);
  EXPECT_TRUE(listed->servers.front().signed_in);
}

}  // namespace
}  // namespace velmoran::desktop::app
