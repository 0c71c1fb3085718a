#pragma once

// What the composer needs of the root and the other panes. The root fills
// the hooks once; each runs inside the root's update that called the
// composer, so it takes the root model itself rather than its entity.

#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/host_routes.hpp"
#include "desktop/thread/thread_pane.hpp"
#include "ui/image.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::shell {
struct HostEntry;
struct SharedState;
}  // namespace velmoran::desktop::shell

namespace velmoran::desktop::shell {
struct ProjectGroups;
}  // namespace velmoran::desktop::shell

namespace velmoran::desktop::composer {

class ComposerPane;

struct ComposerHooks {
  // The root's composer, for the handlers that outlive the call that made
  // them, and the state every pane shares.
  std::function<ComposerPane&(app::Velmoran&)> composer;
  std::function<shell::SharedState&(app::Velmoran&)> shared;
  // The main pane.
  std::function<thread::Pane&(app::Velmoran&)> pane;
  std::function<void(app::Velmoran&, thread::Pane pane, shell::RootCx&)> set_pane;
  std::function<void(app::Velmoran&, const std::string& host, const std::string& thread_id, shell::RootCx&)> open_thread;
  // The main pane and the side panel drawn again.
  std::function<void(app::Velmoran&, shell::RootCx&)> refresh_islands;
  std::function<const shell::ProjectGroups&(app::Velmoran&, shell::RootCx&)> project_groups;
  // A new thread waits for its generated title, or no longer does.
  std::function<void(app::Velmoran&, const std::string& host, const std::string& thread_id, bool waiting)> titling;
  // The transcript's rows built again from its entries, its list after them.
  std::function<void(app::Velmoran&, thread::ThreadPane& pane)> rows_again;
  std::function<void(app::Velmoran&, std::shared_ptr<ui::RenderImage> image, shell::RootCx&)> preview;
  // The Proxy tab of Settings, of that host when there is one.
  std::function<void(app::Velmoran&, const shell::HostEntry* host, ui::Window& window, shell::RootCx&)> set_up_proxy;
};
using SharedComposerHooks = std::shared_ptr<const ComposerHooks>;

}  // namespace velmoran::desktop::composer
