// The ask panel: the open thread's first pending ask, one question at a
// time, and what answering, dismissing or moving it to the composer does.

#include "base/text.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/app/drafts.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "ui/div.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using ui::rems;
using widgets::rem_px;
using widgets::spx;

// The typed answer of a question, trimmed; none when empty or absent.
std::optional<std::string> custom_answer(const AskState& s, std::size_t q, ui::App& app) {
  // A question that takes no typed text has an empty slot in inputs, so both the index and the
  // slot are checked.
  if (q >= s.inputs.size() || !s.inputs[q]) return std::nullopt;
  const std::string_view text = text::trim(app.read(*s.inputs[q]).text());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The next unanswered question after q, wrapping, at most count − 1 looked at.
std::optional<std::size_t> next_unanswered(const std::vector<std::vector<std::string>>& answers, std::size_t q) {
  const std::size_t n = answers.size();
  if (n < 2) return std::nullopt;
  // With four questions and q = 2 this looks at 3, 0 and 1. The question q itself is never
  // returned, even when it has no answer.
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t i = (q + k) % n;
    if (answers[i].empty()) return i;
  }
  return std::nullopt;
}

// The look of an option's row and of the free answer's.
ui::Div choice_row(std::string id, bool chosen, ui::Div marker) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div row;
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

// Gives null for an ask already sent, which turns late clicks and submits on it into no-ops. The
// pointer leads into the pane's asks vector, so it must not be kept across sync_asks, which
// replaces that vector.
AskState* Velmoran::find_ask(const std::string& id) {
  ThreadPane* p = open_pane();
  if (!p) return nullptr;
  const auto it = std::ranges::find(p->asks, id, &AskState::id);
  return it == p->asks.end() || it->sent ? nullptr : &*it;
}

// Rebuilds the list in the order of the host's summary. An ask already known is matched by id and
// moved over whole, so its choices, typed text, page and sent mark survive; one the summary no
// longer names is dropped along with its subscriptions. Without a host or a summary the list
// becomes empty.
void Velmoran::sync_asks(ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  const HostEntry* host = find_host(p->host);
  const auto* summary = host ? host->threads.find(p->thread_id) : nullptr;
  std::vector<AskState> next;
  for (const auto& ask : summary ? summary->asks : std::vector<protocol::Ask>{}) {
    if (auto it = std::ranges::find(p->asks, ask.id, &AskState::id); it != p->asks.end()) {
      next.push_back(std::move(*it));
      continue;
    }
    AskState s;
    s.id = ask.id;
    s.questions = ask.questions;
    s.chosen.resize(ask.questions.size());
    for (std::size_t q = 0; q < ask.questions.size(); ++q) {
      const auto& question = ask.questions[q];
      // The empty slot keeps inputs the same length as questions and chosen, since all three are
      // indexed by question. A question without options gets an input even if allow_custom is
      // false, as it could not be answered otherwise.
      if (!question.allow_custom && !question.options.empty()) {
        s.inputs.emplace_back();
        continue;
      }
      const std::string placeholder = question.options.empty() ? "Your answer" : "Something else";
      auto input = cx.app().new_entity<input::TextInput>(
          [&](ui::Context<input::TextInput>& c) { return input::TextInput::make(placeholder, true, c); });
      // The handlers capture the ask's id rather than a pointer, because the AskState moves from
      // vector to vector on each sync. Submitting from the field advances the ask without a
      // window.
      s.subscriptions.push_back(cx.subscribe<input::SubmitEvent>(
          input, [id = ask.id](Velmoran& v, const auto&, const input::SubmitEvent&, ui::Context<Velmoran>& c) {
            v.advance_ask(id, nullptr, c);
          }));
      // In a single-choice question typed text and a chosen option exclude each other, so typing
      // clears the choice. Blank text is ignored: toggle_choice empties the field when an option
      // is picked, and that must not undo the pick.
      if (!question.multi) {
        s.subscriptions.push_back(cx.subscribe<input::Edited>(
            input, [id = ask.id, q](Velmoran& v, const ui::Entity<input::TextInput>& from, const input::Edited&,
                                    ui::Context<Velmoran>& c) {
              if (!text::is_blank(c.app().read(from).text())) v.clear_choices(id, q, c);
            }));
      }
      s.inputs.emplace_back(std::move(input));
    }
    next.push_back(std::move(s));
  }
  p->asks = std::move(next);
}

