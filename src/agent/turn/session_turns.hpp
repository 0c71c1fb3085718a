#pragma once

// The turn loop over a thread's live session: what the loop asks of a
// session, answered by the agent's own Session and the proxy client.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/proxy/client.hpp"
#include "agent/session/session.hpp"
#include "base/signal.hpp"
#include "agent/turn/tool_calls.hpp"
#include "agent/turn/turn_loop.hpp"
#include "base/result.hpp"

namespace velmoran::agent::turn {

struct TurnDeps {
  std::shared_ptr<proxy::ProxyClient> client;
  // The catalogue's record of a model; the proxy client's catalogue unless given.
  std::function<boost::asio::awaitable<proxy::Outcome<proxy::Model>>(std::string model_id)> find_model;
  // The compaction settings for a model, from the agent settings; it may
  // block (it reads them), so it runs on the blocking pool.
  std::function<Result<CompactionSettings>(std::string_view model_id)> compaction_settings =
      [](std::string_view) -> Result<CompactionSettings> { return CompactionSettings{}; };
};

// The session as a reply's tool calls see it.
std::shared_ptr<CallSession> call_session(std::shared_ptr<session::Session> session);

// The body of one run of `session` (what the agent's EngineParts::run does).
boost::asio::awaitable<void> run_session(std::shared_ptr<session::Session> session, async::Signal cancel,
                                         TurnDeps deps);

}  // namespace velmoran::agent::turn
