#pragma once

// What the service needs of the agent engine: its map of loaded sessions and
// what a session is asked to do. The engine reaches the service through
// ServiceHooks (service/state/hooks.hpp).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/entry.hpp"
#include "protocol/notice.hpp"
#include "protocol/prompt_enums.hpp"
#include "protocol/request_records.hpp"

namespace velmoran::service {

// What a session is built from, read from storage in one pass.
struct LoadedThread {
  std::string thread_id;
  std::string cwd;
  std::vector<protocol::Entry> entries;  // the whole log, seq order
  std::vector<std::string> tools;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// A user's message as the session takes it.
struct PromptMessage {
  std::string text;
  std::vector<protocol::ImageAttachment> images;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::vector<std::string>> tools;
};

// A message waiting in a running session's steering or follow-up queue.
struct QueuedMessage {
  std::string text;
  std::vector<protocol::ImageAttachment> images;
};

// One loaded thread. A handle stays usable after the session left the map;
// a stopped session refuses work with "the thread was unloaded".
class EngineSession {
 public:
  virtual ~EngineSession() = default;

  // Picks the model, keeps attached images, then starts a turn (cutting
  // the conversation back to before `replace` for an edit), steers the
  // running one or queues the message, as `mode` says.
  virtual boost::asio::awaitable<Result<void>> take_prompt(PromptMessage message,
                                                          std::optional<std::string> replace,
                                                          protocol::PromptMode mode) = 0;
  // Hands the session a notice of the service's own: taken at once, or
  // when the session is idle; starts a run when it is idle.
  virtual boost::asio::awaitable<Result<void>> resume(protocol::Notice notice, protocol::ReportWhen when) = 0;
  virtual void abort_run() = 0;
  // Out of either queue; none when no queued message has the id.
  virtual std::optional<QueuedMessage> take_queued(const std::string& queued_id) = 0;
  // Removes the first queued message with this text, steering queue first.
  virtual bool cancel_queued_text(const std::string& text) = 0;
  // Moves a follow-up into the steering queue of the running turn.
  virtual bool promote_queued(const std::string& queued_id) = 0;
  // Reports the queues again as an event of the thread.
  virtual void publish_queue() = 0;
};

using SessionPtr = std::shared_ptr<EngineSession>;

// The engine and its session map. Every operation takes the map's lock for
// itself alone.
class Engine {
 public:
  virtual ~Engine() = default;

  [[nodiscard]] virtual SessionPtr find_session(const std::string& thread_id) = 0;
  // The session already in the map for the thread, else a new one built
  // from `loaded` and put there.
  virtual SessionPtr create_session(LoadedThread loaded) = 0;
  // Takes the thread's session out, stops it and starts its close.
  virtual void release_session(const std::string& thread_id) = 0;
  // Takes out every session not busy and idle for `limit` or longer.
  virtual std::vector<std::string> release_idle_sessions(std::chrono::steady_clock::duration limit) = 0;
  // Takes every session out, stops each and calls `done` once all closed.
  virtual void shutdown(std::function<void()> done) = 0;
};

}  // namespace velmoran::service
