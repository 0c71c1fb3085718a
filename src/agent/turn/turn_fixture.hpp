/*
 * Lets a test drive a whole run without a network, a real clock or saved state. The test fills the
 * script, the queues and the flags, `run` blocks until the run is over, and the vectors then tell
 * what happened. Entries and events share one timeline, so their order relative to each other can
 * be checked. Replies leave the script from the front, one per request, so they must be queued in
 * the order in which the run will ask for them.
 */
#pragma once

// Test support: a session as far as the turn loop sees it, holding its log
// and queues in memory and answering from a scripted model.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <set>

#include "agent/turn/compaction.hpp"
#include "agent/turn/model_input.hpp"
#include "agent/turn/turn_loop.hpp"
#include "base/json_record.hpp"

namespace velmoran::agent::turn::testing {

namespace asio = boost::asio;
using protocol::Block;
using protocol::Entry;

inline proxy::ModelReply reply_of(std::vector<proxy::Block> content, proxy::Stop stop = proxy::Stop::end) {
  proxy::ModelReply r;
  r.assistant.content = std::move(content);
  r.assistant.stop = stop;
  r.assistant.usage.input = 10;
  return r;
}
// Sets the failure kind beside the error stop: the loop picks compaction or a resend by the kind,
// and ends the run by the stop.
inline proxy::ModelReply failure(proxy::FailureKind kind, std::string error = "Service unavailable.") {
  proxy::ModelReply r;
  r.assistant.stop = proxy::Stop::error;
  r.assistant.error = std::move(error);
  r.failure = kind;
  return r;
}
inline proxy::ToolCallBlock echo_call(std::string id, std::string command) {
  return {std::move(id), "echo", boost::json::object{{"text", std::move(command)}}};
}

class EchoTool : public tools::Tool {
 public:
  [[nodiscard]] tools::ToolDefinition definition() const override {
    auto d = tools::tool_spec("echo", "Echoes.", boost::json::object{{"type", "object"}});
    d.summary = "echo text";
    return d;
  }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override {
    // A held call stays open until its abort signal fires and then still answers with its text, so
    // a test can stop a run in mid-call.
    if (hold) co_await context.abort.wait();
    co_return tools::text_output(std::string(args.root().find("text")->text()));
  }
  bool hold = false;
};

// A session as far as the loop sees it: a log, two queues and a scripted model.
class FakeSession : public TurnSession {
 public:
  // CallSession
  void emit_event(protocol::Event event) override {
    timeline.push_back("event " + std::string(json::tag_of(event)));
    if (auto* retry = std::get_if<protocol::Event::Retry>(&event)) retries.push_back(*retry);
  }
  std::shared_ptr<tools::Tool> find_tool(std::string_view name) override {
    const auto it = tools.find(std::string(name));
    return it == tools.end() ? nullptr : it->second;
  }
  [[nodiscard]] bool is_host_tool(std::string_view) const override { return false; }
  void change_host_calls(int) override {}
  asio::awaitable<void> exposed_tools(bool) override { co_return; }
  asio::awaitable<Result<InlineImage>> convert_output_image(std::string, std::string) override {
    co_return fail("no images here");
  }
  asio::awaitable<std::string> keep_blob(std::string mime, std::string bytes) override {
    // Only the size is kept, not the bytes. Adding first makes the names count from 1: the first
    // blob is blob1.
    blobs.emplace_back(mime, bytes.size());
    co_return "blob" + std::to_string(blobs.size());
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    // The delay is noted before any wait, so a test sees it while hold_sleep keeps the wait open;
    // otherwise the sleep takes no real time.
    slept.push_back(delay);
    if (hold_sleep) co_await never.wait();
  }

