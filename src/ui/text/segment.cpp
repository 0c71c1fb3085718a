#include "ui/text/segment.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <vector>

#include "base/text.hpp"
#include "ui/text/utf16.hpp"

namespace velmoran::ui::text {
namespace {

UBreakIteratorType icu_type(Boundaries kind) {
  switch (kind) {
    case Boundaries::grapheme:
      return UBRK_CHARACTER;
    case Boundaries::word:
      return UBRK_WORD;
    case Boundaries::line:
      return UBRK_LINE;
  }
  return UBRK_CHARACTER;
}

// Opening an iterator loads its rules; each thread keeps one of each kind
// to clone from, which is much cheaper.
UBreakIterator* prototype(Boundaries kind) {
  struct Prototypes {
    UBreakIterator* its[3] = {};
    ~Prototypes() {
      for (auto* it : its) ubrk_close(it);
    }
  };
  thread_local Prototypes protos;
  auto& it = protos.its[static_cast<int>(kind)];
  if (it == nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    it = ubrk_open(icu_type(kind), "", nullptr, 0, &status);
    if (U_FAILURE(status)) it = nullptr;
  }
  return it;
}

bool set_text(UBreakIterator* it, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, text.empty() ? "" : text.data(), static_cast<std::int64_t>(text.size()), &status);
  // The iterator keeps a shallow clone of the UText, so ours can go.
  ubrk_setUText(it, &ut, &status);
  utext_close(&ut);
  return U_SUCCESS(status);
}

std::size_t next_char(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  velmoran::text::next_code_point(text, offset);
  return offset;
}

std::size_t previous_char(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return text.size();
  while (offset > 0) {
    --offset;
    if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80) break;
  }
  return offset;
}

// Where an iterator reads a UTF-16 copy of the text: the unit at each
// byte (a character's inner bytes map to its first unit) and the byte at
// each unit, one past the end each. Without a copy the two are the same.
struct Units {
  const std::vector<std::uint32_t>* unit_of_byte = nullptr;
  const std::vector<std::uint32_t>* byte_of_unit = nullptr;
  [[nodiscard]] std::int32_t native(std::size_t offset) const {
    return static_cast<std::int32_t>(unit_of_byte == nullptr ? offset : (*unit_of_byte)[offset]);
  }
  [[nodiscard]] std::size_t byte(std::int32_t unit) const {
    return byte_of_unit == nullptr ? static_cast<std::size_t>(unit) : (*byte_of_unit)[static_cast<std::size_t>(unit)];
  }
};

std::size_t following_in(UBreakIterator* it, std::string_view text, std::size_t offset, Units units = {}) {
  if (offset >= text.size()) return text.size();
  if (it == nullptr) return next_char(text, offset);
  // Walking on from the boundary last returned needs no seek: the
  // iterator's next is much cheaper than finding the offset again.
  const std::int32_t at = units.native(offset);
  std::int32_t r = ubrk_current(it) == at ? ubrk_next(it) : ubrk_following(it, at);
  return r == UBRK_DONE ? text.size() : units.byte(r);
}

std::size_t preceding_in(UBreakIterator* it, std::string_view text, std::size_t offset, Units units = {}) {
  if (offset == 0) return 0;
  if (offset > text.size()) offset = text.size();
  if (it == nullptr) return previous_char(text, offset);
  std::int32_t r = ubrk_preceding(it, units.native(offset));
  return r == UBRK_DONE ? 0 : units.byte(r);
}

// A UTF-16 copy of a text for the line-break iterator, which reads UTF-16
// in place where UTF-8 costs it a conversion chunk by chunk. Each thread
// keeps one copy's buffers; a second segmenter alive meanwhile reads UTF-8.
struct Utf16Copy {
  std::vector<UChar> text;
  std::vector<std::uint32_t> unit_of_byte, byte_of_unit;
  bool mapped = false;  // whether any character takes other than one unit a byte
  bool in_use = false;

