#include "ui/text/line_layout_cache.hpp"

#include <bit>
#include <functional>
#include <string>
#include <unordered_map>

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

// A key as asked for (borrowing the caller's text and runs) and as kept,
// each with its hash: a miss looks in two maps and inserts, hashing once.
struct KeyView {
  std::string_view text;
  std::span<const TextRun> runs;
  std::size_t hash;
};

struct Key {
  explicit Key(const KeyView& v) : text(v.text), runs(v.runs.begin(), v.runs.end()), hash(v.hash) {}
  [[nodiscard]] KeyView view() const { return {text, runs, hash}; }
  std::string text;
  std::vector<TextRun> runs;
  std::size_t hash;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const KeyView& k) const { return k.hash; }
  std::size_t operator()(const Key& k) const { return k.hash; }
};

struct KeyEq {
  using is_transparent = void;
  static bool same(const KeyView& a, const KeyView& b) {
    return a.hash == b.hash && a.text == b.text && std::ranges::equal(a.runs, b.runs);
  }
  bool operator()(const Key& a, const Key& b) const { return same(a.view(), b.view()); }
  bool operator()(const KeyView& a, const Key& b) const { return same(a, b.view()); }
  bool operator()(const Key& a, const KeyView& b) const { return same(a.view(), b); }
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

using Map = std::unordered_map<Key, Entry, KeyHash, KeyEq>;

}  // namespace

// This frame's entries and the last frame's; a hit on the last frame's
// moves it over.
struct LineLayoutCache::Impl {
  TextSystem& system;
  Map current, previous;
  std::uint64_t frame = 0;

  Entry& entry(std::string_view text, std::span<const TextRun> runs) {
    const KeyView key{text, runs, key_hash(text, runs)};
    if (auto it = current.find(key); it != current.end()) return it->second;
    if (auto it = previous.find(key); it != previous.end()) return current.insert(previous.extract(it)).position->second;
    Entry fresh{std::make_shared<const ShapedLine>(system.shape_line(text, runs)), {}};
    return current.emplace(Key(key), std::move(fresh)).first->second;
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
  impl_->current.clear();
  // Most of a frame's lines come back the next: room for them up front
  // spares growing the table line by line.
  impl_->current.reserve(impl_->previous.size());
  ++impl_->frame;
}

std::size_t LineLayoutCache::size() const {
  std::size_t n = 0;
  for (const Map* map : {&impl_->current, &impl_->previous}) {
    for (const auto& [key, entry] : *map) n += 1 + entry.wraps.size();
  }
  return n;
}

}  // namespace velmoran::ui::text
