#pragma once

// forge.json in the data folder: which forge and client a sign-in was made
// with, whose account it is, and its refresh token (a secret: the file is
// the user's alone and replaced whole, atomically).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace velmoran::service::forge {

struct File {
  std::string forge;
  std::string client_id;
  std::string sub;
  std::string username;
  std::string picture;
  std::optional<std::string> refresh_token;  // none once the sign-in has ended

  static constexpr std::string_view json_name = "File";
  static constexpr auto json_fields =
      std::tuple{json::required("forge", &File::forge),       json::required("client_id", &File::client_id),
                 json::required("sub", &File::sub),           json::required("username", &File::username),
                 json::defaulted("picture", &File::picture), json::optional("refresh_token", &File::refresh_token)};
};

struct SignedInAccount {
  std::string sub;
  std::string username;
  std::string picture;
  friend bool operator==(const SignedInAccount&, const SignedInAccount&) = default;
};

struct ForgeStatus {
  enum class State { not_signed_in, signed_in, ended };
  State state = State::not_signed_in;
  SignedInAccount account;  // when signed in or ended
};

std::filesystem::path forge_file_path(const std::filesystem::path& data_dir);
// The record when it reads and belongs to this process's forge and client;
// a file that does not read is warned about once per process.
std::optional<File> load_forge_file(const std::filesystem::path& path);
// Two-space indented, keys in order, no final line break; mode 0600.
Result<void> save_forge_file(const File& file, const std::filesystem::path& path);
std::string forge_file_text(const File& file);

ForgeStatus forge_status(const std::filesystem::path& data_dir);
// Removes forge.json whatever it holds; the account that was signed in, if any.
Result<std::optional<SignedInAccount>> forge_sign_out(const std::filesystem::path& data_dir);

}  // namespace velmoran::service::forge