  // Fills the copy; false for text that is not well-formed UTF-8, which
  // stays with ICU's own reading of it.
  bool fill(std::string_view bytes) {
    text.resize(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) {
      text[i] = static_cast<unsigned char>(bytes[i]);
      ++i;
    }
    mapped = i < bytes.size();
    if (!mapped) return true;
    unit_of_byte.resize(bytes.size() + 1);
    byte_of_unit.resize(bytes.size() + 1);
    for (std::size_t k = 0; k < i; ++k) unit_of_byte[k] = byte_of_unit[k] = static_cast<std::uint32_t>(k);
    std::size_t units = i;
    while (i < bytes.size()) {
      const std::size_t start = i;
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        unit_of_byte[i] = static_cast<std::uint32_t>(units);
        byte_of_unit[units] = static_cast<std::uint32_t>(i);
        text[units++] = static_cast<unsigned char>(bytes[i++]);
        continue;
      }
      const char32_t cp = velmoran::text::next_code_point(bytes, i);
      if (cp == U'\uFFFD' && bytes.substr(start, i - start) != "\xEF\xBF\xBD") return false;
      for (std::size_t k = start; k < i; ++k) unit_of_byte[k] = static_cast<std::uint32_t>(units);
      for (std::size_t k = put_utf16(cp, text.data() + units); k > 0; --k) {
        byte_of_unit[units++] = static_cast<std::uint32_t>(start);
      }
    }
    unit_of_byte[bytes.size()] = static_cast<std::uint32_t>(units);
    byte_of_unit[units] = static_cast<std::uint32_t>(bytes.size());
    text.resize(units);
    return true;
  }
};

Utf16Copy& utf16_copy() {
  thread_local Utf16Copy copy;
  return copy;
}

// One iterator, closed with its owner.
struct OwnedIterator {
  UBreakIterator* brk = nullptr;
  explicit OwnedIterator(UBreakIterator* it) : brk(it) {}
  OwnedIterator(const OwnedIterator&) = delete;
  OwnedIterator& operator=(const OwnedIterator&) = delete;
  ~OwnedIterator() { ubrk_close(brk); }
};

UBreakIterator* clone_of(Boundaries kind) {
  UErrorCode status = U_ZERO_ERROR;
  auto* proto = prototype(kind);
  auto* it = proto == nullptr ? nullptr : ubrk_clone(proto, &status);
  if (U_FAILURE(status)) {
    ubrk_close(it);
    return nullptr;
  }
  return it;
}

// Iterators that segmenters gave back, for the next ones on this thread:
// wrapping asks for one per line.
struct Pool {
  static constexpr std::size_t kKept = 8;
  std::vector<UBreakIterator*> free[3];
  ~Pool() {
    for (auto& list : free) {
      for (auto* it : list) ubrk_close(it);
    }
  }
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

// The thread's own grapheme iterator for the one-off questions below.
UBreakIterator* graphemes_of(std::string_view text) {
  thread_local OwnedIterator it(clone_of(Boundaries::grapheme));
  return it.brk != nullptr && set_text(it.brk, text) ? it.brk : nullptr;
}

}  // namespace

struct Segmenter::Iterator {
  Boundaries kind;
  UBreakIterator* brk;
  Utf16Copy* copy = nullptr;  // the thread's UTF-16 copy, where it reads that
  [[nodiscard]] Units units() const {
    if (copy == nullptr || !copy->mapped) return {};
    return {&copy->unit_of_byte, &copy->byte_of_unit};
  }
  ~Iterator() {
    if (copy != nullptr) copy->in_use = false;
    auto& list = pool().free[static_cast<int>(kind)];
    if (list.size() < Pool::kKept) {
      list.push_back(brk);
    } else {
      ubrk_close(brk);
    }
  }
};

Segmenter::Segmenter(Boundaries kind, std::string_view text) : text_(text) {
  auto& list = pool().free[static_cast<int>(kind)];
  UBreakIterator* brk = nullptr;
  if (!list.empty()) {
    brk = list.back();
    list.pop_back();
  } else {
    brk = clone_of(kind);
  }
  if (brk == nullptr) return;
  it_ = std::make_unique<Iterator>(kind, brk);
  Utf16Copy& copy = utf16_copy();
  if (kind == Boundaries::line && !copy.in_use && text_.size() < INT32_MAX && copy.fill(text_)) {
    copy.in_use = true;
    it_->copy = &copy;
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(brk, copy.text.data(), static_cast<std::int32_t>(copy.text.size()), &status);
    if (U_FAILURE(status)) it_.reset();
    return;
  }
  if (!set_text(brk, text_)) it_.reset();
}

