/*
 * Packs a CursorTheme into the binary artifact and reads one back. Reading runs the header checks,
 * then decompress, then payload, whose nested helpers take values in turn from one shared Reader
 * position, and ends in validate_cursor_theme; the first failure is returned as an error. Writing
 * puts the fields through Writer in the same order, then sets the header in front of the
 * compressed bytes. The encoding holds no field names or offsets, so the two halves work only
 * while their order and widths agree.
 */
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "base/text.hpp"
#include "driver/cursor/theme/theme.hpp"

namespace quv::cursor::theme {

namespace {

using velmoran::Error;
using velmoran::fail;
using velmoran::Result;

constexpr std::string_view kMagic = "QUVTHEM3";
constexpr std::string_view kRetiredMagic = "QUVTHEM2";
constexpr std::uint16_t kFormatVersion = 3;
// Ceiling on what a declared count or length may reserve by itself. Larger data still loads: the
// vectors grow past it as elements arrive.
constexpr std::size_t kPreallocateBytes = 1 << 20;

// ---- payload decoding ----

class Reader {
 public:
  // Borrows the bytes, so their buffer must outlive the Reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Cannot wrap below zero: every read checks the space left before it moves pos_, so pos_ stays
  // at or below the size.
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

  Result<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return fail("the payload ends early");
    return bytes_[pos_++];
  }

  // LEB128 of at most `max_bytes`, whose last byte may hold at most `last_max`.
  Result<std::uint64_t> varint(int max_bytes, std::uint8_t last_max) {
    // Seven bits a byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. Padded forms
    // are accepted too, so 0x80 0x00 reads as 0.
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      // Tested before the bits are merged, so the last byte cannot carry any past the target
      // width. A set continuation bit makes the byte at least 0x80, above the limits used here, so
      // a longer run is refused at this point as well.
      if (i == max_bytes - 1 && *b > last_max) return fail("an integer is too long");
      v |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
      if (!(*b & 0x80)) return v;
    }
    return fail("an integer is too long");
  }
  // Three bytes hold 7 + 7 + 2 bits, hence a last byte of at most 3. That keeps the value within
  // 65535, so the narrowing cast loses nothing.
  Result<std::uint16_t> u16() {
    auto v = varint(3, 3);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint16_t>(*v);
  }
  // Nine bytes give 63 bits and the tenth may add one more, which covers the full 64-bit range.
  Result<std::uint64_t> count() { return varint(10, 1); }

  Result<bool> flag(std::string_view what) {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return fail("a " + std::string(what) + " byte is neither 0 nor 1");
    return *b == 1;
  }

  // Built byte by byte, lowest first, so the host's byte order does not matter: 00 00 80 3F is
  // 1.0. NaN and infinity decode without complaint and are left to validate_cursor_theme.
  Result<float> f32() {
    if (remaining() < 4) return fail("the payload ends early");
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return std::bit_cast<float>(bits);
  }

  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> raw() {
    if (remaining() < N) return fail("the payload ends early");
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return out;
  }

  Result<std::string> text() {
    auto n = count();
    if (!n) return std::unexpected(n.error());
    // Compared as 64-bit values before the casts and the move of pos_, so a huge length can
    // neither be truncated nor overflow the position.
    if (*n > remaining()) return fail("the payload ends early");
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    if (!velmoran::text::is_valid_utf8(s)) return fail("a string is not valid UTF-8");
    return s;
  }

  // Room for `n` elements only when the bytes left could hold them, and
  // never more than a mebibyte on the strength of a declared count.
  template <class T>
  void reserve(std::vector<T>& v, std::uint64_t n) const {
    // Each element takes at least one byte in the encoding, so a larger count cannot be met.
    // Nothing is reserved for it, and the caller's loop fails when the bytes run out.
    if (n > remaining()) return;
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kPreallocateBytes / sizeof(T))));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Expands to several statements, one of them a return, so it must stand inside braces and in a
// function returning a Result. On success `var` holds the moved-out value, and `var_result` also
// takes up a name in that scope.
#define TRY(var, expr)                                   \
  auto var##_result = (expr);                            \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

