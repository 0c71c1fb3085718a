// The fourteen actions of the orchestration tool. Each checks its required
// fields, asks one host at a time and answers one text. An action that needs
// something back (a thread, a listing, a project) takes only that reply; one
// that only asks a host to act counts any reply but an `error` as done, so
// the model is not told to ask again for what the host already did.

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "protocol/block.hpp"
#include "protocol/entry.hpp"
#include "service/orchestration/tool.hpp"

namespace velmoran::service::orchestration {

namespace asio = boost::asio;
namespace rq = protocol::request;
using protocol::ServerMessage;
using Answer = asio::awaitable<Result<std::string>>;

// Requests are named before they are awaited: g++ 12 destroys a braced
// temporary written inside a co_await twice.

namespace {

// Added only when no reply came. Without it the model might repeat a request that did succeed and
// end up with two threads.
constexpr std::string_view kNewHint = "the thread may have started anyway: `list` shows it if it has";
constexpr std::string_view kSendHint = "the thread may have got the message anyway: `read` it before sending again";
// Used when the call gives no limit. It bounds both the rows taken from each host and the merged
// answer.
constexpr std::uint64_t kListLimit = 20;
constexpr std::uint64_t kSearchLimit = 10;

// A request that got no reply in time says what may have happened anyway.
Asked with_hint(Asked asked, std::string_view hint) {
  // Only a missing reply leaves open what happened; a success or any other error passes through
  // unchanged. "timed out" would become "timed out; " and the hint.
  if (!asked && asked.error().no_reply) {
    asked.error().error = Error(asked.error().error.full() + "; " + std::string(hint));
  }
  return asked;
}

// A clock set before 1970 counts as 0, so the times derived from it start at no negative value.
std::int64_t now_ms() { return std::max<std::int64_t>(time::wall_ms(), 0); }

// "/src/app//" becomes "/src/app", and "/" becomes the empty string.
std::string without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// Evaluates the expression once, ends the surrounding coroutine with its error, or else binds the
// name to the value inside the result. It expands to several statements, so it needs braces under
// an `if`, and each name can be used only once in a scope.
#define TRY(decl, expr)                                       \
  auto decl##_result = (expr);                                \
  if (!decl##_result) co_return std::unexpected(std::move(decl##_result.error())); \
  auto& decl = *decl##_result

// Starts a sub-agent on the local host in the caller's own project. The task is followed by a note
// that tells the new thread who it is, who spawned it and what becomes of its final reply.
Answer spawn(CallContext& cx, const Input& in) {
  // Missing fields are reported before any host is asked.
  TRY(name, require_field(in.name, in.action, "name"));
  TRY(task, require_field(in.task, in.action, "task"));
  TRY(own, co_await own_thread(cx));
  if (!own.project_id) co_return fail("no project to spawn in");
  const auto& host = cx.local_row;
  // Only a model named in the call is checked; one inherited from the caller goes through as it
  // is.
  if (in.model) {
    auto served = co_await check_host_model(cx, host, *in.model);
    if (!served) co_return std::unexpected(std::move(served.error()));
  }
  // Unless told otherwise, the final reply itself is reported, and as soon as possible.
  auto report = in.report.value_or(protocol::ReportKind::reply);
  auto notify = in.notify.value_or(protocol::ReportWhen::asap);
  const bool done = report == protocol::ReportKind::done;
  // The id is made here and not left to the host, because the prompt has to name the thread before
  // it exists.
  std::string id = ids::uuid_v7();
  // Continued in the prompt by ", so make that reply a complete, self-contained summary".
  std::string sentence = done ? "When you finish, it is told that you did and may read your final reply"
                              : "When you finish, your final reply is reported to it";
  protocol::FirstPrompt prompt;
  prompt.text = fmt::format(
      "{}\n\n---\nYou are a sub-agent (thread {}) spawned by thread {}. {}, so make that reply a complete, "
      "self-contained summary of what you did, found and left undone.",
      task, id, cx.caller_thread, sentence);
  // What the call leaves out is taken over from the calling thread.
  prompt.model = in.model ? in.model : own.model;
  prompt.effort = in.effort ? in.effort : own.effort;
  auto request = spawn_request(next_request_id(cx), *own.project_id, std::move(prompt), id, in, cx.caller_thread);
  TRY(created, reply_as<ServerMessage::ThreadCreated>(co_await ask_host(cx, host, std::move(request)),
                                                       "the thread wasn't created"));
  // The text follows the same report and notify choices, so the model knows whether it will get
  // the reply or only the news that the thread finished.
  co_return fmt::format(
      "Spawned sub-agent thread {}. You will get a message with {} when it finishes{}; use status / read to look in "
      "on it, send to steer it. Put {} in your reply so the user can open it.",
      created.thread.id, done ? "that it finished" : "its reply",
      notify == protocol::ReportWhen::when_idle ? " (once your turn has ended)" : "",
      thread_link(created.thread.id, name));
}

// The project a `new` thread starts in.
asio::awaitable<Result<protocol::Project>> choose_project(CallContext& cx, const Input& in,
                                                          const protocol::ThreadSummary& own,
                                                          const protocol::HostInfo& host) {
  TRY(projects, co_await list_host_projects(cx, host));
  // A project that is named must match by id or by path, with no fallback to the caller's own.
  // Trailing slashes don't count in paths: "/src/app/" finds "/src/app".
  if (in.project) {
    auto wanted = without_trailing_slashes(*in.project);
    for (const auto& p : projects) {
      if (p.id == *in.project || without_trailing_slashes(p.path) == wanted) co_return p;
    }
    co_return fail(host.name + " has no project \"" + *in.project + "\"" + projects_text(projects));
  }
  auto no_match = [&] {
    return fail("pass `project`: no single project on " + host.name + " matches yours" + projects_text(projects));
  };
  // From here on the caller's own project decides, so a caller without one has to name a project.
  if (!own.project_id) co_return no_match();
  std::vector<protocol::Project> here;
  // For the local host the list just fetched is the caller's own; for another one the local list
  // is needed too, to look up the caller's project.
  if (is_local(host)) {
    here = projects;
  } else {
    TRY(local_projects, co_await list_host_projects(cx, cx.local_row));
    here = std::move(local_projects);
  }
  auto mine = std::ranges::find(here, *own.project_id, &protocol::Project::id);
  if (mine == here.end()) co_return no_match();
  // On the same host the project is found by id. On another host the match goes by origin instead.
  if (is_local(host)) co_return *mine;
  // Without this check, projects that have no origin would match each other, since two empty
  // optionals compare equal.
  if (!mine->origin) co_return no_match();
  auto same = [&](const protocol::Project& p) { return p.origin == mine->origin; };
  // Exactly one match is needed. With two checkouts of the same origin on the host the choice is
  // left to the model, which gets the list of projects in the error.
  if (std::ranges::count_if(projects, same) != 1) co_return no_match();
  co_return *std::ranges::find_if(projects, same);
}

// Starts a thread that belongs to the user, on any host. Unlike spawn, it sends the task without a
// note, since nothing is reported back to the caller.
Answer start_new(CallContext& cx, const Input& in) {
  // Only checked here; the request takes its fields from the whole input.
  if (auto named = require_field(in.name, in.action, "name"); !named) {
    co_return std::unexpected(std::move(named.error()));
  }
  TRY(task, require_field(in.task, in.action, "task"));
  TRY(own, co_await own_thread(cx));
  const std::string host_name = in.host.value_or("local");
  TRY(host, co_await find_host(cx, host_name));
  TRY(project, co_await choose_project(cx, in, own, host));
  auto model = in.model ? in.model : own.model;
  // The calling thread may have no model of its own set, so there can be nothing to inherit.
  if (!model) co_return fail("no model: pass `model`");
  // Checked even when inherited, since the chosen host may be another than the caller's.
  auto served = co_await check_host_model(cx, host, *model);
  if (!served) co_return std::unexpected(std::move(served.error()));
  // The new thread is given the tool set of the calling one.
  TRY(tools, co_await thread_tool_set(*cx.service, cx.caller_thread));
  protocol::FirstPrompt prompt;
  prompt.text = task;
  prompt.model = model;
  prompt.effort = in.effort ? in.effort : own.effort;
  prompt.tools = tools;
  // Neither an id nor the calling thread is passed, unlike in spawn, so the thread is no sub-agent
  // of the caller.
  auto request = new_request(next_request_id(cx), project.id, std::move(prompt), in);
  auto asked = with_hint(co_await ask_host(cx, host, std::move(request)), kNewHint);
  TRY(created, reply_as<ServerMessage::ThreadCreated>(std::move(asked), "the thread wasn't created"));
  // Done only once the host has confirmed the thread, and with the id from its reply.
  set_thread_home(created.thread.id, host.name);
  co_return fmt::format(
      "Started {} on {} in {}. It is the user's now: you won't hear from it. Put that link in your reply so the user "
      "can open it.",
      summary_link(created.thread), host.name, project.path.empty() ? "?" : project.path);
}

Answer send(CallContext& cx, const Input& in) {
  TRY(reference, require_field(in.thread_id, in.action, "thread_id"));
  TRY(text, require_field(in.text, in.action, "text"));
  TRY(row, co_await resolve_thread(cx, reference));
  // The wanted mode counts only while the thread is running, with steer as the default. An idle
  // thread has nothing to steer, so its message is always sent as a plain prompt.
  auto mode = row.summary.running_since ? in.mode.value_or(protocol::PromptMode::steer) : protocol::PromptMode::prompt;
  rq::Prompt request;
  request.id = next_request_id(cx);
  request.thread_id = row.summary.id;
  request.text = text;
  request.mode = mode;
  auto asked = with_hint(co_await ask_host(cx, row.host, std::move(request)), kSendHint);
  // The reply's content is not needed: anything but an error means the host took the message.
  if (auto taken = reply_taken(std::move(asked)); !taken) co_return std::unexpected(std::move(taken.error()));
  co_return "Sent to " + summary_link(row.summary) + ".";
}

// Gives the thread's status line followed by its last assistant reply, or with `full` by the whole
// conversation on the current branch.
Answer read(CallContext& cx, const Input& in) {
  TRY(reference, require_field(in.thread_id, in.action, "thread_id"));
  TRY(row, co_await resolve_thread(cx, reference));
  protocol::ClientMessage request = rq::GetThread{next_request_id(cx), row.summary.id};
  auto asked = co_await ask_host(cx, row.host, std::move(request));
  TRY(log, reply_as<ServerMessage::Thread>(std::move(asked), row.host.name + " didn't hand over the thread"));
  // Points into the entries of the reply, which therefore has to stay in place until the texts are
  // copied out below.
  std::vector<const protocol::Entry*> branch;
  // The newest entry is taken as the tip, so only the entries leading to it are read and not those
  // of other branches. An empty thread has no last entry, hence the check.
  if (!log.entries.empty()) branch = protocol::branch_to_entry(log.entries, log.entries.back().id);
  std::vector<std::pair<std::string_view, std::string>> messages;
  for (const auto* entry : branch) {
    if (const auto* user = std::get_if<protocol::Body::User>(&entry->body)) {
      messages.emplace_back("user", protocol::content_text(user->content));
    } else if (const auto* reply = std::get_if<protocol::Body::Assistant>(&entry->body)) {
      // An assistant entry that stopped to use a tool is a step on the way and not a reply, so it
      // is left out even with `full`.
      if (reply->stop != protocol::Stop::tool_use) messages.emplace_back("assistant", protocol::content_text(reply->content));
    }
  }
  std::string body;
  if (in.full.value_or(false)) {
    // Messages are set apart by a blank line, as in "user: hi", a blank line, "assistant: hello".
    for (const auto& [role, text] : messages) body += (body.empty() ? "" : "\n\n") + std::string(role) + ": " + text;
    if (messages.empty()) body = "(empty)";
  } else {
    // Searched from the end, so the newest assistant reply is found even if a user message has
    // come after it.
    auto last = std::ranges::find(messages.rbegin(), messages.rend(), "assistant",
                                  &std::pair<std::string_view, std::string>::first);
    body = last == messages.rend() ? "(no final reply yet)" : last->second;
  }
  co_return thread_line(row, now_ms()) + "\n\n" + body;
}

// With a thread id, gives the line of that thread; without one, the caller's own id and its
// sub-agents.
Answer status(CallContext& cx, const Input& in) {
  if (in.thread_id) {
    TRY(row, co_await resolve_thread(cx, *in.thread_id));
    co_return thread_line(row, now_ms());
  }
  // Only the local host is asked, because spawn starts sub-agents nowhere else.
  TRY(threads, co_await list_host_threads(cx, cx.local_row));
  std::vector<protocol::ThreadSummary> children;
  for (auto& t : threads) {
    if (t.parent_id == cx.caller_thread) children.push_back(std::move(t));
  }
  // The longest-waiting thread comes first, going by its last prompt or, if it has none, by its
  // creation. The id as the last key keeps the order the same from one call to the next.
  std::ranges::stable_sort(children, [](const protocol::ThreadSummary& a, const protocol::ThreadSummary& b) {
    return std::tuple(a.prompted_at.value_or(a.created_at), a.created_at, a.id) <
           std::tuple(b.prompted_at.value_or(b.created_at), b.created_at, b.id);
  });
  std::string agents = children.empty() ? "No sub-agents." : "Sub-agents:";
  for (auto& child : children) {
    auto row = co_await thread_row(cx, std::move(child), cx.local_row, std::nullopt);
    agents += "\n" + thread_line(row, now_ms());
  }
  co_return "You are thread " + cx.caller_thread + ".\n" + agents;
}

// Merges the threads of all hosts by their last update. A host that fails is named in the answer
// and doesn't spoil the rest.
Answer list(CallContext& cx, const Input& in) {
  const auto limit = in.limit.value_or(kListLimit);
  auto hosts = co_await host_list(cx);
  std::vector<ThreadRow> rows;
  std::vector<std::string> unreached;
  for (const auto& host : hosts.rows) {
    auto threads = co_await list_host_threads(cx, host);
    if (!threads) {
      unreached.push_back(host.name + " (" + threads.error().full() + ")");
      continue;
    }
    std::uint64_t kept = 0;
    for (auto& t : *threads) {
      if (kept == limit) break;
      // Skipped before counting, so sub-agents and archived threads don't use up the limit.
      if (t.parent_id || t.archived) continue;
      ++kept;
      rows.push_back(co_await thread_row(cx, std::move(t), host, std::nullopt));
    }
  }
  if (hosts.problem) unreached.push_back("hosts.toml (" + *hosts.problem + ")");
  // Newest first; threads updated at the same moment stay in the order of the hosts.
  std::ranges::stable_sort(rows, std::greater<>{}, [](const ThreadRow& r) { return r.summary.updated_at; });
  // Three hosts with 20 rows each give 60, of which the 20 updated last remain.
  if (rows.size() > limit) rows.resize(limit);
  co_return listing_text(rows, unreached, "No threads.", now_ms());
}

// Unicode white space splits a query into its terms.
std::vector<std::string> terms_of(const std::string& lowered) {
  // "  ssh tunnel " gives "ssh" and "tunnel".
  std::vector<std::string> terms;
  std::string_view rest = lowered;
  for (;;) {
    // trim and leading_white_space have to agree on what white space is. A space left at the front
    // would make the next term empty, and the loop would not move on.
    rest = text::trim(rest);
    if (rest.empty()) return terms;
    std::size_t end = 0;
    while (end < rest.size() && text::leading_white_space(rest.substr(end)) == 0) ++end;
    terms.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

// Joins two sources for each host: threads whose name holds all the terms, matched here, and the
// hits the host finds by its own search.
Answer search(CallContext& cx, const Input& in) {
  TRY(query, require_field(in.query, in.action, "query"));
  auto terms = terms_of(text::unicode_lower(query));
  // A query of nothing but white space has no terms, and a test for all of no terms would match
  // every named thread.
  if (terms.empty()) co_return fail("`query` is empty");
  const auto limit = in.limit.value_or(kSearchLimit);
  auto hosts = co_await host_list(cx);
  std::vector<std::vector<ThreadRow>> per_host;
  std::vector<std::string> unreached;
  for (const auto& host : hosts.rows) {
    // The host gets the query as it was typed; the lowered terms serve only the name match here.
    protocol::ClientMessage request = rq::SearchThreads{next_request_id(cx), query, limit};
    auto asked = co_await ask_host(cx, host, std::move(request));
    std::vector<protocol::SearchHit> hits;
    if (!asked) {
      unreached.push_back(host.name + " (" + asked.error().error.full() + ")");
      continue;
    }
    if (auto* error = std::get_if<ServerMessage::Error>(&*asked)) {
      unreached.push_back(host.name + " (" + error->message + ")");
      continue;
    }
    // A reply of some other kind leaves the hits empty, and the host can still contribute matches
    // by name.
    if (auto* found = std::get_if<ServerMessage::Search>(&*asked)) hits = std::move(found->hits);
    auto threads = co_await list_host_threads(cx, host);
    if (!threads) {
      unreached.push_back(host.name + " (" + threads.error().full() + ")");
      continue;
    }
    // Points into the host's thread list, which is not changed while these are in use.
    std::vector<std::pair<const protocol::ThreadSummary*, std::optional<std::string>>> matches;
    for (const auto& t : *threads) {
      // A thread without a name can be found only through the host's hits.
      if (!t.name) continue;
      auto name = text::unicode_lower(*t.name);
      // The terms may stand in any order and inside words: "ssh tun" finds "Tunnel over SSH".
      if (std::ranges::all_of(terms, [&](const std::string& term) { return name.contains(term); })) {
        // Name matches come before the hits and carry no snippet.
        matches.emplace_back(&t, std::nullopt);
      }
    }
    for (auto& hit : hits) {
      auto t = std::ranges::find(*threads, hit.thread_id, &protocol::ThreadSummary::id);
      // A hit whose thread is not in the host's listing can't be shown as a row and is dropped.
      if (t == threads->end()) continue;
      // Keeps each thread to one row, whether it was already found by name or by an earlier hit.
      if (std::ranges::any_of(matches, [&](const auto& m) { return m.first == &*t; })) continue;
      matches.emplace_back(&*t, std::move(hit.snippet));
    }
    std::vector<ThreadRow> rows;
    for (auto& [t, snippet] : matches) {
      // Checked before the row is built, which may take a request of its own.
      if (rows.size() == limit) break;
      rows.push_back(co_await thread_row(cx, *t, host, std::move(snippet)));
    }
    per_host.push_back(std::move(rows));
  }
  if (hosts.problem) unreached.push_back("hosts.toml (" + *hosts.problem + ")");
  std::vector<ThreadRow> merged;
  // Takes one row from each host in turn, so that no host crowds out the others. With rows a1, a2,
  // a3 and b1 and a limit of 3 the result is a1, b1, a2.
  for (std::size_t round = 0; merged.size() < limit; ++round) {
    bool any = false;
    for (auto& rows : per_host) {
      if (round >= rows.size() || merged.size() == limit) continue;
      merged.push_back(std::move(rows[round]));
      any = true;
    }
    // A round that added nothing means all the lists are used up. Without this the loop would not
    // end when there are fewer matches than the limit.
    if (!any) break;
  }
  co_return listing_text(merged, unreached, "No thread matches.", now_ms());
}

// Gives each host a part of its own, in the order of the host list. One that can't be reached gets
// a line with the reason in place of its projects.
Answer projects(CallContext& cx, const Input&) {
  auto hosts = co_await host_list(cx);
  std::vector<std::string> parts;
  for (const auto& host : hosts.rows) {
    auto listed = co_await list_host_projects(cx, host);
    if (!listed) {
      parts.push_back(host.name + ": not reached (" + listed.error().full() + ")");
    } else if (listed->empty()) {
      parts.push_back(host.name + ":\n  (no projects)");
    } else {
      std::string part = host.name + ":";
      for (const auto& p : *listed) {
        part += "\n  - " + p.path + (p.origin ? " (" + *p.origin + ")" : "") + " id=" + p.id;
      }
      parts.push_back(std::move(part));
    }
  }
  // A problem with the host list itself is reported last, next to the hosts that could still be
  // listed.
  if (hosts.problem) parts.push_back("hosts.toml: not read (" + *hosts.problem + ")");
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "\n") + part;
  co_return out;
}

// pin, snooze, archive, abort and open: one request on the resolved thread,
// built once its id is known.
using Builder = std::function<protocol::ClientMessage(std::uint64_t id, const std::string& thread_id)>;

// `build` makes the request from the resolved thread's id and not from the reference the model
// gave. `say` is called only if the host didn't refuse.
Answer switch_thread(CallContext& cx, const Input& in, Builder build, std::function<std::string(const ThreadRow&)> say) {
  TRY(reference, require_field(in.thread_id, in.action, "thread_id"));
  TRY(row, co_await resolve_thread(cx, reference));
  auto request = build(next_request_id(cx), row.summary.id);
  // Only an error reply says the host refused; any other means it did it.
  auto asked = co_await ask_host(cx, row.host, std::move(request));
  if (auto taken = reply_taken(std::move(asked)); !taken) co_return std::unexpected(std::move(taken.error()));
  // The row was read before the request, so the text can describe the thread only as it was then.
  co_return say(row);
}

Answer flag_switch(CallContext& cx, const Input& in, std::optional<bool> flag, std::string_view on,
                   std::string_view off, std::function<protocol::ClientMessage(std::uint64_t, std::string, bool)> make) {
  // A missing flag means on: `pin` alone pins, and only `pinned` set to false unpins.
  bool value = flag.value_or(true);
  // Named: g++ 12 destroys a lambda written inside a co_await twice.
  Builder build = [&](std::uint64_t id, const std::string& thread) { return make(id, thread, value); };
  std::function<std::string(const ThreadRow&)> say = [&](const ThreadRow& row) {
    return std::string(value ? on : off) + " " + summary_link(row.summary) + ".";
  };
  // Both functions refer to this coroutine's own variables, so it has to await the switch to its
  // end here; handing it out unawaited would leave them dangling.
  co_return co_await switch_thread(cx, in, std::move(build), std::move(say));
}

// Without a host the project is added on the local one. The path comes in the `project` field.
Answer add_project(CallContext& cx, const Input& in) {
  const std::string host_name = in.host.value_or("local");
  TRY(host, co_await find_host(cx, host_name));
  TRY(path, require_field(in.project, in.action, "project"));
  protocol::ClientMessage request = rq::AddProject{next_request_id(cx), path};
  auto asked = co_await ask_host(cx, host, std::move(request));
  TRY(added, reply_as<ServerMessage::ProjectAdded>(std::move(asked), host.name + " didn't add the project"));
  // The path and id are those of the host's reply, which need not spell the path as the model did.
  co_return fmt::format(
      "{} is a project on {} (id={}): on the user's Projects page, not pinned to their sidebar. `new` starts threads "
      "in it.",
      added.project.path, host.name, added.project.id);
}

#undef TRY

}  // namespace

// Picks the action by its exact name. The actions hold references to the call's context and input,
// so both have to live until the answer is complete.
Answer run_action(CallContext& cx, const Input& in) {
  using Make = std::function<protocol::ClientMessage(std::uint64_t, std::string, bool)>;
  using Say = std::function<std::string(const ThreadRow&)>;
  const auto& a = in.action;
  if (a == "spawn") co_return co_await spawn(cx, in);
  if (a == "new") co_return co_await start_new(cx, in);
  if (a == "send") co_return co_await send(cx, in);
  if (a == "read") co_return co_await read(cx, in);
  if (a == "status") co_return co_await status(cx, in);
  if (a == "list") co_return co_await list(cx, in);
  if (a == "search") co_return co_await search(cx, in);
  if (a == "projects") co_return co_await projects(cx, in);
  if (a == "add_project") co_return co_await add_project(cx, in);
  // The requests and answers are named before they are awaited: g++ 12
  // destroys a lambda written inside a co_await twice.
  if (a == "pin") {
    // The three flag actions differ only in the request they build, the input field they read and
    // the words of the answer.
    Make make = [](std::uint64_t id, std::string thread, bool v) { return rq::PinThread{id, std::move(thread), v}; };
    co_return co_await flag_switch(cx, in, in.pinned, "Pinned", "Unpinned", std::move(make));
  }
  if (a == "snooze") {
    Make make = [](std::uint64_t id, std::string thread, bool v) { return rq::SnoozeThread{id, std::move(thread), v}; };
    co_return co_await flag_switch(cx, in, in.snoozed, "Snoozed", "Woke", std::move(make));
  }
  if (a == "archive") {
    Make make = [](std::uint64_t id, std::string thread, bool v) { return rq::ArchiveThread{id, std::move(thread), v}; };
    co_return co_await flag_switch(cx, in, in.archived, "Archived", "Unarchived", std::move(make));
  }
  // abort and open have no flag to turn off, so they go to switch_thread directly.
  if (a == "abort") {
    Builder build = [](std::uint64_t id, const std::string& thread) { return rq::Abort{id, thread}; };
    Say say = [](const ThreadRow& row) { return "Aborted " + summary_link(row.summary) + "."; };
    co_return co_await switch_thread(cx, in, std::move(build), std::move(say));
  }
  if (a == "open") {
    Builder build = [](std::uint64_t id, const std::string& thread) { return rq::FocusThread{id, thread}; };
    Say say = [](const ThreadRow& row) {
      // Says only that the desktops were asked, because the host's reply doesn't tell whether one
      // has opened the thread.
      return fmt::format("Asked the desktops connected to {} to open {} (a desktop that doesn't connect to {} won't).",
                         row.host.name, summary_link(row.summary), row.host.name);
    };
    co_return co_await switch_thread(cx, in, std::move(build), std::move(say));
  }
  // Reached only if no name above matched, since each of those branches returns.
  co_return fail("unknown action \"" + a + "\"");
}

}  // namespace velmoran::service::orchestration
