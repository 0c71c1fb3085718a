#include "driver/engine/driver_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/test_support.hpp"

namespace quv::engine {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

struct ConfigFile : ::testing::Test {
  velmoran::test_support::TempDir home;
  std::filesystem::path file = home.path() / ".quv-driver" / "config.json";
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  void write(std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

TEST_F(ConfigFile, AWriteKeepsEveryOtherKeySortedAndOwnerOnly) {
  struct Case {
    std::optional<std::string_view> before;
    std::string_view after;
    bool broken = false;
  };
  const Case cases[] = {
      {std::nullopt, "{\n  \"c\": 800\n}"},
      {R"({"b": 1, "a": {"z": 2, "y": 3}})", "{\n  \"a\": {\n    \"y\": 3,\n    \"z\": 2\n  },\n  \"b\": 1,\n  \"c\": 800\n}"},
      {"not json", "{\n  \"c\": 800\n}", true},
      {"[1]", "{\n  \"c\": 800\n}", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(file.parent_path());
    if (c.before) write(*c.before);
    ASSERT_TRUE(persist_config_key("c", 800));
    EXPECT_EQ(slurp(file), c.after);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto broken = std::filesystem::path(file.string() + ".broken");
    EXPECT_EQ(std::filesystem::exists(broken), c.broken);
    if (c.broken) {
      EXPECT_EQ(slurp(broken), *c.before);
    }
  }
}

TEST_F(ConfigFile, AHomeThatIsEmptyOrRelativeCountsAsUnset) {
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(driver_config_path());
  EXPECT_EQ(persist_config_key("c", 1).error().full(), "$HOME is not set");
  ::setenv("HOME", "relative/home", 1);
  ::setenv("USERPROFILE", home.path().c_str(), 1);
  EXPECT_EQ(driver_config_path(), file);
}

TEST_F(ConfigFile, TheCaptureSettingsTakeOnlyUsableValues) {
  struct Case {
    std::string_view text;
    CaptureSettings settings;
  };
  const Case cases[] = {
      {R"({"max_image_dimension": 4294967296})", {"ax", 1568}},
      {R"({"max_image_dimension": -1})", {"ax", 1568}},
      {R"({"max_image_dimension": 12.5})", {"ax", 1568}},
      {R"({"max_image_dimension": 0, "capture_mode": "whatever"})", {"whatever", 0}},
      {R"({"capture_mode": 5})", {"ax", 1568}},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(read_capture_settings(), c.settings) << c.text;
  }
}

TEST(FastPathMode, ItsTextForm) {
  struct Case {
    std::string_view text;
    std::optional<FastPathMode> mode;
  };
  const Case cases[] = {
      {" Guard ", FastPathMode::guard}, {"TRUE", FastPathMode::on}, {"1", FastPathMode::on},
      {"", FastPathMode::off},          {"  \t", FastPathMode::off}, {"false", FastPathMode::off},
      {"shadow", FastPathMode::shadow}, {"auto", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fast_path_mode(c.text), c.mode) << c.text;
  set_fast_path_mode(FastPathMode::shadow);
  EXPECT_EQ(fast_path_name_value(), boost::json::value("shadow"));
  set_fast_path_mode(FastPathMode::off);
}

}  // namespace
}  // namespace quv::engine
