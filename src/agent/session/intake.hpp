#pragma once

// The session's half of taking a user's message: attachments, the model,
// effort and tools, then the log and a new run, or a queue of the open run.
// Also: waiting until a session may take prompts, and waking a thread with
// a notice.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/session.hpp"
#include "base/result.hpp"
#include "protocol/client_message.hpp"
#include "protocol/prompt_enums.hpp"
#include "protocol/request_records.hpp"

namespace velmoran::agent::session {

// The prompt as the client sent it (its title is the service's half); `mode`
// is the one the service settled on, as a prompt to an idle thread starts a
// run whatever it asked for.
boost::asio::awaitable<Result<void>> take_prompt(std::shared_ptr<Session> session, protocol::request::Prompt args,
                                                 protocol::PromptMode mode, std::optional<std::string> edit);

// Waits until the session may take prompts; fails once it was stopped.
boost::asio::awaitable<Result<void>> live_session(Session& session);

boost::asio::awaitable<Result<void>> resume_thread(std::shared_ptr<Session> session, protocol::Notice notice,
                                                   bool when_idle);

// The file extension for an attachment's claimed type: a short, plain
// subtype only, else "bin", so client text never shapes the path.
std::string attachment_extension(std::string_view mime_type);

// The numbers of the "[image-N]" placeholders of a text, ascending, once each.
std::vector<std::uint32_t> placeholder_numbers(std::string_view text);

}  // namespace velmoran::agent::session
