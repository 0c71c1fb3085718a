#include "ui/qt_platform.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "base/proc.hpp"

namespace velmoran::ui {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Starts its own X server, opens the smoke program's window on the Qt
// platform, finds it by pid and takes a screenshot of it.
TEST(QtPlatformSmoke, ARealWindowDrawsUnderXvfb) {
  const int display = 100 + int(getpid() % 400);
  const std::string name = ":" + std::to_string(display);
  auto xvfb = proc::Child::spawn({"Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().full();
  const stdfs::path socket = "/tmp/.X11-unix/X" + std::to_string(display);
  for (int i = 0; i < 100 && !stdfs::exists(socket); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stdfs::exists(socket)) << "Xvfb did not start";

  std::vector<std::string> env = proc::current_environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY=") || e.starts_with("QT_QPA_PLATFORM="); });
  env.push_back("DISPLAY=" + name);
  env.push_back("QT_QPA_PLATFORM=xcb");
  proc::SpawnOptions options;
  options.env = env;
  auto smoke = proc::Child::spawn({std::string(VELMORAN_BINARY_DIR) + "/src/velmoran_ui_smoke"}, options);
  ASSERT_TRUE(smoke.has_value()) << smoke.error().full();

  auto found = proc::run_capture({"xdotool", "search", "--sync", "--pid", std::to_string(smoke->pid())}, 30s, options);
  ASSERT_TRUE(found.has_value()) << found.error().full();
  ASSERT_EQ(found->exit_code, 0) << found->output;
  std::string window_id = found->output.substr(0, found->output.find('\n'));
  ASSERT_FALSE(window_id.empty());

  const stdfs::path shot = stdfs::temp_directory_path() / ("velmoran_ui_smoke_" + std::to_string(getpid()) + ".png");
  // The first frame may still be on its way: try a few times.
  QImage image;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto taken = proc::run_capture({"import", "-window", window_id, shot.string()}, 30s, options);
    ASSERT_TRUE(taken.has_value()) << taken.error().full();
    if (taken->exit_code == 0 && image.load(QString::fromStdString(shot.string())) &&
        image.pixelColor(60, 40) == QColor(0x3a, 0x7b, 0xd5))
      break;
    std::this_thread::sleep_for(200ms);
  }
  stdfs::remove(shot);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 400);
  EXPECT_EQ(image.height(), 300);
  EXPECT_EQ(image.pixelColor(5, 5), QColor(0xe8, 0xeb, 0xf0)) << "background";
  EXPECT_EQ(image.pixelColor(60, 40), QColor(0x3a, 0x7b, 0xd5)) << "the pill";

  smoke->kill_group(SIGTERM);
  smoke->wait();
  xvfb->kill_group(SIGTERM);
  xvfb->wait();
}

}  // namespace
}  // namespace velmoran::ui
