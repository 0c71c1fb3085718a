/*
 * Provides the tools that start, stop and report a trajectory recording, and one that installs
 * ffmpeg. A call enters through a tool's `invoke` coroutine, which reads the JSON arguments, hands
 * the slow work to the `blocking` executor and turns the outcome into text plus a structured
 * object. The three recording tools work on a `Recorder` passed in as a shared pointer, which
 * holds the recording state; the tools themselves keep none between calls. Descriptors are
 * function-local statics that the tools refer to, and the factories at the end tie descriptor,
 * recorder and executor together.
 */
#include "driver/recording/tools.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/async.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"

namespace quv::recording {

namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using engine::ToolDescriptor;
using engine::ToolResult;

// Enforced by `read_start_arguments`. The schema below states the same 64 as a literal, so the two
// have to change together.
constexpr std::size_t kMaxRedactValues = 64;

// Advertises the limits on the secret list to callers. The non-empty rule for each item is also
// checked when the arguments are read.
object redact_values_schema() {
  return object{{"type", "array"},
                {"items", object{{"type", "string"}, {"minLength", 1}}},
                {"minItems", 1},
                {"maxItems", 64}};
}

// The input's table, for its schema; the body reads the members with its own
// texts.
struct StartRecordingInput {
  std::string output_dir;
  std::optional<bool> record_video;
  // The same 1000 appears in the `defaulted` entry below and in `read_start_arguments`, which is
  // the one that sets the budget of a recording. A new default has to reach all three, and the
  // description text.
  std::uint32_t state_timeout_ms = 1000;
  bool include_accessibility_tree = true;
  // Optional rather than an empty list, since leaving it out is the normal case and the schema
  // asks for at least one item when it is given.
  std::optional<std::vector<std::string>> redact_values;
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "StartRecordingInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = StartRecordingInput;
  // Ties each JSON name to its member, its schema and the text shown to callers. The leading `+`
  // turns a captureless lambda into a plain function pointer. The bounds 100 and 120000 are
  // repeated in the clamp of `read_start_arguments`, so a change here alone would only change what
  // is advertised.
  static constexpr auto json_fields = std::tuple{
      contract::required("output_dir", &S::output_dir)
          .describe("Absolute or ~-rooted directory where turn folders and (when enabled) the video file are "
                    "written."),
      contract::optional("record_video", &S::record_video)
          .describe("Capture the main display to <output_dir>/recording.mp4. Default: false. Set to true to also "
                    "capture the main display to recording.mp4 (otherwise only the per-turn screenshots + JSON are "
                    "recorded). On macOS this uses native ScreenCaptureKit (macOS 15.0+); macOS 26 can show a "
                    "one-time direct screen-capture consent on first use (see `quv-driver permissions grant`). On "
                    "Windows + Linux it requires ffmpeg on PATH."),
      velmoran::json::defaulted("state_timeout_ms", &S::state_timeout_ms, +[]() -> std::uint32_t { return 1000; })
          .with_schema(+[] { return contract::bounded_integer_schema(100, 120000); })
          .describe("Wall-clock budget in milliseconds for EACH per-turn before/after accessibility walk (same "
                    "default and bounds as get_window_state's timeout_ms). A walk that runs out records the partial "
                    "tree and marks it truncated in evidence.json."),
      velmoran::json::defaulted("include_accessibility_tree", &S::include_accessibility_tree, +[] { return true; })
          .describe("Default true. Set false to skip the per-turn before/after accessibility walks entirely; "
                    "screenshots, click markers and action.json are still recorded and state is classified "
                    "`state_capture_disabled`."),
      contract::optional("redact_values", &S::redact_values)
          .with_schema(&redact_values_schema)
          .describe("Secret values, such as passwords or tokens, that must never be written to the recording. "
                    "Every occurrence in a turn's action.json and state files is replaced with `[redacted]`, and "
                    "the turn is marked `redacted: true` so replay_trajectory skips it. The values are held in "
                    "memory only, never written, and cleared when recording stops. Screenshots and video are not "
                    "altered."),
      contract::optional("session", &S::session).with_schema(&engine::session_property_schema)};
};

// Built once, on the first call, and kept until the program ends. C++ makes that initialisation
// thread-safe, and the lasting lifetime matters because `RecorderTool` stores a reference to the
// result.
const ToolDescriptor& start_descriptor() {
  static const ToolDescriptor d = [] {
    const boost::json::value schema = contract::input_schema_for<StartRecordingInput>(false);
    // This text is the contract callers read, and it repeats values set in code, such as the 1000
    // ms default and the state codes. Changes to those have to be carried over here by hand.
    const std::string description =
        "Start trajectory recording for the calling session. Each action-tool invocation (click, right_click, "
        "scroll, type_text, press_key, hotkey, set_value) from that session writes a turn folder under `output_dir`. "
        "Without `session`, every call on the same connection is recorded, including named-session calls. Other "
        "connections and session lifecycle calls (`start_session` / `end_session`) are not recorded. CLI recordings "
        "started with `quv-driver recording start` are daemon-wide.\n\n"
        "Each turn folder holds:\n\n"
        "- `before_state.json` / `after_state.json` \u2014 application AX/UIA/AT-SPI state immediately before and "
        "after the action.\n"
        "- `before.png` / `after.png` \u2014 target-window screenshots immediately before and after the action.\n"
        "- `evidence.json` \u2014 capture status and a stable classification when an expected artifact could not be "
        "captured.\n"
        "- `app_state.json` \u2014 post-action AX/UIA snapshot for the target pid.\n"
        "- `screenshot.png` \u2014 compatibility alias of `after.png`.\n"
        "- `action.json` \u2014 tool name, full input arguments, result summary, result-error flag, pid, click point "
        "(when applicable), ISO-8601 timestamp.\n"
        "- `click.png` \u2014 for dispatched click-family actions only, `before.png` with a red marker at the click "
        "point. A call refused before target resolution is explicitly not applicable instead.\n\n"
        "The per-turn accessibility walk is bounded like `get_window_state`: `state_timeout_ms` (default 1000) caps "
        "each before/after walk, a walk that runs out of budget records the PARTIAL tree, and `evidence.json` carries "
        "`truncated`, `truncation_reason`, `nodes_visited`, `nodes_pending` and `timeout_ms` for that phase. A "
        "provider that stops answering is abandoned after the budget plus a short grace and the phase is classified "
        "`state_capture_timeout`. Actions refused before dispatch (for example an unknown or expired `capture_id`) "
        "skip the state walk; their state is classified `not_applicable` / `action_refused_before_dispatch`. Pass "
        "`include_accessibility_tree: false` to record screenshots and actions without state.\n\n"
        "Pass `redact_values` with any secret the session will type (for example a password): each occurrence in a "
        "turn's text files is replaced with `[redacted]`, and such turns are not replayed.\n\n"
        "Turn folders are named `turn-00001/`, `turn-00002/`, etc.  Turn numbering restarts at 1 each time recording "
        "is (re-)started.\n\n"
        "`<output_dir>/session.json` describes the whole recording: `schema_version`, `started_at_unix_ms` (the "
        "wall-clock start in Unix epoch milliseconds, unchanged when recording stops), `video` and `cursor`. "
        "`started_at_monotonic_ms` holds the same value for older readers; it is not a monotonic clock reading.\n\n"
        "**Video is off by default.** Pass `record_video: true` to also capture the main display to "
        "`<output_dir>/recording.mp4` (H.264 / 30 fps) for the lifetime of the session. The recording is torn down "
        "automatically when the MCP client disconnects.\n\n"
        "**macOS uses native ScreenCaptureKit** (daemon-owned SCStream + SCRecordingOutput) under the daemon's "
        "Screen Recording grant, with no ffmpeg subprocess. Requires macOS 15.0+. On macOS 26 (Tahoe), the first "
        "direct capture can also show a one-time consent asking to let Quv Driver bypass the system private window "
        "picker and directly access your screen and audio; choose Allow, or run `quv-driver permissions grant` "
        "beforehand to answer it up front. The recorder captures screen video only and does not enable system-audio "
        "capture.\n\n"
        "**Windows + Linux X11 use an ffmpeg subprocess** (`gdigrab` / `x11grab` + libx264). Requires ffmpeg on PATH "
        "(winget install Gyan.FFmpeg / apt install ffmpeg); when ffmpeg is missing or fails on startup the per-turn "
        "capture (screenshots + action.json) still runs and the session's `last_error` field carries the "
        "diagnostic.\n\n"
        "**Linux Wayland routes by compositor**: GNOME uses the trusted Shell helper's frames, wlroots compositors "
        "use `wf-recorder`, and compositors without wlr-screencopy (KDE/KWin) record the monitor the user grants "
        "through the xdg-desktop-portal ScreenCast (one consent dialog per install; requires a build with the "
        "`portal-capture` feature and ffmpeg on PATH). Unsupported combinations report the exact limitation in "
        "`last_error`.\n\n"
        "State persists for the life of the daemon; a restart resets to disabled with no on-disk state. Call "
        "`stop_recording` to disable + finalize the mp4.";
    return ToolDescriptor{"start_recording", description, schema, {false, false, true, false}};
  }();
  return d;
}

// Same lifetime rule as the start descriptor: one static object that the tool can refer to for as
// long as it lives.
const ToolDescriptor& stop_descriptor() {
  static const ToolDescriptor d{
      "stop_recording",
      "Stop trajectory recording. Disables further per-turn capture and, when video was enabled, gracefully "
      "terminates the ffmpeg subprocess so the mp4's moov atom is finalized (the file is playable). Calling stop on "
      "an already-stopped session is a no-op. The response carries `last_video_path` pointing at the finalized mp4 "
      "(when video was on).\n\n"
      "A manual `stop_recording` is **unconditional** \u2014 it stops whatever recording is active regardless of "
      "which session started it. Ownership-scoped teardown (so one client disconnecting can't stop a recording a "
      "later client started) is handled by the registry's `session_end` lifecycle hook, not by this tool.",
      contract::input_schema_for<contract::NoArguments>(false, contract::EmptyRequired::left_out),
      {false, false, true, false}};
  return d;
}

// Describes a tool without arguments. The turn counter it mentions is given in the answer's text
// only while a recording is enabled.
const ToolDescriptor& state_descriptor() {
  static const ToolDescriptor d{
      "get_recording_state",
      "Report the current trajectory recorder state: whether recording is enabled, the output directory (when "
      "enabled), and the 1-based counter for the next turn folder that will be written. Counter increments on every "
      "recorded action tool call and resets to 1 each time recording is (re-)enabled.\n\nPure read-only.",
      contract::input_schema_for<contract::NoArguments>(false, contract::EmptyRequired::left_out),
      {true, false, true, false}};
  return d;
}

// install_ffmpeg's input, for its schema; the body reads `confirm` itself.
struct InstallFfmpegInput {
  // Absent and false have the same effect: the command is reported, not run.
  std::optional<bool> confirm;
  static constexpr std::string_view json_name = "InstallFfmpegInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{contract::optional("confirm", &InstallFfmpegInput::confirm)
                                                     .describe("Run the install command. Without it, only the "
                                                               "planned command is reported.")};
};

