// The desktop probe against a real X server of the test's own.

#include "driver/engine/desktop_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/proc.hpp"

namespace quv::engine {
namespace {

TEST(DesktopProbe, AnXServerMustAnswerOnTheDisplay) {
  velmoran::proc::SpawnOptions options;
  options.pipe_output = true;
  options.pipe_error = true;  // its warnings are not the display number
  auto server = velmoran::proc::Child::spawn({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp"}, options);
  ASSERT_TRUE(server) << server.error().message;
  auto out = server->take_output();
  std::string number;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') number += c;
  ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
  EXPECT_EQ(x_display_unreachable_reason(":" + number), std::nullopt);
  EXPECT_EQ(x_display_unreachable_reason("unix:" + number + ".0"), std::nullopt);

  struct Case {
    std::string display, reason;
  } cases[] = {
      {"nonsense", "DISPLAY 'nonsense' is not an X display name"},
      {":x", "DISPLAY ':x' is not an X display name"},
      {":", "DISPLAY ':' is not an X display name"},
      {":58999", "no X server is reachable on DISPLAY ':58999': No such file or directory"},
  };
  for (const auto& k : cases) EXPECT_EQ(x_display_unreachable_reason(k.display).value_or(""), k.reason) << k.display;
}

}  // namespace
}  // namespace quv::engine
