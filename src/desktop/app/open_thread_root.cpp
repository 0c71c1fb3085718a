// The root's side of the open thread: the main pane's choice, a thread
// opened from the cache, the hooks its model and the composer call, its host
// messages, what its steps do to the other families (the composer, the side
// panel, the lists) and the regions, and the parts of its pane the root draws.

#include "base/text.hpp"
#include "desktop/thread/drafts.hpp"
#include "desktop/thread/link_menu.hpp"
#include "desktop/thread/thread_parts.hpp"
#include "desktop/lists/breadcrumbs.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/app/thread_root.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::app {
namespace {

using ui::div;
using ui::rems;

// The buttons of a steer or follow-up still waiting for the host: they act
// on the message while it waits.
ui::Div queued_actions(const PendingMessage& pending, ui::WeakEntity<Velmoran> root) {
  const widgets::Theme theme = widgets::current_theme();
  // The key goes into the buttons' element ids. Without a queued_id the hash of the text stands
  // in, so the ids stay the same from one draw to the next while the message waits.
  const std::string key = pending.queued_id ? *pending.queued_id : std::to_string(std::hash<std::string>{}(pending.text));
  ui::Div buttons;
  buttons.flex_row().gap(rems(0.75f));
  // The name serves as id, label and text at once. The click handler takes its own copy of the
  // message, because the pending one may be gone by the time of the click.
  const auto button = [&](std::string name, QueuedAction action, ui::Rgba hover) {
    buttons.child(div()
                      .id("queued/" + key + "/" + name)
                      .access({.role = ui::AccessRole::Button, .label = name})
                      .cursor_pointer()
                      .text_color(theme.fg_1)
                      .hover([hover](ui::Style& st) { st.text.color = hover; })
                      .child(name)
                      .on_click(on_root(root, [message = pending, action](Velmoran& v, ui::Window&,
                                                                           ui::Context<Velmoran>& c) {
                        v.composer().sends().queued_message_action(v, message, action, c);
                      })));
  };
  // Editing and steering need a queued_id to name the message by. A follow-up that has one gets
  // all three buttons, a steer that has one gets edit and remove, and a message without one gets
  // remove alone.
  if (pending.queued_id) button("edit", QueuedAction::Take, theme.fg);
  if (pending.queued_id && pending.kind == PendingMessage::FollowUp) button("steer now", QueuedAction::Steer, theme.fg);
  button("remove", QueuedAction::Cancel, theme.error);
  return buttons;
}

}  // namespace

// Null unless the main pane shows a thread. The pointer is into pane_, so it is void once set_pane
// has run and must be fetched again after anything that may change the pane.
const ThreadPane* ThreadRoot::pane(const Velmoran& v) {
  const auto* t = std::get_if<pane::Thread>(&v.pane_);
  return t ? t->pane.get() : nullptr;
}

ThreadPane* ThreadRoot::pane(Velmoran& v) {
  auto* t = std::get_if<pane::Thread>(&v.pane_);
  return t ? t->pane.get() : nullptr;
}

