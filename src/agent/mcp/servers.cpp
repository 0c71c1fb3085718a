/*
 * Connects, calls, refreshes and stops an MCP server through a shared ServerHandle. call_mcp_tool
 * gets its client from start_server, which builds a transport from the resolved entry, runs
 * mcp_connect over it and stores the outcome in the handle's status. start_lock puts starts and
 * stops in sequence and may be held across waits, while state_lock covers short reads and writes
 * of status. A stop fires the shutdown signal before it queues for start_lock, so a connect in
 * progress gives way to it. Code that waited compares client pointers before it changes status,
 * because another client may have been stored meanwhile.
 */
#include "agent/mcp/servers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "agent/mcp/resolve.hpp"
#include "agent/mcp/stdio.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "velmoran_agent::mcp::servers";

std::string quoted(const ServerHandle& handle) { return "MCP server \"" + handle.name() + "\""; }

McpError shut_down_error(const ServerHandle& handle) { return McpError{McpError::Other{quoted(handle) + " is shut down"}}; }

// The callback every client of the handle gets: a refresh on its own task,
// through a weak reference, so that a client never keeps its handle alive.
std::function<void()> tools_changed_hook(const std::shared_ptr<ServerHandle>& handle) {
  // The hook ends up inside a client that the handle itself owns, so a strong pointer here would
  // form a cycle. The locked pointer moves into the refresh, which then holds the handle for as
  // long as it runs.
  std::weak_ptr<ServerHandle> weak = handle;
  auto executor = handle->runtime().executor;
  return [weak, executor] {
    if (auto strong = weak.lock()) asio::co_spawn(executor, refresh_server_tools(std::move(strong)), asio::detached);
  };
}

// Picks the transport by the handle's target: HTTP resolves the header values, stdio resolves the
// environment and then spawns the child. A value that cannot be resolved ends the attempt before
// anything is built or launched.
asio::awaitable<McpResult<Connection>> connect_transport(const ServerHandle& handle) {
  const Server& entry = handle.entry();
  if (const auto* http = std::get_if<Http>(&handle.target())) {
    auto headers = co_await resolve_values(handle.runtime(), "header", entry.headers, &handle.shutdown());
    if (!headers) co_return mcp_other(std::move(headers.error().message));
    co_return build_http_transport(handle.runtime(), http->url, *headers, handle.auth());
  }
  auto env = co_await resolve_values(handle.runtime(), "env", entry.env, &handle.shutdown());
  if (!env) co_return mcp_other(std::move(env.error().message));
  StdioLaunch launch;
  // The program comes from the target, while arguments, environment and folder come from the
  // entry.
  launch.command = expand_tilde(std::get<Stdio>(handle.target()).command).string();
  launch.args = entry.args;
  launch.env = std::move(*env);
  // Joining with an absolute path discards the left side, so a cwd of "/" or an expanded "~/work"
  // stands on its own, while "sub" ends up below the base directory.
  launch.working_directory = entry.cwd ? handle.base_directory() / expand_tilde(*entry.cwd) : handle.base_directory();
  launch.kill_tree = !handle.options().own_process_only;
  co_return co_await spawn_stdio_server(handle.runtime(), std::move(launch));
}

}  // namespace

std::chrono::nanoseconds request_timeout(const Server& entry) {
  const std::uint64_t seconds = entry.timeout.value_or(60);
  // Whole seconds that fit in the nanosecond range: 9223372036 for a 64-bit count. The comparison
  // is made in unsigned seconds, before any conversion could overflow.
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       std::chrono::nanoseconds::max())
                                                       .count());
  // The maximum stands for no deadline; a value such as 18446744073709551615 ends up here instead
  // of wrapping to a negative duration.
  if (seconds >= most) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

std::filesystem::path expand_tilde(const std::string& path) {
  auto expanded = platform::expand_home(path);
  // Without an expansion the text is used as a path unchanged, so "~other" remains an ordinary
  // relative name.
  return expanded ? *expanded : std::filesystem::path(path);
}

