#pragma once

// The latest picture of each thread's screen, and the JPEG that a client
// fetches of it in slices.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "service/edge/edge_log.hpp"
#include "service/edge/connection.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velmoran::service::edge {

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
    SharedText base64;  // the JPEG's base64 text, once it has been made
  };
  [[nodiscard]] std::optional<Latest> latest(const std::string& thread) const;
  // Keeps the JPEG text with the picture it was made of, if that is still the thread's.
  void keep_text(const std::string& thread, std::uint64_t frame, SharedText base64);

 private:
  struct Entry {
    Picture picture;
    std::uint64_t frame = 0;
    SharedText base64;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t counter_ = 0;
};

inline constexpr std::size_t kScreenJpegLimit = 98'304;
inline constexpr std::size_t kScreenSliceChars = 16'384;

// Decodes a picture (any format the decoder knows, told by its content) and
// encodes it as a JPEG of at most 96 KiB where the size ladder allows. Slow:
// run it on the blocking pool.
Result<std::vector<std::uint8_t>> screen_jpeg(std::span<const std::uint8_t> picture);

// What one connection holds between the slices of a picture.
struct SliceCache {
  struct Held {
    std::string thread_id;
    SharedText text;
    std::uint64_t frame;
  };
  std::mutex mutex;
  std::optional<Held> held;
};

struct ScreenSlice {
  std::string thread_id;
  std::uint64_t frame = 0;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::string data;
};

// Answers one get_screen of a connection: a slice of the thread's newest
// picture, or the empty slice when there is none to give.
boost::asio::awaitable<ScreenSlice> answer_get_screen(ScreenStore& store, boost::asio::thread_pool& pool,
                                                      SliceCache& cache, const LogSink& log,
                                                      std::string thread_id, std::uint64_t frame,
                                                      std::uint64_t offset);


}  // namespace velmoran::service::edge
