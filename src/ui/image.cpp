/*
 * Decodes encoded bytes into frames ready to draw and shares the results by key. decode_image
 * collects frames and delays into a RenderImage, which gives itself a fresh id; ImageCache maps
 * keys to these images under a mutex and can drop them by key or by id.
 */
#include "ui/image.hpp"

#include <QImageReader>

#include "ui/imaging/reader.hpp"

namespace velmoran::ui {

namespace {
// Atomic, so images built on different threads still get distinct ids.
std::atomic<std::uint64_t> next_image_id{1};
}

RenderImage::RenderImage(std::vector<QImage> frames, std::vector<std::chrono::milliseconds> delays)
    : id_(next_image_id++), frames_(std::move(frames)), delays_(std::move(delays)) {
  for (auto& f : frames_) {
    if (f.format() != QImage::Format_ARGB32_Premultiplied && f.format() != QImage::Format_ARGB32) {
      f = f.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
  }
}

Size RenderImage::size() const {
  if (frames_.empty()) return {};
  return {float(frames_[0].width()), float(frames_[0].height())};
}

Result<std::shared_ptr<RenderImage>> decode_image(std::string_view bytes, std::string_view mime,
                                                   int allocation_limit_mb) {
  // The limit is widened to 64 bits before the shift, which multiplies by 1048576; 2048 would
  // overflow an int. Negative limits count as 0.
  imaging::EncodedImage encoded(bytes, mime, std::uint64_t(std::max(0, allocation_limit_mb)) << 20);
  QImageReader& reader = encoded.reader();
  reader.setAutoTransform(true);  // honour the orientation tag
  std::vector<QImage> frames;
  std::vector<std::chrono::milliseconds> delays;
  // A still image goes round once; an animation stops at 1000 frames or at the first unreadable
  // one, keeping the frames before it.
  do {
    QImage frame = reader.read();
    if (frame.isNull()) break;
    frames.push_back(frame.convertToFormat(QImage::Format_ARGB32_Premultiplied));  // drawn often: blend once
    // A negative delay from the reader is stored as 0.
    delays.emplace_back(std::max(0, reader.nextImageDelay()));
  } while (reader.supportsAnimation() && frames.size() < 1000 && reader.jumpToNextImage());
  if (frames.empty()) {
    return fail("the image could not be read: " + reader.errorString().toStdString());
  }
  return std::make_shared<RenderImage>(std::move(frames), std::move(delays));
}

Result<std::shared_ptr<RenderImage>> ImageCache::get_or_decode(const std::string& key, std::string_view bytes,
                                                                std::string_view mime) {
  if (auto found = find(key)) return found;
  // Decoded without the lock, so a slow image does not hold up other keys. A failure is not
  // stored, and the next call tries again.
  auto decoded = decode_image(bytes, mime);
  if (!decoded) return decoded;
  std::lock_guard lock(mutex_);
  // If another thread stored this key meanwhile, try_emplace keeps that image and both callers
  // share it.
  return images_.try_emplace(key, *decoded).first->second;
}

std::shared_ptr<RenderImage> ImageCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = images_.find(key);
  return it == images_.end() ? nullptr : it->second;
}

void ImageCache::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Callers that still hold the shared_ptr keep their image.
  images_.erase(key);
}

void ImageCache::remove_image(std::uint64_t image_id) {
  std::lock_guard lock(mutex_);
  // The map is not indexed by id, so this walks every entry.
  std::erase_if(images_, [image_id](const auto& entry) { return entry.second->id() == image_id; });
}

}  // namespace velmoran::ui
