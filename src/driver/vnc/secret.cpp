#include "driver/vnc/secret.hpp"

#include <openssl/crypto.h>

namespace quv::vnc {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(data, size);
}

Secret::Secret(std::string_view bytes) {
  bytes_.reserve(bytes.size());  // one buffer: no copy left behind by growth
  bytes_.append(bytes);
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() noexcept {
  // A short text lives inside the object, a moved-from one may still hold
  // its bytes there: the capacity covers both.
  wipe_bytes(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

}  // namespace quv::vnc
