#pragma once

// Decoded images: a RenderImage holds its frames ready to draw; the cache
// decodes each source once.

#include <QImage>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "ui/geometry.hpp"

namespace velmoran::ui {

class RenderImage {
 public:
  // Frames in BGRA: straight alpha (QImage::Format_ARGB32) kept as given,
  // any other format made premultiplied (QImage::Format_ARGB32_Premultiplied).
  RenderImage(std::vector<QImage> frames, std::vector<std::chrono::milliseconds> delays = {});

  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] const QImage& frame(std::size_t i) const { return frames_.at(i); }
  [[nodiscard]] std::size_t frame_count() const { return frames_.size(); }
  [[nodiscard]] std::chrono::milliseconds delay(std::size_t i) const {
    return i < delays_.size() ? delays_[i] : std::chrono::milliseconds{};
  }
  [[nodiscard]] Size size() const;  // in pixels

 private:
  std::uint64_t id_;
  std::vector<QImage> frames_;
  std::vector<std::chrono::milliseconds> delays_;
};

// Decodes encoded bytes (any format the image plugins read, picked by content
// and the MIME type's hint), refusing images whose pixels would need more
// than the allocation limit.
Result<std::shared_ptr<RenderImage>> decode_image(std::string_view bytes, std::string_view mime = {},
                                                   int allocation_limit_mb = 256);

class ImageCache {
 public:
  // The image decoded from bytes, shared by every caller with the same key.
  Result<std::shared_ptr<RenderImage>> get_or_decode(const std::string& key, std::string_view bytes,
                                                     std::string_view mime = {});
  [[nodiscard]] std::shared_ptr<RenderImage> find(const std::string& key) const;
  void remove(const std::string& key);
  // Drops every key that holds this image.
  void remove_image(std::uint64_t image_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<RenderImage>> images_;
};

}  // namespace velmoran::ui
