/*
 * Runs whole sign-ins against a local OAuth peer, with Desk playing the user and the browser. The
 * fixture starts the peer and writes an agent.toml whose server "docs" points at it; tests steer
 * the peer through /_control and judge by the stored file, the peer's own counts and the steps
 * Desk noted. The flow runs on the loop's executor while the test waits and a Desk thread makes
 * the browser's requests, so what Desk records is guarded by a mutex. Tests that cancel first wait
 * for the sign-in address, since the flow is then known to have got that far.
 */
#include "agent/mcp/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <fstream>
#include <functional>
#include <future>

#include "agent/mcp/mcp_test_support.hpp"
#include "agent/mcp/oauth.hpp"
#include "agent/mcp/settings.hpp"
#include "base/net/http.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Loop;
using testing::parse;

// Gives back the first answer with its Location header still to be read, so following a redirect
// is up to the caller. Null means no answer came, which the cancel tests use to see that the
// callback port is closed.
asio::awaitable<std::unique_ptr<http::Response>> browse(std::string url) {
  auto client = *http::Client::make({"browser", 5s, {}});
  http::Request req;
  req.url = std::move(url);
  auto sent = co_await client->send(std::move(req), http::Clock::now() + 10s);
  if (!sent) co_return nullptr;
  co_return std::move(*sent);
}

// The user at the desktop: the browser signs in at the address shown and
// either comes back to the loopback page, or the user pastes where it
// ended up; or nobody does anything.
class Desk final : public SignInSteps {
 public:
  // `follows` requests the callback page, `pasted` hands its address to the prompt, `tampered`
  // does so with another issuer in it, and `idle` requests nothing.
  enum class Browser { follows, pasted, tampered, idle };
  Desk(Loop& loop, Browser browser) : loop_(loop), browser_(browser), pasted_(loop.runtime().executor) {}
  ~Desk() override {
    // The thread uses this object's members, so it has to end before they are destroyed.
    if (browser_thread_.joinable()) browser_thread_.join();
  }

  // Can be called once per Desk: a second set_value on the promise would throw. A test that signs
  // in twice therefore makes a second Desk.
  void show_auth_url(std::string_view url) override {
    note("auth_url");
    {
      std::lock_guard lock(mutex_);
      auth_url_ = std::string(url);
    }
    // Set after the address is stored, so whoever waits on the future finds it there, and set for
    // an idle desk too.
    shown_.set_value();
    if (browser_ == Browser::idle) return;
    // A thread of its own, because loop_.run blocks until its request is done and this method is
    // called from within the running sign-in. The address is copied, as the view may not outlive
    // the call.
    browser_thread_ = std::thread([this, url = std::string(url)] {
      auto at = loop_.run(browse(url));
      auto location = at ? at->header("location") : std::nullopt;
      // An answer without a redirect sends nothing on, and the sign-in goes on waiting.
      if (!location) return;
      if (browser_ == Browser::tampered) {
        // `…&state=s&iss=http…` becomes `…&state=s&iss=https%3A%2F%2Fother%2F`. Anything after the
        // old issuer is cut off with it; an address without one just gets the new one appended.
        std::string address(*location);
        pasted_.send(address.substr(0, address.find("&iss=")) + "&iss=https%3A%2F%2Fother%2F");
      } else if (browser_ == Browser::pasted) {
        pasted_.send(std::string(*location));
      } else {
        (void)loop_.run(browse(std::string(*location)));
      }
    });
  }
  // The hook runs outside the lock and is not guarded by it, so on_progress has to be called
  // before the sign-in starts.
  void show_progress(std::string_view text) override {
    note(std::string(text));
    if (on_progress_) on_progress_(text);
  }
  // Runs at each progress step, before the flow goes on.
  void on_progress(std::function<void(std::string_view)> hook) { on_progress_ = std::move(hook); }
  // Ends with the pasted address, or with none once close_prompt is called; "prompt_closed" is
  // noted in both cases.
  asio::awaitable<std::optional<std::string>> ask_for_address() override {
    note("prompt");
    auto got = co_await pasted_.wait();
    note("prompt_closed");
    co_return got;
  }
  void close_prompt() override { pasted_.close(); }

