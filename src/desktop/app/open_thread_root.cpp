// The root's side of the open thread: the main pane's choice, a thread
// opened from the cache, the hooks its model calls, its host messages, and
// what its steps do to the other families (the composer, the side panel,
// the lists) and the regions.

#include "desktop/app/drafts.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/app/velmoran.hpp"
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
  const std::string key = pending.queued_id ? *pending.queued_id : std::to_string(std::hash<std::string>{}(pending.text));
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
                      .on_click(on_root(root, [message = pending, action](Velmoran& v, ui::Window&,
                                                                           ui::Context<Velmoran>& c) {
                        v.composer().sends().queued_message_action(v, message, action, c);
                      })));
  };
  if (pending.queued_id) button("edit", QueuedAction::Take, theme.fg);
  if (pending.queued_id && pending.kind == PendingMessage::FollowUp) button("steer now", QueuedAction::Steer, theme.fg);
  button("remove", QueuedAction::Cancel, theme.error);
  return buttons;
}

}  // namespace

const ThreadPane* Velmoran::thread_pane() const {
  const auto* t = std::get_if<pane::Thread>(&pane_);
  return t ? t->pane.get() : nullptr;
}

ThreadPane* Velmoran::open_pane() {
  auto* t = std::get_if<pane::Thread>(&pane_);
  return t ? t->pane.get() : nullptr;
}

void Velmoran::make_thread_hooks(ui::Context<Velmoran>& cx) {
  auto root = cx.weak_entity();
  thread_.set_hooks(OpenThreadHooks{
      .render_row =
          [root](std::size_t index, ui::Window& window, ui::App& app) {
            auto row = app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              return v.render_transcript_row(index, window, c);
            });
            return row ? std::move(*row) : ui::AnyElement(ui::div());
          },
      .visual_rendered =
          [root](std::string source, ui::visual::Visual visual, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              v.thread_.store_visual(source, std::move(visual), v.open_pane());
              v.refresh_islands(c);
              c.notify();
            });
          },
      .redraw = [root](ui::App& app) { (void)app.update(root, [](Velmoran&, ui::Context<Velmoran>& c) { c.notify(); }); },
      .jump_to_row =
          [root](std::size_t row, ui::App& app) {
            (void)app.update(root, [row](Velmoran& v, ui::Context<Velmoran>& c) {
              ThreadPane* p = v.open_pane();
              if (!p || !OpenThread::jump_to_row(*p, row)) return;
              v.refresh_islands(c);
              c.notify();
            });
          },
      .toggle_step =
          [root](std::uint64_t row, std::uint64_t step, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              if (ThreadPane* p = v.open_pane()) v.thread_.toggle_expanded_step(*p, row, step, v.shared_);
              c.notify();
            });
          },
      .open_thread =
          [root](const std::string& host, const std::string& thread_id, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.open_thread(host, thread_id, c); });
          },
      .toggle_run =
          [root](std::size_t row, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.toggle_expanded_run(row, c); });
          },
      .edit_message =
          [root](std::size_t row, ui::Window& w, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.composer_.start_message_edit(v, row, &w, c); });
          },
      .fork =
          [root](std::size_t row, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.fork_from_entry(row, c); });
          },
      .toggle_pin =
          [root](std::size_t row, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.toggle_entry_pin(row, c); });
          },
      .copy =
          [root](const std::string& key, const std::string& text, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.shared_.copy_to_clipboard(key, text, c); });
          },
      .preview =
          [root](std::shared_ptr<ui::RenderImage> image, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.set_preview(std::move(image), c); });
          },
      .queued_actions = [root](const PendingMessage& pending) { return queued_actions(pending, root); },
      .ask = {
          .advance =
              [root](const std::string& ask, ui::Window* w, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.advance_ask(ask, w, c); });
              },
          .clear_choices =
              [root](const std::string& ask, std::size_t q, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                  if (ThreadPane* p = v.open_pane(); p && OpenThread::clear_choices(*p, ask, q)) v.refresh_islands(c);
                });
              },
          .insert =
              [root](const std::string& ask, ui::Window& w, ui::App& app) {
                // The questions go into the composer, to be answered in the user's own message.
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                  ThreadPane* p = v.open_pane();
                  AskState* s = p ? OpenThread::find_ask(*p, ask) : nullptr;
                  if (!s) return;
                  if (auto offline = offline_refusal(p->host, v.shared().find_host(p->host))) {
                    return v.shared_.push_toast(*offline, std::nullopt, c);
                  }
                  const ComposedAnswers composed = compose_answers(s->questions, OpenThread::ask_answers(*s, c.app()));
                  s->sent = true;
                  v.shared().send_to_host(p->host, protocol::request::Answer{v.shared().next_request_id(), p->thread_id, ask,
                                                                    std::nullopt, true});
                  if (const auto& input = v.composer_.input()) {
                    (void)c.app().update(*input, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
                      t.append_answer(composed.text, composed.cursor, &w, tc);
                    });
                  }
                  v.focus_composer(&w);
                  v.refresh_islands(c);
                });
              },
          .finish =
              [root](const std::string& ask, bool submit, ui::Window& w, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.finish_ask(ask, submit, &w, c); });
              },
          .go_to =
              [root](const std::string& ask, std::size_t q, ui::Window& w, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.go_to_question(ask, q, &w, c); });
              },
          .toggle =
              [root](const std::string& ask, std::size_t q, std::size_t j, ui::Window& w, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                  if (ThreadPane* p = v.open_pane(); p && OpenThread::toggle_choice(*p, ask, q, j, &w, c.app())) {
                    v.refresh_islands(c);
                  }
                  v.focus_composer(&w);
                });
              },
      },
      .header = {
          .open_at_entry =
              [root](const std::string& host, const std::string& id, const std::string& entry, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
                  v.open_thread_at_entry(host, id, entry, c);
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
                  if (v.shared().menus.is_open(ConfirmDelete{})) return v.shared().close_menu(c);
                  v.shared().open_menu(ConfirmDelete{}, c);
                });
              },
          .delete_thread =
              [root](const std::string& host, const std::string& id, ui::App& app) {
                (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.request_delete_thread(host, id, c); });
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
}

