/*
 * Supplies the small pieces that the thread's views build their rows from: clickable step rows,
 * selectable text, image tiles, child thread links and cards for queued messages. Apart from the
 * timeout conversion and the image number lookup, these functions turn their arguments and the
 * current theme into elements and keep no state between calls. Clicks go out through the shared
 * hooks, which each handler holds by its own pointer. Images come from a cache that is only read
 * here, so a tile drawn before its image is present stays a placeholder until a later draw finds
 * it.
 */
#include "desktop/thread/thread_parts.hpp"

#include <cmath>
#include <limits>

#include "desktop/markdown/message_markdown.hpp"
#include "desktop/shell/attachments.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::thread {

using shell::image_preview_size;
using ui::div;
using ui::rems;
using widgets::spx;

// Returns the empty row for the caller to fill and give a click handler. The negative side margin
// offsets the padding, so the hover fill reaches past the text while the text stays in line with
// its neighbours.
ui::Div step_row(ui::ElementId id) {
  ui::Div row;
  row.id(std::move(id))
      .flex_row()
      .items_center()
      .h(spx(22))
      .mx(spx(-4))
      .padding_x(rems(0.25f))
      .rounded(widgets::rem_px(0.25f))
      .cursor_pointer();
  return widgets::list_row_hover(std::move(row));
}

// Converts seconds to whole milliseconds without ever overflowing: 1.5 gives 1500, 0.0004 is cut
// to 0, and infinity gives the largest 64-bit value.
std::int64_t timeout_millis(double seconds) {
  const double ms = std::trunc(seconds * 1000);
  // NaN needs its own test because it compares false with everything and would otherwise reach the
  // cast, which is undefined for it.
  if (std::isnan(ms) || ms <= 0) return 0;
  // 2^63 is the first double past the largest 64-bit value.
  if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Here the value is at least 1 and below 2^63, so the cast is exact.
  return static_cast<std::int64_t>(ms);
}

// Takes the text by value because the element keeps it beyond the call; a caller holding only a
// view has to make a string first.
ui::AnyElement selectable_text(input::SelectContext& sc, std::string text) {
  return input::selectable(sc, ui::StyledText(std::move(text)));
}

// Renders a user's message as markdown in which mentions of images link to the attached blobs.
ui::AnyElement user_markdown(input::SelectContext& sc, std::string_view text, const std::vector<std::string>& blobs,
                             const std::string& code_font) {
  const ImageReferences refs = split_image_references(text);
  // Numbers split off from the text take precedence; only when there are none is the remaining
  // body searched for inline ones.
  const std::vector<std::uint32_t> numbers = refs.numbers.empty() ? inline_image_numbers(refs.body) : refs.numbers;
  const std::vector<markdown::TermLink> terms = markdown::image_term_links(numbers, blobs);
  return markdown::render_message_markdown(refs.body, sc, {.code_font = code_font, .terms = terms});
}

namespace {

// Makes one tile for each blob, in the order given, so an image still loading keeps its place in
// the row. The public functions below choose the id name and whether tiles are framed.
std::vector<ui::AnyElement> image_tiles(std::string_view name, bool framed, const TranscriptImages& images,
                                        std::size_t caller, const std::vector<std::string>& blobs,
                                        const std::shared_ptr<const OpenThreadHooks>& hooks) {
  const widgets::Theme theme = widgets::current_theme();
  std::vector<ui::AnyElement> tiles;
  tiles.reserve(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const auto* cached = images.find(blobs[i]);
    // Without a cached image there is no size to pass on, and the preview is sized from an empty
    // optional.
    ui::Div tile = image_preview_size(div(), cached ? std::optional(cached->size) : std::nullopt);
    // The low 8 bits hold the tile index and the rest the caller: caller 3, tile 2 gives 770.
    // Indexes up to 255 stay clear of the caller's bits.
    tile.id(ui::ElementId(std::string(name), static_cast<std::int64_t>((caller << 8) | i)))
        .access({.role = ui::AccessRole::Image, .label = cached ? "image" : "image loading"})
        .overflow_hidden();
    // The frame is not scaled: it stays one pixel at every text size.
    if (framed) tile.border(1).border_color(theme.line);
    // Only a loaded image can be clicked. The handler captures the image itself, not the cache
    // pointer, which is looked up just for this draw.
    if (cached) {
      tile.cursor_pointer()
          .child(widgets::image_box(cached->image, cached->size))
          .on_click([hooks, image = cached->image](const ui::MouseUp&, ui::Window&, ui::App& app) {
            hooks->preview(image, app);
          });
      if (framed) tile.hover([line = theme.accent_line](ui::Style& st) { st.border_color = line; });
    } else {
      // Stands in for the missing image; such a tile has no click or hover behaviour.
      tile.bg(theme.accent);
    }
    tiles.emplace_back(std::move(tile));
  }
  return tiles;
}

}  // namespace