// Returned directly by `InstallFfmpegTool::descriptor`, so unlike the recording tools that class
// keeps no reference to it.
const ToolDescriptor& install_ffmpeg_descriptor() {
  static const ToolDescriptor d{
      "install_ffmpeg",
      "Install the ffmpeg binary used by start_recording's video capture (Linux/Windows; macOS records natively and "
      "needs no ffmpeg). Two-step and confirmed: called without `confirm` it only REPORTS the exact install command "
      "for this platform's package manager; pass `confirm: true` to actually run it. No-op if ffmpeg is already on "
      "PATH. ffmpeg is run as a separate process, never linked into the driver.",
      contract::input_schema_for<InstallFfmpegInput>(false, contract::EmptyRequired::left_out),
      {false, true, false, true}};
  return d;
}

// The owner shown by the name its caller knows it by.
ToolResult with_state(std::string text, RecordingSnapshot snapshot, const engine::CallScope& scope) {
  // The snapshot is a by-value copy, so the owner's internal name is replaced for the answer only.
  // A snapshot without an owner stays without one.
  if (snapshot.owner) snapshot.owner = std::string(scope.runtime.public_name(*snapshot.owner));
  ToolResult r = engine::text_tool_result(std::move(text));
  r.structured = recording_state_object(snapshot);
  return r;
}

