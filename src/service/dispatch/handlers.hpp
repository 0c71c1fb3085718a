/*
 * Declares one overload of `handle` per request kind, told apart by the request's type, so the
 * same call fits whichever alternative a ClientMessage holds. Each takes its request by value but
 * the state and the requester by reference; a coroutine's frame keeps just the references, so the
 * caller must keep both alive until the result is in. The result is either a message that carries
 * the request's id or an Error for the caller to turn into a reply.
 */
#pragma once

// The handlers of the requests that this host serves, by request kind.

#include <boost/asio/awaitable.hpp>

#include "agent/session/intake.hpp"
#include "base/result.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "service/dispatch/requester.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service::handlers {

namespace rq = protocol::request;
using Reply = boost::asio::awaitable<Result<protocol::ServerMessage>>;

// Thread reads and setters.
Reply handle(ServiceState& state, rq::ListThreads request, const Requester& requester);
// Answers with the whole log, and has a loaded session put out its queue again, so that a client
// opening the thread sees what is waiting.
Reply handle(ServiceState& state, rq::GetThread request, const Requester& requester);
// The name is trimmed first, and refused when nothing is left of it.
Reply handle(ServiceState& state, rq::RenameThread request, const Requester& requester);
Reply handle(ServiceState& state, rq::SnoozeThread request, const Requester& requester);
Reply handle(ServiceState& state, rq::PinThread request, const Requester& requester);
// The thread must exist, but the entry is not looked up: pinning `e1` in a thread with no entries
// succeeds.
Reply handle(ServiceState& state, rq::PinMessage request, const Requester& requester);
// The mark only moves forward: with 5000 stored, 4000 is answered with Ok but changes and
// broadcasts nothing. An unknown thread is no error either, unlike in the setters above.
Reply handle(ServiceState& state, rq::MarkSeen request, const Requester& requester);
// Stores nothing; the focus goes to every connection as a push. The thread must exist.
Reply handle(ServiceState& state, rq::FocusThread request, const Requester& requester);
// The limit is kept within 1 to 100 and is 20 when the request gives none.
Reply handle(ServiceState& state, rq::SearchThreads request, const Requester& requester);
Reply handle(ServiceState& state, rq::GetBlob request, const Requester& requester);
Reply handle(ServiceState& state, rq::GetScreen request, const Requester& requester);

// Titles from a model.
Reply handle(ServiceState& state, rq::GenerateTitle request, const Requester& requester);
Reply handle(ServiceState& state, rq::RetitleThread request, const Requester& requester);

// The model proxy and what agents spent.
Reply handle(ServiceState& state, rq::ListModels request, const Requester& requester);
Reply handle(ServiceState& state, rq::ListUsage request, const Requester& requester);
Reply handle(ServiceState& state, rq::ListProxy request, const Requester& requester);
Reply handle(ServiceState& state, rq::SetProxy request, const Requester& requester);

// Prompts and the requests on a running thread.
Reply handle(ServiceState& state, rq::Prompt request, const Requester& requester);
Reply handle(ServiceState& state, rq::EditMessage request, const Requester& requester);
Reply handle(ServiceState& state, rq::Answer request, const Requester& requester);
Reply handle(ServiceState& state, rq::Abort request, const Requester& requester);
Reply handle(ServiceState& state, rq::CancelQueued request, const Requester& requester);
Reply handle(ServiceState& state, rq::TakeQueued request, const Requester& requester);
Reply handle(ServiceState& state, rq::SteerQueued request, const Requester& requester);

// The other hosts of hosts.toml.
Reply handle(ServiceState& state, rq::ListHosts request, const Requester& requester);

// Self-update.
Reply handle(ServiceState& state, rq::CheckUpdate request, const Requester& requester);
Reply handle(ServiceState& state, rq::InstallUpdate request, const Requester& requester);

// The MCP server settings.
Reply handle(ServiceState& state, rq::ListMcpServers request, const Requester& requester);
Reply handle(ServiceState& state, rq::CheckMcpServer request, const Requester& requester);
Reply handle(ServiceState& state, rq::SaveMcpServer request, const Requester& requester);
Reply handle(ServiceState& state, rq::RemoveMcpServer request, const Requester& requester);
Reply handle(ServiceState& state, rq::McpLogin request, const Requester& requester);
Reply handle(ServiceState& state, rq::McpLogout request, const Requester& requester);
Reply handle(ServiceState& state, rq::LoginAnswer request, const Requester& requester);
Reply handle(ServiceState& state, rq::LoginCancel request, const Requester& requester);

// The service's part of handing a message to a thread's session: the tool
// list, then the session, which starts, steers or queues it.
boost::asio::awaitable<Result<void>> take_prompt(ServiceState& state, const std::string& thread,
                                                 rq::Prompt message, std::optional<std::string> replace,
                                                 protocol::PromptMode mode);

}  // namespace velmoran::service::handlers
