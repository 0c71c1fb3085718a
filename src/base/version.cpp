/*
 * Cleans up the commit set at build time and hashes the running program, each computed on first
 * use and then kept for the life of the process.
 */
#include "base/version.hpp"

#include <algorithm>
#include <mutex>

#include "base/digest.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

#ifndef VELMORAN_BUILD_COMMIT
#define VELMORAN_BUILD_COMMIT ""
#endif

namespace velmoran {

std::string normalize_build_commit(std::string_view raw) {
  std::string commit = text::ascii_lower(text::trim(raw));
  const bool hex = std::all_of(commit.begin(), commit.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // The length test also rejects empty input, for which all_of is true.
  if (!hex || commit.size() < 7 || commit.size() > 64) return {};
  return commit;
}

std::string_view build_commit() {
  static const std::string commit = normalize_build_commit(VELMORAN_BUILD_COMMIT);
  return commit;
}

const std::string& executable_sha256() {
  // A failed read is kept as well: later calls do not retry.
  static const std::string digest = digest::sha256_file_hex(platform::program_path()).value_or("");
  return digest;
}

}  // namespace velmoran
