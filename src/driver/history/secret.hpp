#pragma once

// Key material and decrypted plaintexts: held in one buffer that is
// overwritten with zeros before its memory goes, on every path.

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quv::history {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}
  explicit SecretBytes(std::string_view text)
      : SecretBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  [[nodiscard]] SecretBytes copy() const { return SecretBytes(bytes_.data(), bytes_.size()); }
  [[nodiscard]] unsigned char* data() { return bytes_.data(); }
  [[nodiscard]] const unsigned char* data() const { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] std::span<const unsigned char> span() const { return bytes_; }
  [[nodiscard]] std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  // Grows or shrinks; what is cut off is wiped first.
  void resize(std::size_t size);
  void wipe();
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace quv::history
