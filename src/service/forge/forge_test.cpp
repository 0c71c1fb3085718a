#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"
#include "service/forge/access.hpp"
#include "service/forge/browser.hpp"
#include "service/forge/client.hpp"
#include "service/forge/forge_test_support.hpp"
#include "service/forge/record.hpp"
#include "service/forge/sign_in.hpp"

namespace velmoran::service::forge {
namespace {

using testing::TestForge;

// A stream the words print to, read back as text.
struct Captured {
  std::FILE* file = std::tmpfile();
  ~Captured() { std::fclose(file); }
  std::string text() {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
    return out;
  }
};

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A clock whose waits only move it, each one noted in seconds.
class PacedClock final : public time::Clock {
 public:
  [[nodiscard]] Instant now() const override { return now_; }
  std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    now_ += delay;
    due();
    return nullptr;
  }
  std::vector<std::int64_t> waits;

 private:
  Instant now_{};
};

class Forge : public ::testing::Test {
 protected:
  void SetUp() override {
    forge.set(R"({"device_answers":[],"interval":0,"device_expires_in":600,"expires_in":3600,"refresh_token":"rt-1",
                  "revoked":[],"give_refresh_token":true,"hold_refresh":false,"user":{"sub":"u-1","preferred_username":"ada",
                  "picture":"https://pictures.example/ada.png"}})");
  }
  // A terminal whose waits only move a clock of its own.
  Terminal terminal() { return Terminal{out.file, err.file, clock}; }
  File signed_in(std::string refresh = "rt-1") {
    return File{forge.base(), testing::kClientId, "u-1", "ada", "", std::move(refresh)};
  }

  TestForge& forge = TestForge::shared();
  test_support::TempDir dir;
  Captured out, err;
  std::shared_ptr<PacedClock> clock = std::make_shared<PacedClock>();
};

