#pragma once

// Attachments addressed by the SHA-256 of their bytes, so identical ones are
// kept once.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

// Stores the bytes unless stored already (the first media type stays);
// returns their id, 64 lowercase hexadecimal digits.
Result<std::string> put_blob(Store& store, const std::string& mime, std::string_view bytes);

struct Blob {
  std::string mime;
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// None when no blob has that id.
Result<std::optional<Blob>> get_blob(Store& store, const std::string& id);

}  // namespace velmoran::service::storage
