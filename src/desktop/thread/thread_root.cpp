// The open thread's steps across the main pane and the other families, the
// hooks its models' controls call, its host messages, and the parts of its
// pane it draws over what the root hands in.

#include "desktop/thread/thread_root.hpp"

#include "desktop/perf/perf.hpp"
#include "desktop/shell/link_menu.hpp"
#include "desktop/thread/thread_parts.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::thread {

using shell::ConfirmDelete;
using shell::HostEntry;
using shell::Msg;
using shell::SharedState;
using shell::offline_refusal;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;

// The edited message's row: the composer's own input, its images, its
// model and effort chips, and Cancel and Send.
ui::AnyElement inline_editor(const ui::Entity<input::TextInput>& input, EditorControls controls, bool can_send,
                             ui::WeakEntity<ThreadRoot> self, ui::Rgba bubble, const std::string& prose) {
  // Each asks the root for the composer's step.
  const auto ask = [self](auto asked) {
    // The handler holds a weak handle, so a drawn button doesn't keep the root alive; the update's
    // result is dropped, and a click after the root has gone does nothing.
    return [self, asked](const ui::MouseUp&, ui::Window& w, ui::App& app) {
      (void)app.update(self, [&](ThreadRoot&, ThreadCx& c) {
        // Copied on each click, as the captured ask is const here and the button may be clicked
        // again. The window is filled in now because it is known at click time, not when the row
        // is drawn.
        auto a = asked;
        a.window = &w;
        c.emit(ThreadAsk{std::move(a)});
      });
    };
  };
  const widgets::Theme theme = widgets::current_theme();
  ui::Div bar;
  bar.flex_row().items_center().gap(rems(0.25f)).padding_x(rems(0.5f)).pb(rems(0.5f)).child(std::move(controls.chips));
  // Set when the controls have something to say about an absent host; the bar closes up without
  // it.
  if (controls.offline) bar.child(std::move(*controls.offline));
  ui::Div cancel;
  cancel.id("edit-cancel")
      .access({.role = ui::AccessRole::Button, .label = "Cancel"})
      .h(spx(24))
      .padding_x(rems(0.5f))
      .flex_row()
      .items_center()
      .rounded(widgets::rem_px(0.375f))
      .cursor_pointer()
      .flex_shrink_0()
      .text_color(theme.fg_1)
      .child("Cancel")
      .on_click(ask(thread_ask::CancelEdit{}));
  bar.child(widgets::chip_style(std::move(cancel)));
  // The click handler is attached even when sending isn't possible, and can_send is the value of
  // the frame that drew the button. The check inside turns such a click into nothing.
  bar.child(widgets::send_button("edit-send", can_send)
                .on_click([can_send, send = ask(thread_ask::SendEdit{})](const ui::MouseUp& e, ui::Window& w, ui::App& app) {
                  if (can_send) send(e, w, app);
                }));
  ui::Div box;
  // The margin of -16 and the inner padding of 16 cancel out: the box sticks out on both sides
  // while the text keeps its place, bar the 1-wide border.
  box.id("edit-box")
      .mx(spx(-16))
      .mt(rems(1))
      .mb(rems(0.75f))
      .flex_col()
      .rounded(widgets::rem_px(0.5f))
      .bg(bubble)
      .border(1)
      .border_color(theme.accent)
      .child(div().padding_x(spx(16)).pt(rems(0.75f)).pb(rems(0.5f)).font_family(prose).text_size(spx(14)).line_height(
          spx(22)).child(ui::AnyView(input)));
  if (controls.images) box.child(std::move(*controls.images));
  box.child(std::move(bar));
  return ui::AnyElement(std::move(box));
}

}  // namespace

// Null while the main pane shows something other than a thread. The pointer is borrowed from
// `main`, so it must not be kept past a change of what the main pane holds.
ThreadPane* ThreadRoot::pane(const Pane& main) {
  const auto* t = std::get_if<pane::Thread>(&main);
  return t ? t->pane.get() : nullptr;
}

