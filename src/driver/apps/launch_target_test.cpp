#include "driver/apps/launch_target.hpp"

#include <gtest/gtest.h>

namespace quv::apps {
namespace {

TEST(LaunchTarget, ClassifySplitsCommandLines) {
  struct Case {
    std::string_view text;
    LaunchTarget want;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"/usr/bin/xterm -T x", {"/usr/bin/xterm", "-T x"}},
      {"  /usr/bin/xterm   -T  x  ", {"/usr/bin/xterm", "-T  x"}},
      {"/usr/bin/xterm", {"/usr/bin/xterm", ""}},
      {"\"/opt/My App/run\" --flag", {"/opt/My App/run", "--flag"}},
      {"\"/opt/My App/run", {"\"/opt/My App/run", ""}},
      {"C:\\Tools\\app.EXE -x y", {"C:\\Tools\\app.EXE", "-x y"}},
      {"C:\\Program Files\\app.exe -x", {"C:\\Program Files\\app.exe -x", ""}},
      {"xterm -T x", {"xterm -T x", ""}},
      {"shell:appsFolder\\Pkg!App", {"shell:appsFolder\\Pkg!App", ""}},
      {"shell:", {"shell:", ""}},
      {"/bin/run a!b", {"/bin/run a!b", ""}},
      {"\u00a0/usr/bin/xterm\u2003-T x", {"/usr/bin/xterm", "-T x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_launch_target(c.text), c.want) << c.text;
}

TEST(LaunchTarget, DebuggingFlagsAreFoundInAnyCase) {
  EXPECT_TRUE(refuse_debugging_flags("chromium --REMOTE-Debugging-Port=9222"));
  EXPECT_TRUE(refuse_debugging_flags("--remote-debugging-pipe"));
  EXPECT_FALSE(refuse_debugging_flags("--remote-debugging"));
  EXPECT_FALSE(refuse_debugging_flags("/usr/bin/xterm"));
}

TEST(LaunchTarget, ChromiumFamilyNames) {
  for (auto yes : {"/usr/bin/chromium", "\"C:\\Apps\\Chrome.exe\" --x", "msedge", "/opt/brave/brave --incognito",
                   "BROWSER.EXE"}) {
    EXPECT_TRUE(is_chromium_launch_target(yes)) << yes;
  }
  for (auto no : {"/usr/bin/firefox", "chromium-browser", "/usr/bin/xterm -T chrome", ""}) {
    EXPECT_FALSE(is_chromium_launch_target(no)) << no;
  }
}

TEST(LaunchTarget, BackgroundRenderingFlags) {
  using V = std::vector<std::string>;
  struct Case {
    V given;
    V want;
  };
  const Case cases[] = {
      {{}, {"--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
            "--disable-features=CalculateNativeWinOcclusion"}},
      {{"--new-window", "--disable-features=Translate"},
       {"--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows", "--new-window",
        "--disable-features=Translate,CalculateNativeWinOcclusion"}},
      {{"--disable-features=A, CalculateNativeWinOcclusion ", "--disable-renderer-backgrounding"},
       {"--disable-backgrounding-occluded-windows", "--disable-features=A, CalculateNativeWinOcclusion ",
        "--disable-renderer-backgrounding"}},
  };
  for (auto c : cases) {
    add_background_rendering_flags(c.given);
    EXPECT_EQ(c.given, c.want);
  }
}

TEST(LaunchTarget, PackagedIdsHaveOneBangWithTextOnBothSides) {
  EXPECT_TRUE(is_packaged_app_id("Pkg_8wek!App"));
  for (auto no : {"Pkg", "!App", "Pkg!", "a!b!c", "!"}) EXPECT_FALSE(is_packaged_app_id(no)) << no;
}

TEST(LaunchTarget, ExecQuotingSplitsAndRoundTrips) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view text;
    V want;
  };
  const Case cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"two words\" x", {"two words", "x"}},
      {R"("q\"uote" "back\\slash" "\$HOME" "\`t\`")", {"q\"uote", "back\\slash", "$HOME", "`t`"}},
      {R"("keep\x")", {"keep\\x"}},
      {"\"\"", {""}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = split_exec_arguments(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_FALSE(split_exec_arguments("\"open"));
  for (const V& args : {V{"plain", "two words", ""}, V{"a\"b", "$x", "`y`", "back\\", "semi;colon", "tab\tbed"}}) {
    auto back = split_exec_arguments(join_exec_arguments(args));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, args) << join_exec_arguments(args);
  }
}

TEST(LaunchTarget, FieldCodesAreRemoved) {
  using V = std::vector<std::string>;
  EXPECT_EQ(strip_field_codes({"prog", "%U", "--name=%c", "100%%", "%f"}), (V{"prog", "--name=", "100%"}));
  EXPECT_EQ(strip_field_codes({"prog", "%"}), (V{"prog", "%"}));
}

TEST(LaunchTarget, DebugStringEscapes) { EXPECT_EQ(debug_string(R"(a"b\c)"), R"("a\"b\\c")"); }

}  // namespace
}  // namespace quv::apps
