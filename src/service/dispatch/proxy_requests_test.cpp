// The model, proxy and usage requests against the stand-in proxy and a real
// service.db, on an injected wall clock.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/proxy/client.hpp"
#include "agent/proxy/status.hpp"
#include "agent/proxy/proxy_peer_test_support.hpp"
#include "base/fs.hpp"
#include "service/dispatch/dispatch_test_support.hpp"
#include "service/state/proxy.hpp"
#include "service/storage/usage.hpp"

namespace velmoran::service::testing {
namespace {

namespace bj = boost::json;
using protocol::ServerMessage;

// A model list is put together from two answers. This one gives names, context windows and
// reasoning levels, kPlain gives the owners, and both use the same two ids, so two models come out
// and not four.
const bj::value kRich = bj::parse(R"({"models":[
  {"slug":"codex-x","display_name":"Codex X","context_window":272000,"supported_reasoning_levels":["low","high"]},
  {"id":"claude-y"}]})");
const bj::value kPlain = bj::parse(R"({"data":[{"id":"codex-x","owned_by":"openai"},{"id":"claude-y","owned_by":"anthropic"}]})");
// One account with two usage windows: 300 minutes is shown as "5h" and 10080 minutes as "7d", with
// 40 and 20 percent used becoming 0.4 and 0.2.
const bj::value kFiles = bj::parse(R"({"files":[{"id":"a1","provider":"codex","email":"me@x","quota":{"signals":{
    "x-codex-primary-window-minutes":"300","x-codex-primary-used-percent":"40",
    "x-codex-secondary-window-minutes":"10080","x-codex-secondary-used-percent":"20"}}}]})");

// Puts a proxy client and its monitor, both pointed at a scripted peer, into the state of
// DispatchTest. Tests change the settings either through set_proxy, which goes through the
// handler, or by saving the file directly, which leaves the monitor unaware. They then compare the
// reply, the stored file and the number of requests the peer saw.
class ProxyRequests : public DispatchTest {
 protected:
  void SetUp() override {
    // Has to come first: the folder, the pool and the state used below belong to the base fixture.
    DispatchTest::SetUp();
    agent::proxy::ClientOptions o;
    o.dirs = dirs();
    o.blocking = pool.get_executor();
    o.price_url = peer_.base() + "/api.json";  // unscripted: no prices
    // Time is read through now_, so a test makes a status old by adding to it instead of sleeping.
    o.now_ms = [this] { return now_.load(); };
    auto client = agent::proxy::new_proxy_client(std::move(o)).value();
    // The handlers and the monitor share this one client, and so the same folders and the same
    // clock.
    state->proxy = client;
    state->proxy_monitor = make_proxy_monitor(state, client).value();
  }
  agent::proxy::Directories dirs() const { return {dir_ / "config", dir_}; }
  // One fetch of the models sends both requests, so both answers have to be scripted.
  void queue_models() {
    peer_.queue("GET /v1/models?client_version=velmoran", bj::object{{"json", kRich}});
    peer_.queue("GET /v1/models", bj::object{{"json", kPlain}});
  }
  // The proxy's own version travels in a header of this answer, which is where the "6.1.0" of the
  // update notice comes from.
  void queue_credentials(unsigned status, bj::value body) {
    peer_.queue("GET /v8/management/credentials",
                bj::object{{"status", status}, {"headers", bj::array{bj::array{"x-cpa-version", "v6.1.0"}}},
                           {"json", std::move(body)}});
  }
  // A proxy that answers every status read: models, one account, and `latest` as its newest release.
  void queue_status(std::string_view latest) {
    queue_models();
    queue_credentials(200, kFiles);
    peer_.queue("GET /v8/management/server/latest-version",
                bj::object{{"json", bj::object{{"latest-version", std::string(latest)}}}});
  }
  // Turns a wrong or failed reply into a failed check and an empty Proxy, so the calling test goes
  // on to its own checks without dereferencing a missing value.
  protocol::Proxy proxy_reply(std::string json) {
    auto reply = call(std::move(json));
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // reply that holds a value.
    EXPECT_TRUE(reply) << reply.error().full();
    if (!reply) return {};
    const auto* proxy = std::get_if<ServerMessage::Proxy>(&*reply);
    EXPECT_TRUE(proxy);
    return proxy ? proxy->proxy : protocol::Proxy{};
  }
  std::string set_proxy(int id, const std::string& url, const std::string& key, const std::string& manager) {
    return bj::serialize(bj::object{{"type", "set_proxy"}, {"id", id}, {"url", url}, {"key", key}, {"management_key", manager}});
  }
  // Reads the file again on each call, so a comparison shows what was saved and not what some
  // object remembers.
  agent::proxy::ProxySettings stored() { return agent::proxy::load_proxy_settings(dirs()).value(); }

