// Screen video through ffmpeg: stub programs on a PATH of the test's own
// for the failures, the real ffmpeg grabbing an Xvfb display of odd size
// for the file, checked with ffprobe and read back by the loader.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/recording/loader.hpp"
#include "driver/recording/recorder.hpp"
#include "driver/recording/tools.hpp"
#include "driver/recording/video.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace quv::recording {
namespace {

namespace stdfs = std::filesystem;

// A folder of programs that becomes the whole PATH of this test process.
struct StubPath {
  velmoran::test_support::TempDir dir;
  // Member initialisers run before the constructor's body, so this reads the old PATH before it is
  // replaced. getenv returns null for an unset variable, which must not reach std::string; an
  // unset PATH is held here as "".
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // A display to name; the stubs never open it.
  StubPath() {
    ::setenv("PATH", dir.path().c_str(), 1);
    ::setenv("DISPLAY", ":0", 0);
  }
  // Only PATH is put back. The constructor's DISPLAY, written only when none was set, stays in the
  // process for the tests that follow.
  ~StubPath() { ::setenv("PATH", saved.c_str(), 1); }
  // The mode 0755 is what makes the file count as a program on PATH. Scripts can name only shell
  // builtins and absolute paths such as /bin/sleep, since PATH holds nothing but this folder. A
  // failed ASSERT here ends add alone, and the calling test runs on.
  void add(const std::string& name, const std::string& script) {
    const auto path = dir.path() / name;
    ASSERT_TRUE(velmoran::fs::write_file_atomically(path, "#!/bin/sh\n" + script));
    ::chmod(path.c_str(), 0755);
  }
};

// A result without text gives "", so an expectation on it fails with a message instead of
// dereferencing null.
std::string text_of(const engine::ToolResult& r) { return r.first_text() ? *r.first_text() : ""; }

// The start and stop tools share one recorder, so stop finds the capture that start began. Members
// are destroyed in reverse order: the tools and this hold on the recorder go first, then the
// output folder, and last the caller, whose pool's executor the tools were given.
struct VideoStart {
  snapshots::testing::ToolCaller caller;
  velmoran::test_support::TempDir out;
  std::shared_ptr<Recorder> recorder;
  std::unique_ptr<engine::DriverTool> start;
  std::unique_ptr<engine::DriverTool> stop;
  explicit VideoStart(FfmpegTimings timings = {}) {
    RecorderPlatform platform;
    platform.video = ffmpeg_video_backend(timings);
    recorder = std::make_shared<Recorder>(std::move(platform));
    start = make_start_recording_tool(recorder, caller.pool.executor());
    stop = make_stop_recording_tool(recorder, caller.pool.executor());
  }
  // Doubled braces are fmt's escape for single ones. The folder's path goes into the JSON
  // unescaped, so it must hold no quote or backslash.
  engine::ToolResult begin() {
    return caller.call(*start, fmt::format(R"({{"output_dir":"{}","record_video":true}})", out.path().string()));
  }
};

TEST(Video, AMissingFfmpegLeavesTheRecordingRunningWithTheHint) {
  // The folder stays empty, so no ffmpeg can be found even on a machine that has one. It is
  // declared before VideoStart and so outlives it, keeping the stub PATH in force until the
  // recorder is gone.
  StubPath path;
  VideoStart v;
  auto r = v.begin();
  // Losing the video is not an error of the start tool: the recording of turns goes on, and the
  // failure is told in the text and in the structured fields.
  ASSERT_FALSE(r.error()) << text_of(r);
  const std::string error =
      "ffmpeg not found on PATH. Install with: winget install Gyan.FFmpeg (Windows) or apt install ffmpeg (Linux).";
  const std::string hint =
      "\n\nffmpeg was not found. Install it with your package manager (brew install ffmpeg, winget install "
      "Gyan.FFmpeg, or apt/dnf/pacman install ffmpeg), then restart recording.";
  // Checks the literal above, its two leading newlines included. The hint belongs to the text
  // alone; last_error and session.json must equal the bare error.
  EXPECT_EQ(hint.size(), 169u);
  EXPECT_TRUE(text_of(r).ends_with("\n\n\u26a0\ufe0f Video capture failed (per-turn JSON+screenshot still running):\n" +
                                   error + hint))
      << text_of(r);
  EXPECT_EQ(r.structured->at("video_active"), false);
  EXPECT_EQ(r.structured->at("recording"), true);
  EXPECT_EQ(r.structured->at("last_error"), boost::json::value(error));
  // The first star opens the Result, the second the optional inside it.
  const auto session = boost::json::parse(**velmoran::fs::read_file(v.out.path() / "session.json"));
  EXPECT_EQ(session.at("video").at("error"), boost::json::value(error));
}

TEST(Video, AnFfmpegThatExitsAtOnceReportsItsStatusAndErrorTail) {
  StubPath path;
  // The stub has two roles. Called with -version it exits 0, which makes find_ffmpeg accept it;
  // called for the capture it writes one line to its error output and exits 1, well within the 1.5
  // s in which the start is watched.
  path.add("ffmpeg", "[ \"$1\" = -version ] && exit 0\necho 'cannot open display' >&2\nexit 1\n");
  VideoStart v;
  auto r = v.begin();
  ASSERT_FALSE(r.error()) << text_of(r);
  // The final newline is echo's own: the tail is passed on as it was written.
  EXPECT_EQ(r.structured->at("last_error"), "ffmpeg exited immediately (exit code: 1). stderr tail:\ncannot open display\n");
  // ffmpeg is there: no installation hint.
  EXPECT_EQ(text_of(r).find("ffmpeg was not found"), std::string::npos);
  // With no capture running there is nothing to finalise, so stop succeeds and its text names no
  // video.
  auto stopped = v.caller.call(*v.stop, "{}");
  EXPECT_EQ(text_of(stopped), "\u2705 Recording stopped.");
}

TEST(Video, AnFfmpegThatFailsOnTheQuitFailsTheFinalisation) {
  StubPath path;
  // read blocks until its input brings a line or closes, so this stub outlives the startup watch
  // and counts as an active video. It then exits 1 when asked to finish, which moves the failure
  // from start to stop.
  path.add("ffmpeg", "[ \"$1\" = -version ] && exit 0\nread line\nexit 1\n");
  VideoStart v;
  auto r = v.begin();
  ASSERT_EQ(r.structured->at("video_active"), true) << text_of(r);
  auto stopped = v.caller.call(*v.stop, "{}");
  EXPECT_EQ(text_of(stopped), "Failed to stop recording: video finalization failed: ffmpeg exited with code 1");
  const auto final_form = boost::json::parse(**velmoran::fs::read_file(v.out.path() / "session.json"));
  // Boost.JSON compares objects without regard to key order, so this pins the exact set of keys
  // and values, not their sequence.
  EXPECT_EQ(final_form.at("video"),
            boost::json::parse(R"({"error":"ffmpeg exited with code 1","present":false})"));
}

TEST(Video, AnFfmpegThatIgnoresTheQuitIsKilledAfterTenSeconds) {
  StubPath path;
  // Reads nothing, ends on nothing but a kill.
  path.add("ffmpeg", "[ \"$1\" = -version ] && exit 0\ntrap '' INT TERM\nwhile :; do /bin/sleep 1; done\n");
  // The default timings are used on purpose: the ten seconds and the "10000 ms" expected below
  // come from FfmpegTimings::shutdown.
  VideoStart v;
  auto r = v.begin();
  ASSERT_FALSE(r.error()) << text_of(r);
  ASSERT_EQ(r.structured->at("video_active"), true) << text_of(r);
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = v.caller.call(*v.stop, "{}");
  // Only the lower bound is checked. It shows that the whole grace period was given before the
  // kill, while a slow machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_TRUE(stopped.error());
  EXPECT_EQ(text_of(stopped), "Failed to stop recording: video finalization failed: ffmpeg shutdown timed out after 10000 ms");
  // A failed stop still ends the recording: the recorder is idle again, keeps the reason as
  // last_error and offers no path to the unfinished file.
  const auto snapshot = v.recorder->recording_snapshot();
  EXPECT_FALSE(snapshot.recording);
  EXPECT_EQ(snapshot.last_error, "ffmpeg shutdown timed out after 10000 ms");
  EXPECT_FALSE(snapshot.last_video_path);
}

TEST(Video, ACaptureDroppedWithoutStopKillsFfmpeg) {
  StubPath path;
  velmoran::test_support::TempDir out;
  const auto pid_file = out.path() / "pid";
  // Ignores the quit and every signal but a kill; its sleeps share its error pipe.
  path.add("ffmpeg", fmt::format("[ \"$1\" = -version ] && exit 0\necho $$ > {}\ntrap '' INT TERM\n"
                                 "while :; do /bin/sleep 1; done\n",
                                 pid_file.string()));
  // Calls the backend directly, with no recorder or tool between, on the test's own thread, which
  // outlives the capture as the backend requires. A startup of 0 removes the 1.5 s watch, so the
  // stub may not have written its pid yet when this returns.
  auto started = ffmpeg_video_backend({.startup = std::chrono::milliseconds(0)})(out.path() / "recording.mp4");
  ASSERT_TRUE(started) << started.error().message;
  std::string written;
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        const auto text = velmoran::fs::read_file(pid_file);
        if (text && *text) written = **text;
        // The shell creates the file before echo fills it, so a read may find it empty. Only the
        // closing newline shows that the number is complete.
        return written.ends_with('\n');
      },
      std::chrono::seconds(60)));
  const pid_t pid = std::stoi(written);
  // Destroys the capture without calling stop, which is the case under test.
  started->reset();
  // Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody
  // has waited for still exists in this sense, so the check passes only once ffmpeg has been both
  // killed and reaped.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(60)));
}

