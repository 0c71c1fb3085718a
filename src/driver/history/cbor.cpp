#include "driver/history/cbor.hpp"

namespace quv::history::cbor {

void put_head(std::string& out, Major major, std::uint64_t v) {
  const auto m = static_cast<unsigned char>(static_cast<unsigned>(major) << 5);
  auto big_endian = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  if (v < 24) {
    out.push_back(static_cast<char>(m | v));
  } else if (v <= 0xFF) {
    out.push_back(static_cast<char>(m | 24));
    big_endian(1);
  } else if (v <= 0xFFFF) {
    out.push_back(static_cast<char>(m | 25));
    big_endian(2);
  } else if (v <= 0xFFFFFFFF) {
    out.push_back(static_cast<char>(m | 26));
    big_endian(4);
  } else {
    out.push_back(static_cast<char>(m | 27));
    big_endian(8);
  }
}

void put_unsigned(std::string& out, std::uint64_t v) { put_head(out, Major::unsigned_int, v); }

void put_signed(std::string& out, std::int64_t v) {
  if (v >= 0) put_head(out, Major::unsigned_int, static_cast<std::uint64_t>(v));
  else put_head(out, Major::negative_int, static_cast<std::uint64_t>(-(v + 1)));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_head(out, Major::bytes, bytes.size());
  out.append(bytes);
}

void put_text(std::string& out, std::string_view text) {
  put_head(out, Major::text, text.size());
  out.append(text);
}

std::optional<Head> Reader::head() {
  if (at_ >= bytes_.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(bytes_[at_++]);
  Head h{static_cast<Major>(first >> 5), first & 0x1Fu};
  const unsigned info = first & 0x1Fu;
  if (info < 24) return h;
  if (info == 31) {
    if (h.major == Major::unsigned_int || h.major == Major::negative_int || h.major == Major::tag) return std::nullopt;
    h.indefinite = true;
    h.argument = 0;
    return h;
  }
  if (info > 27) return std::nullopt;
  const std::size_t n = std::size_t{1} << (info - 24);
  if (bytes_.size() - at_ < n) return std::nullopt;
  h.argument = 0;
  for (std::size_t i = 0; i < n; ++i) h.argument = (h.argument << 8) | static_cast<unsigned char>(bytes_[at_++]);
  return h;
}

std::optional<std::string_view> Reader::content(std::uint64_t length) {
  if (bytes_.size() - at_ < length) return std::nullopt;
  auto out = bytes_.substr(at_, length);
  at_ += length;
  return out;
}

bool Reader::skip(int depth) {
  if (depth <= 0) return false;
  auto h = head();
  if (!h) return false;
  switch (h->major) {
    case Major::unsigned_int:
    case Major::negative_int:
      return true;
    case Major::bytes:
    case Major::text:
      if (h->indefinite) {
        for (;;) {
          if (at_ < bytes_.size() && static_cast<unsigned char>(bytes_[at_]) == 0xFF) return ++at_, true;
          auto piece = head();
          if (!piece || piece->major != h->major || piece->indefinite || !content(piece->argument)) return false;
        }
      }
      return content(h->argument).has_value();
    case Major::array:
    case Major::map: {
      const std::uint64_t per = h->major == Major::map ? 2 : 1;
      if (h->indefinite) {
        for (;;) {
          if (at_ >= bytes_.size()) return false;
          if (static_cast<unsigned char>(bytes_[at_]) == 0xFF) return ++at_, true;
          for (std::uint64_t k = 0; k < per; ++k) {
            if (!skip(depth - 1)) return false;
          }
        }
      }
      // Each item takes at least a byte: a count beyond what is left is cut short.
      if (h->argument > bytes_.size()) return false;
      for (std::uint64_t i = 0; i < h->argument * per; ++i) {
        if (!skip(depth - 1)) return false;
      }
      return true;
    }
    case Major::tag:
      return skip(depth - 1);
    case Major::simple:
      return !h->indefinite;
  }
  return false;
}

}  // namespace quv::history::cbor
