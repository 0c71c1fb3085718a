#pragma once

// The composer's outgoing half: the prompt, edit or new thread a send
// makes, the queued messages' actions and the stop button, and the sends a
// host has not answered yet, which go back into their drafts when it
// refuses them or drops first. It works on the composer that owns it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/composer/composer_cx.hpp"
#include "desktop/shell/attachments.hpp"
#include "desktop/shell/thread_pane.hpp"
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
  [[nodiscard]] const std::vector<PendingCreate>& pending_creates() const { return pending_creates_; }
  [[nodiscard]] const std::map<std::uint64_t, SentPrompt>& sent_prompts() const { return sent_prompts_; }
  // Whether the thread's creation is still in flight.
  [[nodiscard]] bool starting(const std::string& host, const std::string& thread_id) const;

  // Exactly one request, or a toast that says why not; the composer keeps
  // its text when refused.
  void send_from_composer(ComposerPane& composer, bool queued, ui::Window* window, ComposerCx& cx);
  void queued_message_action(ComposerPane& composer, thread::PendingMessage message, QueuedAction action,
                             ComposerCx& cx);
  // For the open running thread: abort with the next request id.
  void stop_thread(ComposerPane& composer, ComposerCx& cx);

  // The host's row for a creation: the placeholder's id when it answered
  // one of ours; and an ok or an error answering a prompt, an edit or a creation.
  std::optional<std::string> take_pending_creation(const std::string& host, std::uint64_t reply_to);
  void on_ok(ComposerPane& composer, const std::string& host, std::uint64_t reply_to);
  void on_error(ComposerPane& composer, const std::string& host, std::uint64_t reply_to, ComposerCx& cx);
  // Sends made to a host that dropped before answering go back to their drafts.
  void return_unanswered_sends(ComposerPane& composer, const std::string& host, ComposerCx& cx);
  // The thread the form created is open: its first message shows at its end.
  void created_thread_shown(ComposerPane& composer, const std::string& host, const std::string& thread_id,
                            ui::Window* window, ComposerCx& cx);
  // The open thread's unconfirmed edit goes back into editing, its text as sent.
  void settle_pending_edit(ComposerPane& composer, ComposerCx& cx);

 private:
  void send_prompt(ComposerPane& composer, const std::string& host, const std::string& thread_id, std::string text,
                       std::vector<shell::Attachment> images, protocol::PromptMode mode, ComposerCx& cx);
  void create_thread_now(ComposerPane& composer, const thread::ThreadTarget& target, std::string text,
                         std::vector<shell::Attachment> images, ui::Window* window, ComposerCx& cx);
  void send_edit_now(ComposerPane& composer, std::string text, std::vector<shell::Attachment> images,
                     ui::Window* window, ComposerCx& cx);
  void return_send_to_draft(ComposerPane& composer, PendingCreate creation, ComposerCx& cx);
  void take_back_queued(ComposerPane& composer, SentPrompt prompt, ComposerCx& cx);

  std::vector<PendingCreate> pending_creates_;
  std::map<std::uint64_t, SentPrompt> sent_prompts_;
};

}  // namespace velmoran::desktop::composer
