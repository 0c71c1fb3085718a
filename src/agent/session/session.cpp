/*
 * Holds the state of one agent thread and moves it between idle and running. The state lock guards
 * the context, the queues and the open run, and updates sent under it leave in the order of the
 * changes. start_run opens a run, which serve_runs picks up through take_open_run; messages and
 * notices that come in meanwhile wait in the steering or follow-up queue until take_steering or
 * next_follow_up moves them into the log. stop_session sets closed under the same lock, after
 * which emit_event drops updates and start_run opens nothing.
 */
#include "agent/session/session.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/text.hpp"
#include "base/async.hpp"
#include "agent/session/ids.hpp"
#include "agent/tools/ask_user.hpp"
#include "agent/tools/async_bash.hpp"
#include "agent/tools/bash.hpp"
#include "agent/tools/files.hpp"
#include "base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmoran::agent::session {

namespace asio = boost::asio;

namespace {

// Only these names obey the session's enabled list; a tool with another name cannot be switched
// off by it.
constexpr std::array<std::string_view, 5> kSwitchable = {"ask_user", "velmoran", "computer", "codemode",
                                                         "async_bash"};

bool switchable(std::string_view name) {
  return std::find(kSwitchable.begin(), kSwitchable.end(), name) != kSwitchable.end();
}

const QueuedMessage* as_message(const QueueItem& item) { return std::get_if<QueuedMessage>(&item); }

// Notices do not count: they are not shown as queued, and end_run moves them into the log.
bool has_message(const std::deque<QueueItem>& queue) {
  return std::any_of(queue.begin(), queue.end(), [](const QueueItem& item) { return as_message(item); });
}

// Takes the first queued message that `match` accepts, steering first.
template <class Match>
std::optional<QueuedMessage> take_message(RunState& state, Match match) {
  // When both queues hold a match, the steering one is taken and the other stays.
  for (auto* queue : {&state.steering, &state.follow_up}) {
    auto it = std::find_if(queue->begin(), queue->end(), [&](const QueueItem& item) {
      const auto* message = as_message(item);
      return message && match(*message);
    });
    if (it != queue->end()) {
      QueuedMessage out = std::get<QueuedMessage>(std::move(*it));
      queue->erase(it);
      return out;
    }
  }
  return std::nullopt;
}

// A queue item as it enters the log, with the id it keeps there.
std::pair<protocol::Body, std::optional<std::string>> item_body(QueueItem item) {
  if (auto* message = std::get_if<QueuedMessage>(&item)) {
    return {protocol::Body::User{std::move(message->content)}, std::move(message->id)};
  }
  return {protocol::Body(std::get<protocol::Notice>(std::move(item))), std::nullopt};
}

}  // namespace

// The reference points into the notice, so it must not be used after the notice has been moved or
// destroyed.
const std::string& notice_text(const protocol::Notice& notice) {
  return std::visit([](const auto& kind) -> const std::string& { return kind.text; }, notice);
}

std::string summary_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The carriage return goes only when a line break followed it: "a\r\nb" gives "a", while a text
  // that merely ends in "\r" keeps it.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  // Count scalar values: every byte that does not continue a UTF-8 sequence.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of the 201st character, so 200 characters pass unchanged and longer
    // lines are cut between characters, never inside one.
    if (chars == 200) return std::string(line.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(line);
}

// A user's message is announced by a fixed phrase, a notice by its own first line.
std::string queued_summary(const QueueItem& item) {
  if (as_message(item)) return std::string(kMessageCameIn);
  return summary_line(notice_text(std::get<protocol::Notice>(item)));
}

std::shared_ptr<const AgentShared> share_agent(AgentSetup setup) {
  if (!setup.clock) setup.clock = time::steady_clock(setup.executor);
  auto shared = std::make_shared<AgentShared>();
  // The setup is moved in first, because everything below is built from the fields of the shared
  // copy.
  static_cast<AgentSetup&>(*shared) = std::move(setup);
  shared->computer = std::make_shared<const computer::ComputerShared>(computer::ComputerShared{
      {shared->executor, shared->blocking, shared->clock},
      shared->screens,
      std::make_shared<computer::DriverCheck>(shared->blocking, shared->driver_quickstart)});
  // The forwarding thread reaches the host only, never the agent or a session.
  shared->outputs = Outputs::start([host = shared->host](const std::string& thread_id, SessionUpdate update) {
    host->deliver(thread_id, std::move(update));
  });
  return shared;
}

