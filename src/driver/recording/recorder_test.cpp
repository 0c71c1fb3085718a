// The recorder over a platform of the test's own: turn folders and their
// files, numbering, owners and generations, session.json's two forms, and
// links planted where the recording writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/picture/picture.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "driver/desktop/click_marker.hpp"
#include "driver/recording/recorder.hpp"

namespace quv::recording {
namespace {

namespace stdfs = std::filesystem;
using boost::json::value;

// Every byte is 90, alpha included, so the picture is one flat colour and only its size tells one
// capture from another.
std::string png_of(int width, int height) {
  velmoran::picture::Picture p{width, height, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 90)};
  return *velmoran::picture::encode_png(p, SIZE_MAX);
}

// The read result is unwrapped first, then an empty optional inside it becomes "". In json_of that
// empty text makes boost::json::parse throw, so a document that was never written ends the test
// instead of comparing as null.
std::string text_of(const stdfs::path& path) { return velmoran::fs::read_file(path)->value_or(""); }
value json_of(const stdfs::path& path) { return boost::json::parse(text_of(path)); }

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Tests compare the whole list, which means an unexpected extra file fails them just as a missing
// one does.
std::vector<std::string> files_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// `pointer_reads`, when given, counts the cursor sampler's reads.
RecorderPlatform test_platform(std::shared_ptr<std::atomic<int>> pointer_reads = nullptr) {
  // The video, map_click, recording_target_resolver and capture_window members stay empty here,
  // which switches those steps off. A test that needs one sets it on the returned value before
  // handing it to the recorder.
  RecorderPlatform p;
  StateCaptureHooks hooks;
  // Both alternatives of the variant are strings, so the index has to be named; the first one
  // carries the image. Its 40x30 size is the bound that later click points are checked against.
  hooks.screenshot = [](const CaptureTarget&) { return std::variant<std::string, std::string>(std::in_place_index<0>, png_of(40, 30)); };
  // The name holds the value that start_in asks to have redacted, so state files show whether
  // redaction ran. The pid comes before the name here, while the written file has its keys sorted.
  hooks.walk = [](std::optional<std::uint64_t>, std::uint64_t pid, std::uint64_t) -> std::optional<std::string> {
    return R"({"pid":)" + std::to_string(pid) + R"(,"name":"s3cret field"})";
  };
  p.state = std::make_shared<StateCapture>(std::move(hooks));
  // The marker's result is turned into the optional the platform member expects, so a failed
  // marking becomes an empty value and its reason is dropped.
  p.click_marker_renderer = [](std::string_view png, double x, double y) -> std::optional<std::string> {
    auto marked = desktop::mark_click_point(png, x, y);
    return marked ? std::optional(std::move(*marked)) : std::nullopt;
  };
  // The counter is atomic and held by shared pointer because the sampler reads the pointer on its
  // own thread while the test polls the count.
  p.pointer = [pointer_reads] {
    if (pointer_reads) ++*pointer_reads;
    return std::optional(std::pair{12, -4});
  };
  // Only the key "gone" counts as an ended session; other owners used in these tests may start a
  // recording.
  p.session_ended = [](std::string_view key) { return key == "gone"; };
  return p;
}

StartRequest start_in(const stdfs::path& dir, std::optional<std::string> owner = std::nullopt) {
  StartRequest r;
  r.output_dir = dir.string();
  r.owner = std::move(owner);
  // This is the same word the walk hook puts in its state and the type_text call passes as text,
  // so one list covers both checks.
  r.redact = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"s3cret"});
  return r;
}

// Plays one whole tool call: the before capture, then the closing of the turn, with nothing run in
// between. The parsed arguments are a named local because BeforeCall keeps only a reference to
// them.
void run_turn(Recorder& recorder, std::string_view tool, std::string_view arguments, std::string_view summary,
              std::optional<std::string_view> session = std::nullopt) {
  const value args = boost::json::parse(arguments);
  auto turn = recorder.capture_before_state(
      BeforeCall{tool, args, velmoran::time::wall_ms(), session, std::nullopt, true, std::nullopt});
  // A null turn means the call is not recorded, as with another session's call, so there is
  // nothing to close.
  if (turn) recorder.record_turn(std::move(turn), summary, std::nullopt, false);
}

