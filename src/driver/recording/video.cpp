/*
 * Records the X display to a video file by running ffmpeg as a child process, and finds or
 * installs ffmpeg. A backend call checks the tool and the display, starts the child with pipes on
 * its input and error streams, and watches it for a short start-up time before handing out a
 * recording. Stopping sends a quit command, waits up to a limit, kills the process group on a
 * timeout, and returns either the finished file or an error. The child's exit status is read
 * before it is reaped, and its error stream is drained by a separate thread throughout.
 */
#include "driver/recording/video.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quv::recording {

namespace {

namespace stdfs = std::filesystem;
using velmoran::proc::Child;
using velmoran::proc::Fd;

constexpr std::size_t kStderrKept = 4096;

// Whether the child has ended within `limit`; its pid stays unreaped. The
// error is the system's, when the question itself failed.
Result<bool> ended_within(const Child& child, std::chrono::milliseconds limit) {
  pollfd p{child.pidfd(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is recomputed after an interrupted poll, so signals cannot stretch the limit.
    // Rounding up turns 0.4 ms into 1 ms instead of a zero timeout that would give up early, and a
    // deadline already past becomes 0, a check without waiting.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return velmoran::fail(std::strerror(errno));
  }
}

// How the child ended, read without reaping: its exit code, or the signal
// that ended it.
struct Ended {
  bool exited = true;
  int value = 0;
  std::string error;  // why the status could not be read
};
Ended status_of(const Child& child) {
  siginfo_t info{};
  // WNOWAIT leaves the child as a zombie, so the later wait call still has something to reap.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd()), &info, WEXITED | WNOWAIT) != 0) {
    return {true, 0, std::strerror(errno)};
  }
  // si_status holds the exit code when si_code is CLD_EXITED, and the signal number when a signal
  // ended the child.
  return {info.si_code == CLD_EXITED, info.si_status, {}};
}
// "exit code: N" or "signal: N".
std::string describe(const Ended& ended) {
  return (ended.exited ? "exit code: " : "signal: ") + std::to_string(ended.value);
}

// The last bytes of ffmpeg's standard error, read on a thread of its own
// for the capture's whole life so the pipe never fills.
class ErrorTail {
 public:
  static Result<std::unique_ptr<ErrorTail>> start(Fd fd) {
    auto tail = std::unique_ptr<ErrorTail>(new ErrorTail());
    // The thread writes through a pointer into the heap object, whose address stays the same when
    // the unique_ptr is moved into the recording.
    auto* kept = &tail->kept_;
    auto thread = velmoran::threads::start_joinable("quv-ffmpeg-err", [kept, fd = std::make_shared<Fd>(std::move(fd))] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        kept->append(buffer, static_cast<std::size_t>(n));
        // Only the newest bytes are kept: with 4000 held and 500 read, the first 404 of the 4500
        // are dropped.
        if (kept->size() > kStderrKept) kept->erase(0, kept->size() - kStderrKept);
      }
    });
    if (!thread) return std::unexpected(thread.error());
    tail->thread_ = std::move(*thread);
    return tail;
  }
  // Waits for the end of the stream.
  std::string take() {
    // Joining first is what makes reading kept_ without a lock correct. It blocks until the write
    // end of the pipe is closed, so the child must have ended or been killed before this.
    thread_.join();
    return velmoran::text::lossy_utf8(kept_);
  }

 private:
  ErrorTail() = default;
  // Declared before the thread, so it is destroyed after the thread that writes to it.
  std::string kept_;
  velmoran::threads::Joinable thread_;
};

class FfmpegRecording final : public VideoRecording {
 public:
  // `started`: when ffmpeg was spawned, the file's first frame, so that the
  // duration is the file's own (the start-up check is in the video too).
  FfmpegRecording(Child child, Fd input, std::unique_ptr<ErrorTail> errors, stdfs::path path,
                  std::chrono::milliseconds shutdown, std::chrono::steady_clock::time_point started)
      : errors_(std::move(errors)), child_(std::move(child)), input_(std::move(input)), path_(std::move(path)),
        shutdown_(shutdown), started_(started) {}