// Builds the callbacks and hands them to the OpenThread. Each callback looks the open pane up when
// it runs instead of capturing it, since another thread may have been opened since the control was
// drawn. reach_.queued_actions is read here, so it has to be set before this runs.
void ThreadRoot::make_hooks(ThreadCx& cx) {
  auto self = cx.weak_entity();
  // Each runs one step on this model.
  const auto step = [self](ui::App& app, auto f) {
    (void)app.update(self, [&](ThreadRoot& t, ThreadCx& c) { f(t, c); });
  };
  // For steps that reach beyond this model: nothing happens here but the emit, and whoever
  // subscribes to the root's asks carries the step out.
  const auto ask = [step](ui::App& app, ThreadAsk asked) {
    step(app, [&](ThreadRoot&, ThreadCx& c) { c.emit(std::move(asked)); });
  };
  // Tells both sides: subscribers through the ask, and this model's own observers through notify.
  const auto redraw = [](ThreadCx& c) {
    c.emit(ThreadAsk{thread_ask::Redraw{}});
    c.notify();
  };
  OpenThreadHooks thread_hooks{
      .render_row =
          [self](std::size_t index, ui::Window&, ui::App& app) {
            auto row = app.update(self, [&](ThreadRoot& t, ThreadCx& c) { return t.render_row(index, c); });
            // The update gives nothing once the root is gone; the list still needs an element for
            // the row, so an empty one stands in.
            return row ? std::move(*row) : ui::AnyElement(ui::div());
          },
      .visual_rendered =
          [step, redraw](std::string source, ui::visual::Visual visual, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              // open_pane() may be null by the time a visual is ready. It is passed on as it is,
              // so the visual is handed over whether or not a thread is still open.
              t.with_thread(c, [&](OpenThread& thread) { thread.store_visual(source, std::move(visual), t.open_pane()); });
              redraw(c);
            });
          },
      .redraw = [step](ui::App& app) { step(app, [](ThreadRoot&, ThreadCx& c) { c.notify(); }); },
      .jump_to_row =
          [step, redraw](std::size_t row, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              ThreadPane* p = t.open_pane();
              // Without an open thread, or when the jump reports false, no redraw is asked for.
              if (!p || !OpenThread::jump_to_row(*p, row)) return;
              redraw(c);
            });
          },
      .toggle_step =
          [step](std::uint64_t row, std::uint64_t step_id, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              if (ThreadPane* open = t.open_pane()) {
                t.with_thread(c, [&](OpenThread& thread) { thread.toggle_step_expanded(*open, row, step_id, *t.reach_.shared); });
              }
              c.notify();
            });
          },
      .open_thread =
          [ask](const std::string& host, const std::string& thread_id, ui::App& app) {
            ask(app, thread_ask::Open{host, thread_id, std::nullopt});
          },
      .toggle_log_item =
          [step](std::size_t row, ui::Window& w, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) { t.toggle_log_item(row, &w, c); });
          },
      .edit_message = [ask](std::size_t row, ui::Window& w,
                            ui::App& app) { ask(app, thread_ask::EditMessage{row, &w}); },
      .fork_from_entry = [step](std::size_t row, ui::App& app) { step(app, [&](ThreadRoot& t, ThreadCx& c) { t.fork_from_entry(row, c); }); },
      .toggle_entry_pin =
          [step](std::size_t row, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              // Both conditions guard the notify: an open thread, and a toggle that reports a
              // change.
              if (ThreadPane* open = t.open_pane(); open && OpenThread::toggle_entry_pin(*open, row, *t.reach_.shared)) c.notify();
            });
          },
      .copy =
          [step](const std::string& key, const std::string& text, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) { t.reach_.shared->copy_with_feedback(key, text, c); });
          },
      .preview =
          [step](std::shared_ptr<ui::RenderImage> image, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) { t.set_preview(std::move(image), c); });
          },
      .jump_to_latest =
          [step](ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              if (ThreadPane* p = t.open_pane()) OpenThread::jump_to_latest(*p);
              c.notify();
            });
          },
      .floating_stack_measured =
          [step](float height, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              if (ThreadPane* p = t.open_pane(); p && OpenThread::set_bottom_inset(*p, height)) c.notify();
            });
          },
      .ask_host =
          [step](const std::string& host, const OpenThreadHooks::Request& request, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              SharedState& shared = *t.reach_.shared;
              // The caller supplies just a function that builds the request. The id is drawn here,
              // from the counter the other requests use, so a control can't send one under a stale
              // id.
              shared.send_to_host(host, request(shared.next_request_id()));
              shared.close_menu(c);
              c.notify();
            });
          },
      .queued_actions = reach_.queued_actions,
      .remove_queued = [ask](const PendingMessage& pending,
                             ui::App& app) { ask(app, thread_ask::RemoveQueued{pending}); },
      .header = {
          .open_at_entry =
              [ask](const std::string& host, const std::string& id, const std::string& entry, ui::App& app) {
                ask(app, thread_ask::Open{host, id, entry});
              },
          .snooze = [ask](const std::string& host, const std::string& id, bool snoozed,
                          ui::App& app) { ask(app, thread_ask::Snooze{host, id, snoozed}); },
          .pin =
              [step](const std::string& host, const std::string& id, bool pinned, ui::App& app) {
                step(app, [&](ThreadRoot& t, ThreadCx& c) {
                  // Goes through submit_change, as the seen mark does, instead of being sent to
                  // the host directly.
                  t.reach_.shared->submit_change(host, services::change::Pin{id, pinned});
                  c.notify();
                });
              },
          .archive = [ask](const std::string& host, const std::string& id, bool archive,
                           ui::App& app) { ask(app, thread_ask::Archive{host, id, archive}); },
          .toggle_delete =
              [step](ui::App& app) {
                step(app, [](ThreadRoot& t, ThreadCx& c) {
                  SharedState& shared = *t.reach_.shared;
                  // The same button opens and closes the confirmation: a press while it is open
                  // closes it and returns before the open below.
                  if (shared.menus.is_open(ConfirmDelete{})) return shared.close_menu(c);
                  shared.open_menu(ConfirmDelete{}, c);
                });
              },
          .delete_thread = [ask](const std::string& host, const std::string& id,
                                 ui::App& app) { ask(app, thread_ask::Delete{host, id}); },
          .outside_press =
              [step](ui::App& app) {
                step(app, [](ThreadRoot& t, ThreadCx& c) { t.reach_.shared->menu_outside_press(c); });
              },
          .toggle_panel = [ask](ui::Window& w, ui::App& app) { ask(app, thread_ask::TogglePanel{&w}); },
      },
  };
  AskHooks ask_hooks{
      .advance =
          [step](const std::string& ask, ui::Window* w, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) { t.answer_from_panel(ask, w, c); });
          },
      .clear_choices =
          [step](const std::string& ask, std::size_t q, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              // No notify here, unlike most steps above: the Redraw ask alone follows, and just
              // when choices were in fact cleared.
              if (ThreadPane* p = t.open_pane(); p && ThreadAsks::clear_choices(*p, ask, q)) {
                c.emit(ThreadAsk{thread_ask::Redraw{}});
              }
            });
          },
      .insert =
          [step](const std::string& ask, ui::Window& w, ui::App& app) {
            // The questions go into the composer, to be answered in the user's own message.
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              SharedState& shared = *t.reach_.shared;
              // Used up even when nothing goes out, as every ask action does.
              const std::uint64_t request_id = shared.next_request_id();
              ThreadPane* p = t.open_pane();
              AskState* s = p ? ThreadAsks::find(*p, ask) : nullptr;
              // The ask may have been answered or withdrawn between the drawing of the button and
              // the click.
              if (!s) return;
              // Checked before anything is changed: with the host away the ask isn't marked as
              // sent and the composer's text is left alone, so the user can try again later.
              if (auto offline = offline_refusal(p->host, shared.find_host(p->host))) {
                return shared.push_toast(*offline, std::nullopt, c);
              }
              // The questions and the answers given so far become one text, along with the cursor
              // position that append_answer is given.
              const ComposedAnswers composed = compose_answers(s->questions, ThreadAsks::collect_ask_answers(*s, c.app()));
              s->sent = true;
              // nullopt stands where the answers would be: they go out later in the user's own
              // message, not with this request.
              shared.send_to_host(p->host, protocol::request::Answer{request_id, p->thread_id, ask, std::nullopt, true});
              if (const auto& input = t.reach_.composer_input) {
                (void)c.app().update(*input, [&](input::TextInput& field, ui::Context<input::TextInput>& tc) {
                  field.append_answer(composed.text, composed.cursor, &w, tc);
                });
                // Inside the check for an input, because without one the draft hasn't changed and
                // there is nothing to save.
                c.emit(ThreadAsk{thread_ask::SaveDraft{}});
              }
              t.focus_composer(&w);
              c.emit(ThreadAsk{thread_ask::Redraw{}});
            });
          },
      .finish =
          [step](const std::string& ask, bool submit, ui::Window& w, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) { t.submit_ask(ask, submit, &w, c); });
          },
      .go_to =
          [step](const std::string& ask, std::size_t q, ui::Window& w, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) { t.show_ask_question(ask, q, &w, c); });
          },
      .toggle =
          [step](const std::string& ask, std::size_t q, std::size_t j, ui::Window& w, ui::App& app) {
            step(app, [&](ThreadRoot& t, ThreadCx& c) {
              // The redraw depends on the choice having changed, but the focus goes back to the
              // composer below in either case.
              if (ThreadPane* p = t.open_pane(); p && ThreadAsks::toggle_choice(*p, ask, q, j, &w, c.app())) {
                c.emit(ThreadAsk{thread_ask::Redraw{}});
              }
              t.focus_composer(&w);
            });
          },
  };
  // Done last, as both sets are moved from: the locals are spent after this call.
  with_thread(cx, [&](OpenThread& thread) {
    thread.set_hooks(std::move(thread_hooks));
    thread.asks().set_hooks(std::move(ask_hooks));
  });
}