// Gives the thread model and its asks their way back to the root. The stored closures hold a weak
// handle, so they don't keep the root alive, and they look the pane up when they run instead of
// holding one that may have been replaced since.
void ThreadRoot::make_hooks(Velmoran& root_model, RootCx& cx) {
  auto root = cx.weak_entity();
  root_model.thread_.set_hooks(OpenThreadHooks{
      .render_row =
          [root](std::size_t index, ui::Window& window, ui::App& app) {
            auto row = app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              return render_row(v, index, window, c);
            });
            // A row must yield an element even when the root can't be updated, so an empty div
            // takes its place.
            return row ? std::move(*row) : ui::AnyElement(ui::div());
          },
      .visual_rendered =
          [root](std::string source, ui::visual::Visual visual, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              // pane(v) is read when the visual arrives, so after a pane change it is the pane now
              // shown, or null when that isn't a thread.
              v.thread_.store_visual(source, std::move(visual), pane(v));
              v.refresh_islands(c);
              c.notify();
            });
          },
      .redraw = [root](ui::App& app) { (void)app.update(root, [](Velmoran&, ui::Context<Velmoran>& c) { c.notify(); }); },
      .jump_to_row =
          [root](std::size_t row, ui::App& app) {
            (void)app.update(root, [row](Velmoran& v, ui::Context<Velmoran>& c) {
              ThreadPane* p = pane(v);
              if (!p || !OpenThread::jump_to_row(*p, row)) return;
              v.refresh_islands(c);
              c.notify();
            });
          },
      .toggle_step =
          [root](std::uint64_t row, std::uint64_t step, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              if (ThreadPane* p = pane(v)) v.thread_.toggle_expanded_step(*p, row, step, v.shared_);
              c.notify();
            });
          },
      .open_thread =
          [root](const std::string& host, const std::string& thread_id, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { open(v, host, thread_id, c); });
          },
      .toggle_run =
          [root](std::size_t row, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { toggle_run(v, row, c); });
          },
      .edit_message =
          [root](std::size_t row, ui::Window& w, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.composer_.start_message_edit(v, row, &w, c); });
          },
      .fork =
          [root](std::size_t row, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { fork(v, row, c); });
          },
      .toggle_pin =
          [root](std::size_t row, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              if (ThreadPane* p = pane(v); p && OpenThread::toggle_pin(*p, row, v.shared_)) c.notify();
            });
          },
      .copy =
          [root](const std::string& key, const std::string& text, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.shared_.copy_to_clipboard(key, text, c); });
          },
      .preview =
          [root](std::shared_ptr<ui::RenderImage> image, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { set_preview(v, std::move(image), c); });
          },
      .jump_to_latest =
          [root](ui::App& app) {
            (void)app.update(root, [](Velmoran& v, ui::Context<Velmoran>& c) {
              if (ThreadPane* p = pane(v)) OpenThread::jump_to_latest(*p);
              c.notify();
            });
          },
      .ask_host =
          [root](const std::string& host, const OpenThreadHooks::Request& request, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              // The caller passes a function from id to request, so the id is drawn from the
              // shared counter at the moment of sending and the caller needn't have access to it.
              v.shared_.send_to_host(host, request(v.shared_.next_request_id()));
              v.shared_.close_menu(c);
              c.notify();
            });
          },
      .queued_actions = [root](const PendingMessage& pending) { return queued_actions(pending, root); },
      .header = {
          .open_at_entry =
              [root](const std::string& host, const std::string& id, const std::string& entry, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                  open_at_entry(v, host, id, entry, c);
                });
              },
          .snooze =
              [root](const std::string& host, const std::string& id, bool snoozed, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                  project_lists_of(v).set_snoozed(v.shared(), host, id, snoozed, c);
                });
              },
          .pin =
              [root](const std::string& host, const std::string& id, bool pinned, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                  v.shared_.submit_change(host, services::change::Pin{id, pinned});
                  c.notify();
                });
              },
          .archive =
              [root](const std::string& host, const std::string& id, bool archive, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                  project_lists_of(v).archive_thread(v.shared(), host, id, archive, kThreadHeaderOrigin, c);
                });
              },
          .toggle_delete =
              [root](ui::App& app) {
                (void)app.update(root, [](Velmoran& v, ui::Context<Velmoran>& c) {
                  // The confirmation is kept as a menu in the shared state, so the same button
                  // closes it when it is open and opens it otherwise.
                  if (v.shared().menus.is_open(ConfirmDelete{})) return v.shared().close_menu(c);
                  v.shared().open_menu(ConfirmDelete{}, c);
                });
              },
          .delete_thread =
              [root](const std::string& host, const std::string& id, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { request_delete(v, host, id, c); });
              },
          .outside_press =
              [root](ui::App& app) {
                (void)app.update(root, [](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().menu_outside_press(c); });
              },
          .toggle_panel =
              [root](ui::Window& w, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { SidePanelRoot::toggle(v, &w, c); });
              },
      },
  });
  root_model.thread_.asks().set_hooks(AskHooks{
      .advance =
          [root](const std::string& ask, ui::Window* w, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { advance_ask(v, ask, w, c); });
          },
      .clear_choices =
          [root](const std::string& ask, std::size_t q, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              // The regions are redrawn just when the ask was found and the call reports a change.
              if (ThreadPane* p = pane(v); p && ThreadAsks::clear_choices(*p, ask, q)) v.refresh_islands(c);
            });
          },
      .insert =
          [root](const std::string& ask, ui::Window& w, ui::App& app) {
            // The questions go into the composer, to be answered in the user's own message.
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              ThreadPane* p = pane(v);
              AskState* s = p ? ThreadAsks::find(*p, ask) : nullptr;
              if (!s) return;
              // Tested before anything changes: with the host away, the ask stays unsent and the
              // composer keeps its text as it was.
              if (auto offline = offline_refusal(p->host, v.shared_.find_host(p->host))) {
                return v.shared_.push_toast(*offline, std::nullopt, c);
              }
              // The text is composed from the answers as they stand, before the ask is marked as
              // sent and the host is told. It then goes into the composer with the cursor place
              // worked out for it.
              const ComposedAnswers composed = compose_answers(s->questions, ThreadAsks::answers(*s, c.app()));
              s->sent = true;
              v.shared_.send_to_host(p->host, protocol::request::Answer{v.shared_.next_request_id(), p->thread_id, ask,
                                                                std::nullopt, true});
              if (const auto& input = v.composer_.input()) {
                (void)c.app().update(*input, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
                  t.append_answer(composed.text, composed.cursor, &w, tc);
                });
              }
              v.composer_.focus(&w);
              v.refresh_islands(c);
            });
          },
      .finish =
          [root](const std::string& ask, bool submit, ui::Window& w, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { finish_ask(v, ask, submit, &w, c); });
          },
      .go_to =
          [root](const std::string& ask, std::size_t q, ui::Window& w, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { go_to_question(v, ask, q, &w, c); });
          },
      .toggle =
          [root](const std::string& ask, std::size_t q, std::size_t j, ui::Window& w, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              if (ThreadPane* p = pane(v); p && ThreadAsks::toggle_choice(*p, ask, q, j, &w, c.app())) {
                v.refresh_islands(c);
              }
              v.composer_.focus(&w);
            });
          },
  });
}