TEST(Recorder, TurnsAreNumberedFromOneAtEachStartAndHoldTheirFiles) {
  velmoran::test_support::TempDir dir;
  auto pointer_reads = std::make_shared<std::atomic<int>>(0);
  Recorder recorder(test_platform(pointer_reads));
  auto started = recorder.begin_recording(start_in(dir.path()));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->next_turn, 1u);
  // The session file already exists right after the start. It says a cursor trace is present but
  // counts no samples yet; the count here is that of the start form, whatever the sampler has read
  // since.
  EXPECT_EQ(velmoran::json::write_sorted(json_of(dir.path() / "session.json").at("cursor")),
            R"({"present":true,"sample_count":0})");
  // The underscore member is there to be stripped: action.json must keep the other four arguments
  // and lose this one.
  run_turn(recorder, "click", R"({"pid":7,"window_id":3,"x":10,"y":5,"_session_id":"a"})", "clicked");
  run_turn(recorder, "type_text", R"({"pid":7,"window_id":3,"text":"s3cret"})", "typed");
  // Two recorded calls took numbers 1 and 2, so the next is 3.
  EXPECT_EQ(recorder.recording_snapshot().next_turn, 3u);

  const auto click = dir.path() / "turn-00001";
  // This is the full set for a click with a window, a state source and a marker. The before files
  // and click.png depend on the capture being allowed and the point lying inside the image.
  EXPECT_EQ(files_in(click), (std::vector<std::string>{"action.json", "after.png", "after_state.json",
                                                       "app_state.json", "before.png", "before_state.json",
                                                       "click.png", "evidence.json", "screenshot.png"}));
  // The two state names and the two image names hold the same bytes: both pairs show the window
  // after the action.
  EXPECT_EQ(text_of(click / "app_state.json"), text_of(click / "after_state.json"));
  EXPECT_EQ(text_of(click / "screenshot.png"), text_of(click / "after.png"));
  // The state documents are redacted; the arguments lose their metadata.
  EXPECT_EQ(text_of(click / "before_state.json"), "{\n  \"name\": \"[redacted] field\",\n  \"pid\": 7\n}");
  const value action = json_of(click / "action.json");
  EXPECT_EQ(velmoran::json::write_sorted(action.at("arguments")), R"({"pid":7,"window_id":3,"x":10,"y":5})");
  // The integer arguments 10 and 5 come back as doubles, since a click point may be mapped to
  // fractions of a pixel.
  EXPECT_EQ(velmoran::json::write_sorted(action.at("click_point")), R"({"x":10.0,"y":5.0})");
  EXPECT_EQ(velmoran::json::write_sorted(json_of(click / "evidence.json").at("click")),
            R"({"source_image":"before.png","status":"captured"})");
  const value typed = json_of(dir.path() / "turn-00002" / "action.json");
  // The argument is exactly the redacted value, so nothing of it is left, whereas the state's
  // "s3cret field" keeps its second word. The redacted flag tells a reader that the arguments were
  // altered.
  EXPECT_EQ(typed.at("arguments").at("text"), "[redacted]");
  EXPECT_EQ(typed.at("redacted"), true);
  EXPECT_FALSE(stdfs::exists(dir.path() / "turn-00002" / "click.png"));

  // A second start finalises the first and numbers from 1 again. The first
  // has its cursor track once its sampler's thread has read the pointer.
  ASSERT_TRUE(velmoran::time::poll_until([&] { return *pointer_reads > 0; }, std::chrono::seconds(30)));
  // No stop comes first: the start itself closes the running recording, so the first folder's
  // session.json must be in its final form once this returns.
  ASSERT_TRUE(recorder.begin_recording(start_in(dir.path() / "second")));
  EXPECT_EQ(recorder.recording_snapshot().generation, 2u);
  const value final_form = json_of(dir.path() / "session.json");
  EXPECT_EQ(final_form.at("video"), boost::json::parse(R"({"present":false})"));
  // Both keys carry the same number, so the one named monotonic is not a separate clock reading.
  EXPECT_EQ(final_form.at("started_at_unix_ms"), final_form.at("started_at_monotonic_ms"));
  EXPECT_TRUE(final_form.at("cursor").at("present").as_bool());
  run_turn(recorder, "scroll", R"({"pid":7})", "");
  EXPECT_TRUE(stdfs::exists(dir.path() / "second" / "turn-00001" / "evidence.json"));
  ASSERT_TRUE(recorder.stop_recording_if(StopSelector::any()));
  EXPECT_FALSE(recorder.recording_snapshot().recording);
  // With nothing running the snapshot falls back to 1, not to the number after the last turn.
  EXPECT_EQ(recorder.recording_snapshot().next_turn, 1u);
}

