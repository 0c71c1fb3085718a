// The open thread's transcript, one row at a time: user messages with their
// actions, replies as markdown with their images and visuals, run rows,
// errors and notices; the tail row after the last shows what the host has
// not logged yet (answers and prompts in flight, the live run, queued
// follow-ups).

#include <algorithm>

#include "base/text.hpp"
#include "desktop/shell/attachments.hpp"
#include "desktop/thread/open_thread.hpp"
#include "desktop/thread/thread_parts.hpp"
#include "desktop/markdown/message_markdown.hpp"
#include "desktop/markdown/message_text.hpp"
#include "desktop/perf/perf.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/labels.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"
#include "ui/markdown/events.hpp"

namespace velmoran::desktop::thread {

using shell::HostEntry;
using shell::SharedState;
using shell::format_duration;
using shell::format_long_duration;
using shell::image_ratio;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;
using Hooks = std::shared_ptr<const OpenThreadHooks>;

constexpr float kColumnWidth = 720;

// What every piece of one row draws from.
constexpr float kMessageTextSize = 14;

struct Rows {
  OpenThread& thread;
  ThreadPane& pane;
  const Hooks& hooks;
  SharedState& shared;
  ui::App& app;
};

struct RowContext {
  const protocol::ThreadSummary* summary = nullptr;
  bool running = false;
  std::optional<std::size_t> live_index;
  ui::Rgba bubble;
  std::int64_t now = 0;
};

std::string tool_count_text(const row::Run& run) {
  const auto n = std::ranges::count_if(run.steps, [](const RunStep& s) { return tool_call(s) != nullptr; });
  if (n == 0) return "no tool calls";
  if (n == 1) return "1 tool call";
  return std::to_string(n) + " tool calls";
}

std::int64_t run_duration(const row::Run& run) {
  if (run.ended_at) return std::max<std::int64_t>(*run.ended_at - run.started_at, 0);
  for (auto it = run.steps.rbegin(); it != run.steps.rend(); ++it) {
    const auto* call = tool_call(*it);
    if (!call || (!call->ended_at && !call->started_at)) continue;
    return std::max<std::int64_t>(call->ended_at.value_or(*call->started_at) - run.started_at, 0);
  }
  return 0;
}

std::string model_label(const row::Run& run) {
  if (!run.model) return "model";
  const auto slash = run.model->rfind('/');
  return slash == std::string::npos ? *run.model : run.model->substr(slash + 1);
}

// Where a row sits: a centred column of at most 720 px, kept clear of the
// ruler over the body's left edge (its width, more than the usual 1.5 rem),
// so a narrow pane's quotes and code blocks do not touch its marks.
ui::AnyElement row_frame(std::size_t index, bool tail, float bottom_inset, ui::Div inner) {
  inner.w_full().max_w(spx(kColumnWidth)).flex_col();
  if (index == 0) inner.pt(rems(1));
  ui::Div outer;
  outer.w_full().flex_col().items_center().padding_x(spx(kRulerWidth)).child(std::move(inner));
  if (tail) outer.pb(ui::px(bottom_inset));
  return ui::AnyElement(std::move(outer));
}

ui::AnyElement render_note_line(input::SelectContext& sc, std::string text) {
  return div().w_full().padding_y(rems(0.25f)).text_size(spx(12)).text_color(widgets::current_theme().fg_2).child(
      selectable_text(sc, std::move(text)));
}

// Whether the row's entry is among the thread's pinned ones.
bool is_entry_pinned(const ThreadPane& pane, std::size_t index) {
  return index < pane.transcript.row_entry_ids.size() &&
         std::ranges::find(pane.pinned, pane.transcript.row_entry_ids[index]) != pane.pinned.end();
}

// The bar over a sent message, shown while the pointer is over it: edit
// and send again, fork from here, pin, copy.
ui::Div render_entry_actions(const Rows& rows, std::size_t index, std::string copy_text, bool fork, bool edit) {
  const ThreadPane& pane = rows.pane;
  const Hooks& hooks = rows.hooks;
  const std::string n = std::to_string(index);
  const std::string copy_id = "copy/" + n;
  const bool copied = rows.shared.is_copied(copy_id);
  // Each button on a ground of its own: the bar sits over the message's
  // text. The whole bar stays in view while its copy shows its check.
  const auto shown_on_hover = [copied](ui::Div d) {
    d = widgets::raised_box(std::move(d));
    d.opacity(copied ? 1 : 0).group_hover("msg", [](ui::Style& st) { st.opacity = 1; });
    return d;
  };
  ui::Div bar;
  bar.absolute().flex_row().gap(rems(0.25f));
  if (edit) {
    ui::Div button = widgets::with_tooltip(widgets::icon_button(ui::ElementId("edit/" + n), "pencil"),
                                           "Edit and send again from here");
    button.access({.role = ui::AccessRole::Button, .label = "Edit and send again from here"})
        .on_click([hooks, index](const ui::MouseUp&, ui::Window& w, ui::App& app) { hooks->edit_message(index, w, app); });
    bar.child(shown_on_hover(std::move(button)));
  }
  if (fork) {
    ui::Div button = widgets::with_tooltip(widgets::icon_button(ui::ElementId("fork/" + n), "git-fork"), "Fork from here");
    button.access({.role = ui::AccessRole::Button, .label = "Fork from here"})
        .on_click([hooks, index](const ui::MouseUp&, ui::Window&, ui::App& app) { hooks->fork_from_entry(index, app); });
    bar.child(shown_on_hover(std::move(button)));
  }
  const bool pinned = is_entry_pinned(pane, index);
  const widgets::Theme theme = widgets::current_theme();
  ui::Div pin = widgets::tinted_icon_button(ui::ElementId("pin/" + n), "pin", pinned ? theme.warn : theme.fg_1);
  pin.access({.role = ui::AccessRole::Button, .label = pinned ? "Unpin" : "Pin"})
      .on_click([hooks, index](const ui::MouseUp&, ui::Window&, ui::App& app) { hooks->toggle_entry_pin(index, app); });
  bar.child(shown_on_hover(std::move(pin)));
  ui::Div copy = widgets::icon_button(ui::ElementId(copy_id), copied ? "check" : "copy");
  copy.access({.role = ui::AccessRole::Button, .label = "Copy"})
      .on_click([hooks, copy_id, text = std::move(copy_text)](const ui::MouseUp&, ui::Window&, ui::App& app) {
        hooks->copy(copy_id, text, app);
      });
  bar.child(shown_on_hover(std::move(copy)));
  return bar;
}

// The thin stripe beside a pinned entry, `left` px outside its message.
std::optional<ui::Div> render_pin_stripe(const ThreadPane& pane, std::size_t index, float left) {
  if (!is_entry_pinned(pane, index)) return std::nullopt;
  ui::Div stripe;
  stripe.id(ui::ElementId("pin-stripe/" + std::to_string(index))).absolute().left(spx(-left)).top(rems(0.25f)).bottom(rems(0.25f)).w(spx(2)).rounded_full().bg(
      widgets::current_theme().warn);
  return stripe;
}

const protocol::Entry* row_entry(const ThreadPane& pane, std::size_t index) {
  if (index >= pane.transcript.row_entry_ids.size()) return nullptr;
  return pane.entry_index.find(pane.entries, pane.transcript.row_entry_ids[index]);
}

// A user message; with actions, its pin stripe and the bar that acts on its
// entry, after the text so that they are drawn over it.
ui::AnyElement render_user_message(input::SelectContext& sc, const Rows& rows, std::string_view text,
                           const std::vector<std::string>& blobs, std::size_t index, ui::Rgba bubble,
                           bool actions = false, bool editable = false) {
  ui::Div b;
  b.group("msg")
      .relative_position()
      .mx(spx(-16))
      .mt(rems(1))
      .mb(rems(0.75f))
      .padding_x(spx(16))
      .padding_y(rems(0.75f))
      .bg(bubble)
      .font_family(rows.shared.settings.fonts.prose)
      .text_size(spx(14))
      .line_height(spx(22))
      .child(user_markdown(sc, text, blobs, rows.shared.settings.fonts.code));
  if (!blobs.empty()) b.child(image_strip(bubble_image_tile(rows.thread.images(), index, blobs, rows.hooks)));
  if (actions) {
    if (auto stripe = render_pin_stripe(rows.pane, index, 6)) b.child(std::move(*stripe));
    const protocol::Entry* entry = row_entry(rows.pane, index);
    const bool user = entry && std::holds_alternative<protocol::Body::User>(entry->body);
    ui::Div bar = render_entry_actions(rows, index, std::string(split_image_references(text).body),
                                       user && entry->parent_id, user && editable);
    bar.top(rems(0.5f)).right(rems(0.5f));
    b.child(std::move(bar));
  }
  return ui::AnyElement(std::move(b));
}

// The code block's copy button: "check" for 1.2 s after a copy, else
// shown only while the pointer is over its block.
ui::AnyElement render_copy_button(const Rows& rows, const std::string& id, const std::string& code) {
  const bool copied = rows.shared.is_copied(id);
  ui::Div button = widgets::raised_box(widgets::icon_button(id, copied ? "check" : "copy"));
  button.access({.role = ui::AccessRole::Button, .label = copied ? "Copied" : "Copy code"})
      .opacity(copied ? 1 : 0)
      .group_hover("code", [](ui::Style& s) { s.opacity = 1; })
      .on_click([hooks = rows.hooks, id, code](const ui::MouseUp&, ui::Window&, ui::App& app) {
        hooks->copy(id, code, app);
      });
  return ui::AnyElement(std::move(button));
}

// An image a message refers to: the image at full width, never taller than
// 420 px nor wider than its own pixels, once cached; a 192 × 128
// placeholder before.
ui::AnyElement markdown_image(const Rows& rows, const std::string& blob, std::int64_t id) {
  const widgets::Theme theme = widgets::current_theme();
  const auto* cached = rows.thread.cached_image(blob);
  const std::optional<float> ratio = cached ? image_ratio(cached->size) : std::nullopt;
  if (!ratio) {
    return ui::AnyElement(div()
                              .id(ui::ElementId("md-img", id))
                              .access({.role = ui::AccessRole::Image, .label = "image loading"})
                              .flex_shrink_0()
                              .w(spx(192))
                              .h(spx(128))
                              .rounded(widgets::rem_px(0.375f))
                              .bg(theme.accent));
  }
  return ui::AnyElement(
      div()
          .id(ui::ElementId("md-img", id))
          .access({.role = ui::AccessRole::Image, .label = "image"})
          .w_full()
          .max_w(ui::px(std::min(widgets::scaled(420 * *ratio), cached->size.width)))
          .cursor_pointer()
          .child(ui::img(cached->image)
                     .object_fit(ui::ObjectFit::Contain)
                     .aspect_ratio(*ratio)
                     .rounded(widgets::rem_px(0.375f))
                     .w_full())
          .on_click([hooks = rows.hooks, image = cached->image](const ui::MouseUp&, ui::Window&, ui::App& app) {
            hooks->preview(image, app);
          }));
}

// An agent's text as markdown, with its images, visuals and copy buttons;
// the live reply's from the text as parsed when it last changed.
ui::AnyElement render_assistant_message(input::SelectContext& sc, Rows& rows, std::string_view text, std::size_t image_base,
                                 bool live = false) {
  std::int64_t count = 0;
  const markdown::ImageFn image = [&](const std::string& blob) {
    return markdown_image(rows, blob, static_cast<std::int64_t>(image_base << 8) | ++count);
  };
  const markdown::CopyButtonFn copy = [&](const std::string& id, const std::string& code) {
    return render_copy_button(rows, id, code);
  };
  const markdown::VisualFn visual = [&](const std::string& source) { return rows.thread.render_visual_image(source); };
  const markdown::MeasureFn& measure =
      rows.thread.cell_measure(rows.app, rows.shared.settings.fonts.prose, widgets::scaled(kMessageTextSize));
  // Parsed once for the frame: the first block sets the padding above it.
  std::optional<ui::markdown::ParsedText> own;
  const ui::markdown::ParsedText& parsed = live ? rows.thread.live_text(text) : own.emplace(text);
  const auto body = [&] {
    count = 0;
    const markdown::MarkdownOptions options{.code_font = rows.shared.settings.fonts.code,
                                            .image = &image,
                                            .visual = &visual,
                                            .copy_button = &copy,
                                            .measure = &measure,
                                            .places = live ? &rows.thread.live_places() : nullptr};
    return markdown::render_message_markdown(parsed, sc, options);
  };
  // The entry actions sit at the message's top right, where a code block
  // keeps its copy button: a message that opens with one starts below them.
  const float top = markdown::opens_with_code_block(parsed) ? 30 : 4;
  const std::uint32_t ordinal = sc.next_ordinal;
  auto rendered = body();
  // Visuals rendered within the frame's budget show in this frame.
  if (rows.thread.schedule_visuals(&rows.pane, rows.app)) {
    sc.next_ordinal = ordinal;
    rendered = body();
  }
  ui::Div message;
  message.group("msg")
      .relative_position()
      .w_full()
      .flex_col()
      .pt(spx(top))
      .pb(rems(0.25f))
      .font_family(rows.shared.settings.fonts.prose)
      .text_size(spx(kMessageTextSize))
      .line_height(spx(22))
      .child(std::move(rendered));
  if (row_entry(rows.pane, image_base)) {
    if (auto stripe = render_pin_stripe(rows.pane, image_base, 22)) {
      stripe->top(spx(top));
      message.child(std::move(*stripe));
    }
    ui::Div bar = render_entry_actions(rows, image_base, std::string(text), true, false);
    bar.top(ui::px(0)).right(ui::px(0));
    message.child(std::move(bar));
  }
  return ui::AnyElement(std::move(message));
}

// Fonts and colours every row of one frame shares.
struct RowStyle {
  input::SelectContext& sc;
  const RowContext& rc;
  const std::string& code_font;
  const std::string& prose_font;
};

// A steer's card: pending, with its actions, while it waits in the host's queue.
ui::AnyElement render_live_steer(const Rows& rows, const RowStyle& st, const step::Steer& steer,
                                 std::size_t row_index) {
  // Its pictures inside the card, under its text.
  ui::Div body;
  body.flex_col().child(user_markdown(st.sc, steer.text, steer.blob_ids, st.code_font));
  if (!steer.blob_ids.empty()) {
    body.child(image_strip(steer_image_tile(rows.thread.images(), row_index, steer.blob_ids, rows.hooks)));
  }
  return queued_message_card("steer", ui::AnyElement(std::move(body)), st.rc.bubble, st.prose_font,
                             steer.queued ? std::optional(rows.hooks->queued_actions(*steer.queued)) : std::nullopt);
}

// A run's delivered steers, its header line and its sub-agents' links.
void render_run_row(const Rows& rows, const RowStyle& st, const row::Run& run, std::size_t row_index, bool live,
                    ui::Div& inner) {
  const widgets::Theme theme = widgets::current_theme();
  const RowContext& rc = st.rc;
  for (const auto& s : run.steps) {
    if (const auto* steer = std::get_if<step::Steer>(&s); steer && !steer->queued) {
      inner.child(render_live_steer(rows, st, *steer, row_index));
    }
  }
  std::vector<std::string> parts{model_label(run)};
  if (run.effort) parts.push_back(*run.effort);
  parts.emplace_back("·");
  if (live) {
    std::optional<std::string> status;
    // No set-up step under way means the thread's set-up is done.
    if (rc.summary && rc.summary->setup == protocol::SetupStep::workspace) {
      status = "Creating a workspace…";
    } else if (rc.summary && rc.summary->setup == protocol::SetupStep::nix_shell) {
      status = "Activating nix dev shell…";
    } else if (rc.summary && rc.summary->compacting_since) {
      status = "Compacting context… · " + format_long_duration(rc.now - *rc.summary->compacting_since);
    }
    if (status) {
      parts.push_back(*status);
    } else {
      parts.push_back("Working for " + format_long_duration(rc.now - run.started_at));
      parts.emplace_back("·");
      parts.push_back(tool_count_text(run));
    }
  } else {
    parts.push_back(format_duration(run_duration(run)));
    parts.emplace_back("·");
    parts.push_back(tool_count_text(run));
  }
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : " ") + part;
  ui::Div header =
      step_row(ui::ElementId("step", static_cast<std::int64_t>(~(static_cast<std::uint64_t>(row_index) * kStepIdRow))));
  header.access({.role = ui::AccessRole::Button, .label = joined})
      .my(rems(0.25f))
      .gap(rems(0.5f))
      .text_size(spx(12))
      .text_color(theme.fg_1)
      .on_click([hooks = rows.hooks, row_index](const ui::MouseUp&, ui::Window& w, ui::App& app) {
        hooks->toggle_log_item(row_index, w, app);
      });
  if (rows.pane.expanded_run == row_index) header.bg(theme.raised);
  if (live) {
    header.child(widgets::working_label(row_index, joined));
  } else {
    for (auto& part : parts) header.child(div().text_color(part == "·" ? theme.fg_2 : theme.fg_1).child(part));
  }
  inner.child(std::move(header));
  for (std::size_t s = 0; s < run.steps.size(); ++s) {
    const auto* sub = std::get_if<step::SubAgent>(&run.steps[s]);
    if (!sub) continue;
    inner.child(render_child_link(ui::ElementId("child/" + std::to_string(row_index) + "/" + std::to_string(s)),
                                  rows.pane.host, sub->thread_id, sub->text, rows.hooks));
  }
}

}  // namespace

