// The side panel's step log: one row per step of the selected run, tool
// calls opening to their input and result.

#include "base/text.hpp"
#include "desktop/markdown/message_markdown.hpp"
#include "desktop/thread/open_thread.hpp"
#include "desktop/thread/thread_parts.hpp"
#include "desktop/perf/perf.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::thread {

using shell::format_duration;
using shell::format_long_duration;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;

// Limits how much of a tool result is drawn and put into its accessibility label; longer text is
// cut and marked with an ellipsis on a line of its own. The call's input is drawn whole, whatever
// its length.
constexpr std::size_t kResultChars = 20000;

}  // namespace

// Draws one tool call as a clickable header row and, when the pane's expanded set holds this run
// and step pair, a block with the input and result below it. A click only passes the same pair to
// the toggle_step hook; the function itself changes no pane state, so opening shows on a later
// draw.
ui::AnyElement OpenThread::render_tool_step(const ToolCallStep& call, std::uint64_t row_index, std::size_t s,
                                            const ThreadPane& pane, std::int64_t now, input::SelectContext& sc) const {
  const widgets::Theme theme = widgets::current_theme();
  // Multiplication binds tighter than ^, so the step index is xored into the run's multiple of
  // kStepIdRow. The input block, the result block and the result images all reuse this key, and
  // their different id names keep them apart.
  const auto key = static_cast<std::int64_t>(row_index * kStepIdRow ^ s);
  std::optional<std::pair<std::string, ui::Rgba>> state;
  // The order of these tests decides the state text. A call still listed as running shows its
  // elapsed time even if it also has end data, then comes the measured duration, then the bare
  // word for an error. A call matching none of them gets no state at all.
  if (auto running = pane.live.running_tools.find(call.id); running != pane.live.running_tools.end()) {
    std::string text = format_long_duration(now - running->second);
    // The timeout is held in seconds, so it passes through timeout_millis before formatting: a
    // timeout of 1.5 is formatted as 1500 milliseconds, after the elapsed time and a slash.
    if (call.timeout) text += " / " + format_duration(timeout_millis(*call.timeout));
    state.emplace(std::move(text), theme.working);
  } else if (call.started_at && call.ended_at) {
    // A call with both times keeps its duration even when it failed; only the colour tells the
    // error.
    state.emplace(format_duration(*call.ended_at - *call.started_at),
                  call.result && call.result->is_error ? theme.error : theme.fg_2);
  } else if (call.result && call.result->is_error) {
    // Reached only when a start or end time is absent, so there is no duration to show for the
    // error.
    state.emplace("failed", theme.error);
  }
  ui::Div header = step_row(ui::ElementId("step", key));
  // The label carries the full summary and the state, because the visible summary may be
  // truncated. The zero minimum width lets the summary shrink below its text width, while the name
  // and state keep theirs.
  header.access({.role = ui::AccessRole::Button, .label = call.name + " " + call.summary + (state ? " " + state->first : "")})
      .gap(rems(0.5f))
      .child(div().flex_shrink_0().text_color(theme.done).child(call.name))
      .child(div().flex_1().min_w(ui::px(0)).truncate().text_color(theme.fg_1).child(call.summary))
      .on_click([hooks = hooks_, row_index, s](const ui::MouseUp&, ui::Window&, ui::App& app) {
        // The handler outlives this call, so it holds the shared hooks and the two indexes, not a
        // reference to the step.
        hooks->toggle_step(row_index, s, app);
      });
  // Has to come before the header is moved into the item below.
  if (state) header.child(div().flex_shrink_0().text_color(state->second).child(state->first));
  ui::Div item;
  item.w_full().flex_col().child(std::move(header));
  // A collapsed step stops here, which spares cutting and laying out texts that may be long.
  if (!pane.expanded.contains({row_index, s})) return ui::AnyElement(std::move(item));
  ui::Div block;
  block.my(rems(0.25f))
      .padding_y(rems(0.5f))
      .padding_x(rems(0.75f))
      .rounded(widgets::rem_px(0.375f))
      .bg(theme.raised)
      .flex_col()
      .gap(rems(0.5f));
  if (!call.input_text.empty()) {
    block.child(div()
                    .id(ui::ElementId("step-input", key))
                    .access({.role = ui::AccessRole::Label, .label = call.input_text})
                    .text_color(theme.fg_1)
                    .child(selectable_text(sc, call.input_text)));
  }
  if (call.result) {
    bool cut = false;
    // The cut copy feeds both the label and the selectable text, so what is read out matches what
    // is drawn.
    std::string text(text::first_chars(call.result->text, kResultChars, &cut));
    if (cut) text += "\n…";
    block.child(div()
                    .id(ui::ElementId("step-result", key))
                    .access({.role = ui::AccessRole::Label, .label = text})
                    .pt(rems(0.5f))
                    .border_t(1)
                    .border_color(theme.line)
                    .text_color(call.result->is_error ? theme.error : theme.fg_1)
                    .child(selectable_text(sc, text)));
    if (!call.result->blob_ids.empty()) {
      // The step key serves as the caller number; the tile code shifts it left by 8 bits and puts
      // each image's index in the low bits.
      block.child(image_strip(result_image_tile(images_, static_cast<std::size_t>(key), call.result->blob_ids, hooks_)));
    }
  }
  item.child(std::move(block));
  return ui::AnyElement(std::move(item));
}

