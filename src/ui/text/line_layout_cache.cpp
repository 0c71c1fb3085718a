#include "ui/text/line_layout_cache.hpp"

#include <bit>
#include <functional>
#include <string>
#include <unordered_map>

namespace velmoran::ui::text {
namespace {

// A key as asked for (borrowing the caller's text and runs) and as kept.
struct KeyView {
  std::string_view text;
  std::span<const TextRun> runs;
  std::optional<float> wrap;
};

struct Key {
  explicit Key(const KeyView& v) : text(v.text), runs(v.runs.begin(), v.runs.end()), wrap(v.wrap) {}
  [[nodiscard]] KeyView view() const { return {text, runs, wrap}; }
  std::string text;
  std::vector<TextRun> runs;
  std::optional<float> wrap;
};

struct KeyHash {
  using is_transparent = void;
  static void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
  std::size_t operator()(const KeyView& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.text);
    for (const TextRun& r : k.runs) {
      mix(h, r.len);
      mix(h, std::hash<std::string_view>{}(r.font.family));
      mix(h, r.font.weight | static_cast<std::size_t>(r.font.style) << 16);
      mix(h, std::bit_cast<std::uint32_t>(r.size));
      mix(h, std::bit_cast<std::uint32_t>(r.colour));
      for (const FontFeature& f : r.font.features.list()) mix(h, std::bit_cast<std::uint32_t>(f.tag) ^ f.value);
    }
    if (k.wrap) mix(h, std::bit_cast<std::uint32_t>(*k.wrap));
    return h;
  }
  std::size_t operator()(const Key& k) const { return (*this)(k.view()); }
};

struct KeyEq {
  using is_transparent = void;
  static bool same(const KeyView& a, const KeyView& b) {
    return a.text == b.text && a.wrap == b.wrap && std::ranges::equal(a.runs, b.runs);
  }
  bool operator()(const Key& a, const Key& b) const { return same(a.view(), b.view()); }
  bool operator()(const KeyView& a, const Key& b) const { return same(a, b.view()); }
  bool operator()(const Key& a, const KeyView& b) const { return same(a.view(), b); }
};

// This frame's entries and the last frame's; a hit on the last frame's
// moves it over.
template <class V>
class Generations {
 public:
  std::shared_ptr<const V>* find(const KeyView& key) {
    if (auto it = current_.find(key); it != current_.end()) return &it->second;
    if (auto it = previous_.find(key); it != previous_.end()) {
      auto moved = current_.insert(previous_.extract(it));
      return &moved.position->second;
    }
    return nullptr;
  }
  const std::shared_ptr<const V>& insert(const KeyView& key, std::shared_ptr<const V> value) {
    return current_.emplace(Key(key), std::move(value)).first->second;
  }
  void finish_frame() {
    previous_ = std::move(current_);
    current_.clear();
  }
  [[nodiscard]] std::size_t size() const { return current_.size() + previous_.size(); }

 private:
  using Map = std::unordered_map<Key, std::shared_ptr<const V>, KeyHash, KeyEq>;
  Map current_, previous_;
};

}  // namespace

struct LineLayoutCache::Impl {
  TextSystem& system;
  Generations<ShapedLine> shaped;
  Generations<WrappedLine> wrapped;
};

LineLayoutCache::LineLayoutCache(TextSystem& system) : impl_(std::make_unique<Impl>(Impl{system, {}, {}})) {}

LineLayoutCache::~LineLayoutCache() = default;

std::shared_ptr<const ShapedLine> LineLayoutCache::shape_line(std::string_view text, std::span<const TextRun> runs) {
  KeyView key{text, runs, std::nullopt};
  if (auto* hit = impl_->shaped.find(key)) return *hit;
  return impl_->shaped.insert(key, std::make_shared<const ShapedLine>(impl_->system.shape_line(text, runs)));
}

std::shared_ptr<const WrappedLine> LineLayoutCache::wrap_line(std::string_view text, std::span<const TextRun> runs,
                                                              std::optional<float> wrap_width) {
  KeyView key{text, runs, wrap_width};
  if (auto* hit = impl_->wrapped.find(key)) return *hit;
  auto wrapped = WrappedLine::wrap(shape_line(text, runs), wrap_width);
  return impl_->wrapped.insert(key, std::make_shared<const WrappedLine>(std::move(wrapped)));
}

std::vector<std::shared_ptr<const WrappedLine>> LineLayoutCache::wrap_text(std::string_view text,
                                                                           std::span<const TextRun> runs,
                                                                           std::optional<float> wrap_width) {
  std::vector<std::shared_ptr<const WrappedLine>> lines;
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
    lines.push_back(wrap_line(text.substr(start, end - start), slice, wrap_width));
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

void LineLayoutCache::finish_frame() {
  impl_->shaped.finish_frame();
  impl_->wrapped.finish_frame();
}

std::size_t LineLayoutCache::size() const { return impl_->shaped.size() + impl_->wrapped.size(); }

}  // namespace velmoran::ui::text
