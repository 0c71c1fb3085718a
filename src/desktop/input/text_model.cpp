/*
 * Keeps a UTF-8 text together with its selection, marked range, undo and redo stacks and one
 * pending change for the layout. A user's edit passes through push_undo while the old text is
 * still in place, then through splice or reset_text, which swap the bytes and call note_change to
 * raise the revision. The selection is set last, as its offsets refer to the new text. Undo and
 * redo share take_step, which writes the opposite step before it edits. A layout reads the pending
 * change with change_since and starts a new count with mark_laid.
 */
#include "desktop/input/text_model.hpp"

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "ui/text/segment.hpp"
#include "ui/text/utf16.hpp"

namespace velmoran::desktop::input {
namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so their top two bits give
// 0x80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end is a boundary too, and it is tested before the byte is read, so text[offset] stays
// inside the view.
bool on_boundary(std::string_view text, std::size_t offset) {
  return offset <= text.size() && (offset == text.size() || !is_continuation(text[offset]));
}

// The offset moved back onto a character boundary of the text, at most its end.
std::size_t onto_boundary(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  while (!on_boundary(text, offset)) --offset;
  return offset;
}

// The byte offset `n` characters into the text, or its length.
std::size_t advance_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
    --n;
  }
  return i;
}

// One bullet per code point, which is what lets display_offset and text_offset_for_display convert
// by multiplying and dividing.
std::string bullets(std::string_view text) {
  std::string out;
  const std::size_t n = text::code_points(text);
  out.reserve(n * kBullet.size());
  for (std::size_t i = 0; i < n; ++i) out += kBullet;
  return out;
}

}  // namespace

// ---- reading ----

std::optional<TextChange> TextModel::change_since(std::uint64_t revision) const {
  // pending_ is measured from laid_revision_ alone, so another revision gets no answer, nor does
  // any before the first mark_laid.
  if (laid_revision_ != revision) return std::nullopt;
  return pending_;
}

void TextModel::mark_laid(std::optional<std::uint64_t> revision) {
  // A layout of older text must not clear pending_, or the edits made since it was built would be
  // lost to the next one.
  if (revision != revision_) return;
  laid_revision_ = revision_;
  pending_ = {};
}

// ---- positions ----

std::size_t TextModel::previous_boundary(std::size_t offset) const {
  return ui::text::previous_grapheme_boundary(*text_, offset);
}
std::size_t TextModel::next_boundary(std::size_t offset) const {
  return ui::text::next_grapheme_boundary(*text_, offset);
}
std::size_t TextModel::offset_to_utf16(std::size_t offset) const { return ui::text::utf16_offset(*text_, offset); }
ByteRange TextModel::range_from_utf16(std::size_t start16, std::size_t end16) const {
  return {ui::text::byte_offset_from_utf16(*text_, start16), ui::text::byte_offset_from_utf16(*text_, end16)};
}

std::string TextModel::display_text() const { return masked_ ? bullets(*text_) : *text_; }

std::size_t TextModel::display_offset(std::size_t offset) const {
  if (!masked_) return offset;
  return text::code_points(std::string_view(*text_).substr(0, std::min(offset, text_->size()))) * kBullet.size();
}

std::size_t TextModel::text_offset_for_display(std::size_t display_offset) const {
  if (!masked_) return display_offset;
  // The division rounds down, so an offset in the middle of a bullet maps to the start of its
  // character.
  return advance_chars(*text_, display_offset / kBullet.size());
}

std::string TextModel::text_for_range(ByteRange r) const {
  const std::string_view part = std::string_view(*text_).substr(r.start, r.end - r.start);
  return masked_ ? bullets(part) : std::string(part);
}

std::size_t TextModel::motion_target(Motion motion, bool extend) const {
  const std::string& t = *text_;
  const std::size_t h = head();
  switch (motion) {
    // Without extending, Left and Right on a selection collapse it to that side instead of
    // stepping a character.
    case Motion::Left: return !selection_.empty() && !extend ? selection_.start : previous_boundary(h);
    case Motion::Right: return !selection_.empty() && !extend ? selection_.end : next_boundary(h);
    case Motion::Vertical: return h;
    // Word motions that don't extend start from the selection's outer edge, whichever end is the
    // head: with 4..9 selected, WordLeft searches from 4 and WordRight from 9.
    case Motion::WordLeft: return previous_word_start(t, extend ? h : selection_.start);
    case Motion::WordRight: return next_word_end(t, extend ? h : selection_.end);
    case Motion::LineStart: {
      // The search starts before the head, so a caret resting on a newline still finds its own
      // line's start: in "ab\ncd", 2 goes to 0 and 5 goes to 3. At 0, h - 1 would wrap.
      const std::size_t nl = h == 0 ? std::string::npos : t.rfind('\n', h - 1);
      return nl == std::string::npos ? 0 : nl + 1;
    }
    case Motion::LineEnd: {
      const std::size_t nl = t.find('\n', h);
      return nl == std::string::npos ? t.size() : nl;
    }
    case Motion::TextStart: return 0;
    case Motion::TextEnd: return t.size();
  }
  return h;
}

