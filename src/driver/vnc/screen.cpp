/*
 * Does the client's side of RFB once the handshake is over: it assembles the server's rectangles
 * into RGBA pixels, or sends pointer and key events. A capture counts the pixels still to come and
 * reads messages until none are left, starting over when the server announces a new size. That
 * size is kept in the connection, so a later click is checked against it. Everything goes through
 * the connection's one stream, and the first failed read or write ends the call with its error.
 */
#include "driver/vnc/screen.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "base/time.hpp"

namespace quv::vnc {

namespace {

constexpr std::int32_t kRaw = 0;
constexpr std::int32_t kDesktopSize = -223;
constexpr std::uint32_t kReturn = 0xFF0D;

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

// `seen` holds 0 or 1 per pixel and `remaining` is the number of zeros in it, so the two must
// change together. A 4x2 screen starts with 32 colour bytes and `remaining` 8; a 0x0 screen starts
// complete.
struct Framebuffer {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> seen;
  std::size_t remaining = 0;

  Framebuffer(std::uint16_t w, std::uint16_t h)
      : width(w), height(h), rgba(std::size_t{w} * h * 4), seen(std::size_t{w} * h), remaining(std::size_t{w} * h) {}
};

// Each message carries the state of all buttons, bit 0 being the left one, so a release is the
// same message with `buttons` 0.
VncResult<void> send_pointer(RfbStream& stream, std::uint16_t x, std::uint16_t y, std::uint8_t buttons) {
  std::array<std::uint8_t, 6> message{5, buttons};
  put_u16(&message[2], x);
  put_u16(&message[4], y);
  return stream.write_all(message);
}

VncResult<void> send_key(RfbStream& stream, std::uint32_t keysym, bool pressed) {
  std::array<std::uint8_t, 8> message{4, static_cast<std::uint8_t>(pressed ? 1 : 0), 0, 0,
                                      static_cast<std::uint8_t>(keysym >> 24), static_cast<std::uint8_t>(keysym >> 16),
                                      static_cast<std::uint8_t>(keysym >> 8), static_cast<std::uint8_t>(keysym)};
  auto sent = stream.write_all(message);
  // The key may belong to a secret. The result is held in `sent` so that the bytes are wiped after
  // a failed write too.
  wipe_bytes(message.data(), message.size());
  return sent;
}

// One Raw rectangle, row by row through one row buffer.
VncResult<void> read_raw(RfbStream& stream, Framebuffer& fb, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                         std::uint16_t h) {
  // `out` and `seen` below are written without further checks, so this must come first. On a
  // 64-pixel-wide screen x 63 with w 1 passes, and x 1 with w 64 makes 65 and fails.
  if (std::uint32_t{x} + w > fb.width || std::uint32_t{y} + h > fb.height) {
    return failed(VncError::protocol("rectangle outside the screen"));
  }
  std::vector<std::uint8_t> row(std::size_t{w} * 4);
  for (std::uint32_t r = 0; r < h; ++r) {
    if (auto ok = stream.read_exact(row); !ok) return ok;
    const std::size_t first = (std::size_t{y} + r) * fb.width + x;
    std::uint8_t* out = fb.rgba.data() + first * 4;
    std::uint8_t* seen = fb.seen.data() + first;
    const std::uint8_t* in = row.data();
    for (std::uint32_t c = 0; c < w; ++c, in += 4, out += 4) {
      // Pixels arrive as blue, green, red and an unused byte, so the outer two colours swap places
      // and alpha is set to opaque.
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
      // Subtracts 1 the first time a pixel arrives and 0 afterwards, so overlapping rectangles
      // cannot end the capture early. It has to run before `seen` is set.
      fb.remaining -= seen[c] ^ 1;
      seen[c] = 1;
    }
  }
  return {};
}

}  // namespace

VncResult<void> request_full_update(VncConnection& connection) {
  // Message type 3, incremental flag 0, origin (0, 0). An incremental request would let the server
  // leave out unchanged areas, and the capture would wait for them in vain.
  std::array<std::uint8_t, 10> message{3, 0, 0, 0, 0, 0};
  put_u16(&message[6], connection.width);
  put_u16(&message[8], connection.height);
  return connection.stream.write_all(message);
}

VncResult<Screenshot> capture_screen(VncConnection& connection, const SteadyNow& now) {
  // Set once: a change of size restarts the picture but not the clock.
  const auto deadline = now() + connection.screenshot_limit;
  RfbStream& stream = connection.stream;
  Framebuffer fb(connection.width, connection.height);
  if (auto ok = request_full_update(connection); !ok) return failed(ok.error());
  while (fb.remaining > 0) {
    if (now() > deadline) return failed(VncError::io("timed out waiting for the screenshot"));
    auto type = stream.read_u8();
    if (!type) return failed(type.error());
    switch (*type) {
      case 0: {  // FramebufferUpdate
        if (auto ok = stream.skip_bytes(1); !ok) return failed(ok.error());
        auto count = stream.read_u16();
        if (!count) return failed(count.error());
        for (std::uint32_t i = 0; i < *count; ++i) {
          std::array<std::uint8_t, 12> header{};
          if (auto ok = stream.read_exact(header); !ok) return failed(ok.error());
          auto u16 = [&](int at) { return static_cast<std::uint16_t>(header[at] << 8 | header[at + 1]); };
          // The encoding is signed: FF FF FF 21 is -223, a DesktopSize.
          const auto encoding = static_cast<std::int32_t>(std::uint32_t{header[8]} << 24 | std::uint32_t{header[9]} << 16 |
                                                          std::uint32_t{header[10]} << 8 | header[11]);
          if (encoding == kDesktopSize) {
            // Checked before the new size is stored or any memory is taken for it.
            if (auto too_large = oversized_screen(u16(4), u16(6))) return failed(std::move(*too_large));
            connection.width = u16(4);
            connection.height = u16(6);
            fb = Framebuffer(connection.width, connection.height);
            // The earlier request covered the old size. Rectangles left in this message are read
            // next, against the new size.
            if (auto ok = request_full_update(connection); !ok) return failed(ok.error());
            continue;
          }
          // The length of an unknown encoding's data is unknown too, so the next message could not
          // be found.
          if (encoding != kRaw) return failed(VncError::protocol(fmt::format("unrequested encoding {}", encoding)));
          if (auto ok = read_raw(stream, fb, u16(0), u16(2), u16(4), u16(6)); !ok) return failed(ok.error());
        }
        break;
      }
      case 1: {  // SetColourMapEntries
        if (auto ok = stream.skip_bytes(3); !ok) return failed(ok.error());
        auto colours = stream.read_u16();
        if (!colours) return failed(colours.error());
        if (auto ok = stream.skip_bytes(std::uint64_t{*colours} * 6); !ok) return failed(ok.error());
        break;
      }
      case 2: break;  // Bell
      case 3: {       // ServerCutText
        if (auto ok = stream.skip_bytes(3); !ok) return failed(ok.error());
        auto length = stream.read_u32();
        if (!length) return failed(length.error());
        if (auto ok = stream.skip_bytes(*length); !ok) return failed(ok.error());
        break;
      }
      default: return failed(VncError::protocol(fmt::format("unknown server message {}", *type)));
    }
  }
  return Screenshot{fb.width, fb.height, std::move(fb.rgba)};
}

VncResult<void> click_at(VncConnection& connection, std::uint16_t x, std::uint16_t y) {
  if (x >= connection.width || y >= connection.height) {
    return failed(VncError::protocol(
        fmt::format("({}, {}) is outside the {}x{} screen", x, y, connection.width, connection.height)));
  }
  if (auto ok = send_pointer(connection.stream, x, y, 0); !ok) return ok;
  velmoran::time::pause(std::chrono::milliseconds(100));
  if (auto ok = send_pointer(connection.stream, x, y, 1); !ok) return ok;
  return send_pointer(connection.stream, x, y, 0);
}

// Latin-1 characters are their own keysyms; later ones get 0x1000000 added, so U+20AC becomes
// 0x10020AC.
std::uint32_t keysym_for(char32_t c) {
  if (c == U'\t') return 0xFF09;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  if (c <= 0xFF) return c;
  return 0x1000000 + c;
}

VncResult<void> type_line(VncConnection& connection, std::string_view text) {
  std::vector<std::uint32_t> keysyms;
  // A character takes at least one byte, so this fits all keys and Return. Growing the vector
  // would leave an unwiped copy of the text behind.
  keysyms.reserve(text.size() + 1);
  // Declared after `keysyms`, so it is destroyed first, while the memory still exists, on every
  // way out.
  struct Wipe {
    std::vector<std::uint32_t>& keys;
    ~Wipe() { wipe_bytes(keys.data(), keys.capacity() * sizeof(std::uint32_t)); }
  } wipe{keysyms};
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t keysym = keysym_for(velmoran::text::next_code_point(text, i));
    if (keysym == 0) return failed(VncError::protocol("the text has a control character"));
    keysyms.push_back(keysym);
  }
  keysyms.push_back(kReturn);
  // Starts only when the whole text has been converted. A failed write stops here, with the
  // earlier keys already sent.
  for (std::uint32_t keysym : keysyms) {
    if (auto ok = send_key(connection.stream, keysym, true); !ok) return ok;
    if (auto ok = send_key(connection.stream, keysym, false); !ok) return ok;
  }
  return {};
}

}  // namespace quv::vnc