// The counterpart of `with_state` for answers that are not about a recording; the caller builds
// the structured object itself.
ToolResult with_structure(std::string text, object structured) {
  ToolResult r = engine::text_tool_result(std::move(text));
  r.structured = std::move(structured);
  return r;
}

// Holds what the three recording tools share, leaving each subclass only its `invoke`. The
// descriptor is kept by reference, so whatever is passed in must outlive the tool; the factories
// pass static objects.
class RecorderTool : public engine::DriverTool {
 public:
  RecorderTool(const ToolDescriptor& descriptor, std::shared_ptr<Recorder> recorder, asio::any_io_executor blocking)
      : descriptor_(descriptor), recorder_(std::move(recorder)), blocking_(std::move(blocking)) {}
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return descriptor_; }

 protected:
  const ToolDescriptor& descriptor_;
  // Shared ownership lets every blocking job copy the pointer, so the recorder stays alive until
  // the job is done even if the tool is destroyed first.
  std::shared_ptr<Recorder> recorder_;
  // Runs the recorder calls and the searches for ffmpeg, so that a slow one does not hold up the
  // thread that runs the coroutine.
  asio::any_io_executor blocking_;
};

class StartRecordingTool final : public RecorderTool {
 public:
  using RecorderTool::RecorderTool;
  // Starts in three steps: read the arguments, settle the owner, then begin on the blocking
  // executor. Only bad arguments or a failed begin give a tool error; a video that did not start
  // is reported inside a successful answer, because the turns are still being recorded.
  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    auto request = read_start_arguments(arguments);
    if (!request) co_return engine::tool_error_result(request.error().message);
    // A caller that names no session and came with no connection or bound
    // session of its own (the recording command) records every session's
    // calls: the runtime's implicit session it runs in would hold none.
    const bool sessionless = !scope.named_session() && !scope.options.session_id &&
                             !scope.options.transport_session_id && !scope.authorization.public_session;
    // `session_id()` can yield a session even for a sessionless caller, so both conditions are
    // needed. Taking that session as owner would tie the recording to the implicit one.
    if (auto owner = scope.session_id(); owner && !sessionless) request->owner = std::string(*owner);
    // Read now because the next statement moves the request into the job, after which its contents
    // can no longer be relied on.
    const bool video = request->record_video;
    // The job owns its request and a copy of the recorder pointer, so it depends on nothing in
    // this coroutine's frame.
    auto begin = [recorder = recorder_, request = std::move(*request)] {
      return recorder->begin_recording(request);
    };
    auto begun = co_await velmoran::async::run_blocking(blocking_, std::move(begin));
    if (!begun) co_return engine::tool_error_result(begun.error().message);
    // Refers into `begun`, which lives in the coroutine frame and so stays valid across the later
    // `co_await`.
    const RecordingSnapshot& s = *begun;
    std::string text = "\u2705 Recording started -> " + s.output_dir.value_or("?");
    // Compares what was asked with what came about. Asked and active adds the video note, asked
    // but inactive adds the failure, and not asked leaves the plain first line.
    if (video && s.video_active) {
      text += " (video \u2192 recording.mp4)";
    } else if (video) {
      text += "\n\n\u26a0\ufe0f Video capture failed (per-turn JSON+screenshot still running):\n" +
              s.last_error.value_or("unknown");
      // Looked up only after a video failure, and on the blocking executor again. The install hint
      // is added only if ffmpeg is not found; otherwise the recorder's own error stands alone.
      auto found = co_await velmoran::async::run_blocking(blocking_, [] { return find_ffmpeg(); });
      if (!found) {
        text += "\n\nffmpeg was not found. Install it with your package manager (brew install ffmpeg, winget install "
                "Gyan.FFmpeg, or apt/dnf/pacman install ffmpeg), then restart recording.";
      }
    }
    co_return with_state(std::move(text), s, scope);
  }
};

