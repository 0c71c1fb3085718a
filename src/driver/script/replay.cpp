/*
 * Turns a recorded trajectory directory back into live tool calls and reports how they went. The
 * directory is resolved and listed, and each turn folder's action.json is parsed and checked into
 * a tool name with arguments. Those calls are then awaited one after another through the engine's
 * nested call path, under the scope of the replay call itself. The counters and per-turn records
 * live in the coroutine frame of invoke, so the tool object keeps nothing between calls except the
 * registry slot. Bad input ends the call before any turn runs, whereas trouble with a single turn
 * becomes a record in the report.
 */
#include "driver/script/replay.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"

namespace quv::script {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

constexpr std::uint64_t kDefaultDelayMs = 500;
constexpr std::uint64_t kMaxDelayMs = 10000;
constexpr std::string_view kRedacted =
    "turn arguments were redacted when recorded (start_recording redact_values); it cannot be replayed as recorded";

constexpr std::string_view kDescription =
    "Replay a recorded trajectory by re-invoking every turn's tool call in lexical order. `dir` must point at a "
    "directory previously written by `start_recording`. Each `turn-NNNNN/` is parsed for `action.json`, and the "
    "recorded tool is called with its recorded `arguments` via the same dispatch path an MCP / CLI call uses.\n"
    "\n"
    "Caveats:\n"
    "- Element-token actions (`click({pid, element_token})` etc.) will fail because element tokens are per-snapshot "
    "and don't survive across sessions. Pixel clicks (`click({pid, x, y})`) and all keyboard tools replay cleanly. "
    "Failures are reported but don't stop replay unless `stop_on_error` is true.\n"
    "- `get_window_state` and other read-only tools are NOT currently recorded, so replays do not re-populate the "
    "per-(pid, window_id) element cache.\n"
    "- If recording is ENABLED while replay runs, the replay itself is recorded into the currently configured output "
    "directory.  That's deliberate: recording a replay against a new build and diffing the two trajectories is the "
    "regression-test workflow.";

// The input's table, for its schema; the body reads the members with its own
// texts.
struct ReplayInput {
  std::string dir;
  std::optional<std::uint64_t> delay_ms;
  std::optional<bool> stop_on_error;
  static constexpr std::string_view json_name = "ReplayInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = ReplayInput;
  // The schema's upper bound and the clamp in invoke share kMaxDelayMs, but the default is also
  // spelled out as 500 in the text, so a change to kDefaultDelayMs has to be repeated there.
  static constexpr auto json_fields = std::tuple{
      contract::required("dir", &S::dir)
          .describe("Trajectory directory previously written by `start_recording`. Absolute or ~-rooted."),
      contract::optional("delay_ms", &S::delay_ms)
          .with_schema(+[] { return contract::bounded_integer_schema(0, kMaxDelayMs); })
          .describe("Milliseconds to sleep between turns, for human-observable pacing. Default 500."),
      contract::optional("stop_on_error", &S::stop_on_error)
          .describe("Stop replay on the first tool-call error. Default true \xE2\x80\x94 set false to best-effort "
                    "through the full trajectory.")};
};

value input_schema() { return contract::input_schema_for<ReplayInput>(false); }

// Keeps directories whose name starts with "turn-" and is valid UTF-8, since the names later go
// into JSON. What follows the prefix is not checked. A directory that cannot be opened gives an
// empty list, which invoke reports as no turns found.
std::vector<fs::path> turn_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || !name.starts_with("turn-") || !velmoran::text::is_valid_utf8(name)) continue;
    std::error_code status_ec;
    if (fs::is_directory(it->path(), status_ec)) out.push_back(it->path());
  }
  // Directory iteration has no defined order, so the sort is what makes the replay follow the
  // recording. It compares text, not numbers: turn-00002 comes before turn-00010 because of the
  // zero padding, while an unpadded turn-10 would come before turn-2.
  std::ranges::sort(out);
  return out;
}

// Owns its tool name and arguments, so it outlives the parsed document they were taken from.
struct PreparedCall {
  std::string tool;
  value arguments;
};

