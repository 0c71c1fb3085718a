/*
 * Unpacks gzip data and walks tar archives in two ways: over bytes already in memory, and as a
 * stream pulled from a descriptor or a callback. The in-memory walk hands back views into the
 * caller's bytes, so those bytes must outlive the entries. Both walks move in 512-byte blocks,
 * check a header's checksum before using its numbers, and apply what an extending header says to
 * the entry behind it. In the stream, asking for the next header first discards whatever the
 * current entry left unread, so an entry's content must be read before moving on.
 */
#include "base/archive/archive.hpp"

#include <zlib.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace velmoran::archive {

// Output passes through a fixed buffer and the limit is tested before each piece is appended, so
// `out` never grows past `max_bytes`; exactly `max_bytes` still passes. Each return after the
// start calls inflateEnd first, which frees zlib's own state.
Result<std::string> gunzip(std::string_view bytes, std::size_t max_bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect the gzip wrapper and refuse a raw deflate or
  // zlib stream.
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
    if (out.size() + got > max_bytes) {
      inflateEnd(&z);
      return fail("the archive unpacks to more than " + std::to_string(max_bytes >> 20) + " MiB");
    }
    out.append(buf, got);
    // The last input was used up without output or an end marker, so the stream was cut. A cut can
    // also surface as the error above, when inflate is called again with nothing left to consume
    // and answers Z_BUF_ERROR.
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return fail("the gzip data ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

namespace {

// Takes leading spaces, octal digits, then only spaces or NULs. "0000644" with its NUL gives 420,
// a blank field gives 0, and "12x" gives none.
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
  // Fails only when the digits need more than 64 bits; the 12 digits of a size field reach 36 at
  // most.
  if (std::from_chars(field.data() + b, field.data() + e, v, 8).ec != std::errc()) return std::nullopt;
  return v;
}

// A field filled to its full width has no NUL: find gives npos and substr then keeps all of it.
std::string_view cstr(std::string_view field) { return field.substr(0, field.find('\0')); }

}  // namespace

// Values from an 'x' header wait in pax_path and pax_size until the next reported entry takes
// them. The walk succeeds only on reaching an all-zero block; running out of bytes before one is
// an error.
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
      // The sum counts its own eight bytes as spaces, because it was taken before they were filled
      // in. The cast matters for names outside ASCII: as a signed char, 0xC3 would add -61 instead
      // of 195.
      computed += (k >= 148 && k < 156) ? 32u : static_cast<unsigned char>(h[k]);
    }
    if (!sum || *sum != computed) return fail("a tar header's checksum does not match");
    auto size = octal(h.substr(124, 12));
    const auto mode = octal(h.substr(100, 8));
    if (!size || !mode) return fail("a tar header holds a bad number");
    // The replacement comes before the bounds check below, so a pax size is held to the same limit
    // as the header's own.
    if (pax_size) size = pax_size;
    const char type = h[156];
    at += 512;
    // The loop's first test covered this header, so `at` is within the bytes and the subtraction
    // cannot wrap. Comparing with what remains, rather than adding to `at`, keeps a huge size from
    // overflowing and bounds the rounding below.
    if (*size > bytes.size() - at) return fail("the tar archive ends early");
    const std::string_view data = bytes.substr(at, *size);
    // Content fills whole blocks: 0 bytes step 0, 5 step 512, and 513 step 1024. If the last
    // padding is absent, `at` lands past the end and the next pass reports it.
    at += (*size + 511) / 512 * 512;
    if (type == 'x') {
      // Records "<length> <key>=<value>\n".
      std::string_view rest = data;
      // A record's length counts the entire record, its own digits and newline included, so it is
      // also the step to the next one.
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        std::size_t len = 0;
        if (space == std::string_view::npos ||
            std::from_chars(rest.data(), rest.data() + space, len).ec != std::errc() || len <= space || len > rest.size()) {
          return fail("a pax header record is malformed");
        }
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
    // A global header's content has been stepped over already; its values are not applied to any
    // entry.
    if (type == 'g') continue;
    // Tested after the extending headers have been passed, so they do not count towards the limit.
    if (out.size() >= max_entries) return fail("the archive holds more than " + std::to_string(max_entries) + " entries");
    TarEntry e;
    if (pax_path) {
      e.path = *pax_path;
    } else {
      const auto prefix = cstr(h.substr(345, 155));
      // The prefix field holds the leading directories of a long path: prefix "top" and name
      // "a.md" give "top/a.md".
      e.path = prefix.empty() ? std::string(cstr(h.substr(0, 100))) : std::string(prefix) + "/" + std::string(cstr(h.substr(0, 100)));
    }
    // These values belong to one entry; kept, they would give the next one the same path and size.
    pax_path.reset();
    pax_size.reset();
    e.mode = static_cast<std::uint32_t>(*mode);
    switch (type) {
      // A NUL flag is how old archives mark a regular file, and '7' is a contiguous file, read
      // here as an ordinary one.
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

// ---- streaming ----

struct GzipReader::State {
  // Borrowed: the destructor does not close it.
  int fd;
  z_stream z{};
  // Whether inflateInit2 succeeded. Without it, read() fails and the destructor must not call
  // inflateEnd.
  bool ready = false;
  bool ended = false;
  // z.next_in points into this buffer between calls, since one read() may leave input for the
  // next.
  std::vector<unsigned char> in = std::vector<unsigned char>(65536);
};

GzipReader::GzipReader(int fd) : state_(new State{fd}) {
  state_->ready = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::~GzipReader() {
  if (state_->ready) inflateEnd(&state_->z);
  delete state_;
}

// Returns as soon as some output exists, and keeps feeding input until then: zlib can consume a
// gzip header and produce nothing, and a 0 here would tell the caller the member had ended.
Result<std::size_t> GzipReader::read(char* out, std::size_t size) {
  State& s = *state_;
  if (!s.ready) return fail("could not start the gzip reader");
  if (s.ended || size == 0) return 0;
  s.z.next_out = reinterpret_cast<Bytef*>(out);
  s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
  while (s.z.avail_out == static_cast<uInt>(std::min<std::size_t>(size, 1u << 30))) {
    if (s.z.avail_in == 0) {
      ssize_t n = ::read(s.fd, s.in.data(), s.in.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      if (n == 0) return fail("the gzip data ends early");
      s.z.next_in = s.in.data();
      s.z.avail_in = static_cast<uInt>(n);
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.ended = true;
      // One member and nothing after it.
      char probe = 0;
      ssize_t n = 0;
      do {
        n = ::read(s.fd, &probe, 1);
      } while (n < 0 && errno == EINTR);
      // Bytes after the member can be in two places: already buffered, which avail_in shows, or
      // still in the descriptor, which the one-byte probe finds.
      if (s.z.avail_in != 0 || n != 0) return fail("the gzip data holds more than one member");
      break;
    }
    if (rc != Z_OK) return fail("the archive is not valid gzip data");
  }
  return size - s.z.avail_out;
}

namespace {

// Octal, or GNU's base-256 with the high bit set.
std::optional<std::uint64_t> tar_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (std::size_t k = 1; k < field.size(); ++k) {
      // Anything in the top byte would be lost by the next shift, so the value is refused first. A
      // flag byte 0x80 followed by zeros and a final 0x01 0x00 gives 256.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(field[k]);
    }
    return v;
  }
  return octal(field);
}

}  // namespace

// A source may answer with short pieces, so this asks until `size` bytes are there. False means
// the end came before the first byte; an end after some bytes is an error, and a size of 0 is true
// without asking.
Result<bool> TarStream::fill_exact(char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = source_(out + got, size - got);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      source_ended_ = true;
      if (got == 0) return false;
      return fail("the tar archive ends early");
    }
    got += *n;
  }
  return true;
}

