// The composer at the foot of the open thread: its input and images, the
// workspace, model and effort chips with their menus, the context meter,
// and the stop and send buttons.

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/app/drafts.hpp"
#include "desktop/app/root_handlers.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "ui/anchored.hpp"
#include "ui/canvas.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::app {
namespace {

// The meter's figure for the branch ending at the last entry, walked back
// along its parents only as far as the newest call that counted: threads
// are long and the call is near their end.
std::optional<std::uint64_t> meter_context(const ThreadPane& p) {
  // Reading back() needs at least one entry; render_composer checks for an empty thread before it
  // calls this.
  const protocol::Entry* at = &p.entries.back();
  // The length bound ends a cycle of parent links.
  for (std::size_t steps = 0; at && steps <= p.entries.size(); ++steps) {
    // Each entry is asked on its own, so an entry without a counted call gives nothing and the
    // walk moves to its parent. For a branch A, B, C where B holds the newest counted call, C
    // gives nothing, B gives the figure and A is not looked at.
    if (auto used = used_context({at})) return used;
    // An entry without a parent id, or whose parent is not found in the index, ends the walk.
    at = at->parent_id ? p.entry_index.find(p.entries, *at->parent_id) : nullptr;
  }
  // No call on the branch has counted yet; the caller then draws no meter.
  return std::nullopt;
}

using ui::div;
using ui::rems;
using widgets::rem_px;
using widgets::spx;

using Root = ui::WeakEntity<Velmoran>;

// Makes the callback that the menus of this file pass to menu_popup. It holds the model weakly and
// drops the result of the update, so a press that arrives after the model is gone needs no
// handling.
widgets::OutsidePress close_on_outside(Root root) {
  return [root = std::move(root)](ui::Window&, ui::App& app) {
    (void)app.update(root, [](Velmoran& v, ui::Context<Velmoran>& c) { v.menu_outside_press(c); });
  };
}

// Gives the shape shared by the stop and send buttons. The caller adds the label, colours, icon
// and click handler, and the shrink rule keeps the circle at full size when the bar gets narrow.
ui::Div round_button(ui::ElementId id) {
  ui::Div b;
  b.id(std::move(id)).size(spx(28)).flex_shrink_0().rounded_full().flex_row().items_center().justify_center()
      .cursor_pointer();
  return b;
}

// The height of widgets::dropdown_chip, in px before the UI scale.
constexpr float kChipHeight = 24;

// The chips' menus open above them at the window's foot, and below them on
// the new-thread form, where the target chip sits just above the composer.
widgets::MenuAnchor chip_menu_anchor(const Pane& pane) {
  // A thread pane, like anything else that is not the new-thread form, takes the second case and
  // opens its menus upward.
  return std::holds_alternative<pane::NewThread>(pane) ? widgets::MenuAnchor::below_left(kChipHeight)
                                                       : widgets::MenuAnchor::above_left();
}

// Returns a pointer into host.projects, or null when the id is not listed. The pointer holds until
// that list changes, so it is used within one render and not stored or captured by a handler.
const protocol::Project* find_project(const HostEntry& host, const std::string& id) {
  const auto it = std::ranges::find(host.projects, id, &protocol::Project::id);
  return it == host.projects.end() ? nullptr : &*it;
}

}  // namespace

// Must run before anything dereferences the four inputs or their focus handles. It creates the
// inputs, reads each handle once, subscribes to the events and restores the last choices from the
// cache. Rendering and focus_composer test composer_ alone to learn whether this has happened, so
// the other members must be filled in here together with it.
void Velmoran::make_composer_inputs(ui::Context<Velmoran>& cx) {
  composer_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Write to the agent", false, c); });
  base_filter_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Branch, commit or revset", true, c); });
  model_search_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Search models", true, c); });
  composer_focus_ = cx.app().read(*composer_).focus_handle();
  base_filter_focus_ = cx.app().read(*base_filter_).focus_handle();
  model_search_focus_ = cx.app().read(*model_search_).focus_handle();
  target_search_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Search projects", true, c); });
  target_search_focus_ = cx.app().read(*target_search_).focus_handle();
  // The pickers' lists follow what is typed.
  for (const auto* search : {&*base_filter_, &*model_search_, &*target_search_}) {
    // The subscriptions are collected in a member, so they outlive this function along with the
    // inputs they listen to.
    composer_subscriptions_.push_back(cx.subscribe<input::Edited>(
        *search, [](Velmoran& v, const auto&, const input::Edited&, ui::Context<Velmoran>& c) {
          // The filter text belongs to the input, not to this model. An edit there changes no
          // field here, so the redraw of the open picker has to be asked for.
          v.refresh_islands(c);
          c.notify();
        }));
  }
  composer_subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *composer_, [](Velmoran& v, const auto&, const input::SubmitEvent& e, ui::Context<Velmoran>& c) {
        // SubmitQueued becomes queued = true and any other kind becomes false. The event brings no
        // window, so send gets null there and has to cope with it.
        v.send(e.kind == input::SubmitKind::SubmitQueued, nullptr, c);
      }));
  // Each edit of the message saves the draft, so the stored text follows the typing without a
  // separate save step.
  composer_subscriptions_.push_back(cx.subscribe<input::Edited>(
      *composer_, [](Velmoran& v, const auto&, const input::Edited&, ui::Context<Velmoran>& c) { v.save_draft(c.app()); }));
  composer_subscriptions_.push_back(cx.subscribe<input::PastedImage>(
      *composer_, [](Velmoran& v, const auto&, const input::PastedImage& e, ui::Context<Velmoran>& c) {
        v.attach_pasted_image(e.image, c);
      }));
  // A missing key is read as an empty string, so read_presets has to accept empty input on a first
  // start.
  presets_ = read_presets(shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("presets"); }).value_or(""));
  // Model and effort stay empty when nothing was stored. A restored model may be one the current
  // host does not list; selected_model_info then returns null although current_model_ is set.
  current_model_ = shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("last_model"); });
  current_effort_ = shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("last_effort"); });
  // Just the stored text "1" turns the separate workspace on; a missing key or any other text
  // leaves it off.
  isolate_ = shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("last_isolate"); }) == "1";
}

// Does nothing without a window, which lets handlers that have none call the same code. Testing
// composer_ covers composer_focus_ too, as make_composer_inputs sets both.
void Velmoran::focus_composer(ui::Window* window) {
  if (window && composer_) (*composer_focus_).focus(*window);
}