  [[nodiscard]] std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // A parameter of the sign-in address, once shown; none when it has none.
  std::optional<std::string> auth_param(std::string_view name) {
    // Blocks until show_auth_url has run, so it would hang on a sign-in that fails before it has
    // an address.
    shown_future_.wait();
    std::lock_guard lock(mutex_);
    // The parsed URL is a view into auth_url_, hence the lock over the whole loop. The parameters
    // come decoded, so a scope compares with its plain spaces.
    auto url = boost::urls::parse_absolute_uri(auth_url_);
    for (auto p : url->params()) {
      if (p.key == name) return std::string(p.value);
    }
    return std::nullopt;
  }
  std::string redirect_uri() { return auth_param("redirect_uri").value_or(""); }

 private:
  void note(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  Loop& loop_;
  Browser browser_;
  async::Oneshot<std::string> pasted_;
  // Guards steps_ and auth_url_, which the sign-in writes while the test's thread may be reading.
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
  std::string auth_url_;
  std::promise<void> shown_;
  // Shared, so that auth_param can wait on it more than once; it is made from shown_ and must stay
  // declared after it.
  std::shared_future<void> shown_future_ = shown_.get_future().share();
  std::thread browser_thread_;
  std::function<void(std::string_view)> on_progress_;
};

// The OAuth peer and an agent.toml whose server "docs" is behind it.
class SignIn : public ::testing::Test {
 protected:
  SignIn() : peer_("mcp_oauth_peer.mjs") {
    const std::string line = peer_.read_line();
    // The first seven characters of the peer's line are dropped; the rest is the port.
    base_ = "http://127.0.0.1:" + line.substr(7);
    dirs_ = {tmp_.path() / "config", tmp_.path() / "data"};
    // Just the config directory is made here; the data directory is left to the first write of the
    // store.
    stdfs::create_directories(dirs_.config);
    std::ofstream(dirs_.config / "agent.toml") << "[mcp.docs]\nurl = \"" << base_ << "/mcp\"\ntimeout = 10\n";
  }

  // The empty signal is one that nobody fires, so this login ends by itself. The steps are copied
  // after the run, failed logins included.
  Result<void> login(Desk::Browser browser, std::vector<std::string>* steps = nullptr) {
    auto desk = std::make_shared<Desk>(loop_, browser);
    auto out = loop_.run(mcp_login(loop_.runtime(), dirs_, "docs", desk, {}));
    if (steps) *steps = desk->steps();
    return out;
  }
  // Without a body it reads the peer's counts; with one it posts new behaviour for the peer. A
  // request that fails reads as JSON null, on which a later at() fails the test.
  json::value control(std::string_view body = {}) {
    auto client = *http::Client::make({"test", 5s, {}});
    http::Request req;
    req.url = base_ + "/_control";
    if (!body.empty()) {
      req.method = "POST";
      req.headers = {{"Content-Type", "application/json"}};
      req.body = std::string(body);
    }
    // Client and request are parameters, not captures, so they live in the coroutine's own frame
    // and do not depend on the lambda object.
    auto text = loop_.run([](std::shared_ptr<http::Client> c, http::Request r) -> asio::awaitable<std::string> {
      auto sent = co_await c->send(std::move(r), http::Clock::now() + 5s);
      if (!sent) co_return std::string("null");
      co_return (co_await (*sent)->read_rest(http::Clock::now() + 5s)).value_or("null");
    }(client, std::move(req)));
    return parse(text);
  }
  // Has to spell the key as sign_in_key does for the entry the constructor wrote.
  [[nodiscard]] std::string key() const { return "mcp__docs|" + base_ + "/mcp"; }
  json::value store() { return parse(testing::read_file(dirs_.data / "mcp-auth.json")); }
  // Not a pure look: checking connects with the stored token, so it may renew the tokens or drop
  // refused ones in the store. A check that fails outright reads as `other`, which none of the
  // tests expects.
  protocol::McpState checked() {
    auto status = loop_.run(check_server(loop_.runtime(), dirs_, "docs"));
    return status ? status->state : protocol::McpState::other;
  }