// Differs from the two functions below in its id name, so equal caller numbers in a bubble, a
// steer and a result do not give equal ids.
std::vector<ui::AnyElement> bubble_image_tile(const TranscriptImages& images, std::size_t caller,
                                              const std::vector<std::string>& blobs,
                                              const std::shared_ptr<const OpenThreadHooks>& hooks) {
  return image_tiles("bubble-img", false, images, caller, blobs, hooks);
}

std::vector<ui::AnyElement> steer_image_tile(const TranscriptImages& images, std::size_t caller,
                                             const std::vector<std::string>& blobs,
                                             const std::shared_ptr<const OpenThreadHooks>& hooks) {
  return image_tiles("steer-img", false, images, caller, blobs, hooks);
}

// The one framed kind: its tiles have a border, which changes colour on hover once the image is
// loaded.
std::vector<ui::AnyElement> result_image_tile(const TranscriptImages& images, std::size_t caller,
                                              const std::vector<std::string>& blobs,
                                              const std::shared_ptr<const OpenThreadHooks>& hooks) {
  return image_tiles("result-img", true, images, caller, blobs, hooks);
}

// Adds its top padding even for an empty list, so the step log calls it only when a result has
// images.
ui::AnyElement image_strip(std::vector<ui::AnyElement> tiles) {
  ui::Div strip;
  strip.flex_row().flex_wrap().gap(rems(0.75f)).pt(rems(0.75f));
  for (auto& tile : tiles) strip.child(std::move(tile));
  return ui::AnyElement(std::move(strip));
}

// Draws a link that opens another thread on the given host. The left click goes through the hooks,
// while the right button dispatches a link menu action to the window.
ui::AnyElement render_child_link(ui::ElementId id, const std::string& host, const std::string& thread_id,
                          const std::string& label, const std::shared_ptr<const OpenThreadHooks>& hooks) {
  const widgets::Theme theme = widgets::current_theme();
  return ui::AnyElement(
      div()
          .id(std::move(id))
          .access({.role = ui::AccessRole::Link, .label = label})
          .w_full()
          .padding_y(rems(0.25f))
          .flex_row()
          .items_center()
          .gap(rems(0.375f))
          .text_size(spx(12))
          .text_color(theme.fg_2)
          .cursor_pointer()
          .child(widgets::render_icon("corner-down-right", theme.fg_2))
          .child(label)
          .on_click([hooks, host, thread_id](const ui::MouseUp&, ui::Window&, ui::App& app) {
            hooks->open_thread(host, thread_id, app);
          })
          // The link menu of the child thread, at the pointer, in place of any menu open.
          .on_mouse_down(ui::MouseButton::Right,
                         [link = "velmoran://thread/" + thread_id](const ui::MouseDown& e, ui::Window& w, ui::App&) {
                           // The default handling is stopped first, then the menu is requested at
                           // the pointer's position, and the refresh asks for a redraw to show it.
                           w.prevent_default();
                           w.dispatch_action(input::LinkMenu{link, e.position});
                           w.refresh();
                         }));
}

// Whether `pending_actions` is given decides the whole look: with it the card is dimmed to 0.7 and
// its header shows "pending" and the actions; without it only the label is shown, at full opacity.
ui::AnyElement queued_message_card(std::string label, ui::AnyElement body, ui::Rgba bubble, const std::string& prose_font,
                                   std::optional<ui::Div> pending_actions) {
  const widgets::Theme theme = widgets::current_theme();
  const bool pending = pending_actions.has_value();
  ui::Div header;
  header.flex_row().items_center().gap(rems(0.5f)).mb(rems(0.25f)).text_size(spx(11)).line_height(spx(14)).child(
      div().text_color(theme.accent_ink).child(label));
  if (pending_actions) {
    // The empty growing element takes up the free width and so pushes the actions to the right
    // edge.
    header.child(div().text_color(theme.fg_2).child("pending")).child(div().flex_1());
    header.child(std::move(*pending_actions));
  }
  // As wide as a user's bubble: it reaches past the text column on both sides.
  return div()
      .flex_col()
      .mx(spx(-16))
      .my(rems(0.5f))
      .padding_x(spx(16))
      .padding_y(rems(0.625f))
      .rounded(widgets::rem_px(0.5f))
      .bg(bubble)
      .opacity(pending ? 0.7f : 1.0f)
      .font_family(prose_font)
      .text_size(spx(14))
      .line_height(spx(22))
      .child(std::move(header))
      .child(std::move(body));
}

}  // namespace velmoran::desktop::thread