  agent::proxy::testing::ModelProxyPeer peer_;
  // Starts 100 seconds into a 5-minute slot that begins at 1767225600000, the time the samples
  // below are expected under.
  std::atomic<std::int64_t> now_{1'767'225'700'000};
};

TEST_F(ProxyRequests, SetProxyStoresPrivatelyAndShowsTheNewProxy) {
  queue_status("v6.2.0");
  // The blanks around the address and the key and the slash at the end are there to be stripped:
  // the stored settings must match without them.
  auto proxy = proxy_reply(set_proxy(1, " " + peer_.base() + "/ ", " key-secret-1 ", "mgmt-secret-1"));
  EXPECT_EQ(stored(), (agent::proxy::ProxySettings{peer_.base(), "key-secret-1", "mgmt-secret-1"}));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "proxy.json").c_str(), &st), 0);
  // The mask leaves the permission bits: the owner may read and write, nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(proxy.url, peer_.base());
  EXPECT_TRUE(proxy.key);
  EXPECT_TRUE(proxy.management_key);
  EXPECT_EQ(proxy.models, 2u);
  EXPECT_FALSE(proxy.models_error);
  EXPECT_FALSE(proxy.error);
  ASSERT_EQ(proxy.accounts.size(), 1u);
  EXPECT_EQ(proxy.accounts[0].limits.size(), 2u);
  // The header said v6.1.0 and the latest release v6.2.0; both are shown without the "v".
  EXPECT_EQ(proxy.update, (protocol::ProxyUpdate{"6.1.0", "6.2.0"}));
  const std::string wire = protocol::serialize_server_message(ServerMessage::Proxy{1, proxy});
  // Both keys contain the word "secret", so one search proves that neither is in the text sent to
  // the client.
  EXPECT_EQ(wire.find("secret"), std::string::npos) << wire;

  // The same address keeps both keys, and the file is not written again; an
  // address of blanks and slashes forgets everything.
  proxy_reply(set_proxy(2, peer_.base(), "", ""));
  EXPECT_EQ(stored(), (agent::proxy::ProxySettings{peer_.base(), "key-secret-1", "mgmt-secret-1"}));
  struct stat kept{};
  ASSERT_EQ(::stat((dir_ / "proxy.json").c_str(), &kept), 0);
  // A new file renamed into place would have another inode, so the same number shows that nothing
  // was written.
  EXPECT_EQ(kept.st_ino, st.st_ino);
  auto cleared = proxy_reply(set_proxy(3, " // ", "", ""));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "proxy.json"));
  // With the settings gone the reply is an empty Proxy: no address, no accounts, and no error
  // either.
  EXPECT_EQ(cleared, protocol::Proxy{});
}

TEST_F(ProxyRequests, SetProxyRefusals) {
  // Good settings are stored first, so that the end of the loop can show that no refused request
  // changed them.
  ASSERT_TRUE(agent::proxy::save_proxy_settings({"http://old", "k-old", "m-old"}, dirs()));
  // The scheme is matched in lower case only. A new address does not inherit the stored key: the
  // key in the third case is one blank, which counts as missing although "k-old" is stored.
  const std::vector<std::pair<std::string, std::string>> cases{
      {set_proxy(1, "ftp://x", "k", ""), "The address starts with http:// or https://"},
      {set_proxy(2, "HTTP://x", "k", ""), "The address starts with http:// or https://"},
      {set_proxy(3, "http://new", " ", "m"), "The proxy's API key is needed"},
  };
  for (const auto& [request, text] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(failure(request), text);
  }
  EXPECT_EQ(stored(), (agent::proxy::ProxySettings{"http://old", "k-old", "m-old"}));

  // A file that cannot be read fails the model list, and is replaced by whole new settings.
  ASSERT_TRUE(fs::write_file_atomically(dir_ / "proxy.json", "{not json"));
  const std::string models = failure(R"({"type":"list_models","id":5})");
  EXPECT_NE(models.find("proxy.json: not read (line 1, column "), std::string::npos) << models;
  // Saving does not depend on reaching the proxy: this address refuses, yet the request succeeds.
  // With the old file unreadable there is no management key to carry over, so it is stored empty.
  proxy_reply(set_proxy(4, "http://127.0.0.1:1", "k-new", ""));
  EXPECT_EQ(stored(), (agent::proxy::ProxySettings{"http://127.0.0.1:1", "k-new", ""}));
}