  Loop loop_;
  test_support::NodePeer peer_;
  test_support::TempDir tmp_;
  std::string base_;
  Directories dirs_;
};

TEST_F(SignIn, TheBrowserSignsInAndTheServerConnects) {
  EXPECT_EQ(checked(), protocol::McpState::needs_auth);
  std::vector<std::string> steps;
  auto out = login(Desk::Browser::follows, &steps);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_THAT(steps, ::testing::ElementsAre("Asking the server how to sign in\u2026", "auth_url", "prompt", "prompt_closed",
                                            "Connecting\u2026"));

  struct stat st {};
  ASSERT_EQ(::stat((dirs_.data / "mcp-auth.json").c_str(), &st), 0);
  // The mask leaves the permission bits: the owner may read and write, nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json::value stored = store();
  ASSERT_EQ(stored.as_object().size(), 1u);
  const auto& record = stored.at(key()).as_object();
  EXPECT_FALSE(record.at("client").at("client_id").as_string().empty());
  const auto& redirects = record.at("client").at("redirect_uris").as_array();
  ASSERT_EQ(redirects.size(), 1u);
  EXPECT_THAT(redirects[0].as_string().c_str(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/callback"));
  const auto& tokens = record.at("tokens").as_object();
  EXPECT_EQ(tokens.at("scope"), "mcp:tools");  // the resource's scopes_supported
  // The store holds a point in time, not a lifetime: about 3600 seconds from now, with a minute's
  // play for a slow run.
  EXPECT_NEAR(static_cast<double>(tokens.at("expires_at").to_number<std::uint64_t>()),
              static_cast<double>(unix_now_secs() + 3600), 60);
  EXPECT_THAT(tokens.at("refresh_token").as_string().c_str(), ::testing::StartsWith("rt-"));
  EXPECT_EQ(record.at("auth_server").at("issuer"), json::value(base_ + "/"));
  EXPECT_EQ(record.at("auth_server").at("token_endpoint"), json::value(base_ + "/token"));
  // An absent optional value is left out of the file, not written as null.
  EXPECT_FALSE(record.at("auth_server").as_object().contains("authorization_response_iss_parameter_supported"));
  EXPECT_EQ(record.at("resource"), json::value(base_ + "/mcp"));
  // The peer saw one resource value throughout, the server's own address.
  EXPECT_EQ(control().at("resources"), parse("[\"" + base_ + "/mcp\"]"));
  EXPECT_EQ(checked(), protocol::McpState::connected);

  // Signed in, a second request connects without a browser.
  ASSERT_TRUE(login(Desk::Browser::idle, &steps));
  // An idle desk would never finish a browser round trip, so success without a single step shows
  // that the stored token was enough.
  EXPECT_THAT(steps, ::testing::IsEmpty());

  // A sign-in after a sign-out reuses the registered client on its port.
  ASSERT_TRUE(loop_.run(mcp_logout(loop_.runtime(), dirs_, "docs")));
  // Signing out empties the record, its client included, and an emptied record leaves the map; the
  // file itself stays.
  EXPECT_EQ(testing::read_file(dirs_.data / "mcp-auth.json"), "{}");
  EXPECT_EQ(checked(), protocol::McpState::needs_auth);
}

TEST_F(SignIn, APastedAddressSignsIn) {
  ASSERT_TRUE(login(Desk::Browser::pasted));
  // The pasted address was exchanged as a code, with no renewal behind it.
  EXPECT_EQ(control().at("grants"), parse(R"(["authorization_code"])"));
  EXPECT_EQ(control().at("registrations"), 1);
  // Signing in again after a refusal of the tokens reuses the stored client.
  control(R"({"revoke":true,"token_error":"invalid_grant"})");
  // The access token is revoked and its renewal answered with "invalid_grant", so this check takes
  // the tokens out of the store but leaves the client.
  EXPECT_EQ(checked(), protocol::McpState::needs_auth);
  EXPECT_FALSE(store().at(key()).as_object().contains("tokens"));
  ASSERT_TRUE(login(Desk::Browser::pasted));
  // Still one registration after two sign-ins, because the client outlived its tokens.
  EXPECT_EQ(control().at("registrations"), 1);
}

// A registration answered without its redirect addresses or with an empty
// secret is kept with the address sent and no secret; a client named in the
// entry is used as it is, with no registration and the stored one untouched.
// The browser comes back to "/" of an address written without a path.
TEST_F(SignIn, AnAddressWithoutAPathIsWaitedForAtTheRoot) {
  // The port is picked beforehand, as the entry has to name it before the listener opens.
  const std::string back = "http://127.0.0.1:" + std::to_string(testing::free_port());
  std::ofstream(dirs_.config / "agent.toml") << "[mcp.docs]\nurl = \"" << base_ << "/mcp\"\ntimeout = 10\n"
                                             << "[mcp.docs.oauth]\ncallbackUrl = \"" << back << "\"\n";
  auto out = login(Desk::Browser::follows);
  ASSERT_TRUE(out) << out.error().full();
  // Kept exactly as the entry writes it: no "/" is added, although the browser comes back to the
  // root.
  EXPECT_EQ(store().at(key()).at("client").at("redirect_uris"), parse("[\"" + back + "\"]"));
  EXPECT_EQ(checked(), protocol::McpState::connected);
}

TEST_F(SignIn, TheClientIsTheRegisteredOneMadeWholeOrTheOneTheEntryNames) {
  control(R"({"register_bare":true})");
  ASSERT_TRUE(login(Desk::Browser::follows));
  // A copy, held against the stored client again after the second sign-in.
  const json::value registered = store().at(key()).at("client");
  // An empty secret is stored as no secret at all.
  EXPECT_FALSE(registered.as_object().contains("client_secret")) << registered;
  const auto& redirects = registered.at("redirect_uris").as_array();
  ASSERT_EQ(redirects.size(), 1u) << registered;
  EXPECT_THAT(redirects[0].as_string().c_str(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/callback"));
  EXPECT_EQ(control().at("registrations"), 1);

  // Its tokens refused, the next sign-in is the entry's own client's: it
  // comes back elsewhere than the stored registration's address.
  control(R"({"revoke":true,"token_error":"invalid_grant"})");
  // Needed before the next login: with usable tokens in the store it would connect without signing
  // in.
  EXPECT_EQ(checked(), protocol::McpState::needs_auth);
  const std::string back = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/callback";
  // The peer is told of the client and its address first, since nothing will register it.
  control(R"({"client":{"client_id":"by-hand","redirect_uris":[")" + back + R"("]}})");
  std::ofstream(dirs_.config / "agent.toml") << "[mcp.docs]\nurl = \"" << base_ << "/mcp\"\ntimeout = 10\n"
                                             << "[mcp.docs.oauth]\nclientId = \"by-hand\"\ncallbackUrl = \"" << back
                                             << "\"\n";
  auto out = login(Desk::Browser::follows);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(control().at("registrations"), 1) << "a named client registers nothing";
  // The new tokens belong to the entry's client, yet the registration on file is not replaced by
  // it.
  EXPECT_EQ(store().at(key()).at("client"), registered);
  EXPECT_EQ(checked(), protocol::McpState::connected);
}

TEST_F(SignIn, ExpiredAndRefusedTokensAreRenewed) {
  ASSERT_TRUE(login(Desk::Browser::follows));
  const std::string first(store().at(key()).at("tokens").at("access_token").as_string());

  // Run out by the store's clock: renewed before the request goes out.
  auto record = store();
  // Exactly on the edge: renewal is skipped just for an end more than 30 seconds ahead, and time
  // passing can only bring this one closer.
  record.at(key()).at("tokens").as_object()["expires_at"] = unix_now_secs() + 30;
  // Written past the store's own functions; the temporary stream closes at the end of the
  // statement, so the text is complete before the check reads it.
  std::ofstream(dirs_.data / "mcp-auth.json") << json::serialize(record);
  EXPECT_EQ(checked(), protocol::McpState::connected);
  const std::string second(store().at(key()).at("tokens").at("access_token").as_string());
  EXPECT_NE(second, first);

  // Turned down by the server: one renewal and one retry.
  control(R"({"revoke":true})");
  EXPECT_EQ(checked(), protocol::McpState::connected);
  // One grant for the sign-in, one for the token about to run out and one for the token the server
  // turned down.
  EXPECT_EQ(control().at("grants"), parse(R"(["authorization_code","refresh_token","refresh_token"])"));
  EXPECT_NE(store().at(key()).at("tokens").at("access_token"), json::value(second));

  // A client the authorization server no longer knows loses the whole record.
  control(R"({"revoke":true,"token_error":"invalid_client"})");
  EXPECT_EQ(checked(), protocol::McpState::needs_auth);
  // Unlike "invalid_grant", which keeps the client, this code leaves nothing under the key.
  EXPECT_EQ(testing::read_file(dirs_.data / "mcp-auth.json"), "{}");
}

TEST_F(SignIn, TokensWithTimeLeftOrNoEndGoOutAsTheyAre) {
  ASSERT_TRUE(login(Desk::Browser::follows));
  auto grants = [&] { return control().at("grants").as_array().size(); };
  const auto before = grants();
  const json::value first = store().at(key()).at("tokens").at("access_token");
  auto record = store();
  // A reference into `record`, so the edits below are what save() writes out.
  auto& tokens = record.at(key()).at("tokens").as_object();
  const auto save = [&] { std::ofstream(dirs_.data / "mcp-auth.json") << json::serialize(record); };

  // An hour is far beyond the 30-second margin, so the token goes out unchanged.
  tokens["expires_at"] = unix_now_secs() + 3600;
  save();
  EXPECT_EQ(checked(), protocol::McpState::connected);
  tokens.erase("expires_at");
  save();
  EXPECT_EQ(checked(), protocol::McpState::connected);
  EXPECT_EQ(grants(), before);
  EXPECT_EQ(store().at(key()).at("tokens").at("access_token"), first);

  // Run out with nothing to renew it by: sent all the same, and the
  // server's refusal asks for a sign-in.
  tokens["expires_at"] = 1;
  tokens.erase("refresh_token");
  save();
  control(R"({"revoke":true})");
  EXPECT_EQ(checked(), protocol::McpState::needs_auth);
  // The refusal adds no grant either, as there is no refresh token to send.
  EXPECT_EQ(grants(), before);
}

TEST_F(SignIn, AForbiddenAnswerIsTheSignInsOnlyWhenItAsksForScope) {
  ASSERT_TRUE(login(Desk::Browser::follows));
  auto grants = [&] { return control().at("grants").as_array().size(); };
  const auto before = grants();

  // More scope is for a new sign-in: no renewal.
  control(R"({"refuse":{"status":403,"challenge":"Bearer error=\"insufficient_scope\", scope=\"mcp:admin\""}})");
  EXPECT_EQ(checked(), protocol::McpState::needs_auth);
  // The tokens may be perfectly valid here; renewing them would not widen their scope.
  EXPECT_EQ(grants(), before);

  // Asked for in other letters: a refusal like a 401's, renewed and sent again.
  control(R"({"refuse":{"status":403,"challenge":"Bearer error=\"Insufficient_Scope\""}})");
  // Connected means that the repeated request got through after the one extra grant counted below.
  EXPECT_EQ(checked(), protocol::McpState::connected);
  EXPECT_EQ(grants(), before + 1);

  // Any other 403 is the server's answer.
  control(R"({"refuse":{"status":403,"challenge":"Bearer error=\"invalid_token\""}})");
  // Reported as a failure, not as a wish for a sign-in, and again without a renewal.
  EXPECT_EQ(checked(), protocol::McpState::failed);
  EXPECT_EQ(grants(), before + 1);
}

