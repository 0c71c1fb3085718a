#pragma once

// The rules behind drafts and sends that need no window: merging returned
// text into a draft, a stored selection made safe, the refusal order of a
// send, the placeholder row's name, the remembered target, and the texts a
// host's failure shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/attachments.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/services/cache.hpp"
#include "ui/geometry.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::composer {

// A message that came back (a failed send, a queued message taken back)
// merged into the stored draft: the returned text, a blank line, then the
// stored one; returned images numbered after the stored ones (placeholders
// renumbered from the highest down, so none moves twice). Blank returned
// text is dropped with its images; a blank stored text gives way entirely.
// The caret ends up at the end.
services::Draft merge_returned_text(services::Draft stored, std::string_view text,
                                    std::vector<services::DraftImage> images);

// Stored image bytes as the composer draws them: none for a type it does
// not draw or bytes that do not decode.
std::shared_ptr<ui::RenderImage> image_from_blob(std::string_view mime, std::string_view bytes);
// The size encoded bytes show at, turned as their orientation says; none
// when the format is unknown, the header does not read or holds no pixels.
std::optional<ui::Size> decode_blob_image(std::string_view bytes);
// A draft's images that can be drawn, in order; the others stay in the
// stored rows until the next save.
std::vector<shell::Attachment> draft_images_to_attachments(const std::vector<services::DraftImage>& images);

// A stored selection clamped to the text, moved back to character
// boundaries and ordered.
input::InputState restored_input_state(const services::Draft& draft);

// The first non-blank line, trimmed and cut to 80 characters: a new
// thread's name until its host names it.
std::string placeholder_name(std::string_view text);

// "last_target": host, a line feed, project id (which may hold more).
std::optional<thread::ThreadTarget> parse_last_target(std::string_view value);
std::string format_last_target(const thread::ThreadTarget& target);

// A target row's detail when several hosts are known: the group's hosts
// joined by ", ", or their count and " hosts" when that and the name
// together pass 44 characters.
std::string target_row_detail(std::string_view group_name, const std::vector<std::string>& hosts);

// What the send action does first, in this order of checks.
struct SendCheck {
  enum class Pane : std::uint8_t { Thread, NewThread, Other };
  Pane pane = Pane::Other;
  bool preparing_images = false;
  bool blank = false;
  bool editing = false;
  bool has_project = false;  // the new-thread form's target
  bool has_model = false;
  bool running = false;
  bool workspace_missing = false;
  std::optional<std::string> blocked;  // send_blocked_reason
  std::string host;
  bool connected = false;
};
struct SendDecision {
  enum class Path : std::uint8_t { Refused, Edit, Prompt, Create };
  Path path = Path::Refused;
  std::optional<std::string> toast;
  enum class Open : std::uint8_t { None, ProjectPicker, ModelPicker };
  Open open = Open::None;
};
SendDecision decide_send(const SendCheck& check);

}  // namespace velmoran::desktop::composer