std::optional<ui::AnyElement> ThreadRoot::render_header(Velmoran& v) {
  const ThreadPane* p = pane(v);
  if (!p) return std::nullopt;
  ThreadHeaderParts parts{.panel_visible = SidePanelRoot::visible(v)};
  // The dialog is built through a callback, for the header to call if it needs one. It captures v
  // by reference, so it has to be used within this draw and not kept.
  parts.archive_dialog = [&v](const std::string& host, const protocol::ThreadSummary& t) {
    return archive_dialog(v.shared_, host, t, kThreadHeaderOrigin, v.lists_.hooks());
  };
  return v.thread_.render_thread_header(*p, v.shared_, parts);
}

namespace {

// The open thread's view kept, before its pane goes or its step log moves.
void remember_thread_view(Velmoran& v) {
  if (const ThreadPane* p = ThreadRoot::pane(v)) v.thread_model().remember_view(*p);
}

// The edit ends when its entry is no longer among the transcript's rows.
void cancel_edit_if_gone(Velmoran& v, RootCx& cx) {
  const ThreadPane* p = ThreadRoot::pane(v);
  if (!p || !p->editing) return;
  // The search goes through the rows' entry ids, not the held entries. An edit therefore also ends
  // when the rows were rebuilt along another branch, although its entry may still be held.
  if (std::ranges::find(p->transcript.row_entry_ids, p->editing->entry_id) != p->transcript.row_entry_ids.end()) {
    return;
  }
  (void)v.composer().cancel_edit(v, nullptr, cx);
}

}  // namespace

// Builds the pane from the cache, swaps it in, and then asks the host for the thread, so the
// cached rows can show before any reply, or without one when the host is away. Steps after
// set_pane fetch the pane again through pane(v).
void ThreadRoot::open(Velmoran& v, const std::string& host, const std::string& thread_id, RootCx& cx) {
  const perf::PerfSpan span = perf::perf_span("open thread");
  // Kept before make_pane builds the next pane, so that when the thread already shown is opened
  // again, its latest view is on record by then.
  remember_thread_view(v);
  auto next = v.thread_.make_pane(host, thread_id, *v.shared_.cache);
  // A thread that its host doesn't list still opens from the cache; the model, the pins and the
  // directory status are then left out.
  if (const HostEntry* h = v.shared_.find_host(host)) {
    if (const auto* summary = h->threads.find(thread_id)) {
      // The thread goes on with the model it ran with; "last_model" is the new-thread form's alone.
      if (summary->model) v.composer_.models().follow(summary->model, summary->effort);
      next->pinned = summary->pinned_entries;
      // A checkout changes outside the app: its status is asked again.
      if (summary->project_id) {
        const auto project = std::ranges::find(h->projects, *summary->project_id, &protocol::Project::id);
        if (project != h->projects.end()) v.shared_.refresh_directory_status(host, project->path);
      }
      // The thread's own workspace is asked for as well as the project's checkout, since a thread
      // may have either, both or neither.
      if (summary->workspace) v.shared_.refresh_directory_status(host, *summary->workspace);
    }
  }
  v.set_pane(pane::Thread{std::move(next)}, cx);
  // The whole condition before the question mark is the test, so a closed panel selects no run. It
  // stands after set_pane because both default_log_item and select_run work on the pane now shown.
  if (auto item = pane(v) && v.side_panel_.open() ? SidePanelRoot::default_log_item(v) : std::nullopt) select_run(v, *item, cx);
  v.shared_.close_menu(cx);
  v.persist_pane();
  // Shown is seen: the host learns it through the outbox, offline too.
  if (const HostEntry* h = v.shared_.find_host(host)) {
    // With updated_at 50, a seen_at of 40 or none submits Seen with 50, while a seen_at of 50
    // submits nothing. Sending updated_at instead of the clock's time means that an update not yet
    // known here still counts as unseen.
    if (const auto* summary = h->threads.find(thread_id); summary && (!summary->seen_at || *summary->seen_at < summary->updated_at)) {
      v.shared_.submit_change(host, services::change::Seen{thread_id, summary->updated_at});
    }
  }
  if (ThreadPane* p = pane(v)) {
    v.thread_.load_images(*p, v.shared_);
    v.thread_.request_thread(*p, v.shared_);
  }
  // The pane is new, so its asks are brought in line with the thread's summary before the next
  // draw.
  sync_asks(v, cx);
  cx.notify();
}