std::shared_ptr<Session> Session::create(std::shared_ptr<const AgentShared> agent, SessionInit init,
                                         MoreTools more) {
  // Loaded before init is moved into the other overload, since it needs the working directory.
  auto project = prompt::load_project_context(agent->config_dir, init.cwd);
  return create(std::move(agent), std::move(init), std::move(project), std::move(more));
}

// Builds the session in a fixed order: the object, the servers, then the tools that refer to both.
std::shared_ptr<Session> Session::create(std::shared_ptr<const AgentShared> agent, SessionInit init,
                                         prompt::ProjectContext project, MoreTools more) {
  // The tools hold the session weakly, so it exists before they are built.
  std::shared_ptr<Session> session(new Session(std::move(agent), std::move(init), std::move(project)));
  std::weak_ptr<tools::ToolSession> weak = session;
  // The servers come first: codemode's definition lists their tools.
  const AgentShared& shared = *session->agent_;
  std::weak_ptr<Session> warn_to = session;
  session->servers_ = mcp::ServerSet::build({{shared.executor, shared.blocking, shared.clock},
                                             {shared.config_dir, shared.data_dir},
                                             session->cwd_,
                                             [warn_to](std::string text) {
                                               // A weak pointer again: the session owns the
                                               // servers, so a strong one in their callback would
                                               // keep it alive for ever.
                                               if (auto s = warn_to.lock()) s->emit_warning(std::move(text));
                                             }});
  // The file tools hold only this, never the session.
  auto files = std::make_shared<const tools::FileToolState>(
      tools::FileToolState{session->cwd_, session->agent_->blocking});
  // The order is the order in which the model is shown them.
  std::vector<std::shared_ptr<tools::Tool>> list = {
      std::make_shared<tools::ReadTool>(files),
      std::make_shared<tools::BashTool>(weak),
      std::make_shared<tools::EditTool>(files),
      std::make_shared<tools::WriteTool>(files),
      std::make_shared<tools::AsyncBashTool>(weak),
      std::make_shared<tools::AskUserTool>(weak),
  };
  if (more) {
    for (auto& tool : more(session)) list.push_back(std::move(tool));
  }
  // The names are kept apart so that the host's tools can still be told from the others once they
  // are in the one list.
  for (auto& tool : session->agent_->host->thread_extra_tools(session->thread_id_)) {
    session->host_tool_names_.push_back(tool->definition().name);
    list.push_back(std::move(tool));
  }
  auto computer_tool = std::make_shared<computer::ComputerTool>(weak, session->servers_, shared.computer);
  // The session keeps the tool's own screen state, so it can close screens without going through
  // the tool.
  session->screens_ = computer_tool->screens();
  list.push_back(std::move(computer_tool));
  // The move is only a cast until the pair is built, so the name is read while the pointer is
  // still set.
  for (auto& tool : list) session->tools_.emplace_back(tool->definition().name, std::move(tool));
  return session;
}

// The waiter in serve_runs wakes, finds the weak pointer empty and returns.
Session::~Session() {
  // Whoever serves the runs waits on this without holding the session.
  state_.run_opened.fire();
}

Session::Session(std::shared_ptr<const AgentShared> agent, SessionInit init, prompt::ProjectContext project)
    : agent_(std::move(agent)),
      thread_id_(std::move(init.thread_id)),
      cwd_(init.cwd),
      project_(std::move(project)),
      strand_(asio::make_strand(agent_->executor)),
      last_activity_(agent_->clock->now()) {
  if (!init.entries.empty()) {
    // The entries may hold several branches; only the one that leads to the last entry becomes the
    // context.
    for (const protocol::Entry* entry : protocol::branch_to_entry(init.entries, init.entries.back().id)) {
      state_.context.push_back(*entry);
    }
  }
  state_.enabled = std::move(init.tools);
  state_.model = std::move(init.model);
  state_.effort = std::move(init.effort);
}

std::string Session::new_id(std::size_t length) { return session::new_id(length); }

