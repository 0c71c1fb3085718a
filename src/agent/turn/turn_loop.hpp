#pragma once

// A run of a thread's agent: turns that send the context to the model,
// append its reply, run its tool calls and go on until the model is done,
// the run fails or it is stopped. The loop works on the session's state
// directly; each of its operations on the log or the queues takes the
// state lock for its own duration and none holds it across a wait.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/prompt/project_context.hpp"
#include "agent/proxy/client.hpp"
#include "agent/session/session.hpp"
#include "agent/turn/completion.hpp"
#include "protocol/entry.hpp"

namespace velmoran::agent::turn {

// The compaction settings of agent.toml as they apply to one model: the
// tokens kept free below its context window, and the newest context kept
// word for word when older turns are summarised.
struct CompactionSettings {
  std::uint64_t reserve = 16384;
  std::uint64_t keep_recent = 20000;
};

// A session whose runs the turn loop serves, from its making on.
std::shared_ptr<session::Session> open_session(std::shared_ptr<const session::AgentShared> agent,
                                               session::SessionInit init, prompt::ProjectContext project,
                                               session::MoreTools more = {});

// The body of one run: the turns, and a stop entry when they fail.
boost::asio::awaitable<void> run_task(std::shared_ptr<session::Session> session, async::Signal cancel);
boost::asio::awaitable<Result<void>> run_turns(std::shared_ptr<session::Session> session, async::Signal cancel);

// The session's way to the model, for requests made with the retry policy.
ModelAccess model_access(session::Session& session);
// A copy of the log from the start of the context on.
std::vector<protocol::Entry> context_entries(session::Session& session);

// Stores the local images that the reply's markdown points to as blobs.
boost::asio::awaitable<void> attach_markdown_images(session::Session& session, std::vector<protocol::Block>& content);

// The provider's stream events, live to the thread's clients as they come.
void forward_stream_event(session::Session& session, proxy::StreamEvent event);

}  // namespace velmoran::agent::turn
