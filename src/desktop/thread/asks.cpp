// The ask panel: the open thread's first pending ask, one question at a
// time, its choices and typed answers, and the answer sent or dismissed.

#include "desktop/thread/asks.hpp"

#include <utility>

#include "base/text.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "ui/div.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::thread {

namespace {

using ui::div;
using ui::rems;
using widgets::rem_px;
using widgets::spx;

// The typed answer of a question, trimmed; none when empty or absent.
std::optional<std::string> custom_answer(const AskState& s, std::size_t q, ui::App& app) {
  // An empty slot in inputs marks a question that takes no typed answer, so both the range and the
  // slot are checked before the input is read.
  if (q >= s.inputs.size() || !s.inputs[q]) return std::nullopt;
  const std::string_view text = text::trim(app.read(*s.inputs[q]).text());
  if (text.empty()) return std::nullopt;
  // The result is a copy of its own, so it doesn't depend on the input's text, which the trimmed
  // view may still point into.
  return std::string(text);
}

}  // namespace

// Searches forward from the question after q and wraps to the start. With three questions and q =
// 1 it tries 2, then 0. An empty inner list is what counts as unanswered.
std::optional<std::size_t> ThreadAsks::next_unanswered(const std::vector<std::vector<std::string>>& answers,
                                                       std::size_t q) {
  const std::size_t n = answers.size();
  if (n < 2) return std::nullopt;
  // k stops at n - 1, so q itself is never returned, even when it is the one question still
  // unanswered.
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t i = (q + k) % n;
    if (answers[i].empty()) return i;
  }
  return std::nullopt;
}

namespace {

// An option's marker: a circle for a single choice, a square for several.
ui::Div choice_marker(bool multi, bool chosen) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div m;
  m.size(spx(11)).flex_shrink_0().border(1);
  if (multi) m.rounded(2);
  else m.rounded_full();
  if (chosen) m.border_color(theme.accent_line).bg(theme.accent_line);
  else m.border_color(theme.fg_2);
  return m;
}

// The look of an option's row and of the free answer's.
ui::Div choice_row(std::string id, bool chosen, ui::Div marker) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div row;
  // The height is a minimum, not fixed, so a long option can make its row taller.
  row.id(std::move(id))
      .w_full()
      .min_h(spx(26))
      .padding_x(rems(0.5f))
      .padding_y(rems(0.25f))
      .flex_row()
      .items_center()
      .gap(rems(0.5f))
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .text_size(spx(12))
      .text_color(chosen ? theme.fg : theme.fg_1)
      .child(std::move(marker));
  return row;
}

}  // namespace

// Sent asks are treated as not found, so toggling, clearing, paging and finishing all do nothing
// once an answer is out, until reopen resets the flag. The pointer leads into p.asks and must not
// be kept across sync, which replaces that vector.
AskState* ThreadAsks::find(ThreadPane& p, const std::string& id) {
  const auto it = std::ranges::find(p.asks, id, &AskState::id);
  return it == p.asks.end() || it->sent ? nullptr : &*it;
}

// Returns one slot per question, in the same order, so an index into questions also works here. A
// question gets an input when it allows a custom answer or has no options at all, since otherwise
// it couldn't be answered. The handlers hold the ask's id rather than a pointer to its state,
// because sync moves the states to a new vector.
std::vector<std::optional<ui::Entity<input::TextInput>>> ThreadAsks::make_answer_inputs(
    const std::string& ask, const std::vector<protocol::Question>& questions,
    std::vector<ui::Subscription>& subscriptions, ui::App& app) const {
  std::vector<std::optional<ui::Entity<input::TextInput>>> inputs;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    const auto& question = questions[q];
    if (!question.allow_custom && !question.options.empty()) {
      // The empty slot keeps the later inputs aligned with their questions.
      inputs.emplace_back();
      continue;
    }
    const std::string placeholder = question.options.empty() ? "Your answer" : "Something else";
    auto input = app.new_entity<input::TextInput>(
        [&](ui::Context<input::TextInput>& c) { return input::TextInput::make(placeholder, true, c); });
    subscriptions.push_back(app.subscribe<input::SubmitEvent>(
        input, [hooks = hooks_, id = ask](const ui::Entity<input::TextInput>& from, const input::SubmitEvent&,
                                          ui::App& a) {
          // The window the keys came from, so the next question's input can take them.
          ui::Window* typed_in = nullptr;
          for (const ui::WindowHandle handle : a.windows()) {
            ui::Window* w = a.window(handle);
            if (w && a.read(from).focus_handle().is_focused(*w)) typed_in = w;
          }
          // typed_in stays null when no window has this input focused, so the receiver must accept
          // a null window.
          hooks->advance(id, typed_in, a);
        }));
    // In a single choice question typed text and a chosen option exclude each other, so typing
    // drops the choice. With several choices allowed, both count and no handler is needed.
    if (!question.multi) {
      subscriptions.push_back(app.subscribe<input::Edited>(
          input, [hooks = hooks_, id = ask, q](const ui::Entity<input::TextInput>& from, const input::Edited&,
                                               ui::App& a) {
            // Blank text must not clear anything: toggle_choice empties the input when an option
            // is picked, and that option has to stay chosen.
            if (!text::is_blank(a.read(from).text())) hooks->clear_choices(id, q, a);
          }));
    }
    inputs.emplace_back(std::move(input));
  }
  return inputs;
}

