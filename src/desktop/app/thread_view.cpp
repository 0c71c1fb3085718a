// The open thread drawn: the pane's frame with the transcript list and its
// jump control, one row of the transcript at a time (the tail row after the
// last shows what the host has not logged yet), the image tiles, and the
// step log of the expanded run.

#include "base/text.hpp"
#include "desktop/app/attachments.hpp"
#include "desktop/app/caption.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/app/breadcrumbs.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/markdown/message_markdown.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/labels.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/animation.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using ui::rems;
using widgets::spx;

constexpr float kColumnWidth = 720;
constexpr float kJumpHeight = 22;
constexpr float kJumpGap = 8;
constexpr auto kJumpFadeIn = std::chrono::milliseconds(150);
constexpr std::size_t kResultChars = 20000;
constexpr std::int64_t kStepIdRow = 100000;

struct RowContext {
  const protocol::ThreadSummary* summary = nullptr;
  bool running = false;
  std::optional<std::size_t> live_index;
  ui::Rgba bubble;
  std::int64_t now = 0;
};

std::string tool_count_text(const row::Run& run) {
  const auto n = std::ranges::count_if(run.steps, [](const RunStep& s) { return std::holds_alternative<ToolCallStep>(s); });
  if (n == 0) return "no tool calls";
  if (n == 1) return "1 tool call";
  return std::to_string(n) + " tool calls";
}

std::int64_t run_duration(const row::Run& run) {
  if (run.ended_at) return std::max<std::int64_t>(*run.ended_at - run.started_at, 0);
  for (auto it = run.steps.rbegin(); it != run.steps.rend(); ++it) {
    const auto* call = std::get_if<ToolCallStep>(&*it);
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

// A tile per blob: the image once it is cached, a 96 × 64 placeholder before.
ui::AnyElement image_strip(const Velmoran& v, std::string_view kind, std::size_t caller,
                           const std::vector<std::string>& blobs) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div strip;
  strip.flex_row().flex_wrap().gap(rems(0.75f)).pt(rems(0.75f));
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const auto* cached = v.cached_image(blobs[i]);
    ui::Div tile = image_preview_size(div(), cached ? std::optional(cached->size) : std::nullopt);
    tile.id(ui::ElementId(std::string(kind), static_cast<std::int64_t>((caller << 8) | i)))
        .access({.role = ui::AccessRole::Image, .label = cached ? "image" : "image loading"})
        .overflow_hidden();
    if (cached) {
      tile.cursor_pointer().child(ui::img(cached->image).object_fit(ui::ObjectFit::Cover).size_full());
    } else {
      tile.bg(theme.accent);
    }
    strip.child(std::move(tile));
  }
  return ui::AnyElement(std::move(strip));
}

// A text of the window's one selection.
ui::AnyElement selectable_text(input::SelectContext& sc, std::string text) {
  return input::selectable(sc, ui::StyledText(std::move(text)));
}

ui::AnyElement note_line(input::SelectContext& sc, std::string text) {
  return div().w_full().padding_y(rems(0.25f)).text_size(spx(12)).text_color(widgets::current_theme().fg_2).child(
      selectable_text(sc, std::move(text)));
}

// The bar over a sent message, shown while the pointer is over it: edit
// and send again, fork from here, pin, copy.
ui::Div entry_actions(const Velmoran& v, const ui::WeakEntity<Velmoran>& root, std::size_t index, std::string copy_text,
                      bool fork, bool edit) {
  const ThreadPane& pane = *v.thread_pane();
  const std::string n = std::to_string(index);
  const std::string entry_id = index < pane.transcript.row_entry_ids.size() ? pane.transcript.row_entry_ids[index] : "";
  const auto shown_on_hover = [](ui::Div d, bool always) {
    d.opacity(always ? 1 : 0).group_hover("msg", [](ui::Style& st) { st.opacity = 1; });
    return d;
  };
  ui::Div bar;
  bar.absolute().flex_row().gap(rems(0.25f));
  if (edit) {
    ui::Div button = widgets::icon_button(ui::ElementId("edit/" + n), "pencil");
    button.access({.role = ui::AccessRole::Button, .label = "Edit and send again from here"})
        .on_click(on_root(root, [index](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
          m.composer().start_message_edit(m, index, &w, c);
        }));
    bar.child(shown_on_hover(std::move(button), false));
  }
  if (fork) {
    ui::Div button = widgets::icon_button(ui::ElementId("fork/" + n), "git-fork");
    button.access({.role = ui::AccessRole::Button, .label = "Fork from here"})
        .on_click(on_root(root, [index](Velmoran& m, ui::Window&, ui::Context<Velmoran>& c) {
          m.fork_from_entry(index, c);
        }));
    bar.child(shown_on_hover(std::move(button), false));
  }
  const bool pinned = !entry_id.empty() && std::ranges::find(pane.pinned, entry_id) != pane.pinned.end();
  const widgets::Theme theme = widgets::current_theme();
  ui::Div pin = widgets::tinted_icon_button(ui::ElementId("pin/" + n), "pin", pinned ? theme.warn : theme.fg_1);
  pin.access({.role = ui::AccessRole::Button, .label = pinned ? "Unpin" : "Pin"})
      .on_click(on_root(root, [index](Velmoran& m, ui::Window&, ui::Context<Velmoran>& c) {
        m.toggle_entry_pin(index, c);
      }));
  bar.child(shown_on_hover(std::move(pin), pinned));
  const std::string copy_id = "copy/" + n;
  const bool copied = v.copied() == copy_id;
  ui::Div copy = widgets::icon_button(ui::ElementId(copy_id), copied ? "check" : "copy");
  copy.access({.role = ui::AccessRole::Button, .label = "Copy"})
      .on_click(on_root(root, [copy_id, text = std::move(copy_text)](Velmoran& m, ui::Window&, ui::Context<Velmoran>& c) {
        m.shared().copy_to_clipboard(copy_id, text, c);
      }));
  bar.child(shown_on_hover(std::move(copy), copied));
  return bar;
}