const markdown::MeasureFn& OpenThread::cell_measure(ui::App& app, const std::string& family, float size) {
  CellMeasure& m = cell_measure_;
  if (!m.measure || m.family != family || m.size != size) {
    m = {family, size, markdown::text_measure(app.text_system(), family, size)};
  }
  return m.measure;
}

const ui::markdown::ParsedText& OpenThread::live_text(std::string_view text) {
  if (!live_text_ || live_text_->text() != text) {
    live_text_ = std::make_unique<const ui::markdown::ParsedText>(text);
    live_places_ = {};
  }
  return *live_text_;
}

ui::AnyElement OpenThread::render_transcript_row(ThreadPane& pane, std::size_t index, SharedState& shared,
                                                 const input::SharedSelection& selection,
                                                 const InlineEditor& editor, const LiveRunInputs& live_inputs,
                                                 ui::App& app) {
  ThreadPane* p = &pane;
  Rows drawer{*this, pane, hooks_, shared, app};
  const widgets::Theme theme = widgets::current_theme();
  const auto& rows = p->transcript.rows;
  RowContext rc;
  const HostEntry* host = shared.find_host(p->host);
  rc.summary = host ? host->threads.find_thread_row(p->thread_id) : nullptr;
  rc.running = (rc.summary && rc.summary->running_since) || !p->pending.empty() || !p->live.queue.empty();
  if (rc.running && !rows.empty() && open_run(p->transcript)) rc.live_index = rows.size() - 1;
  rc.bubble = rc.summary && rc.summary->archived ? theme.hover : theme.bubble;
  rc.now = shared.now_ms();
  const bool host_ok = host && host->connected();
  const perf::PerfSpan span = perf::perf_span("thread item");
  input::SelectContext sc{selection, input::kTranscriptIsland, index};
  const std::string& code_font = shared.settings.fonts.code;
  const std::string& prose_font = shared.settings.fonts.prose;
  const RowStyle style{sc, rc, code_font, prose_font};

  ui::Div inner;
  if (index < rows.size()) {
    if (rc.live_index != index) {
      std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, row::UserMessage>) {
              const bool edited = p->editing && index < p->transcript.row_entry_ids.size() &&
                                  p->transcript.row_entry_ids[index] == p->editing->entry_id;
              const bool running = rc.summary && rc.summary->running_since;
              if (edited) {
                // The composer's own input, drawn in the edited message's place.
                inner.child(editor(running, host_ok, rc.bubble));
              } else {
                const bool editable = !running && !p->pending_edit;
                inner.child(render_user_message(sc, drawer, r.text, r.blob_ids, index, rc.bubble, true, editable));
              }
            } else if constexpr (std::is_same_v<R, row::Run>) {
              render_run_row(drawer, style, r, index, false, inner);
            } else if constexpr (std::is_same_v<R, row::Reply>) {
              inner.child(render_assistant_message(sc, drawer, r.text, index));
            } else if constexpr (std::is_same_v<R, row::Error>) {
              inner.child(div().w_full().padding_y(spx(2)).text_size(spx(12)).line_height(spx(19)).text_color(
                  theme.error).child(selectable_text(sc, r.text)));
            } else if constexpr (std::is_same_v<R, row::Compacted>) {
              inner.child(render_note_line(sc, "context compacted"));
            } else if constexpr (std::is_same_v<R, row::Notice>) {
              inner.child(render_note_line(sc, r.text));
            } else {
              inner.child(render_child_link(ui::ElementId("child/" + std::to_string(index)), p->host, r.thread_id, r.text,
                                     hooks_));
            }
          },
          rows[index]);
    }
    return row_frame(index, false, 0, std::move(inner));
  }

  // The tail row: answers and prompts in flight, the live run, queued follow-ups.
  for (const auto& echo : p->ask_echoes) inner.child(render_user_message(sc, drawer, echo.second, {}, index, rc.bubble));
  for (const auto& pending : p->pending) {
    if (pending.kind == PendingMessage::Prompt) inner.child(render_user_message(sc, drawer, pending.text, {}, index, rc.bubble));
  }
  if (rc.running) {
    row::Run live;
    if (rc.live_index) {
      live = std::get<row::Run>(rows[*rc.live_index]);
    } else if (const auto view = live_run(*p, live_inputs)) {
      // The run with no row yet reads as the step log shows it: the
      // composer's model and effort, from where the turn began.
      const auto name = [](const std::optional<std::string>& n) {
        return n ? std::make_shared<const std::string>(*n) : RunName{};
      };
      live.model = name(view->model);
      live.effort = name(view->effort);
      live.started_at = view->started_at;
    } else {
      live.started_at = rc.summary && rc.summary->running_since ? *rc.summary->running_since : rc.now;
    }
    for (const auto& block : p->live.blocks) {
      if (block.kind == LiveBlock::Tool && block.call) live.steps.emplace_back(*block.call);
      // Streamed text shows up to its last finished line.
      auto shown = complete_lines(block);
      if (!shown) continue;
      if (shown->kind == LiveBlock::Text) live.steps.emplace_back(step::Text{std::move(shown->text), {}});
      if (shown->kind == LiveBlock::Thinking) live.steps.emplace_back(step::Thinking{std::move(shown->text)});
    }
    for (auto& steer : queued_steers(*p)) live.steps.push_back(std::move(steer));
    // Picked, it is the live run: its open row, or the live marker.
    render_run_row(drawer, style, live, rc.live_index.value_or(kLiveRun), true, inner);
    for (auto it = live.steps.rbegin(); it != live.steps.rend(); ++it) {
      const auto* steer = std::get_if<step::Steer>(&*it);
      if (steer && !steer->queued) break;
      if (const auto* t = std::get_if<step::Text>(&*it)) {
        if (!text::is_blank(t->text)) inner.child(render_assistant_message(sc, drawer, t->text, index, true));
        break;
      }
    }
    for (const auto& s : live.steps) {
      if (const auto* steer = std::get_if<step::Steer>(&s); steer && steer->queued) {
        inner.child(render_live_steer(drawer, style, *steer, index));
      }
    }
  }
  for (const auto& q : p->live.queue) {
    if (!q.steering) {
      inner.child(queued_message_card("follow-up", user_markdown(sc, q.text, {}, code_font), rc.bubble, prose_font,
                                      hooks_->queued_actions(PendingMessage{q.text, q.id, PendingMessage::FollowUp})));
    }
  }
  for (const auto& pending : p->pending) {
    if (pending.kind == PendingMessage::FollowUp) {
      inner.child(queued_message_card("follow-up", user_markdown(sc, pending.text, {}, code_font), rc.bubble, prose_font,
                                      hooks_->queued_actions(pending)));
    }
  }
  inner.pb(rems(1.5f));
  return row_frame(index, true, p->bottom_inset, std::move(inner));
}

}  // namespace velmoran::desktop::thread