  // TurnSession
  [[nodiscard]] std::string thread_id() const override { return "thread"; }
  [[nodiscard]] std::filesystem::path working_directory() const override { return cwd; }
  [[nodiscard]] const prompt::ProjectContext& project() const override { return project_; }
  [[nodiscard]] bool feature_enabled(std::string_view name) const override {
    return std::ranges::find(enabled, name) != enabled.end();
  }
  void take_steering() override {
    while (!steering.empty()) {
      push_entry(std::move(steering.front()));
      steering.pop_front();
    }
  }
  // True means the run is over and its end is already in the timeline. Waiting steering comes
  // first and is left for take_steering, and only one follow-up moves into the log per call, so
  // each gets a turn of its own: with one steering message and two follow-ups waiting, the first
  // call returns false and changes nothing.
  bool next_follow_up() override {
    if (!steering.empty()) return false;
    if (follow_up.empty()) {
      timeline.push_back("event run_end");
      return true;
    }
    push_entry(std::move(follow_up.front()));
    follow_up.pop_front();
    return false;
  }
  void end_run() override { timeline.push_back("event run_end"); }
  void append_stop_entry(std::optional<std::string> text) override {
    protocol::Assistant a;
    a.stop = text ? protocol::Stop::error : protocol::Stop::aborted;
    a.error = std::move(text);
    push_entry(std::move(a));
  }
  void record_compaction(protocol::body::Compaction c) override { push_entry(std::move(c)); }
  void push_entry(protocol::Body body) override {
    Entry e;
    e.id = "e" + std::to_string(log.size());
    e.body = std::move(body);
    timeline.push_back("entry " + std::string(json::tag_of(e.body)));
    log.push_back(std::move(e));
  }
  std::vector<Entry> context_entries() override {
    return {log.begin() + static_cast<long>(context_start(log)), log.end()};
  }
  // The asked id is fixed, so changing the id of `model` is enough to make find_model fail.
  ModelChoice model_choice() override { return {"m", effort}; }
  asio::awaitable<proxy::Outcome<proxy::Model>> find_model(std::string id) override {
    if (id != model.id) co_return std::unexpected(proxy::Failure{"The model " + id + " is unknown.", {}});
    co_return model;
  }
  asio::awaitable<Result<CompactionSettings>> compaction_settings(std::string) override {
    co_return CompactionSettings{reserve, keep_recent};
  }
  bool server_compaction_refused(std::string_view id) override { return refused.contains(std::string(id)); }
  void refuse_server_compaction(std::string id) override { refused.insert(std::move(id)); }
  std::vector<tools::ToolDefinition> session_tools(bool) override {
    std::vector<tools::ToolDefinition> out;
    for (const auto& [name, tool] : tools) out.push_back(tool->definition());
    return out;
  }
  std::vector<prompt::CodemodeServer> codemode_servers() override { return {}; }
  asio::awaitable<std::optional<proxy::ImagePart>> image_data(std::string) override { co_return std::nullopt; }
  asio::awaitable<proxy::ModelReply> send_model_request(const proxy::ModelRequest& request,
                                                        const proxy::EventSink& sink, async::Signal) override {
    // The request is on record and message_start is sent before the hook runs, and the hook runs
    // before the script is read. So on_request gets a count starting at 1, may throw in place of a
    // reply, and may still add the reply to this very request.
    requests.push_back(request);
    sink(proxy::MessageStart{});
    if (on_request) on_request(requests.size());
    if (script.empty()) co_return reply_of({proxy::TextBlock{"unscripted"}});
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
  asio::awaitable<bool> compact_context(const proxy::Model& m, const CompactionSettings& settings, async::Signal cancel,
                                        std::optional<std::string> e) override {
    // Counted even when `compact` is off, so a test can see that the loop asked. The qualified
    // name below reaches the free function; the bare one would find this member again.
    ++compactions;
    if (!compact) co_return false;
    co_return co_await turn::compact_context(*this, m, settings, std::move(cancel), std::move(e));
  }
  asio::any_io_executor blocking_executor() override { return pool.get_executor(); }

  std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>();
  // Must stay after `echo`: members are initialised in declaration order and this map copies that
  // pointer.
  std::map<std::string, std::shared_ptr<tools::Tool>> tools{{"echo", echo}};
  proxy::Model model{"m", "M", "owner", proxy::Api::anthropic, 200000, 0, {"high"}, true, {}};
  std::optional<std::string> effort;
  std::uint64_t reserve = 16384;
  std::uint64_t keep_recent = 20000;
  bool compact = false;  // compactions really summarise, else they do nothing
  std::vector<std::string> enabled;
  std::set<std::string> refused;
  std::filesystem::path cwd = "/";
  prompt::ProjectContext project_;
  std::vector<Entry> log;
  std::deque<protocol::Body> steering, follow_up;
  std::deque<proxy::ModelReply> script;
  std::vector<proxy::ModelRequest> requests;
  std::function<void(std::size_t)> on_request;
  std::vector<std::string> timeline;
  std::vector<protocol::Event::Retry> retries;
  std::vector<std::chrono::milliseconds> slept;
  std::vector<std::pair<std::string, std::size_t>> blobs;
  bool hold_sleep = false;
  async::Signal never;
  int compactions = 0;
  // Declared last and so destroyed first: its thread is joined while the members above still
  // exist.
  asio::thread_pool pool{1};
};

inline void run(const std::shared_ptr<FakeSession>& session, async::Signal cancel = {}) {
  asio::io_context io;
  // An exception that escapes the run is rethrown out of io.run(), so it fails the test that
  // called `run`.
  asio::co_spawn(io, run_task(session, cancel), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace velmoran::agent::turn::testing
