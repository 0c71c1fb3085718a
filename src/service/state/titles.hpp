#pragma once

// Short thread titles from a small model: the naming request with its time
// limit, the clean-up of the answer, the text a thread is named from, and
// the naming of a thread after a prompt that asks for it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "protocol/request_records.hpp"
#include "protocol/server_message.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// Tried in this order after the settings' own model.
inline constexpr std::string_view kFallbackTitleModels[] = {"claude-haiku-5-5", "gpt-6-luna"};
inline constexpr std::chrono::seconds kTitleLimit{60};

// The built-in instructions for naming a thread from its conversation.
std::string title_system_prompt();

// The title in a model's answer; none when the answer is not usable.
std::optional<std::string> title_reply(std::string_view answer);

// The user's messages (oldest first) and the agent's latest reply as the
// bounded text a thread is named from.
std::string title_source_text(const std::vector<std::string>& user_texts, const std::optional<std::string>& agent);

struct TitleMaterial {
  std::vector<std::string> user_texts;
  std::optional<std::string> agent;
};
// What the current branch of a thread's log offers to name it from.
Result<TitleMaterial> title_material(storage::Store& store, const std::string& thread_id);

// A title for `source` with its model, tokens, cost and time (reply_to 0).
boost::asio::awaitable<Result<protocol::ServerMessage::Title>> generate_title(
    ServiceState& state, protocol::TitleGen settings, std::string source, std::optional<std::string> fallback_model,
    std::chrono::milliseconds limit = kTitleLimit);

// Names the thread from a prompt's text unless the user named it; a
// failure is logged and told to the thread's clients as a warning. Runs on
// its own: nothing waits for it.
void start_auto_title(std::shared_ptr<ServiceState> state, std::string thread_id, protocol::TitleGen settings,
                      std::string text);

}  // namespace velmoran::service