// ---- editing ----

void TextModel::reset_text(std::string text) {
  const std::size_t before = text_->size();
  // A new string is made rather than the old one overwritten, so whoever holds shared_text() keeps
  // the text it was given.
  text_ = std::make_shared<std::string>(std::move(text));
  note_change({0, before, text_->size()});
}

void TextModel::splice(ByteRange r, std::string_view inserted) {
  // Other holders of the text must not see it change, so it is copied first when it is shared.
  if (text_.use_count() > 1) text_ = std::make_shared<std::string>(*text_);
  text_->replace(r.start, r.end - r.start, inserted);
  // The change is start, old end, new end: putting one byte in place of 2..5 gives {2, 5, 3}.
  note_change({r.start, r.end, r.start + inserted.size()});
}

void TextModel::note_change(TextChange change) {
  pending_ = compose_changes(pending_, change);
  ++revision_;
}

// Must run before the text or the selection changes, since it saves the bytes about to go and the
// selection to return to.
void TextModel::push_undo(EditKind kind, Instant now, ByteRange r, std::size_t inserted) {
  if (masked_) return;
  bool joins = false;
  if (last_edit_) {
    // A clock that went backwards counts as no time passed.
    const auto elapsed = now > last_edit_->second ? now - last_edit_->second : Instant::duration::zero();
    // The cast truncates, so 999 ms after the last edit still joins and 1000 ms does not. The time
    // runs from the last edit, not from the group's first.
    const bool recent = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() == 0;
    const EditKind prev = last_edit_->first;
    // Typed after Space does not fit, so a new word begins a new step, and Replaced never joins
    // anything.
    const bool fits = (prev == EditKind::Typed && (kind == EditKind::Typed || kind == EditKind::Space)) ||
                      (prev == EditKind::Space && kind == EditKind::Space) ||
                      (prev == EditKind::Deleted && kind == EditKind::Deleted);
    joins = recent && fits && !undo_.empty();
  }
  const std::string& t = *text_;
  if (!joins) {
    // The range is where the inserted bytes will lie and the text is what they replace, so
    // swapping the two undoes the edit.
    undo_.push_back({{r.start, r.start + inserted}, t.substr(r.start, r.end - r.start), selection_, reversed_});
    if (undo_.size() > kUndoLimit) undo_.erase(undo_.begin());
  } else {
    // The group's step widens over this edit: what the text held where
    // either touched, as it was before the group.
    EditSnapshot& top = undo_.back();
    // Offsets here are in the text before this edit. Deleting "c" and then "b" from "abc": the top
    // step is {2, 2} with "c", and the edit 1..2 gives lo 1 and hi 2, so the step becomes {1, 1}
    // with "bc".
    const std::size_t lo = std::min(top.range.start, r.start), hi = std::max(top.range.end, r.end);
    std::string before = t.substr(lo, top.range.start - lo);
    before += top.text;
    before.append(t, top.range.end, hi - top.range.end);
    top.range = {lo, hi - (r.end - r.start) + inserted};
    top.text = std::move(before);
  }
  // The ranges of redo steps refer to the text as undo left it, which this edit changes.
  redo_.clear();
  last_edit_ = {kind, now};
}

ByteRange TextModel::resolve(std::optional<ByteRange> range) const {
  ByteRange r = range ? *range : marked_ ? *marked_ : selection_;
  // A range given backwards becomes empty at its start, {5, 2} turning into {5, 5}; the unsigned
  // lengths computed from it would otherwise wrap.
  r.end = std::max(r.start, r.end);
  return r;
}

std::string TextModel::fit_lines(std::string_view text) const {
  return single_line_ ? join_lines(text) : std::string(text);
}

void TextModel::replace(std::optional<ByteRange> range, std::string_view text, Instant now) {
  const ByteRange r = resolve(range);
  const std::string inserted = fit_lines(text);
  push_undo(classify_edit(r, inserted), now, r, inserted.size());
  splice(r, inserted);
  const std::size_t caret = r.start + inserted.size();
  selection_ = {caret, caret};
  reversed_ = false;
  marked_.reset();
}

void TextModel::compose(std::optional<ByteRange> range, std::string_view text,
                        std::optional<std::pair<std::size_t, std::size_t>> selected16, Instant now) {
  const ByteRange r = resolve(range);
  const std::string inserted = fit_lines(text);
  // Recorded as Replaced, so each composition update is a step of its own. With no range given,
  // resolve picks the marked text, and an update thus replaces the one before it.
  push_undo(EditKind::Replaced, now, r, inserted.size());
  splice(r, inserted);
  marked_.reset();
  if (!inserted.empty()) marked_ = ByteRange{r.start, r.start + inserted.size()};
  if (selected16) {
    const std::size_t base = offset_to_utf16(r.start), length = ui::text::utf16_length(inserted);
    selection_ = range_from_utf16(base + std::min(selected16->first, length),
                                  base + std::min(selected16->second, length));
  } else {
    selection_ = {r.start + inserted.size(), r.start + inserted.size()};
  }
  reversed_ = false;
}

