/*
 * Turns the driver's recording on disk, and the pictures its tools return, into frames for a
 * thread. The hooks bracket each driver call with note_call, which starts a polling task when
 * calls begin and makes a last scan when none is left. Pictures from both paths pass fresh_frame,
 * where a shared hash drops repeats, and then send, which fits them and hands them to the sink.
 * Scans find nothing until record_action has set `current`, and end_screen_feed clears it again.
 * The feed's mutex is taken before the last frame's, and neither is held across a co_await.
 */
#include "agent/computer/feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "agent/computer/private_screen.hpp"
#include "agent/mcp/client.hpp"
#include "agent/tools/images.hpp"
#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/siphash.hpp"
#include "base/text.hpp"

namespace velmoran::agent::computer {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "velmoran_agent::tools::computer";
constexpr auto kSettle = 250ms;
constexpr auto kScanEvery = 150ms;
constexpr std::size_t kCaptionChars = 48;

// Larger than any picture a screen of 8192 pixels a side makes.
constexpr std::size_t kMaxFile = std::size_t{512} << 20;

// The one uid whose files the feed reads: the screen's user when there is one, else the service's
// effective user.
uid_t writer(const ScreenFeed& feed) { return feed.owner ? feed.owner->uid : ::geteuid(); }

// A failed read and a half-written picture both come out as nullopt, so callers need not tell them
// apart.
std::optional<std::string> complete(std::expected<std::string, int> bytes) {
  if (!bytes || !complete_png(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_png(const ScreenFeed& feed, int turn, std::string_view name) {
  return complete(fs::read_owned_file_beneath(turn, name, writer(feed), kMaxFile));
}

// Reads a big-endian number: bytes 00 00 07 80 give 7 * 256 + 128 = 1920. A PNG has its width at
// byte 16 and its height at byte 20. Nothing is bounds-checked here, so the caller must know that
// `at` + 4 bytes exist.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// A picture that is larger than a thread may show is scaled down; one that
// cannot be is not shown.
std::optional<std::string> fitted(std::string bytes) {
  // A picture too short to hold a PNG header goes to the inliner, which
  // passes or refuses it; its size is not read past its end.
  if (bytes.size() >= 24 && be32(bytes, 16) <= static_cast<std::uint32_t>(tools::MAX_SIDE) &&
      be32(bytes, 20) <= static_cast<std::uint32_t>(tools::MAX_SIDE) && bytes.size() <= tools::kMaxInlineBytes) {
    return bytes;
  }
  auto fit = tools::inline_image(std::move(bytes), "image/png");
  if (!fit) return std::nullopt;
  return std::move(fit->data);
}

// A frame goes out even when its picture is missing or could not be fitted, so a caption and a
// cursor are not lost with it.
void send(ScreenFeed& feed, std::optional<std::string> picture, std::optional<std::string> action,
          std::optional<std::array<float, 2>> cursor) {
  if (picture) picture = fitted(std::move(*picture));
  // scan_recording gets here with the feed's mutex held, so the sink must not call back into
  // anything that locks that mutex.
  feed.sink(tools::ScreenFrame{std::move(picture), std::move(action), cursor, feed.kind == Where::desktop});
}

// Strings are taken bare, because serialize would put them in quotes; a number such as 3 becomes
// the text 3.
std::string value_text(const bj::value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return bj::serialize(value);
}

bool observation(std::string_view tool) {
  return tool == "get_desktop_state" || tool == "get_window_state" || tool == "zoom";
}

// The name leaves `finished` only once the folder is gone. After a failed deletion it stays, so
// the next scan retries the deletion instead of showing the turn again. The caller holds the
// feed's mutex.
void remove_turn(ScreenFeed& feed, int recording, const std::string& name) {
  if (fs::remove_tree_at(recording, name)) feed.finished.erase(name);
}

// The feed is held weakly and locked for one pass at a time, so the task doesn't keep it alive
// through a sleep. The runtime is a copy of its own, since the clock is needed when the feed may
// already be gone.
asio::awaitable<void> recording_poller(std::weak_ptr<ScreenFeed> weak, async::Signal stop, mcp::Runtime runtime) {
  for (;;) {
    co_await async::sleep(*runtime.clock, kScanEvery);
    // Looked at after the sleep: a stopped task lingers for up to 150 ms and then leaves without
    // another scan.
    if (stop.fired()) co_return;
    auto feed = weak.lock();
    if (!feed) co_return;
    scan_recording(*feed);
  }
}

class Hooks final : public mcp::CallObserver {
 public:
  explicit Hooks(std::shared_ptr<ScreenFeed> feed) : feed_(std::move(feed)) {}

  asio::awaitable<void> connected(std::shared_ptr<mcp::McpClient> client) override {
    co_await record_action(feed_, std::move(client));
  }

  // An observation waits until 250 ms have passed since the last action, while any other tool only
  // stamps the time. With an action stamped 100 ms ago, the observation sleeps for 150 ms.
  asio::awaitable<void> before_call(std::shared_ptr<mcp::McpClient>, const std::string& tool, const bj::value&,
                                    const tools::ToolContext& context) override {
    auto& clock = *feed_->runtime.clock;
    if (observation(tool)) {
      // Another call may stamp a newer action during the sleep, so the wait is worked out again
      // until nothing is missing.
      for (;;) {
        std::optional<time::Clock::Duration> missing;
        {
          std::lock_guard lock(mutex_);
          if (last_action_ && clock.now() - *last_action_ < kSettle) missing = kSettle - (clock.now() - *last_action_);
        }
        if (!missing || context.abort.fired()) break;
        // The sleep ends early when the call is cancelled.
        (void)co_await mcp::wait_signal_for(feed_->runtime, context.abort,
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(*missing));
      }
    } else {
      std::lock_guard lock(mutex_);
      last_action_ = clock.now();
    }
    // Counted after the wait, so an observation that is held back does not start the scan task
    // yet. The note_call in after_call takes this count back.
    note_call(feed_, true);
  }

  void after_call(const std::string& tool, const bj::object* result) override {
    if (!observation(tool)) {
      std::lock_guard lock(mutex_);
      // Stamped a second time at the end: an action that ran for 2 s would otherwise leave no
      // settling time before the next picture.
      last_action_ = feed_->runtime.clock->now();
    }
    // `zoom` is an observation too, but its picture is not passed on to the thread.
    if (result && (tool == "get_desktop_state" || tool == "get_window_state")) {
      if (auto picture = result_picture(*result)) {
        if (auto fresh = fresh_frame(*feed_->last_frame, std::move(*picture))) {
          send(*feed_, std::move(fresh), std::nullopt, std::nullopt);
        }
      }
    }
    note_call(feed_, false);
  }

 private:
  // Tries the first PNG item of the content, then the file the result names.
  std::optional<std::string> result_picture(const bj::object& result) const {
    if (const auto* content = result.if_contains("content"); content && content->is_array()) {
      for (const auto& item : content->as_array()) {
        const auto* object = tools::png_image_content(item);
        if (!object) continue;
        // An item without its data as text gives way to the file.
        const auto* data = object->if_contains("data");
        if (!data || !data->is_string()) break;
        return text::base64_decode(std::string_view(data->as_string()));
      }
    }
    boost::system::error_code ec;
    const bj::value whole(result);
    const auto* path = whole.find_pointer("/structuredContent/screenshot_file_path", ec);
    if (ec || !path || !path->is_string()) return std::nullopt;
    const std::filesystem::path file(std::string(path->as_string()));
    // A relative path would be resolved against the service's working folder, so it is refused.
    if (!file.is_absolute()) return std::nullopt;
    return complete(fs::read_owned_file(file, writer(*feed_), kMaxFile));
  }

  std::shared_ptr<ScreenFeed> feed_;
  std::mutex mutex_;
  // Empty until the first action, so observations before it don't wait. Guarded by `mutex_`, as
  // calls may overlap.
  std::optional<time::Clock::Instant> last_action_;
};

}  // namespace

// Comparing and storing under one lock lets only one of two equal pictures through when they
// arrive at once. Only the last hash is kept: A, A, B, A comes out as A, B, A.
std::optional<std::string> fresh_frame(LastFrame& last, std::string bytes) {
  const auto hash = digest::siphash13(bytes);
  std::lock_guard lock(last.mutex);
  if (last.hash == hash) return std::nullopt;
  last.hash = hash;
  return bytes;
}

// The end chunk carries no data, so its type and check value are the same eight bytes in every
// PNG, and a file still being written lacks them. The size rule also makes bytes 16 to 23, the
// width and height, readable in whatever passes.
bool complete_png(std::string_view bytes) {
  return bytes.size() > 24 && bytes.substr(bytes.size() - 8) == std::string_view("IEND\xAE\x42\x60\x82", 8);
}

// Counts code points and copies them whole, so a cut never splits a UTF-8 sequence. The cut is
// decided when a 49th character turns up: 48 letters stay as they are, 49 become 48 and the
// ellipsis.
std::string shorten_caption_value(std::string_view value) {
  std::string out;
  std::size_t chars = 0;
  bool cut = false;
  bool in_white = false;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t start = i;
    const auto c = text::next_code_point(value, i);
    if (text::is_white_space(c)) {
      if (in_white) continue;
      in_white = true;
      if (chars == kCaptionChars) {
        cut = true;
        break;
      }
      out += ' ';
      ++chars;
      continue;
    }
    in_white = false;
    if (chars == kCaptionChars) {
      cut = true;
      break;
    }
    out.append(value.substr(start, i - start));
    ++chars;
  }
  if (cut) out += "\u2026";
  return out;
}

// A hotkey with the keys "ctrl" and "c" gives "key ctrl+c". A tool without wording of its own, or
// one whose argument is missing or null, falls back to its name with spaces: "move_cursor" gives
// "move cursor".
std::string caption(const bj::object& action) {
  const auto* tool_value = action.if_contains("tool");
  const std::string tool = tool_value && tool_value->is_string() ? std::string(tool_value->as_string()) : "action";
  const auto* arguments = action.if_contains("arguments");
  const bj::object* args = arguments ? arguments->if_object() : nullptr;
  auto argument = [&](std::string_view name) -> std::optional<std::string> {
    if (!args) return std::nullopt;
    const auto* value = args->if_contains(name);
    if (!value || value->is_null()) return std::nullopt;
    return shorten_caption_value(value_text(*value));
  };
  std::optional<std::string> text;
  if (tool == "hotkey") {
    const auto* keys = args ? args->if_contains("keys") : nullptr;
    if (keys && keys->is_array()) {
      std::string joined;
      for (const auto& key : keys->as_array()) joined += (joined.empty() ? "" : "+") + value_text(key);
      text = "key " + shorten_caption_value(joined);
    }
  } else if (tool == "scroll") {
    if (auto v = argument("direction")) text = "scroll " + *v;
  } else if (tool == "type_text") {
    if (auto v = argument("text")) text = "type \"" + *v + "\"";
  } else if (tool == "press_key") {
    if (auto v = argument("key")) text = "key " + *v;
  } else if (tool == "set_value") {
    if (auto v = argument("value")) text = "set \"" + *v + "\"";
  }
  if (!text) {
    text = tool;
    std::ranges::replace(*text, '_', ' ');
  }
  const auto* failed = action.if_contains("result_error");
  if (failed && failed->is_bool() && failed->as_bool()) *text += " (failed)";
  return *text;
}

asio::awaitable<void> record_action(std::shared_ptr<ScreenFeed> feed, std::shared_ptr<mcp::McpClient> client) {
  std::filesystem::path folder;
  {
    std::lock_guard lock(feed->mutex);
    ++feed->recordings;
    const std::string name = std::to_string(feed->recordings);
    // Both sets hold turn names of one recording; kept, they would make a turn of the same name in
    // the new one count as shown.
    feed->shown_before.clear();
    feed->finished.clear();
    auto made = owned_folder(feed->folder.get(), kScreenRecording, feed->owner);
    if (made) {
      (void)fs::remove_tree_at(made->get(), name);
      // `made` moves from the outer folder to the inner one: the new descriptor is opened through
      // the old before the assignment closes that.
      made = owned_folder(made->get(), name, feed->owner);
    }
    if (!made) {
      log::warn(kTarget, "computer: no directory to record into: " + made.error().message);
      co_return;
    }
    folder = feed->root / name;
    // Set before the driver is asked to record, so a scan can find the first turn as soon as it is
    // written.
    feed->current = name;
  }
  bj::object args;
  args["output_dir"] = text::lossy_utf8(folder.string());
  args["include_accessibility_tree"] = false;
  // Nothing fires this signal, which leaves the client's time limit as the bound passed with the
  // call.
  async::Signal never;
  auto result = co_await mcp::request_tool_call(*client, "start_recording", bj::value(std::move(args)),
                                                client->time_limit(), never);
  if (!result) {
    log::warn(kTarget, "computer: start_recording failed: " + mcp::mcp_error_text(result.error()));
  } else if (const auto* error = result->if_contains("isError"); error && error->is_bool() && error->as_bool()) {
    // A tool that fails still answers with a result, so a request that went through doesn't yet
    // mean that recording began.
    log::warn(kTarget, "computer: start_recording failed: " + bj::serialize(*result));
  }
}

// The lock is held for the whole pass, so the polling task and the last scan in note_call can't
// both show one turn. Until a turn has its evidence.json only before.png is shown, once; after
// that come after.png, the caption and the click point, and the turn is deleted.
void scan_recording(ScreenFeed& feed) {
  std::lock_guard lock(feed.mutex);
  if (!feed.current) return;
  auto opened = fs::open_beneath(feed.folder.get(), kScreenRecording, O_RDONLY | O_DIRECTORY);
  if (opened) opened = fs::open_beneath(opened->get(), *feed.current, O_RDONLY | O_DIRECTORY);
  auto listed = opened ? fs::names_at(opened->get()) : std::unexpected(opened.error());
  if (!listed) {
    log::warn(kTarget, "computer: reading the recording failed: " + std::string(std::strerror(listed.error())));
    return;
  }
  const int recording = opened->get();
  std::vector<std::string> names;
  for (auto& name : *listed) {
    if (name.size() >= 5 && name.starts_with("turn-") && text::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  for (const auto& name : names) {
    // Already handled, but its deletion failed then.
    if (feed.finished.contains(name)) {
      remove_turn(feed, recording, name);
      continue;
    }
    auto turn = fs::open_beneath(recording, name, O_PATH | O_DIRECTORY);
    if (!turn) continue;
    struct stat evidence {};
    if (::fstatat(turn->get(), "evidence.json", &evidence, AT_SYMLINK_NOFOLLOW) != 0) {
      if (feed.shown_before.contains(name)) continue;
      auto before = read_png(feed, turn->get(), "before.png");
      // Missing or incomplete so far: the name stays out of `shown_before`, so the next pass tries
      // again.
      if (!before) continue;
      feed.shown_before.insert(name);
      if (auto fresh = fresh_frame(*feed.last_frame, std::move(*before))) {
        send(feed, std::move(fresh), std::nullopt, std::nullopt);
      }
      continue;
    }
    // Marked before the reading below, so a turn with a bad action.json or a failed deletion is
    // still handled only once.
    feed.finished.insert(name);
    feed.shown_before.erase(name);
    auto text = fs::read_owned_file_beneath(turn->get(), "action.json", writer(feed), kMaxFile);
    boost::system::error_code parse_error;
    bj::value action = text ? bj::parse(*text, parse_error) : bj::value();
    if (!text || parse_error || !action.is_object()) {
      log::warn(kTarget, "computer: reading " + name + " of the recording failed: action.json: " +
                             (!text ? std::string(std::strerror(text.error()))
                                    : parse_error ? parse_error.message() : std::string("not an object")));
      remove_turn(feed, recording, name);
      continue;
    }
    const auto& object = action.as_object();
    std::optional<std::array<float, 2>> cursor;
    const auto* failed = object.if_contains("result_error");
    const bool failed_action = failed && failed->is_bool() && failed->as_bool();
    const auto* point = object.if_contains("click_point");
    if (!failed_action && point && point->is_object()) {
      const auto* x = point->as_object().if_contains("x");
      const auto* y = point->as_object().if_contains("y");
      if (x && y && x->is_number() && y->is_number()) {
        const auto* image = object.if_contains("click_point_image");
        const std::string file = image && image->is_string() ? std::string(image->as_string()) : "before.png";
        // Only a file of the turn itself: open_beneath takes one name alone.
        if (auto picture = read_png(feed, turn->get(), file)) {
          const double width = be32(*picture, 16);
          const double height = be32(*picture, 20);
          if (width > 0 && height > 0) {
            // The point is in pixels of that picture and is sent as a share of its size: x = 960
            // in a width of 1920 gives 0.5.
            cursor = std::array<float, 2>{static_cast<float>(x->to_number<double>() / width),
                                          static_cast<float>(y->to_number<double>() / height)};
          }
        }
      }
    }
    std::optional<std::string> picture;
    if (auto after = read_png(feed, turn->get(), "after.png")) picture = fresh_frame(*feed.last_frame, std::move(*after));
    send(feed, std::move(picture), caption(object), cursor);
    remove_turn(feed, recording, name);
  }
}

// Calls may overlap, so only the last end stops the task. With two in flight, the first end finds
// `before` at 2 and returns; the second finds 1 and goes on. An end without a start leaves the
// count at 0 instead of wrapping round.
void note_call(const std::shared_ptr<ScreenFeed>& feed, bool starts) {
  std::optional<async::Signal> stopped;
  {
    std::lock_guard lock(feed->mutex);
    const auto before = feed->in_flight;
    if (starts) {
      ++feed->in_flight;
    } else if (feed->in_flight > 0) {
      --feed->in_flight;
    }
    if (starts || before >= 2) {
      if (!feed->reader) {
        async::Signal stop;
        feed->reader = stop;
        asio::co_spawn(feed->runtime.executor,
                       recording_poller(std::weak_ptr<ScreenFeed>(feed), stop, feed->runtime), asio::detached);
      }
      return;
    }
    stopped = std::exchange(feed->reader, std::nullopt);
  }
  // Done after the lock is released, because scan_recording takes the same mutex. This scan picks
  // up turns written since the task's last pass.
  if (stopped) stopped->fire();
  scan_recording(*feed);
}

// A scan in progress is waited for at the lock, and a later one returns at once because `current`
// is empty. Only then is the folder removed.
void end_screen_feed(ScreenFeed& feed) {
  {
    std::lock_guard lock(feed.mutex);
    if (feed.reader) feed.reader->fire();
    feed.reader.reset();
    feed.current.reset();
  }
  (void)fs::remove_tree_at(feed.folder.get(), kScreenRecording);
}

std::shared_ptr<mcp::CallObserver> screen_hooks(std::shared_ptr<ScreenFeed> feed) {
  return std::make_shared<Hooks>(std::move(feed));
}

}  // namespace velmoran::agent::computer
