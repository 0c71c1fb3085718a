#pragma once

// Bytes that must not outlive their use (passwords, typed values): wiped
// over their whole buffer when released, moved, or replaced.

#include <string>
#include <string_view>

namespace quv::vnc {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  [[nodiscard]] std::string_view view() const { return bytes_; }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  // Zeros over the whole capacity, then empty.
  void wipe() noexcept;

 private:
  std::string bytes_;
};

// Zeros over `size` bytes that the compiler may not skip.
void wipe_bytes(void* data, std::size_t size) noexcept;

}  // namespace quv::vnc