Result<Point> point(Reader& r) {
  TRY(x, r.f32());
  TRY(y, r.f32());
  return Point{x, y};
}

Result<std::vector<Point>> points(Reader& r) {
  TRY(n, r.count());
  std::vector<Point> out;
  r.reserve(out, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    TRY(p, point(r));
    out.push_back(p);
  }
  return out;
}

Result<VectorShape> shape(Reader& r) {
  // The tag is a varint of up to 32 bits (4 * 7 + 4). Its values are the alternatives' positions
  // in VectorShape, since write_command stores index().
  TRY(tag, r.varint(5, 15));
  if (tag == 0) {
    PathShape p;
    // Each list has its own count. Tangent lists of another length than the vertices decode here
    // and are refused later by validate_cursor_theme.
    TRY(vertices, points(r));
    TRY(in, points(r));
    TRY(out, points(r));
    TRY(closed, r.flag("bool"));
    p.vertices = std::move(vertices), p.in_tangents = std::move(in), p.out_tangents = std::move(out);
    p.closed = closed;
    return p;
  }
  if (tag == 1) {
    TRY(center, point(r));
    TRY(size, point(r));
    return EllipseShape{center, size};
  }
  if (tag == 2) {
    TRY(center, point(r));
    TRY(size, point(r));
    TRY(radius, r.f32());
    return RectangleShape{center, size, radius};
  }
  return fail("unknown shape tag " + std::to_string(tag));
}

Result<VectorCommand> command(Reader& r) {
  VectorCommand c;
  TRY(n, r.count());
  r.reserve(c.shapes, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    TRY(s, shape(r));
    c.shapes.push_back(std::move(s));
  }
  TRY(anchor, point(r));
  TRY(position, point(r));
  TRY(scale, point(r));
  TRY(rotation, r.f32());
  TRY(opacity, r.f32());
  c.anchor = anchor, c.position = position, c.scale = scale, c.rotation = rotation, c.opacity = opacity;
  // An optional value is a 0 or 1 byte, followed by the value only after a 1. After a 0 the field
  // stays empty and the next byte belongs to the next field.
  TRY(has_fill, r.flag("option"));
  if (has_fill) {
    TRY(fill, r.raw<4>());
    c.fill = fill;
  }
  TRY(has_stroke, r.flag("option"));
  if (has_stroke) {
    TRY(colour, r.raw<4>());
    TRY(width, r.f32());
    TRY(cap, r.byte());
    TRY(join, r.byte());
    c.stroke = ThemeStroke{colour, width, cap, join};
  }
  return c;
}

Result<ThemeAnimation> animation(Reader& r) {
  ThemeAnimation a;
  TRY(still, r.u16());
  a.still_frame = still;
  TRY(frames, r.count());
  r.reserve(a.frames, frames);
  for (std::uint64_t f = 0; f < frames; ++f) {
    TRY(commands, r.count());
    ThemeFrame frame;
    r.reserve(frame, commands);
    for (std::uint64_t i = 0; i < commands; ++i) {
      TRY(c, command(r));
      frame.push_back(std::move(c));
    }
    a.frames.push_back(std::move(frame));
  }
  return a;
}

Result<CursorTheme> payload(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  CursorTheme t;
  // Strings are told apart by position alone, so this order must match the list in
  // write_theme_artifact.
  for (std::string* field : {&t.id, &t.name, &t.version, &t.author, &t.license, &t.profile}) {
    TRY(s, r.text());
    *field = std::move(s);
  }
  TRY(hash, r.raw<32>());
  t.source_hash = hash;
  TRY(hx, r.u16());
  TRY(hy, r.u16());
  t.hotspot_x = hx, t.hotspot_y = hy;
  TRY(entries, r.count());
  for (std::uint64_t i = 0; i < entries; ++i) {
    TRY(name, r.text());
    TRY(a, animation(r));
    t.animations.insert_or_assign(std::move(name), std::move(a));  // a later entry wins
  }
  return t;  // bytes after the map are ignored
}

