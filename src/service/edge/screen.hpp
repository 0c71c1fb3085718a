#pragma once

// The JPEG that a client fetches of a thread's screen picture, slice by
// slice: a request at offset 0 takes the thread's newest picture into the
// connection's cache, and later requests cut their slices from that cache
// until the last slice has gone out.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/edge/connection.hpp"
#include "service/edge/edge_log.hpp"
#include "service/state/screen_store.hpp"

namespace velmoran::service::edge {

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
boost::asio::awaitable<ScreenSlice> answer_get_screen(ScreenStore& store, boost::asio::any_io_executor blocking,
                                                      SliceCache& cache, const LogSink& log, std::string thread_id,
                                                      std::uint64_t frame, std::uint64_t offset);

}  // namespace velmoran::service::edge