TEST(Video, TheXDisplayBecomesAPlayableMp4OfEvenSize) {
  // Both sides are odd, so the even size expected below, 642 by 482, can only come from rounding
  // each side up by one.
  auto session = desktop::testing::X11Session::start(641, 481);
  ASSERT_TRUE(session) << session.error().full();
  ::setenv("DISPLAY", (*session)->display().c_str(), 1);
  VideoStart v;
  // A link planted where the video goes is removed, not written through.
  velmoran::test_support::TempDir elsewhere;
  const auto target = elsewhere.path() / "target";
  ASSERT_TRUE(velmoran::fs::write_file_atomically(target, "keep"));
  ASSERT_EQ(::symlink(target.c_str(), (v.out.path() / "recording.mp4").c_str()), 0);
  auto r = v.begin();
  ASSERT_EQ(r.structured->at("video_active"), true) << text_of(r);
  EXPECT_TRUE(text_of(r).ends_with(" (video \u2192 recording.mp4)"));
  // Something to film for a moment.
  (void)(*session)->run({"xdotool", "mousemove", "100", "100"});
  // The condition never holds, so this is a plain wait of 1.5 s that gives the video some length.
  velmoran::time::poll_until([] { return false; }, std::chrono::milliseconds(1500));
  auto stopped = v.caller.call(*v.stop, "{}");
  ASSERT_FALSE(stopped.error()) << text_of(stopped);
  const auto video = v.out.path() / "recording.mp4";
  EXPECT_EQ(text_of(stopped), "\u2705 Recording stopped. (video \u2192 " + video.string() + ")");
  // Had ffmpeg followed the link, the video's bytes would stand here in place of "keep".
  EXPECT_EQ(**velmoran::fs::read_file(target), "keep");
  const auto final_form = boost::json::parse(**velmoran::fs::read_file(v.out.path() / "session.json"));
  const auto& shown = final_form.at("video");
  EXPECT_EQ(shown.at("finalized"), true);
  EXPECT_EQ(shown.at("absolute_path"), boost::json::value(video.string()));
  // to_number converts whichever integer kind the parser chose; as_uint64 would throw on a small
  // number, which is parsed as signed.
  const double duration_ms = static_cast<double>(shown.at("duration_ms").to_number<std::uint64_t>());

  auto probe = velmoran::proc::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=width,height:format=duration", "-of", "default=nw=1", video.string()},
                                           std::chrono::seconds(60));
  ASSERT_TRUE(probe && probe->exit_code == 0);
  EXPECT_NE(probe->output.find("width=642\nheight=482\n"), std::string::npos) << probe->output;
  const auto at = probe->output.find("duration=");
  ASSERT_NE(at, std::string::npos);
  // 9 is the length of "duration=", and stod stops at the newline after the number:
  // "duration=3.200000" gives 3.2.
  const double seconds = std::stod(probe->output.substr(at + 9));
  // Allows a tenth of the reported length either way: a reported 3000 ms accepts a file of 2700 to
  // 3300 ms.
  EXPECT_NEAR(seconds * 1000, duration_ms, duration_ms * 0.1) << probe->output;

  auto loaded = load_recording(v.out.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->video_width, 642u);
  EXPECT_EQ(loaded->video_height, 482u);
}

