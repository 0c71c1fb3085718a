#pragma once

// What the agent engine needs from the service around it (AgentHost): the
// only way the engine reaches the service.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/update.hpp"
#include "agent/tools/tool.hpp"
#include "base/result.hpp"

namespace velmoran::agent::session {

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
  virtual std::optional<Blob> fetch_blob(std::string_view blob_id) = 0;
  // Whether a child thread of this one runs or has background jobs running;
  // an error when the host cannot tell.
  virtual Result<bool> has_busy_children(std::string_view thread_id) = 0;
  virtual std::vector<std::shared_ptr<tools::Tool>> thread_extra_tools(std::string_view thread_id) = 0;
};

}  // namespace velmoran::agent::session
