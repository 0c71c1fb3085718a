// record_turn for a click turn: the turn's files written under the
// recorder's lock, the click marker drawn on a 1920x1080 before.png,
// against one decode and encode of that picture at the marker's settings
// (the least the marker must do), in one run. The state captures return at
// once, so the time is the locked part's. Prints both, median of the
// turns, and the ratio.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/ids.hpp"
#include "base/picture/picture.hpp"
#include "bench_support.hpp"
#include "driver/desktop/click_marker.hpp"
#include "driver/recording/recorder.hpp"

namespace {

namespace picture = velmoran::picture;
using velmoran::bench::median_ms;

constexpr int kTurns = 15;

// A screen's worth of something that compresses like a desktop does.
picture::Picture screen() {
  picture::Picture p{1920, 1080, 4, std::vector<std::uint8_t>(1920u * 1080u * 4u)};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      auto* px = &p.pixels[(static_cast<std::size_t>(y) * p.width + x) * 4];
      const bool panel = (x / 240 + y / 135) % 2 == 0;
      px[0] = static_cast<std::uint8_t>(panel ? 236 : (x * 7 + y) % 256);
      px[1] = static_cast<std::uint8_t>(panel ? 236 : (y * 3) % 256);
      px[2] = static_cast<std::uint8_t>(panel ? 240 : 128);
      px[3] = 255;
    }
  }
  return p;
}

}  // namespace

int main() {
  const std::string png = *picture::encode_png(screen(), picture::PngOptions{.compression = 1});
  const auto dir = std::filesystem::temp_directory_path() / ("bench-recording-" + velmoran::ids::uuid_v4());
  quv::recording::RecorderPlatform platform;
  quv::recording::StateCaptureHooks hooks;
  hooks.screenshot = [&png](const quv::recording::CaptureTarget&) {
    return std::variant<std::string, std::string>(std::in_place_index<0>, png);
  };
  hooks.walk = [](std::optional<std::uint64_t>, std::uint64_t, std::uint64_t) {
    return std::optional<std::string>(R"({"tree":"[1] button \"OK\"","truncated":false})");
  };
  platform.state = std::make_shared<quv::recording::StateCapture>(std::move(hooks));
  platform.click_marker_renderer = [](std::string_view image, double x, double y) -> std::optional<std::string> {
    auto marked = quv::desktop::mark_click_point(image, x, y);
    return marked ? std::optional(std::move(*marked)) : std::nullopt;
  };
  quv::recording::Recorder recorder(std::move(platform));
  quv::recording::StartRequest start;
  start.output_dir = dir.string();
  if (!recorder.begin_recording(start)) {
    std::printf("the recording did not start\n");
    return 1;
  }
  const auto arguments = boost::json::parse(R"({"pid":7,"window_id":3,"x":960,"y":540})");
  std::vector<double> turns;
  for (int i = 0; i < kTurns; ++i) {
    auto turn = recorder.capture_before_state({"click", arguments, 0, std::nullopt, std::nullopt, true, std::nullopt});
    const auto began = std::chrono::steady_clock::now();
    recorder.record_turn(std::move(turn), "clicked", std::nullopt, false);
    turns.push_back(velmoran::bench::ms_since(began));
  }
  const bool marked = std::filesystem::exists(dir / "turn-00001" / "click.png");
  const double peer = median_ms(kTurns, [&] {
    auto decoded = picture::decode_picture(png, picture::PictureFormat::png);
    (void)picture::encode_png(*decoded, picture::PngOptions{.compression = 1});
  });
  (void)recorder.stop_recording_if(quv::recording::StopSelector::any());
  std::filesystem::remove_all(dir);
  if (!marked) {
    std::printf("no click marker was drawn\n");
    return 1;
  }
  const double record = velmoran::bench::median(turns);
  std::printf("record_turn of a click turn, 1920x1080 before.png, median of %d\n", kTurns);
  std::printf("record_turn %.1f ms, decode + encode %.1f ms, ratio %.2fx (target <= 1.2x)\n", record, peer,
              record / peer);
  return 0;
}
