#include "driver/history/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace quv::history {

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void SecretBytes::resize(std::size_t size) {
  // A new buffer rather than a reallocation, which would leave a copy behind.
  std::vector<unsigned char> next(size);
  std::copy_n(bytes_.begin(), std::min(size, bytes_.size()), next.begin());
  wipe();
  bytes_ = std::move(next);
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quv::history