class StopRecordingTool final : public RecorderTool {
 public:
  using RecorderTool::RecorderTool;
  // The arguments are left unnamed because they are not read: nothing a caller passes narrows down
  // which recording is stopped.
  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value) const override {
    // Stopping and reading the snapshot run in one job, in this order, so the snapshot reflects
    // the state after the stop and can carry the path of the finished video. It is read after a
    // failed stop too, but then goes unused.
    auto stop = [recorder = recorder_]() -> std::pair<Result<void>, RecordingSnapshot> {
      auto stopped = recorder->stop_recording_if(StopSelector::any());
      return {std::move(stopped), recorder->recording_snapshot()};
    };
    auto [stopped, snapshot] = co_await velmoran::async::run_blocking(blocking_, std::move(stop));
    if (!stopped) co_return engine::tool_error_result("Failed to stop recording: " + stopped.error().message);
    std::string text = "\u2705 Recording stopped.";
    // The path is added only when the snapshot has one, so stopping a recording without any known
    // video gives the plain sentence.
    if (snapshot.last_video_path) text += " (video \u2192 " + *snapshot.last_video_path + ")";
    co_return with_state(std::move(text), std::move(snapshot), scope);
  }
};

class RecordingStateTool final : public RecorderTool {
 public:
  using RecorderTool::RecorderTool;
  // Reads the recorder without changing it, yet still goes through the blocking executor like the
  // other recorder calls.
  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value) const override {
    auto read = [recorder = recorder_] { return recorder->recording_snapshot(); };
    const RecordingSnapshot s = co_await velmoran::async::run_blocking(blocking_, std::move(read));
    // The text mentions the directory and next turn only while recording. The structured part is
    // built from the whole snapshot in both cases.
    const std::string text =
        s.recording ? fmt::format("\u2705 recording: enabled output_dir={} next_turn={}", s.output_dir.value_or("?"),
                                  s.next_turn)
                    : std::string("\u2705 recording: disabled");
    co_return with_state(text, s, scope);
  }
};

