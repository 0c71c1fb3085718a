// The root's side of the composer: the hooks through which it reaches the
// main pane, the open thread's transcript, the lists' groups, the titles
// waited for, the image preview and Settings.

#include "desktop/app/thread_root.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

ComposerPane& composer_pane_of(Velmoran& root) { return root.composer_; }
const ComposerPane& composer_pane_of(const Velmoran& root) { return root.composer_; }

void ThreadRoot::make_composer(Velmoran& v, RootCx& cx) {
  ComposerHooks hooks{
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
            pane.transcript = rows_for_entries(pane.entries);
            OpenThread::reset_list(pane);
          },
      .preview = [](Velmoran& v, std::shared_ptr<ui::RenderImage> image,
                    RootCx& c) { set_preview(v, std::move(image), c); },
      .set_up_proxy =
          [](Velmoran& v, const HostEntry* host, ui::Window& w, RootCx& c) {
            if (host && host->name != v.settings_.settings_host()) {
              v.settings_.select_settings_host(v.shared_, host->name, c);
            }
            v.open_settings_tab(static_cast<std::uint8_t>(SettingsTab::Proxy), &w, c);
          },
  };
  v.composer_.make_inputs(hooks, *v.shared_.cache, cx);
}

}  // namespace velmoran::desktop::app