TEST_F(ProxyRequests, ConcurrentSetProxyLosesNoChange) {
  // No management key and an address that refuses: each request is quick.
  const std::string url = "http://127.0.0.1:1";
  ASSERT_TRUE(agent::proxy::save_proxy_settings({url, "k0", "m0"}, dirs()));
  // Ten rounds give the two saves repeated chances to overlap on the pool.
  for (int round = 1; round <= 10; ++round) {
    const std::string key = "k" + std::to_string(round), manager = "m" + std::to_string(round);
    int done = 0;
    // One request changes only the key, the other only the management key, and an empty field
    // keeps the stored value. If both read the file before either wrote it, the later write would
    // bring back an old value; after round 3, for example, both "k3" and "m3" must be there.
    for (const auto& json : {set_proxy(1, url, key, ""), set_proxy(2, url, "", manager)}) {
      auto request = protocol::parse_client_message(json).value();
      // Both requests are spawned before io runs. The callback may refer to `done` on this frame
      // because the loop below does not leave until both have finished.
      asio::co_spawn(io, handle_client_message(state, std::move(request), requester),
                     [&](std::exception_ptr, Result<ServerMessage> reply) {
                       EXPECT_TRUE(reply) << reply.error().full();
                       ++done;
                     });
    }
    // An io_context that ran out of work stays stopped, and run_one would then return at once
    // without running anything.
    io.restart();
    while (done < 2) io.run_one();
    EXPECT_EQ(stored(), (agent::proxy::ProxySettings{url, key, manager})) << round;
  }
}

TEST_F(ProxyRequests, ListProxyShowsAccountsSamplesAndKeepsTheLastGoodStatus) {
  ASSERT_TRUE(agent::proxy::save_proxy_settings({peer_.base(), "k", "m"}, dirs()));
  queue_status("v6.1.5");
  // Buckets of 600000 ms are counted from `since`: the slot at 1767225600000 lies exactly one
  // bucket after 1767225000000, so the samples carry that start.
  const std::string list = R"({"type":"list_proxy","id":5,"since":1767225000000,"until":1767226200000,"bucket_ms":600000})";
  auto proxy = proxy_reply(list);
  EXPECT_EQ(proxy.models, 2u);
  ASSERT_EQ(proxy.accounts.size(), 1u);
  EXPECT_FALSE(proxy.update);  // within nine patches
  // Readings of the 5-minute slot, bucketed from `since`.
  EXPECT_EQ(proxy.samples, (std::vector<protocol::ProxySample>{{1767225600000, "a1", "5h", 0.4},
                                                                {1767225600000, "a1", "7d", 0.2}}));
  // Remembers how many requests the peer has seen, so the next reply can be shown to have caused
  // none.
  const auto asked = peer_.requests().size();

  // Asked again within ten seconds: the proxy is not.
  now_ += 9'999;
  EXPECT_EQ(proxy_reply(list).accounts.size(), 1u);
  EXPECT_EQ(peer_.requests().size(), asked);

  // Now exactly 10'000 ms have passed, which is no longer fresh, so the proxy is asked again and
  // meets the 503.
  now_ += 1;
  queue_credentials(503, bj::parse(R"({"error":"warming up"})"));
  proxy = proxy_reply(list);
  EXPECT_EQ(proxy.error, "The proxy answered 503: warming up");
  // The failed read adds an error but does not wipe the account from the last good one.
  EXPECT_EQ(proxy.accounts.size(), 1u);

  // An empty range reads no samples and checks no bucket; a real one does.
  EXPECT_TRUE(proxy_reply(R"({"type":"list_proxy","id":6,"since":5,"until":5,"bucket_ms":0})").samples.empty());
  // Here `since` lies before `until`, so the query runs and refuses the bucket of 0.
  EXPECT_EQ(failure(R"({"type":"list_proxy","id":7,"since":0,"until":5,"bucket_ms":0})"), "bucket must be positive");
}