// No header without an open thread. The archive dialog comes from `reach_` and the panel's state
// from the caller, so the same function serves both layouts.
std::optional<ui::AnyElement> ThreadRoot::render_header(bool panel_visible, ui::App& app) const {
  const ThreadPane* p = open_pane();
  if (!p) return std::nullopt;
  ThreadHeaderParts header{.panel_visible = panel_visible, .archive_dialog = reach_.archive_dialog};
  return read_thread(app).render_thread_header(*p, *reach_.shared, header);
}

// Prepares a pane without showing it: while this runs, open_pane() is still the thread being left,
// which is what allows its view to be remembered. The caller puts the returned pane in place;
// `opened` then does the steps that need the new one.
ThreadRoot::Opening ThreadRoot::make_pane(const std::string& host, const std::string& thread_id, ui::App& app) const {
  SharedState& shared = *reach_.shared;
  Opening opening;
  opening.pane = with_thread(app, [&](OpenThread& thread) {
    // The open thread's view kept, before its pane goes.
    if (const ThreadPane* p = open_pane()) thread.remember_view(*p);
    return thread.make_pane(host, thread_id, *shared.cache);
  });
  // With an unknown host or thread row the pane is still returned, with model and effort left
  // empty, no pins copied and no status asked for.
  if (const HostEntry* h = shared.find_host(host)) {
    if (const auto* summary = h->threads.find_thread_row(thread_id)) {
      // The thread goes on with the model it ran with; "last_model" is the new-thread form's alone.
      if (summary->model) {
        // Effort is taken along with the model: a summary without a model leaves both unset, even
        // if it names an effort.
        opening.model = summary->model;
        opening.effort = summary->effort;
      }
      opening.pane->pinned = summary->pinned_entries;
      // A checkout changes outside the app: its status is asked again.
      shared.refresh_vcs_status(host, thread_id);
    }
  }
  return opening;
}