TEST(Recorder, OwnersAndGenerationsDecideWhichCallsAndStopsCount) {
  velmoran::test_support::TempDir dir;
  Recorder recorder(test_platform());
  // The owner is checked before anything is written, so the refused start leaves no session.json
  // behind.
  EXPECT_EQ(recorder.begin_recording(start_in(dir.path(), "gone")).error().message,
            "Failed to start recording: session gone has ended; refusing to start a recording owned by a dead session");
  EXPECT_FALSE(stdfs::exists(dir.path() / "session.json"));
  ASSERT_TRUE(recorder.begin_recording(start_in(dir.path(), "owner")));
  // Another session's call takes no number.
  run_turn(recorder, "click", R"({"x":1,"y":1})", "", "other");
  EXPECT_EQ(recorder.recording_snapshot().next_turn, 1u);
  // A turn whose recording stops while its tool runs is discarded.
  const value args = boost::json::parse(R"({"pid":7})");
  // The session equals the recording's owner, so this call gets a turn, and its before files are
  // written at once.
  auto open = recorder.capture_before_state(BeforeCall{"scroll", args, 0, "owner", std::nullopt, true, std::nullopt});
  ASSERT_TRUE(open);
  // A selector that matches nothing is a success that changes nothing. Neither the wrong owner nor
  // generation 0, the counter's value before any recording, ends this one.
  ASSERT_TRUE(recorder.stop_recording_if(StopSelector::owned_by("other")));
  ASSERT_TRUE(recorder.stop_recording_if(StopSelector::of_generation(0)));
  EXPECT_TRUE(recorder.recording_snapshot().recording);
  ASSERT_TRUE(recorder.stop_recording_if(StopSelector::owned_by("owner")));
  // The turn still refers to a recording that has ended, so closing it must write nothing, even
  // though its folder exists.
  recorder.record_turn(std::move(open), "", std::nullopt, false);
  // The before files stay on disk after the discard; a folder without action.json is therefore a
  // turn that was never completed.
  EXPECT_EQ(files_in(dir.path() / "turn-00001"), (std::vector<std::string>{"before.png", "before_state.json"}));
}

