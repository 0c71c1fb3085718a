/*
 * Drives a run: run_task wraps run_turns, which loops over turns. A turn moves steering into the
 * log, settles model, effort and compaction threshold, sends the context, appends the reply and
 * runs its tool calls; the loop goes on while there are calls or queued messages. A failed model
 * request becomes the reply's own entry, while an earlier failure or an exception leaves run_turns
 * and becomes a stop entry in run_task. Requests are rebuilt from the log for each attempt, so
 * whatever changes the context must be in the log before prepare_attempt runs.
 */
#include "agent/turn/turn_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "agent/mcp/config.hpp"
#include "agent/prompt/system_prompt.hpp"
#include "agent/turn/compaction.hpp"
#include "agent/turn/model_input.hpp"
#include "agent/turn/tool_calls.hpp"
#include "base/async.hpp"
#include "protocol/images.hpp"
#include "base/text.hpp"

namespace velmoran::agent::turn {

namespace asio = boost::asio;
using protocol::Block;
using session::Session;
using FailureClass = proxy::FailureKind::Class;

namespace {

constexpr std::uintmax_t kMaxMarkdownImageBytes = 16 * 1024 * 1024;

bool is(const std::optional<proxy::FailureKind>& failure, FailureClass cls) { return failure && failure->cls == cls; }

std::optional<std::string> media_type(std::filesystem::path path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  return std::nullopt;
}

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // Checked before reading so that a huge file isn't loaded, and again afterwards because the file
  // can grow in between. Exactly 16 MiB still passes. The error_code overload turns a missing file
  // into no value instead of an exception.
  if (ec || size > kMaxMarkdownImageBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || bytes.size() > kMaxMarkdownImageBytes) return std::nullopt;
  return bytes;
}

// The image parts the context refers to, fetched before the input is built.
asio::awaitable<std::map<std::string, proxy::ImagePart, std::less<>>> fetch_images(
    Session& session, const std::vector<protocol::Entry>& entries) {
  // Fetched ahead because build_model_input takes a plain callback, which can't wait. A blob
  // without data is left out, and the lookup then finds nothing. std::less<> lets that lookup take
  // a string_view without making a string.
  std::map<std::string, proxy::ImagePart, std::less<>> images;
  for (auto& blob : context_image_blobs(entries)) {
    if (auto data = co_await session.image_data(blob)) {
      images.emplace(std::move(blob), proxy::ImagePart{std::move(data->mime), std::move(data->base64)});
    }
  }
  co_return images;
}

std::vector<prompt::CodemodeServer> codemode_servers(Session& session) {
  std::vector<prompt::CodemodeServer> out;
  for (auto& server : session.servers().codemode_servers()) {
    out.push_back({std::move(server.name_space), std::move(server.description)});
  }
  return out;
}

// From agent.toml for every turn: the file is parsed again only once it changed.
asio::awaitable<Result<CompactionSettings>> compaction_settings(Session& session, std::string model_id) {
  const auto& agent = session.agent();
  // The file work runs on the blocking executor, off the session's own. The lambda may hold
  // references because this coroutine's frame, with model_id in it, stays suspended until the work
  // is done.
  co_return co_await async::run_blocking(agent.blocking, [&]() -> Result<CompactionSettings> {
    auto config = mcp::load_agent_config({agent.config_dir, agent.data_dir});
    if (!config) return std::unexpected(std::move(config.error()));
    return CompactionSettings{mcp::compaction_reserve(*config, model_id), config->compaction.keep_recent};
  });
}

void append_stop_entry(Session& session, std::optional<std::string> text) {
  auto state = session.lock_state();
  protocol::Assistant stop;
  stop.model = state->model.value_or("");
  stop.stop = text ? protocol::Stop::error : protocol::Stop::aborted;
  stop.error = std::move(text);
  session.push_entry(state, std::move(stop));
}

void end_run(Session& session) {
  auto state = session.lock_state();
  session.end_run(state);
}

struct Attempt {
  proxy::ModelRequest request;
  std::uint64_t estimate = 0;
};

asio::awaitable<Attempt> prepare_attempt(Session& session, const proxy::Model& model,
                                         const std::optional<std::string>& effort, std::uint64_t threshold,
                                         bool server_compaction) {
  co_await exposed_tools(session, false);
  const bool codemode = session.feature_enabled("codemode");
  auto definitions = session.session_tools(codemode);
  if (codemode) std::erase_if(definitions, [](const auto& d) { return d.codemode_only; });

  Attempt attempt;
  auto& request = attempt.request;
  request.system = prompt::build_system_prompt(session.project(), definitions,
                                               codemode ? codemode_servers(session)
                                                        : std::vector<prompt::CodemodeServer>{});
  // The estimate and the messages come from the same copy of the log, so later decisions by the
  // estimate fit what was really sent.
  const auto entries = context_entries(session);
  attempt.estimate = context_tokens(entries);
  const bool images = model.images;
  std::map<std::string, proxy::ImagePart, std::less<>> fetched;
  if (images) fetched = co_await fetch_images(session, entries);
  request.messages = build_model_input(entries, model.id, images, [&](std::string_view blob) {
    const auto it = fetched.find(blob);
    return it == fetched.end() ? std::nullopt : std::optional(it->second);
  });
  request.model = model;
  for (auto& d : definitions) {
    request.tools.push_back({std::move(d.name), std::move(d.description), std::move(d.input_schema)});
  }
  request.effort = effort;
  request.session_key = session.thread_id();
  if (server_compaction) request.compaction_threshold = threshold;
  co_return attempt;
}

asio::awaitable<proxy::ModelReply> send_with_retries(Session& session, const proxy::ModelRequest& request,
                                                     async::Signal cancel) {
  const ModelAccess access = model_access(session);
  const proxy::EventSink sink = [&session](proxy::StreamEvent event) { forward_stream_event(session, std::move(event)); };
  const RetryNotice on_retry = [&session](protocol::Event::Retry retry) { session.emit_event(std::move(retry)); };
  // The qualification matters: the bare name would find this function. The access, sink and notice
  // live in this frame, so they outlast the awaited call.
  co_return co_await turn::send_with_retries(access, request, sink, std::move(cancel), on_retry);
}

std::vector<Block::ToolCall> tool_calls_of(const std::vector<Block>& content) {
  std::vector<Block::ToolCall> calls;
  for (const auto& block : content) {
    if (const auto* call = std::get_if<Block::ToolCall>(&block)) calls.push_back(*call);
  }
  return calls;
}

}  // namespace