// Swaps the main pane without storing the choice or closing menus, which callers do where they
// need it. All that concerns the outgoing pane has to come before the assignment.
void Velmoran::set_pane(Pane next, ui::Context<Velmoran>& cx) {
  const auto before = composer_.leave_pane(*this, cx.app());
  remember_thread_view(*this);
  // The rows the selection named belong to the pane that goes.
  input::clear_selection(*input_.selection());
  // A rename under way belongs to the pane that goes.
  lists_.state().rename.reset();
  // The assignment below destroys the outgoing ThreadPane, so the preview that is given this
  // pointer is stopped first.
  side_panel_.stop_screen_preview(ThreadRoot::pane(*this));
  pane_ = std::move(next);
  composer_.enter_pane(*this, before, cx);
  cx.notify();
}

// The one way the main pane changes from a list, a header or a host message.
void Velmoran::show_pane(Pane next, ui::Window* window, ui::Context<Velmoran>& cx) {
  // persist_pane stores whatever pane_ holds, so it has to come after the swap.
  set_pane(std::move(next), cx);
  shared_.close_menu(cx);
  persist_pane();
  // A caller without a window, such as request_delete, leaves the keyboard focus where it is.
  if (window) focus_->focus(*window);
  cx.notify();
}

void Velmoran::persist_pane() {
  const auto value = stored_pane_value(pane_);
  // A pane with no stored form leaves the earlier value in place, and the next start opens that
  // one.
  if (!value) return;
  // A failed write loses only where the next start opens.
  (void)shared_.cache->with([&](services::DesktopCache& c) { return c.kv_set("pane", *value); });
}

void Velmoran::restore_pane(std::string_view value, ui::Context<Velmoran>& cx) {
  RestoredPane parsed = parse_pane_value(value);
  std::visit(
      [&](auto& restored) {
        using R = std::decay_t<decltype(restored)>;
        // The branches are chosen at compile time for each alternative. A thread is stored by name
        // and has to be looked up: if its host is unknown or no longer lists it, nothing changes.
        // A monostate matches neither branch and is ignored.
        if constexpr (std::is_same_v<R, ThreadToOpen>) {
          const HostEntry* h = shared_.find_host(restored.host);
          if (h && h->threads.find(restored.thread_id)) ThreadRoot::open(*this, restored.host, restored.thread_id, cx);
        } else if constexpr (!std::is_same_v<R, std::monostate>) {
          // set_pane is enough here: show_pane would write back the value that was just read.
          set_pane(std::move(restored), cx);
        }
      },
      parsed);
}

void Velmoran::refresh_islands(ui::Context<Velmoran>& cx) {
  // The regions are notified apart from the root, so a frequent change such as a live event
  // needn't redraw everything. Handlers that change more than these two call cx.notify too.
  for (auto kind : {RegionKind::MainPane, RegionKind::SidePanel}) {
    cx.app().notify(islands_[static_cast<std::size_t>(kind)].id());
  }
}

void ThreadRoot::set_preview(Velmoran& v, std::shared_ptr<ui::RenderImage> image, RootCx& cx) {
  v.thread_.set_preview(std::move(image));
  cx.notify();
}

void ThreadRoot::select_run(Velmoran& v, std::size_t index, RootCx& cx) {
  ThreadPane* p = pane(v);
  if (!p) return;
  v.thread_.select_run(*p, index);
  v.refresh_islands(cx);
  cx.notify();
}

namespace {

// What the live run takes from the thread's summary and the composer.
LiveRunInputs live_run_inputs(const SharedState& shared, const ComposerPane& composer, const ThreadPane& p) {
  // The summary is a pointer into the host's thread list, or null when the host or the thread
  // isn't known. The inputs are gathered again for each call, so the pointer isn't kept while the
  // list may change.
  const HostEntry* host = shared.find_host(p.host);
  return LiveRunInputs{.summary = host ? host->threads.find(p.thread_id) : nullptr,
                       .model = composer.models().model(),
                       .effort = composer.models().effort(),
                       .now = shared.now_ms()};
}

}  // namespace