// Must run after the new pane is in place, since open_pane() here means the thread just opened.
// With `ask_host` false the thread isn't requested from its host, but its images are loaded and
// its asks synced all the same.
void ThreadRoot::opened(const std::string& host, const std::string& thread_id, bool ask_host, ThreadCx& cx) {
  SharedState& shared = *reach_.shared;
  // default_log_item gives nothing while the side panel is closed or its log section is hidden, so
  // no run is selected then.
  if (auto item = open_pane() ? default_log_item(cx) : std::nullopt) select_run(*item, cx);
  // Whatever was open goes without placing the focus: the composer takes it.
  if (shared.menus.open()) {
    shared.menus.clear();
    shared.redraw(cx);
  }
  // Works from the host's summary, not the pane, so it doesn't depend on the entries having
  // arrived.
  queue_seen_mark(shared, host, thread_id);
  if (ThreadPane* p = open_pane()) {
    with_thread(cx, [&](OpenThread& thread) {
      thread.load_open_thread_images(*p, shared);
      if (ask_host) thread.request_open_thread(*p, shared);
    });
  }
  sync_asks(cx);
  cx.notify();
}

void ThreadRoot::scroll_to_entry(const std::string& host, const std::string& thread_id, const std::string& entry_id,
                                 ThreadCx& cx) {
  ThreadPane* p = open_pane();
  // The request may come late, after the user has moved on to another thread; the scroll is then
  // dropped.
  if (!p || p->host != host || p->thread_id != thread_id) return;
  // Set before the scroll, which is given just the pane and so has to find its target there.
  p->target_entry = entry_id;
  OpenThread::scroll_to_target_entry(*p);
  cx.notify();
}