// The thin stripe beside a pinned entry, `left` px outside its message.
std::optional<ui::Div> pin_stripe(const ThreadPane& pane, std::size_t index, float left) {
  if (index >= pane.transcript.row_entry_ids.size() ||
      std::ranges::find(pane.pinned, pane.transcript.row_entry_ids[index]) == pane.pinned.end()) {
    return std::nullopt;
  }
  ui::Div stripe;
  stripe.absolute().left(spx(-left)).top(rems(0.25f)).bottom(rems(0.25f)).w(spx(2)).rounded_full().bg(
      widgets::current_theme().warn);
  return stripe;
}

const protocol::Entry* row_entry(const ThreadPane& pane, std::size_t index) {
  if (index >= pane.transcript.row_entry_ids.size()) return nullptr;
  return pane.entry_index.find(pane.entries, pane.transcript.row_entry_ids[index]);
}

ui::AnyElement user_bubble(input::SelectContext& sc, const Velmoran& v, std::string_view text, const std::vector<std::string>& blobs,
                           std::size_t index, ui::Rgba bubble,
                           std::optional<ui::WeakEntity<Velmoran>> actions_root = std::nullopt, bool editable = false) {
  ui::Div b;
  const std::string body(split_image_references(text).body);
  if (actions_root) {
    const protocol::Entry* entry = row_entry(*v.thread_pane(), index);
    const bool user = entry && std::holds_alternative<protocol::Body::User>(entry->body);
    ui::Div bar = entry_actions(v, *actions_root, index, body, user && entry->parent_id, user && editable);
    bar.top(rems(0.5f)).right(rems(0.5f));
    b.child(std::move(bar));
    if (auto stripe = pin_stripe(*v.thread_pane(), index, 6)) b.child(std::move(*stripe));
  }
  b.group("msg")
      .relative_position()
      .mx(spx(-16))
      .mt(rems(1))
      .mb(rems(0.75f))
      .padding_x(spx(16))
      .padding_y(rems(0.75f))
      .bg(bubble)
      .text_size(spx(14))
      .line_height(spx(22))
      .child(selectable_text(sc, body));
  if (!blobs.empty()) b.child(image_strip(v, "bubble-img", index, blobs));
  return ui::AnyElement(std::move(b));
}

// The code block's copy button: "check" for 1.2 s after a copy, else
// shown only while the pointer is over its block.
ui::AnyElement copy_button(const Velmoran& v, ui::WeakEntity<Velmoran> root, const std::string& id,
                           const std::string& code) {
  const widgets::Theme theme = widgets::current_theme();
  const bool copied = v.copied() == id;
  ui::Div button = widgets::icon_button(id, copied ? "check" : "copy");
  button.access({.role = ui::AccessRole::Button, .label = id})
      .bg(theme.raised)
      .border(1)
      .border_color(theme.line)
      .opacity(copied ? 1 : 0)
      .group_hover("code", [](ui::Style& s) { s.opacity = 1; })
      .on_click([root = std::move(root), id, code](const ui::MouseUp&, ui::Window&, ui::App& app) {
        (void)app.update(root,
                         [&](Velmoran& m, ui::Context<Velmoran>& c) { m.shared().copy_to_clipboard(id, code, c); });
      });
  return ui::AnyElement(std::move(button));
}