  Result<std::optional<FinalizedVideo>> stop() override {
    // Taken before the shutdown wait, so the time ffmpeg needs to finish the file is not counted
    // in the duration.
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    const auto duration_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    // ffmpeg ends the file and exits on "q"; a failed write shows as a
    // timeout or a bad status below.
    if (input_) {
      (void)velmoran::fs::write_all(input_.get(), "q\n");
      input_.reset();
    }
    std::optional<std::string> error;
    // There are three outcomes: the wait itself failed, the child ended in time, or the limit
    // passed. Each branch reaps the child, and the first and last kill its group beforehand so
    // that the wait can return.
    const auto ended_in_time = ended_within(child_, shutdown_);
    if (!ended_in_time) {
      error = ended_in_time.error().message;
      child_.kill_group(SIGKILL);
      child_.wait();
    } else if (*ended_in_time) {
      const Ended ended = status_of(child_);
      if (!ended.error.empty()) error = ended.error;
      else if (!ended.exited) error = fmt::format("ffmpeg exited with signal {}", ended.value);
      else if (ended.value != 0) error = fmt::format("ffmpeg exited with code {}", ended.value);
      child_.wait();
    } else {
      child_.kill_group(SIGKILL);
      child_.wait();
      error = fmt::format("ffmpeg shutdown timed out after {} ms", shutdown_.count());
    }
    // The tail is taken on success too, since this joins the reader, but it is logged only with an
    // error.
    const std::string tail = errors_->take();
    if (error) {
      velmoran::log::warn("recording", "ffmpeg shutdown failed", {{"error", *error}, {"stderr_tail", tail}});
      return velmoran::fail(*error);
    }
    return FinalizedVideo{path_, duration_ms, true};
  }

 private:
  // Declared first so that it ends last: dropped without stop, ffmpeg is
  // killed before the reader is joined, which waits for its pipe to close.
  std::unique_ptr<ErrorTail> errors_;
  Child child_;
  Fd input_;
  stdfs::path path_;
  std::chrono::milliseconds shutdown_;
  std::chrono::steady_clock::time_point started_;
};

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the parent's ends out of ffmpeg. If it inherited the write end of its own
  // input, closing ours would never give it an end of file. The first of the pair is the read end,
  // the second the write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return velmoran::fail(std::string("pipe: ") + std::strerror(errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

Result<std::unique_ptr<VideoRecording>> start_ffmpeg(const stdfs::path& path, FfmpegTimings timings) {
  if (!find_ffmpeg()) {
    return velmoran::fail(
        "ffmpeg not found on PATH. Install with: winget install Gyan.FFmpeg (Windows) or apt install ffmpeg (Linux).");
  }
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  if (!display || !*display) return velmoran::fail("no X display to capture: DISPLAY is not set");
  const auto program = velmoran::proc::find_on_path("ffmpeg");
  if (!program) return velmoran::fail("ffmpeg not found on PATH");
  const stdfs::path dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty()) stdfs::create_directories(dir, ec);
  if (ec) return velmoran::fail(fmt::format("failed to create recording output directory {}: {}", dir.string(), ec.message()));
  // ffmpeg's -y would follow a link planted in the file's place.
  struct stat st {};
  // lstat examines the link itself, so only the link is removed and its target stays. An ordinary
  // file is left for ffmpeg to overwrite.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());

  // yuv420p video needs even dimensions, so the filter pads each side up to the next even number:
  // 1367 becomes 1368, and 1080 stays. At 30 frames a second, -g 30 allows at most about one
  // second between key frames.
  const std::vector<std::string> argv = {
      program->string(), "-y", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-draw_mouse", "1",
      "-i", display, "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-preset", "ultrafast",
      "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-g", "30", path.string()};
  auto input = make_pipe();
  auto errors = make_pipe();
  if (!input || !errors) {
    return velmoran::fail(fmt::format("Failed to spawn ffmpeg ({}): {}", program->string(),
                                      (input ? errors.error() : input.error()).message));
  }
  velmoran::proc::ForkExecOptions options;
  options.env = velmoran::proc::current_environment();
  options.input_fd = input->first.get();
  options.error_fd = errors->second.get();
  const auto spawned = std::chrono::steady_clock::now();
  auto child = Child::fork_exec(argv, options);
  // The parent must drop its copies of the child's ends. While it held the write end of the error
  // pipe, the reader would never see the end of the stream and take would block.
  input->first.reset();
  errors->second.reset();
  if (!child) return velmoran::fail(fmt::format("Failed to spawn ffmpeg ({}): {}", program->string(), child.error().full()));
  auto tail = ErrorTail::start(std::move(errors->first));
  if (!tail) return velmoran::fail(fmt::format("Failed to spawn ffmpeg ({}): {}", program->string(), tail.error().full()));
  const auto ended = ended_within(*child, timings.startup);
  // The status is read only if the child has ended. Otherwise the default Ended stands in, whose
  // empty error lets a running child pass the next check.
  const Ended status = ended && *ended ? status_of(*child) : Ended{};
  if (!ended || !status.error.empty()) {
    child->kill_group(SIGKILL);
    child->wait();
    input->second.reset();
    return velmoran::fail("ffmpeg try_wait failed: " + (ended ? status.error : ended.error().message));
  }
  // Any exit within the start-up time is a failure, even with code 0, because a capture is meant
  // to run until stopped. The child is reaped before take waits for its error stream to end.
  if (*ended) {
    child->wait();
    input->second.reset();
    return velmoran::fail(fmt::format("ffmpeg exited immediately ({}). stderr tail:\n{}", describe(status), (*tail)->take()));
  }
  return std::unique_ptr<VideoRecording>(std::make_unique<FfmpegRecording>(
      std::move(*child), std::move(input->second), std::move(*tail), path, timings.shutdown, spawned));
}

}  // namespace

