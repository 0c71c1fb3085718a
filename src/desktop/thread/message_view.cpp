// What messages draw besides their text: rendered visuals.

#include "desktop/thread/open_thread.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/app.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::thread {

std::optional<ui::AnyElement> OpenThread::render_visual_image(const std::string& source) {
  const ui::visual::Visual* visual = visual_image(visuals_, source);
  // Written as a negated comparison so that a NaN ratio is turned away too, which `<= 0` would let
  // through.
  if (!visual || !visual->image || !(visual->aspect_ratio > 0)) return std::nullopt;
  return ui::AnyElement(ui::div()
                            .access({.role = ui::AccessRole::Image, .label = "Visual"})
                            .w_full()
                            .max_w(widgets::spx(ui::visual::kWidth))
                            .child(ui::img(visual->image)
                                       .object_fit(ui::ObjectFit::Contain)
                                       .aspect_ratio(visual->aspect_ratio)
                                       .w_full()));
}

// Starts every render before waiting on the first, so they share one deadline: three slow visuals
// hold the frame for about 100 ms, not 300.
bool OpenThread::schedule_visuals(ThreadPane* open, ui::App& app) {
  if (visuals_.pending.empty()) return false;
  auto pending = std::move(visuals_.pending);
  visuals_.pending.clear();
  std::vector<std::pair<std::string, ui::Task<ui::visual::Visual>>> started;
  for (auto& source : pending) {
    // Still in flight from an earlier frame: the request is dropped here, and the source can start
    // again only once store_visual has erased it.
    if (visuals_rendering_.contains(source)) continue;
    // The look must be set before a source is pending, as it is dereferenced unchecked.
    const VisualLook look = *visuals_.look;
    visuals_.asked[source] = look;
    visuals_rendering_.insert(source);
    started.emplace_back(source, app.background().spawn([source, params = visual_params(look)] {
      return ui::visual::render_visual(source, params);
    }));
  }
  // Renders done within 100 ms show in this very frame; the rest arrive later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  bool arrived = false;
  for (auto& [source, task] : started) {
    if (!task.wait_until(deadline)) {
      // The continuation captures the hook and not `open`, since the pane may be gone when it
      // runs.
      std::move(task)
          .then(app.foreground(), [app = &app, rendered = hooks_->visual_rendered,
                                   source](ui::visual::Visual visual) { rendered(source, std::move(visual), *app); })
          .detach();
      continue;
    }
    store_visual(source, *task.result(), open);
    arrived = true;
  }
  return arrived;
}

void OpenThread::store_visual(const std::string& source, ui::visual::Visual visual, ThreadPane* open) {
  // Erased for a refused render as well, or schedule_visuals would skip this source from then on.
  visuals_rendering_.erase(source);
  // A refused render keeps the image of an earlier look.
  if (visual.image) visuals_.images[source] = std::move(visual);
  // The extra one takes in the tail row after the transcript's rows: with 5 rows, items 0 to 5.
  if (open) open->transcript_list->remeasure_items(0, open->transcript.rows.size() + 1);
}

}  // namespace velmoran::desktop::thread