// The activity time has a mutex of its own because emit_event comes here while callers hold the
// state lock.
void Session::touch() {
  std::lock_guard lock(activity_mutex_);
  last_activity_ = agent_->clock->now();
}

time::Clock::Duration Session::idle_for() const {
  std::lock_guard lock(activity_mutex_);
  return agent_->clock->now() - last_activity_;
}

void Session::emit_event(SessionUpdate update) {
  // After a stop nothing more goes out, whichever method tries to send.
  if (closed()) return;
  touch();
  agent_->outputs->send(thread_id_, std::move(update));
}

void Session::emit_warning(std::string message) {
  emit_event(protocol::Event(protocol::event::Warning{std::move(message)}));
}

protocol::Entry Session::push_entry(Locked& state, protocol::Body body, std::optional<std::string> id) {
  protocol::Entry entry;
  entry.id = id ? std::move(*id) : session::new_id(16);
  // The newest entry of the context is the parent, so an edit that cut the context starts a new
  // branch from what is left.
  if (!state->context.empty()) entry.parent_id = state->context.back().id;
  entry.at = time::wall_ms();
  entry.body = std::move(body);
  state->context.push_back(entry);
  // Sent while the caller still holds the lock, so the host receives entries in the order of the
  // context.
  emit_event(entry);
  return entry;
}

protocol::Entry Session::push_entry(protocol::Body body) {
  auto state = lock_state();
  return push_entry(state, std::move(body));
}

// The output channel keeps its order, so the host meets this check after the entries and queues
// sent before it. The lock argument is there to make callers hold the lock: no other holder can
// then slip an update in between.
async::Oneshot<Result<void>> Session::check_stored(Locked&) {
  async::Oneshot<Result<void>> done(agent_->executor);
  emit_event(StoredCheck{std::make_shared<const StoredAnswer>(done)});
  return done;
}

// Keeps the cache to the blobs named; an empty list clears it.
void Session::keep_cached_images(const std::vector<std::string>& blob_ids) {
  std::lock_guard lock(image_mutex_);
  std::erase_if(image_cache_, [&](const auto& cached) {
    return std::find(blob_ids.begin(), blob_ids.end(), cached.first) == blob_ids.end();
  });
}

void Session::publish_job_counts() {
  tools::JobCounts counts = jobs_.job_counts();
  emit_event(JobCountsUpdate{static_cast<std::uint32_t>(counts.waited), static_cast<std::uint32_t>(counts.free)});
}

// Returns false only for a closed session. An idle one logs the notice and starts a run. In an
// open run the notice goes to the follow-up queue if it may wait and nobody is waiting, else to
// the steering queue, and the waiters are told.
bool Session::wake_run(protocol::Notice notice, bool when_idle) {
  auto state = lock_state();
  if (closed()) return false;
  if (!state->run) {
    push_entry(state, std::move(notice));
    start_run(state);
    return true;
  }
  bool waiting = false;
  {
    std::lock_guard lock(waiters_mutex_);
    waiting = !waiters_.empty();
  }
  if (when_idle && !waiting) {
    state->follow_up.emplace_back(std::move(notice));
  } else {
    // The line is taken before the notice is moved into the queue.
    std::string line = summary_line(notice_text(notice));
    state->steering.emplace_back(std::move(notice));
    notify_waiters(line);
  }
  return true;
}

void Session::start_run(Locked& state) {
  if (closed()) return;
  // A fresh signal for each run, so a cancel fired at an earlier one cannot stop this one.
  state->run = async::Signal();
  ++state->run_number;
  state->run_waiting = true;
  emit_event(protocol::Event(protocol::event::RunStart{}));
  // Its waiter resumes later, on its own executor, never inside this lock.
  std::exchange(state->run_opened, async::Signal()).fire();
}

// Hands each opened run out once. Otherwise it returns the signal read under the same lock, so a
// run opened just afterwards fires exactly that signal and is not missed.
std::variant<OpenRun, async::Signal> Session::take_open_run() {
  auto state = lock_state();
  if (state->run_waiting && state->run) {
    state->run_waiting = false;
    return OpenRun{state->run_number, *state->run};
  }
  return state->run_opened;
}

