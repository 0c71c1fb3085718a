/*
 * Reads agent.toml afresh for each request and holds nothing between calls. check_servers turns
 * the entries into rows, and listing, checking, login and logout all go through those rows, so
 * they agree on which names are usable and why the others are not. The work on files runs inside
 * run_blocking, off the coroutine's executor. check_server and mcp_login each build a handle for
 * the call and stop it before they answer. Saving and removing change the entry first and only
 * then drop the stored sign-in, which is keyed by server name and address.
 */
#include "agent/mcp/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <set>

#include "agent/mcp/sign_in_store.hpp"
#include "base/async.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;

namespace {

std::string no_such_server(std::string_view name) { return "No MCP server named \"" + std::string(name) + "\""; }

// The first line of a description, trimmed; none when blank.
std::optional<std::string> first_line(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  // Without a newline, find gives npos and substr takes the whole text. "Gets.\r\nMore" is cut to
  // "Gets.\r" and then to "Gets.".
  std::string_view line = std::string_view(*description).substr(0, description->find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// Unlike first_line this keeps inner newlines: "  a\nb " becomes "a\nb". Blank text counts as
// none.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Forgets what the store keeps for an HTTP entry that lost its address.
Result<void> forget_old_sign_in(const Directories& dirs, const std::string& name, const Server& old,
                                const std::optional<ServerTransport>& now) {
  // The old entry is validated again to get its address in the form the sign-in key is made from.
  // An entry that was not usable has no such address, so there is nothing to forget.
  auto before = validate_server(name, old);
  if (!before) return {};
  const auto* old_http = std::get_if<Http>(&*before);
  if (!old_http) return {};
  // `now` is empty on a removal, and a change to stdio holds no Http; both leave new_http null and
  // the sign-in is forgotten.
  const auto* new_http = now ? std::get_if<Http>(&*now) : nullptr;
  if (new_http && new_http->url == old_http->url) return {};
  auto forgotten = forget_credentials(sign_in_store_path(dirs), sign_in_key(name, old_http->url));
  if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  return {};
}

}  // namespace

std::vector<ServerRow> check_servers(const std::map<std::string, Server>& mcp) {
  std::vector<ServerRow> rows;
  // Maps a namespace to the name of the first usable entry that took it.
  std::map<std::string, std::string> taken;
  for (const auto& [name, entry] : mcp) {
    // The row points into the caller's map, so the map must outlive the rows.
    ServerRow row{name, &entry, validate_server(name, entry)};
    if (row.outcome) {
      // Disabled entries take a namespace too. "a-b" and "a_b" share one, and since '-' sorts
      // before '_', "a-b" gets it and "a_b" carries the conflict.
      const std::string space = tool_namespace(name);
      if (auto it = taken.find(space); it != taken.end()) {
        row.outcome = fail("server \"" + name + "\" conflicts with \"" + it->second + "\"");
      } else {
        taken.emplace(space, name);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<CodemodeListing> codemode_list(const std::vector<ServerRow>& rows) {
  std::vector<CodemodeListing> out;
  for (const auto& row : rows) {
    if (!row.outcome || !row.entry->enabled || row.entry->exposure != Exposure::codemode) continue;
    out.push_back({tool_namespace(row.name), trimmed(row.entry->description)});
  }
  return out;
}

std::shared_ptr<ServerHandle> new_server_handle(const Runtime& runtime, const Directories& dirs, std::string name,
                                                Server entry, ServerTransport target,
                                                std::filesystem::path base_directory, HandleOptions options) {
  std::shared_ptr<AuthState> auth;
  // The address comes from the validated target, not from the entry as written, so that it matches
  // the stored key. This has to run before name, entry and target are moved below. For other
  // servers auth stays null, which login and logout answer as not signing in.
  if (const auto* http = std::get_if<Http>(&target); http && signs_in_with_oauth(entry)) {
    auth = new_auth_state(runtime, dirs, name, http->url, entry.oauth);
  }
  return std::make_shared<ServerHandle>(runtime, std::move(name), std::move(entry), std::move(target),
                                        std::move(base_directory), std::move(options), std::move(auth));
}

asio::awaitable<Result<McpSettings>> load_mcp_settings(Runtime runtime, Directories dirs) {
  // The lambda may capture by reference because the coroutine's frame holds the by-value
  // parameters until the awaited work is done.
  co_return co_await async::run_blocking(runtime.blocking, [&]() -> Result<McpSettings> {
    auto config = load_agent_config(dirs);
    if (!config) return std::unexpected(std::move(config.error()));
    McpSettings settings;
    for (const auto& row : check_servers(config->mcp)) {
      // Unusable entries are listed as well, with their error. The config is masked, so env values
      // such as a token don't reach the settings view in clear.
      protocol::McpServer server{row.name, masked_config(*row.entry), std::nullopt, false};
      if (!row.outcome) {
        server.error = row.outcome.error().message;
      } else if (const auto* http = std::get_if<Http>(&*row.outcome)) {
        const SignInMap records = read_json_file(sign_in_store_path(dirs));
        const auto it = records.find(sign_in_key(row.name, http->url));
        // This says only that tokens are stored, not that the server still accepts them. A record
        // without tokens counts as signed out.
        server.signed_in = it != records.end() && it->second.tokens.has_value();
      }
      settings.servers.push_back(std::move(server));
    }
    settings.path = text::lossy_utf8(agent::settings::agent_file_path(dirs).string());
    return settings;
  });
}

asio::awaitable<Result<std::shared_ptr<ServerHandle>>> configured_server(Runtime runtime, Directories dirs,
                                                                         std::string name) {
  auto config = co_await async::run_blocking(runtime.blocking, [&] { return load_agent_config(dirs); });
  if (!config) co_return std::unexpected(std::move(config.error()));
  // All entries are checked, not just the named one, because a namespace conflict shows only
  // against the others. A disabled entry still gets its handle.
  for (auto& row : check_servers(config->mcp)) {
    if (row.name != name) continue;
    if (!row.outcome) co_return std::unexpected(std::move(row.outcome.error()));
    auto base = platform::home_directory().value_or(dirs.data);
    // The entry is copied into the handle, which therefore outlives the config read here.
    co_return new_server_handle(runtime, dirs, name, *row.entry, std::move(*row.outcome), std::move(base), {});
  }
  co_return fail(no_such_server(name));
}

// A server that fails to start is a normal answer with state failed; an error is returned only
// when the entry can't be loaded, found or used.
asio::awaitable<Result<protocol::McpServerStatus>> check_server(Runtime runtime, Directories dirs, std::string name,
                                                                std::chrono::nanoseconds limit) {
  auto handle = co_await configured_server(runtime, dirs, name);
  if (!handle) co_return std::unexpected(std::move(handle.error()));

  // The start runs on its own, so that the time limit can leave it where it
  // stands; the stop below then ends it.
  struct Outcome {
    std::optional<McpResult<std::shared_ptr<McpClient>>> result;
    async::Signal done;
  };
  // Shared with the detached start, which may still write its result after this coroutine has
  // given up waiting.
  auto outcome = std::make_shared<Outcome>();
  // The lambda captures nothing and takes its values as parameters: those live in the coroutine's
  // frame, while captures would die with the lambda.
  auto start = [](std::shared_ptr<ServerHandle> handle, std::shared_ptr<Outcome> outcome) -> asio::awaitable<void> {
    outcome->result = co_await start_server(std::move(handle));
    // Fired after the result is set, so a finished wait can read it. After a timeout the result is
    // left alone.
    outcome->done.fire();
  };
  asio::co_spawn(runtime.executor, start(*handle, outcome), asio::detached);
  const bool finished = co_await wait_signal_for(runtime, outcome->done, limit);

  protocol::McpServerStatus status;
  if (!finished) {
    status.state = protocol::McpState::failed;
    status.error =
        "No answer within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  } else if (*outcome->result) {
    status.state = protocol::McpState::connected;
    for (const auto& tool : (*handle)->server_tools()) status.tools.push_back({tool.name, first_line(tool.description)});
  } else {
    const ServerState state = (*handle)->server_state();
    // Asking for a sign-in is no failure, so it carries no error text. For a failed state the
    // handle's own text is preferred to the error of the call.
    if (state.kind == ServerState::Kind::needs_sign_in) {
      status.state = protocol::McpState::needs_auth;
    } else {
      status.state = protocol::McpState::failed;
      status.error = state.kind == ServerState::Kind::failed ? state.failure : mcp_error_text(outcome->result->error());
    }
  }
  co_await stop_server(*handle);
  co_return status;
}

asio::awaitable<Result<void>> save_mcp_server(Runtime runtime, Directories dirs, std::string name,
                                              boost::json::value config) {
  auto entry = server_from_json(config);
  if (!entry) co_return fail("server \"" + name + "\": " + entry.error().message);
  // An OAuth part equal to the default one is stored as none.
  if (entry->oauth && *entry->oauth == OAuth{}) entry->oauth.reset();
  // Validated before anything is written, so a refused entry leaves the file and the old sign-in
  // as they were.
  auto target = validate_server(name, *entry);
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await async::run_blocking(runtime.blocking, [&]() -> Result<void> {
    auto replaced = store_server_entry(dirs, name, std::move(*entry));
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    // Nothing was replaced, so the name is new and has no old address to forget.
    if (!*replaced) return {};
    return forget_old_sign_in(dirs, name, **replaced, *target);
  });
}

asio::awaitable<Result<void>> remove_mcp_server(Runtime runtime, Directories dirs, std::string name) {
  co_return co_await async::run_blocking(runtime.blocking, [&]() -> Result<void> {
    auto removed = drop_server_entry(dirs, name);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (!*removed) return fail(no_such_server(name));
    return forget_old_sign_in(dirs, name, **removed, std::nullopt);
  });
}

asio::awaitable<Result<void>> mcp_logout(Runtime runtime, Directories dirs, std::string name) {
  auto handle = co_await configured_server(runtime, dirs, name);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // The handle is never started here; it only supplies the store path and key that a login would
  // use. The cast gives null for a missing auth as well.
  auto state = std::dynamic_pointer_cast<StoredAuthState>((*handle)->auth());
  if (!state) co_return fail(name + " doesn't sign in");
  co_return co_await async::run_blocking(runtime.blocking, [&]() -> Result<void> {
    auto forgotten = forget_credentials(state->store_path(), state->key());
    if (!forgotten) return std::unexpected(std::move(forgotten.error()));
    return {};
  });
}

namespace {

// Connects, and signs in only when the server asks for it.
asio::awaitable<McpResult<void>> sign_in_and_connect(std::shared_ptr<ServerHandle> handle,
                                                     std::shared_ptr<StoredAuthState> state,
                                                     std::shared_ptr<SignInSteps> steps, async::Signal cancel) {
  auto first = co_await start_server(handle);
  if (first) co_return McpResult<void>{};
  const ServerState after = handle->server_state();
  if (after.kind == ServerState::Kind::failed) co_return mcp_other(after.failure);
  // Neither failed nor waiting for a sign-in: only the call's own error tells what happened.
  if (after.kind != ServerState::Kind::needs_sign_in) co_return std::unexpected(std::move(first.error()));
  auto signed_in = co_await mcp_sign_in(state, steps, cancel);
  if (!signed_in) co_return signed_in;
  steps->show_progress("Connecting\u2026");
  std::shared_ptr<McpClient> old;
  {
    // The first attempt's client is taken out under the lock but closed after it, since a mutex
    // must not stay held across a co_await.
    std::lock_guard lock(handle->state_lock);
    old = std::move(handle->status.client);
  }
  if (old) co_await shutdown_client(std::move(old));
  auto second = co_await start_server(handle);
  if (!second) co_return mcp_other("Signed in, but " + mcp_error_text(second.error()));
  co_return McpResult<void>{};
}

}  // namespace

asio::awaitable<Result<void>> mcp_login(Runtime runtime, Directories dirs, std::string name,
                                        std::shared_ptr<SignInSteps> steps, async::Signal cancel) {
  auto handle = co_await configured_server(runtime, dirs, name);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto state = std::dynamic_pointer_cast<StoredAuthState>((*handle)->auth());
  if (!state) {
    co_return fail(name + " doesn't sign in with OAuth: only an HTTP server without an Authorization header does");
  }
  // A cancel stops the handle, which ends a start wherever it waits.
  std::shared_ptr<ServerHandle> shared = *handle;
  auto on_cancel = cancel.on_fire([shared] { shared->shutdown().fire(); });
  auto result = co_await sign_in_and_connect(shared, state, std::move(steps), cancel);
  // Dropped before the stop, so a later cancel no longer reaches this handle.
  on_cancel.reset();
  co_await stop_server(shared);
  // Asked before the result, because a cancelled start comes back as an ordinary error whose text
  // would hide the cancel.
  if (cancel.fired()) co_return fail("Sign-in cancelled");
  if (!result) co_return fail(mcp_error_text(result.error()));
  co_return Result<void>{};
}

}  // namespace velmoran::agent::mcp
