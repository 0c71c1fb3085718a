/*
 * Keeps OAuth sign-ins as records of one JSON file and answers bearer-token questions from it.
 * Writes go through update_credentials, which holds one mutex over read, change and write; the
 * functions built on it differ in the change they pass. Reading has two forms: read_sign_in_store
 * hands a failure back, which stops an update, while read_json_file turns it into an empty map for
 * lookups. StoredAuthState keeps no token in memory: it reads the file when asked, off the calling
 * thread in its coroutines, and leaves renewal to refresh_access_token.
 */
#include "agent/mcp/sign_in_store.hpp"

#include <boost/json/parse.hpp>
#include <mutex>
#include <set>

#include "agent/mcp/oauth.hpp"

#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/json_indent.hpp"
#include "base/log.hpp"

namespace velmoran::agent::mcp {

namespace {

constexpr std::string_view kTarget = "velmoran_agent::mcp::oauth";

// The mutex is made on first use and is not recursive: a `change` callback that updates the store
// again would wait for itself.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

bool empty_record(const StoredSignIn& record) { return record == StoredSignIn{}; }

// A reader's message without the value it quotes ("invalid type: string
// "…", expected …"): the store's values are secrets.
std::string without_values(const std::string& message) {
  const std::size_t expected = message.find(", expected ");
  if (expected == std::string::npos) return message;
  const std::string_view before = std::string_view(message).substr(0, expected);
  // Without a quote or backtick before the comma no value is quoted, so "invalid length 3,
  // expected struct AuthServer with 8 elements" stays whole.
  if (before.find_first_of("\"`") == std::string_view::npos) return message;
  return message.substr(expected + 2);
}

}  // namespace

std::filesystem::path sign_in_store_path(const Directories& dirs) { return dirs.data / "mcp-auth.json"; }

// The address is appended as it comes, so a record is found again only under the same spelling of
// the URL.
std::string sign_in_key(std::string_view name, std::string_view url) {
  return tool_namespace(name) + "|" + std::string(url);
}

std::string sign_in_store_text(const SignInMap& records) {
  return json::write_indented(json::to_value_of(records));
}

// The text is gone through twice, because a std::map has room for one record per key: repeated
// servers are looked for in the parsed document before the typed read.
Result<SignInMap> parse_sign_in_store(const std::string& text) {
  auto doc = json::Document::parse(text);
  if (!doc) return fail(doc.error().message());
  // A server's record given twice is as unreadable as a field given twice.
  // Its key is not quoted: a server's address may carry a secret.
  if (const json::View root = doc->root(); root.is_object()) {
    std::set<std::string_view> keys;
    for (const json::View record : root) {
      if (!keys.insert(record.key()).second) {
        // The position is that of the second key: `{"k":{"client":{"client_id":"c"}},"k":…` fails
        // at column 37, where that key ends.
        return fail("a server's record appears twice" + doc->position(record.node(), json::Stop::key));
      }
    }
  }
  // A root that is no object skips the loop above and is refused here.
  auto records = json::read_text<SignInMap>(text);
  if (!records) return fail(without_values(records.error().message));
  return records;
}

Result<SignInMap> read_sign_in_store(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // No text means no file, which is an empty store. A file that exists with nothing in it goes on
  // to the parser and is an error.
  if (!*text) return SignInMap{};
  auto records = parse_sign_in_store(**text);
  if (!records) {
    return fail(path.string() + ": " + records.error().message +
                ": fix the file or remove it (its servers then sign in again)");
  }
  return records;
}

SignInMap read_json_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  // A missing file and a failed read both end here without a log line; the warning below is for
  // text that does not parse.
  if (!text || !*text) return {};
  auto records = parse_sign_in_store(**text);
  if (!records) {
    log::warn(kTarget, path.string() + ": " + records.error().message +
                           ": its sign-ins are not used until it is fixed or removed");
    return {};
  }
  return std::move(*records);
}

Result<void> update_credentials(const std::filesystem::path& path, const std::string& key,
                                const std::function<void(StoredSignIn&)>& change) {
  // Held until the write is done: two updates that read the same records would otherwise each
  // write their own, and the later would lose the earlier's change.
  std::lock_guard lock(store_lock());
  auto records = read_sign_in_store(path);
  if (!records) return std::unexpected(std::move(records.error()));
  StoredSignIn record;
  // The record leaves the map before the change, so the emplace below finds its key free. Other
  // records that are empty stay in the file as "{}"; just the one under `key` is pruned.
  if (auto it = records->find(key); it != records->end()) {
    record = std::move(it->second);
    records->erase(it);
  }
  change(record);
  if (!empty_record(record)) records->emplace(key, std::move(record));
  // Written even when `change` did nothing, which is how forgetting on a host without the file
  // creates it.
  return fs::write_file_atomically(path, sign_in_store_text(*records), fs::kPrivate);
}

