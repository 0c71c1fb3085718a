#pragma once

// Pieces the transcript's rows and the step log draw: selectable text, a
// strip of image tiles, a link to a child thread, and the transcript's card
// of a steer or follow-up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/thread/open_thread.hpp"
#include "desktop/input/select.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::thread {

// Step element ids: a run row's steps sit this far apart.
inline constexpr std::int64_t kStepIdRow = 100000;

// The hoverable row of a tool call in the step log and of a run in the
// transcript.
ui::Div step_row(ui::ElementId id);
// A tool call's timeout in whole milliseconds, as far as it is a number.
std::int64_t timeout_millis(double seconds);
// A text of the window's one selection.
ui::AnyElement selectable_text(input::SelectContext& sc, std::string text);
// What the user wrote, as markdown with `code_font` for its code, without
// its trailing image references; each "[image-N]" links to its picture:
// the block's numbers (or, without one, those the text names) in order,
// paired with `blobs`.
ui::AnyElement user_markdown(input::SelectContext& sc, std::string_view text, const std::vector<std::string>& blobs,
                             const std::string& code_font);
// One tile per blob id, in order: the image once it is cached, which a
// click shows enlarged; a 96 × 64 placeholder before. `caller` is the row
// (or step log item) that numbers the tiles' ids.
std::vector<ui::AnyElement> bubble_image_tile(const TranscriptImages& images, std::size_t caller,
                                              const std::vector<std::string>& blobs,
                                              const std::shared_ptr<const OpenThreadHooks>& hooks);
std::vector<ui::AnyElement> steer_image_tile(const TranscriptImages& images, std::size_t caller,
                                             const std::vector<std::string>& blobs,
                                             const std::shared_ptr<const OpenThreadHooks>& hooks);
// A tool call's result: its tiles are framed.
std::vector<ui::AnyElement> result_image_tile(const TranscriptImages& images, std::size_t caller,
                                              const std::vector<std::string>& blobs,
                                              const std::shared_ptr<const OpenThreadHooks>& hooks);
// The wrapping row that holds a message's or result's tiles.
ui::AnyElement image_strip(std::vector<ui::AnyElement> tiles);
// A link that opens a child thread of the same host.
ui::AnyElement render_child_link(ui::ElementId id, const std::string& host, const std::string& thread_id,
                          const std::string& label, const std::shared_ptr<const OpenThreadHooks>& hooks);
// A steer or follow-up around its body; one still waiting for the host is
// marked pending, with the buttons that act on it while it waits.
ui::AnyElement queued_message_card(std::string label, ui::AnyElement body, ui::Rgba bubble, const std::string& prose_font,
                                   std::optional<ui::Div> pending_actions = std::nullopt);

}  // namespace velmoran::desktop::thread