#undef TRY

// At most one byte past the limit, so an over-long stream shows as a length
// mismatch rather than an unbounded read.
Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input, std::size_t declared) {
  // Owns the decoder, so each return below frees it.
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) {
    return std::unexpected(Error("the decoder could not be created").context("open cursor-theme payload"));
  }
  constexpr std::size_t kCap = kMaxDecodedBytes + 1;
  std::vector<std::uint8_t> out;
  // The declared length comes from the header and is not yet confirmed, so it reserves a mebibyte
  // at most.
  out.reserve(std::min(declared, kPreallocateBytes));
  // An empty body decodes to nothing. The caller then compares zero with the declared length.
  if (input.empty()) return out;
  std::vector<std::uint8_t> chunk(64 * 1024);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t hint = 0;
  while (out.size() < kCap) {
    // The output window shrinks near the cap, so `out` can reach kCap but not pass it.
    ZSTD_outBuffer ob{chunk.data(), std::min(chunk.size(), kCap - out.size()), 0};
    const std::size_t before = in.pos;
    hint = ZSTD_decompressStream(stream.get(), &ob, &in);
    if (ZSTD_isError(hint)) {
      return std::unexpected(Error(ZSTD_getErrorName(hint)).context("decode cursor-theme payload"));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(ob.pos));
    // Done at the end of a frame with all input read; stuck mid-frame when
    // a call takes and gives nothing.
    if ((hint == 0 && in.pos == in.size) || (ob.pos == 0 && in.pos == before)) break;
  }
  // `hint` is zero only once a frame is complete, so any other value here means the input was cut
  // short. At the cap the frame may rightly be unfinished; that case is left to the caller's
  // length check.
  if (out.size() < kCap && hint != 0) {
    return std::unexpected(Error("the input ends inside a frame").context("decode cursor-theme payload"));
  }
  return out;
}

// ---- payload encoding ----