// Rebuilds the pane's asks in the summary's order, matching by id. Asks that are no longer in the
// summary are dropped, and a null summary drops them all.
void ThreadAsks::sync(ThreadPane& pane, const protocol::ThreadSummary* summary, ui::App& app) {
  ThreadPane* p = &pane;
  std::vector<AskState> next;
  for (const auto& ask : summary ? summary->asks : std::vector<protocol::Ask>{}) {
    if (auto it = std::ranges::find(p->asks, ask.id, &AskState::id); it != p->asks.end()) {
      // A known ask is moved over whole, so its choices, typed text, page and sent flag survive
      // the update. Its questions are not read again from the summary.
      next.push_back(std::move(*it));
      continue;
    }
    AskState s;
    s.id = ask.id;
    s.questions = ask.questions;
    // One set of chosen option indexes per question. toggle_choice indexes chosen by question
    // without a check of its own and relies on this size.
    s.chosen.resize(ask.questions.size());
    // The subscriptions are stored in the ask's own state, beside the inputs they listen to, and
    // move along with it.
    s.inputs = make_answer_inputs(ask.id, ask.questions, s.subscriptions, app);
    next.push_back(std::move(s));
  }
  p->asks = std::move(next);
}

// Gives one list per question: the chosen options in the order the question lists them, not the
// order of the clicks, then the typed answer. With options A, B, C, picking C, then A, and typing
// D gives A, C, D. An unanswered question keeps an empty list, which next_unanswered and the panel
// rely on.
std::vector<std::vector<std::string>> ThreadAsks::collect_ask_answers(const AskState& s, ui::App& app) {
  std::vector<std::vector<std::string>> out(s.questions.size());
  for (std::size_t q = 0; q < s.questions.size(); ++q) {
    for (std::size_t j = 0; j < s.questions[q].options.size(); ++j) {
      if (q < s.chosen.size() && s.chosen[q].contains(j)) out[q].push_back(s.questions[q].options[j]);
    }
    if (q < s.inputs.size() && s.inputs[q]) {
      if (auto custom = custom_answer(s, q, app)) out[q].push_back(std::move(*custom));
    }
  }
  return out;
}

// Returns false only when the ask is not open or an index is out of range. Taking a choice back
// also returns true, and works for a single choice question too, leaving it unanswered.
bool ThreadAsks::toggle_choice(ThreadPane& pane, const std::string& ask, std::size_t q, std::size_t j,
                               ui::Window* window, ui::App& app) {
  AskState* s = find(pane, ask);
  if (!s || q >= s->questions.size() || j >= s->questions[q].options.size()) return false;
  if (s->chosen[q].contains(j)) {
    s->chosen[q].erase(j);
  } else {
    // A single choice replaces whatever answered the question before, so the other option and the
    // typed text go first, and the new index is inserted last.
    if (!s->questions[q].multi) {
      s->chosen[q].clear();
      if (s->inputs[q]) {
        (void)app.update(*s->inputs[q], [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
          t.set_input_text("", window, c);
        });
      }
    }
    s->chosen[q].insert(j);
  }
  return true;
}

// Returns true for any question of an open ask, even if nothing was chosen in it.
bool ThreadAsks::clear_choices(ThreadPane& pane, const std::string& ask, std::size_t q) {
  AskState* s = find(pane, ask);
  if (!s || q >= s->chosen.size()) return false;
  s->chosen[q].clear();
  return true;
}

