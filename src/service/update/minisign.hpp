#pragma once

// Installers are checked against minisign signatures by the release key:
// prehashed Ed25519 over the file's BLAKE2b-512, and a global signature
// that binds the trusted comment, which names the release's version and
// target. Signatures over the whole file (the format's legacy kind) are not
// taken.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::service::update {

// "velmoran <version> <target>".
std::string expected_trusted_comment(std::string_view version, std::string_view target);

// Succeeds when one of `keys` (minisign public keys in their base64 text)
// signed the file and the trusted comment names this version and target.
// The file is read in 64 KiB pieces. Blocking.
Result<void> verify_installer(const std::filesystem::path& file, std::string_view signature_text,
                              std::string_view version, std::string_view target,
                              std::span<const std::string> keys);

}  // namespace velmoran::service::update
