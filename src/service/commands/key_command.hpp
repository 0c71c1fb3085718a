#pragma once

// `velmoran_service key add <name> | key list | key revoke <name>`.

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.hpp"

namespace velmoran::service::commands {

inline constexpr const char* kKeySummary = "key add <name> | key list | key revoke <name>";

// The key of `add` goes alone to `out`, notes for the person to `err`.
Result<void> key_command(std::span<const std::string> words, const std::filesystem::path& data_dir,
                         std::FILE* out, std::FILE* err);

// "vk_" and 32 random bytes in URL-safe Base64 without padding.
Result<std::string> make_api_key();

}  // namespace velmoran::service::commands