// Finds the host the composer writes to: the open thread's, or the target's on the new-thread
// form. Returns null for other panes, for a form without a target, and for a name no longer in the
// host list. The pointer leads into shared_.hosts, so look it up again in a handler and do not
// capture it at render time.
const HostEntry* Velmoran::pane_host() const {
  std::string_view name;
  if (const ThreadPane* p = thread_pane()) {
    name = p->host;
  } else if (const auto* form = std::get_if<pane::NewThread>(&pane_); form && form->target) {
    name = form->target->host;
  } else {
    return nullptr;
  }
  for (const auto& h : shared_.hosts) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

void Velmoran::send(bool queued, ui::Window* window, ui::Context<Velmoran>& cx) {
  // When submit_ is set it takes over the whole submission: send_from_composer is not run, and the
  // window and context are not passed on.
  if (submit_) return submit_(queued);
  send_from_composer(queued, window, cx);
}

// Null has three causes: the pane has no known host, no model is chosen, or the host does not list
// the chosen model. Callers must treat it as "efforts and context window unknown", not as "no
// model chosen".
const protocol::ModelInfo* Velmoran::selected_model_info() const {
  const HostEntry* host = pane_host();
  if (!host || !current_model_) return nullptr;
  const auto it = std::ranges::find(host->models, *current_model_, &protocol::ModelInfo::id);
  return it == host->models.end() ? nullptr : &*it;
}

// Closes the menu if it is the open one and opens it otherwise. The test comes first because
// open_menu takes the value by move. A refused opening asks for no redraw.
void Velmoran::toggle_menu(OpenMenu menu, ui::Context<Velmoran>& cx) {
  if (shared_.menus.is_open(menu)) return close_menu(cx);
  if (open_menu(std::move(menu), cx)) cx.notify();
}

// Asks the host to abort the running turn. Nothing changes locally: the stop button goes away once
// the thread's summary loses running_since.
void Velmoran::stop_thread(ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  if (!p) return;
  const HostEntry* host = find_host(p->host);
  const auto* summary = host ? host->threads.find(p->thread_id) : nullptr;
  // The button may be clicked just after the turn has ended, so the state is read again here and
  // no abort is sent for an idle or unknown thread.
  if (!summary || !summary->running_since) return;
  send_to_host(p->host, protocol::request::Abort{next_request_id(), p->thread_id});
  cx.notify();
}

void Velmoran::add_attachment(Attachment attachment, ui::Context<Velmoran>& cx) {
  attachments_.push_back(std::move(attachment));
  cx.notify();
}

// Returns the attachments whose number still appears as a chip in the text. With images 1 and 2
// attached and just chip 2 left in the text, the result holds image 2 alone, while image 1 stays
// in attachments_. The order is that of attachments_, not of the text. The pointers lead into that
// vector, so use them before anything is added or removed.
std::vector<const Attachment*> Velmoran::composer_images(ui::App& app) const {
  std::vector<const Attachment*> out;
  if (!composer_) return out;
  const auto numbers = input::image_chip_numbers(app.read(*composer_).text());
  for (const auto& a : attachments_) {
    if (std::ranges::find(numbers, a.number) != numbers.end()) out.push_back(&a);
  }
  return out;
}

// Takes the image out of both places that know it, the list and the text. For number 3 that is the
// attachment numbered 3 and each "[image-3]" in the input. Dropping just the attachment would
// leave a chip in the message with no image behind it.
void Velmoran::remove_image_attachment(std::uint32_t number, ui::Context<Velmoran>& cx) {
  std::erase_if(attachments_, [&](const Attachment& a) { return a.number == number; });
  if (composer_) {
    (void)cx.app().update(*composer_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.remove_text_occurrences("[image-" + std::to_string(number) + "]", nullptr, c);
    });
  }
  // Comes after both removals, so that the draft is saved from a state that no longer holds the
  // image.
  save_draft(cx.app());
  cx.notify();
}

// The model must be set before selected_model_info is called, since that looks up current_model_.
// Otherwise the effort would be fitted to the list of the previous model.
void Velmoran::choose_model(std::string model, ui::Window* window, ui::Context<Velmoran>& cx) {
  current_model_ = std::move(model);
  const auto* info = selected_model_info();
  // With no effort chosen so far, "high" is the one to fit. A model the host does not list gives
  // an empty list of efforts to fit against.
  current_effort_ = fit_effort(current_effort_.value_or("high"), info ? info->efforts : std::vector<std::string>{});
  persist_last_model();
  close_menu(cx);
  focus_composer(window);
  cx.notify();
}

// The effort is taken as it is, without fit_effort, because the effort menu builds its rows from
// the chosen model's own list.
void Velmoran::choose_effort(std::string effort, ui::Window* window, ui::Context<Velmoran>& cx) {
  current_effort_ = std::move(effort);
  persist_last_model();
  close_menu(cx);
  focus_composer(window);
  cx.notify();
}

// Unlike choose_model, this keeps an absent effort absent instead of starting from "high". When
// the host does not list the preset's model, the stored effort is kept unchanged, as there is no
// list to fit it to.
void Velmoran::apply_preset(Preset preset, ui::Window* window, ui::Context<Velmoran>& cx) {
  current_model_ = std::move(preset.model);
  current_effort_ = std::move(preset.effort);
  if (const auto* info = selected_model_info(); info && current_effort_) {
    current_effort_ = fit_effort(current_effort_, info->efforts);
  }
  persist_last_model();
  close_menu(cx);
  focus_composer(window);
  cx.notify();
}

// Stores the current model and effort as a preset; an effort that is not set is stored as not set.
// The cache is rewritten, with the whole list, just when add_preset returns true.
void Velmoran::save_preset(ui::Context<Velmoran>& cx) {
  if (!current_model_) return;
  if (add_preset(presets_, Preset{*current_model_, current_effort_})) {
    (void)shared_.cache->with([&](services::DesktopCache& c) { return c.kv_set("presets", write_presets(presets_)); });
  }
  cx.notify();
}

// The index is a position in presets_, not a position on the screen, which preset_order may have
// changed. If remove_preset_at refuses it, neither the cache nor the screen is touched.
void Velmoran::remove_preset(std::size_t index, ui::Context<Velmoran>& cx) {
  if (!remove_preset_at(presets_, index)) return;
  (void)shared_.cache->with([&](services::DesktopCache& c) { return c.kv_set("presets", write_presets(presets_)); });
  cx.notify();
}

