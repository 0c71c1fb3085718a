/*
 * Keeps the sign-in on disk as JSON and answers who is signed in. Status and sign-out both go
 * through the loader, which accepts a record only if it parses and matches the current settings,
 * so a record made with another forge or client counts as signed out.
 */
#include "service/forge/record.hpp"

#include <atomic>

#include "base/fs.hpp"
#include "base/json_indent.hpp"
#include "base/log.hpp"
#include "service/forge/settings.hpp"

namespace velmoran::service::forge {
namespace {

constexpr std::string_view kTarget = "velmoran_service::forge";

SignedInAccount account_of(const File& file) { return {file.sub, file.username, file.picture}; }

}  // namespace

std::filesystem::path forge_file_path(const std::filesystem::path& data_dir) { return data_dir / "forge.json"; }

std::optional<File> load_forge_file(const std::filesystem::path& path) {
  static std::atomic<bool> warned{false};
  auto bytes = fs::read_file(path);
  // A failed read and a read that yields nothing both count as signed out, without the warning
  // that unparsable text gets below.
  if (!bytes || !*bytes) return std::nullopt;
  auto file = json::read_text<File>(std::move(**bytes));
  if (!file) {
    if (!warned.exchange(true)) {
      log::warn(kTarget, path.string() + ": " + file.error().message + " (signed out until fixed)");
    }
    return std::nullopt;
  }
  const auto& settings = forge_settings();
  // Compared byte for byte; the address from the settings has no trailing slash, and neither has
  // the one a sign-in stores.
  if (file->forge != settings.address || file->client_id != settings.client_id) return std::nullopt;
  return std::move(*file);
}

std::string forge_file_text(const File& file) { return json::write_indented(json::to_value_of(file)); }

Result<void> save_forge_file(const File& file, const std::filesystem::path& path) {
  // Written beside and renamed over, so a crash never leaves half a file
  // and with it no refresh token.
  return fs::write_file_atomically(path, forge_file_text(file), fs::kPrivate);
}

ForgeStatus forge_status(const std::filesystem::path& data_dir) {
  auto file = load_forge_file(forge_file_path(data_dir));
  if (!file) return {};
  return {file->refresh_token ? ForgeStatus::State::signed_in : ForgeStatus::State::ended, account_of(*file)};
}

Result<std::optional<SignedInAccount>> forge_sign_out(const std::filesystem::path& data_dir) {
  const auto path = forge_file_path(data_dir);
  std::optional<SignedInAccount> account;
  // Loaded before the removal, since the account is known only from the file. A record that does
  // not load is removed all the same and yields no account.
  if (auto file = load_forge_file(path)) account = account_of(*file);
  if (auto removed = fs::remove_file(path); !removed) return std::unexpected(std::move(removed.error()));
  return account;
}

}  // namespace velmoran::service::forge
