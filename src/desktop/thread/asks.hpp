#pragma once

// The open thread's ask panel, as a model of its own: the agent's questions
// that wait for the user, each with its answer inputs, their choices and
// answers, and the panel's view. Its controls reach the root through
// AskHooks, by ask id; an unknown or sent ask changes nothing.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/shared_state.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "ui/element.hpp"

namespace velmoran::desktop::thread {

// The panel's controls: the next question or the answer, a typed answer
// clearing a single choice, the questions put into the composer, the ask
// answered or dismissed, a question shown, an option chosen or unchosen.
struct AskHooks {
  std::function<void(const std::string& ask, ui::Window*, ui::App&)> advance;
  std::function<void(const std::string& ask, std::size_t question, ui::App&)> clear_choices;
  std::function<void(const std::string& ask, ui::Window&, ui::App&)> insert;
  std::function<void(const std::string& ask, bool submit, ui::Window&, ui::App&)> finish;
  std::function<void(const std::string& ask, std::size_t question, ui::Window&, ui::App&)> go_to;
  std::function<void(const std::string& ask, std::size_t question, std::size_t option, ui::Window&, ui::App&)> toggle;
};

class ThreadAsks {
 public:
  void set_hooks(AskHooks hooks) { hooks_ = std::make_shared<const AskHooks>(std::move(hooks)); }

  // The pane's asks follow the summary's, each new one with its answer inputs.
  void sync(ThreadPane& pane, const protocol::ThreadSummary* summary, ui::App& app);
  static AskState* find(ThreadPane& pane, const std::string& id);
  // The answers of every question: chosen options in their order, then the typed answer.
  static std::vector<std::vector<std::string>> collect_ask_answers(const AskState& state, ui::App& app);
  // The next unanswered question after q, wrapping, at most count − 1 looked at.
  static std::optional<std::size_t> next_unanswered(const std::vector<std::vector<std::string>>& answers,
                                                    std::size_t q);
  // An option chosen or unchosen (a single choice drops the typed answer); whether it changed.
  static bool toggle_choice(ThreadPane& pane, const std::string& ask, std::size_t question, std::size_t option,
                            ui::Window* window, ui::App& app);
  static bool clear_choices(ThreadPane& pane, const std::string& ask, std::size_t question);
  // The question shown; whether its answer input took the focus; none without the ask.
  static std::optional<bool> show_ask_question(ThreadPane& pane, const std::string& ask, std::size_t question,
                                            ui::Window* window, ui::App& app);
  // The ask answered (submit) or dismissed, echoed until the host records
  // it: the answer to send as request `request_id`; none without the ask.
  static std::optional<protocol::request::Answer> finish(ThreadPane& pane, const std::string& ask, bool submit,
                                                         std::uint64_t request_id, ui::App& app);
  // The host dropped before it could record the answers: the asks take one again.
  static void reopen(ThreadPane& pane);
  [[nodiscard]] ui::AnyElement render_ask_panel(const AskState& state, std::size_t more, ui::App& app) const;

 private:
  // One answer input per question that takes a typed answer, none for the others.
  std::vector<std::optional<ui::Entity<input::TextInput>>> make_answer_inputs(const std::string& ask,
                                                                              const std::vector<protocol::Question>& questions,
                                                                              std::vector<ui::Subscription>& subscriptions,
                                                                              ui::App& app) const;
  // The compact row of question q: above the card at depth 0, below it by its place there.
  [[nodiscard]] ui::Div render_question_row(const AskState& state, const std::vector<std::vector<std::string>>& answers,
                                            std::size_t q, std::size_t depth) const;
  // The row of option j of question q.
  [[nodiscard]] ui::Div render_choice_row(const AskState& state, std::size_t q, std::size_t j) const;

  std::shared_ptr<const AskHooks> hooks_ = std::make_shared<const AskHooks>();
};

}  // namespace velmoran::desktop::thread