// Moves the open picker from the presets page to the full list. The old search text is cleared
// first, so the page starts with nothing filtered out.
void Velmoran::show_all_models(ui::Window* window, ui::Context<Velmoran>& cx) {
  (void)cx.app().update(*model_search_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_input_text("", window, c);
  });
  // The two pages are one menu type with a different flag, so changing page means closing the menu
  // and opening it with the other value. The back button in render_model_picker does the same in
  // reverse.
  shared_.menus.close();
  (void)open_menu(ModelPickerMenu{true}, cx);
  // Typing then goes straight into the search field instead of the message.
  if (window) (*model_search_focus_).focus(*window);
  cx.notify();
}

// Has two effects by pane: an open thread is asked to move to a new workspace at once, while the
// new-thread form just remembers the base until the thread is made. An empty base is passed on as
// empty in both cases.
void Velmoran::choose_base(std::optional<std::string> base, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (const ThreadPane* p = thread_pane()) {
    // Sent to a host that is away, the move would be lost without a word.
    if (auto offline = offline_refusal(p->host, find_host(p->host))) {
      // The refusal path closes the menu and shows the toast, but leaves the focus where it was
      // and sends nothing.
      close_menu(cx);
      return shared_.push_toast(*offline, std::nullopt, cx);
    }
    send_to_host(p->host, protocol::request::MoveToWorkspace{next_request_id(), p->thread_id, std::move(base)});
  } else {
    // On the new-thread form: the new thread's workspace starts there.
    chosen_base_ = std::move(base);
    // Picking a base means wanting a separate workspace, so isolation is switched on with it. The
    // base is stored first, so set_isolate already finds the new value.
    set_isolate(true, window, cx);
  }
  close_menu(cx);
  focus_composer(window);
  cx.notify();
}

// With detach the thread goes back to the project and the workspace stays on disk; without it the
// workspace is to be removed. With no thread open this does no more than close the menu.
void Velmoran::request_remove_workspace(bool detach, ui::Context<Velmoran>& cx) {
  if (const ThreadPane* p = thread_pane()) {
    if (auto offline = offline_refusal(p->host, find_host(p->host))) {
      close_menu(cx);
      return shared_.push_toast(*offline, std::nullopt, cx);
    }
    send_to_host(p->host, protocol::request::RemoveWorkspace{next_request_id(), p->thread_id, detach});
  }
  close_menu(cx);
}

// Reads the cached state of a directory and asks the host for it when missing. The answer is null
// until on_vcs_status stores the reply and redraws. It is called while rendering: the first draw
// sends a request, say with id 7, later draws find path and id 7 in directory_requests and send
// nothing, and the draw after reply 7 finds the entry.
const DirectoryStatus* Velmoran::directory_status(const std::string& host, const std::string& path) {
  HostEntry* h = find_host(host);
  if (!h) return nullptr;
  if (auto it = h->directories.find(path); it != h->directories.end()) return &it->second;
  // Without this check each redraw before the reply would send another request for the same path.
  const bool asked = std::ranges::any_of(h->directory_requests, [&](const auto& kv) { return kv.second == path; });
  if (!asked && h->connected()) refresh_directory_status(host, path);
  return nullptr;
}

// Asks again even if a state is cached; the old one stays in use until the reply replaces it.
// While the host is away nothing is recorded, since a recorded request would make directory_status
// believe the question is already on its way.
void Velmoran::refresh_directory_status(const std::string& host, const std::string& path) {
  HostEntry* h = find_host(host);
  if (!h || !h->connected()) return;
  const std::uint64_t id = next_request_id();
  // Recorded before sending, because on_vcs_status accepts a reply by this id alone.
  h->directory_requests[id] = path;
  send_to_host(host, protocol::request::VcsStatus{id, path});
}

void Velmoran::on_vcs_status(const std::string& host, protocol::ServerMessage::VcsStatus status,
                             ui::Context<Velmoran>& cx) {
  HostEntry* h = find_host(host);
  // erase returns 0 for an id that is not waiting, so unasked or repeated replies are dropped. For
  // a known id it also clears the mark that keeps directory_status from asking again.
  if (!h || !h->directory_requests.erase(status.reply_to)) return;
  // The entry is stored under the path named in the reply, while directory_status looks it up by
  // the path it asked for, so the two must be the same string.
  h->directories[status.path] = DirectoryStatus{status.vcs, status.dirty, std::move(status.refs), std::move(status.branch)};
  refresh_islands(cx);
}