// Empty when no thread is open, and otherwise whatever the model makes of the pane with the
// current model, effort and clock.
std::optional<RunView> ThreadRoot::live_run(const Velmoran& v) {
  const ThreadPane* p = pane(v);
  return p ? OpenThread::live_run(*p, live_run_inputs(v.shared_, v.composer_, *p)) : std::nullopt;
}

std::optional<RunView> ThreadRoot::selected_run(const Velmoran& v) {
  const ThreadPane* p = pane(v);
  return p ? OpenThread::selected_run(*p, live_run_inputs(v.shared_, v.composer_, *p)) : std::nullopt;
}

void ThreadRoot::toggle_run(Velmoran& v, std::size_t row, RootCx& cx) {
  ThreadPane* p = pane(v);
  if (!p) return;
  // With run 4 expanded, row 4 closes the panel and row 7 moves on to the code below; an empty
  // expanded_run equals no row. The view is remembered before expanded_run is cleared, as the
  // log's offset is kept under the run it names.
  if (p->expanded_run == row) {
    // The selected run again: the panel closes for this thread, whatever else it would show.
    v.thread_.remember_view(*p);
    p->panel = PanelOverride::Hidden;
    p->expanded_run.reset();
    v.side_panel_.set_open(false);
    v.refresh_islands(cx);
    cx.notify();
    return;
  }
  // Lifts the Hidden that closing a run leaves on the pane; with it in place, opening the panel
  // would have no effect for this thread.
  p->panel = PanelOverride::Auto;
  v.side_panel_.set_open(true);
  // A log section that was hidden earlier is brought back, or the panel would open without the run
  // that was asked for.
  if (v.side_panel_.hidden_section() == HiddenPanelSection::Log) {
    SidePanelRoot::set_hidden_section(v, HiddenPanelSection::None, cx);
  }
  select_run(v, row, cx);
}

void ThreadRoot::request_delete(Velmoran& v, const std::string& host, const std::string& thread_id, RootCx& cx) {
  if (!v.shared_.find_host(host)) return;
  v.shared_.submit_change(host, services::change::Delete{thread_id});
  // The main pane moves just when the deleted thread is the one shown. show_pane also stores the
  // inbox as the pane to open, so the next start doesn't look for the deleted thread.
  if (const ThreadPane* p = pane(v); p && p->host == host && p->thread_id == thread_id) {
    v.show_pane(pane::Inbox{}, nullptr, cx);
  }
  // After the pane change, which saved the draft of the thread it left.
  (void)v.shared_.cache->with([&](services::DesktopCache& c) { return c.clear_draft(host, thread_id); });
  v.shared_.close_menu(cx);
  cx.notify();
}

void ThreadRoot::open_at_entry(Velmoran& v, const std::string& host, const std::string& thread_id,
                               const std::string& entry_id, RootCx& cx) {
  open(v, host, thread_id, cx);
  // Fetched after open, which replaced the pane. The check makes sure that the target is set on
  // the thread asked for and on no other.
  ThreadPane* p = pane(v);
  if (!p || p->host != host || p->thread_id != thread_id) return;
  p->target_entry = entry_id;
  OpenThread::scroll_to_target_entry(*p);
  cx.notify();
}

// Starts the fork and returns: the new thread's id isn't known until the host's thread_created
// arrives, and its handler below then takes the carried message by reply id and opens the thread.
void ThreadRoot::fork(Velmoran& v, std::size_t row, RootCx& cx) {
  const ThreadPane* p = pane(v);
  if (!p) return;
  // Turns the row's message into text and images for the composer, reading through the cache. It
  // is passed as a function, so the thread model can fork without knowing the composer.
  const auto typed = [&v](const row::UserMessage& user) {
    ComposerMessage message = message_for_composer(*v.shared_.cache, user);
    return std::pair(std::move(message.text), std::move(message.images));
  };
  // A false result means that nothing changed, so there is nothing to redraw.
  if (v.thread_.fork(*p, row, typed, v.shared_)) cx.notify();
}

