// The open thread's steps across the main pane and the other families, the
// hooks its models' controls call, its host messages, and the parts of its
// pane it draws over what the root hands in.

#include "desktop/thread/thread_root.hpp"

#include "desktop/perf/perf.hpp"
#include "desktop/shell/root_click.hpp"
#include "desktop/thread/link_menu.hpp"
#include "desktop/thread/thread_parts.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::thread {

using app::Velmoran;
using shell::ConfirmDelete;
using shell::HostEntry;
using shell::Msg;
using shell::RootCx;
using shell::SharedState;
using shell::offline_refusal;
using shell::on_root;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;

// The edited message's row: the composer's own input, its images, and
// Cancel and Send.
ui::AnyElement inline_editor(const ui::Entity<input::TextInput>& input, bool can_send, ui::WeakEntity<Velmoran> root,
                             const std::shared_ptr<const ThreadRootHooks>& hooks, ui::Rgba bubble) {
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
                .on_click(on_root(root, [hooks](Velmoran& m, ui::Window& w, RootCx& c) {
                  if (hooks->cancel_edit(m, &w, c)) hooks->focus_composer(m, &w);
                })));
  bar.child(button("edit-send", "Send edit", "Send")
                .bg(can_send ? theme.accent : theme.hover)
                .text_color(can_send ? theme.fg : theme.fg_2)
                .on_click(on_root(root, [can_send, hooks](Velmoran& m, ui::Window& w, RootCx& c) {
                  if (can_send) hooks->send_edit(m, w, c);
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

ThreadPane* ThreadRoot::pane(const Pane& main) {
  const auto* t = std::get_if<pane::Thread>(&main);
  return t ? t->pane.get() : nullptr;
}

void ThreadRoot::make_hooks(ThreadRootHooks hooks, const ui::Entity<OpenThread>& thread, shell::SharedHandle shared,
                            RootCx& cx) {
  hooks_ = std::make_shared<const ThreadRootHooks>(std::move(hooks));
  thread_ = thread.downgrade();
  shared_ = std::move(shared);
  auto root = cx.weak_entity();
  // Each runs one step on the root.
  const auto step = [root](ui::App& app, auto f) {
    (void)app.update(root, [&](Velmoran& v, RootCx& c) { f(v, c); });
  };
  const ThreadRoot self = *this;
  OpenThreadHooks thread_hooks{
      .render_row =
          [root, self](std::size_t index, ui::Window&, ui::App& app) {
            auto row = app.update(root, [&](Velmoran& v, RootCx& c) { return self.render_row(v, index, c); });
            return row ? std::move(*row) : ui::AnyElement(ui::div());
          },
      .visual_rendered =
          [step, self](std::string source, ui::visual::Visual visual, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) {
              self.with_thread(c, [&](OpenThread& t) { t.store_visual(source, std::move(visual), self.open_pane(v)); });
              self.hooks_->refresh_islands(v, c);
              c.notify();
            });
          },
      .redraw = [step](ui::App& app) { step(app, [](Velmoran&, RootCx& c) { c.notify(); }); },
      .jump_to_row =
          [step, self](std::size_t row, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) {
              ThreadPane* p = self.open_pane(v);
              if (!p || !OpenThread::jump_to_row(*p, row)) return;
              self.hooks_->refresh_islands(v, c);
              c.notify();
            });
          },
      .toggle_step =
          [step, self](std::uint64_t row, std::uint64_t step_id, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) {
              if (ThreadPane* open = self.open_pane(v)) {
                self.with_thread(c, [&](OpenThread& t) { t.toggle_expanded_step(*open, row, step_id, *self.shared_); });
              }
              c.notify();
            });
          },
      .open_thread =
          [step, self](const std::string& host, const std::string& thread_id, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) { self.open(v, host, thread_id, c); });
          },
      .toggle_run =
          [step, self](std::size_t row, ui::Window& w, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) { self.toggle_run(v, row, &w, c); });
          },
      .edit_message =
          [step, self](std::size_t row, ui::Window& w, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) { self.hooks_->edit_message(v, row, w, c); });
          },
      .fork =
          [step, self](std::size_t row, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) { self.fork(v, row, c); });
          },
      .toggle_pin =
          [step, self](std::size_t row, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) {
              if (ThreadPane* open = self.open_pane(v); open && OpenThread::toggle_pin(*open, row, *self.shared_)) c.notify();
            });
          },
      .copy =
          [step, self](const std::string& key, const std::string& text, ui::App& app) {
            step(app, [&](Velmoran&, RootCx& c) { self.shared_->copy_to_clipboard(key, text, c); });
          },
      .preview =
          [step, self](std::shared_ptr<ui::RenderImage> image, ui::App& app) {
            step(app, [&](Velmoran&, RootCx& c) { self.set_preview(std::move(image), c); });
          },
      .jump_to_latest =
          [step, self](ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) {
              if (ThreadPane* p = self.open_pane(v)) OpenThread::jump_to_latest(*p);
              c.notify();
            });
          },
      .ask_host =
          [step, self](const std::string& host, const OpenThreadHooks::Request& request, ui::App& app) {
            step(app, [&](Velmoran&, RootCx& c) {
              SharedState& shared = *self.shared_;
              shared.send_to_host(host, request(shared.next_request_id()));
              shared.close_menu(c);
              c.notify();
            });
          },
      .queued_actions = hooks_->queued_actions,
      .remove_queued =
          [step, self](const PendingMessage& pending, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) { self.hooks_->remove_queued(v, pending, c); });
          },
      .header = {
          .open_at_entry =
              [step, self](const std::string& host, const std::string& id, const std::string& entry, ui::App& app) {
                step(app, [&](Velmoran& v, RootCx& c) { self.open_at_entry(v, host, id, entry, c); });
              },
          .snooze =
              [step, self](const std::string& host, const std::string& id, bool snoozed, ui::App& app) {
                step(app, [&](Velmoran& v, RootCx& c) { self.hooks_->snooze(v, host, id, snoozed, c); });
              },
          .pin =
              [step, self](const std::string& host, const std::string& id, bool pinned, ui::App& app) {
                step(app, [&](Velmoran&, RootCx& c) {
                  self.shared_->submit_change(host, services::change::Pin{id, pinned});
                  c.notify();
                });
              },
          .archive =
              [step, self](const std::string& host, const std::string& id, bool archive, ui::App& app) {
                step(app, [&](Velmoran& v, RootCx& c) { self.hooks_->archive(v, host, id, archive, c); });
              },
          .toggle_delete =
              [step, self](ui::App& app) {
                step(app, [&](Velmoran&, RootCx& c) {
                  SharedState& shared = *self.shared_;
                  if (shared.menus.is_open(ConfirmDelete{})) return shared.close_menu(c);
                  shared.open_menu(ConfirmDelete{}, c);
                });
              },
          .delete_thread =
              [step, self](const std::string& host, const std::string& id, ui::App& app) {
                step(app, [&](Velmoran& v, RootCx& c) { self.request_delete(v, host, id, c); });
              },
          .outside_press =
              [step, self](ui::App& app) {
                step(app, [&](Velmoran&, RootCx& c) { self.shared_->menu_outside_press(c); });
              },
          .toggle_panel =
              [step, self](ui::Window& w, ui::App& app) {
                step(app, [&](Velmoran& v, RootCx& c) { self.hooks_->toggle_panel(v, w, c); });
              },
      },
  };
  AskHooks ask_hooks{
      .advance =
          [step, self](const std::string& ask, ui::Window* w, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) { self.advance_ask(v, ask, w, c); });
          },
      .clear_choices =
          [step, self](const std::string& ask, std::size_t q, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) {
              if (ThreadPane* p = self.open_pane(v); p && ThreadAsks::clear_choices(*p, ask, q)) {
                self.hooks_->refresh_islands(v, c);
              }
            });
          },
      .insert =
          [step, self](const std::string& ask, ui::Window& w, ui::App& app) {
            // The questions go into the composer, to be answered in the user's own message.
            step(app, [&](Velmoran& v, RootCx& c) {
              ThreadPane* p = self.open_pane(v);
              AskState* s = p ? ThreadAsks::find(*p, ask) : nullptr;
              if (!s) return;
              SharedState& shared = *self.shared_;
              if (auto offline = offline_refusal(p->host, shared.find_host(p->host))) {
                return shared.push_toast(*offline, std::nullopt, c);
              }
              const ComposedAnswers composed = compose_answers(s->questions, ThreadAsks::answers(*s, c.app()));
              s->sent = true;
              shared.send_to_host(p->host, protocol::request::Answer{shared.next_request_id(), p->thread_id, ask,
                                                                     std::nullopt, true});
              if (const auto& input = self.hooks_->composer_input(v)) {
                (void)c.app().update(*input, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
                  t.append_answer(composed.text, composed.cursor, &w, tc);
                });
                self.hooks_->save_draft(v);
              }
              self.hooks_->focus_composer(v, &w);
              self.hooks_->refresh_islands(v, c);
            });
          },
      .finish =
          [step, self](const std::string& ask, bool submit, ui::Window& w, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) { self.finish_ask(v, ask, submit, &w, c); });
          },
      .go_to =
          [step, self](const std::string& ask, std::size_t q, ui::Window& w, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) { self.go_to_question(v, ask, q, &w, c); });
          },
      .toggle =
          [step, self](const std::string& ask, std::size_t q, std::size_t j, ui::Window& w, ui::App& app) {
            step(app, [&](Velmoran& v, RootCx& c) {
              if (ThreadPane* p = self.open_pane(v); p && ThreadAsks::toggle_choice(*p, ask, q, j, &w, c.app())) {
                self.hooks_->refresh_islands(v, c);
              }
              self.hooks_->focus_composer(v, &w);
            });
          },
  };
  cx.app().update(thread, [&](OpenThread& t, ui::Context<OpenThread>&) {
    t.set_hooks(std::move(thread_hooks));
    t.asks().set_hooks(std::move(ask_hooks));
  });
}

