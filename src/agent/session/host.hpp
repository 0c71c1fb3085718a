#pragma once

// What the agent engine needs from around it: the service (AgentHost), the
// model provider, and the parts that other modules of the engine
// supply (the turn loop that runs inside a run, image conversion, and the
// closing work of a session's servers and screens).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/update.hpp"
#include "base/signal.hpp"
#include "agent/tools/tool.hpp"
#include "base/result.hpp"

namespace velmoran::agent::session {

class Session;

struct Blob {
  std::string mime;
  std::string bytes;
};

// The service's side; its calls may block (they reach SQLite), so the engine
// makes them off the io threads, except `deliver`, which the forwarding
// thread calls.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  virtual void deliver(const std::string& thread_id, SessionUpdate update) = 0;
  // The new blob's id; empty when storing failed (the host logs that).
  virtual std::string keep_blob(std::string_view mime, std::string_view bytes) = 0;
  virtual std::optional<Blob> get_blob(std::string_view blob_id) = 0;
  // Whether a child thread of this one runs or has background jobs running;
  // an error when the host cannot tell.
  virtual Result<bool> children_running(std::string_view thread_id) = 0;
  virtual std::vector<std::shared_ptr<tools::Tool>> thread_tools(std::string_view thread_id) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Succeeds when the model is known; the error texts are the catalogue's.
  virtual boost::asio::awaitable<Result<void>> find_model(std::string model_id) = 0;
};

struct ConvertedImage {
  std::string mime;
  std::string bytes;
  std::vector<std::string> notes;
};
// A converted image, or the text that replaces a refused one.
using InlineImage = std::expected<ConvertedImage, std::string>;

class EngineParts {
 public:
  virtual ~EngineParts() = default;
  // The body of one run (the turn loop). The run ends when it returns; a
  // run it leaves open, or a fault escaping it, is ended for it.
  virtual boost::asio::awaitable<void> run(std::shared_ptr<Session> session, async::Signal cancel) = 0;
  // Blocking: readies an attached image for the log and the model.
  virtual InlineImage inline_image(std::string bytes, std::string mime) = 0;
  // Shuts a stopped session's servers and screens down.
  virtual boost::asio::awaitable<void> close_session(std::shared_ptr<Session> session) = 0;
  // Shuts the computer tool's screens of a session down.
  virtual boost::asio::awaitable<void> close_screens(std::shared_ptr<Session> session) = 0;
  // The tool that runs scripts over the session's other tools, for a
  // session being made; none in an engine without it.
  virtual std::shared_ptr<tools::Tool> codemode_tool(const std::shared_ptr<Session>&) { return nullptr; }
};

}  // namespace velmoran::agent::session