// Draws the composer for a thread or the new-thread form. It first works out what may be sent,
// then builds the chips, the meter and the buttons, and puts them in a box below the input. Menus
// are built as children of their chip while open. Rendering is not free of effects:
// directory_status may send a request, and menu rows are entered in the shared navigation state.
ui::AnyElement Velmoran::render_composer(ui::Window& window, ui::Context<Velmoran>& cx) {
  const widgets::Theme theme = widgets::current_theme();
  const ThreadPane* p = thread_pane();
  auto root = cx.weak_entity();
  const auto* form = std::get_if<pane::NewThread>(&pane_);
  // Other panes get an empty element, as does a call made before make_composer_inputs.
  if ((!p && !form) || !composer_) return ui::AnyElement(div());
  // While a sent message is edited, its row holds the input.
  if (p && p->editing) {
    return ui::AnyElement(div()
                              .id("editing-banner")
                              .w_full()
                              .max_w(spx(760))
                              .h(spx(28))
                              .flex_row()
                              .items_center()
                              .justify_center()
                              .text_size(spx(12))
                              .text_color(theme.fg_2)
                              .child("Editing a message above · Esc to cancel"));
  }
  // The new-thread form writes to its target's host, and has no thread yet.
  const HostEntry* host = pane_host();
  // Null on the new-thread form and while the host does not list the thread, for example one still
  // being created. Code below must test it before use.
  const protocol::ThreadSummary* summary = host && p ? host->threads.find(p->thread_id) : nullptr;
  const bool running = summary && summary->running_since;
  // Covers the time between asking for a thread and its being listed by the host. A pending row
  // must match in both host and thread id.
  const bool starting = p && std::ranges::any_of(pending_creates_, [&](const PendingCreate& c) {
    return c.host == p->host && c.row.id == p->thread_id;
  });
  // The new-thread form has no thread that could block sending, so it gets no reason here.
  const std::optional<std::string> blocked = p ? send_blocked_reason(summary, starting) : std::nullopt;
  const bool online = host && host->connected() && !blocked;
  const bool has_text = !text::is_blank(cx.app().read(*composer_).text());
  // Needs a connected host that is not blocked, text that is not blank, and a chosen model. An
  // image chip is part of the text, so a message with just a chip counts as having text.
  const bool can_send = online && has_text && current_model_.has_value();

  // The input area, then the images of the message.
  ui::Div input_area;
  input_area.id("composer")
      .padding_x(rems(1))
      .pt(rems(1))
      .pb(rems(0.75f))
      .text_size(spx(14))
      .line_height(spx(22))
      .on_mouse_down(ui::MouseButton::Left, [root](const ui::MouseDown&, ui::Window& w, ui::App& app) {
        (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>&) { v.focus_composer(&w); });
      })
      .child(ui::AnyView(*composer_));

  ui::Div chips;
  // The zero minimum width lets the group shrink below the width of its labels; a flex item
  // otherwise refuses to.
  chips.flex_row().min_w(ui::px(0)).items_center().gap(rems(0.25f));

  // The workspace chip: the thread's, or the new thread's own workspace.
  const DirectoryStatus* dir = nullptr;
  std::optional<WorkspaceChip> chip;
  // A thread without a project gets no workspace chip. On the first draw dir is usually still
  // null, as the request has just been sent, so the chip functions must accept null.
  if (summary && summary->project_id && host) {
    const protocol::Project* project = find_project(*host, *summary->project_id);
    dir = project ? directory_status(host->name, project->path) : nullptr;
    chip = thread_workspace_chip(*summary, dir);
  } else if (form && form->target && host) {
    const protocol::Project* project = find_project(*host, form->target->project);
    dir = project ? directory_status(host->name, project->path) : nullptr;
    // No thread exists yet, so the chip is made from the form's own choices; its accent colour
    // then shows whether a separate workspace is wanted.
    chip = new_thread_workspace_chip(dir, isolate_, chosen_base_);
    if (chip) chip->accent = isolate_;
  }
  if (chip) {
    const bool base_open = shared_.menus.is_open(BaseMenu{}), ws_open = shared_.menus.is_open(WorkspaceMenu{});
    const bool acts = chip->action != WorkspaceChip::None;
    ui::Rgba chevron = theme.fg_2;
    // A chip without an action keeps its arrow, faded to alpha 0x50, which is 80 of 255 or roughly
    // a third.
    if (!acts) chevron.a = 0x50;
    ui::Div c = widgets::dropdown_chip("ws-chip", chip->label, chip->accent ? theme.accent_ink : theme.fg_1, chevron,
                                       base_open || ws_open);
    if (chip->action == WorkspaceChip::BaseMenu) {
      c.on_click(on_root(root, [](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& cc) {
        // Closing has to return here. toggle_menu would close the menu too, but the lines after it
        // would then clear the filter and move the focus into an input that is no longer shown.
        if (v.shared_.menus.is_open(BaseMenu{})) return v.close_menu(cc);
        (void)cc.app().update(*v.base_filter_, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
          // Emptied before the menu opens, so that the list does not start filtered by the words
          // typed last time.
          t.set_input_text("", &w, tc);
        });
        v.toggle_menu(BaseMenu{}, cc);
        (*v.base_filter_focus_).focus(w);
      }));
      // Both dir and its vcs are dereferenced without a test. This rests on the chip functions
      // giving a menu action just when the directory's state is known and has a vcs; keep to that
      // when changing them. The same holds for the workspace menu below.
      if (base_open) c.child(render_base_picker(*dir->vcs, cx));
    } else if (chip->action == WorkspaceChip::WorkspaceMenu && summary) {
      c.on_click(on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& cc) {
        v.toggle_menu(WorkspaceMenu{}, cc);
      }));
      if (ws_open) c.child(render_workspace_menu(*summary, *dir->vcs, cx));
    }
    if (chip->tooltip) c = widgets::with_tooltip(std::move(c), *chip->tooltip);
    chips.child(std::move(c));
  }

  // The model and effort chips.
  {
    // Tested by type, not by value, so the chip is drawn open on either page of the picker.
    // render_model_picker also needs this test, since it reads the flag from the open menu without
    // checking.
    const bool open = shared_.menus.open() && std::holds_alternative<ModelPickerMenu>(*shared_.menus.open());
    const std::string label = current_model_ ? std::string(model_chip_label(*current_model_)) : "Model";
    ui::Div chip = widgets::dropdown_chip("model-chip", label, current_model_ ? theme.fg_1 : theme.fg_2, theme.fg_2,
                                          open);
    chip.on_click(on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& cc) {
      // Checked by type here as well: a click closes the picker from the full list as well as from
      // the presets page.
      if (v.shared_.menus.open() && std::holds_alternative<ModelPickerMenu>(*v.shared_.menus.open())) return v.close_menu(cc);
      v.toggle_menu(ModelPickerMenu{}, cc);
    }));
    if (open) chip.child(render_model_picker(cx));
    chips.child(std::move(chip));
  }
  {
    const bool open = shared_.menus.is_open(EffortMenu{});
    ui::Div chip = widgets::dropdown_chip("effort-chip", current_effort_.value_or("Effort"),
                                          current_effort_ ? theme.fg_1 : theme.fg_2, theme.fg_2, open);
    chip.on_click(on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& cc) {
      v.toggle_menu(EffortMenu{}, cc);
    }));
    if (open) {
      // The navigation state is shared by the menus. Rows enter it as they are built, so they must
      // be built in the order in which they appear.
      auto& nav = menu_nav_state();
      std::vector<ui::AnyElement> rows;
      const protocol::ModelInfo* info = selected_model_info();
      // The list of efforts comes from the chosen model, so an unlisted model, or one without
      // efforts, leaves nothing to offer. The heading is not entered in nav and cannot be picked.
      if (!info || info->efforts.empty()) {
        rows.emplace_back(widgets::menu_heading("Pick a model first"));
      } else {
        for (const auto& effort : info->efforts) {
          rows.emplace_back(widgets::menu_choice(nav, "e/" + effort, effort, "", current_effort_ == effort,
                                                 pick_on_root(root, [effort](Velmoran& v, ui::Window& w,
                                                                             ui::Context<Velmoran>& cc) {
                                                   v.choose_effort(effort, &w, cc);
                                                 })));
        }
      }
      chip.child(widgets::menu_popup(nav, chip_menu_anchor(pane_), std::move(rows), close_on_outside(root)));
    }
    chips.child(std::move(chip));
  }

  ui::Div cluster;
  // The fixed height, the wrapping and the hidden overflow work together. When the chips and the
  // meter do not fit side by side, the meter wraps to a second row, and that row is cut off. The
  // chips so keep their place and the meter is what disappears.
  cluster.flex_1().min_w(ui::px(0)).h(spx(24)).overflow_hidden().flex_row().flex_wrap().items_center().gap(
      rems(0.25f)).child(std::move(chips));

  // The context meter.
  if (p && !p->entries.empty()) {
    if (auto used = meter_context(*p)) {
      // The window size is that of the model chosen now, not of the model that made the counted
      // call. Switching models therefore changes the second figure at once while the used count
      // stays. An unknown model passes 0.
      const protocol::ModelInfo* info = selected_model_info();
      ui::Div meter;
      meter.id("ctx-usage")
          .access({.role = ui::AccessRole::Label, .label = context_label(*used, info ? info->context_window : 0)})
          .relative_position()
          .h(spx(24))
          .padding_x(rems(0.375f))
          .rounded(rem_px(0.375f))
          .flex_row()
          .items_center()
          .text_color(theme.fg_1)
          .text_size(spx(12))
          .child(context_label(*used, info ? info->context_window : 0))
          .on_hover([root](bool hovered, ui::Window&, ui::App& app) {
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              // The pane is fetched anew because another thread may have been opened since this
              // was drawn; the p of the render must not be captured.
              ThreadPane* tp = v.open_pane();
              // Repeated hover reports with the same state cause no redraw.
              if (!tp || tp->meter_hovered == hovered) return;
              tp->meter_hovered = hovered;
              v.refresh_islands(c);
            });
          });
      if (p->meter_hovered) {
        // The breakdown is given all entries of the thread, while the meter's own figure follows
        // one branch back from the last entry.
        const auto lines = breakdown_lines(usage_breakdown(p->entries));
        ui::Div panel;
        panel.id("ctx-breakdown")
            .flex_col()
            .gap(rems(0.125f))
            .padding_y(rems(0.5f))
            .padding_x(rems(0.75f))
            .rounded(rem_px(0.375f))
            .bg(theme.popup)
            .border(1)
            .border_color(theme.line)
            .text_size(spx(12))
            .line_height(spx(18));
        // The first line stands out by colour, the last by colour, weight and a small gap. Of four
        // lines, 0 and 3 are in the strong colour and 1 and 2 in the softer one. A single line
        // gets both treatments, and an empty list draws no line.
        for (std::size_t i = 0; i < lines.size(); ++i) {
          ui::Div line;
          line.text_color(i == 0 ? theme.fg : theme.fg_1).child(lines[i]);
          if (i + 1 == lines.size()) line.font_weight(500).mt(rems(0.125f)).text_color(theme.fg);
          panel.child(std::move(line));
        }
        // The panel hangs by its bottom left corner just above the meter, so it grows upward as
        // lines are added and does not cover the figure.
        meter.child(div().absolute().left(ui::px(0)).top(spx(-6)).child(
            ui::deferred(ui::anchored().anchor(ui::AnchorCorner::BottomLeft).margin(widgets::scaled(8)).child(
                             std::move(panel)))
                .priority(1)));
      }
      cluster.child(std::move(meter));
    }
  }

  ui::Div bar;
  // The cluster takes all free width, which pushes what follows to the right end of the bar.
  bar.flex_row().items_center().gap(rems(0.25f)).padding_x(rems(0.5f)).pb(rems(0.5f)).child(std::move(cluster));
  // Also shown when there is no host at all, as on a new-thread form without a target.
  if (!host || !host->connected()) {
    bar.child(div().text_size(spx(12)).text_color(theme.fg_2).padding_x(rems(0.25f)).child("host offline"));
  }
  // Shown beside the send button, not instead of it, since a running thread can still be written
  // to.
  if (running && host && host->connected() && !blocked) {
    ui::Div stop = round_button("stop");
    stop.access({.role = ui::AccessRole::Button, .label = "Stop"})
        .group("stop")
        .hover([danger = theme.danger](ui::Style& s) { s.background = ui::Fill{danger}; })
        .child(widgets::render_icon("square", theme.fg_1).size(spx(11)))
        .on_click(on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) { v.stop_thread(c); }));
    bar.child(std::move(stop));
  }
  {
    // Text for a running thread can go in at once or wait its turn, so the button then opens a
    // menu to ask. For an idle thread it sends directly, not queued.
    const bool menu_mode = running && can_send;
    const bool lit = can_send;
    ui::Div send = round_button("send");
    send.access({.role = ui::AccessRole::Button, .label = "Send"})
        .bg(lit ? theme.accent : theme.hover)
        .hover([hover = lit ? theme.accent_active : theme.line](ui::Style& s) { s.background = ui::Fill{hover}; })
        .child(widgets::render_icon("arrow-up", lit ? theme.fg : theme.fg_2))
        .on_click(on_root(root, [menu_mode](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
          // The mode is the one drawn, captured by value. An unlit button is not disabled: its
          // click still goes through send, which decides what to do with it.
          if (menu_mode) {
            v.toggle_menu(SendMenu{}, c);
          } else {
            v.send(false, &w, c);
          }
          v.focus_composer(&w);
        }));
    if (shared_.menus.is_open(SendMenu{})) {
      auto& nav = menu_nav_state();
      std::vector<ui::AnyElement> rows;
      // "Steer" is the menu's current entry, as Ctrl+Enter is the composer's.
      const auto row = [&](std::string id, std::string label, std::string hint, bool queued) {
        return widgets::menu_choice(nav, std::move(id), std::move(label), std::move(hint), !queued,
                                    pick_on_root(root, [queued](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
                                      // Each row closes the menu first and then sends; the two
                                      // rows differ just in the queued flag.
                                      v.close_menu(c);
                                      v.send(queued, &w, c);
                                      v.focus_composer(&w);
                                    }));
      };
      rows.emplace_back(row("send/steer", "Steer", fmt::format("{} enter", "ctrl"), false));
      rows.emplace_back(row("send/queue", "Queue", "shift enter", true));
      send.child(widgets::menu_popup(nav, widgets::MenuAnchor::above_right(), std::move(rows), close_on_outside(root)));
    }
    bar.child(std::move(send));
  }

  ui::Div box;
  box.id("composer-box").relative_position().w_full().max_w(spx(760)).rounded(12).bg(theme.raised).border(1)
      .border_color(ui::Rgba{0, 0, 0, 0}).flex_col().child(std::move(input_area));
  // Where the box lies, for the toasts to stay above it; a move redraws them.
  box.child(ui::canvas([](ui::Bounds, ui::Window&, ui::App&) { return 0; },
                       [top = composer_top_](ui::Bounds b, int&, ui::Window& w, ui::App&) {
                         // The test for a change is what ends the cycle: a redraw paints this
                         // canvas again, so refreshing without it would cause one redraw after
                         // another for ever.
                         if (*top == b.top()) return;
                         *top = b.top();
                         w.refresh_all_views();
                       })
                .absolute()
                .inset(ui::px(0)));
  // Taken from the chips in the text, so deleting a chip by hand hides its preview here without
  // touching attachments_.
  if (const auto shown = composer_images(cx.app()); !shown.empty()) {
    ui::Div images;
    images.flex_row().flex_wrap().gap(rems(0.75f)).padding_x(rems(1)).pt(rems(0.25f)).pb(rems(0.75f));
    for (const auto* a : shown) images.child(render_attachment(*a, cx));
    box.child(std::move(images));
  }
  box.child(std::move(bar));
  if ((*composer_focus_).is_focused(window)) {
    // Three thin borders outside the box make the focus glow, each further out and fainter. At
    // scale 1 they lie 2, 4 and 6 px out with corner radii of 14, 16 and 18, which keeps the
    // corners parallel to the box's 12. A glow alpha of 200 gives 200, 100 and 42.
    for (int i = 1; i <= 3; ++i) {
      static constexpr float kAlpha[] = {1.0f, 0.5f, 0.21f};
      ui::Rgba ring = theme.glow;
      ring.a = static_cast<std::uint8_t>(std::lround(theme.glow.a * kAlpha[i - 1]));
      const float out = widgets::scaled(2.f * float(i));
      box.child(div().absolute().top(ui::px(-out)).left(ui::px(-out)).right(ui::px(-out)).bottom(ui::px(-out))
                    .rounded(12 + out).border(1).border_color(ring));
    }
  }
  return ui::AnyElement(std::move(box));
}