std::optional<ui::AnyElement> ThreadRoot::render_header(Velmoran& v, ui::App& app) const {
  const ThreadPane* p = open_pane(v);
  if (!p) return std::nullopt;
  ThreadHeaderParts header{.panel_visible = hooks_->panel_visible(v)};
  header.archive_dialog = [&v, this](const std::string& host, const protocol::ThreadSummary& t) {
    return hooks_->archive_dialog(v, host, t);
  };
  return read_thread(app).render_thread_header(*p, *shared_, header);
}

void ThreadRoot::cancel_edit_if_gone(Velmoran& v, RootCx& cx) const {
  const ThreadPane* p = open_pane(v);
  if (!p || !p->editing) return;
  if (std::ranges::find(p->transcript.row_entry_ids, p->editing->entry_id) != p->transcript.row_entry_ids.end()) {
    return;
  }
  (void)hooks_->cancel_edit(v, nullptr, cx);
}

void ThreadRoot::open(Velmoran& v, const std::string& host, const std::string& thread_id, RootCx& cx) const {
  const perf::PerfSpan span = perf::perf_span("open thread");
  SharedState& shared = *shared_;
  auto next = with_thread(cx, [&](OpenThread& thread) {
    // The open thread's view kept, before its pane goes.
    if (const ThreadPane* p = open_pane(v)) thread.remember_view(*p);
    return thread.make_pane(host, thread_id, *shared.cache);
  });
  if (const HostEntry* h = shared.find_host(host)) {
    if (const auto* summary = h->threads.find(thread_id)) {
      // The thread goes on with the model it ran with; "last_model" is the new-thread form's alone.
      if (summary->model) hooks_->follow_model(v, summary->model, summary->effort);
      next->pinned = summary->pinned_entries;
      // A checkout changes outside the app: its status is asked again.
      shared.refresh_vcs_status(host, thread_id);
    }
  }
  hooks_->set_pane(v, pane::Thread{std::move(next)}, cx);
  if (auto item = open_pane(v) ? hooks_->default_log_item(v) : std::nullopt) select_run(v, *item, cx);
  shared.close_menu(cx);
  hooks_->persist_pane(v);
  queue_seen_mark(shared, host, thread_id);
  if (ThreadPane* p = open_pane(v)) {
    with_thread(cx, [&](OpenThread& thread) {
      thread.load_images(*p, shared);
      thread.request_thread(*p, shared);
    });
  }
  sync_asks(v, cx);
  cx.notify();
}

