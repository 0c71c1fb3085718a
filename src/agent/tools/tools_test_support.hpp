/*
 * Lets a test call a tool as a session would and look at what came of it. The harness parses the
 * arguments, starts the tool's coroutine on the runtime's thread and blocks the test thread until
 * the result is there. Meanwhile the fake session answers the tool's questions and records its
 * notices, asks and screens under one mutex, since the test and the tools reach it from different
 * threads.
 */
#pragma once

// Test support: a small real session for the tools (temp folders, its own
// registry, recorded notices) and a runtime on a thread of its own.

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agent/tools/session.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool.hpp"
#include "base/test_support.hpp"

namespace velmoran::agent::tools::testing {

// Runs coroutines on one background thread while the test thread waits for them.
class Runtime {
 public:
  // The work guard must exist before the thread starts, or run() could return at once for lack of
  // work. The members are declared in that order for this reason.
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    // Stopping drops whatever is still pending, so a coroutine that never ends cannot hold up the
    // join.
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // get() blocks and rethrows what the coroutine threw. Called from the runtime's own thread it
    // would wait for itself for ever.
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

using test_support::TempDir;
using test_support::members_after_kill;

// A file that cannot be opened reads as an empty string, so a test that cares must check that it
// exists.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The session a tool sees in tests. Getters hand out copies made under mutex_, so a test can
// inspect them while tools go on writing. root_ needs no lock, as it is not changed after
// construction.
class FakeSession final : public ToolSession {
 public:
  explicit FakeSession(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "data");
    cwd_ = root_ / "work";
  }

  std::string thread_id() const override { return "thread-1"; }
  std::filesystem::path working_directory() const override {
    std::lock_guard lock(mutex_);
    return cwd_;
  }
  std::filesystem::path data_directory() const override { return root_ / "data"; }
  std::vector<std::pair<std::string, std::string>> environment() const override {
    std::lock_guard lock(mutex_);
    return env_;
  }
  JobRegistry& job_registry() override { return registry_; }
  boost::asio::any_io_executor blocking_executor() override { return pool_.get_executor(); }
  bool feature_enabled(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    return features_.contains(std::string(name));
  }
  std::string new_id(std::size_t length) override {
    std::lock_guard lock(mutex_);
    // Scripted ids come first, in order and whole, whatever length was asked for. After them come
    // random hex digits, 32 at most.
    if (!scripted_ids_.empty()) {
      std::string id = scripted_ids_.front();
      scripted_ids_.pop_front();
      return id;
    }
    std::string id;
    for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[random_() % 16];
    return id.substr(0, length);
  }
  void report_job_counts() override {
    std::lock_guard lock(mutex_);
    // A snapshot for last_counts, which therefore shows the counts at the last report and not the
    // present ones.
    counts_ = registry_.job_counts();
    ++count_reports_;
  }
  bool wake_run(JobNotice notice, bool when_idle) override {
    {
      std::lock_guard lock(mutex_);
      notices_.push_back({std::move(notice), when_idle});
    }
    // The notice is stored before the firing, so next_notice finds it, and the lock is released
    // first, so that whatever the firing runs can take mutex_.
    woken_.fire();
    return true;
  }
  void emit_ask(protocol::Ask ask) override {
    std::lock_guard lock(mutex_);
    asks_.push_back(std::move(ask));
  }
  void emit_screen(ScreenFrame frame) override {
    std::lock_guard lock(mutex_);
    screens_.push_back(std::move(frame));
  }
  std::vector<ScreenFrame> screens() const {
    std::lock_guard lock(mutex_);
    return screens_;
  }
  bool ask_id_in_use(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    // Recorded asks are not removed, so an id stays in use for the life of the session.
    return std::any_of(asks_.begin(), asks_.end(), [&](const protocol::Ask& a) { return a.id == id; });
  }
  WaiterId add_waiter() override {
    std::lock_guard lock(mutex_);
    // Counts up before use, so the first id is 1.
    waiters_.insert(++next_waiter_);
    return next_waiter_;
  }
  void remove_waiter(WaiterId waiter) override {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
  }
  boost::asio::awaitable<WakeOutcome> wait_for_wake(WaiterId, std::chrono::duration<double> limit,
                                                    async::Signal abort) override {
    using namespace boost::asio::experimental::awaitable_operators;
    // Rounded up to whole milliseconds: a limit of 0.0004 s waits 1 ms rather than none.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::ceil<std::chrono::milliseconds>(limit));
    // The first to finish cancels the other two, and index() follows the order of the operands, so
    // reordering them means changing the checks below.
    auto won = co_await (woken_.wait() || abort.wait() || timer.async_wait(boost::asio::use_awaitable));
    if (won.index() == 0) co_return WakeOutcome{WakeOutcome::Kind::woken, "a job ended"};
    if (won.index() == 1) co_return WakeOutcome{WakeOutcome::Kind::aborted, {}};
    co_return WakeOutcome{WakeOutcome::Kind::timed_out, {}};
  }