ModelAccess model_access(Session& session) {
  // The provider takes the stop by value, so it lives in its frames.
  const auto& agent = session.agent();
  return {[provider = agent.provider](const proxy::ModelRequest& r, const proxy::EventSink& sink, async::Signal c) {
            return provider->send_model_request(r, sink, std::move(c));
          },
          [clock = agent.clock](std::chrono::milliseconds delay) { return async::sleep(*clock, delay); }};
}

std::vector<protocol::Entry> context_entries(Session& session) {
  auto state = session.lock_state();
  const auto& log = state->context;
  return {log.begin() + static_cast<std::ptrdiff_t>(context_start(log)), log.end()};
}

std::shared_ptr<Session> open_session(std::shared_ptr<const session::AgentShared> agent, session::SessionInit init,
                                      prompt::ProjectContext project, session::MoreTools more) {
  auto session = Session::create(std::move(agent), std::move(init), std::move(project), std::move(more));
  asio::co_spawn(session->strand(), session::serve_runs(session, &run_task), asio::detached);
  return session;
}

void forward_stream_event(Session& session, proxy::StreamEvent event) {
  // std::visit needs an overload for each alternative, so a new stream event doesn't compile until
  // it is mapped here. The non-const references allow moving the text out of the event, which this
  // function owns.
  struct Convert {
    protocol::Event operator()(proxy::MessageStart&) const { return protocol::Event::MessageStart{}; }
    protocol::Event operator()(proxy::CompactionStart&) const { return protocol::Event::CompactionStart{}; }
    protocol::Event operator()(proxy::CompactionEnd&) const { return protocol::Event::CompactionEnd{}; }
    protocol::Event operator()(proxy::TextDelta& e) const { return protocol::Event::Text{e.index, std::move(e.delta)}; }
    protocol::Event operator()(proxy::ThinkingDelta& e) const {
      return protocol::Event::Thinking{e.index, std::move(e.delta)};
    }
    protocol::Event operator()(proxy::ToolCallEvent& e) const {
      return protocol::Event::ToolCall{e.index, std::move(e.id), std::move(e.name), std::move(e.input)};
    }
  };
  session.emit_event(std::visit(Convert{}, event));
}