// Queues a change that marks the thread as seen, unless it is running, is in a state other than
// the three below, or was already seen at its latest update.
void ThreadRoot::queue_seen_mark(SharedState& shared, const std::string& host, const std::string& thread_id) {
  const HostEntry* h = shared.find_host(host);
  const protocol::ThreadSummary* summary = h ? h->threads.find_thread_row(thread_id) : nullptr;
  if (!summary || summary->running_since) return;
  // The state takes busy descendants into account, so a thread that is idle itself may still not
  // count as done.
  const ThreadState c = thread_state(*summary, h->threads.has_busy_descendant(thread_id));
  if (c != ThreadState::Asking && c != ThreadState::Done && c != ThreadState::Snoozed) return;
  // Shown is seen: the host learns it through the outbox, offline too.
  if (!summary->seen_at || *summary->seen_at < summary->updated_at) {
    // Marks the summary's own updated_at, not the current time, so an update that arrives later
    // still counts as unseen. With updated_at 500 and seen_at 400 it sends 500; once seen_at is
    // 500, opening the thread again sends nothing.
    shared.submit_change(host, services::change::Seen{thread_id, summary->updated_at});
  }
}

void ThreadRoot::set_preview(std::shared_ptr<ui::RenderImage> image, ThreadCx& cx) {
  with_thread(cx, [&](OpenThread& thread) { thread.set_preview(std::move(image)); });
  cx.notify();
}

// Emits the Redraw and notifies itself, so callers such as toggle_log_item needn't repeat either
// after it.
void ThreadRoot::select_run(std::size_t index, ThreadCx& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  with_thread(cx, [&](OpenThread& thread) { thread.select_run(*p, index); });
  cx.emit(ThreadAsk{thread_ask::Redraw{}});
  cx.notify();
}

// Gathers what a live run needs from outside the pane. `summary` is a borrowed pointer into the
// host's thread list, null if the host or row is unknown, so the result is for use at once and not
// for keeping.
LiveRunInputs ThreadRoot::live_inputs(const ThreadPane& p, ui::App& app) const {
  const HostEntry* host = reach_.shared->find_host(p.host);
  auto [model, effort] = reach_.composer_model(app);
  return LiveRunInputs{.summary = host ? host->threads.find_thread_row(p.thread_id) : nullptr,
                       .model = std::move(model),
                       .effort = std::move(effort),
                       .now = reach_.shared->now_ms()};
}

// The run in progress, where selected_run below gives the one picked for the step log. Both are
// worked out anew on each call from the pane and live_inputs, and both are empty without an open
// thread.
std::optional<RunView> ThreadRoot::live_run(ui::App& app) const {
  const ThreadPane* p = open_pane();
  return p ? OpenThread::live_run(*p, live_inputs(*p, app)) : std::nullopt;
}

std::optional<RunView> ThreadRoot::selected_run(ui::App& app) const {
  const ThreadPane* p = open_pane();
  return p ? OpenThread::selected_run(*p, live_inputs(*p, app)) : std::nullopt;
}

// The run to select when nobody has clicked one. It has an answer just when the log can be seen,
// so that opening a thread doesn't select a run for a panel that isn't showing it.
std::optional<std::size_t> ThreadRoot::default_log_item(ui::App& app) const {
  const auto panel = reach_.side_panel.upgrade();
  if (!panel || !app.read(*panel).open() || app.read(*panel).hidden_section() == HiddenPanelSection::Log) {
    return std::nullopt;
  }
  const ThreadPane* p = open_pane();
  if (!p) return std::nullopt;
  const auto* summary = live_inputs(*p, app).summary;
  // Whether the thread is running comes from the host's summary; a missing summary counts as not
  // running.
  return SidePanel::default_log_item(p, summary && summary->running_since);
}