// Being on the path is not enough: the program must also run with -version and exit with 0 within
// 30 seconds. This starts a process on each call, and the result is the bare name, not a full
// path.
std::optional<std::string> find_ffmpeg() {
  if (!velmoran::proc::find_on_path("ffmpeg")) return std::nullopt;
  auto ran = velmoran::proc::run_capture({"ffmpeg", "-version"}, std::chrono::seconds(30));
  if (!ran || ran->exit_code != 0) return std::nullopt;
  return "ffmpeg";
}

std::optional<std::string> find_ffprobe() {
  if (!find_ffmpeg()) return std::nullopt;
  return "ffprobe";
}

bool command_on_path(std::string_view name) { return velmoran::proc::find_on_path(name).has_value(); }

std::string InstallPlan::command_text() const {
  std::string out;
  for (const auto& word : argv) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// winget is preferred when both managers are present, and no plan is returned when neither is.
std::optional<InstallPlan> choose_install_plan() {
  if (command_on_path("winget")) {
    return InstallPlan{"winget",
                       {"winget", "install", "-e", "--id", "Gyan.FFmpeg", "--accept-package-agreements",
                        "--accept-source-agreements"}};
  }
  if (command_on_path("choco")) return InstallPlan{"choco", {"choco", "install", "ffmpeg", "-y"}};
  return std::nullopt;
}

std::string output_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut may land inside a UTF-8 character, so the start moves forward past continuation bytes.
  // For 10 bytes and a limit of 4 it begins at 6; if byte 6 is the second half of a two-byte
  // character, it begins at 7 and keeps 3 bytes. The ellipsis comes on top of the limit.
  std::size_t at = text.size() - limit;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return "\u2026" + std::string(text.substr(at));
}

// An installer that runs but exits with another code than 0 is not an error here; it comes back as
// an InstallRun marked unsuccessful. An error result means the run itself failed.
Result<InstallRun> run_install_command(const InstallPlan& plan) {
  velmoran::proc::SpawnOptions options;
  options.pipe_error = true;
  auto ran = velmoran::proc::run_capture(plan.argv, std::chrono::minutes(30), options);
  if (!ran) return std::unexpected(ran.error());
  // Standard error is placed last, so it is the part most likely to survive the cut to the tail.
  const std::string text = velmoran::text::lossy_utf8(ran->output) + velmoran::text::lossy_utf8(ran->error);
  return InstallRun{ran->exit_code == 0, output_tail(text)};
}

// The timings are copied into the backend, and each call of it starts a new ffmpeg process for the
// given path.
VideoBackend ffmpeg_video_backend(FfmpegTimings timings) {
  return [timings](const stdfs::path& path) { return start_ffmpeg(path, timings); };
}

}  // namespace quv::recording