// Reads and checks one turn without running anything. Each failure comes back as a message, which
// invoke puts in the turn's record as `parse_error`.
velmoran::Result<PreparedCall> prepare_turn(const fs::path& turn) {
  const fs::path file = turn / "action.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return velmoran::fail("Missing action.json");
  auto bytes = velmoran::fs::read_file(file);
  if (!bytes) return velmoran::fail(bytes.error().full());
  // The file can also turn out to be absent at the read, after the exists check passed; both cases
  // give the same message.
  if (!*bytes) return velmoran::fail("Missing action.json");
  const std::string& text = **bytes;
  if (!velmoran::text::is_valid_utf8(text)) return velmoran::fail("action.json is not valid UTF-8");
  boost::system::error_code parse_ec;
  value doc = boost::json::parse(text, parse_ec);
  if (parse_ec) return velmoran::fail(parse_ec.message());
  const auto* o = doc.if_object();
  // A document that is not an object leaves `tool` empty, so the return below also guarantees that
  // `o` is not null for the lookups that follow.
  auto tool = o ? batch::string_member(*o, "tool") : std::nullopt;
  if (!tool) return velmoran::fail("action.json missing 'tool' string field");
  // Only a boolean true blocks the turn; an absent member or another type lets it through.
  if (const value* r = o->if_contains("redacted"); r && r->is_bool() && r->get_bool()) {
    return velmoran::fail(std::string(kRedacted));
  }
  // A turn that replays or scripts again could call its own folder without end.
  if (*tool == "replay_trajectory" || *tool == "run_script") {
    return velmoran::fail("a replay does not run " + std::string(*tool) +
                          " from a recorded turn; call it on its own instead");
  }
  // A turn without `arguments` is called with an empty object. A value that is present is passed
  // on whatever its type, leaving its checks to the call.
  const value* args = o->if_contains("arguments");
  return PreparedCall{std::string(*tool), args ? *args : value(object{})};
}

// A path written with a trailing slash has an empty last component, so "/a/run/" shows as "?" in
// the summary line, while the structured `directory` still gives the whole path.
std::string display_name(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name.empty() || !velmoran::text::is_valid_utf8(name) ? "?" : name;
}

class ReplayTool final : public engine::DriverTool {
 public:
  explicit ReplayTool(std::shared_ptr<engine::ToolRegistrySlot> slot) : slot_(std::move(slot)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return replay_trajectory_descriptor(); }

  asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const auto* o = arguments.if_object();
    auto dir = o ? batch::string_member(*o, "dir") : std::nullopt;
    if (!dir || dir->empty()) co_return engine::tool_error_result("Missing required string field `dir`.");
    // Unlike `dir`, the optional members are never a reason to refuse the call. A delay that does
    // not read as an unsigned integer keeps 500, and one of 60000 becomes 10000.
    std::uint64_t delay = kDefaultDelayMs;
    if (const value* d = o->if_contains("delay_ms")) {
      if (auto ms = batch::unsigned_of(*d)) delay = std::min(*ms, kMaxDelayMs);
    }
    bool stop_on_error = true;
    if (const value* s = o->if_contains("stop_on_error"); s && s->is_bool()) stop_on_error = s->get_bool();

    const fs::path resolved = resolve_trajectory_dir(*dir, std::getenv("HOME"));
    // A missing path is reported through `ec`. A plain file passes this check and ends at the next
    // one, because listing it yields no turns.
    std::error_code ec;
    (void)fs::status(resolved, ec);
    if (ec) co_return engine::tool_error_result("Trajectory directory does not exist: " + resolved.string());
    const auto turns = turn_folders(resolved);
    if (turns.empty()) co_return engine::tool_error_result("No turn-NNNNN folders found under " + resolved.string());
    // The slot is upgraded at call time, and the result stays in this frame because every nested
    // call below uses the runtime.
    auto runtime = slot_ ? slot_->upgrade() : nullptr;
    if (!runtime) co_return engine::tool_error_result("Replay not available: registry not initialised yet.");