Segmenter::~Segmenter() = default;
Segmenter::Segmenter(Segmenter&&) noexcept = default;
Segmenter& Segmenter::operator=(Segmenter&&) noexcept = default;

std::size_t Segmenter::following(std::size_t offset) const {
  return it_ ? following_in(it_->brk, text_, offset, it_->units()) : following_in(nullptr, text_, offset);
}

std::size_t Segmenter::preceding(std::size_t offset) const {
  return it_ ? preceding_in(it_->brk, text_, offset, it_->units()) : preceding_in(nullptr, text_, offset);
}

bool Segmenter::is_boundary(std::size_t offset) const {
  if (offset == 0 || offset == text_.size()) return true;
  if (offset > text_.size()) return false;
  if (!it_) return (static_cast<unsigned char>(text_[offset]) & 0xC0) != 0x80;
  // An offset inside a character is no boundary, though its unit may be.
  if (it_->copy != nullptr && (static_cast<unsigned char>(text_[offset]) & 0xC0) == 0x80) return false;
  return ubrk_isBoundary(it_->brk, it_->units().native(offset)) != 0;
}

std::pair<std::size_t, std::size_t> Segmenter::segment_at(std::size_t offset) const {
  if (text_.empty()) return {0, 0};
  if (offset >= text_.size()) return {preceding(text_.size()), text_.size()};
  std::size_t end = following(offset);
  return {preceding(end), end};
}

std::size_t previous_grapheme_boundary(std::string_view text, std::size_t offset) {
  return preceding_in(graphemes_of(text), text, offset);
}

std::size_t next_grapheme_boundary(std::string_view text, std::size_t offset) {
  return following_in(graphemes_of(text), text, offset);
}

bool one_grapheme(std::string_view text) {
  auto grapheme_class = [](char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  };
  auto pictographic = [](char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) != 0;
  };
  std::size_t i = 0;
  if (text.empty()) return true;
  char32_t c = velmoran::text::next_code_point(text, i);
  std::int32_t before = grapheme_class(c);
  // Whether the text read so far ends in a pictograph and its extenders,
  // and whether a joiner came right after such an end.
  bool in_pictograph = pictographic(c), joined_pictograph = false;
  while (i < text.size()) {
    c = velmoran::text::next_code_point(text, i);
    const std::int32_t now = grapheme_class(c);
    // Nothing joins what follows a control, a carriage return or a line
    // feed; extenders, joiners and spacing marks join anything else, and
    // a joiner after a pictograph joins the next pictograph.
    const bool after_control = before == U_GCB_CONTROL || before == U_GCB_CR || before == U_GCB_LF;
    const bool extends = now == U_GCB_EXTEND || now == U_GCB_ZWJ || now == U_GCB_SPACING_MARK;
    const bool emoji_sequence = before == U_GCB_ZWJ && joined_pictograph && pictographic(c);
    if (after_control || !(extends || emoji_sequence)) return next_grapheme_boundary(text, 0) >= text.size();
    if (now == U_GCB_ZWJ) {
      joined_pictograph = in_pictograph;
      in_pictograph = false;
    } else if (now != U_GCB_EXTEND) {
      in_pictograph = pictographic(c);
    }
    before = now;
  }
  return true;
}

WordClass word_class(char32_t c) {
  if (c == '\n' || c == '\r') return WordClass::line_break;
  if (c < 0x80) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return WordClass::blank;
    const char32_t lower = c | 0x20;
    return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '_' ? WordClass::word : WordClass::other;
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) return WordClass::blank;
  if (c == '_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
      (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0) {
    return WordClass::word;
  }
  return WordClass::other;
}

WordClass word_class(std::string_view cluster) {
  if (cluster.empty()) return WordClass::other;
  std::size_t i = 0;
  return word_class(velmoran::text::next_code_point(cluster, i));
}

}  // namespace velmoran::ui::text
