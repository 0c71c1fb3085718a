#include "ui/text/line_layout_cache.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <string>

namespace velmoran::ui::text {
namespace {

void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

std::size_t key_hash(std::string_view text, std::span<const TextRun> runs) {
  std::size_t h = std::hash<std::string_view>{}(text);
  for (const TextRun& r : runs) {
    mix(h, r.len);
    mix(h, std::hash<std::string_view>{}(r.font.family));
    mix(h, r.font.weight | static_cast<std::size_t>(r.font.style) << 16);
    mix(h, std::bit_cast<std::uint32_t>(r.size));
    mix(h, std::bit_cast<std::uint32_t>(r.colour));
    for (const FontFeature& f : r.font.features.list()) mix(h, std::bit_cast<std::uint32_t>(f.tag) ^ f.value);
  }
  return h;
}

// A line as asked for, borrowing the caller's text and runs, with its hash.
struct KeyView {
  std::string_view text;
  std::span<const TextRun> runs;
  std::size_t hash;
};

// A shaped line and its wraps, each wrap stamped with the last frame that
// asked for it.
struct Entry {
  struct Wrap {
    std::optional<float> width;
    std::uint64_t frame;
    std::shared_ptr<const WrappedLine> line;
  };
  std::shared_ptr<const ShapedLine> shaped;
  std::vector<Wrap> wraps;
  std::optional<float> min_width;  // once asked for
};

// A kept line: its key is the shaped line's own text and a copy of the runs.
struct Node {
  std::vector<TextRun> runs;
  Entry entry;
  [[nodiscard]] bool is(const KeyView& k) const {
    return entry.shaped->text() == k.text && std::ranges::equal(runs, k.runs);
  }
};

// Lines by hash, open addressing over one array of hashes and pointers: a
// lookup reads neighbouring slots instead of chasing list nodes spread
// among the glyphs, and growing never touches the nodes. A slot whose node
// was taken stays used, so later lines probed past it are still found.
class Table {
 public:
  [[nodiscard]] Node* find(const KeyView& k) {
    Slot* slot = slot_of(k);
    return slot == nullptr ? nullptr : slot->node.get();
  }

  std::unique_ptr<Node> take(const KeyView& k) {
    Slot* slot = slot_of(k);
    if (slot == nullptr) return nullptr;
    --count_;
    return std::move(slot->node);
  }

  // For a line not held yet.
  Node& insert(std::size_t hash, std::unique_ptr<Node> node) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow(std::max<std::size_t>(16, 2 * std::bit_ceil(count_ + 1)));
    ++count_;
    return *place(hash, std::move(node));
  }

  // Room for n lines without growing.
  void reserve(std::size_t n) {
    if (n * 4 > slots_.size() * 3) grow(std::bit_ceil(n * 4 / 3 + 1));
  }

  [[nodiscard]] std::size_t size() const { return count_; }

  template <class F>
  void for_each(F f) const {
    for (const Slot& slot : slots_) {
      if (slot.node) f(*slot.node);
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::unique_ptr<Node> node;
    bool used = false;
  };

  [[nodiscard]] Slot* slot_of(const KeyView& k) {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = k.hash & mask; slots_[i].used; i = (i + 1) & mask) {
      if (slots_[i].hash == k.hash && slots_[i].node && slots_[i].node->is(k)) return &slots_[i];
    }
    return nullptr;
  }

  Node* place(std::size_t hash, std::unique_ptr<Node> node) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = {hash, std::move(node), true};
    ++used_;
    return slots_[i].node.get();
  }

  void grow(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    used_ = 0;
    for (Slot& slot : old) {
      if (slot.node) place(slot.hash, std::move(slot.node));
    }
  }

  std::vector<Slot> slots_;  // a power of two long, or empty
  std::size_t count_ = 0;    // slots with a node
  std::size_t used_ = 0;     // slots with a node or one taken from them
};

}  // namespace

// This frame's lines and the last frame's; a hit on the last frame's
// moves it over.
struct LineLayoutCache::Impl {
  TextSystem& system;
  Table current, previous;
  std::uint64_t frame = 0;