void Session::run_served(std::uint64_t run_number) {
  auto state = lock_state();
  // The body may have ended its run already, and a new one may be open: after serving run 3 with
  // run 4 open, the numbers differ and run 4 is left alone.
  if (state->run && state->run_number == run_number) end_run(state);
}

// Serves the runs of a session one after another until it is stopped or gone.
asio::awaitable<void> serve_runs(std::weak_ptr<Session> weak, RunBody body) {
  for (;;) {
    std::variant<OpenRun, async::Signal> next;
    {
      // The strong pointer lives only inside this block, so waiting for the next run does not keep
      // an idle session alive.
      auto session = weak.lock();
      if (!session) co_return;
      next = session->take_open_run();
      if (auto* run = std::get_if<OpenRun>(&next)) {
        try {
          co_await body(session, run->cancel);
        } catch (const std::exception& fault) {
          log::error("velmoran_agent", std::string("a run failed: ") + fault.what(),
                     {{"thread", session->thread_id()}});
        }
        // Also reached after a failure, so a run whose body threw does not stay open.
        session->run_served(run->number);
        continue;
      }
      if (session->closed()) co_return;
    }
    co_await std::get<async::Signal>(next).wait();
  }
}

void Session::take_steering(Locked& state) {
  if (state->steering.empty()) return;
  std::deque<QueueItem> items;
  items.swap(state->steering);
  // The entries go before the queue that no longer holds them: a stop in
  // between leaves a queued message whose entry is there, which the next
  // start drops, rather than one that is nowhere.
  for (auto& item : items) {
    auto [body, id] = item_body(std::move(item));
    push_entry(state, std::move(body), std::move(id));
  }
  // Sent once for the whole batch, when the queue is already empty.
  queue_changed(state);
}

// Returns true when the run has ended and false when there is more to do. Waiting steering items
// come first and are left for take_steering; otherwise one follow-up is moved into the log per
// call.
bool Session::next_follow_up(Locked& state) {
  if (!state->steering.empty()) return false;
  if (state->follow_up.empty()) {
    // The queues are found empty and the run is closed under one lock, so a prompt either was
    // queued in time or finds the thread idle and starts a run.
    state->run.reset();
    emit_event(protocol::Event(protocol::event::RunEnd{}));
    return true;
  }
  QueueItem item = std::move(state->follow_up.front());
  state->follow_up.pop_front();
  auto [body, id] = item_body(std::move(item));
  push_entry(state, std::move(body), std::move(id));
  queue_changed(state);
  return false;
}

// Ends a run that did not finish by itself. Queued messages stay where they are, while notices go
// into the log, where the next run finds them.
void Session::end_run(Locked& state) {
  std::vector<protocol::Notice> notices;
  for (auto* queue : {&state->steering, &state->follow_up}) {
    std::erase_if(*queue, [&](QueueItem& item) {
      auto* notice = std::get_if<protocol::Notice>(&item);
      if (notice) notices.push_back(std::move(*notice));
      return notice != nullptr;
    });
  }
  queue_changed(state);
  for (auto& notice : notices) push_entry(state, std::move(notice));
  state->run.reset();
  emit_event(protocol::Event(protocol::event::RunEnd{}));
}

// Only asks the run to stop: it stays open until its body returns and run_served closes it, so
// prompts sent until then are still queued.
void Session::abort_run() {
  {
    auto state = lock_state();
    if (state->run) state->run->fire();
  }
  jobs_.stop_jobs(true);
  publish_job_counts();
}

void Session::stop_session(bool stop_all_jobs) {
  {
    auto state = lock_state();
    // Set under the state lock, so those who check closed under it, such as wake_run and
    // take_prompt, cannot open a run afterwards.
    closed_.store(true);
    if (state->run) state->run->fire();
    // Wakes serve_runs, which finds no run to take, sees closed and returns.
    std::exchange(state->run_opened, async::Signal()).fire();
  }
  if (stop_all_jobs) {
    jobs_.stop_all_jobs();
  } else {
    jobs_.stop_jobs(false);
  }
  // Last, and after closed is set: intakes still waiting for ready wake up and are refused.
  ready_.set(true);
}