// Draws one image tile with a remove button that appears on hover. The handlers capture the image
// and its number by value, since the attachment itself may be gone by the time of a click.
ui::AnyElement Velmoran::render_attachment(const Attachment& a, ui::Context<Velmoran>& cx) {
  const widgets::Theme theme = widgets::current_theme();
  auto root = cx.weak_entity();
  const std::optional<float> ratio = a.size ? image_ratio(*a.size) : std::nullopt;
  // Limits the shape of very long or narrow images: a ratio of 10 is drawn as 4 and one of 0.2 as
  // 0.5. An image whose size or ratio is unknown gets 1.5.
  const float aspect = ratio ? std::clamp(*ratio, 0.5f, 4.0f) : 1.5f;
  ui::Div tile = image_preview_size(div(), a.size);
  ui::Div remove;
  // Identified by the image's number, not its place in the row, so the ids of the other tiles stay
  // the same when one is removed.
  remove.id(ui::ElementId("att-rm", a.number))
      .access({.role = ui::AccessRole::Button, .label = "Remove image " + std::to_string(a.number)})
      .absolute()
      .top(spx(-6))
      .right(spx(-6))
      .size(spx(18))
      .rounded_full()
      .flex_row()
      .items_center()
      .justify_center()
      .bg(theme.hover)
      .border(1)
      .border_color(theme.line)
      .cursor_pointer()
      .opacity(0)
      .group_hover("att", [](ui::Style& s) { s.opacity = 1; })
      .child(widgets::render_icon("x", theme.fg).size(spx(11)))
      .on_click([root, number = a.number](const ui::MouseUp&, ui::Window& w, ui::App& app) {
        // The button lies inside the tile, whose own click opens the preview. Without this,
        // removing an image would also open it.
        w.stop_propagation();
        (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.remove_image_attachment(number, c); });
      });
  tile.id(ui::ElementId("att", a.number))
      .access({.role = ui::AccessRole::Image, .label = "image " + std::to_string(a.number)})
      .group("att")
      .cursor_pointer()
      .child(ui::img(a.image).object_fit(ui::ObjectFit::Cover).aspect_ratio(aspect).rounded(rem_px(0.375f)).size_full())
      .child(std::move(remove))
      .on_click(on_root(root, [image = a.image](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
        v.set_preview(image, c);
      }));
  return ui::AnyElement(std::move(tile));
}