// Derives from `DriverTool` directly because it needs no recorder, only an executor for the
// searches and the install command.
class InstallFfmpegTool final : public engine::DriverTool {
 public:
  explicit InstallFfmpegTool(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}
  [[nodiscard]] const ToolDescriptor& descriptor() const override { return install_ffmpeg_descriptor(); }
  // Goes through a fixed order of exits: already present, no package manager, not confirmed, then
  // the run and its possible failures. Nothing is installed before the confirmation check has
  // passed.
  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    const value* confirm = engine::member(arguments, "confirm");
    // Only a JSON `true` confirms. The string "true" or the number 1 counts as unconfirmed, so the
    // call reports the command instead of running it.
    const bool confirmed = confirm && confirm->is_bool() && confirm->get_bool();
    // Both lookups share one job. The plan is chosen even if ffmpeg turns out to be present, and
    // is then ignored.
    auto locate = [] { return std::pair{find_ffmpeg(), choose_install_plan()}; };
    auto [found, plan] = co_await velmoran::async::run_blocking(blocking_, locate);
    // Comes before the plan check so that a machine with ffmpeg but no supported package manager
    // gets a success, not an error.
    if (found) {
      co_return with_structure(fmt::format("\u2705 ffmpeg already available ({}). Nothing to install.", *found),
                               object{{"installed", true}, {"ran", false}, {"path", *found}});
    }
    // Tested before the confirmation, so a caller learns already on the first, unconfirmed call
    // that there is no command to offer.
    if (!plan) {
      co_return engine::tool_error_result(
          "ffmpeg is not installed and no supported package manager was found to install it automatically. Install "
          "ffmpeg manually and put it on PATH (Linux: apt/dnf/pacman/zypper/apk/snap; macOS: `brew install ffmpeg`; "
          "Windows: `winget install Gyan.FFmpeg`).");
    }
    // Taken once and used in every answer below, so the command a caller is shown before
    // confirming and the one named afterwards are formed the same way.
    const std::string command = plan->command_text();
    if (!confirmed) {
      co_return with_structure(
          fmt::format("ffmpeg is not installed. To install it via {}, re-call install_ffmpeg with confirm=true.\n\n"
                      "Command that will run:\n  {}",
                      plan->manager, command),
          object{{"installed", false}, {"ran", false}, {"manager", plan->manager}, {"command", command}});
    }
    // The braces matter: list initialisation evaluates from left to right, so the search for
    // ffmpeg happens after the command has run. A call such as `std::make_pair(...)` leaves the
    // order open and could search first. The plan is copied so that the job does not depend on the
    // coroutine's local.
    auto install = [plan = *plan] { return std::pair{run_install_command(plan), find_ffmpeg()}; };
    // Failures come in layers. `ran` is empty if the job itself failed, `run` inside it holds an
    // error if the install command could not be carried out, and `after` is empty if ffmpeg is
    // still not found.
    auto ran = co_await velmoran::async::run_blocking_checked(blocking_, "install", std::move(install));
    if (!ran) co_return engine::tool_error_result("install task error: " + ran.error().message);
    auto& [run, after] = *ran;
    if (!run) {
      co_return engine::tool_error_result(fmt::format("ffmpeg install failed: {}\nCommand: {}", run.error().full(), command));
    }
    // The renewed search decides the outcome, not `succeeded`. If ffmpeg is found now the install
    // counts as done; if not, the command's own verdict and the end of its output go into the
    // error to help explain why.
    if (!after) {
      co_return engine::tool_error_result(fmt::format(
          "Ran the install command but ffmpeg is still not found.\nCommand: {}\ncommand_succeeded={}\nOutput tail:\n{}",
          command, run->succeeded, run->output_tail));
    }
    co_return with_structure(fmt::format("\u2705 ffmpeg installed via `{}`.", command),
                             object{{"installed", true}, {"ran", true}, {"command", command}, {"path", *after}});
  }

 private:
  asio::any_io_executor blocking_;
};

}  // namespace