// start_lock is declared ahead of runtime_, so it reads the executor before the runtime is moved
// from. Changing the member order in the class would change that.
ServerHandle::ServerHandle(Runtime runtime, std::string name, Server entry, ServerTransport target,
                           std::filesystem::path base_directory, HandleOptions options,
                           std::shared_ptr<AuthState> auth)
    : start_lock(runtime.executor),
      runtime_(std::move(runtime)),
      name_(std::move(name)),
      entry_(std::move(entry)),
      target_(std::move(target)),
      base_directory_(std::move(base_directory)),
      options_(std::move(options)),
      auth_(std::move(auth)) {}

ServerState ServerHandle::server_state() const {
  std::lock_guard lock(state_lock);
  return status.state;
}

std::vector<ServerTool> ServerHandle::server_tools() const {
  std::vector<ServerTool> tools;
  {
    std::lock_guard lock(state_lock);
    tools = status.tools;
  }
  // The filter works on the copy, outside the lock, and status keeps the full list. An allowed
  // list that is present but empty hides every tool.
  if (const auto& allowed = options_.allowed_tools) {
    std::erase_if(tools,
                  [&](const ServerTool& tool) { return std::ranges::find(*allowed, tool.name) == allowed->end(); });
  }
  return tools;
}

std::optional<std::string> ServerHandle::instructions() const {
  std::lock_guard lock(state_lock);
  return status.instructions;
}

std::optional<std::string> ServerHandle::marked_token() const {
  std::lock_guard lock(state_lock);
  return status.marked_token;
}

// The returned pointer keeps the client object alive, but the client may close at any moment after
// the lock is released, so callers still have to handle Closed.
std::shared_ptr<McpClient> live_client(const ServerHandle& handle) {
  std::lock_guard lock(handle.state_lock);
  if (handle.status.client && !is_closed(*handle.status.client)) return handle.status.client;
  return nullptr;
}

asio::awaitable<McpResult<std::vector<ServerTool>>> mcp_connect(std::shared_ptr<McpClient> client,
                                                               const async::Signal& shutdown,
                                                               std::shared_ptr<CallObserver> observer) {
  // Every wait below ends when the shutdown fires, and nothing more is sent.
  if (shutdown.fired()) co_return mcp_fail(McpError::Closed{});
  auto session = co_await initialize_mcp_session(*client, &shutdown);
  // Shutdown is tested before the result, so a stop is reported as Closed whatever error, or
  // success, the interrupted step gave.
  if (shutdown.fired()) co_return mcp_fail(McpError::Closed{});
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto tools = co_await list_mcp_tools(*client, &shutdown);
  if (shutdown.fired()) co_return mcp_fail(McpError::Closed{});
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  if (observer) {
    // The observer's work cannot be cut short: it runs on, and the connect
    // stops waiting for it when the shutdown comes.
    async::Signal done;
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object, which is gone while the detached
    // task still runs.
    auto task = [](std::shared_ptr<CallObserver> observer, std::shared_ptr<McpClient> client,
                   async::Signal done) -> asio::awaitable<void> {
      try {
        co_await observer->connected(std::move(client));
      } catch (const std::exception& e) {
        log::warn(kTarget, std::string("mcp: the connect observer failed: ") + e.what());
      }
      // Reached after a caught exception too, so a failing observer still releases the connect
      // that waits for it.
      done.fire();
    };
    asio::co_spawn(client->runtime().executor, task(observer, client, done), asio::detached);
    // Ends the wait on whichever comes first: the observer's end through the parent signal, or the
    // shutdown through the hook. The hook stays in a local variable for the length of the wait.
    async::Signal either = done.child();
    async::Signal::Hook on_shutdown = shutdown.on_fire([either] { either.fire(); });
    (void)co_await wait_signal_for(client->runtime(), either, std::chrono::nanoseconds::max());
    if (shutdown.fired()) co_return mcp_fail(McpError::Closed{});
  }
  co_return std::move(*tools);
}

