#pragma once

// A screen's live feed into its thread: the driver records every action
// into numbered folders under the screen's "recording" folder, and while
// the screen's tools are called the feed scans them every 150 ms, turns
// each turn into frames (the picture before, then the picture after with
// a caption and the click point) and deletes each turn once shown. The
// call hooks also pass the pictures the observation tools return, hold an
// observation back a moment after an action so the app has drawn, and drop
// a picture equal to the last one the thread was sent.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/computer/driver.hpp"
#include "agent/mcp/servers.hpp"
#include "agent/tools/session.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::computer {

// The hash of the last frame any screen of a thread sent.
struct LastFrame {
  std::mutex mutex;
  std::optional<std::uint64_t> hash;
};

using FrameSink = std::function<void(tools::ScreenFrame)>;

// The recording lives in the folder "recording" of a screen's folder, which
// the service opened itself: when the driver runs as the screen's user, that
// user owns what is in it, so the feed reaches it through that descriptor
// only, reads regular files of that user alone, and removes through
// descriptors.
struct ScreenFeed {
  ScreenFeed(std::filesystem::path folder, proc::Fd opened, std::optional<platform::UserIds> owner,
             std::shared_ptr<LastFrame> last_frame, FrameSink sink, Where kind, mcp::Runtime runtime)
      : root(folder / "recording"),
        folder(std::move(opened)),
        owner(owner),
        last_frame(std::move(last_frame)),
        sink(std::move(sink)),
        kind(kind),
        runtime(std::move(runtime)) {}

  const std::filesystem::path root;
  const proc::Fd folder;                         // the folder holding `root`
  const std::optional<platform::UserIds> owner;  // who writes the recording, when not the service's user
  const std::shared_ptr<LastFrame> last_frame;   // compared by SipHash-1-3
  const FrameSink sink;
  const Where kind;
  const mcp::Runtime runtime;

  std::mutex mutex;  // before last_frame's
  std::optional<std::string> current;  // the name of the recording in progress, in `root`
  std::set<std::string> shown_before;
  std::set<std::string> finished;
  std::uint32_t recordings = 0;
  std::uint32_t in_flight = 0;
  std::optional<async::Signal> reader;  // fires to stop the scan task
};

// The bytes when they differ from the last frame sent, which they become.
std::optional<std::string> fresh_frame(LastFrame& last, std::string bytes);

// More than 24 bytes ending in the end chunk's type and check value.
bool complete_png(std::string_view bytes);

// Runs of white space as one space; more than 48 characters cut to 48 and "…".
std::string shorten_caption_value(std::string_view value);
// The caption of a finished turn's action.json.
std::string caption(const boost::json::object& action);

// Starts recording number n+1 in a fresh folder and asks the driver to
// record into it. Failures are only logged.
boost::asio::awaitable<void> record_action(std::shared_ptr<ScreenFeed> feed, std::shared_ptr<mcp::McpClient> client);
// One pass over the current recording.
void scan_recording(ScreenFeed& feed);
// A driver call starts (true) or ends: the scan task runs while any is in flight.
void note_call(const std::shared_ptr<ScreenFeed>& feed, bool starts);
// Stops the scan task and deletes the recording folder.
void end_screen_feed(ScreenFeed& feed);

// The feed's hooks on its driver server.
std::shared_ptr<mcp::CallObserver> screen_hooks(std::shared_ptr<ScreenFeed> feed);

}  // namespace velmoran::agent::computer