// The tokens were saved before the reconnect; a server that still wants a
// sign-in then says so after the sign-in that went well.
TEST_F(SignIn, AServerThatStillWantsASignInAfterItFailsTheLogin) {
  auto desk = std::make_shared<Desk>(loop_, Desk::Browser::follows);
  // The refusal is set up between the saved tokens and the reconnect; any earlier, it would meet
  // the login's first request instead.
  desk->on_progress([&](std::string_view text) {
    if (text == "Connecting\u2026") {
      control(R"({"refuse":{"status":403,"challenge":"Bearer error=\"insufficient_scope\", scope=\"mcp:admin\""}})");
    }
  });
  auto out = loop_.run(mcp_login(loop_.runtime(), dirs_, "docs", desk, {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "Signed in, but MCP server \"docs\" needs a sign-in: Settings \u203a MCP servers has it.");
  // The login failed, but the sign-in's result is kept.
  EXPECT_TRUE(store().at(key()).as_object().contains("tokens"));
}

TEST_F(SignIn, FailuresEndItWithTheirText) {
  struct Case {
    std::string control;
    Desk::Browser browser;
    std::string want;
    std::string client_name = {};  // oauth.clientName, when set
  };
  const std::string hint =
      "The server may only let clients it knows sign in: give the entry a client name it accepts "
      "(oauth.clientName), such as Claude Code. ";
  const std::string refused = "The authorization server refused to register the app (HTTP ";
  for (const auto& c : std::vector<Case>{
           {R"({"register_status":403})", Desk::Browser::follows, hint + refused + "403): only known clients"},
           // The hint is for the default name, however it came to be sent.
           {R"({"register_status":403})", Desk::Browser::follows, hint + refused + "403): only known clients",
            "Velmoran"},
           {R"({"register_status":403})", Desk::Browser::follows, refused + "403): only known clients", "Other"},
           {R"({"register_status":400})", Desk::Browser::follows, refused + "400): only known clients"},
           // A client the authorization server turns down is forgotten: the next sign-in registers anew.
           {R"({"token_error":"invalid_client"})", Desk::Browser::follows,
            "The authorization server said invalid_client: told to answer invalid_client"},
           {"{}", Desk::Browser::tampered, "The sign-in came back from https://other/, not from " + base_ + "/"},
       }) {
    // The entry is written anew for each case, so a client name does not carry over into the next.
    std::ofstream(dirs_.config / "agent.toml")
        << "[mcp.docs]\nurl = \"" << base_ << "/mcp\"\ntimeout = 10\n"
        << (c.client_name.empty() ? "" : "[mcp.docs.oauth]\nclientName = \"" + c.client_name + "\"\n");
    control(c.control);
    auto out = login(c.browser);
    ASSERT_FALSE(out) << c.want;
    // The whole text is compared, so a case without the hint also proves that the hint is absent.
    EXPECT_EQ(out.error().full(), c.want);
    const SignInMap records = read_json_file(dirs_.data / "mcp-auth.json");
    // A client may remain after a failure, tokens may not.
    EXPECT_FALSE(records.contains(key()) && records.at(key()).tokens);
  }
  // The four refused registrations do not count. The "invalid_client" case registered once, and
  // the tampered case once more because that client had been forgotten.
  EXPECT_EQ(control().at("registrations"), 2);
}

TEST_F(SignIn, NobodySignsInOrTheDeskCancels) {
  // The five-minute wait runs on this clock, so the test does not have to sit it out.
  auto clock = std::make_shared<test_support::ManualClock>();
  Runtime runtime = loop_.runtime();
  runtime.clock = clock;
  // Calls the sign-in directly with a state of its own, without the login around it and its
  // reconnect.
  auto state = new_auth_state(runtime, dirs_, "docs", base_ + "/mcp", std::nullopt);

  auto idle = std::make_shared<Desk>(loop_, Desk::Browser::idle);
  auto waiting = asio::co_spawn(runtime.executor, mcp_sign_in(state, idle, {}), asio::use_future);
  // Called for its wait: the address has been shown when it returns. The clock is then moved by a
  // full browser wait again and again, as a single step could come before the timer is set.
  idle->redirect_uri();
  while (waiting.wait_for(20ms) != std::future_status::ready) clock->advance(kBrowserWait);
  auto late = waiting.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(mcp_error_text(late.error()), "Nobody signed in within 5 minutes");
  // The prompt closes on its own task, soon after.
  time::poll_until([&] { return idle->steps().size() >= 4; }, 30s);
  // The first step's text is left open; what counts is that the prompt is closed after nobody
  // answered.
  EXPECT_THAT(idle->steps(), ::testing::ElementsAre(::testing::_, "auth_url", "prompt", "prompt_closed"));

  auto desk = std::make_shared<Desk>(loop_, Desk::Browser::idle);
  async::Signal cancel;
  auto running = asio::co_spawn(runtime.executor, mcp_sign_in(state, desk, cancel), asio::use_future);
  // Waits for the address, so the cancel meets a sign-in that is already waiting for the browser.
  const std::string redirect = desk->redirect_uri();
  cancel.fire();
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(mcp_error_text(cancelled.error()), "Sign-in cancelled");
  const int port = boost::urls::parse_absolute_uri(redirect)->port_number();
  // Polled, since the listener may close shortly after the sign-in has ended; a null answer means
  // nothing accepts the request any more.
  EXPECT_TRUE(time::poll_until(
      [&] { return !loop_.run(browse("http://127.0.0.1:" + std::to_string(port) + "/callback")); }, 1s));
}

// The login's own cancel ends the browser wait and its callback page.
TEST_F(SignIn, ACancelledLoginStopsWaitingForTheBrowser) {
  // The same cancel as above, but passed through mcp_login, which has to hand it on to the
  // sign-in.
  auto desk = std::make_shared<Desk>(loop_, Desk::Browser::idle);
  async::Signal cancel;
  auto running = asio::co_spawn(loop_.runtime().executor, mcp_login(loop_.runtime(), dirs_, "docs", desk, cancel),
                                asio::use_future);
  const std::string redirect = desk->redirect_uri();
  cancel.fire();
  auto out = running.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "Sign-in cancelled");
  // A cancelled login must not go on to the reconnect.
  EXPECT_THAT(desk->steps(), ::testing::Not(::testing::Contains("Connecting\u2026")));
  const int port = boost::urls::parse_absolute_uri(redirect)->port_number();
  EXPECT_TRUE(time::poll_until(
      [&] { return !loop_.run(browse("http://127.0.0.1:" + std::to_string(port) + "/callback")); }, 1s));
}

