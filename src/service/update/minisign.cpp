/*
 * Ties an installer to one release: the signature text is parsed, its trusted comment is compared
 * with the one built from the version and target, and the file is then verified against the keys.
 */
#include "service/update/minisign.hpp"

#include "base/json.hpp"
#include "base/minisign/minisign.hpp"

namespace velmoran::service::update {

std::string expected_trusted_comment(std::string_view version, std::string_view target) {
  return "velmoran " + std::string(version) + " " + std::string(target);
}

Result<void> verify_installer(const std::filesystem::path& file, std::string_view signature_text,
                              std::string_view version, std::string_view target,
                              std::span<const std::string> keys) {
  auto signature = minisign::read_signature(signature_text);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // A match here proves nothing alone; acceptance rests on verify_file below.
  if (signature->trusted_comment != expected_trusted_comment(version, target)) {
    std::string comment;
    // Written as a JSON string, so quotes and control characters in the signature's text arrive
    // escaped.
    json::append_string(comment, signature->trusted_comment);
    return fail("the signature is for " + comment + ", not " + std::string(version) + " on " + std::string(target));
  }
  return minisign::verify_file(file, *signature, keys);
}

}  // namespace velmoran::service::update
