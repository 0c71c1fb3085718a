#pragma once

// The words `login`, `logout` and `whoami` of the service program and the
// command-line tool, and the end of every sign-in.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "service/forge/client.hpp"
#include "service/forge/record.hpp"

namespace velmoran::service::forge {

inline constexpr const char* kForgeWords = "login | logout | whoami";

// Where the words print, and how the device flow waits between polls.
struct Terminal {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::shared_ptr<time::Clock> clock;  // default: the process's steady clock
};

// Runs one word to its end, printing as it goes; blocks (a login may wait
// many minutes).
Result<void> forge_login(std::string_view word, const std::filesystem::path& data_dir, const Terminal& terminal = {});

// Stores the sign-in of a successful grant: the account from the forge's
// user information and the refresh token, in forge.json.
Result<SignedInAccount> finish_forge_sign_in(const Tokens& tokens, const std::filesystem::path& data_dir);

}  // namespace velmoran::service::forge