// Draws the list of starting points for a new workspace, for a thread or the new-thread form. It
// reads the cached directory state and does not ask for it, as render_composer has already done
// so. Without a cached state dir stays null and is passed to base_candidates like that.
ui::AnyElement Velmoran::render_base_picker(protocol::Vcs vcs, ui::Context<Velmoran>& cx) {
  auto root = cx.weak_entity();
  auto& nav = menu_nav_state();
  const std::string filter = cx.app().read(*base_filter_).text();
  const ThreadPane* p = thread_pane();
  const DirectoryStatus* dir = nullptr;
  const auto* form = std::get_if<pane::NewThread>(&pane_);
  if (form && form->target) {
    if (const HostEntry* host = find_host(form->target->host)) {
      if (const protocol::Project* project = find_project(*host, form->target->project)) {
        if (auto it = host->directories.find(project->path); it != host->directories.end()) dir = &it->second;
      }
    }
  } else if (p) {
    const HostEntry* host = find_host(p->host);
    const auto* summary = host ? host->threads.find(p->thread_id) : nullptr;
    const protocol::Project* project =
        summary && summary->project_id ? find_project(*host, *summary->project_id) : nullptr;
    if (project) {
      if (auto it = host->directories.find(project->path); it != host->directories.end()) dir = &it->second;
    }
  }
  std::vector<ui::AnyElement> column;
  const bool new_thread = form != nullptr;
  // On the form this row switches the separate workspace off and is marked while it is off. On a
  // thread it is marked in every case, and picking it just closes the menu.
  column.emplace_back(widgets::menu_choice(nav, "base/none", "in project", "no workspace", !new_thread || !isolate_,
                                           pick_on_root(root, [new_thread](Velmoran& v, ui::Window& w,
                                                                           ui::Context<Velmoran>& c) {
                                             if (new_thread) v.set_isolate(false, &w, c);
                                             v.close_menu(c);
                                           })));
  column.emplace_back(widgets::menu_separator());
  column.emplace_back(widgets::menu_heading("New workspace from"));
  column.emplace_back(div().padding_x(rems(0.5f)).padding_y(rems(0.25f)).child(ui::AnyView(*base_filter_)));
  column.emplace_back(widgets::menu_separator());
  ui::Div list;
  list.id("base-list").flex_col().max_h(spx(160)).overflow_y_scroll();
  // Marks the rows built from here on as part of the scrolling list. The flag sits in the shared
  // state, so it must be cleared after the loop, or later rows would count as part of the list
  // too.
  nav.in_nested_list = true;
  const std::size_t before = nav.rows.size();
  // The first match is the index the next row will get. If nav holds one row so far, that is 1.
  nav.first_match = before;
  for (auto& row : base_rows(filter, vcs, base_candidates(filter, dir), new_thread, isolate_, chosen_base_)) {
    list.child(widgets::menu_choice(nav, row.id, row.label, row.detail, row.selected,
                                    pick_on_root(root, [base = row.base](Velmoran& v, ui::Window& w,
                                                                         ui::Context<Velmoran>& c) {
                                      v.choose_base(base, &w, c);
                                    })));
  }
  nav.in_nested_list = false;
  // No row was added, so the index would point past the end of nav.rows; it is cleared instead.
  if (nav.rows.size() == before) nav.first_match.reset();
  column.emplace_back(std::move(list));
  ui::Div body;
  body.w(spx(360)).flex_col().children(std::move(column));
  std::vector<ui::AnyElement> children;
  children.emplace_back(std::move(body));
  return widgets::menu_popup(nav, chip_menu_anchor(pane_), std::move(children), close_on_outside(root));
}