void ThreadRoot::open_app_link(Velmoran& v, std::string_view link, RootCx& cx) {
  constexpr std::string_view kImage = "velmoran://image/", kThread = "velmoran://thread/";
  // The strict size test leaves out a link that ends right after its prefix, so the id below is
  // never empty. Such a link falls through to the last toast, as do unknown kinds.
  if (link.size() > kImage.size() && link.starts_with(kImage)) {
    const CachedImage* image = v.thread_.cached_image(std::string(link.substr(kImage.size())));
    // An entry can be in the cache without its image, and that counts as not loaded too.
    if (!image || !image->image) return v.shared_.push_toast("The image hasn't loaded yet", std::nullopt, cx);
    return set_preview(v, image->image, cx);
  }
  if (link.size() > kThread.size() && link.starts_with(kThread)) {
    const std::string id(link.substr(kThread.size()));
    // The link names no host, so the hosts are searched in their order and the first that lists
    // the id is used.
    for (const auto& host : v.shared_.hosts) {
      if (host.threads.find(id)) return open(v, host.name, id, cx);
    }
    return v.shared_.push_toast("Thread not found: it was deleted, or lives on a host this desktop doesn't connect to",
                                std::nullopt, cx);
  }
  v.shared_.push_toast("Can't open " + std::string(link), std::nullopt, cx);
}

void ThreadRoot::open_link_menu(Velmoran& v, const std::string& link, ui::Point at, RootCx& cx) {
  // Stays empty without an open thread or a summary for it; the menu opens all the same, just
  // without a directory to go by.
  std::optional<std::string> cwd;
  if (const ThreadPane* p = pane(v)) {
    if (const HostEntry* h = v.shared_.find_host(p->host)) {
      if (const auto* t = h->threads.find(p->thread_id)) cwd = t->cwd;
    }
  }
  // The qualifier is needed: inside this member the bare name finds ThreadRoot::open_link_menu and
  // hides the namespace's function.
  app::open_link_menu(v.shared_, link, cwd, at, cx);
}

void ThreadRoot::sync_asks(Velmoran& v, RootCx& cx) {
  ThreadPane* p = pane(v);
  if (!p) return;
  const HostEntry* host = v.shared_.find_host(p->host);
  // A host or thread that isn't known gives a null summary, and the sync is still run with it.
  v.thread_.asks().sync(*p, host ? host->threads.find(p->thread_id) : nullptr, cx.app());
}

void ThreadRoot::go_to_question(Velmoran& v, const std::string& ask, std::size_t q, ui::Window* window, RootCx& cx) {
  ThreadPane* p = pane(v);
  // The result has three cases. Empty moves the focus to the composer and redraws nothing; false
  // moves the focus there and redraws; true redraws and leaves the focus where the question put
  // it.
  const auto focused = p ? ThreadAsks::go_to_question(*p, ask, q, window, cx.app()) : std::nullopt;
  if (!focused || !*focused) v.composer_.focus(window);
  if (focused) v.refresh_islands(cx);
}

void ThreadRoot::advance_ask(Velmoran& v, const std::string& ask, ui::Window* window, RootCx& cx) {
  ThreadPane* p = pane(v);
  AskState* s = p ? ThreadAsks::find(*p, ask) : nullptr;
  // all_of holds for an empty range, so without this test an ask with no questions would be
  // finished at once.
  if (!s || s->questions.empty()) return;
  const auto answers = ThreadAsks::answers(*s, cx.app());
  // With three questions and the second unanswered, this fails and the code below looks for an
  // open question from the current page. Once none of the answers is empty, advancing submits the
  // ask.
  if (std::ranges::all_of(answers, [](const auto& a) { return !a.empty(); })) {
    return finish_ask(v, ask, true, window, cx);
  }
  if (auto next = ThreadAsks::next_unanswered(answers, s->page)) go_to_question(v, ask, *next, window, cx);
}

void ThreadRoot::finish_ask(Velmoran& v, const std::string& ask, bool submit, ui::Window* window, RootCx& cx) {
  ThreadPane* p = pane(v);
  // Looked up before the host is checked, so a call for an ask that is already gone shows no toast
  // about the connection.
  if (!p || !ThreadAsks::find(*p, ask)) return;
  // An answer to a host that is away would be lost: the ask stays open.
  if (auto offline = offline_refusal(p->host, v.shared_.find_host(p->host))) {
    return v.shared_.push_toast(*offline, std::nullopt, cx);
  }
  // finish may yield nothing to send. The focus and the redraw follow in either case, because the
  // ask's state may have changed.
  auto answer = ThreadAsks::finish(*p, ask, submit, v.shared_, cx.app());
  if (answer) v.shared_.send_to_host(p->host, std::move(*answer));
  v.composer_.focus(window);
  v.refresh_islands(cx);
}

// A thread_created that answers a fork: the carried message becomes its draft.
void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx) {
  // The host and the reply id together name the fork that was waiting. A thread created for
  // another request has no carried message and leaves the main pane alone.
  auto draft = v.thread_.take_carried(host, m.reply_to);
  if (!draft) return;
  // Appended before the thread opens, so the message is already part of the new thread's draft
  // when the composer enters its pane.
  v.composer_.append_to_draft(v, host, m.thread.id, draft->text, std::move(draft->images), cx);
  ThreadRoot::open(v, host, m.thread.id, cx);
}

