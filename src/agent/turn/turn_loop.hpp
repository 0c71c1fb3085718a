#pragma once

// A run of a thread's agent: turns that send the context to the model,
// append its reply, run its tool calls and go on until the model is done,
// the run fails or it is stopped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt/system_prompt.hpp"
#include "agent/proxy/client.hpp"
#include "agent/turn/completion.hpp"
#include "agent/turn/tool_calls.hpp"
#include "protocol/entry.hpp"

namespace velmoran::agent::turn {

// The compaction settings of agent.toml as they apply to one model: the
// tokens kept free below its context window, and the newest context kept
// word for word when older turns are summarised.
struct CompactionSettings {
  std::uint64_t reserve = 16384;
  std::uint64_t keep_recent = 20000;
};

struct ModelChoice {
  std::string model_id;  // empty when the thread has none
  std::optional<std::string> effort;
};

// What a run needs of its session beyond its tool calls. The operations
// that touch the log or the queues take the session's state lock for their
// own duration; none holds a lock across a wait.
class TurnSession : public CallSession {
 public:
  [[nodiscard]] virtual std::string thread_id() const = 0;
  [[nodiscard]] virtual std::filesystem::path working_directory() const = 0;
  [[nodiscard]] virtual const prompt::ProjectContext& project() const = 0;
  [[nodiscard]] virtual bool feature_enabled(std::string_view name) const = 0;

  // The queues and the log.
  virtual void take_steering() = 0;
  // True when the run has ended because nothing waits.
  virtual bool next_follow_up() = 0;
  virtual void end_run() = 0;
  virtual void append_stop_entry(std::optional<std::string> text) = 0;
  virtual void record_compaction(protocol::body::Compaction compaction) = 0;
  virtual void push_entry(protocol::Body body) = 0;
  // A copy of the log from the start of the context on.
  virtual std::vector<protocol::Entry> context_entries() = 0;
  virtual ModelChoice model_choice() = 0;

  // The model and the settings.
  virtual boost::asio::awaitable<proxy::Outcome<proxy::Model>> find_model(std::string model_id) = 0;
  // Read afresh from agent.toml for every turn.
  virtual boost::asio::awaitable<Result<CompactionSettings>> compaction_settings(std::string model_id) = 0;
  virtual bool server_compaction_refused(std::string_view model_id) = 0;
  virtual void refuse_server_compaction(std::string model_id) = 0;
  virtual std::vector<tools::ToolDefinition> session_tools(bool with_codemode) = 0;
  virtual std::vector<prompt::CodemodeServer> codemode_servers() = 0;
  virtual boost::asio::awaitable<std::optional<proxy::ImagePart>> image_data(std::string blob_id) = 0;
  virtual boost::asio::awaitable<proxy::ModelReply> send_model_request(const proxy::ModelRequest& request,
                                                                       const proxy::EventSink& sink,
                                                                       async::Signal cancel) = 0;
  // Whether the context was compacted.
  virtual boost::asio::awaitable<bool> compact_context(const proxy::Model& model, const CompactionSettings& settings,
                                                       async::Signal cancel, std::optional<std::string> effort) = 0;
  // Where blocking file work runs, off the io threads.
  virtual boost::asio::any_io_executor blocking_executor() = 0;
};

// The session's way to the model, for requests made with the retry policy.
ModelAccess model_access(TurnSession& session);

boost::asio::awaitable<void> run_task(std::shared_ptr<TurnSession> session, async::Signal cancel);
boost::asio::awaitable<Result<void>> run_turns(std::shared_ptr<TurnSession> session, async::Signal cancel);

// Stores the local images that the reply's markdown points to as blobs.
boost::asio::awaitable<void> attach_markdown_images(TurnSession& session, std::vector<protocol::Block>& content);

protocol::Event stream_event(proxy::StreamEvent event);

}  // namespace velmoran::agent::turn