TEST(ForgeReplies, ReadByTheForgeRecordRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  auto outcome = [](const auto& got) { return got ? std::string() : got.error().message; };
  const Case tokens[] = {
      {R"({"access_token":"a","expires_in":60})", ""},
      {R"({"access_token":"a","refresh_token":null,"expires_in":60})", ""},
      {R"({"access_token":"a","refresh_token":"r"})", "missing field `expires_in`"},
      {R"({"access_token":"a","expires_in":-1})", "invalid value"},
      {R"({"access_token":"a","expires_in":60} {})", "trailing characters"},
  };
  for (const auto& c : tokens) {
    auto got = json::read_text<Tokens>(c.text);
    EXPECT_TRUE(outcome(got).starts_with(c.error) && outcome(got).empty() == !*c.error) << c.text << ": " << outcome(got);
    if (got) {
      EXPECT_FALSE(got->refresh_token) << c.text;
    }
  }
  EXPECT_EQ(outcome(json::read_text<Device>(R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":9})")),
            "missing field `interval` at line 1 column 73");
  const Case infos[] = {
      {R"({"sub":"s","preferred_username":"p"})", ""},
      {R"({"sub":"s","preferred_username":"p","picture":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : infos) {
    auto got = json::read_text<UserInfo>(c.text);
    EXPECT_TRUE(outcome(got).starts_with(c.error) && outcome(got).empty() == !*c.error) << c.text << ": " << outcome(got);
    if (got) {
      EXPECT_EQ(got->picture, "");
    }
  }
  auto refusal = json::read_text<Refusal>(R"({"error":"slow_down","extra":[1]})");
  ASSERT_TRUE(refusal) << outcome(refusal);
  EXPECT_EQ(refusal->error, "slow_down");
  EXPECT_EQ(refusal->error_description, "");
}

TEST_F(Forge, SettingsAreTrimmedOfBlanksAndSlashes) {
  EXPECT_EQ(forge_settings().address, forge.base());
  EXPECT_EQ(forge_token_address(), forge.base() + "/api/oauth/token");
  ::setenv("VELMORAN_TEST_BLANK", " \t ", 1);
  EXPECT_FALSE(read_env_setting("VELMORAN_TEST_BLANK"));
}

TEST_F(Forge, LoginPollsThroughPendingAndSlowDown) {
  forge.set(R"({"device_answers":["authorization_pending","slow_down","slow_down"]})");
  ASSERT_TRUE(forge_login("login", dir.path(), terminal()));
  EXPECT_EQ(clock->waits, (std::vector<std::int64_t>{1, 1, 6, 11}));
  EXPECT_EQ(err.text(), "To sign in to the forge, open " + forge.base() +
                            "/device\nand enter the code WXYZ-1234\nSigned in as ada.\n");
  const auto path = dir.path() / "forge.json";
  EXPECT_EQ(read(path), "{\n  \"forge\": \"" + forge.base() + "\",\n  \"client_id\": \"velmoran-test-client\",\n"
                        "  \"sub\": \"u-1\",\n  \"username\": \"ada\",\n  \"picture\": \"https://pictures.example/ada.png\",\n"
                        "  \"refresh_token\": \"rt-1\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The device and token requests carry the app's agent.
  EXPECT_NE(forge.control("requests").find("\"user_agent\":\"Velmoran/0.0.12\""), std::string::npos);

  ASSERT_TRUE(forge_login("whoami", dir.path(), terminal()));
  EXPECT_EQ(out.text(), "ada (u-1)\n");
}

TEST_F(Forge, LoginEndings) {
  struct Case {
    const char* answers;
    const char* extra;
    std::string error;
  };
  const Case cases[] = {
      {R"(["access_denied"])", "", "the sign-in was turned down"},
      {R"(["expired_token"])", "", "the code expired: start again"},
      {R"(["authorization_pending"])", R"(,"device_expires_in":0)", "the code expired: start again"},
      // Not an OAuth error: logged, polled again, until the deadline.
      {R"([{"status":502,"body":"<html>bad gateway</html>"},{"status":200,"body":"not json, rt-secret"}])",
       R"(,"device_expires_in":1)", "the code expired: start again"},
      {R"([{"status":400,"body":"{\"error\":\"invalid_client\",\"error_description\":\"who are you\"}"}])", "",
       "the forge said: who are you"},
      {"[]", R"(,"give_refresh_token":false)",
       "the forge gave no refresh token: is Velmoran registered as a public app?"},
  };
  for (const auto& c : cases) {
    SetUp();
    forge.set(std::string(R"({"device_answers":)") + c.answers + c.extra + "}");
    auto done = forge_login("login", dir.path(), terminal());
    ASSERT_FALSE(done) << c.answers;
    EXPECT_EQ(done.error().full(), c.error) << c.answers;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "forge.json")) << c.answers;
  }
  // Each reply that is no OAuth answer is logged, and the polling goes on.
  SetUp();
  forge.set(R"({"device_answers":[{"status":500,"body":"<html>oops</html>"},{"status":500,"body":"<html>oops</html>"}],
                "device_expires_in":1})");
  velmoran::log::Capture log;
  EXPECT_EQ(forge_login("login", dir.path(), terminal()).error().full(), "the code expired: start again");
  EXPECT_EQ(log.messages(), (std::vector<std::string>(2, "forge poll: POST " + forge_token_address() +
                                                          ": 500 <html>oops</html>")));
  EXPECT_EQ(forge_login("LOGIN", dir.path(), terminal()).error().message, "usage: login | logout | whoami");
}

TEST_F(Forge, RepliesThatDoNotReadAreNeverEchoedWhenTheyMayHoldTokens) {
  forge.set(R"({"device_answers":[{"status":200,"body":"{\"access_token\":\"at-secret\"}"},
                                   {"status":502,"body":"<html>bad gateway</html>"},
                                   {"status":400,"body":"{\"error\":\"authorization_pending\"}"}]})");
  auto unread = poll_device_token("dc-1");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "POST " + forge_token_address() + ": missing field `expires_in` at line 1 column 28");
  EXPECT_EQ(poll_device_token("dc-1").error().text(), "POST " + forge_token_address() + ": 502 <html>bad gateway</html>");
  EXPECT_EQ(poll_device_token("dc-1").error().text(), "the forge said authorization_pending");
  auto info = fetch_user_info("not-a-token");
  EXPECT_EQ(info.error().full(), "GET " + forge.base() + "/api/oauth/userinfo: the forge answered 401");
}

