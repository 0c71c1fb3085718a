// The requests that make a thread's agent work or stop, and those on the
// messages waiting in a running thread's queues.

#include "base/log.hpp"
#include "service/dispatch/dispatch.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/state/sessions.hpp"
#include "service/state/store_access.hpp"
#include "service/state/thread_list.hpp"
#include "service/state/titles.hpp"
#include "service/storage/asks.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/rows.hpp"
#include "service/storage/thread_fields.hpp"
#include "base/time.hpp"

namespace velmoran::service::handlers {
namespace {

using protocol::PromptMode;
using protocol::ServerMessage;

constexpr std::string_view kTarget = "velmoran_service";
// One answer for both cases: the thread has no loaded session, or its session no longer holds that
// message.
constexpr std::string_view kNotQueued = "the message is no longer in the queue";

constexpr std::string_view kLocked =
    "This thread could not be converted from pi whole: it can be read and forked, but takes no message";

// Fails both when the lock cannot be read and when the thread is locked. Answers check here,
// before anything is taken; prompts make the same check inside record_prompt's transaction.
boost::asio::awaitable<Result<void>> ensure_thread_writable(ServiceState& state, const std::string& thread) {
  auto locked =
      co_await with_store(state, [&](storage::Store& store) { return storage::thread_locked(store, thread); });
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  if (*locked) co_return fail(std::string(kLocked));
  co_return Result<void>{};
}

// What a prompt found and did in its thread's rows.
struct PromptRows {
  // Makes deliver_prompt push the thread list even when the message starts no run.
  bool unarchived = false;
  // The model and effort from before the prompt, kept so that deliver_prompt can put them back if
  // the session does not take the message.
  storage::ModelEffort before;
  std::optional<StoredThread> stored;  // read when the session was not loaded
};

// Every row change of one prompt, and the reads it needs, in one
// transaction on one trip to the pool: the thread is checked, taken out of
// the archive, marked prompted and named (for a new run), given its tools,
// and read for its session when that is not loaded.
Result<PromptRows> record_prompt(storage::Store& store, const std::string& thread, const rq::Prompt& message,
                                 bool prompted, bool loaded) {
  // Each error return below leaves before the commit, so a prompt that fails halfway, say while
  // naming the thread, does not leave it taken out of the archive.
  auto tx = storage::Transaction::begin(store.db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto locked = storage::thread_locked(store, thread);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (*locked) return fail(std::string(kLocked));
  PromptRows rows;
  auto unarchived = storage::unarchive_thread(store, thread);
  if (!unarchived) return std::unexpected(std::move(unarchived.error()));
  rows.unarchived = *unarchived;
  // Must be read before mark_prompted, which is given the message's model and effort.
  auto before = storage::thread_model_effort(store, thread);
  if (!before) return std::unexpected(std::move(before.error()));
  rows.before = std::move(*before);
  // A message steered into or queued for a run leaves the thread's model and name alone.
  if (prompted) {
    if (auto done = storage::mark_prompted(store, thread, time::wall_ms(), message.model, message.effort); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto named = storage::set_default_thread_name(store, thread, message.text); !named) {
      return std::unexpected(std::move(named.error()));
    }
  }
  // No list in the message leaves the stored tools as they are; a list that is present is stored
  // even when it is empty.
  if (message.tools) {
    if (auto stored = storage::set_thread_tools(store, thread, *message.tools); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  // Comes after the changes and in the same transaction, so the session is built from rows that
  // already hold this prompt's tools and model.
  if (!loaded) {
    auto stored = read_stored_thread(store, thread);
    if (!stored) return std::unexpected(std::move(stored.error()));
    rows.stored = std::move(*stored);
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return rows;
}

// Names the thread, the mode and the model if one was asked for, but not the text of the message.
void log_prompt(const std::string& thread, const rq::Prompt& message, PromptMode mode) {
  const std::string mode_name(json::enum_name(mode));
  if (message.model) {
    log::info(kTarget, "prompt", {{"thread", thread}, {"mode", mode_name}, {"model", *message.model}});
  } else {
    log::info(kTarget, "prompt", {{"thread", thread}, {"mode", mode_name}});
  }
}

// The session takes the message; a first message asks for a title.
boost::asio::awaitable<Result<void>> hand_to_session(ServiceState& state, const std::string& thread,
                                                     rq::Prompt message, std::optional<std::string> replace,
                                                     PromptMode mode, std::optional<StoredThread> stored) {
  auto session = co_await load_session(state, thread, std::move(stored));
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The title and text are taken out here because the message is moved into the session next. The
  // text is copied only when a title is wanted.
  auto title = std::move(message.title);
  auto text = title ? message.text : std::string();
  auto taken =
      co_await agent::session::take_prompt(std::move(*session), std::move(message), mode, std::move(replace));
  // Only a message the session took gets a title. The work is started and not awaited, so it is
  // handed shared ownership of the state.
  if (taken && title) start_auto_title(state.shared_from_this(), thread, std::move(*title), std::move(text));
  co_return taken;
}

boost::asio::awaitable<Result<void>> deliver_prompt(ServiceState& state, const std::string& thread, rq::Prompt message,
                                                    std::optional<std::string> replace, PromptMode requested) {
  // Read before anything is awaited, and it settles two things: an idle thread has nothing to
  // steer or queue behind, so the message becomes a prompt whatever was requested, and only a run
  // started from idle is undone on failure.
  bool was_idle = !state.live.running_since(thread);
  auto mode = was_idle ? PromptMode::prompt : requested;
  // Not the same as was_idle: a running thread that is sent a message in prompt mode counts too.
  const bool prompted = mode == PromptMode::prompt;
  const bool loaded = loaded_session(state, thread) != nullptr;
  log_prompt(thread, message, mode);
  // The message is only read in here; it is moved to the session after the rows are committed.
  auto rows = co_await with_store(
      state, [&](storage::Store& store) { return record_prompt(store, thread, message, prompted, loaded); });
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Only after the commit, so a prompt refused for its rows leaves an idle thread idle. The push
  // follows at once and shows the thread running before its session is loaded.
  if (prompted) state.live.mark_running(thread);
  if (prompted || rows->unarchived) co_await broadcast_thread(state);

  auto taken =
      co_await hand_to_session(state, thread, std::move(message), std::move(replace), mode, std::move(rows->stored));
  // When the thread was already running, that run belongs to an earlier message, and a failure
  // here must not end it.
  if (taken || !was_idle) co_return taken;
  // Takes back the running mark, and then only the model and effort. The name, the tools and the
  // move out of the archive were committed and stay.
  if (state.live.finish_run(thread)) {
    auto restored = co_await with_store(state, [&](storage::Store& store) {
      return storage::set_thread_model(store, thread, rows->before.model, rows->before.effort);
    });
    co_await broadcast_thread(state);
    // If the old model cannot be put back, the client gets that error instead of the session's.
    if (!restored) co_return restored;
  }
  co_return taken;
}

// Writes the answers as text for the agent. A question "Port?" answered with 80 and 443 becomes
// the line "- Port?" followed by one indented arrow line for each value. No answers at all means
// the ask was dismissed, which is said in one sentence.
std::string answer_text(const protocol::Ask& ask, const std::optional<std::vector<std::vector<std::string>>>& answers) {
  if (!answers) return "The user dismissed ask " + ask.id + " without answering.";
  std::string text = "The user answered ask " + ask.id + ":\n";
  for (std::size_t i = 0; i < ask.questions.size(); ++i) {
    // Line breaks go before each later item, not after each one, so the text does not end in an
    // empty line.
    if (i > 0) text += '\n';
    text += "- " + ask.questions[i].text + "\n";
    // The answers may be fewer than the questions, so the index is checked before it is used.
    // Surplus answers are ignored.
    if (i >= answers->size() || (*answers)[i].empty()) {
      text += "  (no answer)";
      continue;
    }
    const auto& given = (*answers)[i];
    for (std::size_t k = 0; k < given.size(); ++k) {
      if (k > 0) text += '\n';
      text += "  \u2192 " + given[k];
    }
  }
  return text;
}

// Wakes the thread with a notice in place of a prompt. If loading or resuming fails, the running
// mark is still set on return, and the caller has to take it back with finish_run.
boost::asio::awaitable<Result<void>> resume_with_answer(ServiceState& state, const std::string& thread,
                                                        protocol::Notice notice) {
  auto unarchived =
      co_await with_store(state, [&](storage::Store& store) { return storage::unarchive_thread(store, thread); });
  if (!unarchived) co_return std::unexpected(std::move(unarchived.error()));
  state.live.mark_running(thread);
  co_await broadcast_thread(state);
  auto session = co_await load_session(state, thread);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return co_await agent::session::resume_thread(std::move(*session), std::move(notice), false);
}

}  // namespace

// The service's part of handing a message to the thread's session: the
// tool list, then the session, which starts, steers or queues it.
boost::asio::awaitable<Result<void>> take_prompt(ServiceState& state, const std::string& thread, rq::Prompt message,
                                                 std::optional<std::string> replace, PromptMode mode) {
  // None of deliver_prompt's care is taken here: no check of the lock, no move out of the archive,
  // no running mark and nothing undone on failure. All of that is left to the caller.
  log_prompt(thread, message, mode);
  if (message.tools) {
    auto stored = co_await with_store(
        state, [&](storage::Store& store) { return storage::set_thread_tools(store, thread, *message.tools); });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return co_await hand_to_session(state, thread, std::move(message), std::move(replace), mode, std::nullopt);
}

Reply handle(ServiceState& state, rq::Prompt request, const Requester&) {
  if (is_starting(state, request.thread_id)) co_return fail(std::string(kStillStarting));
  // Copied out because the request is moved into the call below, while the thread is passed there
  // by reference and has to outlive the await.
  const std::string thread = request.thread_id;
  const auto id = request.id;
  const auto mode = request.mode;
  auto delivered = co_await deliver_prompt(state, thread, std::move(request), std::nullopt, mode);
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  co_return ServerMessage::Ok{id};
}

Reply handle(ServiceState& state, rq::EditMessage request, const Requester&) {
  if (is_starting(state, request.thread_id)) co_return fail(std::string(kStillStarting));
  // An edit replaces an entry already in the thread, so it waits for no run and is delivered in
  // prompt mode below.
  if (state.live.running_since(request.thread_id)) co_return fail("the thread is running; stop it first");
  auto user = co_await with_store(state, [&](storage::Store& store) {
    return storage::is_user_entry(store, request.thread_id, request.entry_id);
  });
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return fail("only a message the user sent can be edited");
  // The thread id is copied, not moved, because request.thread_id is still passed by reference
  // below. The title is left unset, so an edit never asks for a new one.
  rq::Prompt message{.id = request.id,
                     .thread_id = request.thread_id,
                     .text = std::move(request.text),
                     .model = std::move(request.model),
                     .effort = std::move(request.effort),
                     .images = std::move(request.images),
                     .tools = std::move(request.tools)};
  // The entry's id goes along as `replace`, which is what tells an edit from a new message.
  auto delivered = co_await deliver_prompt(state, request.thread_id, std::move(message),
                                           std::move(request.entry_id), PromptMode::prompt);
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::Answer request, const Requester&) {
  const auto& thread = request.thread_id;
  // Checked before the ask is taken, so a refusal on a locked thread leaves its question open.
  if (auto writable = co_await ensure_thread_writable(state, thread); !writable) {
    co_return std::unexpected(std::move(writable.error()));
  }
  // Taking the ask out is what settles it: when two clients answer the same question, the second
  // finds none and is told so.
  auto taken = co_await with_store(
      state, [&](storage::Store& store) { return storage::take_ask(store, thread, request.ask_id); });
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (!*taken) co_return fail("already answered");
  log::info(kTarget, "ask answered",
            {{"thread", thread},
             {"dismissed", request.answers ? "false" : "true"},
             {"silent", request.silent ? "true" : "false"}});
  // A silent answer ends with the ask removed and the thread list pushed; the agent is not woken
  // and gets no notice.
  if (request.silent) {
    co_await broadcast_thread(state);
    co_return ServerMessage::Ok{request.id};
  }
  // Referred to and copied into the notice, never moved from, because the ask must still be whole
  // if it has to be put back.
  const auto& ask = (*taken)->ask;
  protocol::Notice notice =
      protocol::Notice::Answer{answer_text(ask, request.answers), ask.id, ask.questions, request.answers};
  auto resumed = co_await resume_with_answer(state, thread, std::move(notice));
  if (resumed) co_return ServerMessage::Ok{request.id};
  // The answer did not reach the agent: the question stays open, as asked.
  auto restored = co_await with_store(state, [&](storage::Store& store) {
    return storage::put_ask(store, thread, (*taken)->ask, (*taken)->created_at);
  });
  // Only logged, since the client is told why the resume failed in either case.
  if (!restored) {
    log::error(kTarget, "put the ask back: " + restored.error().full(), {{"thread", thread}});
  }
  // finish_run has to be the left operand: it clears the running mark and must run every time.
  // With the operands swapped, an ask that was put back would skip it and the thread would still
  // look running.
  if (state.live.finish_run(thread) || restored) co_await broadcast_thread(state);
  co_return std::unexpected(std::move(resumed.error()));
}

Reply handle(ServiceState& state, rq::Abort request, const Requester&) {
  log::info(kTarget, "abort", {{"thread", request.thread_id}});
  // A loaded session stops its own run. Without one, there may still be a running mark set while
  // the session was being loaded, and that is cleared here. If neither is found, the request is
  // still answered with ok.
  if (auto session = loaded_session(state, request.thread_id)) {
    session->abort_run();
  } else if (state.live.finish_run(request.thread_id)) {
    co_await broadcast_thread(state);
  }
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::CancelQueued request, const Requester&) {
  auto session = loaded_session(state, request.thread_id);
  if (!session) co_return fail(std::string(kNotQueued));
  // The id picks out one message; without it the text is used to find it.
  bool removed = request.queued_id ? session->take_queued(*request.queued_id).has_value()
                                   : session->cancel_queued_text(request.text);
  if (!removed) co_return fail(std::string(kNotQueued));
  co_return ServerMessage::Ok{request.id};
}

Reply handle(ServiceState& state, rq::TakeQueued request, const Requester&) {
  auto session = loaded_session(state, request.thread_id);
  // No session and no such message both give nullopt, and so the same refusal.
  auto queued = session ? session->take_queued(request.queued_id) : std::nullopt;
  if (!queued) co_return fail(std::string(kNotQueued));
  // The message taken out of the queue goes back to the client in the reply, where CancelQueued
  // only says ok.
  co_return ServerMessage::Unqueued{request.id, std::move(request.thread_id), std::move(queued->first),
                                    std::move(queued->second)};
}

Reply handle(ServiceState& state, rq::SteerQueued request, const Requester&) {
  auto session = loaded_session(state, request.thread_id);
  // The session is tested first, so steer_queued is called only on one that is loaded.
  if (!session || !session->steer_queued(request.queued_id)) co_return fail(std::string(kNotQueued));
  co_return ServerMessage::Ok{request.id};
}

}  // namespace velmoran::service::handlers
