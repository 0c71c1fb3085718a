#pragma once

// `velmoran_service key add <name> | key list | key revoke <name>`: the
// service program owns service.db, so the command-line tool hands these
// words to it.

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.hpp"

namespace velmoran::service::startup {

// The key of `add` goes alone to `out`, notes for the person to `err`.
Result<void> key_command(std::span<const std::string> words, const std::filesystem::path& data_dir,
                         std::FILE* out, std::FILE* err);

// "vk_" and 32 random bytes in URL-safe Base64 without padding.
Result<std::string> make_api_key();

}  // namespace velmoran::service::startup