bool TextModel::erase_to(std::size_t p, Instant now) {
  if (selection_.empty()) {
    const std::size_t h = head();
    if (p == h) return false;
    // Set directly, not through select, which would reset last_edit_ and keep successive deletions
    // from joining. Undo brings the deleted span back selected.
    selection_ = {std::min(p, h), std::max(p, h)};
  }
  replace(std::nullopt, "", now);
  return true;
}

void TextModel::set_text(std::string text, Instant now) {
  // The new size has to be read before the text is moved away.
  push_undo(EditKind::Replaced, now, {0, text_->size()}, text.size());
  reset_text(std::move(text));
  selection_ = {text_->size(), text_->size()};
  reversed_ = false;
  marked_.reset();
}

void TextModel::restore(InputState state) {
  reset_text(std::move(state.text));
  const std::string& t = *text_;
  const auto& s = state.selection;
  if (s.start <= s.end && s.end <= t.size() && on_boundary(t, s.start) && on_boundary(t, s.end)) {
    selection_ = s;
    reversed_ = state.reversed;
  } else {
    selection_ = {t.size(), t.size()};
    reversed_ = false;
  }
  marked_.reset();
  undo_.clear();
  redo_.clear();
  last_edit_.reset();
}

void TextModel::remove_occurrences(std::string_view needle, Instant now) {
  if (needle.empty()) return;
  const std::string& t = *text_;
  const std::size_t p = head();
  std::size_t caret = p;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = t.find(needle, pos);
    if (at == std::string::npos) break;
    out.append(t, pos, at - pos);
    // Matches that end at or before the head pull the caret back by their length: removing "ab"
    // from "abcab" with the head at 3 leaves "c" and the caret at 1.
    if (at + needle.size() <= p) {
      caret -= needle.size();
    } else if (at < p) {
      // The caret sat inside this occurrence: it goes to where it began.
      caret = out.size();
    }
    pos = at + needle.size();
  }
  out.append(t, pos);
  set_text(std::move(out), now);
  const std::size_t at = onto_boundary(*text_, caret);
  select({at, at});
}

void TextModel::append_answer(std::string_view inserted, std::size_t caret_in_inserted, Instant now) {
  std::string_view keep_view = *text_;
  while (std::size_t n = text::trailing_white_space(keep_view)) keep_view.remove_suffix(n);
  const std::string keep(keep_view);
  const std::string prefix = keep.empty() ? std::string() : keep + "\n\n";
  set_text(prefix + std::string(inserted), now);
  // With "ab \n" in place and "cd" inserted, the prefix is "ab\n\n", so a caret of 1 lands at 5.
  const std::size_t at = onto_boundary(*text_, prefix.size() + caret_in_inserted);
  select({at, at});
}

bool TextModel::take_step(std::vector<EditSnapshot>& from, std::vector<EditSnapshot>& to) {
  if (from.empty()) return false;
  EditSnapshot snapshot = std::move(from.back());
  from.pop_back();
  ByteRange r = snapshot.range;
  r.end = std::min(r.end, text_->size());
  r.start = std::min(r.start, r.end);
  // The opposite step needs the bytes and selection as they are now, so it is written before
  // splice.
  to.push_back({{r.start, r.start + snapshot.text.size()}, text_->substr(r.start, r.end - r.start), selection_,
                reversed_});
  splice(r, snapshot.text);
  selection_ = snapshot.selection;
  reversed_ = snapshot.reversed;
  marked_.reset();
  // The next edit must open a new step instead of widening the one now on top of the stack.
  last_edit_.reset();
  return true;
}

bool TextModel::undo() { return take_step(undo_, redo_); }
bool TextModel::redo() { return take_step(redo_, undo_); }

void TextModel::set_masked(bool on) {
  masked_ = on;
  // The bytes stay the same, but every shown character differs, so the whole text is reported as
  // changed.
  note_change({0, text_->size(), text_->size()});
  undo_.clear();
  redo_.clear();
  last_edit_.reset();
}

// ---- the selection ----

void TextModel::select(ByteRange range, bool reversed) {
  selection_ = range;
  reversed_ = reversed;
  last_edit_.reset();
}

void TextModel::move_head(std::size_t target, bool extend) {
  if (!extend) return select({target, target});
  const std::size_t other = anchor();
  // Keeps start at or before end and lets the flag tell the head's side: with the anchor at 5, a
  // target of 2 gives {2, 5} reversed and 8 gives {5, 8}.
  if (target < other) return select({target, other}, true);
  select({other, target});
}

void TextModel::select_from(ByteRange unit, std::size_t i) {
  // The picked unit stays selected whichever way the drag goes: from 4..7, i = 2 gives {2, 7}
  // reversed, 5 gives {4, 7} and 9 gives {4, 9}.
  select({std::min(unit.start, i), std::max(unit.end, i)}, i < unit.start);
}

}  // namespace velmoran::desktop::input
