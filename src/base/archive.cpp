/*
 * Unpacks gzip data and lists the entries of a tar archive, both in memory and both under limits
 * the caller sets. gunzip gives the unpacked bytes as one string, the form read_tar then walks in
 * 512-byte blocks: a header, its data, and padding. Extended headers change the path or size of
 * the entry after them and are not listed themselves. Paths come out as the archive gives them,
 * not normalized.
 */
#include "base/archive.hpp"

#include <zlib.h>

#include <charconv>
#include <optional>

namespace velmoran::archive {

Result<std::string> gunzip(std::string_view bytes, std::size_t max_bytes) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib accept only the gzip wrapper, not a bare zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("could not start the gzip reader");
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return fail("the archive is not valid gzip data");
    }
    const std::size_t got = sizeof buf - z.avail_out;
    // Checked before the append, so out never grows past max_bytes, however far a small input
    // expands.
    if (out.size() + got > max_bytes) {
      inflateEnd(&z);
      return fail("the archive unpacks to more than " + std::to_string(max_bytes >> 20) + " MiB");
    }
    out.append(buf, got);
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return fail("the gzip data ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

namespace {

// Reads a tar number field: leading spaces, octal digits, then nothing but spaces or NULs.
// "0000644" and a NUL give 420, a blank field gives 0, and a digit 8 or 9 gives no value.
std::optional<std::uint64_t> octal(std::string_view field) {
  std::size_t b = 0;
  while (b < field.size() && field[b] == ' ') ++b;
  std::size_t e = b;
  while (e < field.size() && field[e] >= '0' && field[e] <= '7') ++e;
  for (std::size_t k = e; k < field.size(); ++k) {
    if (field[k] != ' ' && field[k] != '\0') return std::nullopt;
  }
  if (e == b) return 0;
  std::uint64_t v = 0;
  if (std::from_chars(field.data() + b, field.data() + e, v, 8).ec != std::errc()) return std::nullopt;
  return v;
}

// A name that fills its field has no NUL; find then returns npos and the whole field is kept.
std::string_view cstr(std::string_view field) { return field.substr(0, field.find('\0')); }

}  // namespace

Result<std::vector<TarEntry>> read_tar(std::string_view bytes, std::size_t max_entries) {
  std::vector<TarEntry> out;
  std::size_t at = 0;
  std::optional<std::string> pax_path;
  std::optional<std::uint64_t> pax_size;
  while (true) {
    if (at + 512 > bytes.size()) return fail("the tar archive ends early");
    const std::string_view h = bytes.substr(at, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;  // the end blocks
    const auto sum = octal(h.substr(148, 8));
    std::uint64_t computed = 0;
    for (std::size_t k = 0; k < 512; ++k) {
      // The sum is taken as if the checksum field itself held eight spaces, 32 each.
      computed += (k >= 148 && k < 156) ? 32u : static_cast<unsigned char>(h[k]);
    }
    if (!sum || *sum != computed) return fail("a tar header's checksum does not match");
    auto size = octal(h.substr(124, 12));
    const auto mode = octal(h.substr(100, 8));
    if (!size || !mode) return fail("a tar header holds a bad number");
    // The extended size wins over the header's, and has to be in place before data is cut and at
    // moves on.
    if (pax_size) size = pax_size;
    const char type = h[156];
    at += 512;
    // Compared with what is left instead of being added to at, so a huge size can't overflow the
    // sum.
    if (*size > bytes.size() - at) return fail("the tar archive ends early");
    const std::string_view data = bytes.substr(at, *size);
    // Data is padded to whole blocks: a size of 513 moves on by 1024, and 0 by nothing.
    at += (*size + 511) / 512 * 512;
    if (type == 'x') {
      // Records "<length> <key>=<value>\n".
      std::string_view rest = data;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        std::size_t len = 0;
        if (space == std::string_view::npos ||
            std::from_chars(rest.data(), rest.data() + space, len).ec != std::errc() || len <= space || len > rest.size()) {
          return fail("a pax header record is malformed");
        }
        // len counts the whole record, its own digits and the newline included. For "12 path=a/b"
        // and a newline, len is 12 and space is 2, which leaves the 8 characters "path=a/b".
        const std::string_view record = rest.substr(space + 1, len - space - 2);
        const auto eq = record.find('=');
        if (eq != std::string_view::npos) {
          const auto key = record.substr(0, eq), value = record.substr(eq + 1);
          if (key == "path") pax_path = std::string(value);
          if (key == "size") {
            std::uint64_t v = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), v).ec != std::errc()) {
              return fail("a pax size is not a number");
            }
            pax_size = v;
          }
        }
        rest.remove_prefix(len);
      }
      continue;
    }
    if (type == 'g') continue;
    // Extended headers have already been passed over, so only listed entries count towards the
    // limit.
    if (out.size() >= max_entries) return fail("the archive holds more than " + std::to_string(max_entries) + " entries");
    TarEntry e;
    if (pax_path) {
      e.path = *pax_path;
    } else {
      const auto prefix = cstr(h.substr(345, 155));
      e.path = prefix.empty() ? std::string(cstr(h.substr(0, 100))) : std::string(prefix) + "/" + std::string(cstr(h.substr(0, 100)));
    }
    // Extended values serve one entry; without the reset, the next one would take the same path
    // and size.
    pax_path.reset();
    pax_size.reset();
    e.mode = static_cast<std::uint32_t>(*mode);
    switch (type) {
      case '0':
      case '\0':
      case '7': e.kind = TarEntry::Kind::file; break;
      case '5': e.kind = TarEntry::Kind::directory; break;
      case '2': e.kind = TarEntry::Kind::symlink; break;
      case '1': e.kind = TarEntry::Kind::hard_link; break;
      default: e.kind = TarEntry::Kind::other; break;
    }
    e.data = data;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velmoran::archive