// An image a message refers to: the image at full width, never taller than
// 420 px, once cached; a 192 × 128 placeholder before.
ui::AnyElement markdown_image(const Velmoran& v, ui::WeakEntity<Velmoran> root, const std::string& blob,
                              std::int64_t id) {
  const widgets::Theme theme = widgets::current_theme();
  const auto* cached = v.cached_image(blob);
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
          .max_w(spx(420 * *ratio))
          .cursor_pointer()
          .child(ui::img(cached->image).object_fit(ui::ObjectFit::Contain).aspect_ratio(*ratio).w_full())
          .on_click([root = std::move(root), image = cached->image](const ui::MouseUp&, ui::Window&, ui::App& app) {
            (void)app.update(root, [&](Velmoran& m, ui::Context<Velmoran>& c) { m.set_preview(image, c); });
          }));
}

// An agent's text as markdown, with its images, visuals and copy buttons.
ui::AnyElement assistant_message(input::SelectContext& sc, Velmoran& v, std::string_view text, std::size_t image_base,
                                 ui::Context<Velmoran>& cx) {
  auto root = cx.weak_entity();
  std::int64_t count = 0;
  const markdown::ImageFn image = [&](const std::string& blob) {
    return markdown_image(v, root, blob, static_cast<std::int64_t>(image_base << 8) | ++count);
  };
  const markdown::CopyButtonFn copy = [&](const std::string& id, const std::string& code) {
    return copy_button(v, root, id, code);
  };
  const markdown::VisualFn visual = [&](const std::string& source) { return v.render_visual_image(source); };
  const auto body = [&] {
    count = 0;
    return markdown::render_message_markdown(
        text, sc,
        markdown::MarkdownOptions{
            .code_font = v.settings().fonts.code, .image = &image, .visual = &visual, .copy_button = &copy});
  };
  const std::uint32_t ordinal = sc.next_ordinal;
  auto rendered = body();
  // Visuals rendered within the frame's budget show in this frame.
  if (v.schedule_visuals(cx)) {
    sc.next_ordinal = ordinal;
    rendered = body();
  }
  ui::Div message;
  message.group("msg").relative_position().w_full().flex_col().pt(spx(4)).pb(rems(0.25f)).text_size(spx(14)).line_height(
      spx(22)).child(std::move(rendered));
  if (v.thread_pane() && row_entry(*v.thread_pane(), image_base)) {
    ui::Div bar = entry_actions(v, root, image_base, std::string(text), true, false);
    bar.top(ui::px(0)).right(ui::px(0));
    message.child(std::move(bar));
    if (auto stripe = pin_stripe(*v.thread_pane(), image_base, 22)) {
      stripe->top(spx(4));
      message.child(std::move(*stripe));
    }
  }
  return ui::AnyElement(std::move(message));
}

// A steer or follow-up still waiting for the host; its buttons act on the
// message while it waits.
ui::AnyElement queued_card(input::SelectContext& sc, std::string label, std::string_view text, ui::Rgba bubble,
                           std::optional<PendingMessage> pending = std::nullopt,
                           ui::WeakEntity<Velmoran> root = {}) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div header;
  header.flex_row().items_center().gap(rems(0.5f)).text_size(spx(11)).line_height(spx(14)).child(
      div().text_color(theme.accent_ink).child(label));
  if (pending) {
    header.child(div().text_color(theme.fg_2).child("pending")).child(div().flex_1());
    const std::string key = pending->queued_id ? *pending->queued_id
                                               : std::to_string(std::hash<std::string>{}(pending->text));
    ui::Div buttons;
    buttons.flex_row().gap(rems(0.75f));
    const auto button = [&](std::string name, QueuedAction action, ui::Rgba hover) {
      buttons.child(div()
                        .id("queued/" + key + "/" + name)
                        .access({.role = ui::AccessRole::Button, .label = name})
                        .cursor_pointer()
                        .text_color(theme.fg_1)
                        .hover([hover](ui::Style& st) { st.text.color = hover; })
                        .child(name)
                        .on_click(on_root(root, [message = *pending, action](Velmoran& v, ui::Window&,
                                                                              ui::Context<Velmoran>& c) {
                          v.composer().sends().queued_message_action(v, message, action, c);
                        })));
    };
    if (pending->queued_id) button("edit", QueuedAction::Take, theme.fg);
    if (pending->queued_id && pending->kind == PendingMessage::FollowUp) button("steer now", QueuedAction::Steer, theme.fg);
    button("remove", QueuedAction::Cancel, theme.error);
    header.child(std::move(buttons));
  }
  return div()
      .flex_col()
      .gap(rems(0.375f))
      .my(rems(0.5f))
      .padding_x(spx(12))
      .padding_y(rems(0.5f))
      .rounded(widgets::rem_px(0.5f))
      .bg(bubble)
      .opacity(pending ? 0.7f : 1.0f)
      .child(std::move(header))
      .child(selectable_text(sc, std::string(split_image_references(text).body)));
}

