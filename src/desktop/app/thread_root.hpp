#pragma once

// The root's side of the open thread's pane (open_thread_root.cpp,
// thread_view.cpp): the steps that reach beyond the thread's own models
// (OpenThread, ComposerPane) into the main pane, the side panel, the lists,
// the focus and the regions, and the pane's views that draw the root's
// parts. Callers hold the root; none of them needs its header.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/host_routes.hpp"
#include "desktop/thread/open_thread.hpp"
#include "ui/element.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::app {

struct ThreadRoot {
  // The open thread's pane; none while the main pane shows anything else.
  static const ThreadPane* pane(const Velmoran& v);
  static ThreadPane* pane(Velmoran& v);

  // A thread becomes the main pane, built from the cache and kept current by its host's stream.
  static void open(Velmoran& v, const std::string& host, const std::string& thread_id, RootCx& cx);
  // Opens the thread scrolled to the entry, now or once its rows arrive.
  static void open_at_entry(Velmoran& v, const std::string& host, const std::string& thread_id,
                            const std::string& entry_id, RootCx& cx);
  // A deleted thread goes through the outbox, its draft with it.
  static void request_delete(Velmoran& v, const std::string& host, const std::string& thread_id, RootCx& cx);
  // Forks the open thread at the row (OpenThread::fork); the fork opens once its host has made it.
  static void fork(Velmoran& v, std::size_t row, RootCx& cx);
  // A clicked "velmoran://" link: an image to preview or a thread to open, else a toast that says why not.
  static void open_app_link(Velmoran& v, std::string_view link, RootCx& cx);
  // A link's menu, when the link resolves against the open thread's folder.
  static void open_link_menu(Velmoran& v, const std::string& link, ui::Point at, RootCx& cx);
  // The image the full-window preview shows; none closes it.
  static void set_preview(Velmoran& v, std::shared_ptr<ui::RenderImage> image, RootCx& cx);

  // A run row's click: selects it for the step log and shows the panel, or
  // clears the selection and hides the panel when it is the selected one.
  static void toggle_run(Velmoran& v, std::size_t row, RootCx& cx);
  static void select_run(Velmoran& v, std::size_t index, RootCx& cx);
  // The run still receiving steps: the open last run row and the live
  // items, or one made up of the live items alone (index kLiveRun).
  [[nodiscard]] static std::optional<RunView> live_run(const Velmoran& v);
  // The run the step log shows: the live run when it holds the selected
  // index, else the selected run row.
  [[nodiscard]] static std::optional<RunView> selected_run(const Velmoran& v);

  // The ask panel's steps that reach the focus, the host and the regions.
  static void sync_asks(Velmoran& v, RootCx& cx);
  static void go_to_question(Velmoran& v, const std::string& ask, std::size_t question, ui::Window* window, RootCx& cx);
  static void advance_ask(Velmoran& v, const std::string& ask, ui::Window* window, RootCx& cx);
  static void finish_ask(Velmoran& v, const std::string& ask, bool submit, ui::Window* window, RootCx& cx);

  // The views (thread_view.cpp): the pane, its header with the root's
  // parts, one transcript row (the row count is the tail row), the step log
  // of the selected run.
  static ui::AnyElement render_pane(Velmoran& v, ui::Window& window, RootCx& cx);
  static std::optional<ui::AnyElement> render_header(Velmoran& v);
  static ui::AnyElement render_row(Velmoran& v, std::size_t index, ui::Window& window, RootCx& cx);
  static ui::AnyElement render_step_log(Velmoran& v);

  // The hooks the thread's models call into the root, made once; the
  // composer's inputs and hooks likewise (composer_root.cpp).
  static void make_hooks(Velmoran& v, RootCx& cx);
  static void make_composer(Velmoran& v, RootCx& cx);
};

}  // namespace velmoran::desktop::app