// Offers the ways out of a thread's workspace. The vcs passed in is that of the project directory,
// while the state looked up here is that of the workspace path.
ui::AnyElement Velmoran::render_workspace_menu(const protocol::ThreadSummary& thread, protocol::Vcs vcs,
                                               ui::Context<Velmoran>& cx) {
  const widgets::Theme theme = widgets::current_theme();
  auto root = cx.weak_entity();
  auto& nav = menu_nav_state();
  const bool running = thread.running_since.has_value();
  const ThreadPane* p = thread_pane();
  const HostEntry* host = p ? find_host(p->host) : nullptr;
  const std::string path = thread.workspace.value_or("");
  const DirectoryStatus* dir = nullptr;
  if (host) {
    if (auto it = host->directories.find(path); it != host->directories.end()) dir = &it->second;
  }
  // Sends the request for a state not yet cached. The result is dropped because it is null on this
  // pass; the reply causes a redraw, which then finds the entry above.
  if (!dir && p) (void)directory_status(p->host, path);
  std::vector<ui::AnyElement> rows;
  rows.emplace_back(widgets::menu_heading(running ? "The thread is working. Stop it to leave the workspace."
                                          : dir && dir->dirty ? "The workspace has uncommitted changes."
                                                              : "The workspace is clean."));
  ui::Div copy = widgets::menu_row("ws-copy");
  copy.child("Copy path");
  rows.emplace_back(widgets::menu_items(nav, std::move(copy), false,
                                        pick_on_root(root, [path](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
                                          c.app().write_to_clipboard(path);
                                          v.close_menu(c);
                                          v.shared().push_toast("Path copied", std::nullopt, c);
                                        }),
                                        "Copy path"));
  rows.emplace_back(widgets::menu_separator());
  const std::string remove_label = "Back to project, remove the " + std::string(workspace_word(vcs));
  const std::string detach_label = "Back to project, keep it on disk";
  // While the thread works, both ways back stay visible as plain text: they have no handler and
  // are not entered in nav, so neither mouse nor keyboard can pick them.
  if (running) {
    rows.emplace_back(widgets::menu_text_row("ws-rm", remove_label));
    rows.emplace_back(widgets::menu_text_row("ws-detach", detach_label));
  } else {
    ui::Div rm = widgets::menu_row("ws-rm");
    rm.text_color(theme.error).child(remove_label);
    rows.emplace_back(widgets::menu_items(nav, std::move(rm), false,
                                          pick_on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
                                            // False asks for the workspace to be removed, which is
                                            // why this row is in the error colour; the row below
                                            // passes true to keep it on disk.
                                            v.request_remove_workspace(false, c);
                                          }),
                                          remove_label));
    ui::Div detach = widgets::menu_row("ws-detach");
    detach.child(detach_label);
    rows.emplace_back(widgets::menu_items(nav, std::move(detach), false,
                                          pick_on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
                                            v.request_remove_workspace(true, c);
                                          }),
                                          detach_label));
  }
  // Opens upward without asking chip_menu_anchor: the menu needs a thread summary, so it does not
  // occur on the new-thread form.
  return widgets::menu_popup(nav, widgets::MenuAnchor::above_left(), std::move(rows), close_on_outside(root));
}

