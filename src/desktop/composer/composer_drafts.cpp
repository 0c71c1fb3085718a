// The composer's content kept per thread in desktop.db: saved on every
// edit and on leaving a pane, restored on entering one, and merged with
// messages that come back from a host.

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/composer/composer_pane.hpp"
#include "desktop/composer/drafts.hpp"
#include "desktop/shell/shared_state.hpp"

namespace velmoran::desktop::composer {

using shell::Attachment;
using shell::HostEntry;
using shell::SharedState;
using thread::ThreadPane;

namespace {

services::Draft to_draft(const input::InputState& state, const std::vector<Attachment>& attachments) {
  services::Draft d;
  d.text = state.text;
  d.selection_start = state.selection.start;
  d.selection_end = state.selection.end;
  d.reversed = state.reversed;
  for (const auto& a : attachments) {
    if (a.bytes) d.images.push_back({a.number, a.mime, a.bytes});
  }
  return d;
}

}  // namespace

void ComposerPane::save_draft(ui::App& app) {
  const auto key = draft_key();
  if (!key || !input_) return;
  SharedState& shared = *shared_;
  const ThreadPane* p = open_pane();
  const services::Draft draft = p && p->editing ? to_draft(p->editing->composer, p->editing->attachments)
                                                : to_draft(app.read(*input_).input_state(), attachments_);
  bool listed = true;
  if (!key->first.empty() || !key->second.empty()) {
    const HostEntry* h = shared.find_host(key->first);
    listed = h && h->threads.find_thread_row(key->second);
  }
  // Pasted images are kept even while the text is blank.
  const bool keep = listed && (!text::is_blank(draft.text) || !draft.images.empty());
  (void)shared.cache->with([&](services::DesktopCache& c) {
    return keep ? c.save_draft_rows(key->first, key->second, draft) : c.clear_draft(key->first, key->second);
  });
}

void ComposerPane::restore_draft(ui::Window* window, ComposerCx& cx) {
  const auto key = draft_key();
  if (!key || !input_) return;
  auto stored =
      shared_->cache->with([&](services::DesktopCache& c) { return c.load_draft(key->first, key->second); });
  show_draft(stored && *stored ? std::move(**stored) : services::Draft{}, window, cx);
}

void ComposerPane::show_draft(const services::Draft& draft, ui::Window* window, ComposerCx& cx) {
  attachments_ = draft_images_to_attachments(draft.images);
  (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.restore_input_state(restored_input_state(draft), window, c);
  });
  cx.notify();
}

void ComposerPane::append_to_draft(const std::string& host, const std::string& thread_id,
                                   std::string_view text, std::vector<Attachment> images, ComposerCx& cx) {
  if (text::is_blank(text)) return;
  SharedState& shared = *shared_;
  std::vector<services::DraftImage> incoming;
  for (const auto& a : images) {
    if (a.bytes) incoming.push_back({a.number, a.mime, a.bytes});
  }
  const auto key = draft_key();
  const bool current = key && key->first == host && key->second == thread_id;
  ThreadPane* p = open_pane();
  const bool editing = current && p && p->editing;
  services::Draft stored;
  if (current && !editing) {
    // The composer holds the newest content of the open pane's draft.
    stored = to_draft(cx.app().read(*input_).input_state(), attachments_);
  } else if (editing) {
    stored = to_draft(p->editing->composer, p->editing->attachments);
  } else {
    auto read = shared.cache->with([&](services::DesktopCache& c) { return c.load_draft(host, thread_id); });
    if (read && *read) stored = std::move(**read);
  }
  services::Draft merged = merge_returned_text(std::move(stored), text, std::move(incoming));
  // A draft the cache refuses is not the user's to hear of; the log keeps it.
  if (auto written = shared.cache->with([&](services::DesktopCache& c) { return c.save_draft_rows(host, thread_id, merged); });
      !written) {
    log::warn("velmoran_desktop::app", "saving a draft failed: " + written.error().full(), {{"host", host}});
  }
  if (!current) return;
  if (editing) {
    p->editing->composer = restored_input_state(merged);
    p->editing->attachments = draft_images_to_attachments(merged.images);
    return;
  }
  // What is in hand, not what the cache gives back: a full disk refuses the save.
  show_draft(merged, nullptr, cx);
}

}  // namespace velmoran::desktop::composer