// Draws a steer message with its image references split off, leaving only the body text. A null
// `queued` means there is nothing to take back, so both the remove button and the "queued" mark
// are left out.
ui::AnyElement OpenThread::render_steer_step(std::uint64_t row_index, std::size_t s, std::string_view text,
                                             const PendingMessage* queued,
                                             input::SelectContext& sc) const {
  const widgets::Theme theme = widgets::current_theme();
  const auto key = static_cast<std::int64_t>(row_index * kStepIdRow ^ s);
  ui::Div row;
  row.group("steer")
      .flex_row()
      .gap(rems(0.5f))
      .padding_y(spx(2))
      .text_size(spx(12))
      .line_height(spx(19))
      .child(div().flex_shrink_0().text_color(theme.accent_ink).child("steer"))
      .child(div().flex_1().min_w(ui::px(0)).text_color(theme.fg_1).child(
          selectable_text(sc, std::string(split_image_references(text).body))));
  if (queued) {
    // Shown while the pointer is anywhere over the row: a steer the host
    // has not delivered yet can still be taken back.
    row.child(div()
                  .id(ui::ElementId("steer-cancel", key))
                  .access({.role = ui::AccessRole::Button, .label = "remove"})
                  .flex_shrink_0()
                  .cursor_pointer()
                  .text_color(theme.fg_2)
                  .hover([error = theme.error](ui::Style& style) { style.text.color = error; })
                  .opacity(0)
                  .group_hover("steer", [](ui::Style& style) { style.opacity = 1; })
                  .child("remove")
                  .on_click([hooks = hooks_, pending = *queued](const ui::MouseUp&, ui::Window& w, ui::App& app) {
                    // Keeps the click from also reaching handlers on the elements around the
                    // button.
                    w.stop_propagation();
                    hooks->remove_queued(pending, app);
                  }))
        .child(div().flex_shrink_0().text_color(theme.fg_2).child("queued"));
  }
  return ui::AnyElement(std::move(row));
}