// Gives one list per question, where an empty list means unanswered; advance_ask and the panel
// rely on that. Options come in the question's own order, whatever the order of clicks, and the
// typed text comes last: with options A, B, C, choices C and A and the text "x", the list is A, C,
// x.
std::vector<std::vector<std::string>> Velmoran::ask_answers(const AskState& s, ui::App& app) const {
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

void Velmoran::toggle_choice(const std::string& ask, std::size_t q, std::size_t j, ui::Window* window,
                             ui::Context<Velmoran>& cx) {
  if (AskState* s = find_ask(ask); s && q < s->questions.size() && j < s->questions[q].options.size()) {
    // Indexing chosen and inputs by q needs no check of its own, because sync_asks gives both one
    // slot per question. Clicking a chosen option takes it back, in single-choice questions too,
    // which can leave the question unanswered.
    if (s->chosen[q].contains(j)) {
      s->chosen[q].erase(j);
    } else {
      // The counterpart of the Edited handler in sync_asks: a pick in a single-choice question
      // replaces both the earlier pick and the typed text. A multi question keeps them all.
      if (!s->questions[q].multi) {
        s->chosen[q].clear();
        if (s->inputs[q]) {
          (void)cx.app().update(*s->inputs[q], [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
            t.set_input_text("", window, c);
          });
        }
      }
      s->chosen[q].insert(j);
    }
    refresh_islands(cx);
  }
  focus_composer(window);
}

// Called when the user types into a single-choice question; the typed text itself is left as it
// is.
void Velmoran::clear_choices(const std::string& ask, std::size_t q, ui::Context<Velmoran>& cx) {
  if (AskState* s = find_ask(ask); s && q < s->chosen.size()) {
    s->chosen[q].clear();
    refresh_islands(cx);
  }
}

void Velmoran::go_to_question(const std::string& ask, std::size_t q, ui::Window* window, ui::Context<Velmoran>& cx) {
  AskState* s = find_ask(ask);
  if (!s || s->questions.empty()) return focus_composer(window);
  // Clamped to the last question, so q = 7 of three questions opens page 2. The subtraction is
  // sound because an empty ask has returned above.
  s->page = std::min(q, s->questions.size() - 1);
  // Needs both a window and a text field on the new page; a question with options only, or a call
  // from the submit handler, goes to focus_composer instead.
  if (window && s->inputs[s->page]) cx.app().read(*s->inputs[s->page]).focus_handle().focus(*window);
  else focus_composer(window);
  refresh_islands(cx);
}

void Velmoran::advance_ask(const std::string& ask, ui::Window* window, ui::Context<Velmoran>& cx) {
  AskState* s = find_ask(ask);
  // The empty case has to leave here: all_of is true for an empty list, so an ask without
  // questions would otherwise be submitted as fully answered.
  if (!s || s->questions.empty()) return;
  const auto answers = ask_answers(*s, cx.app());
  if (std::ranges::all_of(answers, [](const auto& a) { return !a.empty(); })) return finish_ask(ask, true, window, cx);
  // If the current page is the only one without an answer, nothing is found and the panel stays
  // where it is.
  if (auto next = next_unanswered(answers, s->page)) go_to_question(ask, *next, window, cx);
}

// Settles the ask for good, with the answers when submit is true or as a dismissal when it is
// false. A dismissal travels as an absent answer list, which differs from a list of empty answers.
void Velmoran::finish_ask(const std::string& ask, bool submit, ui::Window* window, ui::Context<Velmoran>& cx) {
  AskState* s = find_ask(ask);
  ThreadPane* p = open_pane();
  if (!s || !p) return;
  // An answer to a host that is away would be lost: the ask stays open.
  if (auto offline = offline_refusal(p->host, find_host(p->host))) {
    return shared_.push_toast(*offline, std::nullopt, cx);
  }
  std::optional<std::vector<std::vector<std::string>>> answers;
  if (submit) answers = ask_answers(*s, cx.app());
  // From here on find_ask no longer returns this ask, so a second click can't send it twice. The
  // entry itself stays in the pane, drawn faded, until a sync finds it gone from the summary.
  s->sent = true;
  std::string echo = "Dismissed the questions.";
  if (answers) {
    echo.clear();
    // The texts are parted by a blank line, with none before the first.
    for (const auto& text : answer_texts(s->questions, *answers)) echo += (echo.empty() ? "" : "\n\n") + text;
  }
  // The echo stands in for the host's own record of the answer, and drop_answered_echoes removes
  // it once that record is among the pane's entries.
  p->ask_echoes.emplace_back(ask, std::move(echo));
  if (p->transcript_list) p->transcript_list->remeasure_items(p->transcript.rows.size(), p->transcript.rows.size() + 1);
  send_to_host(p->host, protocol::request::Answer{next_request_id(), p->thread_id, ask, std::move(answers), false});
  focus_composer(window);
  refresh_islands(cx);
}

// Closes the ask with the host and carries its questions, with whatever was answered so far, into
// the composer. Unlike finish_ask it sends no answers, sets the last field of the request to true
// and leaves no echo.
void Velmoran::insert_ask_into_composer(const std::string& ask, ui::Window* window, ui::Context<Velmoran>& cx) {
  AskState* s = find_ask(ask);
  ThreadPane* p = open_pane();
  if (!s || !p) return;
  // Returns before sent is set, so the ask stays usable and can be tried again once the host is
  // back.
  if (auto offline = offline_refusal(p->host, find_host(p->host))) {
    return shared_.push_toast(*offline, std::nullopt, cx);
  }
  const ComposedAnswers composed = compose_answers(s->questions, ask_answers(*s, cx.app()));
  s->sent = true;
  send_to_host(p->host, protocol::request::Answer{next_request_id(), p->thread_id, ask, std::nullopt, true});
  if (const auto& input = composer_.input()) {
    (void)cx.app().update(*input, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.append_answer(composed.text, composed.cursor, window, c);
    });
  }
  focus_composer(window);
  refresh_islands(cx);
}

