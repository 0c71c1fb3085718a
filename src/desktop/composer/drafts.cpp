/*
 * Turns stored drafts into live composer state and decides what a send does. Draft images are
 * decoded into attachments, draft text and selection become an input state, and text handed back
 * is merged into whatever draft is already stored. Image numbers tie the two halves together: the
 * text refers to an image by the chip built from its number, so a number and its chips must change
 * together. The remaining functions are pure helpers for thread names, the last target and host
 * labels.
 */
#include "desktop/composer/drafts.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/input/text_edit.hpp"
#include "ui/imaging/reader.hpp"

namespace velmoran::desktop::composer {

using thread::ThreadTarget;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not matched again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Clamps the offset, then steps back over UTF-8 continuation bytes (10xxxxxx). In a text holding
// one two-byte character, offset 1 becomes 0, while 2, the end, stays.
std::size_t to_boundary(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  while (offset > 0 && offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
  return offset;
}

// The types an attachment is drawn in.
bool drawable_mime(std::string_view mime) {
  static constexpr std::string_view kDrawable[] = {
      "image/png", "image/jpeg", "image/webp", "image/gif", "image/svg+xml",
      "image/bmp", "image/tiff", "image/ico",  "image/x-portable-anymap"};
  return std::ranges::find(kDrawable, mime) != std::end(kDrawable);
}

}  // namespace

std::shared_ptr<ui::RenderImage> image_from_blob(std::string_view mime, std::string_view bytes) {
  if (!drawable_mime(mime)) return nullptr;
  // The shift divides the limit by 1,048,576; the header read below takes the same limit unscaled.
  auto decoded = ui::decode_image(bytes, mime, int(ui::imaging::kAllocationLimit >> 20));
  return decoded ? std::move(*decoded) : nullptr;
}

std::optional<ui::Size> decode_blob_image(std::string_view bytes) {
  auto header = ui::imaging::read_image_header(bytes, ui::imaging::kAllocationLimit);
  if (!header) return std::nullopt;
  return ui::Size{float(header->shown_width()), float(header->shown_height())};
}

// An image without bytes, or one that fails to decode, is skipped. The others keep their numbers,
// gaps included, so chips in the text still match.
std::vector<shell::Attachment> draft_images_to_attachments(const std::vector<services::DraftImage>& images) {
  std::vector<shell::Attachment> out;
  for (const auto& image : images) {
    if (!image.bytes) continue;
    auto drawn = image_from_blob(image.mime, *image.bytes);
    if (!drawn) continue;
    auto size = decode_blob_image(*image.bytes);
    if (!size) continue;
    out.push_back(shell::Attachment{std::move(drawn), size, image.number, image.bytes, image.mime});
  }
  return out;
}

// Returned text goes above the stored text, and its images are renumbered past the highest stored
// number. Blank returned text leaves the stored draft as it was.
services::Draft merge_returned_text(services::Draft stored, std::string_view text,
                                    std::vector<services::DraftImage> images) {
  if (text::is_blank(text)) return stored;
  services::Draft merged;
  if (text::is_blank(stored.text)) {
    merged.text = std::string(text);
    merged.images = std::move(images);
  } else {
    std::uint32_t highest = 0;
    for (const auto& image : stored.images) highest = std::max(highest, image.number);
    std::string incoming(text);
    if (highest > 0) {
      // Highest number first, so a renamed chip cannot be caught by a later rename. With a stored
      // highest of 1, incoming 2 becomes 3, then 1 becomes 2; in rising order both would end up as
      // 3.
      std::ranges::sort(images, std::greater<>{}, &services::DraftImage::number);
      for (auto& image : images) {
        replace_all(incoming, input::image_chip(image.number), input::image_chip(image.number + highest));
        image.number += highest;
      }
    }
    merged.images = std::move(stored.images);
    merged.images.insert(merged.images.end(), std::make_move_iterator(images.begin()),
                         std::make_move_iterator(images.end()));
    std::ranges::stable_sort(merged.images, {}, &services::DraftImage::number);
    merged.text = incoming + "\n\n" + stored.text;
  }
  merged.selection_start = merged.selection_end = merged.text.size();
  return merged;
}

input::InputState restored_input_state(const services::Draft& draft) {
  input::InputState state;
  state.text = draft.text;
  std::size_t start = to_boundary(state.text, draft.selection_start);
  std::size_t end = to_boundary(state.text, draft.selection_end);
  state.reversed = draft.reversed;
  // Stored ends may be in either order. A start of 5 and end of 2 become {2, 5} with the direction
  // flipped.
  if (start > end) {
    std::swap(start, end);
    state.reversed = !state.reversed;
  }
  state.selection = {start, end};
  // An empty selection has no direction, and moving both ends to a boundary can make one empty.
  if (start == end) state.reversed = false;
  return state;
}

std::string placeholder_name(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    // Without a further newline, end is the text size, so the next start lies past it and the loop
    // stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text::trim(text.substr(at, end - at));
    if (!line.empty()) return std::string(text::first_chars(line, 80));
    at = end + 1;
  }
  return {};
}

std::optional<ThreadTarget> parse_last_target(std::string_view value) {
  // Splits at the first newline, so the host must not contain one, while the project may.
  const auto split = value.find('\n');
  if (split == std::string_view::npos) return std::nullopt;
  return ThreadTarget{std::string(value.substr(0, split)), std::string(value.substr(split + 1))};
}

std::string format_last_target(const ThreadTarget& target) { return target.host + "\n" + target.project; }

// The first failing check picks the toast, so the order matters. Image preparation is tested even
// before blank text, and being offline comes last.
SendDecision decide_send(const SendCheck& c) {
  using Path = SendDecision::Path;
  using Open = SendDecision::Open;
  const auto refuse = [](std::string toast, Open open = Open::None) {
    return SendDecision{Path::Refused, std::move(toast), open};
  };
  if (c.preparing_images) return refuse("Still shrinking the pasted image");
  if (c.blank || c.pane == SendCheck::Pane::Other) return {};
  const std::string offline = c.host + " is offline";
  if (c.pane == SendCheck::Pane::NewThread) {
    if (!c.has_project) return refuse("Pick a project first", Open::ProjectPicker);
    if (!c.has_model) return refuse("Pick a model first", Open::ModelPicker);
    if (!c.connected) return refuse(offline);
    return {Path::Create, std::nullopt, Open::None};
  }
  if (!c.has_model) return refuse("Pick a model first", Open::ModelPicker);
  // Only an edit is refused while the thread runs; a plain prompt passes.
  if (c.editing && c.running) return refuse("The thread is running; stop it first");
  if (c.workspace_missing) {
    return refuse("The thread's workspace is gone; recreate it or move the thread back first");
  }
  if (c.blocked) return refuse(*c.blocked);
  if (!c.connected) return refuse(offline);
  return {c.editing ? Path::Edit : Path::Prompt, std::nullopt, Open::None};
}

std::string target_row_detail(std::string_view group_name, const std::vector<std::string>& hosts) {
  std::string joined;
  for (const auto& h : hosts) joined += (joined.empty() ? "" : ", ") + h;
  // Separators count too: a 10-character group and two 16-character hosts make exactly 44 and are
  // still listed.
  if (text::code_points(group_name) + text::code_points(joined) > 44) return std::to_string(hosts.size()) + " hosts";
  return joined;
}

}  // namespace velmoran::desktop::composer
