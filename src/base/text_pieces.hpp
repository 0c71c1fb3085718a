#pragma once

// A text as the pieces it is sent from: parts of its own and slices of a
// text kept elsewhere (a cached list that every reply shares), written out
// together, as one gather write, without being joined into one string.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::text {

class Pieces {
 public:
  Pieces() = default;
  Pieces(std::string own) { append(std::move(own)); }  // NOLINT: a text of one piece of its own

  void append(std::string own) {
    if (own.empty()) return;
    size_ += own.size();
    if (first_.empty() && rest_.empty()) first_ = std::move(own);
    else rest_.push_back({std::move(own), nullptr, {}});
  }
  // A slice of a text that `keep` holds alive.
  void append_shared(std::shared_ptr<const void> keep, std::string_view slice) {
    if (slice.empty()) return;
    size_ += slice.size();
    rest_.push_back({{}, std::move(keep), slice});
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  // f(std::string_view) for each piece, in order.
  template <class F>
  void each(F f) const {
    if (!first_.empty()) f(std::string_view(first_));
    for (const auto& p : rest_) f(p.keep ? p.shared : std::string_view(p.own));
  }
  [[nodiscard]] std::size_t count() const { return (first_.empty() ? 0 : 1) + rest_.size(); }
  [[nodiscard]] std::string joined() const {
    std::string out;
    out.reserve(size_);
    each([&](std::string_view piece) { out += piece; });
    return out;
  }

 private:
  struct Piece {
    std::string own;
    std::shared_ptr<const void> keep;
    std::string_view shared;
  };
  // The first piece when it is its own: most texts are that one piece alone.
  std::string first_;
  std::vector<Piece> rest_;
  std::size_t size_ = 0;
};

}  // namespace velmoran::text