Result<bool> forget_credentials(const std::filesystem::path& path, const std::string& key) {
  bool stored = false;
  auto updated = update_credentials(path, key, [&](StoredSignIn& record) {
    stored = !empty_record(record);
    record = {};
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return stored;
}

Result<void> save_tokens(const std::filesystem::path& path, const std::string& key, Tokens tokens,
                         const AuthServer& server, const std::optional<std::string>& resource) {
  return update_credentials(path, key, [&](StoredSignIn& record) {
    record.tokens = std::move(tokens);
    record.auth_server = server;
    record.resource = resource;
  });
}

Result<void> save_registration(const std::filesystem::path& path, const std::string& key, const Registered& client) {
  // Only the first member is given, so tokens, metadata and resource become none; this relies on
  // `client` being declared first in StoredSignIn.
  return update_credentials(path, key, [&](StoredSignIn& record) { record = StoredSignIn{client}; });
}

namespace {

// Applies `change` while the stored tokens equal `old`; whether it did.
McpResult<bool> change_tokens_from(const std::filesystem::path& path, const std::string& key, const Tokens& old,
                                   const std::function<void(StoredSignIn&)>& change) {
  bool changed = false;
  auto written = update_credentials(path, key, [&](StoredSignIn& record) {
    // All four token fields count, and the comparison runs under the store lock, so no other
    // update in this process fits between it and the write.
    if (!record.tokens || *record.tokens != old) return;
    change(record);
    changed = true;
  });
  if (!written) return mcp_other(written.error().full());
  return changed;
}

}  // namespace

McpResult<bool> replace_tokens(const std::filesystem::path& path, const std::string& key, const Tokens& old,
                               Tokens fresh) {
  return change_tokens_from(path, key, old, [&](StoredSignIn& record) { record.tokens = std::move(fresh); });
}

McpResult<bool> drop_refused_tokens(const std::filesystem::path& path, const std::string& key, const Tokens& old,
                                    std::string_view code) {
  return change_tokens_from(path, key, old, [&](StoredSignIn& record) {
    record.tokens.reset();
    // After "invalid_grant" the client, metadata and resource stay for the next sign-in; otherwise
    // the emptied record is removed by update_credentials.
    if (code != "invalid_grant") record = {};
  });
}

StoredAuthState::StoredAuthState(Runtime runtime, std::filesystem::path store, std::string key, std::string name,
                                 std::string url, std::optional<OAuth> settings)
    : AuthState(std::move(name)),
      runtime_(std::move(runtime)),
      store_(std::move(store)),
      key_(std::move(key)),
      url_(std::move(url)),
      settings_(std::move(settings)) {}

StoredSignIn StoredAuthState::stored_record() const {
  SignInMap records = read_json_file(store_);
  auto it = records.find(key_);
  if (it == records.end()) return {};
  return std::move(it->second);
}

std::optional<std::string> StoredAuthState::stored_access_token() const {
  StoredSignIn record = stored_record();
  if (!record.tokens) return std::nullopt;
  return std::move(record.tokens->access_token);
}

boost::asio::awaitable<std::optional<std::string>> StoredAuthState::load_credentials() {
  co_return co_await async::run_blocking(runtime_.blocking, [this] { return stored_access_token(); });
}

boost::asio::awaitable<std::optional<std::string>> StoredAuthState::current_access_token() {
  auto record = co_await async::run_blocking(runtime_.blocking, [this] { return stored_record(); });
  if (!record.tokens) co_return std::nullopt;
  // With the clock at 1000, an end of 1030 is renewed and 1031 goes out as it is. A token without
  // an end or without a refresh token is returned even when it has run out.
  const Tokens& tokens = *record.tokens;
  // Renewed up to 30 seconds early, so that it does not run out on the way.
  if (!tokens.expires_at || !tokens.refresh_token || *tokens.expires_at > saturating_add(unix_now_secs(), 30)) {
    co_return tokens.access_token;
  }
  // The renewal's result is ignored on purpose: the store is read again, and whatever token it
  // then holds, or none, is the answer.
  std::optional<std::string> stale = tokens.access_token;
  (void)co_await refresh_access_token(shared_from_this(), std::move(stale));
  co_return co_await load_credentials();
}

boost::asio::awaitable<McpResult<void>> StoredAuthState::fresh_access_token(std::string refused) {
  std::optional<std::string> stale;
  if (!refused.empty()) stale = std::move(refused);
  co_return co_await refresh_access_token(shared_from_this(), std::move(stale));
}

std::shared_ptr<StoredAuthState> new_auth_state(const Runtime& runtime, const Directories& dirs, std::string name,
                                                std::string url, std::optional<OAuth> settings) {
  // Built before `name` and `url` are moved into the new state below.
  std::string key = sign_in_key(name, url);
  return std::make_shared<StoredAuthState>(runtime, sign_in_store_path(dirs), std::move(key), std::move(name),
                                           std::move(url), std::move(settings));
}

}  // namespace velmoran::agent::mcp