std::optional<ui::AnyElement> Velmoran::render_thread_header(ui::Window&, ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  if (!p) return std::nullopt;
  ThreadHeaderParts parts{.panel_visible = SidePanelRoot::visible(*this)};
  parts.archive_dialog = [this, root = cx.weak_entity()](const std::string& host, const protocol::ThreadSummary& t) {
    return archive_dialog(shared_, host, t, kThreadHeaderOrigin, root);
  };
  return thread_.render_thread_header(*p, shared_, parts);
}

void Velmoran::remember_thread_view() {
  if (const ThreadPane* p = thread_pane()) thread_.remember_view(*p);
}

void Velmoran::open_thread(const std::string& host, const std::string& thread_id, ui::Context<Velmoran>& cx) {
  const perf::PerfSpan span = perf::perf_span("open thread");
  remember_thread_view();
  auto entries = shared_.cache->with([&](services::DesktopCache& c) { return c.read_transcript(host, thread_id); });
  auto pane = std::make_unique<ThreadPane>();
  pane->host = host;
  pane->thread_id = thread_id;
  if (entries) pane->entries = std::move(*entries);
  pane->transcript = rows_for_entries(pane->entries);
  pane->transcript_list = thread_.transcript_list(thread_id);
  ui::ListState& list = *pane->transcript_list;
  const std::size_t rows = pane->transcript.rows.size();
  pane->new_output = !list.is_following_end() && list.item_count() <= rows;
  if (list.is_following_end()) {
    list.reset(rows + 1);
  } else {
    const auto position = list.logical_scroll_top();
    list.reset(rows + 1);
    list.scroll_to(position);
  }
  thread_.restore_view(*pane);
  if (const HostEntry* h = shared_.find_host(host)) {
    if (const auto* summary = h->threads.find(thread_id)) {
      // The thread goes on with the model it ran with; "last_model" is the new-thread form's alone.
      if (summary->model) composer_.models().follow(summary->model, summary->effort);
      pane->pinned = summary->pinned_entries;
      // A checkout changes outside the app: its status is asked again.
      if (summary->project_id) {
        const auto project = std::ranges::find(h->projects, *summary->project_id, &protocol::Project::id);
        if (project != h->projects.end()) shared_.refresh_directory_status(host, project->path);
      }
      if (summary->workspace) shared_.refresh_directory_status(host, *summary->workspace);
    }
  }
  set_pane(pane::Thread{std::move(pane)}, cx);
  if (auto item = open_pane() && side_panel_.open() ? SidePanelRoot::default_log_item(*this) : std::nullopt) select_run(*item, cx);
  shared_.close_menu(cx);
  persist_pane();
  // Shown is seen: the host learns it through the outbox, offline too.
  if (const HostEntry* h = shared_.find_host(host)) {
    if (const auto* summary = h->threads.find(thread_id); summary && (!summary->seen_at || *summary->seen_at < summary->updated_at)) {
      shared_.submit_change(host, services::change::Seen{thread_id, summary->updated_at});
    }
  }
  if (ThreadPane* p = open_pane()) {
    thread_.load_images(*p, shared_);
    thread_.request_thread(*p, shared_);
  }
  sync_asks(cx);
  cx.notify();
}