TEST_F(Forge, RecordStatesAndSignOut) {
  const auto path = dir.path() / "forge.json";
  EXPECT_EQ(forge_status(dir.path()).state, ForgeStatus::State::not_signed_in);
  ASSERT_TRUE(save_forge_file(signed_in(), path));
  EXPECT_EQ(forge_status(dir.path()).state, ForgeStatus::State::signed_in);
  EXPECT_EQ(load_forge_file(path)->refresh_token, "rt-1");

  struct Case {
    std::string text;
    ForgeStatus::State state;
  };
  const std::string head = R"({"forge":")" + forge.base() + R"(","client_id":"velmoran-test-client","sub":"u-1","username":"ada")";
  const Case cases[] = {
      {head + "}", ForgeStatus::State::ended},
      {head + R"(,"refresh_token":null})", ForgeStatus::State::ended},
      {head + R"(,"refresh_token":"r","extra":[1]})", ForgeStatus::State::signed_in},
      {R"({"forge":")" + forge.base() + R"(/","client_id":"velmoran-test-client","sub":"u","username":"a","refresh_token":"r"})",
       ForgeStatus::State::not_signed_in},
      {head + R"(,"sub":"twice","refresh_token":"r"})", ForgeStatus::State::not_signed_in},
      {"{", ForgeStatus::State::not_signed_in},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file_atomically(path, c.text));
    EXPECT_EQ(forge_status(dir.path()).state, c.state) << c.text;
  }
  EXPECT_EQ(forge_status(dir.path()).account.picture, "");

  // Another forge's file is removed too, and names nobody.
  ASSERT_TRUE(fs::write_file_atomically(path, R"({"forge":"https://other.example","client_id":"c","sub":"s","username":"u"})"));
  ASSERT_TRUE(forge_login("logout", dir.path(), terminal()));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(save_forge_file(signed_in(), path));
  ASSERT_TRUE(forge_login("logout", dir.path(), terminal()));
  ASSERT_TRUE(forge_login("whoami", dir.path(), terminal()));
  EXPECT_EQ(err.text(), "Not signed in.\nSigned out ada here. To end the sign-in on the forge too, revoke Velmoran at " +
                            forge.base() + "/settings\n");
  EXPECT_EQ(out.text(), "Not signed in to " + forge.base() + ".\n");
  ASSERT_TRUE(save_forge_file(signed_in(), path));
  auto ended = signed_in();
  ended.refresh_token.reset();
  ASSERT_TRUE(save_forge_file(ended, path));
  ASSERT_TRUE(forge_login("whoami", dir.path(), terminal()));
  EXPECT_EQ(out.text(), "Not signed in to " + forge.base() + ".\nada (u-1): Velmoran was revoked on the forge, or the "
                        "sign-in went 90 days unused: sign in again\n");
}

// A broken file is read on every request: it must not fill the log.
TEST_F(Forge, ABrokenFileWarnsOncePerProcess) {
  const auto path = dir.path() / "forge.json";
  velmoran::log::Capture log;
  for (const auto* text : {"{", R"({"forge":"x"})"}) {
    ASSERT_TRUE(fs::write_file_atomically(path, text));
    EXPECT_FALSE(load_forge_file(path)) << text;
    EXPECT_EQ(forge_status(dir.path()).state, ForgeStatus::State::not_signed_in) << text;
  }
  const auto said = log.messages();
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_TRUE(said[0].starts_with(path.string() + ": ")) << said[0];
  EXPECT_TRUE(said[0].ends_with(" (signed out until fixed)")) << said[0];

  // Signing out removes it all the same, and names nobody; with no file left it still succeeds.
  for (int i = 0; i < 2; ++i) {
    auto out = forge_sign_out(dir.path());
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_FALSE(*out);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(Forge, TheFileIsWrittenInOrderAndReadsBackWhole) {
  const auto path = dir.path() / "forge.json";
  File file{forge.base(), testing::kClientId, "u-1", "ada", "https://pictures.example/ada.png", std::nullopt};
  ASSERT_TRUE(save_forge_file(file, path));
  EXPECT_EQ(read(path), "{\n  \"forge\": \"" + forge.base() + "\",\n  \"client_id\": \"" + testing::kClientId +
                            "\",\n  \"sub\": \"u-1\",\n  \"username\": \"ada\",\n  \"picture\": "
                            "\"https://pictures.example/ada.png\",\n  \"refresh_token\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  file.refresh_token = "rt-2";
  ASSERT_TRUE(save_forge_file(file, path));
  auto back = load_forge_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::tie(back->forge, back->client_id, back->sub, back->username, back->picture, back->refresh_token),
            std::tie(file.forge, file.client_id, file.sub, file.username, file.picture, file.refresh_token));
}

TEST_F(Forge, AccessTokensAreCachedPerResourceAndAccount) {
  const auto path = dir.path() / "forge.json";
  EXPECT_EQ(forge_access_token(dir.path(), "wss://a.example/ws").error().kind, ForgeAuthError::Kind::not_signed_in);
  ASSERT_TRUE(save_forge_file(signed_in(), path));
  const int before = forge.count("POST /api/oauth/token");
  auto first = forge_access_token(dir.path(), "wss://a.example/ws");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(forge_access_token(dir.path(), "wss://a.example/ws"), first);
  EXPECT_EQ(forge.count("POST /api/oauth/token"), before + 1);
  // Another resource, and the same one for another account, ask again.
  EXPECT_NE(forge_access_token(dir.path(), "wss://b.example/ws"), first);
  auto other = signed_in();
  other.sub = "u-2";
  ASSERT_TRUE(save_forge_file(other, path));
  ASSERT_TRUE(forge_access_token(dir.path(), "wss://a.example/ws"));
  EXPECT_EQ(forge.count("POST /api/oauth/token"), before + 3);
  // A token that lives a minute or less is never reused.
  forge.set(R"({"expires_in":60})");
  ASSERT_TRUE(forge_access_token(dir.path(), "wss://c.example/ws"));
  ASSERT_TRUE(forge_access_token(dir.path(), "wss://c.example/ws"));
  EXPECT_EQ(forge.count("POST /api/oauth/token"), before + 5);
  EXPECT_NE(forge.control("requests").find("grant_type=refresh_token&refresh_token=rt-1&resource=wss%3A%2F%2Fa.example%2Fws"
                                           "&client_id=velmoran-test-client"),
            std::string::npos);
}

TEST_F(Forge, ARefusedRefreshTokenEndsTheSignIn) {
  const auto path = dir.path() / "forge.json";
  forge.set(R"({"revoked":["rt-1"]})");
  ASSERT_TRUE(save_forge_file(signed_in(), path));
  auto ended = forge_access_token(dir.path(), "wss://ended.example/ws");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "Velmoran was revoked on the forge, or the sign-in went 90 days unused: sign in again");
  EXPECT_EQ(forge_status(dir.path()).state, ForgeStatus::State::ended);
  EXPECT_EQ(forge_access_token(dir.path(), "wss://ended.example/ws").error().kind, ForgeAuthError::Kind::ended);

  // Signed in anew while the old token was being refused: the new sign-in stays.
  ASSERT_TRUE(save_forge_file(signed_in(), path));
  forge.set(R"({"hold_refresh":true})");
  const int asked = forge.count("POST /api/oauth/token");
  std::expected<std::string, ForgeAuthError> renewed;
  std::thread asking([&] { renewed = forge_access_token(dir.path(), "wss://renewed.example/ws"); });
  EXPECT_TRUE(time::poll_until([&] { return forge.count("POST /api/oauth/token") > asked; }, std::chrono::seconds(60)));
  EXPECT_TRUE(save_forge_file(signed_in("rt-2"), path));
  forge.set(R"({"hold_refresh":false})");
  forge.control("release");
  asking.join();
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "forge: the sign-in changed meanwhile: try again");
  EXPECT_EQ(load_forge_file(path)->refresh_token, "rt-2");

  // A file of another forge asks nothing.
  const int before = forge.count("POST /api/oauth/token");
  ASSERT_TRUE(fs::write_file_atomically(path, R"({"forge":"https://other.example","client_id":"c","sub":"s","username":"u","refresh_token":"r"})"));
  EXPECT_EQ(forge_access_token(dir.path(), "wss://x.example/ws").error().kind, ForgeAuthError::Kind::not_signed_in);
  EXPECT_EQ(forge.count("POST /api/oauth/token"), before);
}

// A browser's visit: the status line and page of the listener's answer.
std::pair<unsigned, std::string> visit(const std::string& address) {
  auto got = http::fetch_blocking({}, http::Request{"GET", address, {}, {}}, std::chrono::seconds(10), 1 << 20);
  if (!got) return {0, got.error().error.full()};
  return {got->status, got->body};
}

std::string page(std::string_view message) {
  return "<!doctype html><meta charset=utf-8><title>Velmoran</title><body style=\"font:16px system-ui;display:grid;"
         "place-items:center;height:90vh\"><p>" + std::string(message) + "</p>";
}

TEST_F(Forge, BrowserSignInThroughTheCallback) {
  forge.set(R"({"user":{"sub":"u-1","preferred_username":"a<b&c"}})");
  auto sign_in = forge_callback_listener();
  ASSERT_TRUE(sign_in) << sign_in.error().full();
  EXPECT_EQ(sign_in->state.size(), 22u);
  EXPECT_EQ(sign_in->verifier.size(), 43u);
  const std::string callback = sign_in->redirect_address;
  std::string state = sign_in->state;
  const std::string authorize = sign_in->authorize_address;
  EXPECT_TRUE(authorize.starts_with(forge.base() + "/oauth/authorize?response_type=code&client_id=velmoran-test-client&"
                                                   "redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  async::Signal cancel;
  std::optional<Result<SignedInAccount>> outcome;
  std::thread waiting([&] { outcome = wait_for_forge_callback(std::move(*sign_in), cancel, dir.path()); });

  const auto base = callback.substr(0, callback.find("/forge/"));
  EXPECT_EQ(visit(base + "/favicon.ico"), std::pair(404u, page("Not found")));
  std::string wrong = state;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(visit(callback + "?state=" + wrong + "&code=x").first, 404u);
  auto back = visit(authorize);  // the forge approves and names the way back
  ASSERT_EQ(back.first, 302u) << back.second;
  EXPECT_EQ(visit(back.second), std::pair(200u, page("Signed in to the forge as a&lt;b&amp;c. Back to Velmoran!")));
  waiting.join();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().full() : "nothing");
  EXPECT_EQ((*outcome)->username, "a<b&c");
  EXPECT_EQ(load_forge_file(dir.path() / "forge.json")->refresh_token, "rt-1");
}

TEST_F(Forge, BrowserSignInEndings) {
  const std::pair<std::string, std::string> cases[] = {
      {"&error=access_denied", "the sign-in was turned down"},
      {"&error=server_error", "the forge said server_error"},
      {"", "the forge said nothing"},
      {"&code=stale&error=x", "the forge said: the code, its verifier or its redirect address is wrong"},
  };
  for (const auto& [query, error] : cases) {
    auto sign_in = forge_callback_listener();
    ASSERT_TRUE(sign_in);
    const std::string address = sign_in->redirect_address + "?state=" + sign_in->state + query;
    async::Signal cancel;
    std::optional<Result<SignedInAccount>> outcome;
    std::thread waiting([&] { outcome = wait_for_forge_callback(std::move(*sign_in), cancel, dir.path()); });
    EXPECT_EQ(visit(address), std::pair(200u, page("Couldn't sign in: " + error)));
    waiting.join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ((*outcome).error().full(), error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "forge.json"));

  auto sign_in = forge_callback_listener();
  ASSERT_TRUE(sign_in);
  async::Signal cancel;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.fire();
  });
  EXPECT_FALSE(wait_for_forge_callback(std::move(*sign_in), cancel, dir.path()));
  later.join();
}

// A raw connection to the callback listener that sends a byte now and
// then and never ends its head.
class DrippingBrowser {
 public:
  explicit DrippingBrowser(const std::string& redirect) {
    const auto port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    dripping_ = std::thread([this] {
      const std::string head = "GET /forge/callback?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (std::size_t i = 0; !stop_ && i < head.size(); ++i) {
        ::send(fd_.get(), head.data() + i, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  ~DrippingBrowser() {
    stop_ = true;
    dripping_.join();
  }

 private:
  proc::Fd fd_;
  std::atomic<bool> stop_{false};
  std::thread dripping_;
};

// A browser that sends its request slowly holds the sign-in five seconds
// at most, and a cancel ends the wait meanwhile.
TEST_F(Forge, ASlowBrowserHoldsTheSignInFiveSecondsAtMost) {
  auto sign_in = forge_callback_listener();
  ASSERT_TRUE(sign_in);
  const std::string done = sign_in->redirect_address + "?state=" + sign_in->state + "&error=access_denied";
  async::Signal cancel;
  std::optional<Result<SignedInAccount>> outcome;
  {
    DrippingBrowser slow(sign_in->redirect_address);
    std::thread waiting([&] { outcome = wait_for_forge_callback(std::move(*sign_in), cancel, dir.path()); });
    EXPECT_EQ(visit(done), std::pair(200u, page("Couldn't sign in: the sign-in was turned down")));
    waiting.join();
  }
  ASSERT_TRUE(outcome && !*outcome);

  auto again = forge_callback_listener();
  ASSERT_TRUE(again);
  DrippingBrowser slow(again->redirect_address);
  std::atomic<bool> stopped{false};
  std::thread waiting([&] {
    EXPECT_FALSE(wait_for_forge_callback(std::move(*again), cancel, dir.path()));
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel.fire();
  // Well inside the five seconds the slow head could take.
  time::poll_until([&] { return stopped.load(); }, std::chrono::seconds(3));
  EXPECT_TRUE(stopped);
  waiting.join();
}

}  // namespace
}  // namespace velmoran::service::forge
