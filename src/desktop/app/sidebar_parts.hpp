#pragma once

// The pieces of the sidebar that its sections share (thread_card.cpp): the
// card, the pinned-thread row, the group row, the thread title and the
// small buttons of sidebar rows.

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/app/velmoran.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::app {

using Root = ui::WeakEntity<Velmoran>;

// What one card shows besides its thread.
struct CardInput {
  std::string host;
  const protocol::ThreadSummary* thread = nullptr;
  std::string detail, duration;
};
CardInput card_input(Velmoran& v, const ListedThread& listed, std::int64_t now);

ui::AnyElement render_thread_card(Velmoran& v, const CardInput& card, Root root, ui::Window& window);
ui::AnyElement render_pinned_row(Velmoran& v, const std::string& host, const protocol::ThreadSummary& thread, Root root);
ui::AnyElement render_group_row(Velmoran& v, const ProjectGroup& group, bool dragged, Root root);
// The title of a thread, or the rename box while it is renamed.
ui::AnyElement render_thread_title(Velmoran& v, const std::string& host, const protocol::ThreadSummary& thread, Root root);
// The pinned groups' keys in display order.
std::vector<std::string> pinned_group_keys(Velmoran& v);

// A 28 px row of the sidebar with the hover fill; hover group "row".
ui::Div sidebar_row(ui::ElementId id);
// The box around the rename input while a thread or a group is renamed:
// its presses stop there (no commit) and Escape drops the rename. The caller sets its insets.
ui::Div rename_box(ui::ElementId id, const ui::Entity<input::TextInput>& input, Root root);
// A 20 px square for a row's own button; the caller adds icon and click.
ui::Div row_icon_button(ui::ElementId id);
// A header's count: small text in the colour, items in a row.
ui::Div section_meta_row(ui::Rgba colour);

}  // namespace velmoran::desktop::app