void ThreadRoot::queue_seen_mark(SharedState& shared, const std::string& host, const std::string& thread_id) {
  const HostEntry* h = shared.find_host(host);
  const protocol::ThreadSummary* summary = h ? h->threads.find(thread_id) : nullptr;
  if (!summary || summary->running_since) return;
  const ThreadClass c = thread_class(*summary, h->threads.has_busy_descendant(thread_id));
  if (c != ThreadClass::Asking && c != ThreadClass::Idle && c != ThreadClass::Snoozed) return;
  // Shown is seen: the host learns it through the outbox, offline too.
  if (!summary->seen_at || *summary->seen_at < summary->updated_at) {
    shared.submit_change(host, services::change::Seen{thread_id, summary->updated_at});
  }
}

void ThreadRoot::set_preview(std::shared_ptr<ui::RenderImage> image, RootCx& cx) const {
  with_thread(cx, [&](OpenThread& thread) { thread.set_preview(std::move(image)); });
  cx.notify();
}

void ThreadRoot::select_run(Velmoran& v, std::size_t index, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  if (!p) return;
  with_thread(cx, [&](OpenThread& thread) { thread.select_run(*p, index); });
  hooks_->refresh_islands(v, cx);
  cx.notify();
}

std::optional<RunView> ThreadRoot::live_run(const Velmoran& v) const {
  const ThreadPane* p = open_pane(v);
  return p ? OpenThread::live_run(*p, hooks_->live_inputs(v, *p)) : std::nullopt;
}