bool ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx&) {
  return v.thread_.titles().retitle_reply(host, m.reply_to);
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Thread& m, RootCx& cx) {
  ThreadPane* p = ThreadRoot::pane(v);
  // A reply for a thread that is no longer shown is dropped; opening that thread again sends a new
  // request.
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  v.thread_.on_thread(*p, m.reply_to, std::move(m.entries), v.shared_);
  // Comes after the merge, since it looks at the rows the merge has left.
  cancel_edit_if_gone(v, cx);
  cx.notify();
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Entry& m, RootCx& cx) {
  ThreadPane* p = ThreadRoot::pane(v);
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  v.thread_.on_entry(*p, std::move(m.entry), v.shared_);
  cancel_edit_if_gone(v, cx);
  v.refresh_islands(cx);
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Event& m, RootCx& cx) {
  // Titles are told of the event before any check for the open thread, because a title may be
  // awaited for a thread that isn't shown.
  v.thread_.titles().on_title_event(host, m.thread_id, m.event);
  if (const auto* warning = std::get_if<protocol::Event::Warning>(&m.event)) {
    // The toast carries the host and thread along with the text, as the warning may concern a
    // thread other than the open one.
    v.shared_.push_toast(host + ": " + warning->message, std::pair{host, m.thread_id}, cx);
  }
  if (const auto* screen = std::get_if<protocol::Event::Screen>(&m.event)) {
    if (v.side_panel_.on_screen_event(ThreadRoot::pane(v), host, m.thread_id, *screen)) {
      v.refresh_islands(cx);
      cx.notify();
    }
    // A screen event ends here whether or not the panel used it, so it never reaches the live
    // turn.
    return;
  }
  ThreadPane* p = ThreadRoot::pane(v);
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  // Events that leave the live turn as it was cost no redraw.
  if (v.thread_.on_live_event(*p, m.event, v.shared().now_ms())) v.refresh_islands(cx);
}


void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Blob& m, RootCx&) {
  v.thread_.images().on_blob(host, std::move(m));
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Focus& m, RootCx& cx) {
  // A request to focus a thread that the host doesn't list is ignored, so the main pane isn't left
  // on an unknown thread.
  if (HostEntry* h = v.shared_.find_host(host); h && h->threads.find(m.thread_id)) ThreadRoot::open(v, host, m.thread_id, cx);
}

// The pane's parts the root draws (thread_pane_view.cpp draws the rest), and
// the composer's input as the editor of the message it edits in its row.

