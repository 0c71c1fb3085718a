#pragma once

// The little of CBOR (RFC 8949) the chunk files use: shortest-form heads,
// definite-length strings, arrays, maps and tags, and a reader that walks
// one data item at a time and refuses anything cut short.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quv::history::cbor {

enum class Major : std::uint8_t { unsigned_int, negative_int, bytes, text, array, map, tag, simple };

void put_head(std::string& out, Major major, std::uint64_t argument);
void put_unsigned(std::string& out, std::uint64_t v);
void put_signed(std::string& out, std::int64_t v);
void put_bytes(std::string& out, std::string_view bytes);
void put_text(std::string& out, std::string_view text);

struct Head {
  Major major;
  std::uint64_t argument;
  bool indefinite = false;
};

// Reads forward through a buffer; every read fails (none) past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] std::size_t position() const { return at_; }
  [[nodiscard]] bool at_end() const { return at_ >= bytes_.size(); }
  std::optional<Head> head();
  // The content of a definite-length string whose head was just read.
  std::optional<std::string_view> content(std::uint64_t length);
  // Skips one whole data item (nested ones included), at most `depth` deep.
  bool skip(int depth = 32);

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace quv::history::cbor
