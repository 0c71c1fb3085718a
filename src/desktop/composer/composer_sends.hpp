#pragma once

// The composer's outgoing half: the prompt, edit or new thread a send
// makes, the queued messages' actions and the stop button, and the sends a
// host has not answered yet, which go back into their drafts when it
// refuses them or drops first. It works on the root's composer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/composer/composer_hooks.hpp"
#include "desktop/shell/attachments.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/thread/thread_pane.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::composer {

// A prompt sent and not yet answered: it goes back to its thread's draft
// when the host refuses it or the connection drops first.
struct SentPrompt {
  std::string host, thread_id, text;
  std::vector<shell::Attachment> images;
  protocol::PromptMode mode = protocol::PromptMode::prompt;
};

// A thread created from the new-thread form whose host has not answered.
struct PendingCreate {
  protocol::ThreadSummary row;  // the placeholder in the host's list
  std::string host, project_id, text;
  std::vector<shell::Attachment> images;
  std::optional<std::string> base;
  std::uint64_t request_id = 0;
};

// What a queued message's buttons ask of the host.
enum class QueuedAction : std::uint8_t { Take = 0, Steer = 1, Cancel = 2 };

class ComposerSends {
 public:
  // The composer's own, given as it makes its inputs.
  void set_hooks(SharedComposerHooks hooks) { hooks_ = std::move(hooks); }
  [[nodiscard]] const std::vector<PendingCreate>& pending_creates() const { return pending_creates_; }
  [[nodiscard]] const std::map<std::uint64_t, SentPrompt>& sent_prompts() const { return sent_prompts_; }
  // Whether the thread's creation is still in flight.
  [[nodiscard]] bool starting(const std::string& host, const std::string& thread_id) const;

  // Exactly one request, or a toast that says why not; the composer keeps
  // its text when refused.
  void send_from_composer(app::Velmoran& root, bool queued, ui::Window* window, shell::RootCx& cx);
  void queued_message_action(app::Velmoran& root, thread::PendingMessage message, QueuedAction action, shell::RootCx& cx);
  // For the open running thread: abort with the next request id.
  void stop_thread(app::Velmoran& root, shell::RootCx& cx);

  // The host's row for a creation, and an ok or an error answering a
  // prompt, an edit or a creation.
  void on_thread_created(const std::string& host, std::uint64_t reply_to);
  void on_ok(app::Velmoran& root, const std::string& host, std::uint64_t reply_to);
  void on_error(app::Velmoran& root, const std::string& host, std::uint64_t reply_to, shell::RootCx& cx);
  // Sends made to a host that dropped before answering go back to their drafts.
  void return_unanswered_sends(app::Velmoran& root, const std::string& host, shell::RootCx& cx);

 private:
  void send_prompt_now(app::Velmoran& root, const std::string& host, const std::string& thread_id, std::string text,
                       std::vector<shell::Attachment> images, protocol::PromptMode mode, shell::RootCx& cx);
  void create_thread_now(app::Velmoran& root, const thread::ThreadTarget& target, std::string text,
                         std::vector<shell::Attachment> images, ui::Window* window, shell::RootCx& cx);
  void send_edit_now(app::Velmoran& root, std::string text, std::vector<shell::Attachment> images, ui::Window* window,
                     shell::RootCx& cx);
  void return_creation_to_draft(app::Velmoran& root, PendingCreate creation, shell::RootCx& cx);
  void take_back_prompt(app::Velmoran& root, SentPrompt prompt, shell::RootCx& cx);

  SharedComposerHooks hooks_;
  std::vector<PendingCreate> pending_creates_;
  std::map<std::uint64_t, SentPrompt> sent_prompts_;
};

}  // namespace velmoran::desktop::composer
