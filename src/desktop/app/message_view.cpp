// What messages draw besides their text: rendered visuals and the
// full-window image preview.

#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::app {

// Passing a null image leaves `preview_` empty; either way the notify asks for a redraw, so the
// change shows without further calls.
void Velmoran::set_preview(std::shared_ptr<ui::RenderImage> image, ui::Context<Velmoran>& cx) {
  preview_ = std::move(image);
  cx.notify();
}

// Nothing is returned when the source has no stored visual, no image or no usable aspect ratio.
// Writing the test as `!(ratio > 0)` also turns away NaN, which `ratio <= 0` would let through.
std::optional<ui::AnyElement> Velmoran::render_visual_image(const std::string& source) {
  const ui::visual::Visual* visual = visual_image(visuals_, source);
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

// Returns true only when a render finished within the wait and was stored by this call, so the
// caller knows there is something new to lay out. Late renders notify by themselves.
bool Velmoran::schedule_visuals(ui::Context<Velmoran>& cx) {
  if (visuals_.pending.empty()) return false;
  auto pending = std::move(visuals_.pending);
  visuals_.pending.clear();
  auto root = cx.weak_entity();
  ui::App* app = &cx.app();
  std::vector<std::pair<std::string, ui::Task<ui::visual::Visual>>> started;
  for (auto& source : pending) {
    if (visuals_rendering_.contains(source)) continue;
    // `look` must be set whenever something is pending. One copy feeds both the `asked` record and
    // the render parameters, so the two agree.
    const VisualLook look = *visuals_.look;
    visuals_.asked[source] = look;
    visuals_rendering_.insert(source);
    started.emplace_back(source, app->background().spawn([source, params = visual_params(look)] {
      return ui::visual::render_visual(source, params);
    }));
  }
  // Renders done within 100 ms show in this very frame; the rest arrive later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  bool arrived = false;
  for (auto& [source, task] : started) {
    // The deadline is shared, not per task: if the first of three slow renders uses up the 100 ms,
    // the other two are only polled.
    if (!task.wait_until(deadline)) {
      std::move(task)
          .then(app->foreground(), [app, root, source](ui::visual::Visual visual) {
            (void)app->update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
              v.store_visual(source, std::move(visual));
              v.refresh_islands(c);
              c.notify();
            });
          })
          .detach();
      continue;
    }
    store_visual(source, *task.result());
    arrived = true;
  }
  return arrived;
}

void Velmoran::store_visual(const std::string& source, ui::visual::Visual visual) {
  // Erased even for a refused render, otherwise the source would count as in flight and be skipped
  // from then on.
  visuals_rendering_.erase(source);
  // A refused render keeps the image of an earlier look.
  if (visual.image) visuals_.images[source] = std::move(visual);
  // A new image can change row heights, so the open transcript is measured again from its first
  // item.
  if (ThreadPane* p = open_pane()) p->transcript_list->remeasure_items(0, p->transcript.rows.size() + 1);
}

}  // namespace velmoran::desktop::app