// The scope asked for: the entry's, then the stored one when the server
// asked for more, then the server's; each word once.
TEST_F(SignIn, TheScopeJoinsTheEntrysTheStoredAndTheChallenges) {
  struct Case {
    std::optional<std::string> error;
    std::string want;
  };
  // The entry gives "read write", the store "read profile", the challenge "write admin". With
  // "insufficient_scope" the stored "profile" joins in between, and the repeated "read" and
  // "write" are dropped; with another error or none the stored scope is left out.
  for (const auto& c : std::vector<Case>{{"insufficient_scope", "read write profile admin"},
                                         {"invalid_token", "read write admin"},
                                         {std::nullopt, "read write admin"}}) {
    OAuth settings;
    settings.scope = "read write";
    auto state = new_auth_state(loop_.runtime(), dirs_, "docs", base_ + "/mcp", settings);
    // Puts old tokens in the store, as if an earlier sign-in had been granted less.
    ASSERT_TRUE(update_credentials(state->store_path(), state->key(), [](StoredSignIn& r) {
      r.tokens = Tokens{"at-old", std::nullopt, "read profile", std::nullopt};
    }));
    state->set_challenge(AuthChallenge{std::nullopt, "write admin", c.error});

    auto desk = std::make_shared<Desk>(loop_, Desk::Browser::idle);
    async::Signal cancel;
    auto running = asio::co_spawn(loop_.runtime().executor, mcp_sign_in(state, desk, cancel), asio::use_future);
    EXPECT_EQ(desk->auth_param("scope"), c.want) << c.error.value_or("no error");
    cancel.fire();
    // Also waits for the sign-in to end, so it no longer touches the store when the next case
    // writes to it.
    EXPECT_FALSE(running.get());
  }
}