std::optional<RunView> ThreadRoot::selected_run(const Velmoran& v) const {
  const ThreadPane* p = open_pane(v);
  return p ? OpenThread::selected_run(*p, hooks_->live_inputs(v, *p)) : std::nullopt;
}

void ThreadRoot::toggle_run(Velmoran& v, std::size_t row, ui::Window* window, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  if (!p) return;
  // A click on a run is no reason to leave the composer.
  hooks_->focus_composer(v, window);
  if (p->expanded_run == row) {
    // The selected run again: the panel closes for this thread, whatever else it would show.
    with_thread(cx, [&](OpenThread& thread) { thread.remember_view(*p); });
    p->panel = PanelOverride::Hidden;
    p->expanded_run.reset();
    hooks_->show_panel(v, false, cx);
    hooks_->refresh_islands(v, cx);
    cx.notify();
    return;
  }
  p->panel = PanelOverride::Auto;
  hooks_->show_panel(v, true, cx);
  select_run(v, row, cx);
}

void ThreadRoot::request_delete(Velmoran& v, const std::string& host, const std::string& thread_id,
                                RootCx& cx) const {
  SharedState& shared = *shared_;
  if (!shared.find_host(host)) return;
  shared.submit_change(host, services::change::Delete{thread_id});
  if (const ThreadPane* p = open_pane(v); p && p->host == host && p->thread_id == thread_id) {
    hooks_->show_pane(v, pane::Inbox{}, nullptr, cx);
  }
  // After the pane change, which saved the draft of the thread it left.
  (void)shared.cache->with([&](services::DesktopCache& c) { return c.clear_draft(host, thread_id); });
  shared.close_menu(cx);
  cx.notify();
}

void ThreadRoot::open_at_entry(Velmoran& v, const std::string& host, const std::string& thread_id,
                               const std::string& entry_id, RootCx& cx) const {
  open(v, host, thread_id, cx);
  ThreadPane* p = open_pane(v);
  if (!p || p->host != host || p->thread_id != thread_id) return;
  p->target_entry = entry_id;
  OpenThread::scroll_to_target_entry(*p);
  cx.notify();
}