// Draws the two pages of the picker: the searchable list of the host's models, or the saved
// presets with the current choice. Call it just while a ModelPickerMenu is open, because the page
// flag is read from the open menu without a test.
ui::AnyElement Velmoran::render_model_picker(ui::Context<Velmoran>& cx) {
  const widgets::Theme theme = widgets::current_theme();
  auto root = cx.weak_entity();
  auto& nav = menu_nav_state();
  const HostEntry* host = pane_host();
  // Null stands for both "no host" and "no models yet", so the label and ordering helpers have a
  // single case to handle.
  const auto* models = host && !host->models.empty() ? &host->models : nullptr;
  const bool all = std::get<ModelPickerMenu>(*shared_.menus.open()).all_models;
  std::vector<ui::AnyElement> rows;
  // Builds the row that leads to the proxy settings, for a connected host without models. Building
  // it also enters it in nav, so call it at the place where the row is to stand and not ahead of
  // time.
  const auto setup_row = [&]() -> std::optional<ui::AnyElement> {
    if (!host || !host->connected() || !host->models.empty()) return std::nullopt;
    return ui::AnyElement(widgets::menu_choice(nav, "set-up", "Set up the proxy", "this host has no models yet", false,
                                               pick_on_root(root, [](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
                                                 // The Proxy tab of the host that lacks models.
                                                 if (const HostEntry* h = v.pane_host();
                                                     h && h->name != v.settings_pane().settings_host()) {
                                                   // The settings pane keeps its own selected host. It
                                                   // is switched before the tab opens, so that the tab
                                                   // shows the host that lacks models; if it is already
                                                   // selected, nothing is switched.
                                                   v.settings_.select_settings_host(v.shared_, h->name, c);
                                                 }
                                                 v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Proxy), &w, c);
                                               })));
  };
  if (all) {
    ui::Div back = widgets::icon_button("models-back", "chevron-left");
    back.on_click(on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
      v.shared_.menus.close();
      (void)v.open_menu(ModelPickerMenu{false}, c);
      c.notify();
    }));
    rows.emplace_back(div().h(spx(26)).flex_shrink_0().flex_row().items_center().gap(rems(0.25f)).child(std::move(back))
                          .child(div().flex_1().min_w(ui::px(0)).text_size(spx(13)).child(ui::AnyView(*model_search_))));
    rows.emplace_back(widgets::menu_separator());
    ui::Div list;
    list.id("models-list").flex_col().max_h(spx(240)).overflow_y_scroll();
    // The same bracket as in render_base_picker: flag on, note the index of the first row, build
    // the matches, flag off.
    nav.in_nested_list = true;
    const std::size_t before = nav.rows.size();
    nav.first_match = before;
    const auto matches = host ? matching_models(cx.app().read(*model_search_).text(), host->models)
                              : std::vector<const protocol::ModelInfo*>{};
    for (const auto* m : matches) {
      list.child(widgets::menu_choice(nav, "m/" + m->id, m->name, m->id, current_model_ == m->id,
                                      pick_on_root(root, [id = m->id](Velmoran& v, ui::Window& w,
                                                                      ui::Context<Velmoran>& c) {
                                        v.choose_model(id, &w, c);
                                      })));
    }
    nav.in_nested_list = false;
    // This test must stay ahead of the set-up row below, which adds to nav.rows as well and would
    // otherwise be taken for the first match.
    if (nav.rows.size() == before) nav.first_match.reset();
    // Three cases end up here: a connected host without models gets the set-up row, a host with
    // models gets "No models match", and the rest wait for the host.
    if (matches.empty()) {
      if (auto row = setup_row()) list.child(std::move(*row));
      else list.child(widgets::menu_heading(host && !host->models.empty() ? "No models match"
                                                                          : "No models yet. Waiting for the host."));
    }
    rows.emplace_back(std::move(list));
  } else {
    const bool has_current = current_model_.has_value();
    const Preset current{current_model_.value_or(""), current_effort_};
    // Decides whether the current choice is offered for saving and drawn as a row of its own, or
    // is simply marked among the presets.
    const bool stored = has_current && std::ranges::find(presets_, current) != presets_.end();
    ui::Div header;
    header.h(spx(26)).flex_row().items_center().justify_between();
    if (has_current && !stored) {
      header.child(widgets::menu_items(nav, widgets::menu_item_with_icon("save-preset", "Save preset", std::nullopt,
                                                                         theme.accent_ink),
                                       true, pick_on_root(root, [](Velmoran& v, ui::Window&, ui::Context<Velmoran>& c) {
                                         v.save_preset(c);
                                       }),
                                       "Save preset"));
    } else {
      header.child(div().text_size(spx(11)).text_color(theme.fg_2).child("Saved presets"));
    }
    header.child(widgets::menu_items(nav, widgets::menu_item_with_icon("all-models", "All models", "chevron-right",
                                                                       theme.fg_1),
                                     true, pick_on_root(root, [](Velmoran& v, ui::Window& w, ui::Context<Velmoran>& c) {
                                       v.show_all_models(&w, c);
                                     }),
                                     "All models"));
    rows.emplace_back(std::move(header));
    rows.emplace_back(widgets::menu_separator());
    // Records whether the page got any row to pick; if it stays false, the hint at the end is
    // shown.
    bool any = false;
    if (auto row = setup_row()) {
      rows.emplace_back(std::move(*row));
      any = true;
    }
    // Just draws the row. Each caller adds the handler and enters it in nav through menu_items,
    // since the two kinds of row differ there.
    const auto preset_row = [&](ui::ElementId id, const Preset& preset, bool selected) {
      ui::Div row = widgets::menu_row(std::move(id));
      row.child(div().flex_shrink_0().child(model_display_label(preset.model, models)))
          .child(div().min_w(ui::px(0)).truncate().text_size(spx(12)).text_color(theme.fg_1).child(preset.model));
      if (preset.effort) row.child(div().text_size(spx(12)).text_color(theme.accent_ink).child(*preset.effort));
      if (selected) row.bg(theme.accent_active);
      return row;
    };
    if (has_current && !stored) {
      any = true;
      // The unsaved choice comes before the presets. Its id "p/current" cannot clash with the
      // numbered ids such as "p/0".
      rows.emplace_back(widgets::menu_items(nav, preset_row("p/current", current, true), false,
                                            pick_on_root(root, [current](Velmoran& v, ui::Window& w,
                                                                         ui::Context<Velmoran>& c) {
                                              v.apply_preset(current, &w, c);
                                            }),
                                            model_display_label(current.model, models)));
    }
    // The order holds positions in presets_. If it is 2, 0, 1, the top row has the id "p/2" and
    // its remove button deletes presets_[2], not the first preset.
    for (const std::size_t i : preset_order(presets_, models)) {
      any = true;
      const Preset& preset = presets_[i];
      ui::Div row = preset_row("p/" + std::to_string(i), preset, has_current && preset == current);
      ui::Div remove = widgets::icon_button("p/" + std::to_string(i) + "/x", "x");
      remove.size(spx(20)).opacity(0).group_hover("preset", [](ui::Style& s) { s.opacity = 1; })
              .on_click([root, i](const ui::MouseUp&, ui::Window& w, ui::App& app) {
            // Without this the click would go on to the row and apply the preset that is being
            // removed.
            w.stop_propagation();
            (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { v.remove_preset(i, c); });
          });
      row.group("preset").child(div().flex_1()).child(std::move(remove));
      rows.emplace_back(widgets::menu_items(nav, std::move(row), false,
                                            pick_on_root(root, [preset](Velmoran& v, ui::Window& w,
                                                                        ui::Context<Velmoran>& c) {
                                              // The capture copies the preset, so the handler does
                                              // not depend on presets_ staying unchanged until the
                                              // click.
                                              v.apply_preset(preset, &w, c);
                                            }),
                                            model_display_label(preset.model, models)));
    }
    if (!any) rows.emplace_back(widgets::menu_heading("No presets yet. Pick a model, then save the combo."));
  }
  ui::Div body;
  body.w(spx(430)).flex_col().children(std::move(rows));
  std::vector<ui::AnyElement> children;
  children.emplace_back(std::move(body));
  return widgets::menu_popup(nav, chip_menu_anchor(pane_), std::move(children), close_on_outside(root));
}

}  // namespace velmoran::desktop::app