// What the reply shows follows the stored settings: the update notice needs
// the management key, the model count an address, and unreadable settings
// say why instead of showing the proxy's status.
TEST_F(ProxyRequests, ListProxyFollowsTheStoredSettings) {
  ASSERT_TRUE(agent::proxy::save_proxy_settings({peer_.base(), "k", "m"}, dirs()));
  queue_status("v6.2.0");
  // An empty range, so the bucket of 0 is never looked at and these replies are about the settings
  // alone.
  const std::string list = R"({"type":"list_proxy","id":5,"since":0,"until":0,"bucket_ms":0})";
  auto proxy = proxy_reply(list);
  EXPECT_EQ(proxy.update, (protocol::ProxyUpdate{"6.1.0", "6.2.0"}));
  ASSERT_EQ(proxy.accounts.size(), 1u);

  // Saved behind the monitor's back, without a reset: its status is kept, and the difference in
  // the reply can only come from the file.
  ASSERT_TRUE(agent::proxy::save_proxy_settings({peer_.base(), "k", ""}, dirs()));
  proxy = proxy_reply(list);
  EXPECT_FALSE(proxy.management_key);
  EXPECT_FALSE(proxy.update) << "the status still knows both versions";
  EXPECT_EQ(proxy.models, 2u);
  EXPECT_EQ(proxy.accounts.size(), 1u);

  ASSERT_TRUE(agent::proxy::save_proxy_settings({"", "", ""}, dirs()));
  // Counted after the save, so the check below covers just the reply for an empty address, which
  // shows no models, no error and asks nobody.
  const auto asked = peer_.requests().size();
  proxy = proxy_reply(list);
  EXPECT_EQ(proxy.url, "");
  EXPECT_EQ(proxy.models, 0u);
  EXPECT_FALSE(proxy.models_error);
  EXPECT_EQ(proxy.accounts.size(), 1u);
  EXPECT_EQ(peer_.requests().size(), asked);

  // Blanks are an address, one without a key.
  ASSERT_TRUE(agent::proxy::save_proxy_settings({"   ", "", ""}, dirs()));
  proxy = proxy_reply(list);
  // The reply shows the address as it is stored, with its blanks.
  EXPECT_EQ(proxy.url, "   ");
  EXPECT_EQ(proxy.models, 0u);
  ASSERT_TRUE(proxy.models_error);
  EXPECT_TRUE(proxy.models_error->starts_with("No model proxy is set up. ")) << *proxy.models_error;

  ASSERT_TRUE(fs::write_file_atomically(dir_ / "proxy.json", "{not json"));
  proxy = proxy_reply(list);
  ASSERT_TRUE(proxy.models_error);
  EXPECT_NE(proxy.models_error->find("proxy.json"), std::string::npos) << *proxy.models_error;
  // Everything but models_error must have its default value, so the accounts are left out even
  // though the monitor was never reset.
  EXPECT_EQ(proxy, (protocol::Proxy{.models_error = proxy.models_error}));
}

// Saved settings show the models of a fetch made now: a new address is
// asked even while the old one's catalogue is kept, and an empty answer is
// no failure.
TEST_F(ProxyRequests, SetProxyCountsTheModelsOfAFreshFetch) {
  ASSERT_TRUE(agent::proxy::save_proxy_settings({peer_.base(), "k", ""}, dirs()));
  queue_models();
  const std::string list = R"({"type":"list_proxy","id":5,"since":0,"until":0,"bucket_ms":0})";
  EXPECT_EQ(proxy_reply(list).models, 2u);

  // A second peer has an address of its own, so a count of 1 can only come from asking it; the
  // kept catalogue of the first peer has 2.
  agent::proxy::testing::ModelProxyPeer other;
  other.queue("GET /v1/models?client_version=velmoran", bj::object{{"json", bj::parse(R"({"models":[{"id":"solo"}]})")}});
  other.queue("GET /v1/models", bj::object{{"json", bj::parse(R"({"data":[{"id":"solo","owned_by":"anthropic"}]})")}});
  auto moved = proxy_reply(set_proxy(1, other.base(), "k2", ""));
  EXPECT_EQ(moved.models, 1u);
  EXPECT_FALSE(moved.models_error);

  other.queue("GET /v1/models?client_version=velmoran", bj::object{{"json", bj::parse(R"({"models":[]})")}});
  other.queue("GET /v1/models", bj::object{{"json", bj::parse(R"({"data":[]})")}});
  // Same address, and the key "k2" kept by the empty field. The count falling from 1 to 0 shows
  // that the models were fetched again.
  auto emptied = proxy_reply(set_proxy(2, other.base(), "", ""));
  EXPECT_EQ(emptied.models, 0u);
  EXPECT_FALSE(emptied.models_error) << *emptied.models_error;
}