namespace {

using widgets::spx;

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
  // The empty child with flex_1 takes up the free width and so pushes both buttons to the right
  // edge.
  bar.flex_row().items_center().gap(rems(0.25f)).padding_x(rems(0.5f)).pb(rems(0.5f)).child(div().flex_1());
  bar.child(button("edit-cancel", "Cancel", "Cancel")
                .text_color(theme.fg_1)
                .hover([hover = theme.hover, fg = theme.fg](ui::Style& st) {
                  st.background = ui::Fill{hover};
                  st.text.color = fg;
                })
                .on_click(on_root(root, [](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
                  // The focus moves to the composer just when cancel_edit reports success;
                  // otherwise it stays where it was.
                  if (m.composer().cancel_edit(m, &w, c)) m.composer().focus(&w);
                })));
  bar.child(button("edit-send", "Send edit", "Send")
                .bg(can_send ? theme.accent : theme.hover)
                .text_color(can_send ? theme.fg : theme.fg_2)
                .on_click(on_root(root, [can_send](Velmoran& m, ui::Window& w, ui::Context<Velmoran>& c) {
                  // The button is drawn in either state. can_send is the value from the draw, and
                  // when it is false the click does nothing.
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

ui::AnyElement ThreadRoot::render_pane(Velmoran& v, ui::Window& window, RootCx& cx) {
  ThreadPane* p = pane(v);
  if (!p) return ui::AnyElement(div().size_full().flex_col());
  const HostEntry* host = v.shared_.find_host(p->host);
  const protocol::ThreadSummary* summary = host ? host->threads.find(p->thread_id) : nullptr;
  // Without a summary the trail falls back to Done, not pinned and Untitled, so the pane can be
  // drawn before the host has listed the thread.
  Breadcrumbs trail{.status = summary ? thread_status(*summary, host) : widgets::ThreadStatus::Done,
                    .pinned = summary && summary->pinned,
                    .title = summary && summary->name ? *summary->name : "Untitled"};
  // host needs no test of its own here, as summary is null whenever host is. The parent is looked
  // up on the same host, and one that isn't listed gives no crumb.
  if (const auto* parent = summary && summary->parent_id ? host->threads.find(*summary->parent_id) : nullptr) {
    trail.parent = ParentCrumb{p->host, parent->id, parent->name.value_or("Untitled"), thread_status(*parent, host)};
  }
  if (summary && summary->project_id) {
    if (const ProjectGroup* g = v.lists_.groups(v.shared_.hosts).holding(p->host, *summary->project_id)) {
      trail.project = ProjectCrumb{g->key, g->name};
    }
  }
  ThreadPaneParts parts{.crumbs = render_breadcrumbs(trail, v.lists_.hooks()), .panel_visible = SidePanelRoot::visible(v)};
  // With the side panel visible the header is left out of this pane.
  if (!parts.panel_visible) parts.header = render_header(v);
  parts.composer = v.composer_.render(v, window, cx);
  return v.thread_.render_pane(*p, v.shared_, std::move(parts), cx.app());
}

ui::AnyElement ThreadRoot::render_row(Velmoran& v, std::size_t index, ui::Window&, RootCx& cx) {
  ThreadPane* p = pane(v);
  if (!p) return ui::AnyElement(div());
  const ComposerPane& composer = v.composer_;
  // The editor is passed as a callback, so the input is built into a row just when that row asks
  // for it. It captures by reference and is valid for this draw alone.
  const auto editor = [&](bool running, bool host_connected, ui::Rgba bubble) {
    // Sending needs all four: text that isn't blank, a chosen model, no run under way and a
    // connected host. Spaces alone don't count as text.
    const bool can_send = !text::is_blank(cx.app().read(*composer.input()).text()) && composer.models().model() &&
                          !running && host_connected;
    return inline_editor(*composer.input(), can_send, cx.weak_entity(), bubble);
  };
  return v.thread_.render_transcript_row(*p, index, v.shared_, v.input_.selection(), editor, cx.app());
}

ui::AnyElement ThreadRoot::render_step_log(Velmoran& v) {
  ThreadPane* p = pane(v);
  const std::optional<RunView> selected = selected_run(v);
  // No pane or no selected run gives an empty element, so the caller needs no case of its own for
  // either.
  if (!p || !selected) return ui::AnyElement(div());
  return v.thread_.render_step_log(*p, *selected, v.input_.selection(), v.shared_.now_ms());
}

// The composer's hooks into the main pane, the open thread's transcript,
// the lists' groups, the titles waited for, the image preview and Settings.

void ThreadRoot::make_composer(Velmoran& v, RootCx& cx) {
  // These hooks capture nothing and are given the root on each call, so they need no weak handle,
  // unlike those from make_hooks. They let the composer reach the rest of the root without access
  // to its members.
  auto hooks = std::make_shared<const ComposerHooks>(ComposerHooks{
      .composer = [](Velmoran& v) -> ComposerPane& { return v.composer_; },
      .shared = [](Velmoran& v) -> SharedState& { return v.shared_; },
      .pane = [](Velmoran& v) -> Pane& { return v.pane_; },
      .set_pane = [](Velmoran& v, Pane pane, RootCx& c) { v.set_pane(std::move(pane), c); },
      .open_thread = [](Velmoran& v, const std::string& host, const std::string& thread_id,
                        RootCx& c) { open(v, host, thread_id, c); },
      .refresh_islands = [](Velmoran& v, RootCx& c) { v.refresh_islands(c); },
      .project_groups = [](Velmoran& v) -> const ProjectGroups& { return project_groups_of(v); },
      .titling =
          [](Velmoran& v, const std::string& host, const std::string& thread_id, bool waiting) {
            if (waiting) {
              v.thread_.titles().start_titling(host, thread_id, v.shared().now_ms());
            } else {
              v.thread_.titles().end_titling(host, thread_id);
            }
          },
      .rows_again =
          [](Velmoran&, ThreadPane& pane) {
            // The rows are rebuilt before the list is reset, so that the list is set up for the
            // new rows and not the old ones.
            pane.transcript = rows_for_entries(pane.entries);
            OpenThread::reset_list(pane);
          },
      .preview = [](Velmoran& v, std::shared_ptr<ui::RenderImage> image,
                    RootCx& c) { set_preview(v, std::move(image), c); },
      .set_up_proxy =
          [](Velmoran& v, const HostEntry* host, ui::Window& w, RootCx& c) {
            // The settings host is switched just when another one is meant; a null host leaves the
            // choice as it is. The Proxy tab opens in either case, after the switch, so it starts
            // with the right host.
            if (host && host->name != v.settings_.settings_host()) {
              v.settings_.select_settings_host(v.shared_, host->name, c);
            }
            v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Proxy), &w, c);
          },
  });
  v.composer_.make_inputs(std::move(hooks), *v.shared_.cache, cx);
}

}  // namespace velmoran::desktop::app
