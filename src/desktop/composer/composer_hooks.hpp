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

namespace velmoran::desktop::app {

class ComposerPane;
struct HostEntry;
struct ProjectGroups;
struct SharedState;

struct ComposerHooks {
  // The root's composer, for the handlers that outlive the call that made
  // them, and the state every pane shares.
  std::function<ComposerPane&(Velmoran&)> composer;
  std::function<SharedState&(Velmoran&)> shared;
  // The main pane.
  std::function<Pane&(Velmoran&)> pane;
  std::function<void(Velmoran&, Pane pane, RootCx&)> set_pane;
  std::function<void(Velmoran&, const std::string& host, const std::string& thread_id, RootCx&)> open_thread;
  // The main pane and the side panel drawn again.
  std::function<void(Velmoran&, RootCx&)> refresh_islands;
  std::function<const ProjectGroups&(Velmoran&)> project_groups;
  // A new thread waits for its generated title, or no longer does.
  std::function<void(Velmoran&, const std::string& host, const std::string& thread_id, bool waiting)> titling;
  // The transcript's rows built again from its entries, its list after them.
  std::function<void(Velmoran&, ThreadPane& pane)> rows_again;
  std::function<void(Velmoran&, std::shared_ptr<ui::RenderImage> image, RootCx&)> preview;
  // The Proxy tab of Settings, of that host when there is one.
  std::function<void(Velmoran&, const HostEntry* host, ui::Window& window, RootCx&)> set_up_proxy;
};
using SharedComposerHooks = std::shared_ptr<const ComposerHooks>;

}  // namespace velmoran::desktop::app