// Turns the raw JSON into a request, with two degrees of strictness. A bad `output_dir` or
// `redact_values` refuses the call, while a wrongly typed `record_video`,
// `include_accessibility_tree` or `state_timeout_ms` is treated as if it had not been given.
Result<StartRequest> read_start_arguments(const value& arguments) {
  StartRequest request;
  const value* dir = engine::member(arguments, "output_dir");
  // Missing, not a string and empty all give the same message. The path is otherwise taken as
  // written, without expansion or a check that it exists.
  if (!dir || !dir->is_string() || dir->get_string().empty()) return velmoran::fail("`output_dir` is required.");
  request.output_dir = std::string(dir->get_string());
  const value* video = engine::member(arguments, "record_video");
  // Video is opt-in, so anything other than a JSON `true` leaves it off.
  request.record_video = video && video->is_bool() && video->get_bool();
  const value* tree = engine::member(arguments, "include_accessibility_tree");
  // The opposite default to video: only an explicit `false` turns the walks off. An empty
  // `walk_ms` stands for no walks, which differs from a budget of 0.
  if (tree && tree->is_bool() && !tree->get_bool()) {
    request.walk_ms.reset();
  } else {
    std::uint64_t budget = 1000;
    const value* t = engine::member(arguments, "state_timeout_ms");
    // Stays empty for a missing, negative or non-integer value, which then keeps the default of
    // 1000 and is not clamped.
    std::optional<std::uint64_t> given;
    // Boost.JSON keeps signed and unsigned integers as separate kinds, so both have to be tested.
    // Reading one alone would ignore a valid number stored as the other.
    if (t && t->is_uint64()) given = t->get_uint64();
    if (t && t->is_int64() && t->get_int64() >= 0) given = static_cast<std::uint64_t>(t->get_int64());
    // Out-of-range values are pulled to the nearest bound rather than refused: 5 becomes 100 and
    // 500000 becomes 120000, while -5 never gets here and gives 1000.
    if (given) budget = std::clamp<std::uint64_t>(*given, 100, 120000);
    request.walk_ms = budget;
  }
  const value* redact = engine::member(arguments, "redact_values");
  std::vector<std::string> values;
  // An explicit null is treated like a missing member, giving an empty list.
  if (redact && !redact->is_null()) {
    if (!redact->is_array()) return velmoran::fail("`redact_values` must be an array of strings.");
    const auto& list = redact->get_array();
    // Counts the items as given, before duplicates are removed, so 65 copies of one value are
    // refused.
    if (list.size() > kMaxRedactValues) {
      return velmoran::fail(fmt::format("`redact_values` accepts at most {} values.", kMaxRedactValues));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      // One bad item refuses the whole call, so a recording does not start with part of the
      // secrets left out. The message gives the item's position and not its content.
      if (!list[i].is_string() || list[i].get_string().empty()) {
        return velmoran::fail(fmt::format("`redact_values[{}]` must be a non-empty string.", i));
      }
      values.emplace_back(list[i].get_string());
    }
  }
  // Orders longer values first and equal lengths alphabetically. If one secret contains another,
  // replacing in list order handles the longer one first: with "abcd" and "ab", starting with "ab"
  // would leave "cd" behind. The alphabetical tie-break also puts equal values side by side.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  // `std::unique` removes only neighbouring duplicates, so it relies on the sort above: "ab",
  // "abcd", "ab" is sorted to "abcd", "ab", "ab" and ends as "abcd", "ab".
  values.erase(std::unique(values.begin(), values.end()), values.end());
  // The pointer is set even when there are no values, so a request from here carries an empty list
  // rather than null. The list is const and shared, so copies of the request do not duplicate the
  // secrets.
  request.redact = std::make_shared<const std::vector<std::string>>(std::move(values));
  return request;
}