void Velmoran::set_pane(Pane next, ui::Context<Velmoran>& cx) {
  const auto before = composer_.leave_pane(*this, cx.app());
  remember_thread_view();
  // The rows the selection named belong to the pane that goes.
  input::clear_selection(*input_.selection());
  // A rename under way belongs to the pane that goes.
  lists_.state().rename.reset();
  side_panel_.stop_screen_preview(open_pane());
  pane_ = std::move(next);
  composer_.enter_pane(*this, before, cx);
  cx.notify();
}

void Velmoran::persist_pane() {
  const auto value = stored_pane_value(pane_);
  if (!value) return;
  // A failed write loses only where the next start opens.
  (void)shared_.cache->with([&](services::DesktopCache& c) { return c.kv_set("pane", *value); });
}

void Velmoran::restore_pane(std::string_view value, ui::Context<Velmoran>& cx) {
  RestoredPane parsed = parse_pane_value(value);
  std::visit(
      [&](auto& restored) {
        using R = std::decay_t<decltype(restored)>;
        if constexpr (std::is_same_v<R, ThreadToOpen>) {
          const HostEntry* h = shared_.find_host(restored.host);
          if (h && h->threads.find(restored.thread_id)) open_thread(restored.host, restored.thread_id, cx);
        } else if constexpr (!std::is_same_v<R, std::monostate>) {
          set_pane(std::move(restored), cx);
        }
      },
      parsed);
}

void Velmoran::refresh_islands(ui::Context<Velmoran>& cx) {
  for (auto kind : {RegionKind::MainPane, RegionKind::SidePanel}) {
    cx.app().notify(islands_[static_cast<std::size_t>(kind)].id());
  }
}

void Velmoran::set_preview(std::shared_ptr<ui::RenderImage> image, ui::Context<Velmoran>& cx) {
  thread_.set_preview(std::move(image));
  cx.notify();
}

void Velmoran::select_run(std::size_t index, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  thread_.select_run(*p, index);
  refresh_islands(cx);
  cx.notify();
}

LiveRunInputs Velmoran::live_run_inputs() const {
  const ThreadPane* p = thread_pane();
  const HostEntry* host = p ? shared_.find_host(p->host) : nullptr;
  return LiveRunInputs{.summary = host ? host->threads.find(p->thread_id) : nullptr,
                       .model = composer_.models().model(),
                       .effort = composer_.models().effort(),
                       .now = shared_.now_ms()};
}

std::optional<RunView> Velmoran::live_run() const {
  const ThreadPane* p = thread_pane();
  return p ? OpenThread::live_run(*p, live_run_inputs()) : std::nullopt;
}

