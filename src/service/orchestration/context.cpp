/*
 * Carries a call's questions to the hosts and turns the replies into values or errors. Most go
 * through ask_host, which runs them on the service's executor or sends them over a connection kept
 * in the CallContext; reply_as then unpacks the reply. The context has no lock and fills its host
 * list and connections on first use. The table of thread homes is shared by the whole process
 * under a mutex: listing threads writes it, and resolve_thread reads it to choose which host to
 * ask first.
 */
#include "service/orchestration/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/async.hpp"
#include "base/text.hpp"
#include "service/dispatch/dispatch.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::service::orchestration {

namespace asio = boost::asio;
using protocol::ServerMessage;

namespace {

// Maps a thread id to a host name. The mutex covers each read and write of the table, so calls on
// different threads can share it.
struct Homes {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> table;
};

Homes& homes() {
  static Homes instance;
  return instance;
}

// Turns an exception derived from std::exception into an Error reply, so callers handle a request
// that broke off like one that was refused.
asio::awaitable<ServerMessage> ask_in_process(std::shared_ptr<ServiceState> state, protocol::ClientMessage request) {
  // `state` is copied, not moved, because state->executor is still read when the task is handed
  // over. The body moves its captures out, so the task can run only once.
  auto task = [state, request = std::move(request)]() mutable -> asio::awaitable<ServerMessage> {
    co_return co_await request_in_process(std::move(state), std::move(request));
  };
  std::string reason;
  try {
    // The caller may be on a connection's loop: the service's own executor
    // runs the request, and the caller's cancellation still reaches it.
    co_return co_await async::run_on_cancellable<ServerMessage>(state->executor, std::move(task));
  } catch (const std::exception& e) {
    reason = e.what();
  }
  co_return ServerMessage::Error{std::nullopt, "the request was not finished: " + reason};
}

// `host` must not refer into cx.host_rows: drop_host_list destroys those rows, and host.name is
// read afterwards.
asio::awaitable<Result<std::shared_ptr<HostConnection>>> host_connection(CallContext& cx,
                                                                         const protocol::HostInfo& host) {
  if (auto found = cx.connections.find(host.name); found != cx.connections.end()) co_return found->second;
  auto connected = co_await connect_host(host);
  if (!connected) {
    // The address may have moved since the list was made (a tunnel
    // restarted): one more try with a fresh row.
    drop_host_list(cx);
    auto fresh = co_await host_list(cx);
    auto row = std::ranges::find(fresh.rows, host.name, &protocol::HostInfo::name);
    // Tries again only if the fresh row would connect differently. If url and bearer are the same,
    // the row carries an error or the host is gone, the first error stands.
    if (row != fresh.rows.end() && !row->error && (row->url != host.url || row->bearer != host.bearer)) {
      connected = co_await connect_host(*row);
    }
  }
  // After a retry this is the retry's error. Failures aren't stored, so the next ask tries the
  // host anew.
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  cx.connections.emplace(host.name, *connected);
  co_return *connected;
}

}  // namespace

// local_row bears the name is_local compares with, so asks made with it stay in-process and need
// no address.
CallContext::CallContext(std::string caller, std::shared_ptr<ServiceState> service)
    : caller_thread(std::move(caller)),
      local_row{std::string(hosts::kLocalHost), "", std::nullopt, std::nullopt},
      service(std::move(service)) {}

bool is_local(const protocol::HostInfo& host) { return host.name == hosts::kLocalHost; }

asio::awaitable<HostList> host_list(CallContext& cx) {
  if (cx.host_rows) co_return *cx.host_rows;
  // Requests are named before they are awaited: g++ 12 destroys a braced
  // temporary written inside a co_await twice.
  protocol::ClientMessage request = protocol::request::ListHosts{0};
  auto reply = co_await ask_in_process(cx.service, std::move(request));
  // The local row goes in before the reply is looked at, so this host stays usable when the
  // service can't give its list.
  HostList list{{cx.local_row}, std::nullopt};
  if (auto* hosts = std::get_if<ServerMessage::Hosts>(&reply)) {
    list.rows.insert(list.rows.end(), hosts->hosts.begin(), hosts->hosts.end());
  } else if (auto* error = std::get_if<ServerMessage::Error>(&reply)) {
    list.problem = error->message;
  } else {
    list.problem = "the service didn't list its hosts";
  }
  // A list with a problem is kept too: later calls get the same short list and reason until
  // drop_host_list.
  cx.host_rows = list;
  co_return list;
}

