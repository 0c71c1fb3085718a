#pragma once

// minisign signatures: prehashed Ed25519 over a file's BLAKE2b-512, and a
// global signature that binds the trusted comment. Signatures over the
// whole file (the format's legacy kind) are not taken.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::minisign {

struct Signature {
  std::string algorithm;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// A signature file's four lines.
Result<Signature> read_signature(std::string_view text);

// Succeeds when one of `keys` (public keys in their base64 text) made the
// signature over the file and its trusted comment. The file is read in
// 64 KiB pieces. Blocking.
Result<void> verify_file(const std::filesystem::path& file, const Signature& signature,
                         std::span<const std::string> keys);

}  // namespace velmoran::minisign
