#pragma once

// One call of the orchestration tool: who calls, which hosts there are,
// the connections opened to them and the request ids handed out; and the
// asks every action is made of. "local" is this host, asked in-process;
// every other host over its /ws.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "service/orchestration/host_client.hpp"
#include "service/orchestration/input.hpp"
#include "service/orchestration/lines.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service::orchestration {

struct HostList {
  std::vector<protocol::HostInfo> rows;  // "local" first
  std::optional<std::string> problem;    // why the list is short
};

struct CallContext {
  CallContext(std::string caller, std::shared_ptr<ServiceState> service);

  std::string caller_thread;
  protocol::HostInfo local_row;
  std::shared_ptr<ServiceState> service;
  std::optional<HostList> host_rows;  // fetched at most once, unless dropped
  std::map<std::string, std::shared_ptr<HostConnection>> connections;
  std::uint64_t request_counter = 0;
  std::chrono::milliseconds reply_limit = kReplyLimit;
};

boost::asio::awaitable<HostList> host_list(CallContext& cx);
// Forgets the fetched list: the next host_list asks the service again.
void drop_host_list(CallContext& cx);
boost::asio::awaitable<Result<protocol::HostInfo>> find_host(CallContext& cx, const std::string& name);
Result<std::string> require_field(const std::optional<std::string>& value, std::string_view action,
                                  std::string_view field);
std::uint64_t next_request_id(CallContext& cx);
bool is_local(const protocol::HostInfo& host);

// The host's reply; a failure after connecting carries the host's name.
boost::asio::awaitable<Asked> ask_host(CallContext& cx, const protocol::HostInfo& host,
                                       protocol::ClientMessage request);
// The ask as it came, a failure with the host's name as its context.
Asked with_host(Asked asked, const std::string& host);

// The reply of the kind asked for; an `error` reply fails with its message,
// another kind with `wrong_kind`.
template <class V>
Result<V> reply_as(Asked asked, std::string wrong_kind) {
  if (!asked) return std::unexpected(std::move(asked.error().error));
  if (auto* error = std::get_if<protocol::ServerMessage::Error>(&*asked)) return fail(std::move(error->message));
  if (auto* reply = std::get_if<V>(&*asked)) return std::move(*reply);
  return fail(std::move(wrong_kind));
}

// Only an `error` reply says the host refused; a reply of any other kind
// means it took the request.
inline Result<void> reply_taken(Asked asked) {
  if (!asked) return std::unexpected(std::move(asked.error().error));
  if (auto* error = std::get_if<protocol::ServerMessage::Error>(&*asked)) return fail(std::move(error->message));
  return {};
}

// Host queries; listing threads records where each thread lives.
boost::asio::awaitable<Result<std::vector<protocol::ThreadSummary>>> list_host_threads(CallContext& cx,
                                                                                        const protocol::HostInfo& host);
boost::asio::awaitable<Result<std::vector<protocol::Project>>> list_host_projects(CallContext& cx,
                                                                                   const protocol::HostInfo& host);
boost::asio::awaitable<Result<void>> check_host_model(CallContext& cx, const protocol::HostInfo& host,
                                                      const std::string& model);

// The `create_thread` of `spawn`: a sub-agent of the caller, in the caller's
// project, reporting as the input asks (its final reply, as soon as it has it,
// unless told otherwise).
protocol::request::CreateThread spawn_request(std::uint64_t id, std::string project_id, protocol::FirstPrompt prompt,
                                              std::string thread_id, const Input& in, std::string parent);
// The `create_thread` of `new`: a thread of the user's, with no parent and
// the default report, whatever the input says of reporting.
protocol::request::CreateThread new_request(std::uint64_t id, std::string project_id, protocol::FirstPrompt prompt,
                                            const Input& in);

// The process-wide memory of which host each thread was last seen on.
std::optional<std::string> thread_home(const std::string& thread_id);
void set_thread_home(const std::string& thread_id, std::optional<std::string> host);

boost::asio::awaitable<Result<ThreadRow>> resolve_thread(CallContext& cx, std::string_view reference);
boost::asio::awaitable<Result<protocol::ThreadSummary>> own_thread(CallContext& cx);
boost::asio::awaitable<ThreadRow> thread_row(CallContext& cx, protocol::ThreadSummary summary,
                                             const protocol::HostInfo& host, std::optional<std::string> snippet);

}  // namespace velmoran::service::orchestration