    std::uint32_t attempted = 0;
    std::uint32_t succeeded = 0;
    std::uint32_t failed = 0;
    array records;
    std::optional<object> first_failure;
    // Counts each failure but keeps details of the first alone, as later ones often follow from
    // it.
    auto fail_turn = [&](const std::string& turn, const std::string& tool, const std::string& error) {
      ++failed;
      if (!first_failure) first_failure = object{{"error", error}, {"tool", tool}, {"turn", turn}};
    };
    for (const auto& folder : turns) {
      const std::string turn = folder.filename().string();
      auto prepared = prepare_turn(folder);
      // A turn that cannot be prepared counts as failed but not as attempted. With stop_on_error
      // false, one unreadable turn, one success and one tool error give attempted=2 succeeded=1
      // failed=2. Its failure names "action.json" in place of a tool, and the `continue` skips the
      // pause.
      if (!prepared) {
        fail_turn(turn, "action.json", prepared.error().message);
        records.push_back(object{{"ok", false}, {"parse_error", prepared.error().message}, {"turn", turn}});
        if (stop_on_error) break;
        continue;
      }
      ++attempted;
      // Awaited before the next folder is read, so turns never overlap. The arguments are moved
      // out here, but the tool name is still needed for the record below.
      engine::ToolResult result =
          co_await engine::call_tool_nested(&scope, *runtime, prepared->tool, std::move(prepared->arguments));
      // The first content item with text serves as the summary, and as the error text if the call
      // failed. `first` points into `result`, so the text is copied out below.
      const std::string* first = nullptr;
      for (const auto& item : result.content) {
        if (item.text) {
          first = &*item.text;
          break;
        }
      }
      const std::string summary = first ? *first : "";
      // Recorded before the error check, so a turn that stops the replay still appears in `turns`.
      records.push_back(
          object{{"ok", !result.error()}, {"result_summary", summary}, {"tool", prepared->tool}, {"turn", turn}});
      if (result.error()) {
        fail_turn(turn, prepared->tool, summary);
        if (stop_on_error) break;
      } else {
        ++succeeded;
      }
      if (delay > 0) {
        // Waits on the coroutine's own executor, which suspends this call without blocking the
        // thread.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }

    std::string line = "replay " + display_name(resolved) + ": attempted=" + std::to_string(attempted) +
                       " succeeded=" + std::to_string(succeeded) + " failed=" + std::to_string(failed);
    object structured{{"attempted", attempted},
                      {"directory", velmoran::text::lossy_utf8(resolved.string())},
                      {"failed", failed},
                      {"stop_on_error", stop_on_error},
                      {"succeeded", succeeded},
                      {"turns", std::move(records)}};
    // The line takes its text from first_failure before the object is moved into the structured
    // result, so these steps cannot swap. A turn without its file ends the line with "
    // first_failure=turn-00003:action.json".
    if (first_failure) {
      line += " first_failure=" + std::string(first_failure->at("turn").as_string()) + ":" +
              std::string(first_failure->at("tool").as_string());
      structured["first_failure"] = std::move(*first_failure);
    }
    engine::ToolResult out = engine::text_tool_result(std::move(line));
    value sorted = std::move(structured);
    // first_failure was appended last, and sorting moves it to its place between `failed` and
    // `stop_on_error`.
    velmoran::json::sort_keys(sorted);
    out.structured = std::move(sorted);
    co_return out;
  }

 private:
  std::shared_ptr<engine::ToolRegistrySlot> slot_;
};

}  // namespace

// With a home of "/home/u", "~/rec/a" becomes "/home/u/rec/a"; "~" alone and "~name/a" stay as
// written. `home` may be null, as getenv returns when the variable is unset, so it has to be
// tested before the UTF-8 check reads it.
fs::path resolve_trajectory_dir(std::string_view dir, const char* home) {
  if (dir.size() >= 2 && dir.starts_with("~/") && home && velmoran::text::is_valid_utf8(home)) {
    return fs::path(home) / fs::path(dir.substr(2));
  }
  return fs::path(dir);
}

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and the schema is generated once.
const engine::ToolDescriptor& replay_trajectory_descriptor() {
  static const engine::ToolDescriptor descriptor{"replay_trajectory", std::string(kDescription), input_schema(),
                                                 contract::ToolAnnotations{false, true, false, false}};
  return descriptor;
}

std::unique_ptr<engine::DriverTool> make_replay_trajectory_tool(std::shared_ptr<engine::ToolRegistrySlot> slot) {
  return std::make_unique<ReplayTool>(std::move(slot));
}

}  // namespace quv::script