void ThreadRoot::fork(Velmoran& v, std::size_t row, RootCx& cx) const {
  const ThreadPane* p = open_pane(v);
  if (!p) return;
  const auto typed = [&](const row::UserMessage& user) { return hooks_->typed(v, user); };
  if (with_thread(cx, [&](OpenThread& thread) { return thread.fork(*p, row, typed, *shared_); })) cx.notify();
}

void ThreadRoot::open_app_link(Velmoran& v, std::string_view link, RootCx& cx) const {
  constexpr std::string_view kImage = "velmoran://image/", kThread = "velmoran://thread/";
  SharedState& shared = *shared_;
  if (link.size() > kImage.size() && link.starts_with(kImage)) {
    const CachedImage* image = read_thread(cx).cached_image(std::string(link.substr(kImage.size())));
    if (!image || !image->image) return shared.push_toast("The image hasn't loaded yet", std::nullopt, cx);
    return set_preview(image->image, cx);
  }
  if (link.size() > kThread.size() && link.starts_with(kThread)) {
    const std::string id(link.substr(kThread.size()));
    for (const auto& host : shared.hosts) {
      if (host.threads.find(id)) return open(v, host.name, id, cx);
    }
    return shared.push_toast("Thread not found: it was deleted, or lives on a host this desktop doesn't connect to",
                             std::nullopt, cx);
  }
  shared.push_toast("Can't open " + std::string(link), std::nullopt, cx);
}

void ThreadRoot::open_link_menu(Velmoran& v, const std::string& link, ui::Point at, RootCx& cx) const {
  SharedState& shared = *shared_;
  std::optional<std::string> cwd;
  if (const ThreadPane* p = open_pane(v)) {
    if (const HostEntry* h = shared.find_host(p->host)) {
      if (const auto* t = h->threads.find(p->thread_id)) cwd = t->cwd;
    }
  }
  thread::open_link_menu(shared, link, cwd, at, cx);
}

void ThreadRoot::sync_asks(Velmoran& v, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  if (!p) return;
  const HostEntry* host = shared_->find_host(p->host);
  with_thread(cx, [&](OpenThread& thread) {
    thread.asks().sync(*p, host ? host->threads.find(p->thread_id) : nullptr, cx.app());
  });
}

void ThreadRoot::go_to_question(Velmoran& v, const std::string& ask, std::size_t q, ui::Window* window,
                                RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  const auto focused = p ? ThreadAsks::go_to_question(*p, ask, q, window, cx.app()) : std::nullopt;
  if (!focused || !*focused) hooks_->focus_composer(v, window);
  if (focused) hooks_->refresh_islands(v, cx);
}

void ThreadRoot::advance_ask(Velmoran& v, const std::string& ask, ui::Window* window, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  AskState* s = p ? ThreadAsks::find(*p, ask) : nullptr;
  if (!s || s->questions.empty()) return;
  const auto answers = ThreadAsks::answers(*s, cx.app());
  if (std::ranges::all_of(answers, [](const auto& a) { return !a.empty(); })) {
    return finish_ask(v, ask, true, window, cx);
  }
  if (auto next = ThreadAsks::next_unanswered(answers, s->page)) go_to_question(v, ask, *next, window, cx);
}

void ThreadRoot::finish_ask(Velmoran& v, const std::string& ask, bool submit, ui::Window* window, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  if (!p || !ThreadAsks::find(*p, ask)) return;
  SharedState& shared = *shared_;
  // An answer to a host that is away would be lost: the ask stays open.
  if (auto offline = offline_refusal(p->host, shared.find_host(p->host))) {
    return shared.push_toast(*offline, std::nullopt, cx);
  }
  auto answer = ThreadAsks::finish(*p, ask, submit, shared, cx.app());
  if (answer) shared.send_to_host(p->host, std::move(*answer));
  hooks_->focus_composer(v, window);
  hooks_->refresh_islands(v, cx);
}