  Entry& entry(std::string_view text, std::span<const TextRun> runs) {
    const KeyView key{text, runs, key_hash(text, runs)};
    if (Node* node = current.find(key)) return node->entry;
    auto node = previous.take(key);
    if (!node) {
      node = std::make_unique<Node>(
          Node{{runs.begin(), runs.end()}, {std::make_shared<const ShapedLine>(system.shape_line(text, runs)), {}, {}}});
    }
    return current.insert(key.hash, std::move(node)).entry;
  }
};

LineLayoutCache::LineLayoutCache(TextSystem& system) : impl_(std::make_unique<Impl>(Impl{system, {}, {}})) {}

LineLayoutCache::~LineLayoutCache() = default;

std::shared_ptr<const ShapedLine> LineLayoutCache::shape_line(std::string_view text, std::span<const TextRun> runs) {
  return impl_->entry(text, runs).shaped;
}

std::shared_ptr<const WrappedLine> LineLayoutCache::wrap_line(std::string_view text, std::span<const TextRun> runs,
                                                              std::optional<float> wrap_width) {
  Entry& entry = impl_->entry(text, runs);
  const std::uint64_t frame = impl_->frame;
  for (auto& wrap : entry.wraps) {
    if (wrap.width == wrap_width) {
      wrap.frame = frame;
      return wrap.line;
    }
  }
  // Widths no frame asked for since the last one go (a resize asks for a
  // new width every frame).
  std::erase_if(entry.wraps, [&](const Entry::Wrap& w) { return w.frame + 1 < frame; });
  auto line = std::make_shared<const WrappedLine>(WrappedLine::wrap(entry.shaped, wrap_width));
  entry.wraps.push_back({wrap_width, frame, line});
  return line;
}

namespace {

// Calls f(line, runs) for each line of a text split at line feeds, with
// the runs cut to that line.
template <class F>
void for_each_line(std::string_view text, std::span<const TextRun> runs, F f) {
  std::vector<TextRun> slice;
  std::size_t run = 0, run_start = 0;  // the run holding `start`, and where it begins
  for (std::size_t start = 0;;) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    // The runs over [start, end), cut to it; an empty line keeps the run
    // it sits in, for its font's height.
    slice.clear();
    while (run + 1 < runs.size() && run_start + runs[run].len <= start) run_start += runs[run++].len;
    for (std::size_t r = run, at = run_start; r < runs.size(); at += runs[r++].len) {
      if (at >= end && !slice.empty()) break;
      TextRun piece = runs[r];
      std::size_t from = std::max(at, start);
      std::size_t to = r + 1 == runs.size() ? end : std::min(at + runs[r].len, end);
      piece.len = to > from ? to - from : 0;
      if (piece.len > 0 || slice.empty()) slice.push_back(std::move(piece));
    }
    f(text.substr(start, end - start), std::span<const TextRun>(slice));
    if (end == text.size()) break;
    start = end + 1;
  }
}

}  // namespace

std::vector<std::shared_ptr<const WrappedLine>> LineLayoutCache::wrap_text(std::string_view text,
                                                                           std::span<const TextRun> runs,
                                                                           std::optional<float> wrap_width) {
  std::vector<std::shared_ptr<const WrappedLine>> lines;
  for_each_line(text, runs, [&](std::string_view line, std::span<const TextRun> slice) {
    lines.push_back(wrap_line(line, slice, wrap_width));
  });
  return lines;
}

float LineLayoutCache::min_content_width(std::string_view text, std::span<const TextRun> runs) {
  float widest = 0;
  for_each_line(text, runs, [&](std::string_view line, std::span<const TextRun> slice) {
    Entry& entry = impl_->entry(line, slice);
    if (!entry.min_width) entry.min_width = text::min_content_width(*entry.shaped);
    widest = std::max(widest, *entry.min_width);
  });
  return widest;
}

void LineLayoutCache::finish_frame() {
  impl_->previous = std::move(impl_->current);
  impl_->current = Table();
  // Most of a frame's lines come back the next: room for them up front
  // spares growing the table line by line.
  impl_->current.reserve(impl_->previous.size());
  ++impl_->frame;
}

std::size_t LineLayoutCache::size() const {
  std::size_t n = 0;
  for (const Table* table : {&impl_->current, &impl_->previous}) {
    table->for_each([&](const Node& node) { n += 1 + node.entry.wraps.size(); });
  }
  return n;
}

}  // namespace velmoran::ui::text