// Gives a queued message back as it was typed. Empty when the id is no longer queued, for example
// because the message has already entered the log.
std::optional<UnqueuedMessage> Session::take_queued(std::string_view queued_id) {
  auto state = lock_state();
  auto message = take_message(*state, [&](const QueuedMessage& m) { return m.id == queued_id; });
  if (!message) return std::nullopt;
  queue_changed(state);
  return UnqueuedMessage{std::move(message->text), std::move(message->images)};
}

// Removes one message even when several have the same text, the steering queue first.
bool Session::cancel_queued_text(std::string_view text) {
  auto state = lock_state();
  if (!take_message(*state, [&](const QueuedMessage& m) { return m.text == text; })) return false;
  queue_changed(state);
  return true;
}

bool Session::steer_queued(std::string_view queued_id) {
  auto state = lock_state();
  auto& follow_up = state->follow_up;
  auto it = std::find_if(follow_up.begin(), follow_up.end(), [&](const QueueItem& item) {
    const auto* message = as_message(item);
    return message && message->id == queued_id;
  });
  // A message already in the steering queue counts as done, so asking twice is harmless; false
  // means it is in neither queue.
  if (it == follow_up.end()) {
    return std::any_of(state->steering.begin(), state->steering.end(), [&](const QueueItem& item) {
      const auto* message = as_message(item);
      return message && message->id == queued_id;
    });
  }
  state->steering.push_back(std::move(*it));
  follow_up.erase(it);
  queue_changed(state);
  notify_waiters(std::string(kMessageCameIn));
  return true;
}

// Sends two updates: an event with texts and ids, and the full messages. Both leave notices out,
// so a queue that holds only notices is reported as empty.
void Session::queue_changed(Locked& state) {
  protocol::event::Queue queue;
  std::vector<std::string> follow_up_ids;
  for (const auto& item : state->steering) {
    if (const auto* m = as_message(item)) {
      queue.steering.push_back(m->text);
      queue.ids.push_back(m->id);
    }
  }
  for (const auto& item : state->follow_up) {
    if (const auto* m = as_message(item)) {
      queue.follow_up.push_back(m->text);
      follow_up_ids.push_back(m->id);
    }
  }
  // The ids follow the texts, steering first: with steering {a} and follow-ups {b, c}, the id at
  // index 1 belongs to the first follow-up.
  queue.ids.insert(queue.ids.end(), follow_up_ids.begin(), follow_up_ids.end());
  emit_event(protocol::Event(std::move(queue)));
  QueuedMessages kept;
  for (const auto& item : state->steering) {
    if (const auto* m = as_message(item)) kept.steering.push_back(*m);
  }
  for (const auto& item : state->follow_up) {
    if (const auto* m = as_message(item)) kept.follow_up.push_back(*m);
  }
  emit_event(std::move(kept));
}

void Session::publish_queue() {
  auto state = lock_state();
  if (has_message(state->steering) || has_message(state->follow_up)) queue_changed(state);
}

bool Session::feature_enabled(std::string_view name) const {
  std::lock_guard lock(state_mutex_);
  return std::find(state_.enabled.begin(), state_.enabled.end(), name) != state_.enabled.end();
}

// Reads the enabled list without locking, so the caller must hold the state mutex; feature_enabled
// takes it itself.
bool Session::tool_switched_off(std::string_view name, bool with_codemode) const {
  if (!switchable(name)) return false;
  if (name == "codemode" && !with_codemode) return true;
  return std::find(state_.enabled.begin(), state_.enabled.end(), name) == state_.enabled.end();
}

// A screen's driver tools go with the "computer" switch, even while its
// screens are still closing in the background.
bool Session::screen_tool_switched_off(std::string_view name) const {
  // The closing underscores matter: without them a longer server name with the same beginning
  // would match too.
  auto of = [name](computer::Where where) {
    return name.starts_with("mcp__" + std::string(computer::server_name(where)) + "__");
  };
  if (!of(computer::Where::private_screen) && !of(computer::Where::desktop)) return false;
  return tool_switched_off("computer", true);
}