TEST(InstallFfmpeg, EachPlanAsThePackageManagersOnPathAllow) {
  StubPath path;
  snapshots::testing::ToolCaller caller;
  auto tool = make_install_ffmpeg_tool(caller.pool.executor());
  // Confirming does not help when PATH has no package manager to run.
  auto r = caller.call(*tool, R"({"confirm":true})");
  EXPECT_TRUE(r.error());
  EXPECT_TRUE(text_of(r).starts_with("ffmpeg is not installed and no supported package manager was found"));

  // Chocolatey alone, then winget beside it: winget wins.
  path.add("choco", "echo out\necho err >&2\n");
  r = caller.call(*tool, R"({"confirm":"true"})");
  EXPECT_EQ(r.structured->at("manager"), "choco");
  EXPECT_EQ(r.structured->at("command"), "choco install ffmpeg -y");
  r = caller.call(*tool, R"({"confirm":true})");
  // The command's status and the presence of ffmpeg are reported apart: choco exits 0, yet the
  // search made afterwards finds nothing. "out" comes before "err" because standard output is
  // placed first.
  EXPECT_EQ(text_of(r), "Ran the install command but ffmpeg is still not found.\nCommand: choco install ffmpeg -y\n"
                        "command_succeeded=true\nOutput tail:\nout\nerr\n");
  // winget "installs" an ffmpeg, saying a lot on the way.
  const std::string ffmpeg = (path.dir.path() / "ffmpeg").string();
  // Prints its arguments and 5000 x's, writes an ffmpeg that answers everything with 0, then exits
  // 3. Success must therefore be judged by ffmpeg being found, not by the manager's status.
  path.add("winget", fmt::format("echo \"$@\"\nprintf '%s' \"$(/usr/bin/head -c 5000 /dev/zero | /usr/bin/tr '\\0' 'x')\"\n"
                                 "printf '#!/bin/sh\\nexit 0\\n' > {0}\n/bin/chmod 755 {0}\necho done >&2\nexit 3\n",
                                 ffmpeg));
  // Without confirm the tool only shows its plan; the missing file checked below proves that
  // winget was not run.
  r = caller.call(*tool, "{}");
  EXPECT_EQ(text_of(r),
            "ffmpeg is not installed. To install it via winget, re-call install_ffmpeg with confirm=true.\n\n"
            "Command that will run:\n  winget install -e --id Gyan.FFmpeg --accept-package-agreements "
            "--accept-source-agreements");
  EXPECT_FALSE(stdfs::exists(ffmpeg));
  r = caller.call(*tool, R"({"confirm":true})");
  ASSERT_FALSE(r.error()) << text_of(r);
  EXPECT_EQ(text_of(r), "\u2705 ffmpeg installed via `winget install -e --id Gyan.FFmpeg --accept-package-agreements "
                        "--accept-source-agreements`.");
  EXPECT_EQ(r.structured->at("path"), "ffmpeg");
  // Once ffmpeg is found, no confirmation is asked for and no manager is looked at.
  r = caller.call(*tool, "{}");
  EXPECT_EQ(text_of(r), "\u2705 ffmpeg already available (ffmpeg). Nothing to install.");
  // The tail starts at a character boundary.
  EXPECT_EQ(output_tail("\u00e9" + std::string(2999, 'a')), "\u2026" + std::string(2999, 'a'));
  EXPECT_EQ(output_tail("short"), "short");
}

