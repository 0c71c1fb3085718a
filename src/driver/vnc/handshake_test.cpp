#include "driver/vnc/handshake.hpp"

#include <gtest/gtest.h>

#include "driver/vnc/fake_server_test_support.hpp"

namespace quv::vnc {
namespace {

using namespace testing;

// Versions, security choices, refusals and logins, each against a server
// that plays it; a screenshot shows the connection was usable.
TEST(RfbHandshake, AgainstAServerThatPlaysEachCase) {
  const std::string screen = R"("frames":[[)" + full_screen(64, 48) + "]]";
  const std::string mac = "set QUV_VNC_USER and QUV_VNC_PASSWORD to a macOS account on that Mac";
  const std::string speaks = "this client speaks None (1), VNC password (2) and Apple Remote Desktop (30)";
  struct Case {
    const char* name;
    std::string script;
    std::map<std::string, std::string> env;
    std::string error;                   // empty: the screenshot is saved
    std::vector<std::string> received;   // among what the server got
  };
  const std::vector<Case> cases = {
      {"a Mac login", R"({"types":[2,30],"ard":{"user":"alice","password":"s3cret pw"},)" + screen + "}",
       {{"QUV_VNC_USER", "alice"}, {"QUV_VNC_PASSWORD", "s3cret pw"}}, "",
       {R"({"type":30})", R"({"ard":{"user":"alice","password":"s3cret pw","length":256}})"}},
      {"a wrong Mac password", R"({"types":[30],"ard":{"user":"alice","password":"right"}})",
       {{"QUV_VNC_USER", "alice"}, {"QUV_VNC_PASSWORD", "wrong"}},
       "the VNC server refused the connection: wrong login", {}},
      {"a password alone picks the VNC password", R"({"types":[2,30],)" + screen + "}",
       {{"QUV_VNC_PASSWORD", "pw"}}, "", {R"({"type":2})"}},
      {"a user alone", R"({"types":[2,30]})", {{"QUV_VNC_USER", "alice"}},
       "the VNC server offers security types [2, 30]; " + mac, {}},
      {"an empty user is no user", R"({"types":[2],)" + screen + "}",
       {{"QUV_VNC_USER", ""}, {"QUV_VNC_PASSWORD", ""}}, "", {R"({"type":2})"}},
      {"no macOS password as a VNC password", R"({"types":[2]})",
       {{"QUV_VNC_USER", "alice"}, {"QUV_VNC_PASSWORD", "pw"}},
       "the VNC server offers security types [2]; the server takes only a VNC password, so it is not sent your "
       "macOS account password; unset QUV_VNC_USER and set QUV_VNC_PASSWORD to the VNC password",
       {}},
      {"None with nothing set", R"({"types":[1,2],)" + screen + "}", {}, "", {R"({"type":1})"}},
      {"unknown types", R"({"types":[16,18]})", {}, "the VNC server offers security types [16, 18]; " + speaks, {}},
      {"no Diffie-Hellman key", R"({"types":[30],"ard_length":0})",
       {{"QUV_VNC_USER", "alice"}, {"QUV_VNC_PASSWORD", "pw"}}, "VNC protocol error: Diffie-Hellman key length 0", {}},
      {"a Diffie-Hellman key too long", R"({"types":[30],"ard_length":1025})",
       {{"QUV_VNC_USER", "alice"}, {"QUV_VNC_PASSWORD", "pw"}}, "VNC protocol error: Diffie-Hellman key length 1025",
       {}},
      {"3.889 is 3.8", R"({"version":"RFB 003.889\n",)" + screen + "}", {}, "",
       {R"({"version":"RFB 003.008\n"})"}},
      {"4.1 is 3.8", R"({"version":"RFB 004.001\n",)" + screen + "}", {}, "", {R"({"version":"RFB 003.008\n"})"}},
      {"3.7 with None reads no verdict", R"({"version":"RFB 003.007\n",)" + screen + "}", {}, "",
       {R"({"version":"RFB 003.007\n"})", R"({"shared":1})"}},
      {"3.5 is 3.3, the server picks", R"({"version":"RFB 003.005\n","chosen":1,)" + screen + "}", {}, "",
       {R"({"version":"RFB 003.003\n"})"}},
      {"3.3 picking the Mac login", R"({"version":"RFB 003.003\n","chosen":30})", {},
       "the VNC server offers security types [30]; this client speaks None, VNC password and Apple Remote "
       "Desktop (30)",
       {}},
      {"3.3 picking type 300", R"({"version":"RFB 003.003\n","chosen":300})", {},
       "the VNC server offers security types [255]; this client speaks None, VNC password and Apple Remote "
       "Desktop (30)",
       {}},
      {"3.3 refusing", R"({"version":"RFB 003.003\n","refuse":"too many"})", {},
       "the VNC server refused the connection: too many", {}},
      {"3.7 failing a password", R"({"version":"RFB 003.007\n","types":[2],"fail":"x"})",
       {{"QUV_VNC_PASSWORD", "pw"}}, "the VNC server refused the connection: authentication failed", {}},
      {"3.2 is not VNC", R"({"version":"RFB 003.002\n"})", {},
       "VNC protocol error: not a VNC server (it sent RFB 003.002)", {}},
      {"nor is HTTP", R"({"version":"HTTP/1.1 200"})", {},
       "VNC protocol error: not a VNC server (it sent HTTP/1.1 200)", {}},
      {"a refusal of 5000 bytes keeps 4096", R"({"refuse":"repeat:r:5000"})", {},
       "the VNC server refused the connection: " + std::string(4096, 'r'), {}},
      {"a screen too large to hold", R"({"width":65535,"height":65535})", {},
       "VNC protocol error: the server's 65535x65535 screen is larger than 16384 pixels a side", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeServer fake(c.script);
    auto run = run_against(fake, dir.path(), {"shot", (dir.path() / "s.png").string()}, c.env);
    if (c.error.empty()) {
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_TRUE(std::filesystem::exists(dir.path() / "s.png"));
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, kPrefix + c.error + "\n");
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "s.png"));
    }
    for (const auto& line : c.received) EXPECT_TRUE(run.received_line(line)) << line << " in\n" << run.received_text();
    // Nothing of a login is tried when the credentials do not fit.
    if (run.err.find("offers security types") != std::string::npos) {
      EXPECT_EQ(run.received.size(), 1u) << run.received_text();
    }
    EXPECT_EQ(run.log, "");  // a screenshot is never logged
  }
}

TEST(RfbHandshake, AsksForOnePixelFormatAndTwoEncodings) {
  TempDir dir;
  FakeServer fake(R"({"frames":[[)" + full_screen(64, 48) + "]]}");
  auto run = run_against(fake, dir.path(), {"shot", (dir.path() / "s.png").string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.received_line(R"({"pixel_format":[0,0,0,32,24,0,1,0,255,0,255,0,255,16,8,0,0,0,0]})"))
      << run.received_text();
  EXPECT_TRUE(run.received_line(R"({"encodings":[0,-223]})"));
  EXPECT_TRUE(run.received_line(R"({"update":{"incremental":0,"x":0,"y":0,"w":64,"h":48}})"));
}

TEST(NegotiateVersion, KeepsOnlyWhatItCanRead) {
  EXPECT_EQ(*negotiate_version("RFB +03.008\n"), 8);
  EXPECT_FALSE(negotiate_version("RFB 003.00x\n"));
  EXPECT_FALSE(negotiate_version("RFB 003008 \n"));
  EXPECT_EQ(negotiate_version(std::string("RFB \xff\xfe.008\n", 12)).error().text(),
            "VNC protocol error: not a VNC server (it sent )");
}

}  // namespace
}  // namespace quv::vnc