// With run 4 expanded, a click on 4 hides the panel and clears the selection; a click on 7 instead
// shows the panel and selects 7.
void ThreadRoot::toggle_log_item(std::size_t row, ui::Window* window, ThreadCx& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  // A click on a run is no reason to leave the composer.
  focus_composer(window);
  // expanded_run is an optional, and an empty one equals no row, so the first click on any run
  // goes on to the selecting branch.
  if (p->expanded_run == row) {
    // The selected run again: the panel closes for this thread, whatever else it would show.
    with_thread(cx, [&](OpenThread& thread) { thread.remember_view(*p); });
    // Comes after remember_view, which thus sees the run still expanded and the panel's setting
    // from before this click.
    p->panel = PanelOverride::Hidden;
    p->expanded_run.reset();
    cx.emit(ThreadAsk{thread_ask::ShowPanel{false}});
    cx.emit(ThreadAsk{thread_ask::Redraw{}});
    cx.notify();
    return;
  }
  // Lifts the Hidden that an earlier closing click may have left on this pane.
  p->panel = PanelOverride::Auto;
  cx.emit(ThreadAsk{thread_ask::ShowPanel{true}});
  select_run(row, cx);
}

void ThreadRoot::fork_from_entry(std::size_t row, ThreadCx& cx) {
  const ThreadPane* p = open_pane();
  if (!p) return;
  // The fork gets `typed` and the shared state to work with; a false result means nothing to show,
  // so no notify follows.
  if (with_thread(cx, [&](OpenThread& thread) { return thread.fork_from_entry(*p, row, reach_.typed, *reach_.shared); })) {
    cx.notify();
  }
}

void ThreadRoot::open_app_link(std::string_view link, ThreadCx& cx) {
  constexpr std::string_view kImage = "velmoran://image/", kThread = "velmoran://thread/";
  SharedState& shared = *reach_.shared;
  if (link.size() > kImage.size() && link.starts_with(kImage)) {
    const CachedImage* image = read_thread(cx).cached_image(std::string(link.substr(kImage.size())));
    // Two cases share the message: no cache entry for the id, and an entry that holds no picture.
    if (!image || !image->image) return shared.push_toast("The image hasn't loaded yet", std::nullopt, cx);
    return set_preview(image->image, cx);
  }
  if (link.size() > kThread.size() && link.starts_with(kThread)) {
    const std::string id(link.substr(kThread.size()));
    // The link names no host, so the hosts are searched in order and the first whose list has the
    // id is opened.
    for (const auto& host : shared.hosts) {
      if (host.threads.find_thread_row(id)) return cx.emit(ThreadAsk{thread_ask::Open{host.name, id, std::nullopt}});
    }
    return shared.push_toast("Thread not found: it was deleted, or lives on a host this desktop doesn't connect to",
                             std::nullopt, cx);
  }
  shared.push_toast("Can't open " + std::string(link), std::nullopt, cx);
}

void ThreadRoot::open_link_menu(const std::string& link, ui::Point at, ThreadCx& cx) const {
  SharedState& shared = *reach_.shared;
  // Stays empty without an open thread, or when its host or row is unknown; the menu opens in
  // those cases too, just without a directory.
  std::optional<std::string> cwd;
  if (const ThreadPane* p = open_pane()) {
    if (const HostEntry* h = shared.find_host(p->host)) {
      if (const auto* t = h->threads.find_thread_row(p->thread_id)) cwd = t->cwd;
    }
  }
  // The namespace is spelled out because this method has the same name and would hide the free
  // function.
  thread::open_link_menu(shared, link, cwd, at, cx);
}

// Brings the pane's asks in line with the host's summary. An unknown host or row is passed as
// null, so the sync runs in that case as well.
void ThreadRoot::sync_asks(ThreadCx& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  const HostEntry* host = reach_.shared->find_host(p->host);
  with_thread(cx, [&](OpenThread& thread) {
    thread.asks().sync(*p, host ? host->threads.find_thread_row(p->thread_id) : nullptr, cx.app());
  });
}