// The edited message's row: the composer's own input, its images, and
// Cancel and Send.
ui::AnyElement inline_editor(const ui::Entity<input::TextInput>& input, bool can_send, ui::WeakEntity<Velmoran> root,
                             ui::Rgba bubble) {
  const widgets::Theme theme = widgets::current_theme();
  const auto button = [&](const char* id, std::string label, std::string text) {
    ui::Div b;
    b.id(id)
        .access({.role = ui::AccessRole::Button, .label = std::move(label)})
        .h(spx(24))
        .padding_x(rems(0.5f))
        .flex_row()
        .items_center()
        .rounded(widgets::rem_px(0.375f))
        .cursor_pointer()
        .flex_shrink_0()
        .child(std::move(text));
    return b;
  };
  ui::Div bar;
  bar.flex_row().items_center().gap(rems(0.25f)).padding_x(rems(0.5f)).pb(rems(0.5f)).child(div().flex_1());
  bar.child(button("edit-cancel", "Cancel", "Cancel")
                .text_color(theme.fg_1)
                .hover([hover = theme.hover, fg = theme.fg](ui::Style& st) {
                  st.background = ui::Fill{hover};
                  st.text.color = fg;
                })
                .on_click(on_root(root, [](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
                  if (m.composer().cancel_edit(m, &w, c)) m.focus_composer(&w);
                })));
  bar.child(button("edit-send", "Send edit", "Send")
                .bg(can_send ? theme.accent : theme.hover)
                .text_color(can_send ? theme.fg : theme.fg_2)
                .on_click(on_root(root, [can_send](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
                  if (can_send) m.composer().send(m, false, &w, c);
                })));
  return div()
      .id("edit-box")
      .mx(spx(-16))
      .mt(rems(1))
      .mb(rems(0.75f))
      .flex_col()
      .rounded(widgets::rem_px(0.5f))
      .bg(bubble)
      .border(1)
      .border_color(theme.accent)
      .child(div().padding_x(spx(16)).pt(rems(0.75f)).pb(rems(0.5f)).text_size(spx(14)).line_height(spx(22)).child(
          ui::AnyView(input)))
      .child(std::move(bar));
}

}  // namespace