// Only an ffmpeg that answers `-version` counts; a bare one brings the bare
// ffprobe with it, unchecked. A package manager that cannot be started is
// told as such, never as a run of the command.
TEST(InstallFfmpeg, OnlyAWorkingFfmpegCountsAndAManagerThatCannotStartIsNamed) {
  const std::string winget_command =
      "winget install -e --id Gyan.FFmpeg --accept-package-agreements --accept-source-agreements";
  struct Case {
    std::string name;
    std::optional<std::string> ffmpeg;  // the stub's script
    std::optional<std::string> winget;  // the whole file, its first line included
    // What find_ffmpeg and find_ffprobe must return. No ffprobe stub is ever written, so "ffprobe"
    // in the second case follows from ffmpeg alone.
    std::optional<std::string> found, probe;
    bool error;
    std::string starts, ends;
  } cases[] = {
      {"ffmpeg failing -version", "exit 1\n", std::nullopt, std::nullopt, std::nullopt, true,
       "ffmpeg is not installed and no supported package manager was found", ""},
      {"ffmpeg answering -version", "exit 0\n", std::nullopt, "ffmpeg", "ffprobe", false,
       "\u2705 ffmpeg already available (ffmpeg). Nothing to install.", ""},
      {"winget that cannot start", "exit 1\n", "#!/nonexistent/interpreter\n", std::nullopt, std::nullopt, true,
       "ffmpeg install failed: ", "\nCommand: " + winget_command},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so no stub of one case is left on PATH for the next.
    StubPath path;
    if (c.ffmpeg) path.add("ffmpeg", *c.ffmpeg);
    if (c.winget) {
      // Written without add, which would put its own #!/bin/sh first. The file is executable and
      // on PATH, so it is chosen as the manager, but its interpreter does not exist and the system
      // refuses to start it.
      const auto file = path.dir.path() / "winget";
      ASSERT_TRUE(velmoran::fs::write_file_atomically(file, *c.winget));
      ::chmod(file.c_str(), 0755);
    }
    EXPECT_EQ(find_ffmpeg(), c.found) << c.name;
    EXPECT_EQ(find_ffprobe(), c.probe) << c.name;
    snapshots::testing::ToolCaller caller;
    auto tool = make_install_ffmpeg_tool(caller.pool.executor());
    auto r = caller.call(*tool, R"({"confirm":true})");
    EXPECT_EQ(r.error(), c.error) << c.name;
    const std::string text = text_of(r);
    EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text;
    // An empty ending matches any text, so only the winget case really tests this.
    EXPECT_TRUE(text.ends_with(c.ends)) << c.name << ": " << text;
    EXPECT_EQ(text.find("Ran the install command"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace quv::recording
