#include "service/forge/access.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/time.hpp"
#include "service/forge/client.hpp"
#include "service/forge/record.hpp"

namespace velmoran::service::forge {
namespace {

constexpr std::string_view kTarget = "velmoran_service::forge";
// A token is not used in its last minute.
constexpr std::int64_t kMargin = 60;
// Lifetimes past this are taken as this, so no forge number overflows.
constexpr std::uint64_t kLongestLife = std::uint64_t{1} << 40;

struct Entry {
  std::string sub;
  std::string access_token;
  std::int64_t expiry = 0;
};

struct Cache {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::unexpected<ForgeAuthError> failure(ForgeAuthError::Kind kind, std::string message = {}) {
  return std::unexpected(ForgeAuthError{kind, std::move(message)});
}

}  // namespace

std::string ForgeAuthError::text() const {
  switch (kind) {
    case Kind::not_signed_in:
      return "not signed in to the forge (Settings › Forge providers, or the `login` command)";
    case Kind::ended:
      return "Velmoran was revoked on the forge, or the sign-in went 90 days unused: sign in again";
    case Kind::forge:
      return "forge: " + message;
  }
  return "forge: " + message;
}

std::expected<std::string, ForgeAuthError> forge_access_token(const std::filesystem::path& data_dir,
                                                              std::string_view resource) {
  using Kind = ForgeAuthError::Kind;
  const std::int64_t now = time::wall_ms() / 1000;
  const auto path = forge_file_path(data_dir);
  auto file = load_forge_file(path);
  if (!file) return failure(Kind::not_signed_in);
  if (!file->refresh_token) return failure(Kind::ended);
  {
    std::lock_guard lock(cache().mutex);
    auto it = cache().entries.find(resource);
    if (it != cache().entries.end() && it->second.sub == file->sub && it->second.expiry > now) {
      return it->second.access_token;
    }
  }
  auto tokens = refresh_forge_token(*file->refresh_token, resource);
  if (tokens) {
    const auto life = static_cast<std::int64_t>(std::min(tokens->expires_in, kLongestLife));
    std::lock_guard lock(cache().mutex);
    cache().entries.insert_or_assign(std::string(resource), Entry{file->sub, tokens->access_token, now + life - kMargin});
    return tokens->access_token;
  }
  const Refusal* refusal = tokens.error().refusal();
  if (!refusal || refusal->error != "invalid_grant") return failure(Kind::forge, tokens.error().text());
  // Read again: another process may have signed in anew meanwhile, and its
  // sign-in must not be ended by the refusal of the old one.
  auto again = load_forge_file(path);
  if (!again) return failure(Kind::not_signed_in);
  if (!again->refresh_token) return failure(Kind::ended);
  if (*again->refresh_token != *file->refresh_token) {
    return failure(Kind::forge, "the sign-in changed meanwhile: try again");
  }
  log::warn(kTarget, "forge sign-in ended: revoked, or 90 days unused", {{"user", again->username}});
  again->refresh_token.reset();
  (void)save_forge_file(*again, path);  // the next call is refused again and tries again
  return failure(Kind::ended);
}

}  // namespace velmoran::service::forge