asio::awaitable<void> attach_markdown_images(Session& session, std::vector<Block>& content) {
  for (auto& block : content) {
    auto* text = std::get_if<Block::Text>(&block);
    if (!text) continue;
    for (const auto& [start, end] : protocol::markdown_image_refs(text->text)) {
      std::string target = text->text.substr(start, end - start);
      // Web, blob and data references stay as they are, and a target already stored isn't stored
      // twice. Targets are compared as written, so ./a.png and a.png count as two.
      if (target.empty() || text->blobs.contains(target) || target.find("://") != std::string::npos ||
          target.starts_with("blob:") || target.starts_with("data:")) {
        continue;
      }
      const auto file = session.working_directory() / target;
      const auto mime = media_type(file);
      if (!mime) continue;
      std::optional<std::string> bytes =
          co_await async::run_blocking(session.blocking_executor(), [&file] { return read_small_file(file); });
      if (!bytes) continue;
      std::string blob = co_await session.keep_blob(*mime, std::move(*bytes));
      if (!blob.empty()) text->blobs.emplace(std::move(target), std::move(blob));
    }
  }
}

// A returned error means that the run is still open and the caller must write its stop entry and
// end it. A plain return means that the end has been recorded already.
asio::awaitable<Result<void>> run_turns(std::shared_ptr<Session> session, async::Signal cancel) {
  for (;;) {
    std::string model_id;
    std::optional<std::string> wanted_effort;
    {
      // Steering, model and effort are taken in one hold that ends before the first wait. A model
      // switched later in the turn takes effect with the next one.
      auto state = session->lock_state();
      session->take_steering(state);
      model_id = state->model.value_or("");
      wanted_effort = state->effort;
    }
    auto model = co_await session->agent().provider->find_model(model_id);
    if (!model) co_return fail(model.error().message);
    auto settings = co_await compaction_settings(*session, model->id);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    const std::uint64_t reserve = settings->reserve;

    std::optional<std::string> effort;
    // An effort that the model doesn't offer is dropped rather than refused: max with a model that
    // offers only high sends none.
    if (wanted_effort && std::ranges::find(model->efforts, *wanted_effort) != model->efforts.end()) {
      effort = wanted_effort;
    }
    // The test avoids unsigned wrap-around. A window of 200000 and a reserve of 16384 give 183616;
    // a reserve of 300000 gives 0, and then any counted context is over the threshold.
    const std::uint64_t threshold = model->context_window > reserve ? model->context_window - reserve : 0;
    bool server_compaction = model->api == proxy::Api::anthropic && session->feature_enabled("server_compaction") &&
                             !session->server_compaction_refused(model->id);
    bool compacted = false;
    if (!server_compaction && context_tokens(context_entries(*session)) > threshold) {
      compacted = co_await compact_context(*session, *model, *settings, cancel, effort);
    }

    proxy::ModelReply reply;
    std::uint64_t estimate = 0;
    auto start = std::chrono::steady_clock::now();
    // Sends again after a change to the context or the request. It ends because server_compaction
    // can be switched off only once a turn, and `compacted` allows one overflow compaction before
    // that and one after it.
    for (;;) {
      auto attempt = co_await prepare_attempt(*session, *model, effort, threshold, server_compaction);
      estimate = attempt.estimate;
      // Restarted for each attempt, so the duration covers the last one with its retry waits, not
      // the compactions before it.
      start = std::chrono::steady_clock::now();
      reply = co_await send_with_retries(*session, attempt.request, cancel);
      if (is(reply.failure, FailureClass::overflow) && !compacted) {
        compacted = true;
        // If there is nothing to compact, control falls to the break and the overflow reply ends
        // the run.
        if (co_await compact_context(*session, *model, *settings, cancel, effort)) continue;
      } else if (is(reply.failure, FailureClass::no_server_compaction) && server_compaction) {
        session->refuse_server_compaction(model->id);
        server_compaction = false;
        // Local compaction was skipped in reliance on the server, so it is made up for here if the
        // context is over the threshold. The request is sent again either way, now without a
        // threshold.
        compacted = estimate > threshold && co_await compact_context(*session, *model, *settings, cancel, effort);
        continue;
      }
      break;
    }

    if (reply.compaction) {
      if (!reply.compaction->summary.empty()) {
        record_compaction(*session, {reply.compaction->summary, "", estimate, model->id, reply.compaction->usage});
      } else {
        // An empty summary leaves no compaction entry to carry the cost, so it is added to the
        // reply's; the model isn't asked to compact on the server again.
        session->refuse_server_compaction(model->id);
        auto& cost = reply.assistant.usage.cost;
        const auto& extra = reply.compaction->usage.cost;
        cost.input += extra.input;
        cost.output += extra.output;
        cost.cache_read += extra.cache_read;
        cost.cache_write += extra.cache_write;
      }
    }

    protocol::Assistant entry = std::move(reply.assistant);
    entry.model = model->id;
    entry.provider = model->owner;
    entry.api = model->api;
    entry.effort = effort;
    entry.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Must come before the push, which gives the entry away; stop and calls are taken out for the
    // same reason. The duration is already fixed, so storing images doesn't count.
    co_await attach_markdown_images(*session, entry.content);
    const protocol::Stop stop = entry.stop;
    auto calls = tool_calls_of(entry.content);
    session->push_entry(std::move(entry));

    // The reply itself is the stop entry, so no other is added, and calls it may hold aren't run.
    if (stop == protocol::Stop::error || stop == protocol::Stop::aborted) {
      end_run(*session);
      co_return Result<void>{};
    }
    if (calls.empty()) {
      // True ends the run; otherwise the next turn starts with the waiting steering or the
      // follow-up just taken.
      auto state = session->lock_state();
      if (session->next_follow_up(state)) co_return Result<void>{};
      continue;
    }
    auto results = co_await run_tool_calls(session, std::move(calls), stop == protocol::Stop::max_tokens, cancel);
    {
      // One hold for all of them: nothing lands between a reply's results.
      auto state = session->lock_state();
      for (auto& result : results) session->push_entry(state, std::move(result));
    }
    // Checked only after the results are in the log, so each call has its answer ahead of the
    // aborted entry.
    if (cancel.fired()) {
      append_stop_entry(*session, std::nullopt);
      end_run(*session);
      co_return Result<void>{};
    }
  }
}

asio::awaitable<void> run_task(std::shared_ptr<Session> session, async::Signal cancel) {
  std::optional<std::string> failure;
  try {
    auto outcome = co_await run_turns(session, cancel);
    if (!outcome) failure = outcome.error().full();
  } catch (const std::exception& e) {
    failure = std::string("The agent hit a bug and stopped: ") + (*e.what() ? e.what() : "no message");
  } catch (...) {
    failure = "The agent hit a bug and stopped: no message";
  }
  // Only failures are handled here: on success run_turns has already ended the run, and a second
  // end would show twice.
  if (failure) {
    append_stop_entry(*session, std::move(failure));
    end_run(*session);
  }
}

}  // namespace velmoran::agent::turn
