/*
 * Feeds short TOML texts to parse_service_toml and compares the settings, warnings and errors that
 * come back. The path is just a name for the messages, so no file is read. Most messages are
 * compared word for word with line and column, so a change of wording in the parser's code has to
 * be made here too.
 */
#include "service/startup/service_toml.hpp"

#include <gtest/gtest.h>

namespace velmoran::service::startup {
namespace {

TEST(ServiceToml, PublicTable) {
  // No list for warnings is passed here, which the function allows: the unknown table is simply
  // ignored.
  auto none = parse_service_toml("[other]\nx = 1\n", "s.toml");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->public_listener);
  auto empty = parse_service_toml("", "s.toml");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->public_listener);
  EXPECT_FALSE(empty->computer.screen_user);

  std::vector<std::string> warnings;
  auto full = parse_service_toml("top = 1\n[public]\nlisten = \"[::]:7443\"\nurl = \"wss://h.example\"\nlisen = 1\n"
                                 "[pubilc]\n",
                                 "s.toml", &warnings);
  ASSERT_TRUE(full) << full.error().full();
  ASSERT_TRUE(full->public_listener);
  EXPECT_EQ(full->public_listener->listen.text(), "[::]:7443");
  EXPECT_EQ(full->public_listener->url, "wss://h.example");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "s.toml: unknown table [pubilc] at line 6 column 1, ignored: service.toml knows the tables "
                          "[public] and [computer]",
                          "s.toml: unknown key `top` at line 1 column 7, ignored: service.toml knows the tables "
                          "[public] and [computer]",
                          "s.toml: unknown key `lisen` in [public] at line 5 column 9, ignored: [public] knows `listen` "
                          "and `url`"}));

  // Any url text starts the listener: one the host-address check refuses
  // only takes forge tokens away from it.
  for (const char* url : {"h.example:7788", "https://h.example"}) {
    auto odd = parse_service_toml(std::string("[public]\nlisten = \"0.0.0.0:7443\"\nurl = \"") + url + "\"\n", "s.toml");
    ASSERT_TRUE(odd && odd->public_listener) << url;
    EXPECT_EQ(odd->public_listener->url, url);
  }

  // Leaving `url` out is allowed and gives an empty optional, not an empty text.
  auto no_url = parse_service_toml("[public]\nlisten = \"0.0.0.0:7443\"\n", "s.toml");
  ASSERT_TRUE(no_url && no_url->public_listener);
  EXPECT_FALSE(no_url->public_listener->url);
}

// The two known keys must give no warning, so the list holds just the one for `screen`. Its value
// follows the 9 characters of "screen = ", hence column 10.
TEST(ServiceToml, ComputerTable) {
  std::vector<std::string> warnings;
  auto set = parse_service_toml("[computer]\nscreen_user = \"screens\"\ndriver_quickstart = \"https://docs.example/d\"\n"
                                "screen = 1\n",
                                "s.toml", &warnings);
  ASSERT_TRUE(set) << set.error().full();
  EXPECT_EQ(set->computer.screen_user, "screens");
  EXPECT_EQ(set->computer.driver_quickstart, "https://docs.example/d");
  EXPECT_EQ(warnings, (std::vector<std::string>{"s.toml: unknown key `screen` in [computer] at line 4 column 10, "
                                                "ignored: [computer] knows `screen_user` and `driver_quickstart`"}));
}

TEST(ServiceToml, ErrorsNameTheFileAndTheProblem) {
  // `cause` is what follows the "parse <path>: " that each error starts with.
  struct Case {
    const char* text;
    const char* cause;
  };
  const Case cases[] = {
      {"[public]\nurl = \"x\"\n",
       "missing field `listen` (an IP address and port, such as 0.0.0.0:7788) in [public] at line 1 column 1"},
      {"[public]\nlisten = \"localhost:80\"\n",
       "invalid socket address syntax (an IP address and port, such as 0.0.0.0:7788) at line 2 column 10"},
      {"[public]\nlisten = \"127.0.0.1\"\n",
       "invalid socket address syntax (an IP address and port, such as 0.0.0.0:7788) at line 2 column 10"},
      {"[public]\nlisten = 80\n", "invalid type: expected a socket address (an IP address and port, such as "
                                   "0.0.0.0:7788) for `listen` at line 2 column 10"},
      {"[public]\nlisten = \"127.0.0.1:1\"\nurl = 3\n", "invalid type: expected a string for `url` at line 3 column 7"},
      {"public = 1\n", "invalid type: expected a table for `public` at line 1 column 10"},
      {"[computer]\nscreen_user = \"root\"\n",
       "`screen_user` must not be root: the private screen never runs as root at line 2 column 15"},
      {"[computer]\nscreen_user = \"\"\n", "invalid type: expected a user name for `screen_user` at line 2 column 15"},
      {"[computer]\ndriver_quickstart = \"file:///etc/passwd\"\n",
       "`driver_quickstart` must be an https:// or http:// address at line 2 column 21"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_service_toml(c.text, "/c/service.toml");
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().full(), std::string("parse /c/service.toml: ") + c.cause);
  }
  // A repeated key is refused by the TOML library itself. Its wording is not pinned here, just the
  // line of the second `listen` and the outer message, which holds the context without the cause.
  auto twice = parse_service_toml("[public]\nlisten = \"127.0.0.1:1\"\nlisten = \"127.0.0.1:2\"\n", "/c/service.toml");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "parse /c/service.toml");
  EXPECT_NE(twice.error().full().find("line 3"), std::string::npos) << twice.error().full();
}

}  // namespace
}  // namespace velmoran::service::startup
