/*
 * Keeps the table of running sign-ins and carries messages between each sign-in and its client.
 * enter files a sign-in under its key and returns a relay for its steps together with a cancel
 * signal; leave takes it out again. While the relay waits for a pasted address, its one-shot sits
 * in the table entry, where an answer, a cancel, a newer prompt or the end of the sign-in takes it
 * out and completes it. One mutex guards the table, and one-shots are taken out under it but
 * completed after its release.
 */
#include "service/dispatch/sign_ins.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

#include "base/log.hpp"
#include "protocol/server_message.hpp"

namespace velmoran::service {

namespace {
constexpr std::string_view kMcpTarget = "velmoran_service::mcp";
}  // namespace

// One sign-in's steps, pushed to the client that started it; steps for a
// client that has gone are dropped.
class LoginRegistry::SignInRelay final : public agent::mcp::SignInSteps {
 public:
  SignInRelay(std::shared_ptr<LoginRegistry> table, Key key, ClientPush push)
      : table_(std::move(table)), key_(key), push_(std::move(push)) {}

  void show_auth_url(std::string_view url) override { send(protocol::login_step::AuthUrl{std::string(url)}); }
  void show_progress(std::string_view text) override { send(protocol::login_step::Progress{std::string(text)}); }

  // Asks the client for the address the browser ended up on; none when no
  // answer will come.
  boost::asio::awaitable<std::optional<std::string>> ask_for_address() override {
    auto ex = co_await boost::asio::this_coro::executor;
    async::Oneshot<std::string> answer(ex);
    bool running = false;
    std::optional<async::Oneshot<std::string>> superseded;
    {
      std::lock_guard lock(table_->mutex_);
      auto it = table_->running_.find(key_);
      if (it != table_->running_.end()) {
        running = true;
        // The table gets a copy of answer that shares its state with the one awaited below, so a
        // send or close through the entry ends that wait.
        superseded = std::exchange(it->second.prompt, answer);
      }
    }
    if (!running) co_return std::nullopt;
    if (superseded) superseded->close();

    // The one-shot is already in the table when the prompt goes out, so even an immediate answer
    // finds it. The number 1 must match the one answer_mcp_login checks for.
    send(protocol::login_step::Prompt{1, "If the browser can't reach this host, paste the address it ended up on:",
                                      "http://127.0.0.1:\u2026/callback?code=\u2026"});
    std::optional<std::string> value = co_await answer.wait();
    // Sent for an answer and for none alike, so the client can take the prompt down however the
    // wait ended.
    send(protocol::login_step::PromptClosed{1});
    co_return value;
  }

  // Closes a prompt that waits: its ask_for_address ends with none.
  void close_prompt() override {
    std::optional<async::Oneshot<std::string>> prompt;
    {
      std::lock_guard lock(table_->mutex_);
      auto it = table_->running_.find(key_);
      // After leave has run there is no entry, and so no prompt left to close.
      if (it == table_->running_.end()) return;
      prompt = std::exchange(it->second.prompt, std::nullopt);
    }
    if (prompt) prompt->close();
  }

 private:
  void send(protocol::LoginStep step) const {
    push_(protocol::serialize_server_message(protocol::ServerMessage::LoginStep{key_.login, std::move(step)}));
  }

  // Shared ownership keeps the table alive as long as a relay exists; entries hold no relay, so no
  // ownership cycle forms.
  std::shared_ptr<LoginRegistry> table_;
  Key key_;
  ClientPush push_;
};

std::optional<LoginRegistry::Running> LoginRegistry::enter(Key key, ClientPush push) {
  async::Signal token;
  {
    std::lock_guard lock(mutex_);
    // erase uses the early cancel up: this enter is refused, and a later one with the same key
    // goes through.
    if (early_cancels_.erase(key)) return std::nullopt;
    running_.insert_or_assign(key, Entry{std::nullopt, token});
  }
  // The entry and the caller hold copies of one signal, so firing the entry's token shows in
  // Running::cancel. shared_from_this requires the registry to be owned by a shared_ptr.
  return Running{std::make_shared<SignInRelay>(shared_from_this(), key, std::move(push)), token};
}

void LoginRegistry::leave(Key key) {
  std::optional<async::Oneshot<std::string>> prompt;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(key);
    if (it == running_.end()) return;
    // Moved out before the erase destroys the entry; otherwise the waiting ask_for_address could
    // not be closed below.
    prompt = std::move(it->second.prompt);
    running_.erase(it);
  }
  if (prompt) prompt->close();
}

Result<void> LoginRegistry::answer_mcp_login(Key key, std::uint32_t prompt, std::string value) {
  std::optional<async::Oneshot<std::string>> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(key);
    if (it == running_.end()) return fail("no such login");
    if (prompt == 1) pending = std::exchange(it->second.prompt, std::nullopt);
  }
  // A second answer finds no prompt open and is dropped, like one to prompt 2.
  if (pending) pending->send(std::move(value));
  return {};
}

void LoginRegistry::cancel_mcp_login(Key key) {
  std::optional<async::Oneshot<std::string>> prompt;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(key);
    if (it == running_.end()) {
      early_cancels_.insert(key);
      return;
    }
    // The entry stays in the table after a cancel; leave is what removes it.
    it->second.token.fire();
    prompt = std::exchange(it->second.prompt, std::nullopt);
  }
  // A cancelled sign-in waiting for a pasted address stops waiting now.
  if (prompt) prompt->close();
}

void LoginRegistry::cancel_client_logins(std::uint64_t client) {
  std::vector<async::Oneshot<std::string>> prompts;
  std::size_t cancelled = 0;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(early_cancels_, [&](const Key& k) { return k.client == client; });
    // Keys sort by client, then login, so one client's sign-ins are adjacent. With keys (2,9),
    // (3,4), (3,9) and (4,1), client 3 starts at (3,4) and stops at (4,1).
    for (auto it = running_.lower_bound(Key{client, 0}); it != running_.end() && it->first.client == client; ++it) {
      it->second.token.fire();
      if (auto p = std::exchange(it->second.prompt, std::nullopt)) prompts.push_back(std::move(*p));
      ++cancelled;
    }
  }
  // The sign-ins are counted under the lock and logged here, one line each, so logging doesn't
  // hold up other users of the table.
  for (std::size_t i = 0; i < cancelled; ++i) log::info(kMcpTarget, "login cancelled: its client left");
  for (auto& p : prompts) p.close();
}

}  // namespace velmoran::service
