// The composer's view at the foot of the open thread and on the new-thread
// form: its input and images, the workspace, model and effort chips with
// their menus, the context meter, and the stop and send buttons.

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/composer/composer_pane.hpp"
#include "desktop/shell/shared_state.hpp"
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

namespace velmoran::desktop::composer {

using shell::Attachment;
using shell::BaseMenu;
using shell::DirectoryStatus;
using shell::EffortMenu;
using shell::HostEntry;
using shell::ModelPickerMenu;
using shell::SendMenu;
using shell::SharedState;
using shell::WorkspaceMenu;
using shell::image_preview_size;
using shell::image_ratio;
using shell::menu_nav_state;
using shell::model_chip_label;
using thread::Pane;
using thread::PendingMessage;
using thread::ThreadPane;
namespace pane = thread::pane;

namespace {

// The meter's figure for the branch ending at the last entry, walked back
// along its parents only as far as the newest call that counted: threads
// are long and the call is near their end.
std::optional<std::uint64_t> meter_context(const ThreadPane& p) {
  // The caller must have checked that there are entries, as back() on an empty list is undefined.
  const protocol::Entry* at = &p.entries.back();
  // The length bound ends a cycle of parent links.
  for (std::size_t steps = 0; at && steps <= p.entries.size(); ++steps) {
    // Handing over one entry at a time keeps the rules of used_context: user messages, failed
    // replies and replies without tokens give none, and the walk goes on to the parent.
    if (auto used = used_context({at})) return used;
    at = at->parent_id ? p.entry_index.find(p.entries, *at->parent_id) : nullptr;
  }
  return std::nullopt;
}

using ui::div;
using ui::rems;
using widgets::rem_px;
using widgets::spx;

// The height of widgets::dropdown_chip, in px before the UI scale.
constexpr float kChipHeight = 24;

// The chips' menus open above them at the window's foot, and below them on
// the new-thread form, where the target chip sits just above the composer.
widgets::MenuAnchor chip_menu_anchor(const Pane& pane) {
  // Only a menu below needs an offset, to clear the chip's own height.
  return std::holds_alternative<pane::NewThread>(pane) ? widgets::MenuAnchor::below_left(kChipHeight)
                                                       : widgets::MenuAnchor::above_left();
}

// Why the pane's host is offline, where the user is about to send; none
// while it is connected.
std::optional<ui::Div> host_offline_label(const HostEntry* host) {
  // A host that was not found is null and counts as offline too, only without a reason to show.
  if (host && host->connected()) return std::nullopt;
  const widgets::Theme theme = widgets::current_theme();
  const std::optional<std::string> why = host ? host->status_text : std::nullopt;
  ui::Div offline;
  // The reason can be long, so the label may shrink and be cut off; the tooltip then holds it in
  // full.
  offline.id("host-offline").flex_shrink(1).min_w(ui::px(0)).truncate().text_size(spx(12)).padding_x(rems(0.25f))
      .text_color(why ? theme.error : theme.fg_2).child(why ? "host offline: " + *why : std::string("host offline"));
  if (why) offline = widgets::with_tooltip(std::move(offline), *why);
  return offline;
}

// One image of the message: its tile previews it, its button takes it out.
ui::AnyElement render_attachment(const Attachment& a, ComposerCx& cx) {
  const widgets::Theme theme = widgets::current_theme();
  // The handlers hold the composer weakly, so an element still on screen does not keep it alive.
  auto weak = cx.weak_entity();
  const std::optional<float> ratio = a.size ? image_ratio(*a.size) : std::nullopt;
  // Very wide or tall images are held between 0.5 and 4, so a ratio of 10 is drawn at 4 and
  // cropped to fill it. An image of unknown size gets 1.5.
  const float aspect = ratio ? std::clamp(*ratio, 0.5f, 4.0f) : 1.5f;
  ui::Div tile = image_preview_size(div(), a.size);
  ui::Div remove;
  // The button is named by the attachment's number, not by its place in the row, and the same
  // number tells the composer which image to take out. It stays transparent until the pointer is
  // over its tile, the group "att".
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
      .hover([line = theme.line](ui::Style& s) { s.background = ui::Fill{line}; })
      .child(widgets::render_icon("x", theme.fg).size(spx(11)))
      .on_click([weak, number = a.number](const ui::MouseUp&, ui::Window& w, ui::App& app) {
        // The button lies inside the tile, whose own click opens the preview; without this,
        // removing an image would also preview it.
        w.stop_propagation();
        (void)app.update(weak, [&](ComposerPane& self, ComposerCx& c) { self.remove_image_attachment(number, &w, c); });
      });
  tile.id(ui::ElementId("att", a.number))
      .access({.role = ui::AccessRole::Image, .label = "image " + std::to_string(a.number)})
      .group("att")
      .cursor_pointer()
      .child(ui::img(a.image).object_fit(ui::ObjectFit::Cover).aspect_ratio(aspect).rounded(rem_px(0.375f)).size_full())
      .child(std::move(remove))
      .on_click(on_composer(weak, [image = a.image](ComposerPane&, ui::Window&, ComposerCx& c) {
        // The composer does not draw the preview itself but asks for it by an event. The handler
        // holds the image, so it does not have to look the attachment up again.
        c.emit(ComposerAsk(ask::Preview{image}));
      }));
  return ui::AnyElement(std::move(tile));
}

// A thread's workspace menu: its state, its path to copy, and the way back
// to the project, with or without the checkout.
ui::AnyElement render_workspace_menu(SharedState& shared, const ThreadPane* p, const protocol::ThreadSummary& thread,
                                     protocol::Vcs vcs, ComposerCx& cx) {
  // This menu belongs to a chip that thread_workspace_chip gives only to a thread with a workspace
  // path, so the path below is set whenever the menu is drawn.
  auto weak = cx.weak_entity();
  auto& nav = menu_nav_state();
  const bool running = thread.running_since.has_value();
  const HostEntry* host = p ? shared.find_host(p->host) : nullptr;
  const std::string path = thread.workspace.value_or("");
  const DirectoryStatus* dir = nullptr;
  if (host) {
    if (auto it = host->directories.find(path); it != host->directories.end()) dir = &it->second;
  }
  if (!dir && p) (void)shared.directory_status(p->host, path);
  std::vector<ui::AnyElement> rows;
  rows.emplace_back(widgets::menu_heading(running ? "The thread is working. Stop it to leave the workspace."
                                          : dir && dir->dirty ? "The workspace has uncommitted changes."
                                                              : "The workspace is clean."));
  ui::Div copy = widgets::menu_row("ws-copy");
  copy.child("Copy path");
  rows.emplace_back(widgets::menu_items(nav, std::move(copy), false,
                                        pick_on_composer(weak, [path](ComposerPane& self, ui::Window&, ComposerCx& c) {
                                          // The path was copied into the handler when the menu was
                                          // drawn, so what is copied is what the menu stood for.
                                          c.app().write_to_clipboard(path);
                                          self.shared().close_menu(c);
                                          self.shared().push_toast("Path copied", std::nullopt, c);
                                        }),
                                        "Copy path"));
  rows.emplace_back(widgets::menu_separator());
  const std::string remove_label = "Back to project, remove the " + std::string(workspace_word(vcs));
  const std::string detach_label = "Back to project, keep it on disk";
  // While the thread works, both ways back stay visible as plain rows without an action. The menu
  // keeps its shape, and the heading says what to do first.
  if (running) {
    rows.emplace_back(widgets::menu_info_row("ws-rm", remove_label));
    rows.emplace_back(widgets::menu_info_row("ws-detach", detach_label));
  } else {
    // The flag passed on tells whether the checkout stays on disk: false here removes it, true in
    // the row below keeps it.
    rows.emplace_back(widgets::menu_danger_item(nav, "ws-rm", remove_label,
                                                pick_on_composer(weak, [](ComposerPane& self, ui::Window&, ComposerCx& c) {
                                                  self.request_remove_workspace(false, c);
                                                })));
    ui::Div detach = widgets::menu_row("ws-detach");
    detach.child(detach_label);
    rows.emplace_back(widgets::menu_items(nav, std::move(detach), false,
                                          pick_on_composer(weak, [](ComposerPane& self, ui::Window&, ComposerCx& c) {
                                            self.request_remove_workspace(true, c);
                                          }),
                                          detach_label));
  }
  // Always above: the new-thread form, whose menus open downwards, never gets this menu.
  return widgets::menu_popup(nav, widgets::MenuAnchor::above_left(), std::move(rows),
                             shell::close_menu_on_outside_press(shared.shared_from_this()));
}


}  // namespace

// Builds the box from top to bottom: the input, the images, then a bar with the chips, the meter,
// the offline label and the buttons. Menus are drawn as children of the chip or button that opens
// them, so an open menu is rebuilt with each render from the current state. The handlers run later
// than this, and so they look the pane up again or carry copies, never the pointers used here.
ui::AnyElement ComposerPane::render(ui::Window& window, ComposerCx& cx) {
  SharedState& shared = *shared_;
  Pane& pane = *pane_;
  const widgets::Theme theme = widgets::current_theme();
  const ThreadPane* p = open_pane();
  auto weak = cx.weak_entity();
  const auto* form = std::get_if<pane::NewThread>(&pane);
  // Without a thread, a form or an input there is nothing to compose, and the code below
  // dereferences the input freely.
  if ((!p && !form) || !input_) return ui::AnyElement(div());
  // While a sent message is edited, its row holds the input.
  if (p && p->editing) {
    // Returning here also leaves out the chips, images and send state, which editor_controls
    // provides for the edited message.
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
  // Null on the new-thread form, with an unknown host, and for a thread missing from the host's
  // list; each use below allows for that.
  const protocol::ThreadSummary* summary = host && p ? host->threads.find_thread_row(p->thread_id) : nullptr;
  const bool running = summary && summary->running_since;
  const bool starting = p && sends_.starting(p->host, p->thread_id);
  // The reasons concern an existing thread, so the form is never blocked by them.
  const std::optional<std::string> blocked = p ? send_blocked_reason(summary, starting) : std::nullopt;
  const bool can_send = this->can_send(host, blocked, cx.app());

  // The input area, then the images of the message.
  ui::Div input_area;
  // The handler covers the padding as well, so a press beside the text still puts the focus in the
  // input.
  input_area.id("composer")
      .padding_x(rems(1))
      .pt(rems(1))
      .pb(rems(0.75f))
      .text_size(spx(14))
      .line_height(spx(22))
      .on_mouse_down(ui::MouseButton::Left, [weak](const ui::MouseDown&, ui::Window& w, ui::App& app) {
        (void)app.update(weak, [&](ComposerPane& self, ComposerCx&) { self.focus(&w); });
      })
      .child(ui::AnyView(*input_));

  ui::Div chips;
  chips.flex_row().min_w(ui::px(0)).items_center().gap(rems(0.25f));

  // The workspace chip: the thread's, or the new thread's own workspace.
  const DirectoryStatus* dir = nullptr;
  std::optional<WorkspaceChip> chip;
  // A thread outside any project gets no chip. The form has one only once a target is chosen.
  if (summary && summary->project_id && host) {
    const protocol::Project* project = find_project(*host, *summary->project_id);
    // A null directory, from a project that was not found or a status not known, gives no chip.
    dir = project ? shared.directory_status(host->name, project->path) : nullptr;
    chip = thread_workspace_chip(*summary, dir);
  } else if (form && form->target && host) {
    const protocol::Project* project = find_project(*host, form->target->project);
    dir = project ? shared.directory_status(host->name, project->path) : nullptr;
    chip = new_thread_workspace_chip(dir, form_.isolate(), form_.chosen_base());
  }
  if (chip) {
    // A thread's workspace menu is its own: it goes with the thread.
    const WorkspaceMenu ws_menu = p ? WorkspaceMenu{p->host, p->thread_id} : WorkspaceMenu{};
    // The form has no thread to name, so its workspace menu is an empty value; asking for a thread
    // as well keeps that value from ever counting as open.
    const bool base_open = shared.menus.is_open(BaseMenu{}), ws_open = p && shared.menus.is_open(ws_menu);
    const bool acts = chip->action != WorkspaceChip::None;
    ui::Rgba chevron = theme.fg_2;
    // A faded chevron marks a chip that opens nothing; its tooltip says why.
    if (!acts) chevron.a = 0x50;
    ui::Div c = widgets::dropdown_chip("ws-chip", chip->label, chip->accent ? theme.accent_ink : theme.fg_1, chevron,
                                       base_open || ws_open);
    // Either menu opened over a thread asks for its workspace's status afresh.
    std::optional<std::pair<std::string, std::string>> shown;
    // Copied as strings, because the click comes later, when the pane may show something else. On
    // the form it stays empty.
    if (p) shown.emplace(p->host, p->thread_id);
    if (chip->action == WorkspaceChip::BaseMenu) {
      c.on_click(on_composer(weak, [shown](ComposerPane& self, ui::Window& w, ComposerCx& cc) {
        self.open_search_menu(shown, w, cc);
      }));
      // The directory and its vcs are dereferenced without a check: neither chip function returns
      // a chip when one of them is missing.
      if (base_open) c.child(render_base_picker(*dir->vcs, cx));
    } else if (chip->action == WorkspaceChip::WorkspaceMenu && summary) {
      c.on_click(on_composer(weak, [ws_menu](ComposerPane& self, ui::Window&, ComposerCx& cc) {
        SharedState& s = self.shared();
        // Closing and opening are handled apart, so that the status is asked for only when the
        // menu really opens; open_menu can refuse.
        if (s.menus.is_open(ws_menu)) return s.close_menu(cc);
        if (s.open_menu(ws_menu, cc)) s.refresh_vcs_status(ws_menu.host, ws_menu.thread_id);
      }));
      if (ws_open) c.child(render_workspace_menu(shared, p, *summary, *dir->vcs, cx));
    }
    // Wrapped last, once the chip has its handler and its menu.
    if (chip->tooltip) c = widgets::with_tooltip(std::move(c), *chip->tooltip);
    chips.child(std::move(c));
  }

  render_model_effort_chips(chips, host, cx);

  ui::Div cluster;
  // The cluster is one line high, wraps and hides what overflows. When the width runs out, the
  // meter wraps onto a second line and drops out of sight instead of squeezing the chips.
  cluster.flex_1().min_w(ui::px(0)).h(spx(24)).overflow_hidden().flex_row().flex_wrap().items_center().gap(
      rems(0.25f)).child(std::move(chips));

  // The context meter.
  if (p && !p->entries.empty()) {
    // No meter at all until some call on this branch has counted tokens.
    if (auto used = meter_context(*p)) {
      // The window is that of the model selected now, not of the one that replied, so choosing
      // another model changes the second figure at once. An unknown model gives 0, and the label
      // falls back to the count alone.
      const protocol::ModelInfo* info = models_.selected_model_info(host);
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
          .on_hover([weak](bool hovered, ui::Window&, ui::App& app) {
            (void)app.update(weak, [&](ComposerPane& self, ComposerCx& c) {
              // Looked up again, because the pane may have changed since the meter was drawn.
              ThreadPane* tp = self.open_pane();
              if (!tp) return;
              // The flag is kept on the thread's pane, so the next render can read it; the event
              // below is what asks for that render.
              tp->meter_hovered = hovered;
              c.emit(ComposerAsk(ask::Redraw{}));
            });
          });
      if (p->meter_hovered) {
        // This goes through all loaded entries and is therefore done only while the meter is
        // hovered. It takes in other branches too, so its totals need not match the label, which
        // follows one branch.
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
        for (std::size_t i = 0; i < lines.size(); ++i) {
          ui::Div line;
          line.text_color(i == 0 ? theme.fg : theme.fg_1).child(lines[i]);
          // The last line, the cost, is set off and gets the full ink back, overriding the paler
          // colour chosen just before.
          if (i + 1 == lines.size()) line.font_weight(500).mt(rems(0.125f)).text_color(theme.fg);
          panel.child(std::move(line));
        }
        // Held by its bottom left corner just above the meter, so more lines make the panel grow
        // upwards.
        meter.child(div().absolute().left(ui::px(0)).top(spx(-6)).child(
            ui::deferred(ui::anchored().anchor(ui::AnchorCorner::BottomLeft).margin(widgets::scaled(8)).child(
                             std::move(panel)))
                .priority(1)));
      }
      cluster.child(std::move(meter));
    }
  }

  ui::Div bar;
  bar.flex_row().items_center().gap(rems(0.25f)).padding_x(rems(0.5f)).pb(rems(0.5f)).child(std::move(cluster));
  if (auto offline = host_offline_label(host)) bar.child(std::move(*offline));
  // Stopping is itself a request to the host, so the button needs a connection, and it is left out
  // while the thread is blocked.
  if (running && host && host->connected() && !blocked) {
    ui::Div stop = widgets::round_button("stop");
    stop.access({.role = ui::AccessRole::Button, .label = "Stop"})
        .group("stop")
        .text_color(theme.fg_1)
        .hover([danger = theme.danger, ink = theme.danger_ink](ui::Style& s) {
          s.background = ui::Fill{danger};
          s.text.color = ink;
        })
        .active([pressed = theme.danger_active](ui::Style& s) { s.background = ui::Fill{pressed}; })
        .child(widgets::render_icon("square").size(spx(11)))
        .on_click(on_composer(weak, [](ComposerPane& self, ui::Window&, ComposerCx& c) { self.sends().stop_thread(self, c); }));
    bar.child(std::move(stop));
  }
  {
    // For a running thread a message can steer or queue, so the click opens a menu instead of
    // sending. In all other cases, also when nothing can be sent, the handler passes straight on
    // to send.
    const bool menu_mode = running && can_send;
    ui::Div send = widgets::send_button("send", can_send);
    send.on_click(on_composer(weak, [menu_mode](ComposerPane& self, ui::Window& w, ComposerCx& c) {
          if (menu_mode) {
            self.shared().toggle_menu(SendMenu{}, c);
            // The click moved attention to the button; the input takes the focus back so that
            // typing can go on.
            self.focus(&w);
          } else {
            self.send(ask::Send{.queued = false, .window = &w, .refocus = true}, c);
          }
        }));
    if (shared.menus.is_open(SendMenu{})) {
      auto& nav = menu_nav_state();
      std::vector<ui::AnyElement> rows;
      // "Steer" is the menu's current entry, as Ctrl+Enter is the composer's.
      const auto row = [&](std::string id, std::string label, std::string hint, bool queued) {
        // `!queued` marks Steer as the current choice.
        return widgets::menu_choice(nav, std::move(id), std::move(label), std::move(hint), !queued,
                                    pick_on_composer(weak, [queued](ComposerPane& self, ui::Window& w, ComposerCx& c) {
                                      // The menu is closed first, so it is gone whatever comes of
                                      // the send.
                                      self.shared().close_menu(c);
                                      self.send(ask::Send{.queued = queued, .window = &w, .refocus = true}, c);
                                    }));
      };
      rows.emplace_back(row("send/steer", "Steer", fmt::format("{} enter", "ctrl"), false));
      rows.emplace_back(row("send/queue", "Queue", "shift enter", true));
      send.child(widgets::menu_popup(nav, widgets::MenuAnchor::above_right(), std::move(rows),
                                     shell::close_menu_on_outside_press(shared_)));
    }
    bar.child(std::move(send));
  }

  ui::Div box;
  // Relative, so that the canvas and the focus rings below can be placed against its edges.
  box.id("composer-box").relative_position().w_full().max_w(spx(760)).rounded(widgets::scaled(12)).bg(theme.raised).border(1)
      .border_color(ui::Rgba{0, 0, 0, 0}).flex_col().child(std::move(input_area));
  // Where the box lies, for the toasts to stay above it; a move redraws them.
  box.child(ui::canvas([](ui::Bounds, ui::Window&, ui::App&) { return 0; },
                       [top = top_](ui::Bounds b, int&, ui::Window& w, ui::App&) {
                         // Only a real move goes further. Asking for a redraw on each paint would
                         // cause the next paint and never come to rest.
                         if (*top == b.top()) return;
                         *top = b.top();
                         w.refresh_all_views();
                       })
                .absolute()
                .inset(ui::px(0)));
  // Added between the input and the bar, so the images sit under the text they belong to.
  if (auto images = render_images(cx)) box.child(std::move(*images));
  box.child(std::move(bar));
  // Three outlines stand 2, 4 and 6 px outside the box before scaling, each fainter than the last:
  // a glow alpha of 200 gives 200, 100 and 42. They are placed absolutely, so gaining the focus
  // does not move anything.
  if (focus_->is_focused(window)) {
    for (int i = 1; i <= 3; ++i) {
      static constexpr float kAlpha[] = {1.0f, 0.5f, 0.21f};
      ui::Rgba ring = theme.glow;
      ring.a = static_cast<std::uint8_t>(std::lround(theme.glow.a * kAlpha[i - 1]));
      // The same distance is added to the corner radius below, which keeps the rings parallel to
      // the box around its corners.
      const float out = widgets::scaled(2.f * float(i));
      box.child(div().absolute().top(ui::px(-out)).left(ui::px(-out)).right(ui::px(-out)).bottom(ui::px(-out))
                    .rounded(widgets::scaled(12) + out).border(1).border_color(ring));
    }
  }
  return ui::AnyElement(std::move(box));
}

// The text has to hold more than blanks, so images alone cannot be sent, and a model must be
// chosen. The input is dereferenced, so callers must make sure that it exists: render returns
// early without one, and editor_controls tests it first.
bool ComposerPane::can_send(const HostEntry* host, const std::optional<std::string>& blocked, ui::App& app) const {
  return host && !pane_host_offline() && !blocked && !text::is_blank(app.read(*input_).text()) &&
         models_.model().has_value();
}

std::optional<ui::Div> ComposerPane::render_images(ComposerCx& cx) {
  const auto shown = composer_images(cx.app());
  // None rather than an empty row, whose padding would still take up space.
  if (shown.empty()) return std::nullopt;
  ui::Div images;
  images.flex_row().flex_wrap().gap(rems(0.75f)).padding_x(rems(1)).pt(rems(0.25f)).pb(rems(0.75f));
  for (const auto* a : shown) images.child(render_attachment(*a, cx));
  return images;
}

// Adds the model and effort chips to a row the caller owns. Both the composer and the editor of a
// sent message use it, so a change here shows in both.
void ComposerPane::render_model_effort_chips(ui::Div& chips, const HostEntry* host, ComposerCx& cx) {
  SharedState& shared = *shared_;
  const Pane& pane = *pane_;
  const widgets::Theme theme = widgets::current_theme();
  const auto* form = std::get_if<pane::NewThread>(&pane);
  auto weak = cx.weak_entity();
  {
    // The picker carries an all_models flag, so it is recognised by its type: it counts as open
    // whether it lists all models or not.
    const bool open = shared.menus.open() && std::holds_alternative<ModelPickerMenu>(*shared.menus.open());
    const std::string label = models_.model() ? std::string(model_chip_label(*models_.model())) : "Model";
    ui::Div chip = widgets::dropdown_chip("model-chip", label, models_.model() ? theme.fg_1 : theme.fg_2, theme.fg_2,
                                          open);
    chip.on_click(on_composer(weak, [](ComposerPane& self, ui::Window&, ComposerCx& cc) {
      SharedState& s = self.shared();
      // Closed by type for the same reason; a picker with the flag set is not the plain value that
      // is toggled below.
      if (s.menus.open() && std::holds_alternative<ModelPickerMenu>(*s.menus.open())) return s.close_menu(cc);
      s.toggle_menu(ModelPickerMenu{}, cc);
    }));
    if (open) {
      const bool all = std::get<ModelPickerMenu>(*shared.menus.open()).all_models;
      // The third argument tells the menu that the form has no target yet, and so no host whose
      // models it could list.
      chip.child(models_.model_menu(host, all, form && !form->target, chip_menu_anchor(pane), shared_, cx));
    }
    chips.child(std::move(chip));
  }
  {
    const bool open = shared.menus.is_open(EffortMenu{});
    // Without a chosen effort the chip shows its own name in paler ink, as the model chip does.
    ui::Div chip = widgets::dropdown_chip("effort-chip", models_.effort().value_or("Effort"),
                                          models_.effort() ? theme.fg_1 : theme.fg_2, theme.fg_2, open);
    chip.on_click(on_composer(weak, [](ComposerPane& self, ui::Window&, ComposerCx& cc) {
      self.shared().toggle_menu(EffortMenu{}, cc);
    }));
    if (open) chip.child(models_.render_efforts(host, chip_menu_anchor(pane), shared_, cx));
    chips.child(std::move(chip));
  }
}

// The parts that go with the input while a sent message is edited: the chips, the images, the
// offline label and whether it can be sent. They come from the same helpers as in render, which
// shows just a banner meanwhile, so both places follow the same rules.
thread::EditorControls ComposerPane::editor_controls(ComposerCx& cx) {
  const HostEntry* host = pane_host();
  const ThreadPane* p = open_pane();
  const protocol::ThreadSummary* summary = host && p ? host->threads.find_thread_row(p->thread_id) : nullptr;
  const bool starting = p && sends_.starting(p->host, p->thread_id);
  ui::Div chips;
  chips.flex_1().min_w(ui::px(0)).flex_row().items_center().gap(rems(0.25f));
  render_model_effort_chips(chips, host, cx);
  // The input is tested first because can_send reads it. The same blocked reasons apply to an edit
  // as to a new message.
  thread::EditorControls out{std::nullopt, ui::AnyElement(std::move(chips)), std::nullopt,
                             input_ && can_send(host, send_blocked_reason(summary, starting), cx.app())};
  if (auto images = render_images(cx)) out.images.emplace(std::move(*images));
  if (auto offline = host_offline_label(host)) out.offline.emplace(std::move(*offline));
  return out;
}

// Draws the picker under the workspace chip, for the form's target or for the open thread's
// project. The list is filtered anew on each render from the text in the filter field.
ui::AnyElement ComposerPane::render_base_picker(protocol::Vcs vcs, ComposerCx& cx) {
  SharedState& shared = *shared_;
  Pane& pane = *pane_;
  auto weak = cx.weak_entity();
  auto& nav = menu_nav_state();
  const std::string filter = cx.app().read(*base_filter_).text();
  const ThreadPane* p = open_pane();
  const DirectoryStatus* dir = nullptr;
  const auto* form = std::get_if<pane::NewThread>(&pane);
  if (form && form->target) {
    if (const HostEntry* host = shared.find_host(form->target->host)) {
      if (const protocol::Project* project = find_project(*host, form->target->project)) {
        // Only statuses the host entry already holds are read here; render asked for this one when
        // it made the chip. If there is none, the list keeps just the default or the typed row.
        if (auto it = host->directories.find(project->path); it != host->directories.end()) dir = &it->second;
      }
    }
  } else if (p) {
    const HostEntry* host = shared.find_host(p->host);
    const auto* summary = host ? host->threads.find_thread_row(p->thread_id) : nullptr;
    // A summary can only have come from a host, so the host needs no check of its own here.
    const protocol::Project* project =
        summary && summary->project_id ? find_project(*host, *summary->project_id) : nullptr;
    if (project) {
      if (auto it = host->directories.find(project->path); it != host->directories.end()) dir = &it->second;
    }
  }
  std::vector<ui::AnyElement> column;
  const bool new_thread = form != nullptr;
  // Marked as current for any thread, since a thread gets this picker only while it is in the
  // project, and for the form while isolation is off.
  column.emplace_back(widgets::menu_choice(nav, "base/none", "in project", "no workspace", !new_thread || !form_.isolate(),
                                           pick_on_composer(weak, [new_thread](ComposerPane& self, ui::Window& w,
                                                                               ComposerCx& c) {
                                             // A thread is already in its project, so there the
                                             // row just closes the menu.
                                             if (new_thread) self.set_isolate(false, &w, c);
                                             self.shared().close_menu(c);
                                           })));
  column.emplace_back(widgets::menu_separator());
  column.emplace_back(widgets::menu_heading("New workspace from"));
  column.emplace_back(div().padding_x(rems(0.5f)).padding_y(rems(0.25f)).child(ui::AnyView(*base_filter_)));
  column.emplace_back(widgets::menu_separator());
  // The rows have to be made between the begin and end calls, which both work on the shared menu
  // navigation.
  ui::Div list = widgets::begin_nested_list(nav, "base-list", 160);
  // One filter goes into both calls, so the typed row appears exactly when no listed ref equals
  // it.
  for (auto& row : base_rows(filter, vcs, base_candidates(filter, dir), new_thread, form_.isolate(), form_.chosen_base())) {
    list.child(widgets::menu_choice(nav, row.id, row.label, row.detail, row.selected,
                                    pick_on_composer(weak, [base = row.base](ComposerPane& self, ui::Window& w,
                                                                             ComposerCx& c) {
                                      // No base here stands for the default row, so the default is
                                      // kept as "none chosen" and not as a fixed ref.
                                      self.choose_base(base, &w, c);
                                    })));
  }
  widgets::end_nested_list(nav);
  column.emplace_back(std::move(list));
  ui::Div body;
  body.w(spx(360)).flex_col().children(std::move(column));
  std::vector<ui::AnyElement> children;
  children.emplace_back(std::move(body));
  // Opens downwards on the form and upwards in a thread, like the model and effort menus.
  return widgets::menu_popup(nav, chip_menu_anchor(pane), std::move(children), shell::close_menu_on_outside_press(shared_));
}

ui::AnyElement ComposerPane::render_new_thread_form(const shell::ProjectGroups& groups, ui::Window& window,
                                                    ComposerCx& cx) {
  // To be called only while the pane is the new-thread form; std::get throws otherwise.
  const auto& form = std::get<pane::NewThread>(*pane_);
  // The composer is rendered first and handed to the form as a finished element, which the form
  // places in its own layout.
  return form_.render(*shared_, form.target, groups, render(window, cx), cx);
}

namespace {

// One action of a queued message's card; `key` names the message in its id.
ui::Div queued_action_button(const PendingMessage& pending, const std::string& key,
                             ui::WeakEntity<ComposerPane> composer, std::string label, QueuedAction action,
                             ui::Rgba hover) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div button;
  // The label is part of the id, so the buttons of one card stay distinct.
  button.id("queued/" + key + "/" + label)
      .access({.role = ui::AccessRole::Button, .label = label})
      .cursor_pointer()
      .text_color(theme.fg_1)
      .hover([hover](ui::Style& st) { st.text.color = hover; })
      .child(label)
      .on_click(on_composer(composer, [message = pending, action](ComposerPane& self, ui::Window& w, ComposerCx& c) {
        // The card and the row under it see nothing of it.
        w.stop_propagation();
        // The message was copied into the handler, so the action concerns the one the card showed,
        // even if the queue has changed since.
        self.sends().queued_message_action(self, message, action, c);
      }));
  return button;
}

}  // namespace

ui::Div render_queued_actions(const PendingMessage& pending, ui::WeakEntity<ComposerPane> composer) {
  const widgets::Theme theme = widgets::current_theme();
  // A message that has no queued id yet is named by a hash of its text, so its buttons still have
  // an id.
  const std::string key = pending.queued_id ? *pending.queued_id : std::to_string(std::hash<std::string>{}(pending.text));
  ui::Div buttons;
  buttons.flex_row().gap(rems(0.75f));
  // Editing and steering need the queued id, so they wait until the message has one, while
  // removing is offered from the start.
  if (pending.queued_id) buttons.child(queued_action_button(pending, key, composer, "edit", QueuedAction::Take, theme.fg));
  // Only a follow-up can be turned into a steer, so other kinds do not get this button.
  if (pending.queued_id && pending.kind == PendingMessage::FollowUp) {
    buttons.child(queued_action_button(pending, key, composer, "steer now", QueuedAction::Steer, theme.fg));
  }
  buttons.child(queued_action_button(pending, key, composer, "remove", QueuedAction::Cancel, theme.error));
  return buttons;
}

// Opens the base picker, or closes it when it is already open. The order matters: the filter is
// cleared and focused only after the menu has really opened.
void ComposerPane::open_search_menu(const std::optional<std::pair<std::string, std::string>>& shown, ui::Window& w,
                                    ComposerCx& cx) {
  SharedState& s = shared();
  if (s.menus.is_open(BaseMenu{})) return s.close_menu(cx);
  // Refused right after the press that closed it: the composer keeps the focus.
  if (!s.open_menu(BaseMenu{}, cx)) return;
  // The new-thread form passes no thread, so nothing is refreshed for it.
  if (shown) s.refresh_vcs_status(shown->first, shown->second);
  (void)cx.app().update(*base_filter_, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
    // Text left from the last time would hide refs and the default row, so the filter starts empty
    // at each opening.
    t.set_input_text("", &w, tc);
  });
  // From here on typing goes to the filter and not into the message.
  base_filter_focus_->focus(w);
}

}  // namespace velmoran::desktop::composer
