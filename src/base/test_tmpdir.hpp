#pragma once

// A TMPDIR inside a test's own folder, for the programs it starts. Chromium
// makes a folder for its singleton socket under TMPDIR and removes it only
// on a clean exit: a browser a test kills would leave it in the shared /tmp.
// Keep the folder short (mkdtemp under /tmp): the socket's path must fit in
// 108 bytes.

#include <filesystem>
#include <string>
#include <vector>

namespace velmoran::test_support {

// `folder`/tmp, made when missing.
inline std::filesystem::path own_tmpdir(const std::filesystem::path& folder) {
  const auto tmp = folder / "tmp";
  std::filesystem::create_directories(tmp);
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_all);
  return tmp;
}

// `env` ("NAME=value" entries) with TMPDIR set to `folder`/tmp.
inline std::vector<std::string> with_own_tmpdir(std::vector<std::string> env, const std::filesystem::path& folder) {
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
  env.push_back("TMPDIR=" + own_tmpdir(folder).string());
  return env;
}

}  // namespace velmoran::test_support
