#pragma once

// The client's TCP stream: blocking exact reads and whole writes straight on
// the socket, bounded by its 30-second time-outs, each failure a VncError.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/proc.hpp"
#include "driver/vnc/error.hpp"

namespace quv::vnc {

inline constexpr int kSocketTimeoutSeconds = 30;

class RfbStream {
 public:
  explicit RfbStream(velmoran::proc::Fd socket) : socket_(std::move(socket)) {}

  // Reads exactly out.size() bytes; a stream that ends first gives
  // "VNC connection failed: failed to fill whole buffer".
  VncResult<void> read_exact(std::span<std::uint8_t> out);
  VncResult<std::uint8_t> read_u8();
  VncResult<std::uint16_t> read_u16();
  VncResult<std::uint32_t> read_u32();
  // A length-prefixed reason: its first 4096 bytes at most (the rest stays
  // unread), fewer when the stream ends; invalid UTF-8 becomes U+FFFD.
  VncResult<std::string> read_reason();
  // Discards `count` bytes through a small buffer, whatever the count; a
  // stream that ends first gives "the VNC server closed the connection".
  VncResult<void> skip_bytes(std::uint64_t count);
  VncResult<void> write_all(std::span<const std::uint8_t> bytes);

  [[nodiscard]] int fd() const { return socket_.get(); }

 private:
  // Bytes read into `out` before the stream ended (all of them unless it did).
  VncResult<std::size_t> read_some_exact(std::span<std::uint8_t> out);
  velmoran::proc::Fd socket_;
};

// The first address of `host`, connected within 30 seconds, with 30-second
// read and write time-outs and no small-packet coalescing.
VncResult<RfbStream> connect_tcp(const std::string& host, std::uint16_t port);

}  // namespace quv::vnc