TEST_F(SignIn, OnlyHttpServersWithoutTheirOwnCredentialsSignIn) {
  // Appended, so "docs" stays and the three new entries stand beside it.
  std::ofstream(dirs_.config / "agent.toml", std::ios::app)
      << "[mcp.local]\ncommand = \"node\"\n[mcp.keyed]\nurl = \"" << base_ << "/mcp\"\n[mcp.keyed.headers]\n"
      << "Authorization = \"Bearer x\"\n[mcp.gone]\nurl = \"http://127.0.0.1:" << testing::free_port() << "/mcp\"\n";
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"local", "local doesn't sign in with OAuth: only an HTTP server without an Authorization header does"},
           {"keyed", "keyed doesn't sign in with OAuth: only an HTTP server without an Authorization header does"},
           {"nothing", "No MCP server named \"nothing\""},
           {"gone", "Connection refused"},
       }) {
    auto desk = std::make_shared<Desk>(loop_, Desk::Browser::idle);
    auto out = loop_.run(mcp_login(loop_.runtime(), dirs_, name, desk, {}));
    ASSERT_FALSE(out) << name;
    // A substring is enough, because the text of a refused connection may have more around it.
    EXPECT_THAT(out.error().full(), ::testing::HasSubstr(want));
    // These logins end before the desktop is shown anything, "gone" too, whose port has no
    // listener.
    EXPECT_THAT(desk->steps(), ::testing::IsEmpty()) << name;
  }
  // Signing out is refused for a server started by a command, which has no sign-in to forget.
  auto out = loop_.run(mcp_logout(loop_.runtime(), dirs_, "local"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "local doesn't sign in");
}

}  // namespace
}  // namespace velmoran::agent::mcp
