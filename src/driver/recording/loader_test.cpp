// The loader over folders cut short or broken on purpose.

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "driver/recording/loader.hpp"

namespace quv::recording {
namespace {

namespace stdfs = std::filesystem;

struct Folder {
  velmoran::test_support::TempDir dir;
  void put(const std::string& name, const std::string& text) {
    stdfs::create_directories((dir.path() / name).parent_path());
    ASSERT_TRUE(velmoran::fs::write_file_atomically(dir.path() / name, text));
  }
};

TEST(Loader, OnlyTheSessionRecordAndTheVideoStopIt) {
  Folder f;
  auto loaded = load_recording(f.dir.path());
  EXPECT_EQ(loaded.error().message(), "session.json not found at " + (f.dir.path() / "session.json").string());
  f.put("session.json", "{");
  loaded = load_recording(f.dir.path());
  EXPECT_TRUE(loaded.error().message().starts_with("session.json at " + (f.dir.path() / "session.json").string() +
                                                   " is malformed: "))
      << loaded.error().message();
  f.put("session.json", R"({"video":{"width":1920,"height":1080}})");
  loaded = load_recording(f.dir.path());
  EXPECT_EQ(loaded.error().message(), "recording.mp4 not found at " + (f.dir.path() / "recording.mp4").string());
}

TEST(Loader, SizesScalesAndTracesDegradeToTheirDefaults) {
  struct Case {
    std::string session;
    std::uint32_t width, height;
    double scale;
    std::uint64_t samples;
  };
  // recording.mp4 is no video: ffprobe fails on it and the recorded size stays.
  const std::vector<Case> cases{
      {"[]", 0, 0, 1.0, 0},
      {R"({"video":{"width":1920,"height":1080},"cursor":{"sample_count":7,"display_scale_factor":2}})", 1920, 1080, 2.0, 7},
      {R"({"video":{"width":1920,"height":0}})", 1920, 0, 1.0, 0},
      {R"({"video":{"width":1920.0,"height":1080},"cursor":{"sample_count":-1}})", 0, 1080, 1.0, 0},
  };
  for (const auto& c : cases) {
    Folder f;
    f.put("session.json", c.session);
    f.put("recording.mp4", "not a video");
    auto loaded = load_recording(f.dir.path());
    ASSERT_TRUE(loaded) << c.session;
    EXPECT_EQ(loaded->video_width, c.width) << c.session;
    EXPECT_EQ(loaded->video_height, c.height) << c.session;
    EXPECT_EQ(loaded->display_scale_factor, c.scale) << c.session;
    EXPECT_EQ(loaded->cursor_sample_count, c.samples) << c.session;
    EXPECT_EQ(loaded->video_path, f.dir.path() / "recording.mp4");
  }
  struct Probe {
    std::string output;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  for (const auto& p : std::vector<Probe>{{"1280x720\n", std::pair{1280u, 720u}},
                                          {"+1280x+720\n", std::pair{1280u, 720u}},
                                          {"1280x720x3", std::pair{1280u, 720u}},
                                          {"-1280x720", std::nullopt},
                                          {"+x720", std::nullopt},
                                          {"4294967296x1", std::nullopt},
                                          {"1280", std::nullopt}}) {
    EXPECT_EQ(parse_probe_size(p.output), p.size) << p.output;
  }
}

TEST(Loader, TurnsGiveClicksAndActionsInTimeOrder) {
  Folder f;
  f.put("session.json", R"({"video":{"width":10,"height":10}})");
  f.put("recording.mp4", "x");
  f.put("cursor.jsonl",
        "{\"t_ms\":\"12.5\",\"x\":\"5\",\"y\":\"6\"}\r\n\n   \n{\"x\":5,\"y\":6}\nnot json\n[1]\n{\"t_ms\":3,\"x\":1}\n"
        "{\"t_ms\":1.000,\"x\":-2.00,\"y\":3.00}\n");
  // Arguments win over the click point; a summary's point stands in for both.
  f.put("turn-00003/action.json",
        R"({"tool":"click","arguments":{"x":1,"y":2},"click_point":{"x":9,"y":9},"t_ms_from_session_start":30,)"
        R"("t_start_ms_from_session_start":25,"window_bounds":{"x":0,"y":0,"width":0,"height":5}})");
  f.put("turn-1/action.json",
        R"j({"tool":"right_click","arguments":{"element_token":"s:1"},"result_summary":"done (screen (100.5, 200))",)j"
        R"("t_ms_from_session_start":10})");
  f.put("turn-00002/action.json", R"j({"tool":"double_click","result_summary":"(screen (1, 2))","t_ms_from_session_start":5})j");
  f.put("turn-00004/action.json", R"({"tool":"type_text","arguments":{"text":"a"},"t_ms_from_session_start":20,)"
                                  R"("window_bounds":{"x":1,"y":2,"width":3,"height":"4"}})");
  f.put("turn-00005/action.json", R"({"tool":"click","arguments":{"x":1,"y":2}})");
  f.put("turn-00006/action.json", "{");
  f.put("turn/action.json", R"({"tool":"click","arguments":{"x":1,"y":2},"t_ms_from_session_start":1})");
  auto loaded = load_recording(f.dir.path());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->clicks.size(), 2u);
  EXPECT_EQ((std::tuple{loaded->clicks[0].t_ms, loaded->clicks[0].x, loaded->clicks[0].y}), (std::tuple{10.0, 100.5, 200.0}));
  EXPECT_EQ((std::tuple{loaded->clicks[1].t_ms, loaded->clicks[1].x, loaded->clicks[1].y}), (std::tuple{30.0, 1.0, 2.0}));
  ASSERT_EQ(loaded->actions.size(), 4u);
  EXPECT_EQ(loaded->actions[0].start_ms, 5);
  EXPECT_EQ(loaded->actions[1].start_ms, 10);
  EXPECT_EQ(loaded->actions[2].start_ms, 20);
  ASSERT_TRUE(loaded->actions[2].window_bounds);
  EXPECT_EQ(loaded->actions[2].window_bounds->height, 4);
  EXPECT_EQ(loaded->actions[3].start_ms, 25);
  EXPECT_EQ(loaded->actions[3].t_ms, 30);
  EXPECT_FALSE(loaded->actions[3].window_bounds);
  EXPECT_EQ(loaded->actions[3].click_point, (std::pair{9.0, 9.0}));
  ASSERT_EQ(loaded->cursor_samples.size(), 3u);
  EXPECT_EQ((std::tuple{loaded->cursor_samples[0].t_ms, loaded->cursor_samples[0].x}), (std::tuple{0.0, 5.0}));
  EXPECT_EQ((std::tuple{loaded->cursor_samples[1].t_ms, loaded->cursor_samples[1].x}), (std::tuple{1.0, -2.0}));
  EXPECT_EQ((std::tuple{loaded->cursor_samples[2].t_ms, loaded->cursor_samples[2].y}), (std::tuple{12.5, 6.0}));

  // A trace that is not UTF-8 text is no trace; a number may carry its plus sign.
  f.put("cursor.jsonl", "{\"x\":1,\"y\":2}\n{\"x\":\"\xff\",\"y\":2}\n");
  EXPECT_TRUE(load_recording(f.dir.path())->cursor_samples.empty());
  f.put("cursor.jsonl", "{\"t_ms\":\"+7.5\",\"x\":\"+1\",\"y\":\"+-2\"}\n{\"t_ms\":\"+7.5\",\"x\":\"+1\",\"y\":2}\n");
  loaded = load_recording(f.dir.path());
  ASSERT_EQ(loaded->cursor_samples.size(), 1u);
  EXPECT_EQ((std::tuple{loaded->cursor_samples[0].t_ms, loaded->cursor_samples[0].x}), (std::tuple{7.5, 1.0}));
}

}  // namespace
}  // namespace quv::recording