// `focused` has three outcomes. Empty: there is no open thread or no question was shown, so
// nothing is redrawn. False: the question is shown but didn't take the focus, so the composer gets
// it. True: the question has the focus and keeps it.
void ThreadRoot::show_ask_question(const std::string& ask, std::size_t q, ui::Window* window, ThreadCx& cx) {
  ThreadPane* p = open_pane();
  const auto focused = p ? ThreadAsks::show_ask_question(*p, ask, q, window, cx.app()) : std::nullopt;
  if (!focused || !*focused) focus_composer(window);
  if (focused) cx.emit(ThreadAsk{thread_ask::Redraw{}});
}

// The panel's one button: it submits once each question has an answer, and otherwise moves on to
// one that lacks it. With answers "yes", "" and "no" it doesn't submit.
void ThreadRoot::answer_from_panel(const std::string& ask, ui::Window* window, ThreadCx& cx) {
  ThreadPane* p = open_pane();
  AskState* s = p ? ThreadAsks::find(*p, ask) : nullptr;
  // The check for no questions matters: all_of is true for an empty range, so such an ask would
  // otherwise be submitted at once.
  if (!s || s->questions.empty()) return;
  const auto answers = ThreadAsks::collect_ask_answers(*s, cx.app());
  if (std::ranges::all_of(answers, [](const auto& a) { return !a.empty(); })) {
    return submit_ask(ask, true, window, cx);
  }
  if (auto next = ThreadAsks::next_unanswered(answers, s->page)) show_ask_question(ask, *next, window, cx);
}

// Both the panel's button and the finish hook end here. `submit` is handed through to
// ThreadAsks::finish, which builds the answer for either value.
void ThreadRoot::submit_ask(const std::string& ask, bool submit, ui::Window* window, ThreadCx& cx) {
  SharedState& shared = *reach_.shared;
  // Drawn before the checks, so the id is used up even if the ask is gone or the host is away.
  const std::uint64_t request_id = shared.next_request_id();
  ThreadPane* p = open_pane();
  if (!p || !ThreadAsks::find(*p, ask)) return;
  // An answer to a host that is away would be lost: the ask stays open.
  if (auto offline = offline_refusal(p->host, shared.find_host(p->host))) {
    return shared.push_toast(*offline, std::nullopt, cx);
  }
  auto answer = ThreadAsks::finish(*p, ask, submit, request_id, cx.app());
  // finish may return no answer; nothing is sent then, but the focus and the redraw below still
  // follow.
  if (answer) shared.send_to_host(p->host, std::move(*answer));
  focus_composer(window);
  cx.emit(ThreadAsk{thread_ask::Redraw{}});
}

// Matched by host as well as reply_to, so a reply from one host can't claim a draft carried for
// another.
std::optional<CarriedDraft> ThreadRoot::take_carried(const std::string& host, std::uint64_t reply_to, ThreadCx& cx) {
  return with_thread(cx, [&](OpenThread& thread) { return thread.take_carried(host, reply_to); });
}

bool ThreadRoot::on(const std::string& host, Msg::Title& m, ThreadCx& cx) {
  return with_thread(cx, [&](OpenThread& thread) { return thread.titles().retitle_reply(host, m.reply_to); });
}

namespace {

// The message edited is no longer among the transcript's rows.
bool edit_gone(const ThreadPane& p) {
  // False when no message is being edited, so callers can ask without checking first.
  return p.editing &&
         std::ranges::find(p.transcript.row_entry_ids, p.editing->entry_id) == p.transcript.row_entry_ids.end();
}

}  // namespace

// The result doesn't say whether the message was handled: false also covers a reply for a thread
// that isn't open. True tells the caller that the message being edited has gone from the
// transcript.
bool ThreadRoot::on(const std::string& host, Msg::Thread& m, ThreadCx& cx) {
  ThreadPane* p = open_pane();
  if (!p || p->host != host || p->thread_id != m.thread_id) return false;
  with_thread(cx, [&](OpenThread& thread) { thread.on_thread(*p, m.reply_to, std::move(m.entries), *reach_.shared); });
  cx.notify();
  // Asked after the entries are taken in, so that it looks at the rows as they are now.
  return edit_gone(*p);
}