void drop_host_list(CallContext& cx) { cx.host_rows.reset(); }

asio::awaitable<Result<protocol::HostInfo>> find_host(CallContext& cx, const std::string& name) {
  auto list = co_await host_list(cx);
  auto row = std::ranges::find(list.rows, name, &protocol::HostInfo::name);
  if (row != list.rows.end()) co_return *row;
  std::string names;
  for (const auto& r : list.rows) names += (names.empty() ? "" : ", ") + r.name;
  co_return fail("no host \"" + name + "\"; hosts: " + names);
}

Result<std::string> require_field(const std::optional<std::string>& value, std::string_view action,
                                  std::string_view field) {
  if (value && !value->empty()) return *value;
  return fail("`" + std::string(field) + "` is required for " + std::string(action));
}

// Counts before it returns, so the first id is 1 and 0 stays with the ListHosts request.
std::uint64_t next_request_id(CallContext& cx) { return ++cx.request_counter; }

// Only the remote path is given cx.reply_limit. An Error reply still counts as a success here;
// reply_as or reply_taken turns it into a failure.
asio::awaitable<Asked> ask_host(CallContext& cx, const protocol::HostInfo& host, protocol::ClientMessage request) {
  if (is_local(host)) co_return co_await ask_in_process(cx.service, std::move(request));
  auto connection = co_await host_connection(cx, host);
  if (!connection) co_return std::unexpected(AskFailure{std::move(connection.error())});
  auto asked = co_await host_request(*connection, std::move(request), cx.reply_limit);
  co_return with_host(std::move(asked), host.name);
}

Asked with_host(Asked asked, const std::string& host) {
  if (!asked) asked.error().error = std::move(asked.error().error).context(host);
  return asked;
}

asio::awaitable<Result<std::vector<protocol::ThreadSummary>>> list_host_threads(CallContext& cx,
                                                                                 const protocol::HostInfo& host) {
  protocol::ClientMessage request = protocol::request::ListThreads{next_request_id(cx)};
  auto asked = co_await ask_host(cx, host, std::move(request));
  auto threads = reply_as<ServerMessage::Threads>(std::move(asked), host.name + " didn't list its threads");
  if (!threads) co_return std::unexpected(std::move(threads.error()));
  // A later resolve_thread for one of these ids starts with this host. If two hosts list the same
  // id, the one listed last wins.
  for (const auto& t : threads->threads) set_thread_home(t.id, host.name);
  co_return std::move(threads->threads);
}

asio::awaitable<Result<std::vector<protocol::Project>>> list_host_projects(CallContext& cx,
                                                                            const protocol::HostInfo& host) {
  protocol::ClientMessage request = protocol::request::ListProjects{next_request_id(cx)};
  auto asked = co_await ask_host(cx, host, std::move(request));
  auto projects = reply_as<ServerMessage::Projects>(std::move(asked), host.name + " didn't list its projects");
  if (!projects) co_return std::unexpected(std::move(projects.error()));
  co_return std::move(projects->projects);
}

// Needs an exact id. Asked for "c" on host "h" serving "a" and "b", it fails with "h doesn't serve
// c; it has: a, b".
asio::awaitable<Result<void>> check_host_model(CallContext& cx, const protocol::HostInfo& host,
                                               const std::string& model) {
  protocol::ClientMessage request = protocol::request::ListModels{next_request_id(cx)};
  auto asked = co_await ask_host(cx, host, std::move(request));
  auto models = reply_as<ServerMessage::Models>(std::move(asked), host.name + " didn't list its models");
  if (!models) co_return std::unexpected(std::move(models.error()));
  std::string ids;
  for (const auto& m : models->models) {
    if (m.id == model) co_return Result<void>{};
    ids += (ids.empty() ? "" : ", ") + m.id;
  }
  co_return fail(host.name + " doesn't serve " + model + "; it has: " + ids);
}

// Leaves thread_id, parent, report and notify at the request type's defaults; spawn_request sets
// them on top of this.
protocol::request::CreateThread new_request(std::uint64_t id, std::string project_id, protocol::FirstPrompt prompt,
                                            const Input& in) {
  protocol::request::CreateThread request;
  request.id = id;
  request.project_id = std::move(project_id);
  request.workspace = in.workspace.value_or(false);
  request.base = in.base;
  request.name = in.name;
  request.prompt = std::move(prompt);
  return request;
}