asio::awaitable<McpResult<std::shared_ptr<McpClient>>> start_server(std::shared_ptr<ServerHandle> handle) {
  if (handle->shutdown().fired()) co_return std::unexpected(shut_down_error(*handle));
  // A quick way out without start_lock, for the usual case of a server that is already connected.
  if (auto client = live_client(*handle)) co_return client;
  co_await handle->start_lock.lock();
  // Releases start_lock on each way out of the coroutine, including the returns inside the retry
  // loop.
  struct Unlock {
    async::Mutex& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{handle->start_lock};
  // Another start may have connected while this one waited for the lock; without this second look
  // it would launch a second client.
  if (auto client = live_client(*handle)) co_return client;

  // At most three attempts: retries 0 waits 250 ms, retries 1 waits 1000 ms, and at retries 2 the
  // loop ends with the last failure.
  constexpr std::chrono::milliseconds kDelays[] = {250ms, 1000ms};
  std::size_t retries = 0;
  std::optional<McpError> failure;
  std::optional<std::string> tail;
  for (;;) {
    {
      std::lock_guard lock(handle->state_lock);
      handle->status.state = ServerState{};
    }
    // Error output of an earlier attempt must not be attached to the failure of a later one.
    tail.reset();
    auto connection = co_await connect_transport(*handle);
    if (connection) {
      auto client = new_client(handle->runtime(), std::move(connection->transport), std::move(connection->incoming),
                               request_timeout(handle->entry()), handle->base_directory(), tools_changed_hook(handle));
      auto tools = co_await mcp_connect(client, handle->shutdown(), handle->options().observer);
      if (tools) {
        auto instructions = client_instructions(*client);
        std::lock_guard lock(handle->state_lock);
        // Replaces the whole status in one step under the lock, so the connected state appears
        // together with its tools and client. It also clears the token marked by an earlier
        // sign-in failure.
        handle->status = ServerHandle::Status{ServerState{ServerState::Kind::connected, {}}, std::move(*tools),
                                              std::move(instructions), std::nullopt, client};
        co_return client;
      }
      failure = std::move(tools.error());
      // A client that failed its handshake is shut down before any retry. The tail is read
      // afterwards, so output written while the child ends can still be in it.
      co_await shutdown_client(client);
      tail = stderr_tail(*client);
    } else {
      failure = std::move(connection.error());
    }
    // A stdio failure leaves after one attempt, and so does an HTTP failure that is not transient.
    if (!std::holds_alternative<Http>(handle->target()) || retries == std::size(kDelays) || !is_transient(*failure)) break;
    const auto delay = kDelays[retries++];
    // A true result means the shutdown fired during the delay; the check below then turns it into
    // the stopped state.
    if (co_await wait_signal_for(handle->runtime(), handle->shutdown(), delay)) break;
  }

  // Comes before the failure is looked at, since a stop makes the attempt fail as well and must
  // not be shown as a failed connection.
  if (handle->shutdown().fired()) {
    std::lock_guard lock(handle->state_lock);
    handle->status.state = ServerState{ServerState::Kind::stopped, {}};
    co_return std::unexpected(shut_down_error(*handle));
  }
  if (failure->is<McpError::AuthRequired>()) co_return std::unexpected(co_await mark_needs_sign_in(handle));
  std::string text = mcp_error_text(*failure);
  if (tail) text += "\n" + *tail;
  {
    // The state keeps the bare reason, while the returned error puts the server's name in front of
    // it.
    std::lock_guard lock(handle->state_lock);
    handle->status.state = ServerState{ServerState::Kind::failed, text};
  }
  co_return mcp_other(quoted(*handle) + " failed to connect: " + text);
}

// Loops at most twice: a second round happens only after the first expired session. `arguments` is
// held by reference across the waits, so the caller has to keep the value alive until the call
// completes.
asio::awaitable<McpResult<json::object>> call_mcp_tool(std::shared_ptr<ServerHandle> handle, std::string tool,
                                                       const json::value& arguments, tools::ToolContext context) {
  const auto& observer = handle->options().observer;
  for (bool retried = false;;) {
    auto client = co_await start_server(handle);
    if (!client) co_return std::unexpected(std::move(client.error()));
    const auto limit = request_timeout(handle->entry());
    // Runs for each attempt, so a call repeated after an expired session is announced twice, and
    // its first after_call gets null.
    if (observer) co_await observer->before_call(*client, tool, arguments, context);
    auto result = co_await request_tool_call(**client, tool, arguments, limit, context.abort);
    if (observer) observer->after_call(tool, result ? &*result : nullptr);
    if (result) co_return result;
    McpError error = std::move(result.error());
    if (error.is<McpError::SessionExpired>() && !retried) {
      // A client that another call has put in meanwhile stays.
      std::lock_guard lock(handle->state_lock);
      // With the client gone from status, the next start_server connects anew. If status already
      // holds a different client, the retry simply uses that one.
      if (handle->status.client == *client) handle->status.client.reset();
      retried = true;
      continue;
    }
    if (error.is<McpError::Closed>()) {
      std::string text = mcp_error_text(error);
      if (auto tail = stderr_tail(**client)) text += "\n" + *tail;
      co_return mcp_other(std::move(text));
    }
    if (error.is<McpError::AuthRequired>()) {
      // mark_needs_sign_in drops the client without closing it, so it has to be shut down here
      // first.
      co_await shutdown_client(*client);
      co_return std::unexpected(co_await mark_needs_sign_in(handle));
    }
    // Aborts, timeouts and a second expired session pass through unchanged, and the client stays
    // in place for later calls.
    co_return std::unexpected(std::move(error));
  }
}

asio::awaitable<void> refresh_server_tools(std::shared_ptr<ServerHandle> handle) {
  auto client = live_client(*handle);
  if (!client) co_return;
  auto tools = co_await list_mcp_tools(*client);
  // A failed listing leaves the previous tools on offer.
  if (!tools) {
    log::warn(kTarget, "mcp: " + handle->name() + ": its changed tools couldn't be listed: " +
                           mcp_error_text(tools.error()));
    co_return;
  }
  std::lock_guard lock(handle->state_lock);
  if (handle->status.client == client) handle->status.tools = std::move(*tools);
}

asio::awaitable<void> stop_server(std::shared_ptr<ServerHandle> handle) {
  // Fired before the lock is requested: a start that holds it would otherwise run through its
  // attempts and delays before the stop could proceed.
  handle->shutdown().fire();
  co_await handle->start_lock.lock();
  std::shared_ptr<McpClient> client;
  {
    std::lock_guard lock(handle->state_lock);
    handle->status.state = ServerState{ServerState::Kind::stopped, {}};
    // Moved out under state_lock and shut down after its release, because a std::mutex must not be
    // held across a co_await.
    client = std::move(handle->status.client);
  }
  if (client) co_await shutdown_client(std::move(client));
  handle->start_lock.unlock();
}

asio::awaitable<McpError> mark_needs_sign_in(std::shared_ptr<ServerHandle> handle) {
  std::optional<std::string> token;
  // Loaded before state_lock is taken, since this can wait. Without an AuthState the marked token
  // is empty.
  if (handle->auth()) token = co_await handle->auth()->load_credentials();
  {
    std::lock_guard lock(handle->state_lock);
    handle->status.client.reset();
    handle->status.state = ServerState{ServerState::Kind::needs_sign_in, {}};
    handle->status.marked_token = std::move(token);
  }
  co_return McpError{McpError::Other{quoted(*handle) + " needs a sign-in: Settings › MCP servers has it."}};
}

}  // namespace velmoran::agent::mcp
