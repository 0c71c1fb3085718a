#pragma once

// One loaded thread's live state: its context, queues and open run, its
// tools and MCP servers, the signals that tell whether it may take prompts
// or is busy, its waiters, and the one function by which everything it
// produces leaves it. A run is opened here and carried out by the one who
// serves the session's runs (serve_runs, the turn loop's in the engine).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/computer/computer.hpp"
#include "agent/mcp/server_set.hpp"
#include "agent/prompt/project_context.hpp"
#include "agent/proxy/provider.hpp"
#include "agent/session/change_signal.hpp"
#include "agent/session/host.hpp"
#include "agent/session/outputs.hpp"
#include "agent/tools/session.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool.hpp"
#include "base/time.hpp"
#include "protocol/entry.hpp"
#include "protocol/request_records.hpp"

namespace velmoran::agent::session {

using QueueItem = std::variant<protocol::Notice, QueuedMessage>;

struct RunState {
  std::vector<protocol::Entry> context;  // the current branch, oldest first
  std::vector<std::string> enabled;
  std::deque<QueueItem> steering;
  std::deque<QueueItem> follow_up;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<async::Signal> run;  // present exactly while a run is open
  std::uint64_t run_number = 0;      // tells a run's body whether `run` is still its own
  bool run_waiting = false;          // the open run is not served yet
  async::Signal run_opened;          // fired and replaced when a run opens or the session ends
};

struct SessionInit {
  std::string thread_id;
  std::string cwd;
  std::vector<protocol::Entry> entries;  // the whole stored log in seq order
  std::vector<std::string> tools;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// What an agent is made of.
struct AgentSetup {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<proxy::Provider> provider;
  boost::asio::any_io_executor executor;  // the io threads
  boost::asio::any_io_executor blocking;  // the runtime's blocking pool
  std::shared_ptr<time::Clock> clock;     // none: the steady clock
  // The computer tool's private screens, and where its not-installed text
  // points.
  computer::ScreenSettings screens;
  std::string driver_quickstart = std::string(computer::kDriverQuickstart);
};

// What every session of one agent shares: its setup (with its clock) and
// its one output channel. Sessions hold this, not the agent, so the
// agent's registry is never reached from a session.
struct AgentShared : AgentSetup {
  std::shared_ptr<Outputs> outputs;
  std::shared_ptr<const computer::ComputerShared> computer;
};

// What the sessions of one agent share, with the forwarding thread of
// their outputs started.
std::shared_ptr<const AgentShared> share_agent(AgentSetup setup);

struct ImageData {
  std::string mime;
  std::string base64;
};

using UnqueuedMessage = std::pair<std::string, std::vector<protocol::ImageAttachment>>;

class Session;
// Tools a session is made with beside the built-in ones (codemode's, in the
// engine), listed after them and before the host's.
using MoreTools = std::function<std::vector<std::shared_ptr<tools::Tool>>(const std::shared_ptr<Session>&)>;

// A run as the one who serves it takes it.
struct OpenRun {
  std::uint64_t number = 0;
  async::Signal cancel;
};

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class Session final : public tools::ToolSession, public std::enable_shared_from_this<Session> {
 public:
  // Reads the project's instructions and skills: blocking file work.
  static std::shared_ptr<Session> create(std::shared_ptr<const AgentShared> agent, SessionInit init,
                                         MoreTools more = {});
  // With the project context already read; it stays as given while the
  // session lives, so an edited instructions file waits for the next load.
  static std::shared_ptr<Session> create(std::shared_ptr<const AgentShared> agent, SessionInit init,
                                         prompt::ProjectContext project, MoreTools more = {});
  ~Session() override;

  // The run state under its lock; the lock goes with this object.
  class Locked {
   public:
    RunState* operator->() { return &session_->state_; }
    RunState& operator*() { return session_->state_; }

   private:
    friend class Session;
    explicit Locked(Session& session) : session_(&session), lock_(session.state_mutex_) {}
    Session* session_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked lock_state() { return Locked(*this); }

  // Output and log.
  void emit_event(SessionUpdate update);
  void emit_warning(std::string message);
  // A new entry at the end of the context, under `id` when given (a queued
  // message keeps its own), else a new one.
  protocol::Entry push_entry(Locked& state, protocol::Body body, std::optional<std::string> id = std::nullopt);
  protocol::Entry push_entry(protocol::Body body);
  // Asks the host whether what was just sent (an entry, the queue) is
  // stored; the answer comes once it has tried, none when the output never
  // reached it.
  async::Oneshot<Result<void>> check_stored(Locked& state);
  void publish_job_counts();

  // Runs.
  bool wake_run(protocol::Notice notice, bool when_idle);
  // Opens a run (run_start) for whoever serves the session's runs.
  void start_run(Locked& state);
  // The opened run that nobody serves yet, taken; else none, with the
  // signal that fires at the next opening or at the session's end.
  std::variant<OpenRun, async::Signal> take_open_run();
  // A run's body returned: the run ends unless the body ended it already.
  void run_served(std::uint64_t run_number);
  // Moves every steering item into the log, for the turn about to start.
  void take_steering(Locked& state);
  // Takes one follow-up into the log; true when none waits and the run has
  // ended.
  bool next_follow_up(Locked& state);
  // Ends the open run: queued notices go to the log, queued messages stay
  // queued, `run` is cleared and run_end emitted.
  void end_run(Locked& state);
  void abort_run();
  void stop_session(bool stop_all_jobs);

  // Queue.
  std::optional<UnqueuedMessage> take_queued(std::string_view queued_id);
  bool cancel_queued_text(std::string_view text);
  bool steer_queued(std::string_view queued_id);
  void queue_changed(Locked& state);
  void publish_queue();
  void notify_waiters(const std::string& text);

  // Lookups.
  [[nodiscard]] std::vector<tools::ToolDefinition> session_tools(bool with_codemode);
  [[nodiscard]] std::shared_ptr<tools::Tool> find_tool(std::string_view name);
  boost::asio::awaitable<std::optional<ImageData>> image_data(std::string blob_id);
  // The new blob's id; empty when it could not be stored.
  boost::asio::awaitable<std::string> keep_blob(std::string mime, std::string bytes);
  // Drops the cached images of every other blob (after a compaction).
  void keep_cached_images(const std::vector<std::string>& blob_ids);
  [[nodiscard]] const prompt::ProjectContext& project() const { return project_; }

  // Models that refused server-side compaction, remembered while the session lives.
  [[nodiscard]] bool server_compaction_refused(std::string_view model_id) const;
  void refuse_server_compaction(std::string model_id);

  // Registry tests.
  [[nodiscard]] bool session_busy();
  [[nodiscard]] time::Clock::Duration idle_for() const;
  void touch();

  ChangeSignal<bool>& ready() { return ready_; }
  ChangeSignal<std::uint64_t>& host_calls() { return host_calls_; }
  ChangeSignal<std::uint64_t>& intakes() { return intakes_; }
  [[nodiscard]] bool closed() const { return closed_.load(); }
  [[nodiscard]] const AgentShared& agent() const { return *agent_; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::shared_ptr<tools::Tool>>>& tools() const {
    return tools_;
  }
  [[nodiscard]] const std::vector<std::string>& host_tool_names() const { return host_tool_names_; }
  [[nodiscard]] mcp::ServerSet& servers() const { return *servers_; }
  [[nodiscard]] Strand& strand() { return strand_; }

  // The agent tools' view of the session.
  [[nodiscard]] std::string thread_id() const override { return thread_id_; }
  [[nodiscard]] std::filesystem::path working_directory() const override { return cwd_; }
  [[nodiscard]] std::filesystem::path data_directory() const override { return agent_->data_dir; }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const override { return {}; }
  tools::JobRegistry& job_registry() override { return jobs_; }
  [[nodiscard]] bool feature_enabled(std::string_view name) const override;
  boost::asio::any_io_executor blocking_executor() override { return agent_->blocking; }
  std::string new_id(std::size_t length) override;
  void report_job_counts() override { publish_job_counts(); }
  bool wake_run(tools::JobNotice notice, bool when_idle) override {
    return wake_run(protocol::Notice(std::move(notice)), when_idle);
  }
  void emit_ask(protocol::Ask ask) override;
  void emit_screen(tools::ScreenFrame frame) override;
  // Closes the computer tool's screens in the background (its switch went off).
  void close_screens_later();
  // The session's end: every server stopped for good, then every screen closed.
  boost::asio::awaitable<void> shutdown_session();
  [[nodiscard]] bool ask_id_in_use(std::string_view id) const override;
  tools::WaiterId add_waiter() override;
  void remove_waiter(tools::WaiterId waiter) override;
  boost::asio::awaitable<tools::WakeOutcome> wait_for_wake(tools::WaiterId waiter, std::chrono::duration<double> limit,
                                                           async::Signal abort) override;

 private:
  struct Waiter;

  Session(std::shared_ptr<const AgentShared> agent, SessionInit init, prompt::ProjectContext project);
  boost::asio::awaitable<Result<std::optional<std::string>>> decide_wait();
  [[nodiscard]] bool tool_switched_off(std::string_view name, bool with_codemode) const;
  [[nodiscard]] bool screen_tool_switched_off(std::string_view name) const;

  std::shared_ptr<const AgentShared> agent_;
  std::string thread_id_;
  std::filesystem::path cwd_;
  prompt::ProjectContext project_;
  Strand strand_;  // the session's runs are served here
  std::vector<std::pair<std::string, std::shared_ptr<tools::Tool>>> tools_;
  std::vector<std::string> host_tool_names_;
  std::shared_ptr<mcp::ServerSet> servers_;
  std::shared_ptr<computer::Screens> screens_;

  ChangeSignal<bool> ready_{true};
  ChangeSignal<std::uint64_t> host_calls_{0};
  ChangeSignal<std::uint64_t> intakes_{0};
  tools::JobRegistry jobs_;

  mutable std::mutex state_mutex_;  // before waiters_mutex_ and activity_mutex_
  RunState state_;

  mutable std::mutex waiters_mutex_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  tools::WaiterId next_waiter_ = 0;

  std::mutex image_mutex_;  // after state_mutex_
  std::map<std::string, ImageData, std::less<>> image_cache_;

  mutable std::mutex refused_mutex_;
  std::set<std::string, std::less<>> no_server_compaction_;

  mutable std::mutex activity_mutex_;
  time::Clock::Instant last_activity_;

  mutable std::mutex asks_mutex_;
  std::set<std::string, std::less<>> ask_ids_;

  std::atomic<bool> closed_{false};
};

// What carries out a run: the turn loop in the engine. It ends the run
// itself, or the run is ended for it when it returns.
using RunBody = std::function<boost::asio::awaitable<void>(std::shared_ptr<Session> session, async::Signal cancel)>;

// Serves the session's runs one after another with `body`, until the
// session has stopped or gone: spawned once on the session's strand by
// whoever makes the session. It holds the session only while a run goes.
boost::asio::awaitable<void> serve_runs(std::weak_ptr<Session> session, RunBody body);

// What a wait hears when a user message is steered into the run.
inline constexpr std::string_view kMessageCameIn = "a message came in";

// The first line of a text, cut at 200 characters with "…".
std::string summary_line(std::string_view text);
// "a message came in" for a queued message, the notice's first line else.
std::string queued_summary(const QueueItem& item);
// Running jobs that will tell the thread, oldest first.
std::vector<tools::JobPtr> sorted_jobs(const tools::JobRegistry& registry);
// The text of any notice.
const std::string& notice_text(const protocol::Notice& notice);

}  // namespace velmoran::agent::session