// The source can only be read forwards, so unread content and padding are read into a scratch
// buffer and dropped.
Result<void> TarStream::skip_rest() {
  char sink[4096];
  std::uint64_t rest = left_ + padding_;
  left_ = padding_ = 0;
  while (rest > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(rest, sizeof sink));
    auto full = fill_exact(sink, want);
    if (!full) return std::unexpected(std::move(full.error()));
    if (!*full) return fail("the tar archive ends early");
    rest -= want;
  }
  return {};
}

// Loops over extending headers until the entry they describe. What they say lives in this call's
// locals, so nothing carries over to a later entry. On return, left_ and padding_ describe the
// content that read() may now serve.
Result<std::optional<TarHeader>> TarStream::next() {
  if (auto skipped = skip_rest(); !skipped) return std::unexpected(std::move(skipped.error()));
  std::optional<std::string> long_name;
  std::optional<std::string> pax_path;
  std::optional<std::uint64_t> pax_size;
  bool pax_sparse = false;
  char block[512];
  for (;;) {
    auto full = fill_exact(block, sizeof block);
    if (!full) return std::unexpected(std::move(full.error()));
    if (!*full) return fail("the tar archive ends early");
    const std::string_view h(block, sizeof block);
    if (h.find_first_not_of('\0') == std::string_view::npos) return std::optional<TarHeader>();
    const auto sum = octal(h.substr(148, 8));
    std::uint64_t computed = 0;
    for (std::size_t k = 0; k < 512; ++k) computed += (k >= 148 && k < 156) ? 32u : static_cast<unsigned char>(h[k]);
    if (!sum || *sum != computed) return fail("a tar header's checksum does not match");
    auto size = tar_number(h.substr(124, 12));
    if (!size) return fail("a tar header holds a bad number");
    const char type = h[156];
    if (type == 'x' || type == 'L' || type == 'K') {
      // An extending header: its content is read here, bounded.
      if (*size > (1u << 20)) return fail("a tar extended header exceeds 1048576 bytes");
      std::string data(static_cast<std::size_t>(*size), '\0');
      auto got = fill_exact(data.data(), data.size());
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got && !data.empty()) return fail("the tar archive ends early");
      char pad[512];
      // The outer remainder turns a full 512 into 0: content of 513 bytes has 511 of padding,
      // content of 512 has none.
      if (const auto rest = (512 - *size % 512) % 512; rest > 0) {
        auto padded = fill_exact(pad, static_cast<std::size_t>(rest));
        if (!padded) return std::unexpected(std::move(padded.error()));
        if (!*padded) return fail("the tar archive ends early");
      }
      // A 'K' header matches neither branch: its content, a link target, is read only to get past
      // it.
      if (type == 'L') {
        long_name = data.substr(0, data.find('\0'));
      } else if (type == 'x') {
        std::string_view rest = data;
        while (!rest.empty()) {
          const auto space = rest.find(' ');
          std::size_t len = 0;
          if (space == std::string_view::npos ||
              std::from_chars(rest.data(), rest.data() + space, len).ec != std::errc() || len <= space + 1 ||
              len > rest.size() || rest[len - 1] != '\n') {
            return fail("a pax header record is malformed");
          }
          // For "15 path=a/b.md" and its newline, space is 2 and len 15, so the record is the 11
          // characters "path=a/b.md". The length test above keeps this subtraction from wrapping.
          const std::string_view record = rest.substr(space + 1, len - space - 2);
          const auto eq = record.find('=');
          if (eq == std::string_view::npos) return fail("a pax header record is malformed");
          const auto key = record.substr(0, eq), value = record.substr(eq + 1);
          if (key == "path" || key == "GNU.sparse.name") pax_path = std::string(value);
          if (key == "size") {
            std::uint64_t v = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), v);
            // from_chars stops quietly at the first non-digit, so without the ptr test "12x" would
            // pass as 12.
            if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) {
              return fail("a pax size is not a number");
            }
            pax_size = v;
          }
          if (key.starts_with("GNU.sparse.")) pax_sparse = true;
          rest.remove_prefix(len);
        }
      }
      continue;
    }
    TarHeader out;
    // A sparse file in pax form carries an ordinary type flag; 'S' tells the caller that the
    // content is not simply the file's bytes.
    out.type = pax_sparse ? 'S' : type;
    if (pax_path) {
      out.path = *pax_path;
    } else if (long_name) {
      out.path = *long_name;
    } else {
      const auto name = cstr(h.substr(0, 100));
      // Only a header with this exact magic keeps a path prefix at offset 345; GNU's own format
      // writes a different magic and uses that area for other fields.
      const bool ustar = h.substr(257, 6) == std::string_view("ustar\0", 6);
      const auto prefix = ustar ? cstr(h.substr(345, 155)) : std::string_view();
      out.path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    }
    out.size = pax_size ? *pax_size : *size;
    // Only regular files carry content here; a directory or link whose
    // header claims some still has it skipped.
    left_ = out.size;
    padding_ = (512 - out.size % 512) % 512;
    return std::optional<TarHeader>(std::move(out));
  }
}

// A short count means the source ended early. left_ then stays above zero, so a following next()
// still has bytes to skip and asks the source for them.
Result<std::size_t> TarStream::read(char* out, std::size_t size) {
  if (left_ == 0 || source_ended_) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size));
  std::size_t got = 0;
  while (got < want) {
    auto n = source_(out + got, want - got);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      source_ended_ = true;
      break;
    }
    got += *n;
  }
  left_ -= got;
  return got;
}

}  // namespace velmoran::archive