// Walks the selected run's steps in order and draws each by its kind. The step index ties the
// parts together: it goes into the element ids, the selection context and the pair that toggles a
// tool call.
ui::AnyElement OpenThread::render_step_log(ThreadPane& pane, const RunView& selected,
                                           const input::SharedSelection& selection, std::int64_t now,
                                           const std::string& code_font) const {
  ThreadPane* p = &pane;
  const RunView* run = &selected;
  const widgets::Theme theme = widgets::current_theme();
  const std::uint64_t row_index = selected.index;
  p->step_log.before_frame();
  ui::Div log;
  log.id("step-log")
      .track_scroll(p->step_log.handle())
      .access({.role = ui::AccessRole::List, .label = "Tool calls and thinking"})
      .flex_col()
      .size_full()
      .overflow_y_scroll()
      .padding_x(rems(1))
      .pt(rems(0.25f))
      .pb(rems(0.75f))
      .text_size(spx(12));
  // A live run without steps is still expected to produce some; a finished one is not, hence the
  // two texts.
  if (run->steps.empty()) {
    log.child(div().flex_row().items_center().h(spx(22)).text_color(theme.fg_2).child(
        run->live ? "Waiting for the model" : "No steps"));
  }
  for (std::size_t s = 0; s < run->steps.size(); ++s) {
    const perf::PerfSpan span = perf::perf_span("log step");
    // Each step gets its own context with its index, all sharing one selection and the side
    // panel's island.
    input::SelectContext sc{selection, input::kSidePanelIsland, s};
    const RunStep& st = run->steps[s];
    const auto key = static_cast<std::int64_t>(row_index * kStepIdRow ^ s);
    // Tool calls are tested first through tool_call, the other kinds by variant alternative. A
    // step that matches no branch adds no row.
    if (const auto* call = tool_call(st)) {
      log.child(render_tool_step(*call, row_index, s, *p, now, sc));
    } else if (const auto* th = std::get_if<step::Thinking>(&st)) {
      log.child(div().padding_y(rems(0.125f)).text_color(theme.fg_1).child(
          markdown::render_message_markdown(th->text, sc, {.code_font = code_font})));
    } else if (const auto* t = std::get_if<step::Text>(&st)) {
      log.child(div().id(ui::ElementId("step-text", key)).padding_y(rems(0.125f)).text_color(theme.fg).child(
          markdown::render_message_markdown(t->text, sc, {.code_font = code_font})));
    } else if (const auto* steer = std::get_if<step::Steer>(&st)) {
      // Turns the optional into a pointer that is needed only during this call, as the row copies
      // the message it keeps.
      log.child(render_steer_step(row_index, s, steer->text, steer->queued ? &*steer->queued : nullptr, sc));
    } else if (const auto* n = std::get_if<step::Notice>(&st)) {
      // The row draws its own "job" tag, so each leading "job " is dropped: "job job 7 done"
      // becomes "7 done". The view leaves the notice itself untouched, and job_failed below still
      // gets the full text.
      std::string_view text = n->text;
      while (text.starts_with("job ")) text.remove_prefix(4);
      log.child(div()
                    .flex_row()
                    .items_center()
                    .h(spx(22))
                    .gap(rems(0.5f))
                    .child(div().flex_shrink_0().text_color(job_failed(n->text) ? theme.error : theme.done).child("job"))
                    .child(div().flex_1().min_w(ui::px(0)).truncate().text_color(theme.fg_1).child(
                        selectable_text(sc, std::string(text)))));
    } else if (const auto* note = std::get_if<step::CacheNote>(&st)) {
      log.child(div().flex_row().items_center().h(spx(22)).child(
          div().min_w(ui::px(0)).truncate().text_color(theme.warn).child(selectable_text(sc, note->text))));
    } else if (const auto* sub = std::get_if<step::SubAgent>(&st)) {
      // The id is spelled out from both indexes, such as "log-child/4/2" for run 4, step 2. The
      // child thread is opened on the pane's own host.
      log.child(render_child_link(ui::ElementId("log-child/" + std::to_string(row_index) + "/" + std::to_string(s)), p->host,
                           sub->thread_id, sub->text, hooks_));
    }
  }
  return ui::AnyElement(std::move(log));
}

}  // namespace velmoran::desktop::thread