protocol::request::CreateThread spawn_request(std::uint64_t id, std::string project_id, protocol::FirstPrompt prompt,
                                              std::string thread_id, const Input& in, std::string parent) {
  auto request = new_request(id, std::move(project_id), std::move(prompt), in);
  request.thread_id = std::move(thread_id);
  request.parent = std::move(parent);
  request.report = in.report.value_or(protocol::ReportKind::reply);
  request.notify = in.notify.value_or(protocol::ReportWhen::asap);
  return request;
}

// Copies the name out under the lock, since another call may erase or replace the entry once it is
// released.
std::optional<std::string> thread_home(const std::string& thread_id) {
  auto& h = homes();
  std::lock_guard lock(h.mutex);
  auto found = h.table.find(thread_id);
  if (found == h.table.end()) return std::nullopt;
  return found->second;
}

// No host means forget: the entry is erased, and erasing an unknown id does nothing.
void set_thread_home(const std::string& thread_id, std::optional<std::string> host) {
  auto& h = homes();
  std::lock_guard lock(h.mutex);
  if (host) {
    h.table[thread_id] = std::move(*host);
  } else {
    h.table.erase(thread_id);
  }
}

// Asks the hosts one after another and stops at the first that lists the thread. The remembered
// home only sets the order; that host is still asked, so a stale entry costs an extra ask but
// can't produce a row by itself.
asio::awaitable<Result<ThreadRow>> resolve_thread(CallContext& cx, std::string_view reference) {
  auto trimmed = text::trim(reference);
  // Made before the first co_await and owns its text, so the caller's view isn't read after a
  // suspension. The prefix followed by "abc" gives "abc"; a bare id stays as it is.
  std::string id(trimmed.starts_with(kThreadLinkPrefix) ? trimmed.substr(kThreadLinkPrefix.size()) : trimmed);
  auto rows = (co_await host_list(cx)).rows;
  if (auto home = thread_home(id)) {
    // With rows local, a, b and home b, the order becomes b, local, a. A home that is no longer
    // listed changes nothing.
    std::ranges::stable_partition(rows, [&](const protocol::HostInfo& row) { return row.name == *home; });
  }
  std::string unreached;
  for (const auto& row : rows) {
    auto threads = co_await list_host_threads(cx, row);
    if (!threads) {
      // A failing host doesn't end the search. Its reason is kept so the final error shows which
      // hosts the answer leaves out.
      unreached += (unreached.empty() ? "" : "; ") + row.name + ": " + threads.error().full();
      continue;
    }
    auto found = std::ranges::find(*threads, id, &protocol::ThreadSummary::id);
    if (found != threads->end()) co_return co_await thread_row(cx, std::move(*found), row, std::nullopt);
  }
  // No host that answered has the thread, so its remembered home is erased; a later listing that
  // includes it records it again.
  set_thread_home(id, std::nullopt);
  if (unreached.empty()) co_return fail("no thread " + id);
  co_return fail("no thread " + id + " (not asked: " + unreached + ")");
}

asio::awaitable<Result<protocol::ThreadSummary>> own_thread(CallContext& cx) {
  auto threads = co_await list_host_threads(cx, cx.local_row);
  if (!threads) co_return std::unexpected(std::move(threads.error()));
  auto found = std::ranges::find(*threads, cx.caller_thread, &protocol::ThreadSummary::id);
  if (found == threads->end()) co_return fail("no thread " + cx.caller_thread + " here");
  co_return std::move(*found);
}

asio::awaitable<ThreadRow> thread_row(CallContext& cx, protocol::ThreadSummary summary, const protocol::HostInfo& host,
                                      std::optional<std::string> snippet) {
  auto projects = co_await list_host_projects(cx, host);
  std::optional<protocol::Project> project;
  // A failed project listing, a thread without a project and an id not in the list all leave
  // `project` empty; the row is returned anyway.
  if (projects && summary.project_id) {
    auto found = std::ranges::find(*projects, *summary.project_id, &protocol::Project::id);
    if (found != projects->end()) project = std::move(*found);
  }
  co_return ThreadRow{std::move(summary), host, std::move(project), std::move(snippet)};
}

}  // namespace velmoran::service::orchestration