class Writer {
 public:
  void byte(std::uint8_t b) { out_.push_back(b); }
  // The loop body runs before the test, so zero still writes one byte. 300 writes 0xAC, its low
  // seven bits with the continuation bit, then 0x02.
  void varint(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      out_.push_back(b);
    } while (v);
  }
  void f32(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) {
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void point(Point p) { f32(p.x), f32(p.y); }
  void points(const std::vector<Point>& ps) {
    varint(ps.size());
    for (const Point& p : ps) point(p);
  }
  // Refers to the Writer's own buffer, so it is valid only while the Writer lives.
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

void write_command(Writer& w, const VectorCommand& c) {
  w.varint(c.shapes.size());
  for (const VectorShape& s : c.shapes) {
    // The variant index is the stored tag, so reordering the alternatives of VectorShape would
    // change the format.
    w.varint(s.index());
    if (const auto* p = std::get_if<PathShape>(&s)) {
      w.points(p->vertices), w.points(p->in_tangents), w.points(p->out_tangents);
      w.byte(p->closed ? 1 : 0);
    } else if (const auto* e = std::get_if<EllipseShape>(&s)) {
      w.point(e->center), w.point(e->size);
    } else {
      const auto& r = std::get<RectangleShape>(s);
      w.point(r.center), w.point(r.size), w.f32(r.radius);
    }
  }
  w.point(c.anchor), w.point(c.position), w.point(c.scale);
  w.f32(c.rotation), w.f32(c.opacity);
  w.byte(c.fill ? 1 : 0);
  if (c.fill) w.raw(*c.fill);
  w.byte(c.stroke ? 1 : 0);
  if (c.stroke) {
    w.raw(c.stroke->colour);
    w.f32(c.stroke->width);
    w.byte(c.stroke->cap), w.byte(c.stroke->join);
  }
}

// Lowest byte first, and bytes of `v` beyond the requested number are dropped: (3, 2) appends 03
// 00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<std::shared_ptr<const CursorTheme>> read_theme_artifact(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const auto starts_with = [&](std::string_view magic) {
    return n >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
  };
  // Both magics are eight bytes, so anything shorter cannot carry one.
  if (n <= 7) return fail("not a Quv cursor-theme artifact");
  // Tested ahead of the full header length, so even an eight-byte remnant with the retired magic
  // gets the advice to rebuild.
  if (starts_with(kRetiredMagic)) {
    return fail("cursor-theme artifact targets the retired v1 contract; rebuild the source as quv.cursor-theme/2");
  }
  if (n < kHeaderBytes || !starts_with(kMagic)) return fail("not a Quv cursor-theme artifact");
  if (n > kMaxArtifactBytes) return fail("cursor-theme artifact exceeds the compressed size limit");
  // Header layout: magic at 0 to 7, version at 8, decoded length at 10, source hash at 14 to 45,
  // then the zstd data. The length test above makes these fixed offsets valid.
  const std::uint16_t version = static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8));
  if (version != kFormatVersion) return fail("unsupported cursor-theme artifact version " + std::to_string(version));
  std::uint32_t declared = 0;
  for (int i = 0; i < 4; ++i) declared |= static_cast<std::uint32_t>(bytes[10 + i]) << (8 * i);
  // Refuses an oversized claim before any decoding work is done.
  if (declared > kMaxDecodedBytes) return fail("cursor-theme artifact exceeds the decoded size limit");

  auto decoded = decompress(bytes.subspan(kHeaderBytes), declared);
  if (!decoded) return std::unexpected(decoded.error());
  // Also catches a stream stopped at kCap: that is one byte more than the largest declared length
  // let through above.
  if (decoded->size() != declared) return fail("cursor-theme decoded length does not match its header");
  auto theme = payload(*decoded);
  if (!theme) return std::unexpected(std::move(theme.error()).context("parse cursor-theme payload"));
  // The hash is held both in the header and in the payload; this compares the two copies and
  // computes no digest.
  if (!std::equal(theme->source_hash.begin(), theme->source_hash.end(), bytes.begin() + 14)) {
    return fail("cursor-theme source hash does not match its header");
  }
  // Only the full profile is held to the whole action vocabulary; for other profiles `full` is
  // false.
  if (auto fault = validate_cursor_theme(*theme, theme->profile == kFullProfile)) return fail(std::move(*fault));
  return std::make_shared<const CursorTheme>(std::move(*theme));
}

// Does no validation and checks no size limit, so a theme that breaks a rule is still packed;
// main.cpp reads the result back to find that out. The map is walked in key order, which makes the
// payload bytes the same for equal themes.
std::vector<std::uint8_t> write_theme_artifact(const CursorTheme& t) {
  Writer w;
  for (const std::string* field : {&t.id, &t.name, &t.version, &t.author, &t.license, &t.profile}) w.text(*field);
  w.raw(t.source_hash);
  w.varint(t.hotspot_x), w.varint(t.hotspot_y);
  w.varint(t.animations.size());
  for (const auto& [name, a] : t.animations) {
    w.text(name);
    w.varint(a.still_frame);
    w.varint(a.frames.size());
    for (const ThemeFrame& frame : a.frames) {
      w.varint(frame.size());
      for (const VectorCommand& c : frame) write_command(w, c);
    }
  }
  const auto& payload_bytes = w.bytes();
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  put_le(out, kFormatVersion, 2);
  put_le(out, payload_bytes.size(), 4);
  out.insert(out.end(), t.source_hash.begin(), t.source_hash.end());
  // Sized to zstd's worst case, then cut to the bytes really written. If compression fails the
  // body is left empty, and the reader refuses the result because the declared length is not zero.
  std::vector<std::uint8_t> compressed(ZSTD_compressBound(payload_bytes.size()));
  const std::size_t size =
      ZSTD_compress(compressed.data(), compressed.size(), payload_bytes.data(), payload_bytes.size(), 19);
  compressed.resize(ZSTD_isError(size) ? 0 : size);
  out.insert(out.end(), compressed.begin(), compressed.end());
  return out;
}

}  // namespace quv::cursor::theme