TEST(Recorder, AFolderThatCannotBeMadeRefusesTheStartAndKeepsTheRunningRecording) {
  velmoran::test_support::TempDir dir;
  Recorder recorder(test_platform());
  ASSERT_TRUE(recorder.begin_recording(start_in(dir.path() / "first")));
  // A regular file where the path needs a folder makes creating "plain/rec" fail with
  // not_a_directory, whatever rights the test runs with.
  ASSERT_TRUE(velmoran::fs::write_file_atomically(dir.path() / "plain", "x"));
  auto refused = recorder.begin_recording(start_in(dir.path() / "plain" / "rec"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to start recording: " + std::make_error_code(std::errc::not_a_directory).message());
  // The new folder must be made before the running recording is finalised. In the other order this
  // failed start would have ended "first"; instead its folder and generation 1 are unchanged.
  const auto s = recorder.recording_snapshot();
  EXPECT_TRUE(s.recording);
  EXPECT_EQ(s.output_dir, (dir.path() / "first").string());
  EXPECT_EQ(s.generation, 1u);
}

TEST(Recorder, SuppressedRefusedAndOutsideClicksSayWhyInTheirFiles) {
  velmoran::test_support::TempDir dir;
  Recorder recorder(test_platform());
  ASSERT_TRUE(recorder.begin_recording(start_in(dir.path())));
  const value args = boost::json::parse(R"({"pid":7,"window_id":3,"x":10,"y":5})");
  const auto evidence = [&](int n) { return json_of(dir.path() / turn_folder_name(n) / "evidence.json"); };

  // Privacy: nothing of the application is captured, before or after.
  auto turn =
      recorder.capture_before_state(BeforeCall{"click", args, 0, std::nullopt, std::nullopt, false, std::nullopt});
  // The turn is opened even with capturing forbidden: the call itself is recorded, and
  // evidence.json gives the reason the images and states are absent.
  ASSERT_TRUE(turn);
  recorder.record_turn(std::move(turn), "", std::nullopt, false);
  EXPECT_EQ(files_in(dir.path() / "turn-00001"), (std::vector<std::string>{"action.json", "evidence.json"}));
  EXPECT_EQ(velmoran::json::write_sorted(evidence(1).at("before").at("screenshot")),
            R"({"classification":"privacy_suppressed","status":"unavailable"})");

  // A refusal was expected but the click went through: the skipped before
  // state says it was only predicted.
  turn = recorder.capture_before_state(BeforeCall{"click", args, 0, std::nullopt, std::nullopt, true, "stale_capture"});
  // Capturing is allowed here, but a predicted refusal skips the before state. The prediction does
  // not stop the turn from being opened or recorded.
  ASSERT_TRUE(turn);
  recorder.record_turn(std::move(turn), "clicked", std::nullopt, false);
  EXPECT_EQ(velmoran::json::write_sorted(evidence(2).at("before").at("state")),
            R"({"classification":"skipped_predicted_refusal","status":"unavailable"})");
  EXPECT_FALSE(stdfs::exists(dir.path() / "turn-00002" / "before_state.json"));

  // A point beyond the 40x30 before image is dropped, not moved to its edge.
  run_turn(recorder, "click", R"({"pid":7,"window_id":3,"x":40,"y":5})", "clicked");
  EXPECT_FALSE(json_of(dir.path() / "turn-00003" / "action.json").as_object().contains("click_point"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "turn-00003" / "click.png"));
  EXPECT_NE(evidence(3).at("click").at("status"), "captured");
}

TEST(Recorder, PlantedLinksAreRefusedAsFileErrors) {
  velmoran::test_support::TempDir dir;
  const auto target = dir.path() / "target";
  ASSERT_TRUE(velmoran::fs::write_file_atomically(target, "keep"));
  const auto out = dir.path() / "rec";
  // The turn folder is made in advance so that a link can wait under the name the first turn will
  // write. Turn numbering starts at 1, which makes that name known.
  stdfs::create_directories(out / "turn-00001");
  // Two writers are covered: this link meets the start's cursor trace, and the next one meets the
  // before capture of the first turn.
  ASSERT_EQ(::symlink(target.c_str(), (out / "cursor.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (out / "turn-00001" / "before.png").c_str()), 0);
  Recorder recorder(test_platform());
  // The start succeeds without its trace, since a refused cursor file is not a reason to refuse
  // the recording.
  ASSERT_TRUE(recorder.begin_recording(start_in(out)));
  // The refused cursor file only leaves the recording without its trace:
  // last_error is the video's, and no video was asked for.
  EXPECT_FALSE(recorder.recording_snapshot().last_error);
  EXPECT_EQ(velmoran::json::write_sorted(json_of(out / "session.json").at("cursor")),
            R"({"present":false,"sample_count":0})");
  run_turn(recorder, "scroll", R"({"pid":7})", "");
  // Unlike the cursor file, a turn file that cannot be written does reach last_error, and the
  // message names the file.
  const auto turn_error = recorder.recording_snapshot().last_error;
  ASSERT_TRUE(turn_error);
  EXPECT_NE(turn_error->find("before.png"), std::string::npos) << *turn_error;
  ASSERT_TRUE(recorder.stop_recording_if(StopSelector::any()));
  // Read after the stop, so that the writes of the start, the turn and the finalisation are all
  // behind it. Following either link would have replaced this text.
  EXPECT_EQ(text_of(target), "keep");
}

TEST(Recorder, AClicksOwnPointIsMappedIntoTheKeptWindowImage) {
  velmoran::test_support::TempDir dir;
  RecorderPlatform platform = test_platform();
  // The mapping below holds this by reference, so it is declared before the recorder and outlives
  // it.
  std::vector<std::string> asked;
  platform.map_click = [&](const value& arguments, std::optional<std::uint64_t> window, std::optional<std::int64_t> pid,
                           double x, double y,
                           std::optional<std::string_view> session) -> std::optional<std::pair<double, double>> {
    // Keeps what the recorder passed along, with 0 and "none" for absent values, so the window,
    // pid and session can be checked as well as the point.
    asked.push_back(fmt::format("{} {} {} {}", velmoran::json::write_sorted(arguments), window.value_or(0),
                                pid.value_or(0), session.value_or("none")));
    if (x > 15) return std::nullopt;  // where it lands is not known
    return std::pair{x * 2, y * 2};
  };
  Recorder recorder(std::move(platform));
  ASSERT_TRUE(recorder.begin_recording(start_in(dir.path())));
  run_turn(recorder, "click", R"({"pid":7,"window_id":3,"x":10,"y":5})", "clicked", "s");
  run_turn(recorder, "click", R"({"pid":7,"window_id":3,"x":16,"y":5})", "clicked");
  run_turn(recorder, "scroll", R"({"pid":7,"window_id":3,"x":1,"y":1})", "scrolled");
  // There are two entries for three calls: the scroll has x and y too, but only a click's point is
  // mapped.
  EXPECT_EQ(asked, (std::vector<std::string>{R"({"pid":7,"window_id":3,"x":10,"y":5} 3 7 s)",
                                             R"({"pid":7,"window_id":3,"x":16,"y":5} 3 7 none)"}));
  const auto action = [&](int n) { return json_of(dir.path() / turn_folder_name(n) / "action.json"); };
  // The point (10, 5) is doubled to (20, 10), which still lies inside the 40x30 before image, so
  // it is kept and marked.
  EXPECT_EQ(velmoran::json::write_sorted(action(1).at("click_point")), R"({"x":20.0,"y":10.0})");
  EXPECT_TRUE(stdfs::exists(dir.path() / "turn-00001" / "click.png"));
  // An unknown mapping drops the point. Falling back to the raw x = 16 would have marked a place
  // inside the image that may be the wrong one.
  EXPECT_FALSE(action(2).as_object().contains("click_point"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "turn-00002" / "click.png"));
}

TEST(Recorder, ATildeFolderIsUnderHomeWhileHomeIsSet) {
  velmoran::test_support::TempDir dir;
  const auto here = stdfs::current_path();
  // Cases without a usable home give relative folders, so the working directory is moved into the
  // temporary folder to catch them.
  stdfs::current_path(dir.path());
  // Only a leading "~/" with HOME set is expanded. An empty HOME counts as set and leaves "empty"
  // relative to the working directory; an unset one keeps "~" as a folder name, and so do a bare
  // "~" and "~other/x".
  struct Case {
    std::optional<std::string> home;
    std::string output_dir;
    stdfs::path folder;
  } cases[] = {
      {(dir.path() / "home").string(), "~/rec", dir.path() / "home" / "rec"},
      {"", "~/empty", dir.path() / "empty"},
      {std::nullopt, "~/literal", dir.path() / "~" / "literal"},
      {(dir.path() / "home").string(), "~", dir.path() / "~"},
      {(dir.path() / "home").string(), "~other/x", dir.path() / "~other" / "x"},
  };
  for (const auto& c : cases) {
    velmoran::test_support::ScopedEnv env;
    if (c.home) env.set("HOME", *c.home);
    else env.unset("HOME");
    Recorder recorder(test_platform());
    StartRequest request;
    request.output_dir = c.output_dir;
    ASSERT_TRUE(recorder.begin_recording(request)) << c.output_dir;
    ASSERT_TRUE(recorder.stop_recording_if(StopSelector::any()));
    EXPECT_TRUE(stdfs::exists(c.folder / "session.json")) << c.output_dir << " -> " << c.folder;
  }
  // Restored before the temporary folder's destructor runs, so the process is not left standing in
  // a folder that is being removed.
  stdfs::current_path(here);
}

TEST(Recorder, AFinalizedVideoIsRecordedWithItsPathAsText) {
  velmoran::test_support::TempDir dir;
  struct Written : VideoRecording {
    std::filesystem::path path;
    Result<std::optional<FinalizedVideo>> stop() override {
      // EXPECT is needed because ASSERT returns without a value and this method must return one.
      // The file has to exist and hold something, as the recorder checks both before it accepts a
      // finalized video.
      EXPECT_TRUE(velmoran::fs::write_file_atomically(path, "mp4"));
      return std::optional(FinalizedVideo{path, 1500, true});
    }
  };
  RecorderPlatform platform = test_platform();
  // The recorder picks the path and the backend only receives it, so the fake has to remember it
  // for its stop.
  platform.video = [](const stdfs::path& path) -> Result<std::unique_ptr<VideoRecording>> {
    auto video = std::make_unique<Written>();
    video->path = path;
    return video;
  };
  Recorder recorder(std::move(platform));
  // A folder name that is not UTF-8.
  const auto out = dir.path() / "rec\xff";
  StartRequest request = start_in(out);
  request.record_video = true;
  ASSERT_TRUE(recorder.begin_recording(request));
  // While the recording runs only the relative name is given; the absolute path, the duration and
  // the finalized flag arrive with the stop.
  EXPECT_EQ(velmoran::json::write_sorted(json_of(out / "session.json").at("video")),
            R"({"path":"recording.mp4","present":true})");
  // The state the tools answer with is text, its odd bytes replaced.
  EXPECT_EQ(recorder.recording_snapshot().output_dir, velmoran::text::lossy_utf8(out.string()));
  ASSERT_TRUE(recorder.stop_recording_if(StopSelector::any()));
  EXPECT_EQ(recorder.recording_snapshot().last_video_path,
            velmoran::text::lossy_utf8((out / "recording.mp4").string()));
  const value video = json_of(out / "session.json").at("video");
  EXPECT_EQ(video.at("absolute_path"), value(velmoran::text::lossy_utf8((out / "recording.mp4").string())));
  // The doubled braces are fmt's escape for literal ones; the single pair left takes the path.
  EXPECT_EQ(velmoran::json::write_sorted(video), fmt::format(R"({{"absolute_path":"{}","duration_ms":1500,"finalized":true,"path":"recording.mp4","present":true}})",
                                                             velmoran::text::lossy_utf8((out / "recording.mp4").string())));
}

// A stop whose video went wrong still ends the recording; its failure is
// the stop's error, the state's last_error and session.json's video error.
TEST(Recorder, AVideoThatCannotBeFinishedIsReportedByTheStopAndKeptAsTheLastError) {
  enum class Stop : std::uint8_t { fails, unfinished, missing, empty, no_file, no_backend };
  struct Case {
    const char* name;
    Stop stop;
    std::string failure;  // "{}" stands for the video's path
  };
  // The last two cases have no stop error but differ in what is kept: a backend that yields no
  // file leaves no error at all, while an absent backend has already left one at the start.
  const std::vector<Case> cases = {
      {"stop fails", Stop::fails, "ffmpeg exited with status 1"},
      {"not finalized", Stop::unfinished, "video backend did not finalize {}"},
      {"file missing", Stop::missing,
       "finalized video is missing at {}: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {"file empty", Stop::empty, "finalized video is empty at {}"},
      {"no file", Stop::no_file, ""},
      {"no backend", Stop::no_backend, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmoran::test_support::TempDir dir;
    const auto mp4 = dir.path() / "recording.mp4";
    struct Ending : VideoRecording {
      Stop stop_as = Stop::fails;
      std::filesystem::path path;
      Result<std::optional<FinalizedVideo>> stop() override {
        // The first three endings return before any file is written. The default goes on to write
        // one, so "unfinished" has a good file with a false flag, and "empty" has a true flag with
        // no bytes.
        switch (stop_as) {
          case Stop::fails: return velmoran::fail("ffmpeg exited with status 1");
          case Stop::no_file: return std::optional<FinalizedVideo>();
          case Stop::missing: return std::optional(FinalizedVideo{path, 10, true});
          default: break;
        }
        EXPECT_TRUE(velmoran::fs::write_file_atomically(path, stop_as == Stop::empty ? "" : "mp4"));
        return std::optional(FinalizedVideo{path, 10, stop_as != Stop::unfinished});
      }
    };
    RecorderPlatform platform = test_platform();
    // An empty video member does not refuse the start, even though a video was asked for: the
    // recording runs without one.
    if (c.stop == Stop::no_backend) {
      platform.video = nullptr;
    } else {
      platform.video = [stop = c.stop](const stdfs::path& path) -> Result<std::unique_ptr<VideoRecording>> {
        auto video = std::make_unique<Ending>();
        video->stop_as = stop;
        video->path = path;
        return video;
      };
    }
    Recorder recorder(std::move(platform));
    StartRequest request = start_in(dir.path());
    request.record_video = true;
    ASSERT_TRUE(recorder.begin_recording(request));
    // The pattern is known only at run time, so fmt::runtime is needed to get past the
    // compile-time check. An empty pattern stays empty, which marks the cases where the stop
    // succeeds.
    const std::string failure = fmt::format(fmt::runtime(c.failure), mp4.string());
    const auto stopped = recorder.stop_recording_if(StopSelector::any());
    if (failure.empty()) {
      EXPECT_TRUE(stopped);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().message, "video finalization failed: " + failure);
    }
    const auto s = recorder.recording_snapshot();
    EXPECT_FALSE(s.recording);
    EXPECT_FALSE(s.last_video_path);
    // The stop's error carries the prefix "video finalization failed: ", but the kept text is the
    // bare reason, the same in the snapshot and in session.json.
    const std::string kept = c.stop == Stop::no_backend ? "no video backend registered for this platform" : failure;
    EXPECT_EQ(s.last_error.value_or(""), kept);
    boost::json::object video{{"present", false}};
    // The error member is left out when there is no reason, so the backend that returned no file
    // ends with just present = false.
    if (!kept.empty()) video["error"] = kept;
    EXPECT_EQ(velmoran::json::write_sorted(json_of(dir.path() / "session.json").at("video")),
              velmoran::json::write_sorted(video));
    // A second stop finds nothing running and changes nothing.
    EXPECT_TRUE(recorder.stop_recording_if(StopSelector::any()));
    EXPECT_EQ(recorder.recording_snapshot().last_error.value_or(""), kept);
  }
}

TEST(ClickCaptureSlot, OnlyTheFirstGoodCaptureOfTheExpectedWindowIsKept) {
  struct Case {
    std::string name;
    Result<WindowShot> shot;
    std::int32_t x, y;
    std::optional<std::string> failure;
  };
  // The window sits at (100, 200) on the screen and its image fills its 40x30 rectangle. The slot
  // is given screen points, so 110, 205 means 10, 5 in the image.
  const WindowShot good{png_of(40, 30), 100, 200, 40, 30, true, false};
  WindowShot covered = good;
  covered.covered = true;
  WindowShot unplaced = good;
  unplaced.origin_known = false;
  // With a width of 80, x = 150 is inside the rectangle (100 to 179), but its offset of 50 is past
  // the image's 40 columns. That gives invalid_capture, while x = 140 against the true width
  // already fails the rectangle.
  WindowShot wider = good;  // a rectangle the image does not fill
  wider.width = 80;
  const std::vector<Case> cases{
      {"inside", good, 110, 205, std::nullopt},
      {"covered", covered, 110, 205, "capture_failed"},
      {"no origin", unplaced, 110, 205, "capture_failed"},
      {"outside the rectangle", good, 140, 205, "capture_failed"},
      {"outside the image", wider, 150, 205, "invalid_capture"},
      {"no capture", velmoran::fail("gone"), 110, 205, "capture_failed"},
  };
  for (const auto& c : cases) {
    RecorderPlatform platform;
    int captures = 0;
    platform.capture_window = [&](std::uint64_t) {
      ++captures;
      return c.shot;
    };
    ClickCaptureSlot slot(3, 7);
    // The window differs from the slot's own, so this returns before capturing and does not use up
    // the slot.
    slot.record_action_screenshot(platform, 4, 7, c.x, c.y);  // another window: ignored
    slot.record_action_screenshot(platform, 3, 7, c.x, c.y);
    slot.record_action_screenshot(platform, 3, 7, c.x, c.y);  // the first one stays
    // The count is 1 in the failing cases too: a first capture that went wrong is kept as the
    // outcome and is not tried again.
    EXPECT_EQ(captures, 1) << c.name;
    const auto taken = slot.take();
    EXPECT_EQ(taken.failure, c.failure) << c.name;
    // A failed capture leaves no image, even when one was taken, as with the covered window; an
    // image and a failure are never both set in these cases.
    EXPECT_EQ(taken.image.has_value(), !c.failure) << c.name;
    if (!c.failure) {
      // The screen point less the window's origin: 110 - 100 = 10 and 205 - 200 = 5.
      EXPECT_EQ(taken.point, (std::pair{10.0, 5.0}));
    }
  }
}

TEST(Recorder, AClickSourceIsMarkedInPlaceOfTheBeforeImage) {
  velmoran::test_support::TempDir dir;
  RecorderPlatform platform = test_platform();
  platform.capture_window = [](std::uint64_t) -> Result<WindowShot> {
    // The size differs from the 40x30 before image on purpose, so the width of click.png shows
    // which of the two was marked.
    return WindowShot{png_of(60, 50), 100, 200, 60, 50, true, false};
  };
  Recorder recorder(std::move(platform));
  ASSERT_TRUE(recorder.begin_recording(start_in(dir.path())));
  // There is no x or y here, so the point can come only from the capture the tool makes while the
  // turn is open.
  const value args = boost::json::parse(R"({"pid":7,"window_id":3,"element_token":"s:1"})");
  auto turn =
      recorder.capture_before_state(BeforeCall{"click", args, 0, std::nullopt, std::nullopt, true, std::nullopt});
  ASSERT_TRUE(turn);
  // The slot must be fetched and filled while the turn is open, as record_turn takes the turn over
  // and collects what the slot holds.
  auto slot = Recorder::click_capture_slot(*turn);
  ASSERT_TRUE(slot);
  // Less the origin this is (50, 45): inside the 60x50 capture but outside the before image, where
  // it would have been dropped.
  slot->record_action_screenshot(recorder.platform(), 3, 7, 150, 245);
  recorder.record_turn(std::move(turn), "clicked", std::nullopt, false);
  const auto folder = dir.path() / "turn-00001";
  EXPECT_TRUE(stdfs::exists(folder / "click_source.png"));
  EXPECT_EQ(velmoran::picture::png_dimensions(text_of(folder / "click.png"))->first, 60u);
  const value action = json_of(folder / "action.json");
  EXPECT_EQ(velmoran::json::write_sorted(action.at("click_point")), R"({"x":50.0,"y":45.0})");
  // Names the image that the point's pixels belong to, because they would mean nothing against
  // before.png.
  EXPECT_EQ(action.at("click_point_image"), "click_source.png");
  const value evidence = json_of(folder / "evidence.json");
  EXPECT_EQ(velmoran::json::write_sorted(evidence.at("click")), R"({"source_image":"click_source.png","status":"captured"})");
  EXPECT_EQ(velmoran::json::write_sorted(evidence.at("click_source")),
            R"({"source_image":"click_source.png","status":"captured"})");
}

}  // namespace
}  // namespace quv::recording
