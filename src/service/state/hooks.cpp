#include "service/state/hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/log.hpp"
#include "protocol/block.hpp"
#include "protocol/server_message.hpp"
#include "protocol/white_space.hpp"
#include "service/state/sessions.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_list.hpp"
#include "service/storage/asks.hpp"
#include "service/storage/blobs.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service {
namespace {

constexpr std::string_view kTarget = "velmoran_service";
constexpr std::size_t kReplyLimit = 6000;

template <class T>
void log_failure(std::string_view what, const Result<T>& result, std::initializer_list<log::Field> fields) {
  if (!result) log::error(kTarget, std::string(what) + result.error().full(), fields);
}

boost::asio::awaitable<void> on_run_start(ServiceState& state, const std::string& id) {
  log::info(kTarget, "run started", {{"thread", id}});
  state.live.mark_running(id);
  auto unarchived =
      co_await with_store(state, [&id](storage::Store& store) { return storage::unarchive_thread(store, id); });
  log_failure("unarchive: ", unarchived, {{"thread", id}});
}

boost::asio::awaitable<void> on_run_end(std::shared_ptr<ServiceState> state, const std::string& id) {
  state->screens.clear(id);
  auto length = state->live.finish_run(id);
  if (length) {
    log::info(kTarget, "run ended", {{"thread", id}, {"secs", std::to_string(*length / 1000)}});
    auto stored = co_await with_store(
        *state, [&](storage::Store& store) { return storage::set_thread_last_run(store, id, *length); });
    log_failure("set last run: ", stored, {{"thread", id}});
  } else {
    log::info(kTarget, "run ended", {{"thread", id}});
  }
  auto parent =
      co_await with_store(*state, [&id](storage::Store& store) { return storage::thread_parent(store, id); });
  if (!parent || !*parent) co_return;
  const std::string& parent_id = **parent;
  auto unarchived = co_await with_store(*state, [&parent_id](storage::Store& store) {
    return store.db.execute("UPDATE threads SET archived_at = NULL WHERE id = ?1 AND archived_at IS NOT NULL",
                            parent_id);
  });
  log_failure("unarchive: ", unarchived, {{"thread", parent_id}});
  state->live.mark_running(parent_id);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, notify_parent(state, id, parent_id),
                        boost::asio::detached);
}

boost::asio::awaitable<void> record_event(std::shared_ptr<ServiceState> state, const std::string& id,
                                          protocol::Event event) {
  bool list_changed = true;
  if (std::holds_alternative<protocol::Event::RunStart>(event)) {
    co_await on_run_start(*state, id);
  } else if (std::holds_alternative<protocol::Event::RunEnd>(event)) {
    co_await on_run_end(state, id);
  } else if (std::holds_alternative<protocol::Event::CompactionStart>(event)) {
    state->live.set_compacting(id, true);
  } else if (std::holds_alternative<protocol::Event::CompactionEnd>(event)) {
    state->live.set_compacting(id, false);
  } else {
    list_changed = false;
    if (const auto* warning = std::get_if<protocol::Event::Warning>(&event)) {
      log::warn(kTarget, warning->message, {{"thread", id}});
    }
  }
  broadcast_message(*state, protocol::ServerMessage::Event{id, std::move(event)});
  if (list_changed) state->signal_thread_list();
}

std::string cut_reply(std::string text) {
  if (text.size() <= kReplyLimit) return text;
  std::size_t cut = kReplyLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026";
}

}  // namespace

boost::asio::awaitable<void> record_run_output(std::shared_ptr<ServiceState> state, std::string id,
                                               agent::RunOutput output) {
  if (auto* entry = std::get_if<protocol::Entry>(&output)) {
    auto appended = co_await with_store(*state, [&](storage::Store& store) {
      auto stored = storage::append_entry(store, id, std::move(*entry), now_ms());
      // Sent under the lock, so entries reach clients in the order numbered.
      if (stored) broadcast_message(*state, protocol::ServerMessage::Entry{id, *stored});
      return stored;
    });
    log_failure("append entry: ", appended, {{"thread", id}});
    state->signal_thread_list();
  } else if (auto* event = std::get_if<protocol::Event>(&output)) {
    co_await record_event(state, id, std::move(*event));
  } else if (auto* ask = std::get_if<protocol::Ask>(&output)) {
    log::info(kTarget, "asking the user", {{"thread", id}});
    auto stored = co_await with_store(
        *state, [&](storage::Store& store) { return storage::put_ask(store, id, *ask, now_ms()); });
    log_failure("add ask: ", stored, {{"thread", id}});
    state->signal_thread_list();
  } else if (auto* jobs = std::get_if<agent::output::Jobs>(&output)) {
    state->live.set_jobs(id, {jobs->jobs, jobs->free_jobs});
    state->signal_thread_list();
  } else if (auto* setup = std::get_if<agent::output::Setup>(&output)) {
    state->live.set_nix_shell(id, setup->nix_shell);
    state->signal_thread_list();
  } else if (auto* screen = std::get_if<agent::output::ScreenFrame>(&output)) {
    auto put = state->screens.put(
        id, std::make_shared<const std::vector<std::uint8_t>>(std::move(screen->image)));
    broadcast_message(*state, protocol::ServerMessage::Event{
                                  id, protocol::Event::Screen{put.frame, std::move(screen->action),
                                                              screen->cursor, screen->desktop}});
    if (put.changed) state->signal_thread_list();
  }
}

