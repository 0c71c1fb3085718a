/*
 * Computes SHA-256 over a buffer, a whole file or bytes that come in pieces, and writes digests as
 * lower-case hex. The text forms all end in hex(), which sizes its string once and has hex_into()
 * fill it from a table built at compile time. The file reader and the hasher class take an OpenSSL
 * context through init, update and final, in that order.
 */
#include "base/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace velmoran::digest {

std::array<unsigned char, kSha256Bytes> sha256(std::string_view bytes) {
  std::array<unsigned char, kSha256Bytes> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

namespace {

// Both digits of every byte: one load and one two-byte store a byte.
constexpr auto kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    // Byte 0xa5 (165) puts 'a' at t[330] and '5' at t[331], so the pair for a byte starts at twice
    // its value.
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 15];
  }
  return t;
}();

}  // namespace

char* hex_into(const unsigned char* bytes, std::size_t size, char* out) {
  for (std::size_t k = 0; k < size; ++k, out += 2) std::memcpy(out, &kHexPairs[2 * std::size_t{bytes[k]}], 2);
  return out;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  // The length is given back as written: this library may pass the
  // capacity, not the size asked for.
  out.resize_and_overwrite(size * 2, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(hex_into(bytes, size, p) - p);
  });
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex(digest.data(), digest.size());
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Freed on each return below; a failed allocation leaves it null, which the next line turns into
  // ok = false.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> chunk(64 * 1024);
  while (ok) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and keeps ok true; a read error makes it false, so the digest
      // of half a file is not handed out. An empty file ends here at once and gives the digest of
      // no bytes.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  std::array<unsigned char, kSha256Bytes> out{};
  unsigned int size = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != out.size()) return std::nullopt;
  return hex(out.data(), out.size());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  std::array<unsigned char, kSha256Bytes> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &size);
  return hex(out.data(), out.size());
}

}  // namespace velmoran::digest