std::optional<RunView> Velmoran::selected_run() const {
  const ThreadPane* p = thread_pane();
  return p ? OpenThread::selected_run(*p, live_run_inputs()) : std::nullopt;
}

void Velmoran::toggle_expanded_run(std::size_t row, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  if (p->expanded_run == row) {
    // The selected run again: the panel closes for this thread, whatever else it would show.
    thread_.remember_view(*p);
    p->panel = PanelOverride::Hidden;
    p->expanded_run.reset();
    side_panel_.set_open(false);
    refresh_islands(cx);
    cx.notify();
    return;
  }
  p->panel = PanelOverride::Auto;
  side_panel_.set_open(true);
  if (side_panel_.hidden_section() == HiddenPanelSection::Log) SidePanelRoot::set_hidden_section(*this, HiddenPanelSection::None, cx);
  select_run(row, cx);
}

void Velmoran::cancel_edit_if_gone(ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  if (!p || !p->editing) return;
  if (std::ranges::find(p->transcript.row_entry_ids, p->editing->entry_id) != p->transcript.row_entry_ids.end()) {
    return;
  }
  (void)composer_.cancel_edit(*this, nullptr, cx);
}

void Velmoran::request_delete_thread(const std::string& host, const std::string& thread_id,
                                     ui::Context<Velmoran>& cx) {
  if (!shared_.find_host(host)) return;
  shared_.submit_change(host, services::change::Delete{thread_id});
  if (const ThreadPane* p = thread_pane(); p && p->host == host && p->thread_id == thread_id) {
    show_pane(pane::Inbox{}, nullptr, cx);
  }
  // After the pane change, which saved the draft of the thread it left.
  (void)shared_.cache->with([&](services::DesktopCache& c) { return c.clear_draft(host, thread_id); });
  shared_.close_menu(cx);
  cx.notify();
}

void Velmoran::toggle_entry_pin(std::size_t row, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || row >= p->transcript.row_entry_ids.size() || p->transcript.row_entry_ids[row].empty()) return;
  const std::string entry = p->transcript.row_entry_ids[row];
  const auto found = std::ranges::find(p->pinned, entry);
  const bool pinned = found == p->pinned.end();
  if (pinned) {
    p->pinned.push_back(entry);
  } else {
    p->pinned.erase(found);
  }
  shared_.submit_change(p->host, services::change::PinMessage{p->thread_id, entry, pinned});
  p->transcript_list->remeasure_items(row, row + 1);
  cx.notify();
}

void Velmoran::open_thread_at_entry(const std::string& host, const std::string& thread_id,
                                    const std::string& entry_id, ui::Context<Velmoran>& cx) {
  open_thread(host, thread_id, cx);
  ThreadPane* p = open_pane();
  if (!p || p->host != host || p->thread_id != thread_id) return;
  p->target_entry = entry_id;
  OpenThread::scroll_to_target_entry(*p);
  cx.notify();
}

void Velmoran::fork_from_entry(std::size_t row, ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  if (!p) return;
  const auto typed = [this](const row::UserMessage& user) {
    ComposerMessage message = message_for_composer(*shared_.cache, user);
    return std::pair(std::move(message.text), std::move(message.images));
  };
  if (thread_.fork(*p, row, typed, shared_)) cx.notify();
}

void Velmoran::open_app_link(std::string_view link, ui::Context<Velmoran>& cx) {
  constexpr std::string_view kImage = "velmoran://image/", kThread = "velmoran://thread/";
  if (link.size() > kImage.size() && link.starts_with(kImage)) {
    const CachedImage* image = thread_.cached_image(std::string(link.substr(kImage.size())));
    if (!image || !image->image) return shared_.push_toast("The image hasn't loaded yet", std::nullopt, cx);
    return set_preview(image->image, cx);
  }
  if (link.size() > kThread.size() && link.starts_with(kThread)) {
    const std::string id(link.substr(kThread.size()));
    for (const auto& host : shared_.hosts) {
      if (host.threads.find(id)) return open_thread(host.name, id, cx);
    }
    return shared_.push_toast("Thread not found: it was deleted, or lives on a host this desktop doesn't connect to",
                      std::nullopt, cx);
  }
  shared_.push_toast("Can't open " + std::string(link), std::nullopt, cx);
}

