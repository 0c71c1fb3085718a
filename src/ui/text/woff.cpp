/*
 * Unpacks a WOFF 1.0 file into one sfnt string in two passes over the table directory. The first
 * checks each entry against the input and adds up the padded table sizes; the output is then
 * allocated once, and the second pass writes the table records and data. The second pass copies
 * without checks of its own, so it relies on the limits the first has set.
 */
#include "ui/text/woff.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace velmoran::ui::text {
namespace {

constexpr std::size_t kHeaderSize = 44;
constexpr std::size_t kEntrySize = 20;
// Far above any real face; keeps a hostile file from asking for gigabytes.
constexpr std::uint64_t kMaxSfntSize = 64u << 20;

std::uint32_t read32(std::span<const unsigned char> b, std::size_t at) {
  // The casts keep the shifts unsigned; a byte promoted to int would reach the sign bit at << 24.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t read16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v >> 24);
  out[at + 1] = static_cast<char>(v >> 16);
  out[at + 2] = static_cast<char>(v >> 8);
  out[at + 3] = static_cast<char>(v);
}
void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v);
}
std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

bool is_woff(std::span<const unsigned char> bytes) {
  return bytes.size() >= 4 && read32(bytes, 0) == 0x774F4646;  // "wOFF"
}

Result<std::string> decode_woff(std::span<const unsigned char> bytes) {
  if (bytes.size() < kHeaderSize || !is_woff(bytes)) return fail("the font is not a WOFF file");
  if (read32(bytes, 8) != bytes.size()) return fail("the WOFF file is cut short or has bytes past its end");
  const std::uint16_t tables = read16(bytes, 12);
  if (tables == 0 || kHeaderSize + std::size_t{tables} * kEntrySize > bytes.size()) {
    return fail("the WOFF file's table directory does not fit in it");
  }

  struct Entry {
    std::uint32_t tag, offset, comp_length, orig_length, checksum;
  };
  std::vector<Entry> entries(tables);
  std::uint64_t total = 12 + std::uint64_t{tables} * 16;
  for (std::size_t i = 0; i < tables; ++i) {
    std::size_t at = kHeaderSize + i * kEntrySize;
    Entry& e = entries[i];
    e = {read32(bytes, at), read32(bytes, at + 4), read32(bytes, at + 8), read32(bytes, at + 12),
         read32(bytes, at + 16)};
    // Added in 64 bits, as a 32-bit sum could wrap round to a small number and pass.
    if (std::uint64_t{e.offset} + e.comp_length > bytes.size() || e.comp_length > e.orig_length) {
      return fail("a table of the WOFF file lies outside it");
    }
    total += pad4(e.orig_length);
    if (total > kMaxSfntSize) return fail("the WOFF file's font is too large");
  }

  // Zero-filled, so the padding between tables needs no writing.
  std::string out(total, '\0');
  put32(out, 0, read32(bytes, 4));  // the flavor: TrueType or CFF
  put16(out, 4, tables);
  // The sfnt header's binary search fields: 10 tables give pow2 8, so 128, 3 and 160 - 128 = 32.
  const auto pow2 = std::bit_floor(tables);
  put16(out, 6, static_cast<std::uint16_t>(pow2 * 16));
  put16(out, 8, static_cast<std::uint16_t>(std::countr_zero(pow2)));
  put16(out, 10, static_cast<std::uint16_t>(tables * 16 - pow2 * 16));
  std::size_t data = 12 + std::size_t{tables} * 16;
  for (std::size_t i = 0; i < tables; ++i) {
    const Entry& e = entries[i];
    std::size_t record = 12 + i * 16;
    put32(out, record, e.tag);
    put32(out, record + 4, e.checksum);
    put32(out, record + 8, static_cast<std::uint32_t>(data));
    put32(out, record + 12, e.orig_length);
    const unsigned char* src = bytes.data() + e.offset;
    // Equal lengths mark a table stored uncompressed.
    if (e.comp_length == e.orig_length) {
      std::copy_n(src, e.orig_length, out.begin() + static_cast<std::ptrdiff_t>(data));
    } else {
      // Going in, got is the room in the table's slot; coming out, the bytes written. A stream
      // that ends early still returns Z_OK, hence the second test.
      uLongf got = e.orig_length;
      if (uncompress(reinterpret_cast<Bytef*>(out.data() + data), &got, src, e.comp_length) != Z_OK ||
          got != e.orig_length) {
        return fail("a table of the WOFF file does not decompress");
      }
    }
    // The same rounding as in total, so the last table's padding ends exactly at the end of out.
    data += pad4(e.orig_length);
  }
  return out;
}

}  // namespace velmoran::ui::text
