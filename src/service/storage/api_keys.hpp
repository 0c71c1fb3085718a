#pragma once

// The api_keys table: per key only its name, the hash of the key and when it
// was made. The key itself is never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

struct ApiKeyRow {
  std::string name;
  std::int64_t created_at;  // milliseconds since the Unix epoch
};

// The lowercase hexadecimal SHA-256 of a key's characters.
std::string hash_api_key(std::string_view key);

// Oldest first.
Result<std::vector<ApiKeyRow>> list_api_keys(Store& store);
// Fails on a blank name, and when the name or the hash is taken.
Result<void> insert_api_key(Store& store, std::string_view name, std::string_view hash,
                            std::int64_t now);
// The number of rows removed.
Result<std::int64_t> delete_api_key(Store& store, std::string_view name);
Result<std::optional<std::string>> api_key_name(Store& store, std::string_view hash);

}  // namespace velmoran::service::storage