// The result has three states: none when the ask is not open or has no questions, false when the
// page changed but no input took the focus, true when the page's input was focused.
std::optional<bool> ThreadAsks::show_ask_question(ThreadPane& pane, const std::string& ask, std::size_t q,
                                               ui::Window* window, ui::App& app) {
  AskState* s = find(pane, ask);
  if (!s || s->questions.empty()) return std::nullopt;
  // A page past the end lands on the last question: q = 7 with three questions gives page 2. The
  // check for no questions must come first, since size() - 1 would wrap around at zero.
  s->page = std::min(q, s->questions.size() - 1);
  if (!window || !s->inputs[s->page]) return false;
  app.read(*s->inputs[s->page]).focus_handle().focus(*window);
  return true;
}

// Marks the ask sent, records an echo of the answer and returns the request for the caller to
// send. A second call for the same ask returns none, because find skips sent asks. Nothing here
// checks that every question has an answer.
std::optional<protocol::request::Answer> ThreadAsks::finish(ThreadPane& p, const std::string& ask, bool submit,
                                                            std::uint64_t request_id, ui::App& app) {
  AskState* s = find(p, ask);
  if (!s) return std::nullopt;
  std::optional<std::vector<std::vector<std::string>>> answers;
  // A dismissal leaves answers unset, which differs from a submitted answer whose lists are empty.
  if (submit) answers = ThreadAsks::collect_ask_answers(*s, app);
  s->sent = true;
  std::string echo = "Dismissed the questions.";
  if (answers) {
    echo.clear();
    // The texts are separated by a blank line, with none before the first.
    for (const auto& text : answer_texts(s->questions, *answers)) echo += (echo.empty() ? "" : "\n\n") + text;
  }
  // The echo is stored under the ask's id, by which reopen and drop_answered_echoes find it again.
  p.ask_echoes.emplace_back(ask, std::move(echo));
  // The bounds start just past the last transcript row: with 10 rows they are 10 and 11.
  if (p.transcript_list) p.transcript_list->remeasure_items(p.transcript.rows.size(), p.transcript.rows.size() + 1);
  // The answers are moved out only here, after the echo has been built from them.
  return protocol::request::Answer{request_id, p.thread_id, ask, std::move(answers), false};
}

// Undoes finish for every sent ask in the pane. finish leaves choices and typed text in place, so
// the ask comes back as the user left it.
void ThreadAsks::reopen(ThreadPane& p) {
  bool reopened = false;
  for (AskState& s : p.asks) {
    // Reads the old flag and resets it in one step; asks that weren't sent are skipped.
    if (!std::exchange(s.sent, false)) continue;
    std::erase_if(p.ask_echoes, [&](const auto& echo) { return echo.first == s.id; });
    reopened = true;
  }
  if (reopened && p.transcript_list) {
    p.transcript_list->remeasure_items(p.transcript.rows.size(), p.transcript.rows.size() + 1);
  }
}

// The one-line form of a question that isn't the open page. depth indents and fades it: depth 2
// gives a margin of 12 scaled pixels and an opacity of 0.7, and hovering brings back full opacity.
ui::Div ThreadAsks::render_question_row(const AskState& s, const std::vector<std::vector<std::string>>& answers,
                                        std::size_t i, std::size_t depth) const {
  const widgets::Theme theme = widgets::current_theme();
  // These are references, but the click handlers capture them by value, so a handler holds its own
  // copies and can outlive the state being drawn.
  const auto& hooks = hooks_;
  const std::string& id = s.id;
  const bool answered = !answers[i].empty();
  ui::Div row;
  row.id("ask/" + id + "/row/" + std::to_string(i))
      .h(spx(24))
      .ml(spx(6.f * float(depth)))
      .padding_x(rems(0.5f))
      .flex_row()
      .items_center()
      .gap(rems(0.5f))
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .bg(theme.hover)
      .opacity(1 - 0.15f * float(depth))
      .text_size(spx(12))
      .hover([line = theme.line](ui::Style& st) {
        st.background = ui::Fill{line};
        st.opacity = 1;
      })
      .on_click([hooks, id, i](const ui::MouseUp&, ui::Window& w, ui::App& a) { hooks->go_to(id, i, w, a); });
  if (answered) row.child(widgets::render_icon("check", theme.done).size(spx(11)));
  else row.child(div().size(spx(11)).flex_shrink_0().rounded_full().border(1).border_color(theme.fg_2));
  // The zero minimum width lets the text shrink below its natural size, so a long question is cut
  // off instead of pushing the answer out.
  row.child(div().min_w(ui::px(0)).truncate().text_color(answered ? theme.fg_1 : theme.fg).child(s.questions[i].text));
  if (answered) {
    std::string joined;
    for (std::size_t k = 0; k < answers[i].size(); ++k) joined += (k ? ", " : "") + answers[i][k];
    // The empty stretching element pushes the answers to the right edge, where they take at most
    // half the row.
    row.child(div().flex_1()).child(div().max_w(ui::relative(0.5f)).flex_shrink_0().truncate().text_color(theme.fg).child(joined));
  }
  return row;
}