ui::AnyElement Velmoran::render_ask_panel(const AskState& s, std::size_t more, ui::Context<Velmoran>& cx) {
  const widgets::Theme theme = widgets::current_theme();
  auto root = cx.weak_entity();
  // Worked out once for the whole panel: the summary rows, the bottom button and its label all
  // follow from it. The click handlers below capture the id and indexes by value and look the ask
  // up again, since this state may have moved or gone by the time of the click.
  const auto answers = ask_answers(s, cx.app());
  const std::string& id = s.id;

  ui::Div header;
  header.flex_row().items_center().gap(rems(0.5f)).mb(rems(0.25f)).text_size(spx(12)).text_color(theme.fg_1)
      .child(widgets::render_icon("message-circle-question", theme.warn))
      .child("The agent asks");
  if (more >= 1) header.child(div().text_color(theme.fg_2).child("· " + std::to_string(more) + " more after this"));
  header.child(div().flex_1());
  ui::Div insert = widgets::icon_label_button("ask-insert/" + id, "corner-down-right", "Insert into composer");
  insert.on_click(on_root(root, [id](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
    v.insert_ask_into_composer(id, &w, c);
  }));
  header.child(widgets::with_tooltip(std::move(insert), "Put the questions in the composer to answer in your own message"));
  ui::Div dismiss = widgets::icon_label_button("ask-dismiss/" + id, "x", "Dismiss");
  dismiss.on_click(on_root(root, [id](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
    v.finish_ask(id, false, &w, c);
  }));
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
      .shadow({ui::BoxShadow{{0, 0, 0, 26}, {0, 4}, 6, -1}, ui::BoxShadow{{0, 0, 0, 26}, {0, 2}, 4, -2}})
      .child(std::move(header));
  // A sent ask keeps its click handlers, but they end at find_ask.
  if (s.sent) panel.opacity(0.5f);
  // An ask without questions has nothing to answer: its header and Dismiss.
  if (s.questions.empty()) return ui::AnyElement(std::move(panel));

  // Clamped here as well, so the indexing below holds whatever page is stored.
  const std::size_t page = std::min(s.page, s.questions.size() - 1);
  // One folded line for a question that is not the current one; a click opens it. Depth indents
  // and fades the row: depth 2 gives a margin of spx(12) and an opacity of 0.7, and hovering
  // brings the opacity back to 1.
  const auto question_row = [&](std::size_t i, std::size_t depth) {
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
        .on_click(on_root(root, [id, i](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
          v.go_to_question(id, i, &w, c);
        }));
    if (answered) row.child(widgets::render_icon("check", theme.done).size(spx(11)));
    else row.child(div().size(spx(11)).flex_shrink_0().rounded_full().border(1).border_color(theme.fg_2));
    // The zero minimum width lets the text shrink below its natural width, without which a long
    // question would push the row wider instead of being cut off.
    row.child(div().min_w(ui::px(0)).truncate().text_color(answered ? theme.fg_1 : theme.fg).child(s.questions[i].text));
    if (answered) {
      std::string joined;
      for (std::size_t k = 0; k < answers[i].size(); ++k) joined += (k ? ", " : "") + answers[i][k];
      row.child(div().flex_1()).child(div().max_w(ui::relative(0.5f)).flex_shrink_0().truncate().text_color(theme.fg).child(joined));
    }
    return row;
  };
  // Questions before the current one all lie flat at depth 0; those after it, added at the end,
  // step back one by one.
  for (std::size_t i = 0; i < page; ++i) panel.child(question_row(i, 0));

  const protocol::Question& q = s.questions[page];
  ui::Div choices;
  choices.flex_col().gap(rems(0.125f));
  // The shape tells the kind of question: a nearly square box where several options may be chosen,
  // a circle where just one may.
  const auto marker = [&](bool chosen) {
    ui::Div m;
    m.size(spx(11)).flex_shrink_0().border(1);
    if (q.multi) m.rounded(2);
    else m.rounded_full();
    if (chosen) m.border_color(theme.accent_line).bg(theme.accent_line);
    else m.border_color(theme.fg_2);
    return m;
  };
  for (std::size_t j = 0; j < q.options.size(); ++j) {
    const bool chosen = s.chosen[page].contains(j);
    // The id holds ask, page and option, so rows of different questions never share one.
    ui::Div row = choice_row("ask/" + id + "/" + std::to_string(page) + "/" + std::to_string(j), chosen, marker(chosen));
    row.access({.role = ui::AccessRole::Button, .label = q.options[j], .states = {.checked = chosen}})
        .child(q.options[j])
        .on_click(on_root(root, [id, page, j](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
          v.toggle_choice(id, page, j, &w, c);
        }));
    choices.child(widgets::hover_bg(std::move(row), theme.hover));
  }
  // The free answer has no index in chosen; its marker is filled as long as the trimmed text is
  // not empty. A click on the row goes to the page already open, which has the effect of focusing
  // the field.
  if (s.inputs[page]) {
    const bool has_custom = custom_answer(s, page, cx.app()).has_value();
    ui::Div row = choice_row("ask/" + id + "/" + std::to_string(page) + "/custom", has_custom, marker(has_custom));
    row.child(div().flex_1().min_w(ui::px(0)).child(ui::AnyView(*s.inputs[page])))
        .on_click(on_root(root, [id, page](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
          v.go_to_question(id, page, &w, c);
        }));
    choices.child(widgets::hover_bg(std::move(row), theme.hover));
  }

  const bool all_answered = std::ranges::all_of(answers, [](const auto& a) { return !a.empty(); });
  ui::Div bottom;
  bottom.min_h(spx(24)).flex_row().items_center()
      .child(div().text_size(spx(11)).text_color(theme.fg_2).child(std::to_string(page + 1) + " of " +
                                                                    std::to_string(s.questions.size())))
      .child(div().flex_1());
  // Without a button the user has to answer the current question first. Of three questions with 0
  // and 1 answered and page 2 open, no button is shown until question 2 gets an answer, and then
  // it reads "Answer". With another question still open it reads "Next", even if the current one
  // is unanswered. Both labels lead to advance_ask, which makes the same decision again from the
  // state at the click.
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
        .on_click(on_root(root, [id](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) { v.advance_ask(id, &w, c); }));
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
  // With page 1 of four questions, question 2 gets depth 0 and question 3 depth 1.
  for (std::size_t i = page + 1; i < s.questions.size(); ++i) panel.child(question_row(i, i - page - 1));
  return ui::AnyElement(std::move(panel));
}

// Removes each echo whose ask id appears in an answer notice among the pane's entries, so the same
// answer is not kept twice. Echoes without such a notice stay.
void drop_answered_echoes(ThreadPane& pane) {
  if (pane.ask_echoes.empty()) return;
  std::erase_if(pane.ask_echoes, [&](const auto& echo) {
    return std::ranges::any_of(pane.entries, [&](const protocol::Entry& e) {
      const auto* notice = std::get_if<protocol::Notice>(&e.body);
      const auto* answer = notice ? std::get_if<protocol::Notice::Answer>(notice) : nullptr;
      return answer && answer->ask_id == echo.first;
    });
  });
}

}  // namespace velmoran::desktop::app
