// What messages draw besides their text: rendered visuals and the
// full-window image preview.

#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::app {

void Velmoran::set_preview(std::shared_ptr<ui::RenderImage> image, ui::Context<Velmoran>& cx) {
  preview_ = std::move(image);
  cx.notify();
}

std::optional<ui::AnyElement> Velmoran::render_visual_image(const std::string& source) {
  const ui::visual::Visual* visual = visual_image(visuals_, source);
  if (!visual || !visual->image || !(visual->aspect_ratio > 0)) return std::nullopt;
  return ui::AnyElement(ui::div().w_full().max_w(widgets::spx(ui::visual::kWidth)).child(
      ui::img(visual->image).object_fit(ui::ObjectFit::Contain).aspect_ratio(visual->aspect_ratio).w_full()));
}

void Velmoran::schedule_visuals(ui::Context<Velmoran>& cx) {
  if (visuals_.pending.empty()) return;
  auto pending = std::move(visuals_.pending);
  visuals_.pending.clear();
  auto root = cx.weak_entity();
  ui::App* app = &cx.app();
  for (auto& source : pending) {
    if (visuals_rendering_.contains(source)) continue;
    const VisualLook look = *visuals_.look;
    visuals_.asked[source] = look;
    visuals_rendering_.insert(source);
    app->background()
        .spawn([source, params = visual_params(look)] { return ui::visual::render_visual(source, params); })
        .then(app->foreground(), [app, root, source](ui::visual::Visual visual) {
          (void)app->update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
            v.visuals_rendering_.erase(source);
            // A refused render keeps the image of an earlier look.
            if (visual.image) v.visuals_.images[source] = std::move(visual);
            if (ThreadPane* p = v.open_pane()) {
              p->transcript_list->remeasure_items(0, p->transcript.rows.size() + 1);
            }
            v.refresh_islands(c);
            c.notify();
          });
        })
        .detach();
  }
}

}  // namespace velmoran::desktop::app