void Velmoran::sync_asks(ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  const HostEntry* host = shared_.find_host(p->host);
  thread_.sync_asks(*p, host ? host->threads.find(p->thread_id) : nullptr, cx.app());
}

void Velmoran::go_to_question(const std::string& ask, std::size_t q, ui::Window* window, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  const auto focused = p ? OpenThread::go_to_question(*p, ask, q, window, cx.app()) : std::nullopt;
  if (!focused || !*focused) focus_composer(window);
  if (focused) refresh_islands(cx);
}

void Velmoran::advance_ask(const std::string& ask, ui::Window* window, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  AskState* s = p ? OpenThread::find_ask(*p, ask) : nullptr;
  if (!s || s->questions.empty()) return;
  const auto answers = OpenThread::ask_answers(*s, cx.app());
  if (std::ranges::all_of(answers, [](const auto& a) { return !a.empty(); })) return finish_ask(ask, true, window, cx);
  if (auto next = OpenThread::next_unanswered(answers, s->page)) go_to_question(ask, *next, window, cx);
}

void Velmoran::finish_ask(const std::string& ask, bool submit, ui::Window* window, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || !OpenThread::find_ask(*p, ask)) return;
  // An answer to a host that is away would be lost: the ask stays open.
  if (auto offline = offline_refusal(p->host, shared_.find_host(p->host))) {
    return shared_.push_toast(*offline, std::nullopt, cx);
  }
  auto answer = OpenThread::finish_ask(*p, ask, submit, shared_, cx.app());
  if (answer) shared_.send_to_host(p->host, std::move(*answer));
  focus_composer(window);
  refresh_islands(cx);
}

// A thread_created that answers a fork: the carried message becomes its draft.
void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx) {
  auto draft = v.thread_.take_carried(host, m.reply_to);
  if (!draft) return;
  v.composer_.append_to_draft(v, host, m.thread.id, draft->text, std::move(draft->images), cx);
  v.open_thread(host, m.thread.id, cx);
}

bool ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx&) {
  return v.thread_.retitle_reply(host, m.reply_to);
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Thread& m, RootCx& cx) {
  ThreadPane* p = v.open_pane();
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  v.thread_.on_thread(*p, m.reply_to, std::move(m.entries), v.shared_);
  v.cancel_edit_if_gone(cx);
  cx.notify();
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Entry& m, RootCx& cx) {
  ThreadPane* p = v.open_pane();
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  v.thread_.on_entry(*p, std::move(m.entry), v.shared_);
  v.cancel_edit_if_gone(cx);
  v.refresh_islands(cx);
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Event& m, RootCx& cx) {
  v.thread_.on_title_event(host, m.thread_id, m.event);
  if (const auto* warning = std::get_if<protocol::Event::Warning>(&m.event)) {
    v.shared_.push_toast(host + ": " + warning->message, std::pair{host, m.thread_id}, cx);
  }
  if (const auto* screen = std::get_if<protocol::Event::Screen>(&m.event)) {
    if (v.side_panel_.on_screen_event(v.open_pane(), host, m.thread_id, *screen)) {
      v.refresh_islands(cx);
      cx.notify();
    }
    return;
  }
  ThreadPane* p = v.open_pane();
  if (!p || p->host != host || p->thread_id != m.thread_id) return;
  if (v.thread_.on_live_event(*p, m.event, v.shared().now_ms())) v.refresh_islands(cx);
}


void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Blob& m, RootCx&) {
  v.thread_.images().on_blob(host, std::move(m));
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Focus& m, RootCx& cx) {
  if (HostEntry* h = v.shared().find_host(host); h && h->threads.find(m.thread_id)) v.open_thread(host, m.thread_id, cx);
}

}  // namespace velmoran::desktop::app