// The factories are the way to these classes from outside, as the classes sit in an unnamed
// namespace. Each recording tool should be given the same recorder, or stop and state would look
// at a different recording from the one started.
std::unique_ptr<engine::DriverTool> make_start_recording_tool(std::shared_ptr<Recorder> recorder,
                                                              asio::any_io_executor blocking) {
  return std::make_unique<StartRecordingTool>(start_descriptor(), std::move(recorder), std::move(blocking));
}
std::unique_ptr<engine::DriverTool> make_stop_recording_tool(std::shared_ptr<Recorder> recorder,
                                                             asio::any_io_executor blocking) {
  return std::make_unique<StopRecordingTool>(stop_descriptor(), std::move(recorder), std::move(blocking));
}
std::unique_ptr<engine::DriverTool> make_get_recording_state_tool(std::shared_ptr<Recorder> recorder,
                                                                  asio::any_io_executor blocking) {
  return std::make_unique<RecordingStateTool>(state_descriptor(), std::move(recorder), std::move(blocking));
}
// Takes only the executor, since installing ffmpeg neither reads nor changes a recording.
std::unique_ptr<engine::DriverTool> make_install_ffmpeg_tool(asio::any_io_executor blocking) {
  return std::make_unique<InstallFfmpegTool>(std::move(blocking));
}

}  // namespace quv::recording