ui::AnyElement Velmoran::render_thread_pane(ui::Window& window, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  ui::Div column;
  column.size_full().flex_col();
  if (!p) return ui::AnyElement(std::move(column));
  const widgets::Theme theme = widgets::current_theme();
  ui::ListState& list = *p->transcript_list;
  if (list.is_following_end()) p->new_output = false;

  const HostEntry* host = find_host(p->host);
  const protocol::ThreadSummary* summary = host ? host->threads.find(p->thread_id) : nullptr;
  const std::string title = summary && summary->name ? *summary->name : "Untitled";
  const widgets::ThreadStatus status = summary ? thread_status(*summary, host) : widgets::ThreadStatus::Done;

  Breadcrumbs trail{.status = status, .pinned = summary && summary->pinned, .title = title};
  if (const auto* parent = summary && summary->parent_id ? host->threads.find(*summary->parent_id) : nullptr) {
    trail.parent = ParentCrumb{p->host, parent->id, parent->name.value_or("Untitled"), thread_status(*parent, host)};
  }
  if (summary && summary->project_id) {
    if (const ProjectGroup* g = project_groups().holding(p->host, *summary->project_id)) trail.project = ProjectCrumb{g->key, g->name};
  }
  ui::Div crumbs;
  crumbs.flex_row().items_center().min_w(ui::px(0)).gap(rems(0.5f)).child(
      div().id("thread-title").min_w(ui::px(0)).child(render_breadcrumbs(trail, cx.weak_entity())));
  if (summary && summary->workspace) {
    const ui::Rgba ink = summary->workspace_missing ? theme.warn : theme.fg_1;
    crumbs.child(div()
                     .ml(rems(0.5f))
                     .flex_row()
                     .items_center()
                     .gap(rems(0.25f))
                     .flex_shrink_0()
                     .text_size(spx(12))
                     .font_family(shared_.settings.fonts.code)
                     .text_color(ink)
                     .child(widgets::render_icon("git-branch", summary->workspace_missing ? theme.warn : theme.fg_2))
                     .child(std::string(last_path_component(*summary->workspace))));
  }
  ui::Div title_bar;
  title_bar.flex_row().items_center().justify_between().flex_shrink_0().h(spx(40)).pl(rems(1)).child(std::move(crumbs));
  // Without the side panel the header sits here, at the window's right edge.
  if (side_panel_visible()) {
    title_bar.pr(rems(1));
  } else {
    title_bar.pr(spx(kCaptionReserve));
    if (auto header = render_thread_header(window, cx)) title_bar.child(std::move(*header));
  }

  ui::Div dock;
  dock.relative_position().w_full().flex_col().items_center().padding_x(rems(1.5f)).pt(rems(0.5f)).pb(
      rems(1.25f));
  if (!list.is_following_end()) {
    const std::string label = p->new_output ? "New output" : "Latest";
    const ui::Rgba ink = p->new_output ? theme.accent_ink : theme.fg_1;
    // Fades in each time it shows: the animation's state goes while it is not drawn.
    auto pill = ui::animated("jump-latest-in", ui::Animation{kJumpFadeIn}, [label, ink, theme,
                                                                         root = cx.weak_entity()](float progress) {
      ui::Div control;
      control.id("jump-latest")
          .access({.role = ui::AccessRole::Button, .label = label})
          .relative_position()
          .h(spx(kJumpHeight))
          .flex_shrink_0()
          .flex_row()
          .items_center()
          .gap(rems(0.25f))
          .pl(rems(0.375f))
          .pr(rems(0.5f))
          .rounded(9999)
          .cursor_pointer()
          .bg(theme.raised)
          .border(1)
          .border_color(theme.line)
          .text_size(spx(11))
          .text_color(ink)
          .opacity(progress)
          .occlude_but_the_wheel()
          .child(widgets::render_icon("arrow-down", ink))
          .child(label)
          .on_click([root](const ui::MouseUp&, ui::Window&, ui::App& app) {
            (void)app.update(root, [](Velmoran& v, ui::Context<Velmoran>& c) { v.jump_to_latest(c); });
          });
      return ui::AnyElement(widgets::hover_bg(std::move(control), theme.hover));
    });
    const float inset = p->bottom_inset > 0 ? p->bottom_inset : 0;
    dock.child(div()
                   .absolute()
                   .top(ui::px(-(widgets::scaled(kJumpGap) + inset)))
                   .left(ui::px(0))
                   .right(ui::px(0))
                   .h(ui::px(0))
                   .flex_col()
                   .items_center()
                   .justify_end()
                   .child(std::move(pill)));
  }
  if (summary && summary->workspace && summary->workspace_missing) {
    // Either way out is asked of the thread's host; the banner stays until its summary changes.
    const auto way_out = [&](const char* id, const char* icon, const char* label, auto request) {
      ui::Div button = widgets::icon_label_button(id, icon, label);
      button.on_click(on_root(cx.weak_entity(), [host = p->host, request](Velmoran& v, ui::Window&,
                                                                         ui::Context<Velmoran>& c) {
        v.send_to_host(host, request(v.next_request_id()));
        v.close_menu(c);
        c.notify();
      }));
      return button;
    };
    dock.child(div()
                   .w_full()
                   .max_w(spx(760))
                   .mb(rems(0.5f))
                   .padding_x(rems(0.75f))
                   .padding_y(rems(0.5f))
                   .flex_row()
                   .items_center()
                   .gap(rems(0.5f))
                   .rounded(widgets::rem_px(0.375f))
                   .bg(theme.raised)
                   .border(1)
                   .border_color(theme.warn)
                   .text_size(spx(12))
                   .child(widgets::render_icon("triangle-alert", theme.warn))
                   .child(div()
                              .flex_1()
                              .min_w(ui::px(0))
                              .flex_col()
                              .child(div().text_color(theme.fg).child(
                                  "The thread's workspace was removed outside velmoran."))
                              .child(div()
                                         .text_size(spx(11))
                                         .text_color(theme.fg_1)
                                         .font_family(shared_.settings.fonts.code)
                                         .truncate()
                                         .child(*summary->workspace)))
                   .child(way_out("ws-recreate", "git-branch", "Recreate",
                                  [id = p->thread_id](std::uint64_t request) -> protocol::ClientMessage {
                                    return protocol::request::MoveToWorkspace{request, id, std::nullopt};
                                  }))
                   .child(way_out("ws-back", "archive-restore", "Back to project",
                                  [id = p->thread_id](std::uint64_t request) -> protocol::ClientMessage {
                                    return protocol::request::RemoveWorkspace{request, id, false};
                                  })));
  }

  if (!p->asks.empty()) dock.child(div().w_full().flex_col().items_center().mb(rems(0.5f)).child(
      render_ask_panel(p->asks.front(), p->asks.size() - 1, cx)));
  dock.child(composer_.render(*this, window, cx));

  ui::AnyElement transcript = div()
                                  .id("transcript")
                                  .access({.role = ui::AccessRole::List, .label = "Transcript"})
                                  .flex_1()
                                  .w_full()
                                  .min_h(ui::px(0))
                                  .flex_col()
                                  .child(ui::list(list).size_full());
  ui::AnyElement body = div()
                            .relative_position()
                            .flex_1()
                            .min_h(ui::px(0))
                            .w_full()
                            .flex_col()
                            .child(std::move(transcript))
                            .child(std::move(dock))
                            .child(render_ruler(cx));
  return ui::AnyElement(std::move(column.child(std::move(title_bar)).child(std::move(body))));
}

