/*
 * Turns what a running session produces into stored rows, live state and client messages. An
 * update enters through the hooks' deliver, which pins the state, and record_run_output picks the
 * handling by the variant's type. Entries, queues and asks go to the Store under the db lock; a
 * failed entry or queue write is remembered per thread in `unstored` and stops the session. Run
 * starts and ends update both a stored mark and the live running state, and the end of a
 * sub-agent's run spawns a coroutine that reports its outcome to the parent thread.
 */
#include "service/state/hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <iterator>

#include "agent/session/intake.hpp"
#include "base/log.hpp"
#include "protocol/block.hpp"
#include "protocol/server_message.hpp"
#include "base/text.hpp"
#include "service/state/interruptions.hpp"
#include "service/state/sessions.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_list.hpp"
#include "service/storage/asks.hpp"
#include "service/storage/blobs.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/interruptions.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/threads.hpp"
#include "base/time.hpp"

namespace velmoran::service {
namespace {

constexpr std::string_view kTarget = "velmoran_service";
constexpr std::size_t kReplyLimit = 6000;

// For writes the run can go on without: a failure is logged and passed over. `what` is put
// straight before the error text, so it brings its own ": ".
template <class T>
void log_failure(std::string_view what, const Result<T>& result, std::initializer_list<log::Field> fields) {
  if (!result) log::error(kTarget, std::string(what) + result.error().full(), fields);
}

template <class F>
auto locked(ServiceState& state, F work) {
  std::lock_guard lock(state.db.mutex);
  return work(state.db.value);
}

// Neither write can hold the run back: the live mark is set first, and a failure of the Store is
// only logged.
void on_run_start(ServiceState& state, const std::string& id) {
  log::info(kTarget, "run started", {{"thread", id}});
  state.live.mark_running(id);
  auto unarchived = locked(state, [&id](storage::Store& store) { return storage::unarchive_thread(store, id); });
  log_failure("unarchive: ", unarchived, {{"thread", id}});
  // Kept until the run ends, so a start after a crash or a stop can say
  // that the run was cut short.
  auto marked =
      locked(state, [&id](storage::Store& store) { return storage::mark_running(store, id, time::wall_ms()); });
  log_failure("mark the run: ", marked, {{"thread", id}});
}

bool unstored(ServiceState& state, const std::string& id) {
  std::lock_guard lock(state.unstored.mutex);
  return state.unstored.value.contains(id);
}

// Ends the thread's own run first, then passes the news to its parent, if it has one. A failed
// write is logged and the next step still runs, so the live mark does not outlast the run because
// of the Store.
void on_run_end(const std::shared_ptr<ServiceState>& state, const std::string& id) {
  state->screens.clear(id);
  // A run stopped because its log could not be stored keeps its mark until
  // the log says so (note_stopped_runs), or else the next start does.
  if (!unstored(*state, id)) {
    auto cleared = locked(*state, [&id](storage::Store& store) { return storage::clear_running(store, id); });
    log_failure("clear the run's mark: ", cleared, {{"thread", id}});
  }
  // Gives the run's length in milliseconds, or none when there is no length to record. The log
  // line shows whole seconds, so 2999 becomes 2, while the Store gets the full value.
  auto length = state->live.finish_run(id);
  if (length) {
    log::info(kTarget, "run ended", {{"thread", id}, {"secs", std::to_string(*length / 1000)}});
    auto stored =
        locked(*state, [&](storage::Store& store) { return storage::set_thread_last_run(store, id, *length); });
    log_failure("set last run: ", stored, {{"thread", id}});
  } else {
    log::info(kTarget, "run ended", {{"thread", id}});
  }
  auto parent = locked(*state, [&id](storage::Store& store) { return storage::thread_parent(store, id); });
  log_failure("find the parent to notify: ", parent, {{"thread", id}});
  if (!parent || !*parent) return;
  const std::string& parent_id = **parent;
  auto unarchived =
      locked(*state, [&parent_id](storage::Store& store) { return storage::unarchive_thread(store, parent_id); });
  log_failure("unarchive: ", unarchived, {{"thread", parent_id}});
  // Marked before the coroutine starts, so the parent does not show as idle while the child's
  // outcome is being read. notify_parent takes the mark back if it cannot deliver.
  state->live.mark_running(parent_id);
  boost::asio::co_spawn(state->executor, notify_parent(state, id, parent_id), boost::asio::detached);
}

void record_event(const std::shared_ptr<ServiceState>& state, const std::string& id, protocol::Event event) {
  // Assumed true, so the run and compaction branches refresh the thread list; the last branch, for
  // all other events, turns it off.
  bool list_changed = true;
  if (std::holds_alternative<protocol::Event::RunStart>(event)) {
    on_run_start(*state, id);
  } else if (std::holds_alternative<protocol::Event::RunEnd>(event)) {
    on_run_end(state, id);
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
  // Comes after the branches above, so the live state is up to date when clients hear of the
  // event, and is the last use of `event`, which is moved away here.
  broadcast_message(*state, protocol::ServerMessage::Event{id, std::move(event)});
  if (list_changed) state->signal_thread_list();
}

std::string cut_reply(std::string text) {
  if (text.size() <= kReplyLimit) return text;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut steps back to a byte that
  // starts one. With a three-byte character at 5999 to 6001, text[6000] is a continuation byte,
  // cut becomes 5999 and the whole character goes. The early return guarantees that text[6000]
  // exists.
  std::size_t cut = kReplyLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026";
}

// The last write decides: a success forgets an earlier failure, and a new failure replaces the old
// reason.
void note_write(ServiceState& state, const std::string& id, const Result<void>& written) {
  std::lock_guard lock(state.unstored.mutex);
  if (written) {
    state.unstored.value.erase(id);
  } else {
    state.unstored.value.insert_or_assign(id, written.error());
  }
}

// What the session holds must be what is stored: a write that failed stops
// it, so that its next load reads the log as it is, and ends its run, which
// can no longer be kept.
void stop_unstored(const std::shared_ptr<ServiceState>& state, const std::string& id, std::string_view what,
                   const Error& error) {
  // Expects the failure to be in `unstored` already, as note_write leaves it. on_run_end finds it
  // there and keeps the run's stored mark, and note_stopped_runs works from the same map.
  // Unloading has to come before that last call, which skips threads that still have a loaded
  // session.
  log::error(kTarget, std::string(what) + error.full(), {{"thread", id}});
  const std::string why =
      "an entry of this thread could not be stored, so its session was stopped: " + error.full();
  broadcast_message(*state, protocol::ServerMessage::Event{id, protocol::Event::Warning{why}});
  // The stopped session's own run_end would be dropped.
  if (state->live.running_since(id)) record_event(state, id, protocol::Event::RunEnd{});
  unload_session(*state, id);
  // Its log says why once the Store takes it: at once, or on a later round.
  note_stopped_runs(*state);
}

std::vector<storage::QueuedRow> queued_rows(agent::session::QueuedMessages queued) {
  std::vector<storage::QueuedRow> rows;
  // Steering messages first, then follow-ups, each in queue order.
  for (auto* list : {&queued.steering, &queued.follow_up}) {
    for (auto& message : *list) {
      rows.push_back({std::move(message.id), protocol::Body::User{std::move(message.content)}});
    }
  }
  return rows;
}

}  // namespace

void record_run_output(const std::shared_ptr<ServiceState>& state, const std::string& id,
                       agent::session::SessionUpdate update) {
  if (auto* entry = std::get_if<protocol::Entry>(&update)) {
    auto appended = locked(*state, [&](storage::Store& store) {
      auto stored = storage::append_entry(store, id, std::move(*entry), time::wall_ms());
      // Sent under the lock, so entries reach clients in the order numbered.
      if (stored) broadcast_message(*state, protocol::ServerMessage::Entry{id, *stored});
      return stored;
    });
    // Has to run before stop_unstored, which relies on the failure being noted. The db lock is
    // released by now, so it and the `unstored` lock are not held together.
    note_write(*state, id, appended ? Result<void>{} : std::unexpected(appended.error()));
    if (!appended) stop_unstored(state, id, "append entry: ", appended.error());
    state->signal_thread_list();
  } else if (auto* queued = std::get_if<agent::session::QueuedMessages>(&update)) {
    auto rows = queued_rows(std::move(*queued));
    auto kept = locked(*state, [&](storage::Store& store) { return storage::keep_queued(store, id, rows); });
    note_write(*state, id, kept);
    if (!kept) stop_unstored(state, id, "keep the queued messages: ", kept.error());
  } else if (auto* check = std::get_if<agent::session::StoredCheck>(&update)) {
    // Tells the asker whether the thread's latest write was kept. Updates of a thread come one at
    // a time, so a check sent after an entry sees that entry's outcome. The error is copied out
    // first, so the answer is not given with the lock held.
    std::optional<Error> failure;
    {
      std::lock_guard lock(state->unstored.mutex);
      if (auto it = state->unstored.value.find(id); it != state->unstored.value.end()) failure = it->second;
    }
    if (failure) {
      check->answer->answer(fail("the message could not be stored (" + failure->full() +
                                 "): make room on the data folder's disk or mend it, then send it again"));
    } else {
      check->answer->answer(Result<void>{});
    }
  } else if (auto* event = std::get_if<protocol::Event>(&update)) {
    record_event(state, id, std::move(*event));
  } else if (auto* ask = std::get_if<protocol::Ask>(&update)) {
    log::info(kTarget, "asking the user", {{"thread", id}});
    // Unlike an entry, an ask that cannot be stored is only logged and does not stop the session.
    auto stored =
        locked(*state, [&](storage::Store& store) { return storage::put_ask(store, id, *ask, time::wall_ms()); });
    log_failure("add ask: ", stored, {{"thread", id}});
    state->signal_thread_list();
  } else if (auto* jobs = std::get_if<agent::session::JobCountsUpdate>(&update)) {
    state->live.set_jobs(id, {jobs->notify, jobs->silent});
    state->signal_thread_list();
  } else if (auto* flag = std::get_if<agent::session::ThreadFlag>(&update)) {
    // The nix-shell set-up is the one flag the thread list shows.
    if (flag->name == "nix_shell") {
      state->live.set_nix_shell(id, flag->on);
      state->signal_thread_list();
    }
  } else if (auto* screen = std::get_if<agent::session::ScreenUpdate>(&update)) {
    auto& frame = screen->frame;
    std::optional<std::vector<std::uint8_t>> image;
    if (frame.frame) image.emplace(frame.frame->begin(), frame.frame->end());
    record_screen_frame(*state, id, ScreenFrame{std::move(image), std::move(frame.action), frame.cursor, frame.desktop});
  }
}

void record_screen_frame(ServiceState& state, const std::string& id, ScreenFrame frame) {
  std::optional<Picture> picture;
  if (frame.image) picture = std::make_shared<const std::vector<std::uint8_t>>(std::move(*frame.image));
  auto put = state.screens.put(id, std::move(picture));
  broadcast_message(state, protocol::ServerMessage::Event{
                               id, protocol::Event::Screen{put.frame, std::move(frame.action), frame.cursor,
                                                           frame.desktop}});
  // Signalled only when `put` reports something newly created, so a stream of frames does not
  // refresh the thread list each time.
  if (put.created) state.signal_thread_list();
}

void ServiceHooks::deliver(const std::string& thread_id, agent::session::SessionUpdate update) {
  // The locked pointer keeps the state alive until the update is handled, even if its owner lets
  // go meanwhile.
  if (auto state = state_.lock()) record_run_output(state, thread_id, std::move(update));
}

std::string ServiceHooks::keep_blob(std::string_view mime, std::string_view bytes) {
  auto state = state_.lock();
  // An empty id stands for failure, here and when the Store refuses the blob.
  if (!state) return {};
  auto id = locked(*state, [&](storage::Store& store) { return storage::put_blob(store, std::string(mime), bytes); });
  if (!id) {
    log::error(kTarget, "keep a blob: " + id.error().full());
    return {};
  }
  return std::move(*id);
}

std::optional<agent::session::Blob> ServiceHooks::fetch_blob(std::string_view blob_id) {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  auto blob =
      locked(*state, [&](storage::Store& store) { return storage::get_blob(store, std::string(blob_id)); });
  if (!blob || !*blob) return std::nullopt;
  return agent::session::Blob{std::move((*blob)->mime), std::move((*blob)->bytes)};
}

Result<bool> ServiceHooks::has_busy_children(std::string_view thread_id) {
  auto state = state_.lock();
  if (!state) return false;
  // Parentage comes from the stored list, but whether a child is busy is live state, so
  // add_live_fields must fill the copies before running_since and jobs are tested. Only direct
  // children count. A child whose run has ended but which still has one job is busy.
  auto list = stored_thread_list(*state);
  if (!list) return std::unexpected(std::move(list.error()).context("find the thread's sub-agents"));
  std::vector<protocol::ThreadSummary> children;
  std::ranges::copy_if(**list, std::back_inserter(children),
                       [&](const protocol::ThreadSummary& row) { return row.parent_id == thread_id; });
  add_live_fields(*state, children);
  return std::ranges::any_of(children, [](const protocol::ThreadSummary& row) { return row.running_since || row.jobs > 0; });
}

std::vector<std::shared_ptr<agent::tools::Tool>> ServiceHooks::thread_extra_tools(std::string_view thread_id) {
  // Calling an empty std::function would throw, and the maker is optional.
  if (!tools_) return {};
  return tools_(thread_id);
}

Result<std::optional<std::string>> final_reply_text(storage::Store& store, const std::string& thread_id) {
  auto entries = storage::load_entries(store, thread_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (!*entries || (*entries)->empty()) return std::nullopt;
  // Only the branch that ends at the newest entry counts; replies on other branches of the log are
  // not seen.
  auto branch = protocol::branch_to_entry(**entries, (*entries)->back().id);
  // Walks back from the newest entry. Given a user message, a reply that ended and a reply that
  // stopped otherwise, it skips the last and returns the middle one. Reaching a user message first
  // means that message has no completed reply, so an older turn's answer is not passed off as the
  // new one.
  for (auto at = branch.rbegin(); at != branch.rend(); ++at) {
    if (std::holds_alternative<protocol::Body::User>((*at)->body)) return std::nullopt;
    const auto* reply = std::get_if<protocol::Body::Assistant>(&(*at)->body);
    if (!reply || (reply->stop != protocol::Stop::end && reply->stop != protocol::Stop::max_tokens)) continue;
    auto text = protocol::content_text(reply->content);
    // A blank completed reply ends the search; an earlier one is not returned in its place.
    if (text::trim(text).empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<std::vector<std::string>>> thread_tool_set(ServiceState& state,
                                                                        std::string thread_id) {
  co_return co_await with_store(
      state, [&thread_id](storage::Store& store) { return storage::thread_tools(store, thread_id); });
}

// The first case that fits wins: open questions, no reply, a bare report of completion, then the
// reply itself, cut by cut_reply. So a child with both a reply and an open question is told as
// waiting, without the reply.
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

// Takes its arguments by value because it is spawned detached and may still be running when the
// strings on_run_end passed are gone.
boost::asio::awaitable<void> notify_parent(std::shared_ptr<ServiceState> state, std::string child,
                                           std::string parent) {
  ChildOutcome outcome{child, std::nullopt, {}, std::nullopt, false};
  auto when = protocol::ReportWhen::asap;
  // What cannot be read is no outcome to tell: the parent would hear of a
  // failure that did not happen.
  Result<void> delivered = co_await with_store(*state, [&](storage::Store& store) -> Result<void> {
    auto rows = storage::load_threads(store);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto row = std::ranges::find(*rows, child, &protocol::ThreadSummary::id);
    if (row != rows->end()) {
      outcome.name = row->name;
      outcome.asks = row->asks;
    }
    auto reply = final_reply_text(store, child);
    if (!reply) return std::unexpected(std::move(reply.error()));
    outcome.reply = std::move(*reply);
    auto settings = storage::thread_report_notify(store, child);
    if (!settings) return std::unexpected(std::move(settings.error()));
    outcome.report_done = settings->report == protocol::ReportKind::done;
    when = settings->notify;
    return {};
  });
  if (delivered) {
    log::info(kTarget, "notifying parent of sub-agent", {{"thread", parent}, {"child", child}});
    auto session = co_await load_session(*state, parent);
    if (session) {
      protocol::Notice notice = protocol::Notice::Child{parent_notice(outcome), child, outcome.name.value_or(""),
                                                        !outcome.asks.empty(), !outcome.reply};
      delivered = co_await agent::session::resume_thread(std::move(*session), std::move(notice),
                                                         when == protocol::ReportWhen::when_idle);
    } else {
      delivered = std::unexpected(std::move(session.error()));
    }
  }
  if (delivered) co_return;
  // Gives up the running mark that on_run_end set on the parent, and sends the thread list again
  // only if finish_run had a run to end.
  if (state->live.finish_run(parent)) co_await broadcast_thread(*state);
  log::error(kTarget, "notify parent: " + delivered.error().full(), {{"thread", parent}, {"child", child}});
}

}  // namespace velmoran::service