// A thread_created that answers a fork: the carried message becomes its draft.
void ThreadRoot::on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx) const {
  auto draft = with_thread(cx, [&](OpenThread& thread) { return thread.take_carried(host, m.reply_to); });
  if (!draft) return;
  hooks_->append_to_draft(v, host, m.thread.id, draft->text, std::move(draft->images), cx);
  open(v, host, m.thread.id, cx);
}

bool ThreadRoot::on(const std::string& host, Msg::Title& m, RootCx& cx) const {
  return with_thread(cx, [&](OpenThread& thread) { return thread.titles().retitle_reply(host, m.reply_to); });
}

void ThreadRoot::on(Velmoran& v, const std::string& host, Msg::Thread& m, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  with_thread(cx, [&](OpenThread& thread) { thread.on_thread(*p, m.reply_to, std::move(m.entries), *shared_); });
  cancel_edit_if_gone(v, cx);
  cx.notify();
}

void ThreadRoot::on(Velmoran& v, const std::string& host, Msg::Entry& m, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  with_thread(cx, [&](OpenThread& thread) { thread.on_entry(*p, std::move(m.entry), *shared_); });
  cancel_edit_if_gone(v, cx);
  hooks_->refresh_islands(v, cx);
}

void ThreadRoot::on(Velmoran& v, const std::string& host, Msg::Event& m, RootCx& cx) const {
  SharedState& shared = *shared_;
  with_thread(cx, [&](OpenThread& thread) { thread.titles().on_title_event(host, m.thread_id, m.event); });
  if (const auto* warning = std::get_if<protocol::Event::Warning>(&m.event)) {
    shared.push_toast(host + ": " + warning->message, std::pair{host, m.thread_id}, cx);
  }
  // The screen's frames are the side panel's.
  if (std::holds_alternative<protocol::Event::Screen>(m.event)) return;
  ThreadPane* p = open_pane(v);
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  if (with_thread(cx, [&](OpenThread& thread) { return thread.on_live_event(*p, m.event, shared.now_ms()); })) {
    hooks_->refresh_islands(v, cx);
  }
}

void ThreadRoot::on(Velmoran& v, const std::string& host, Msg::Focus& m, RootCx& cx) const {
  if (HostEntry* h = shared_->find_host(host); h && h->threads.find(m.thread_id)) {
    open(v, host, m.thread_id, cx);
  }
}

ui::AnyElement ThreadRoot::render_pane(Velmoran& v, ui::Window& window, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  if (!p) return ui::AnyElement(div().size_full().flex_col());
  ThreadPaneParts pane_parts = hooks_->pane_parts(v, *p, cx);
  if (!pane_parts.panel_visible) pane_parts.header = render_header(v, cx);
  pane_parts.composer = hooks_->render_composer(v, window, cx);
  return read_thread(cx).render_pane(*p, *shared_, std::move(pane_parts), cx.app());
}

ui::AnyElement ThreadRoot::render_row(Velmoran& v, std::size_t index, RootCx& cx) const {
  ThreadPane* p = open_pane(v);
  if (!p) return ui::AnyElement(div());
  const auto editor = [&](bool running, bool host_connected, ui::Rgba bubble) {
    const bool can_send = hooks_->edit_ready(v, cx.app()) && !running && host_connected;
    return inline_editor(*hooks_->composer_input(v), can_send, cx.weak_entity(), hooks_, bubble);
  };
  return with_thread(cx, [&](OpenThread& thread) {
    return thread.render_transcript_row(*p, index, *shared_, hooks_->selection(v), editor, cx.app());
  });
}

ui::AnyElement ThreadRoot::render_step_log(Velmoran& v, ui::App& app) const {
  ThreadPane* p = open_pane(v);
  const std::optional<RunView> selected = selected_run(v);
  if (!p || !selected) return ui::AnyElement(div());
  return read_thread(app).render_step_log(*p, *selected, hooks_->selection(v), shared_->now_ms(),
                                          shared_->settings.fonts.code);
}

}  // namespace velmoran::desktop::thread
