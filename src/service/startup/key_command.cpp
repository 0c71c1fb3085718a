#include "service/startup/key_command.hpp"

#include <ctime>

#include <fmt/format.h>

#include "auth/pkce.hpp"
#include "base/time.hpp"
#include "service/commands/commands.hpp"
#include "service/commands/dirs.hpp"
#include "service/storage/api_keys.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::startup {
namespace {

std::string utc_minute(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm) == 0) return "";
  return text;
}

Result<void> usage() { return fail(fmt::format("usage: {}", commands::kKeySummary)); }

}  // namespace

Result<std::string> make_api_key() {
  auto random = auth::random_url_token(32);
  if (!random) return std::unexpected(std::move(random.error()).context("random"));
  return "vk_" + *random;
}

Result<void> key_command(std::span<const std::string> words, const std::filesystem::path& data_dir,
                         std::FILE* out, std::FILE* err) {
  if (auto made = commands::make_data_dir(data_dir); !made) return made;
  auto store = storage::open_store(data_dir / "service.db");
  if (!store) return std::unexpected(store.error());

  if (words.size() == 2 && words[0] == "add") {
    const std::string& name = words[1];
    auto key = make_api_key();
    if (!key) return std::unexpected(key.error());
    if (auto ok = storage::insert_api_key(*store, name, storage::hash_api_key(*key), time::wall_ms()); !ok) {
      return ok;
    }
    fmt::print(out, "{}\n", *key);
    std::fflush(out);
    fmt::print(err, "Key {} added. It is shown only now: put it in the client's hosts.toml.\n", name);
    return {};
  }
  if (words.size() == 1 && words[0] == "list") {
    auto rows = storage::list_api_keys(*store);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) fmt::print(out, "{}\t{}\n", row.name, utc_minute(row.created_at));
    return {};
  }
  if (words.size() == 2 && words[0] == "revoke") {
    const std::string& name = words[1];
    auto removed = storage::delete_api_key(*store, name);
    if (!removed) return std::unexpected(removed.error());
    if (*removed == 0) return fail(fmt::format("no key named {}", name));
    fmt::print(err,
               "Key {} revoked: new connections with it are refused, and open ones are closed.\n",
               name);
    return {};
  }
  return usage();
}

}  // namespace velmoran::service::startup