// Same contract as for Msg::Thread: the result is about the edited message, and an entry for a
// thread that isn't open is dropped.
bool ThreadRoot::on(const std::string& host, Msg::Entry& m, ThreadCx& cx) {
  ThreadPane* p = open_pane();
  if (!p || p->host != host || p->thread_id != m.thread_id) return false;
  with_thread(cx, [&](OpenThread& thread) { thread.append_open_thread_entry(*p, std::move(m.entry), *reach_.shared); });
  cx.emit(ThreadAsk{thread_ask::Redraw{}});
  return edit_gone(*p);
}

// Unlike the two above, this returns whether the event touched a title. Titles and warnings are
// dealt with first because they matter for threads that aren't open; the rest is for the open one.
bool ThreadRoot::on(const std::string& host, Msg::Event& m, ThreadCx& cx) {
  SharedState& shared = *reach_.shared;
  const bool titled =
      with_thread(cx, [&](OpenThread& thread) { return thread.titles().on_title_event(host, m.thread_id, m.event); });
  if (const auto* warning = std::get_if<protocol::Event::Warning>(&m.event)) {
    shared.push_thread_toast(host, m.thread_id, warning->message, cx);
  }
  // The screen's frames are the side panel's.
  if (std::holds_alternative<protocol::Event::Screen>(m.event)) return titled;
  ThreadPane* p = open_pane();
  // Returns `titled`, not false: a title may have changed for a thread in the background.
  if (!p || p->host != host || p->thread_id != m.thread_id) return titled;
  // Events can come in quick succession, so a redraw is asked for just when on_live_event reports
  // a change.
  if (with_thread(cx, [&](OpenThread& thread) { return thread.on_live_event(*p, m.event, shared.now_ms()); })) {
    cx.emit(ThreadAsk{thread_ask::Redraw{}});
  }
  return titled;
}

ui::AnyElement ThreadRoot::render_pane(ThreadPaneParts parts, ThreadCx& cx) const {
  ThreadPane* p = open_pane();
  if (!p) return ui::AnyElement(div().size_full().flex_col());
  // With the side panel hidden the pane draws the header itself; otherwise parts.header stays as
  // the caller handed it in.
  if (!parts.panel_visible) parts.header = render_header(false, cx);
  return read_thread(cx).render_pane(*p, *reach_.shared, std::move(parts), cx.app());
}

ui::AnyElement ThreadRoot::render_row(std::size_t index, ThreadCx& cx) {
  ThreadPane* p = open_pane();
  if (!p) return ui::AnyElement(div());
  // Captures by reference, so it may be called during this render but not stored. It relies on
  // composer_input being set whenever a message is being edited.
  const auto editor = [&](bool running, bool host_connected, ui::Rgba bubble) {
    const ui::Entity<input::TextInput>& input = *reach_.composer_input;
    EditorControls controls = reach_.editor_controls(cx.app());
    // All three must hold: the composer's own verdict, no run in progress and a connected host.
    const bool can_send = controls.can_send && !running && host_connected;
    return inline_editor(input, std::move(controls), can_send, cx.weak_entity(), bubble,
                         reach_.shared->settings.fonts.prose);
  };
  // Only the tail row draws a live run that has no row of its own.
  const LiveRunInputs live = index >= p->transcript.rows.size() ? live_inputs(*p, cx.app()) : LiveRunInputs{};
  return with_thread(cx, [&](OpenThread& thread) {
    return thread.render_transcript_row(*p, index, *reach_.shared, reach_.selection, editor, live, cx.app());
  });
}

// Draws an empty element when no thread is open or no run is selected, so the panel can call it
// without checking.
ui::AnyElement ThreadRoot::render_step_log(ui::App& app) const {
  ThreadPane* p = open_pane();
  const std::optional<RunView> selected = selected_run(app);
  if (!p || !selected) return ui::AnyElement(div());
  return read_thread(app).render_step_log(*p, *selected, reach_.selection, reach_.shared->now_ms(),
                                          reach_.shared->settings.fonts.code);
}

}  // namespace velmoran::desktop::thread
