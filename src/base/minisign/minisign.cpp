/*
 * Parses a minisign signature file and checks a file against it with OpenSSL. read_signature
 * splits the text into raw fields and judges only their shape. verify_file decodes the candidate
 * keys in turn, hashes the file once a key id matches, and then needs two Ed25519 signatures to
 * hold. Failures come back as Result errors that say which step refused.
 */
#include "base/minisign/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/proc.hpp"
#include "base/text.hpp"

namespace velmoran::minisign {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// "Ed" signs the file itself, "ED" its BLAKE2b-512.
constexpr std::string_view kAlgorithm = "Ed";
constexpr std::string_view kPrehashed = "ED";


struct PublicKey {
  std::string key_id;
  std::string key;
};

Result<PublicKey> read_key(std::string_view text) {
  auto decoded = text::base64_decode(text::trim(text));
  // A key decodes to 42 bytes: 2 of algorithm, 8 of key id, 32 of key. Its algorithm reads "Ed"
  // even when the signatures it makes are prehashed, so "ED" is refused here.
  if (!decoded || decoded->size() != 2 + kKeyIdSize + kPublicKeySize || decoded->substr(0, 2) != kAlgorithm) {
    return fail("the release key is not a minisign public key");
  }
  return PublicKey{decoded->substr(2, kKeyIdSize), decoded->substr(2 + kKeyIdSize)};
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// False covers a key OpenSSL won't load and a failed setup as well as a signature that doesn't
// match.
bool ed25519_verify(const std::string& key, const std::string& signature, std::string_view message) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()), key.size()),
            EVP_PKEY_free);
  MdContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null and the message goes through
  // the one-shot call below.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The file's BLAKE2b-512, read piece by piece.
Result<std::string> file_hash(const std::filesystem::path& file) {
  proc::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error("open " + file.string(), errno));
  MdContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 is not available");
  std::vector<unsigned char> piece(kPiece);
  for (;;) {
    auto n = ::read(fd.get(), piece.data(), piece.size());
    // A signal can interrupt the read before any byte arrives; the same piece is then asked for
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error("read " + file.string(), errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n));
  }
  // Room for the largest digest OpenSSL makes; `size` then reports what was written, 64 bytes for
  // BLAKE2b-512.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size);
  digest.resize(size);
  return digest;
}

}  // namespace

Result<Signature> read_signature(std::string_view text) {
  std::vector<std::string_view> lines;
  // Stops at four lines, so text after them is ignored. The fourth needs no newline: with none
  // left, the rest becomes the line and `text` becomes empty.
  while (!text.empty() && lines.size() < 4) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  const auto bad = [](std::string why) { return fail("the signature is not a minisign signature: " + why); };
  if (lines.size() < 4) return bad("it has fewer than four lines");
  if (!lines[0].starts_with(kUntrusted)) return bad("its first line is not an untrusted comment");
  auto decoded = text::base64_decode(text::trim(lines[1]));
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature. The algorithm isn't judged here;
  // verify_file passes over anything but "ED".
  if (!decoded || decoded->size() != 2 + kKeyIdSize + kSignatureSize) return bad("its second line is not a signature");
  if (!lines[2].starts_with(kTrusted)) return bad("its third line is not a trusted comment");
  auto global = text::base64_decode(text::trim(lines[3]));
  if (!global || global->size() != kSignatureSize) return bad("its fourth line is not a signature");
  // The trusted comment isn't trimmed, unlike the base64 lines: the global signature covers its
  // bytes, so dropping a space would make that check fail.
  return Signature{decoded->substr(0, 2), decoded->substr(2, kKeyIdSize), decoded->substr(2 + kKeyIdSize),
                   std::string(lines[2].substr(kTrusted.size())), std::move(*global)};
}

Result<void> verify_file(const std::filesystem::path& file, const Signature& signature,
                         std::span<const std::string> keys) {
  // Filled at the first usable key and kept for the others, so the file is read once at most, and
  // not at all when no key id matches.
  std::optional<std::string> hash;
  for (const auto& text : keys) {
    auto key = read_key(text);
    // A malformed key ends the whole call, even if a later key would match; keys after a
    // successful one aren't decoded.
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->key_id != signature.key_id || signature.algorithm != kPrehashed) continue;
    if (!hash) {
      auto hashed = file_hash(file);
      if (!hashed) return std::unexpected(std::move(hashed.error()));
      hash = std::move(*hashed);
    }
    // Both must hold under the same key. The second message is the 64 signature bytes followed by
    // the comment, so an altered comment is refused even when the file is intact.
    if (ed25519_verify(key->key, signature.signature, *hash) &&
        ed25519_verify(key->key, signature.global_signature, signature.signature + signature.trusted_comment)) {
      return {};
    }
  }
  return fail(file.string() + " isn't signed by a release key");
}

}  // namespace velmoran::minisign