TEST_F(ProxyRequests, ListUsageBucketsTheRows) {
  with_db([](storage::Store& s) {
    protocol::Usage u{.input = 10, .output = 2, .cost = {.input = 0.5}};
    // Rows at 1000 and 1500 fall into the bucket starting at 1000, the one at 2500 into the bucket
    // starting at 2000.
    for (std::int64_t at : {1000, 1500, 2500}) EXPECT_TRUE(storage::insert_usage_row(s, at, {"openai", "codex-x", u}));
    return true;
  });
  auto reply = call(R"({"type":"list_usage","id":8,"since":1000,"until":3000,"bucket_ms":1000})");
  ASSERT_TRUE(reply) << reply.error().full();
  const auto& buckets = std::get<ServerMessage::Usage>(*reply).buckets;
  ASSERT_EQ(buckets.size(), 2u);
  // The sum of two rows: input 2 x 10, output 2 x 2, cost 2 x 0.5, and a row count of 2.
  EXPECT_EQ(buckets[0], (protocol::UsageBucket{1000, "openai", "codex-x", 20, 4, 0, 0, 1.0, 2}));
  EXPECT_EQ(buckets[1].start, 2000);
  EXPECT_EQ(failure(R"({"type":"list_usage","id":9,"since":0,"until":10,"bucket_ms":0})"), "bucket must be positive");
}

TEST_F(ProxyRequests, ListModelsAnswersFromTheCatalogue) {
  auto models = [&] {
    auto reply = call(R"({"type":"list_models","id":4})");
    EXPECT_TRUE(reply) << reply.error().full();
    return reply ? std::get<ServerMessage::Models>(*reply).models : std::vector<protocol::ModelInfo>{};
  };
  EXPECT_TRUE(models().empty());  // no proxy: nothing asked
  // Each of these has nothing left once blanks, slashes and the suffix are taken off, so a stored
  // key alone does not make the proxy set up.
  for (const char* unset : {"  ", "//", "/v1/", " /backend-api "}) {
    ASSERT_TRUE(agent::proxy::save_proxy_settings({unset, "k", ""}, dirs()));
    EXPECT_TRUE(models().empty()) << "url \"" << unset << "\" is no address";
  }
  // Holds for the whole test so far: neither missing settings nor an unset address led to a
  // request.
  EXPECT_TRUE(peer_.requests().empty());

  ASSERT_TRUE(agent::proxy::save_proxy_settings({peer_.base(), "k", ""}, dirs()));
  queue_models();
  auto listed = models();
  ASSERT_EQ(listed.size(), 2u);
  // Merged by id: the name, window and efforts come from kRich, the owner from kPlain.
  EXPECT_EQ(listed[0], (protocol::ModelInfo{"codex-x", "Codex X", "openai", 272000, {"low", "high"}}));
  EXPECT_EQ(listed[1].id, "claude-y");
  EXPECT_EQ(models(), listed);  // from the catalogue: asked once

  ASSERT_TRUE(agent::proxy::save_proxy_settings({"http://127.0.0.1:1", "k", ""}, dirs()));
  // The catalogue kept for the earlier address does not answer for this one; the fetch is tried
  // and its failure names the address.
  auto text = failure(R"({"type":"list_models","id":4})");
  EXPECT_TRUE(text.starts_with("Could not reach the proxy at http://127.0.0.1:1")) << text;
}

}  // namespace
}  // namespace velmoran::service::testing
