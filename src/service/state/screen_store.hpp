#pragma once

// The latest picture of each thread's screen, as run events fill it and
// get_screen reads it, numbered across the whole service.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::service {

// An encoded image as a screen event carried it.
using Picture = std::shared_ptr<const std::vector<std::uint8_t>>;

class ScreenStore {
 public:
  struct Put {
    std::uint64_t frame;  // the entry's number after the call; 0 without a picture
    bool created;
  };
  // Makes sure the thread has an entry and, with a picture, replaces its
  // picture under the next number of the whole service.
  Put put(const std::string& thread, std::optional<Picture> picture);
  // True when the thread has an entry, with or without a picture.
  [[nodiscard]] bool info(const std::string& thread) const;
  void clear(const std::string& thread);

  struct Latest {
    std::uint64_t frame;
    Picture picture;
    std::shared_ptr<const std::string> base64;  // the JPEG's base64 text, once it has been made
  };
  [[nodiscard]] std::optional<Latest> latest(const std::string& thread) const;
  // Keeps the JPEG text with the picture it was made of, if that is still the thread's.
  void keep_text(const std::string& thread, std::uint64_t frame, std::shared_ptr<const std::string> base64);

 private:
  struct Entry {
    Picture picture;
    std::uint64_t frame = 0;
    std::shared_ptr<const std::string> base64;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t counter_ = 0;
};

}  // namespace velmoran::service