std::vector<tools::ToolDefinition> Session::session_tools(bool with_codemode) {
  std::vector<const tools::Tool*> listed;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [name, tool] : tools_) {
      // The plain pointers outlive the lock because tools_ goes on owning the tools.
      if (!tool_switched_off(name, with_codemode)) listed.push_back(tool.get());
    }
  }
  // Asked outside the lock: codemode's definition lists the session's tools.
  std::vector<tools::ToolDefinition> out;
  for (const auto* tool : listed) out.push_back(tool->definition());
  for (const auto& tool : servers_->mcp_tools()) {
    auto definition = tool->definition();
    bool off = false;
    {
      std::lock_guard lock(state_mutex_);
      off = screen_tool_switched_off(definition.name);
    }
    if (!off) out.push_back(std::move(definition));
  }
  return out;
}

std::shared_ptr<tools::Tool> Session::find_tool(std::string_view name) {
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [tool_name, tool] : tools_) {
      // A session tool hides a server tool of the same name, even while it is switched off.
      // Codemode is judged by the enabled list here, though session_tools may have left it out.
      if (tool_name == name) return tool_switched_off(name, true) ? nullptr : tool;
    }
    if (screen_tool_switched_off(name)) return nullptr;
  }
  for (auto& tool : servers_->mcp_tools()) {
    if (tool->definition().name == name) return tool;
  }
  return nullptr;
}

// The cache lock is not held during the fetch, so two callers may load the same blob; the later
// one just stores it again. A missing blob is not remembered, and the next call asks the host
// again.
asio::awaitable<std::optional<ImageData>> Session::image_data(std::string blob_id) {
  {
    std::lock_guard lock(image_mutex_);
    if (auto it = image_cache_.find(blob_id); it != image_cache_.end()) co_return it->second;
  }
  auto blob = co_await async::run_blocking(agent_->blocking, [&] { return agent_->host->fetch_blob(blob_id); });
  if (!blob) co_return std::nullopt;
  ImageData data{std::move(blob->mime), text::base64_encode(blob->bytes)};
  std::lock_guard lock(image_mutex_);
  image_cache_[blob_id] = data;
  co_return data;
}

asio::awaitable<std::string> Session::keep_blob(std::string mime, std::string bytes) {
  // The lambda refers to this coroutine's own parameters, which live until the blocking call is
  // done.
  co_return co_await async::run_blocking(agent_->blocking, [&] { return agent_->host->keep_blob(mime, bytes); });
}

// Refusals are kept per model, so one model's refusal does not affect another after a switch.
bool Session::server_compaction_refused(std::string_view model_id) const {
  std::lock_guard lock(refused_mutex_);
  return no_server_compaction_.contains(model_id);
}

void Session::refuse_server_compaction(std::string model_id) {
  std::lock_guard lock(refused_mutex_);
  no_server_compaction_.insert(std::move(model_id));
}

bool Session::session_busy() {
  if (intakes_.get() != 0) return true;
  // A session still getting ready counts as busy, as its state is not complete yet.
  if (!ready_.get()) return true;
  {
    auto state = lock_state();
    // Queued messages live only here: unloading would lose them.
    if (state->run || has_message(state->steering) || has_message(state->follow_up)) return true;
  }
  tools::JobCounts counts = jobs_.job_counts();
  return counts.waited + counts.free > 0;
}

void Session::emit_ask(protocol::Ask ask) {
  {
    std::lock_guard lock(asks_mutex_);
    // Noted before the ask goes out, so an answer cannot arrive for an id that is still unknown.
    ask_ids_.insert(ask.id);
  }
  emit_event(std::move(ask));
}

void Session::emit_screen(tools::ScreenFrame frame) {
  if (closed()) return;
  emit_event(ScreenUpdate{std::move(frame)});
}

void Session::close_screens_later() {
  // Detached because take_prompt calls this with the state lock held and must not wait. The task
  // is given the screens and servers, not the session.
  asio::co_spawn(agent_->executor, computer::close_all_screens(agent_->computer->runtime, screens_, servers_),
                 asio::detached);
}

// Unlike close_screens_later this waits for the end of both steps.
asio::awaitable<void> Session::shutdown_session() {
  co_await servers_->shutdown_servers();
  co_await computer::close_all_screens(agent_->computer->runtime, screens_, servers_);
}

bool Session::ask_id_in_use(std::string_view id) const {
  std::lock_guard lock(asks_mutex_);
  return ask_ids_.contains(id);
}

}  // namespace velmoran::agent::session