ui::AnyElement Velmoran::render_transcript_row(std::size_t index, ui::Window&, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return ui::AnyElement(div());
  const widgets::Theme theme = widgets::current_theme();
  const auto& rows = p->transcript.rows;
  RowContext rc;
  const HostEntry* host = find_host(p->host);
  rc.summary = host ? host->threads.find(p->thread_id) : nullptr;
  rc.running = (rc.summary && rc.summary->running_since) || !p->pending.empty() || !p->live.queue.empty();
  if (rc.running && !rows.empty() && open_run(p->transcript)) rc.live_index = rows.size() - 1;
  rc.bubble = rc.summary && rc.summary->archived ? theme.hover : theme.bubble;
  rc.now = now_ms();
  auto root = cx.weak_entity();
  const HostEntry* row_host = find_host(p->host);
  const bool host_ok = row_host && row_host->connected();
  const perf::PerfSpan span = perf::perf_span("thread item");
  input::SelectContext sc{selection_, input::kTranscriptIsland, index};

  const auto run_row = [&](const row::Run& run, std::size_t row_index, bool live, ui::Div& inner) {
    for (const auto& s : run.steps) {
      if (const auto* steer = std::get_if<step::Steer>(&s); steer && !steer->queued) {
        inner.child(queued_card(sc, "steer", steer->text, rc.bubble));
        if (!steer->blob_ids.empty()) inner.child(image_strip(*this, "steer-img", row_index, steer->blob_ids));
      }
    }
    std::vector<std::string> parts{model_label(run)};
    if (run.effort) parts.push_back(*run.effort);
    parts.emplace_back("·");
    if (live) {
      std::optional<std::string> status;
      if (rc.summary && rc.summary->setup) {
        const auto setup = static_cast<int>(*rc.summary->setup);
        if (setup == 0) status = "Creating a workspace…";
        if (setup == 1) status = "Activating nix dev shell…";
        if (setup == 2 && rc.summary->compacting_since) {
          status = "Compacting context… · " + format_long_duration(rc.now - *rc.summary->compacting_since);
        }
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
    ui::Div header;
    header.id(ui::ElementId("step", static_cast<std::int64_t>(~(static_cast<std::uint64_t>(row_index) * kStepIdRow))))
        .access({.role = ui::AccessRole::Button, .label = joined})
        .flex_row()
        .items_center()
        .h(spx(22))
        .mx(spx(-4))
        .padding_x(rems(0.25f))
        .my(rems(0.25f))
        .gap(rems(0.5f))
        .rounded(widgets::rem_px(0.25f))
        .cursor_pointer()
        .text_size(spx(12))
        .text_color(theme.fg_1)
        .on_click([root, row_index](const ui::MouseUp&, ui::Window&, ui::App& app) {
          (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.toggle_expanded_run(row_index, c); });
        });
    if (p->expanded_run == row_index) header.bg(theme.raised);
    if (live) {
      header.child(widgets::working_label(row_index, joined));
    } else {
      for (auto& part : parts) header.child(div().text_color(part == "·" ? theme.fg_2 : theme.fg_1).child(part));
    }
    inner.child(widgets::hover_bg(std::move(header), theme.raised));
    for (std::size_t s = 0; s < run.steps.size(); ++s) {
      const auto* sub = std::get_if<step::SubAgent>(&run.steps[s]);
      if (!sub) continue;
      inner.child(child_link(ui::ElementId("child/" + std::to_string(row_index) + "/" + std::to_string(s)), p->host,
                             sub->thread_id, sub->text, cx));
    }
  };

  ui::Div inner;
  if (index < rows.size()) {
    if (rc.live_index != index) {
      std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, row::UserMessage>) {
              const bool edited = p->editing && index < p->transcript.row_entry_ids.size() &&
                                  p->transcript.row_entry_ids[index] == p->editing->entry_id;
              if (edited) {
                const bool can_send = !text::is_blank(cx.app().read(*composer_.input()).text()) && composer_.models().model() &&
                                      !(rc.summary && rc.summary->running_since) && host_ok;
                inner.child(inline_editor(*composer_.input(), can_send, root, rc.bubble));
              } else {
                const bool editable = !(rc.summary && rc.summary->running_since) && !p->pending_edit;
                inner.child(user_bubble(sc, *this, r.text, r.blob_ids, index, rc.bubble, root, editable));
              }
            } else if constexpr (std::is_same_v<R, row::Run>) {
              run_row(r, index, false, inner);
            } else if constexpr (std::is_same_v<R, row::Reply>) {
              inner.child(assistant_message(sc, *this, r.text, index, cx));
            } else if constexpr (std::is_same_v<R, row::Error>) {
              inner.child(div().w_full().padding_y(spx(2)).text_size(spx(12)).line_height(spx(19)).text_color(
                  theme.error).child(selectable_text(sc, r.text)));
            } else if constexpr (std::is_same_v<R, row::Compacted>) {
              inner.child(note_line(sc, "context compacted"));
            } else if constexpr (std::is_same_v<R, row::Notice>) {
              inner.child(note_line(sc, r.text));
            } else {
              inner.child(child_link(ui::ElementId("child/" + std::to_string(index)), p->host, r.thread_id, r.text, cx));
            }
          },
          rows[index]);
    }
    return row_frame(index, false, 0, std::move(inner));
  }

  // The tail row: answers and prompts in flight, the live run, queued follow-ups.
  for (const auto& echo : p->ask_echoes) inner.child(user_bubble(sc, *this, echo.second, {}, index, rc.bubble));
  for (const auto& pending : p->pending) {
    if (pending.kind == PendingMessage::Prompt) inner.child(user_bubble(sc, *this, pending.text, {}, index, rc.bubble));
  }
  if (rc.running) {
    row::Run live;
    if (rc.live_index) {
      live = std::get<row::Run>(rows[*rc.live_index]);
    } else {
      live.started_at = rc.summary && rc.summary->running_since ? *rc.summary->running_since : rc.now;
    }
    for (const auto& block : p->live.blocks) {
      if (block.kind == LiveBlock::Tool && block.call) live.steps.emplace_back(*block.call);
      // Streamed text shows up to its last finished line.
      const auto shown = complete_lines(block);
      if (!shown) continue;
      if (shown->kind == LiveBlock::Text) live.steps.emplace_back(step::Text{shown->text, {}});
      if (shown->kind == LiveBlock::Thinking) live.steps.emplace_back(step::Thinking{shown->text});
    }
    for (const auto& q : p->live.queue) {
      if (q.steering) live.steps.emplace_back(step::Steer{q.text, {}, PendingMessage{q.text, q.id, PendingMessage::Steer}});
    }
    // Picked, it is the live run: its open row, or the live marker.
    run_row(live, rc.live_index.value_or(kLiveRun), true, inner);
    for (auto it = live.steps.rbegin(); it != live.steps.rend(); ++it) {
      const auto* steer = std::get_if<step::Steer>(&*it);
      if (steer && !steer->queued) break;
      if (const auto* t = std::get_if<step::Text>(&*it)) {
        if (!text::is_blank(t->text)) inner.child(assistant_message(sc, *this, t->text, index, cx));
        break;
      }
    }
    for (const auto& s : live.steps) {
      if (const auto* steer = std::get_if<step::Steer>(&s); steer && steer->queued) {
        inner.child(queued_card(sc, "steer", steer->text, rc.bubble, steer->queued, root));
      }
    }
  }
  for (const auto& q : p->live.queue) {
    if (!q.steering) {
      inner.child(queued_card(sc, "follow-up", q.text, rc.bubble, PendingMessage{q.text, q.id, PendingMessage::FollowUp},
                              root));
    }
  }
  for (const auto& pending : p->pending) {
    if (pending.kind == PendingMessage::FollowUp) {
      inner.child(queued_card(sc, "follow-up", pending.text, rc.bubble, pending, root));
    }
  }
  inner.pb(rems(1.5f));
  return row_frame(index, true, p->bottom_inset, std::move(inner));
}