  // ---- test controls ----
  void enable(std::string name) {
    std::lock_guard lock(mutex_);
    features_.insert(std::move(name));
  }
  void set_working_directory(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    cwd_ = std::move(dir);
  }
  void set_env(std::string name, std::string value) {
    std::lock_guard lock(mutex_);
    env_.emplace_back(std::move(name), std::move(value));
  }
  void script_ids(std::initializer_list<std::string> ids) {
    std::lock_guard lock(mutex_);
    scripted_ids_.insert(scripted_ids_.end(), ids);
  }
  struct Delivered {
    JobNotice notice;
    bool when_idle;
  };
  std::vector<Delivered> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // Blocks until a notice has come (bounded by the test's own timeout).
  Delivered next_notice(Runtime& runtime) {
    // Waits on the runtime's thread, so this must be called from the test's thread.
    runtime.run(woken_.wait());
    std::lock_guard lock(mutex_);
    // The oldest notice is copied and stays in the list, so this does not step through several;
    // notices() gives them all.
    return notices_.at(0);
  }
  std::vector<protocol::Ask> asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
  }
  JobCounts last_counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  // The last part must match thread_id().
  std::filesystem::path log_dir() const { return root_ / "data" / "jobs" / "thread-1"; }

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::filesystem::path cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::set<std::string> features_;
  std::deque<std::string> scripted_ids_;
  std::mt19937_64 random_{std::random_device{}()};
  JobRegistry registry_;
  // One thread, so blocking work runs one piece at a time.
  boost::asio::thread_pool pool_{1};
  JobCounts counts_;
  std::size_t count_reports_ = 0;
  std::vector<Delivered> notices_;
  std::vector<protocol::Ask> asks_;
  std::vector<ScreenFrame> screens_;
  async::Signal woken_;
  std::set<WaiterId> waiters_;
  WaiterId next_waiter_ = 0;
};

// Parses a JSON text for a tool call's arguments.
inline json::Document args(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  // Throws, so that a mistyped argument text fails the test instead of reaching the tool.
  if (!doc) throw std::runtime_error(doc.error().message());
  return std::move(*doc);
}

// The one text block a tool answers with.
inline std::string text_of(const ToolOutput& out) {
  // Unexpected content comes back as a marker such as "<2 blocks>", which a failed comparison then
  // prints.
  if (out.content.size() != 1) return "<" + std::to_string(out.content.size()) + " blocks>";
  const auto* text = std::get_if<protocol::Block::Text>(&out.content[0]);
  return text ? text->text : "<not text>";
}

// A fake session in a temporary folder and a runtime for what the tools run.
struct SessionHarness {
  // The order matters: the session is built from the folder's path, and on destruction the
  // runtime's thread is joined before the harness lets go of the session and then the folder.
  TempDir dir;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(dir.path());
  Runtime runtime;

  // The tool called with `arguments` (JSON text), run to its end.
  Result<ToolOutput> call_tool(Tool& tool, const std::string& arguments, ToolContext context = {}) {
    return runtime.run(tool.call(args(arguments), std::move(context)));
  }
};

}  // namespace velmoran::agent::tools::testing