// Needs a valid page and option index. The row's id joins ask, page and option, as in
// "ask/ID/0/2", so rows of different questions stay distinct.
ui::Div ThreadAsks::render_choice_row(const AskState& s, std::size_t page, std::size_t j) const {
  const widgets::Theme theme = widgets::current_theme();
  const auto& hooks = hooks_;
  const std::string& id = s.id;
  const protocol::Question& q = s.questions[page];
  const bool chosen = s.chosen[page].contains(j);
  ui::Div row = choice_row("ask/" + id + "/" + std::to_string(page) + "/" + std::to_string(j), chosen,
                           choice_marker(q.multi, chosen));
  row.access({.role = ui::AccessRole::Button, .label = q.options[j], .states = {.checked = chosen}})
      .child(q.options[j])
      .on_click([hooks, id, page, j](const ui::MouseUp&, ui::Window& w, ui::App& a) { hooks->toggle(id, page, j, w, a); });
  return widgets::hover_bg(std::move(row), theme.hover);
}

ui::AnyElement ThreadAsks::render_ask_panel(const AskState& s, std::size_t more, ui::App& app) const {
  const widgets::Theme theme = widgets::current_theme();
  const auto& hooks = hooks_;
  // Collected afresh on each render, typed text included, so the rows, the page's button and its
  // label all follow from the same answers.
  const auto answers = ThreadAsks::collect_ask_answers(s, app);
  const std::string& id = s.id;

  ui::Div header;
  header.flex_row().items_center().gap(rems(0.5f)).mb(rems(0.25f)).text_size(spx(12)).text_color(theme.fg_1)
      .child(widgets::render_icon("message-circle-question", theme.warn))
      .child("The agent asks");
  if (more >= 1) header.child(div().text_color(theme.fg_2).child("· " + std::to_string(more) + " more after this"));
  header.child(div().flex_1());
  ui::Div insert = widgets::icon_label_button("ask-insert/" + id, "corner-down-right", "Insert into composer");
  insert.on_click([hooks, id](const ui::MouseUp&, ui::Window& w, ui::App& a) { hooks->insert(id, w, a); });
  header.child(widgets::with_tooltip(std::move(insert), "Put the questions in the composer to answer in your own message"));
  ui::Div dismiss = widgets::icon_label_button("ask-dismiss/" + id, "x", "Dismiss");
  dismiss.on_click([hooks, id](const ui::MouseUp&, ui::Window& w, ui::App& a) { hooks->finish(id, false, w, a); });
  header.child(std::move(dismiss));

  ui::Div panel;
  panel.id("ask/" + id)
      .w_full()
      .max_w(spx(684))
      .flex_col()
      .gap(rems(0.25f))
      .padding_x(rems(0.75f))
      .pt(rems(0.5f))
      .pb(rems(0.625f))
      .rounded(12)
      .bg(theme.raised)
      .shadow(widgets::shadow_medium())
      .child(std::move(header));
  // A sent ask is still drawn, only faded, for as long as sync keeps it in the pane.
  if (s.sent) panel.opacity(0.5f);
  // An ask without questions has nothing to answer: its header and Dismiss.
  if (s.questions.empty()) return ui::AnyElement(std::move(panel));

  const std::size_t page = std::min(s.page, s.questions.size() - 1);
  // Questions before the open page come above its card, all at depth 0 and so without indent or
  // fading.
  for (std::size_t i = 0; i < page; ++i) panel.child(render_question_row(s, answers, i, 0));

  const protocol::Question& q = s.questions[page];
  ui::Div choices;
  choices.flex_col().gap(rems(0.125f));
  for (std::size_t j = 0; j < q.options.size(); ++j) choices.child(render_choice_row(s, page, j));
  if (s.inputs[page]) {
    // The marker fills only when there is text other than whitespace, the same test that decides
    // whether the typed answer is collected.
    const bool has_custom = custom_answer(s, page, app).has_value();
    ui::Div row = choice_row("ask/" + id + "/" + std::to_string(page) + "/custom", has_custom,
                             choice_marker(q.multi, has_custom));
    row.child(div().flex_1().min_w(ui::px(0)).child(ui::AnyView(*s.inputs[page])))
        .on_click([hooks, id, page](const ui::MouseUp&, ui::Window& w, ui::App& a) { hooks->go_to(id, page, w, a); });
    choices.child(widgets::hover_bg(std::move(row), theme.hover));
  }

  // There is at least one question at this point, so this can't be true merely because the list is
  // empty.
  const bool all_answered = std::ranges::all_of(answers, [](const auto& a) { return !a.empty(); });
  ui::Div bottom;
  bottom.min_h(spx(24)).flex_row().items_center()
      .child(div().text_size(spx(11)).text_color(theme.fg_2).child(std::to_string(page + 1) + " of " +
                                                                    std::to_string(s.questions.size())))
      .child(div().flex_1());
  // No button appears when the open question is the only one left unanswered: with three
  // questions, page 1 open and 0 and 2 answered, next_unanswered finds nothing and all_answered is
  // false. Once that question is answered too, the button shows as Answer.
  if (all_answered || next_unanswered(answers, page)) {
    ui::Div step;
    step.id("ask-next/" + id)
        .access({.role = ui::AccessRole::Button, .label = all_answered ? "Answer" : "Next"})
        .h(spx(24))
        .padding_x(rems(0.625f))
        .flex_row()
        .items_center()
        .gap(rems(0.25f))
        .rounded(rem_px(0.375f))
        .cursor_pointer()
        .text_size(spx(12))
        .font_weight(500)
        .text_color(theme.fg)
        .bg(all_answered ? theme.accent : theme.hover)
        .child(all_answered ? "Answer" : "Next")
        .on_click([hooks, id](const ui::MouseUp&, ui::Window& w, ui::App& a) { hooks->advance(id, &w, a); });
    if (!all_answered) step.child(widgets::render_icon("chevron-right", theme.fg).size(spx(11)));
    bottom.child(widgets::hover_bg(std::move(step), all_answered ? theme.accent_active : theme.line));
  }
  panel.child(div()
                  .flex_col()
                  .gap(rems(0.375f))
                  .padding_x(rems(0.5f))
                  .pt(rems(0.5f))
                  .pb(rems(0.375f))
                  .rounded(rem_px(0.375f))
                  .bg(theme.popup)
                  .border(1)
                  .border_color(theme.line)
                  .child(div().padding_x(rems(0.5f)).text_size(spx(13)).line_height(spx(19)).child(q.text))
                  .child(std::move(choices))
                  .child(std::move(bottom)));
  // Later questions recede step by step below the card: with page 1 of four open, questions 2 and
  // 3 get depths 0 and 1.
  for (std::size_t i = page + 1; i < s.questions.size(); ++i) panel.child(render_question_row(s, answers, i, i - page - 1));
  return ui::AnyElement(std::move(panel));
}

// Removes an echo once the pane's entries hold an answer notice with the same ask id, so the
// answer isn't shown twice. Other echoes stay.
void drop_answered_echoes(ThreadPane& pane) {
  if (pane.ask_echoes.empty()) return;
  std::erase_if(pane.ask_echoes, [&](const auto& echo) {
    return std::ranges::any_of(pane.entries, [&](const protocol::Entry& e) {
      // The answer sits two variants deep, a notice in the entry's body and an answer in the
      // notice, and any other kind of entry ends up as null and doesn't match.
      const auto* notice = std::get_if<protocol::Notice>(&e.body);
      const auto* answer = notice ? std::get_if<protocol::Notice::Answer>(notice) : nullptr;
      return answer && answer->ask_id == echo.first;
    });
  });
}

}  // namespace velmoran::desktop::thread