boost::asio::awaitable<void> ServiceHooks::record_run_output(std::string thread_id, agent::RunOutput output) {
  auto state = state_.lock();
  if (!state) co_return;
  co_await service::record_run_output(std::move(state), std::move(thread_id), std::move(output));
}

boost::asio::awaitable<std::string> ServiceHooks::keep_blob(std::string mime, std::string bytes) {
  auto state = state_.lock();
  if (!state) co_return std::string();
  auto id = co_await with_store(
      *state, [&](storage::Store& store) { return storage::put_blob(store, mime, bytes); });
  if (!id) {
    log::error(kTarget, "keep a blob: " + id.error().full());
    co_return std::string();
  }
  co_return std::move(*id);
}

boost::asio::awaitable<std::optional<agent::KeptBlob>> ServiceHooks::fetch_blob(std::string blob_id) {
  auto state = state_.lock();
  if (!state) co_return std::nullopt;
  auto blob =
      co_await with_store(*state, [&](storage::Store& store) { return storage::get_blob(store, blob_id); });
  if (!blob || !*blob) co_return std::nullopt;
  co_return agent::KeptBlob{std::move((*blob)->mime), std::move((*blob)->bytes)};
}

boost::asio::awaitable<bool> ServiceHooks::has_busy_children(std::string thread_id) {
  auto state = state_.lock();
  if (!state) co_return false;
  auto rows = co_await thread_summaries(*state);
  if (!rows) co_return false;
  co_return std::ranges::any_of(*rows, [&](const protocol::ThreadSummary& row) {
    return row.parent_id == thread_id && (row.running_since || row.jobs > 0);
  });
}

Result<std::optional<std::string>> final_reply_text(storage::Store& store, const std::string& thread_id) {
  auto entries = storage::load_entries(store, thread_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (!*entries || (*entries)->empty()) return std::nullopt;
  auto branch = agent::branch_to_entry(**entries, (*entries)->back().id);
  for (auto at = branch.rbegin(); at != branch.rend(); ++at) {
    if (std::holds_alternative<protocol::Body::User>(at->body)) return std::nullopt;
    const auto* reply = std::get_if<protocol::Body::Assistant>(&at->body);
    if (!reply || (reply->stop != protocol::Stop::end && reply->stop != protocol::Stop::max_tokens)) continue;
    auto text = protocol::content_text(reply->content);
    if (protocol::trim_white_space(text).empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::string parent_notice(const ChildOutcome& child) {
  std::string label = "Sub-agent \"" + child.name.value_or("untitled") + "\" (thread " + child.id + ")";
  if (!child.asks.empty()) {
    std::string text = label + " is waiting on the user's answer to:";
    for (const auto& ask : child.asks) {
      for (const auto& question : ask.questions) text += "\n" + question.text;
    }
    return text;
  }
  if (!child.reply) return label + " stopped without a reply (aborted or failed).";
  if (child.report_done) return label + " finished. Use `read` for its reply.";
  return label + " finished. Its reply:\n\n" + cut_reply(*child.reply);
}

boost::asio::awaitable<void> notify_parent(std::shared_ptr<ServiceState> state, std::string child,
                                           std::string parent) {
  ChildOutcome outcome{child, std::nullopt, {}, std::nullopt, false};
  auto when = protocol::ReportWhen::asap;
  co_await with_store(*state, [&](storage::Store& store) {
    if (auto rows = storage::load_threads(store)) {
      auto row = std::ranges::find(*rows, child, &protocol::ThreadSummary::id);
      if (row != rows->end()) {
        outcome.name = row->name;
        outcome.asks = row->asks;
      }
    }
    if (auto reply = final_reply_text(store, child)) outcome.reply = std::move(*reply);
    if (auto settings = storage::thread_report_notify(store, child)) {
      outcome.report_done = settings->report == protocol::ReportKind::done;
      when = settings->notify;
    }
    return true;
  });
  log::info(kTarget, "notifying parent of sub-agent", {{"thread", parent}, {"child", child}});
  auto session = co_await load_session(*state, parent);
  Result<void> delivered;
  if (session) {
    delivered = co_await (*session)->resume(parent_notice(outcome), when);
  } else {
    delivered = std::unexpected(std::move(session.error()));
  }
  if (delivered) co_return;
  if (state->live.finish_run(parent)) co_await broadcast_thread(*state);
  log::error(kTarget, "notify parent: " + delivered.error().full(), {{"thread", parent}, {"child", child}});
}

}  // namespace velmoran::service
