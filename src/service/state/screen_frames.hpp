#pragma once

// The latest frame of each thread's screen, numbered from one counter of
// the whole service. The screen requests read it; the run events fill it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::service {

class ScreenFrames {
 public:
  using Image = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct Put {
    std::uint64_t frame;
    bool changed;  // the thread had no frame before
  };
  Put put(const std::string& thread, Image image);
  void clear(const std::string& thread);
  [[nodiscard]] bool has(const std::string& thread) const;

  struct Latest {
    std::uint64_t frame;
    Image image;
  };
  [[nodiscard]] std::optional<Latest> latest(const std::string& thread) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Latest, std::less<>> frames_;
  std::uint64_t counter_ = 0;
};

}  // namespace velmoran::service
