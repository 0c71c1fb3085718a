#pragma once

// The side panel's model beside the open thread: which section is hidden,
// the user's last choice to open it, its width, the lineage's open folds and
// scroll, and the agent's screen (the preview, the enlarged view and the
// frames to hand back to the window). The root gives it the shared state
// and the open thread; what its controls cannot do themselves they ask for
// with a SidePanelAsk, which the root routes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/thread/open_thread.hpp"
#include "desktop/shell/panels.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/image.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::thread {

// The archive dialog's origin for the lineage's rows.
inline constexpr std::uint8_t kLineageOrigin = 3;

// What the panel's controls ask of the root.
namespace panel_ask {
// A section button: the section shown or hidden on the open thread.
struct ToggleSection {
  HiddenPanelSection section;
  ui::Window* window = nullptr;
};
// A lineage row: its thread opened, or archived (or back).
struct OpenThread {
  std::string host, thread_id;
};
struct Archive {
  std::string host, thread_id;
  bool archive = false;
};
// The handle's press: the drag that sets the width begins.
struct StartResize {};
// The agent's screen over the whole window, or back in the panel.
struct EnlargeScreen {
  bool enlarged = false;
  ui::Window* window = nullptr;
};
// The panel drawn again where the root shows it.
struct Redraw {};
}  // namespace panel_ask
using SidePanelAsk = std::variant<panel_ask::ToggleSection, panel_ask::OpenThread, panel_ask::Archive,
                                  panel_ask::StartResize, panel_ask::EnlargeScreen, panel_ask::Redraw>;

// What the root draws into the panel this frame: the thread header of its
// top bar, the step log of the selected run and a lineage row's archive
// dialog while it is the open menu.
struct SidePanelParts {
  const ThreadPane* open = nullptr;
  std::optional<ui::AnyElement> header;
  std::optional<ui::AnyElement> step_log;  // none without a selected run
  std::function<std::optional<ui::AnyElement>(const std::string& host, const protocol::ThreadSummary&)> archive_dialog;
};

class SidePanel {
 public:
  // The width and the hidden section as the cache's kv table keeps them.
  void restore(services::SharedCache& cache);
  [[nodiscard]] HiddenPanelSection hidden_section() const { return hidden_section_; }
  // Stored at once; a failed write keeps it in memory for the next one.
  void set_hidden_panel_section(HiddenPanelSection section, services::SharedCache& cache);
  // The user's last choice to open the panel.
  [[nodiscard]] bool open() const { return open_; }
  void set_open(bool open) { open_ = open; }
  [[nodiscard]] float width() const { return width_; }
  void set_width(float width) { width_ = width; }
  void store_width(services::SharedCache& cache) const;
  // The width as drawn beside the main column in what the sidebar leaves
  // (unknown before the first draw); none when the window is too narrow for both.
  [[nodiscard]] std::optional<float> fit(std::optional<float> main_room) const;
  [[nodiscard]] bool visible(const ThreadPane* open, const shell::SharedState& shared, std::optional<float> main_room) const;
  [[nodiscard]] std::optional<std::vector<TreeRow>> thread_lineage(const shell::SharedState& shared,
                                                                   const std::string& host,
                                                                   const std::string& thread_id) const;
  void toggle_archived_group(const std::string& parent_id);

  // The steps on the open thread, with what the root does around them (the
  // focus, the regions drawn again) left to it. A section hidden is stored
  // at once; hiding the log leaves the open run, its view remembered.
  void hide_section(HiddenPanelSection section, ThreadPane* open, OpenThread& thread, services::SharedCache& cache);
  // A section button: the panel shown for this thread and that section
  // toggled; whether anything changed.
  bool toggle_panel_section(HiddenPanelSection section, ThreadPane* open, OpenThread& thread, services::SharedCache& cache);
  // The header's panel control and "]": the panel hidden when it shows,
  // else shown with the step log on the run `log_item` names.
  void toggle(ThreadPane& open, OpenThread& thread, bool shown, std::optional<std::size_t> log_item);
  // The run the step log shows when the panel opens: the last row when it
  // is an open run, else the live run while the thread runs, else the last run.
  [[nodiscard]] static std::optional<std::size_t> default_log_item(const ThreadPane* open, bool running);

  // The agent's screen of the open thread. An event or a reply of another
  // thread changes nothing; whether the preview changed.
  bool on_screen_event(ThreadPane* open, const std::string& host, const std::string& thread_id,
                       const protocol::event::Screen& event);
  bool on_screen_reply(ThreadPane* open, const std::string& host, const protocol::ServerMessage::Screen& reply);
  // Every frame: the frames no longer shown go back to the window, then the
  // next get_screen when one is due and the panel or the enlarged picture
  // shows it; the wait for a wake when one must be armed.
  std::optional<std::chrono::milliseconds> screen_request_step(ThreadPane* open, shell::SharedState& shared,
                                                               std::optional<float> main_room, ui::Window& window);
  // The open thread's preview ends (its thread goes, or its host).
  void stop_screen_preview(ThreadPane* open);
  [[nodiscard]] bool screen_enlarged() const { return screen_enlarged_; }
  void set_screen_enlarged(bool enlarged) { screen_enlarged_ = enlarged; }
  // The view's controls: what they ask of the root, from the panel's own update.
  static void ask(const ui::WeakEntity<SidePanel>& self, SidePanelAsk asked, ui::App& app);

  // The panel: its top bar, the screen, the lineage and the step log, and
  // the handle that sets its width.
  ui::AnyElement render(SidePanelParts parts, shell::SharedState& shared, ui::Context<SidePanel>& cx);
  // The screen over the whole window, while enlarged.
  std::optional<ui::AnyElement> render_enlarged_screen(const ThreadPane* open, ui::Window& window,
                                                       const ui::WeakEntity<SidePanel>& self) const;

 private:
  std::optional<ui::AnyElement> render_screen_preview(const ThreadPane& open, shell::SharedState& shared,
                                                      const ui::WeakEntity<SidePanel>& self) const;

  HiddenPanelSection hidden_section_ = HiddenPanelSection::None;
  bool open_ = false;
  float width_ = kDefaultLogWidth;
  IdSet expanded_archived_;  // parents whose archived children are listed
  ui::ScrollHandle lineage_scroll_;
  bool screen_enlarged_ = false;
  // Frames no longer shown, handed to the window on its next frame.
  std::vector<std::shared_ptr<ui::RenderImage>> screen_released_;
};

}  // namespace velmoran::desktop::thread
