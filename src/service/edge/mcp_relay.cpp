/*
 * Connects running sign-ins with the clients that asked for them, through a registry keyed by
 * client and login. enter comes before a sign-in runs and leave after it; in between,
 * ask_for_callback stores a prompt in the entry and waits until an answer, a cancel, a newer
 * prompt or leave ends it. Functions that end a prompt take it out of the entry under the
 * registry's mutex and complete it after unlocking, so each prompt is completed by one of them at
 * most.
 */
#include "service/edge/mcp_relay.hpp"

#include "protocol/server_message.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/json.hpp"

namespace velmoran::service::edge {

std::optional<async::Signal> LoginRegistry::enter(LoginKey key) {
  std::lock_guard lock(mutex_);
  // Uses up the early cancel, so it stops one start and not a later one with the same key.
  if (early_cancels_.erase(key)) return std::nullopt;
  async::Signal token;
  running_.insert_or_assign(key, Entry{std::nullopt, token});
  return token;
}

void LoginRegistry::leave(LoginKey key) {
  std::optional<async::Oneshot<std::string>> prompt;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(key);
    if (it == running_.end()) return;
    prompt = std::move(it->second.prompt);
    running_.erase(it);
  }
  // Closed with the mutex free, so whatever this wakes can enter the registry at once.
  if (prompt) prompt->close();
}

void SignInRelay::send_step(protocol::LoginStep step) const {
  client_.send(Lane::reply, protocol::serialize_server_message(
                                protocol::ServerMessage::LoginStep{login_, std::move(step)}));
}

void SignInRelay::send_auth_url(std::string_view url) const {
  send_step(protocol::login_step::AuthUrl{std::string(url)});
}

void SignInRelay::send_progress(std::string_view text) const {
  send_step(protocol::login_step::Progress{std::string(text)});
}

boost::asio::awaitable<std::optional<std::string>> SignInRelay::ask_for_callback() const {
  auto ex = co_await boost::asio::this_coro::executor;
  async::Oneshot<std::string> answer(ex);
  bool running = false;
  std::optional<async::Oneshot<std::string>> superseded;
  {
    LoginRegistry& r = *registry_;
    std::lock_guard lock(r.mutex_);
    auto it = r.running_.find(LoginKey{client_.client(), login_});
    if (it != r.running_.end()) {
      running = true;
      // The entry and this coroutine share the one-shot, so a value sent through the entry ends
      // the wait below. It is stored before the prompt is sent, so even an immediate answer finds
      // it. An earlier prompt still open is displaced and closed, so its wait does not hang.
      superseded = std::exchange(it->second.prompt, answer);
    }
  }
  if (!running) co_return std::nullopt;
  if (superseded) superseded->close();

  send_step(protocol::login_step::Prompt{
      1, "If the browser can't reach this host, paste the address it ended up on:",
      "http://127.0.0.1:\u2026/callback?code=\u2026"});

  std::optional<std::string> value = co_await answer.wait();
  send_step(protocol::login_step::PromptClosed{1});
  co_return value;
}

void SignInRelay::close_prompt() const {
  std::optional<async::Oneshot<std::string>> prompt;
  {
    std::lock_guard lock(registry_->mutex_);
    auto it = registry_->running_.find(LoginKey{client_.client(), login_});
    if (it == registry_->running_.end()) return;
    // Only the prompt goes: the entry stays and its token is not fired, so the sign-in can carry
    // on.
    prompt = std::exchange(it->second.prompt, std::nullopt);
  }
  if (prompt) prompt->close();
}

Result<void> answer_mcp_login(LoginRegistry& registry, std::uint64_t client, std::uint64_t login,
                              std::uint32_t prompt, std::string value) {
  std::optional<async::Oneshot<std::string>> pending;
  {
    std::lock_guard lock(registry.mutex_);
    auto it = registry.running_.find(LoginKey{client, login});
    if (it == registry.running_.end()) return fail("no such login");
    // Prompts are sent with the number 1, so an answer to another number leaves the open prompt in
    // place and still returns success.
    if (prompt == 1) pending = std::exchange(it->second.prompt, std::nullopt);
  }
  // A second answer finds no prompt open and is dropped, like one to prompt 2.
  if (pending) pending->send(std::move(value));
  return {};
}

void cancel_mcp_login(LoginRegistry& registry, std::uint64_t client, std::uint64_t login) {
  const LoginKey key{client, login};
  std::optional<async::Oneshot<std::string>> prompt;
  {
    std::lock_guard lock(registry.mutex_);
    auto it = registry.running_.find(key);
    if (it == registry.running_.end()) {
      // Kept for enter to find. It stays until a sign-in with this key tries to start or the
      // client leaves.
      registry.early_cancels_.insert(key);
      return;
    }
    // Only signals the stop; the entry remains until leave takes it out.
    it->second.token.fire();
    prompt = std::exchange(it->second.prompt, std::nullopt);
  }
  // A cancelled sign-in waiting for a pasted address stops waiting now.
  if (prompt) prompt->close();
}

void cancel_client_logins(LoginRegistry& registry, std::uint64_t client, const LogSink& log) {
  std::vector<async::Oneshot<std::string>> prompts;
  std::size_t cancelled = 0;
  {
    std::lock_guard lock(registry.mutex_);
    std::erase_if(registry.early_cancels_, [&](const LoginKey& k) { return k.client == client; });
    // Keys sort by client, then login, so one client's sign-ins are adjacent. For client 7 with
    // logins 2 and 5, the search from {7, 0} lands on {7, 2}, and the loop stops at the first key
    // of another client.
    for (auto it = registry.running_.lower_bound(LoginKey{client, 0});
         it != registry.running_.end() && it->first.client == client; ++it) {
      it->second.token.fire();
      if (auto p = std::exchange(it->second.prompt, std::nullopt)) prompts.push_back(std::move(*p));
      ++cancelled;
    }
  }
  // Counted under the lock and logged here, so the log sink never runs while the registry is
  // locked.
  for (std::size_t i = 0; i < cancelled; ++i) log(log::Level::info, kMcpTarget, "login cancelled: its client left", {});
  for (auto& p : prompts) p.close();
}

}  // namespace velmoran::service::edge