ui::AnyElement Velmoran::child_link(ui::ElementId id, const std::string& host, const std::string& thread_id,
                                    const std::string& label, ui::Context<Velmoran>& cx) {
  const widgets::Theme theme = widgets::current_theme();
  return ui::AnyElement(
      div()
          .id(std::move(id))
          .access({.role = ui::AccessRole::Link, .label = label})
          .w_full()
          .padding_y(rems(0.25f))
          .flex_row()
          .items_center()
          .gap(rems(0.375f))
          .text_size(spx(12))
          .text_color(theme.fg_2)
          .cursor_pointer()
          .child(widgets::render_icon("corner-down-right", theme.fg_2))
          .child(label)
          .on_click([root = cx.weak_entity(), host, thread_id](const ui::MouseUp&, ui::Window&, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.open_thread(host, thread_id, c); });
          }));
}

ui::AnyElement Velmoran::render_step_log(ui::Window&, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  const std::optional<RunView> selected = selected_run();
  if (!p || !selected) return ui::AnyElement(div());
  const RunView* run = &*selected;
  const widgets::Theme theme = widgets::current_theme();
  const std::uint64_t row_index = selected->index;
  auto root = cx.weak_entity();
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
  if (run->steps.empty()) {
    log.child(div().flex_row().items_center().h(spx(22)).text_color(theme.fg_2).child(
        run->live ? "Waiting for the model" : "No steps"));
  }
  for (std::size_t s = 0; s < run->steps.size(); ++s) {
    const perf::PerfSpan span = perf::perf_span("log step");
    input::SelectContext sc{selection_, input::kSidePanelIsland, s};
    const RunStep& st = run->steps[s];
    const auto key = static_cast<std::int64_t>(row_index * kStepIdRow ^ s);
    if (const auto* call = std::get_if<ToolCallStep>(&st)) {
      const bool expanded = p->expanded.contains({row_index, s});
      std::optional<std::pair<std::string, ui::Rgba>> state;
      if (auto running = p->live.running_tools.find(call->id); running != p->live.running_tools.end()) {
        std::string text = format_long_duration(now_ms() - running->second);
        if (call->timeout) {
          const double ms = *call->timeout * 1000;
          const std::int64_t cut = std::isfinite(ms) ? static_cast<std::int64_t>(std::clamp(ms, 0.0, 9.2e18)) : 0;
          text += " / " + format_duration(cut);
        }
        state.emplace(std::move(text), theme.working);
      } else if (call->started_at && call->ended_at) {
        state.emplace(format_duration(*call->ended_at - *call->started_at),
                      call->result && call->result->is_error ? theme.error : theme.fg_2);
      } else if (call->result && call->result->is_error) {
        state.emplace("failed", theme.error);
      }
      ui::Div header;
      header.id(ui::ElementId("step", key))
          .access({.role = ui::AccessRole::Button,
                   .label = call->name + " " + call->summary + (state ? " " + state->first : "")})
          .flex_row()
          .items_center()
          .h(spx(22))
          .mx(spx(-4))
          .padding_x(rems(0.25f))
          .gap(rems(0.5f))
          .rounded(widgets::rem_px(0.25f))
          .cursor_pointer()
          .child(div().flex_shrink_0().text_color(theme.done).child(call->name))
          .child(div().flex_1().min_w(ui::px(0)).truncate().text_color(theme.fg_1).child(call->summary))
          .on_click([root, row_index, s](const ui::MouseUp&, ui::Window&, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.toggle_expanded_step(row_index, s, c); });
          });
      if (state) header.child(div().flex_shrink_0().text_color(state->second).child(state->first));
      ui::Div item;
      item.w_full().flex_col().child(widgets::hover_bg(std::move(header), theme.raised));
      if (expanded) {
        ui::Div block;
        block.my(rems(0.25f))
            .padding_y(rems(0.5f))
            .padding_x(rems(0.75f))
            .rounded(widgets::rem_px(0.375f))
            .bg(theme.raised)
            .flex_col()
            .gap(rems(0.5f));
        if (!call->input_text.empty()) {
          block.child(div().id(ui::ElementId("step-input", key)).access({.role = ui::AccessRole::Label, .label = call->input_text}).text_color(theme.fg_1).child(call->input_text));
        }
        if (call->result) {
          bool cut = false;
          std::string text(text::first_chars(call->result->text, kResultChars, &cut));
          if (cut) text += "\n…";
          block.child(div()
                          .id(ui::ElementId("step-result", key))
                          .access({.role = ui::AccessRole::Label, .label = text})
                          .pt(rems(0.5f))
                          .border_t(1)
                          .border_color(theme.line)
                          .text_color(call->result->is_error ? theme.error : theme.fg_1)
                          .child(text));
          if (!call->result->blob_ids.empty()) {
            block.child(image_strip(*this, "result-img", static_cast<std::size_t>(key), call->result->blob_ids));
          }
        }
        item.child(std::move(block));
      }
      log.child(std::move(item));
    } else if (const auto* th = std::get_if<step::Thinking>(&st)) {
      log.child(div().padding_y(rems(0.125f)).text_color(theme.fg_1).child(selectable_text(sc, th->text)));
    } else if (const auto* t = std::get_if<step::Text>(&st)) {
      log.child(div().id(ui::ElementId("step-text", key)).padding_y(rems(0.125f)).text_color(theme.fg).child(selectable_text(sc, t->text)));
    } else if (const auto* steer = std::get_if<step::Steer>(&st)) {
      log.child(queued_card(sc, "steer", steer->text, theme.bubble));
    } else if (const auto* n = std::get_if<step::Notice>(&st)) {
      std::string_view text = n->text;
      while (text.starts_with("job ")) text.remove_prefix(4);
      log.child(div()
                    .flex_row()
                    .items_center()
                    .h(spx(22))
                    .gap(rems(0.5f))
                    .child(div().flex_shrink_0().text_color(job_failed(n->text) ? theme.error : theme.done).child("job"))
                    .child(div().flex_1().min_w(ui::px(0)).truncate().text_color(theme.fg_1).child(std::string(text))));
    } else if (const auto* note = std::get_if<step::CacheNote>(&st)) {
      log.child(div().flex_row().items_center().h(spx(22)).child(
          div().min_w(ui::px(0)).truncate().text_color(theme.warn).child(note->text)));
    } else if (const auto* sub = std::get_if<step::SubAgent>(&st)) {
      log.child(child_link(ui::ElementId("log-child/" + std::to_string(row_index) + "/" + std::to_string(s)), p->host,
                           sub->thread_id, sub->text, cx));
    }
  }
  return ui::AnyElement(std::move(log));
}

}  // namespace velmoran::desktop::app
