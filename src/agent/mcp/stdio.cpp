/*
 * Runs a child process and exchanges JSON messages with it, one per line, over its pipes. A start
 * launches the child on the blocking pool, then sets three detached coroutines going: one turns
 * output lines into messages for the incoming channel, one keeps the end of standard error, one
 * waits for the exit. They share a Watched with the transport, and its signals tell the output
 * reader and close when the others are done. Closing ends the child's input first, kills only
 * after a wait, and takes the child out of the transport so that the destructor has nothing left
 * to kill.
 */
#include "agent/mcp/stdio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr std::string_view kTarget = "velmoran_agent::mcp::stdio";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kLongestLine = 16 * 1024 * 1024;  // without its line feed
constexpr std::size_t kStderrRead = 4096;
constexpr std::size_t kStderrKept = 65536;
// Characters, not bytes: 2000 of at most four bytes each take up to 8000 bytes, well within the
// 65536 kept.
constexpr std::size_t kTailChars = 2000;
constexpr std::size_t kShownBytes = 200;
constexpr std::array<std::string_view, 2> kRetrySuffixes = {".cmd", ".bat"};

// What the transport shares with the tasks that watch the child.
struct Watched {
  // Guards stderr_bytes only; the signals are fired and awaited without it.
  std::mutex mutex;
  std::string stderr_bytes;  // the last kStderrKept bytes
  async::Signal stderr_done;
  async::Signal exited;
};

void kill_process_tree(proc::Child& child, bool tree) {
  if (tree) {
    child.kill_group(SIGKILL);
  } else {
    child.kill(SIGKILL);
  }
}

// A server that has gone must not take the service with it: a write to its
// closed input fails rather than raising SIGPIPE. Children start with every
// signal at its default, so they are not touched by this.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The descriptor and the shared state belong to this coroutine's frame, so reading can go on after
// the transport has gone.
asio::awaitable<void> read_stderr(Descriptor err, std::shared_ptr<Watched> watched) {
  char buffer[kStderrRead];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await err.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    // Taken after the await and released at the end of each pass, so the lock is never held while
    // the coroutine is suspended.
    std::lock_guard lock(watched->mutex);
    auto& kept = watched->stderr_bytes;
    kept.append(buffer, n);
    // With 65000 bytes kept and 4096 read, the size is 69096, so the oldest 3560 go and 65536
    // stay.
    if (kept.size() > kStderrKept) kept.erase(0, kept.size() - kStderrKept);
  }
  watched->stderr_done.fire();
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Leaves the line moved from when it was parsed; the caller clears it before using it again.
asio::awaitable<void> take_line(const Runtime& runtime, std::string& line, const Incoming::Sender& incoming) {
  if (blank(line)) co_return;
  // Copied before the parse takes the line. The cut at 200 bytes can fall inside a character,
  // hence the lossy conversion.
  const std::string shown = text::lossy_utf8(std::string_view(line).substr(0, kShownBytes));
  auto message = co_await parse_message(runtime, std::move(line));
  // Valid JSON that is not an object, such as an array or a number, is dropped just like text that
  // doesn't parse, and reading goes on.
  if (!message || !message->is_object()) {
    log::write(log::Level::debug, kTarget, "mcp: not a message: " + shown);
    co_return;
  }
  incoming.send(std::move(*message));
}

// The only sender of the incoming channel: it ends the channel once the
// child's output has ended and its standard error too (or 500 ms passed).
asio::awaitable<void> read_stdout(Runtime runtime, Descriptor out, Incoming::Sender incoming,
                                  std::shared_ptr<Watched> watched) {
  char buffer[kReadBuffer];
  // Carries an unfinished line from one read to the next: after reads of "ab" and "c\nd" the line
  // "abc" is passed on and "d" waits here.
  std::string line;
  bool skipping = false;  // the rest of a line that was too long
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await out.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    std::string_view chunk(buffer, n);
    while (!chunk.empty()) {
      const void* found = std::memchr(chunk.data(), '\n', chunk.size());
      const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data())
                                    : chunk.size();
      if (!skipping) line.append(chunk.substr(0, end));
      chunk.remove_prefix(found ? end + 1 : chunk.size());
      // Checked after the append, so the line can pass the limit by one read at most. A line of
      // exactly the limit is still accepted.
      if (!skipping && line.size() > kLongestLine) {
        log::warn(kTarget, "mcp: a line of over 16777216 bytes skipped");
        line.clear();
        // Clearing alone would keep the large allocation for the rest of the child's life.
        line.shrink_to_fit();
        skipping = true;
      }
      if (!found) break;
      // Only reached at a line feed, which ends the overlong line: its remains are dropped and the
      // next byte starts a normal line.
      if (skipping) {
        skipping = false;
        continue;
      }
      // Awaited before the next line is looked at, so messages enter the channel in the order the
      // child wrote them.
      co_await take_line(runtime, line, incoming);
      line.clear();
    }
  }
  // The last line may lack its line feed.
  if (!skipping && !line.empty()) co_await take_line(runtime, line, incoming);
  (void)co_await wait_signal_for(runtime, watched->stderr_done, 500ms);
}

asio::awaitable<void> watch_exit(std::shared_ptr<proc::Child> child, std::shared_ptr<Watched> watched) {
  // Readable once the child has exited; it stays unreaped, so the close can
  // still reach its group.
  if (auto fd = child->watch_fd()) {
    Descriptor handle(co_await asio::this_coro::executor, fd->release());
    boost::system::error_code ec;
    co_await handle.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  // Fired on every path, also with no descriptor to watch or after a failed wait, because close
  // may wait for it with no practical limit.
  watched->exited.fire();
}

// The last `count` characters of valid UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t count) {
  // Walks back over bytes, counting only those that start a character. For "aé" and a count of 1
  // it passes the continuation byte, counts the lead byte and stops at offset 1. Shorter text is
  // returned whole.
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0 && seen < count;) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(at);
}

class StdioTransport final : public McpTransport {
 public:
  StdioTransport(Runtime runtime, std::shared_ptr<proc::Child> child, Descriptor input, bool kill_tree,
                 std::shared_ptr<Watched> watched)
      : runtime_(std::move(runtime)),
        child_(std::move(child)),
        kill_tree_(kill_tree),
        input_(std::move(input)),
        input_lock_(runtime_.executor),
        watched_(std::move(watched)) {}

  // A destructor can't await, so the child gets no time to exit by itself. After a close child_ is
  // null and nothing is killed.
  ~StdioTransport() override {
    std::lock_guard lock(child_mutex_);
    if (child_) kill_process_tree(*child_, kill_tree_);
  }

  asio::awaitable<McpResult<void>> send(const json::value& message, const async::Signal*) override {
    std::string text = velmoran::json::serialize(message);
    // The line feed marks the end of the message, so the serialised text must hold none of its
    // own.
    text += '\n';
    co_await input_lock_.lock();
    // Releases the lock on every return, and also if the coroutine is destroyed while writing.
    struct Unlock {
      async::Mutex& lock;
      ~Unlock() { lock.unlock(); }
    } unlock{input_lock_};
    // Tested once the lock is held, since a close may have run while this send was waiting for it.
    if (!input_open_) co_return mcp_fail(McpError::Closed{});
    boost::system::error_code ec;
    // The lock stays held for the whole write, which may take several steps; otherwise two
    // messages could mix within a line.
    co_await asio::async_write(input_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return mcp_fail(McpError::Closed{});
    co_return McpResult<void>{};
  }

  void set_protocol_version(std::string) override {}

  [[nodiscard]] std::optional<std::string> stderr_tail() const override {
    std::string text;
    {
      std::lock_guard lock(watched_->mutex);
      // Converted before trimming: dropping old bytes may have cut a character in two, and
      // last_chars needs valid UTF-8.
      text = text::lossy_utf8(watched_->stderr_bytes);
    }
    std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(last_chars(trimmed, kTailChars));
  }

  asio::awaitable<void> close() override {
    // A send holding the input goes on; a child that does not exit is
    // ended by the kills below.
    if (input_lock_.try_lock()) {
      boost::system::error_code ignored;
      // The child sees the end of its input, which is its chance to exit before anything is
      // killed.
      input_.close(ignored);
      input_open_ = false;
      input_lock_.unlock();
    }
    std::shared_ptr<proc::Child> child;
    {
      std::lock_guard lock(child_mutex_);
      // Whoever moves the child out owns the ending: a second close finds null and returns at
      // once.
      child = std::move(child_);
    }
    if (!child) co_return;
    struct KillGuard {  // for a close abandoned half-way
      proc::Child& child;
      bool tree;
      bool armed = true;
      ~KillGuard() {
        if (armed) kill_process_tree(child, tree);
      }
    } guard{*child, kill_tree_};
    // A child that ignores the end of its input is killed after 500 ms, and once more if it hasn't
    // gone 2 s later.
    bool gone = co_await wait_signal_for(runtime_, watched_->exited, 500ms);
    if (!gone) {
      kill_process_tree(*child, kill_tree_);
      gone = co_await wait_signal_for(runtime_, watched_->exited, 2s);
    }
    if (!gone) {
      kill_process_tree(*child, kill_tree_);
      (void)co_await wait_signal_for(runtime_, watched_->exited, std::chrono::nanoseconds::max());
    }
    // What a wrapper (a package runner, a shell) left behind goes too.
    if (kill_tree_) child->kill_group(SIGKILL);
    // Disarmed just before the reap. Until it is reaped, the exited child keeps its process id
    // from being reused, so a group kill must come before that and not after.
    guard.armed = false;
    child->try_reap();
    (void)co_await wait_signal_for(runtime_, watched_->stderr_done, 500ms);
  }

 private:
  // Declared ahead of input_lock_, which is built from its executor: members are initialised in
  // the order of declaration.
  Runtime runtime_;
  std::mutex child_mutex_;
  std::shared_ptr<proc::Child> child_;
  bool kill_tree_;
  Descriptor input_;
  bool input_open_ = true;  // under input_lock_
  async::Mutex input_lock_;
  std::shared_ptr<Watched> watched_;
};

// Names are unique in the result, and an added value replaces an inherited one: PATH=/bin with
// PATH=/opt added gives only PATH=/opt.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& added) {
  std::map<std::string, std::string> env;
  for (const auto& entry : proc::current_environment()) {
    auto eq = entry.find('=');
    // Entries with no name before the equals sign are left out. Only the first sign splits, so
    // A=b=c gives A the value b=c.
    if (eq == std::string::npos || eq == 0) continue;
    env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : added) env.insert_or_assign(name, value);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The launch itself, on the blocking pool.
McpResult<proc::Child> launch(const StdioLaunch& launch) {
  std::vector<std::string> argv{launch.command};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  proc::SpawnOptions options;
  // An empty directory leaves the option unset.
  if (!launch.working_directory.empty()) options.cwd = launch.working_directory;
  options.env = child_environment(launch.env);
  options.pipe_input = true;
  options.pipe_output = true;
  options.pipe_error = true;
  auto child = proc::Child::spawn(argv, options);
  if (child) return std::move(*child);
  // A package runner's shim may exist only as a batch-file wrapper: the
  // bare name then starts it. The first failure is the one reported.
  for (std::string_view suffix : kRetrySuffixes) {
    // Built from the original command each time, so a command "tool" is tried as tool.cmd and then
    // tool.bat, not tool.cmd.bat. Any first failure leads here.
    argv.front() = launch.command + std::string(suffix);
    if (auto retried = proc::Child::spawn(argv, options)) return std::move(*retried);
  }
  const Error& e = child.error();
  const std::string& system = e.innermost();
  std::string hint;
  // The cause is at hand only as text, so a missing file is recognised by the system's own message
  // for ENOENT. Other failures get no hint.
  if (system == std::generic_category().message(ENOENT)) {
    std::error_code ec;
    hint = std::filesystem::is_directory(launch.working_directory, ec)
               ? " (is it installed, and on the host's PATH?)"
               : " (its directory, " + launch.working_directory.string() + ", isn't there)";
  }
  return mcp_other("Couldn't run `" + launch.command + "`: " + system + hint);
}

}  // namespace

asio::awaitable<McpResult<Connection>> spawn_stdio_server(const Runtime& runtime, StdioLaunch how) {
  ignore_broken_pipes();
  // Refers to the parameter in this coroutine's frame, which must stay alive until the blocking
  // call ends.
  auto start = [&how] { return launch(how); };
  auto started = co_await async::run_blocking(runtime.blocking, start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto child = std::make_shared<proc::Child>(std::move(*started));
  // Releasing hands the pipe end to the descriptor, which closes it from then on.
  Descriptor input(runtime.executor, child->take_input().release());
  Descriptor output(runtime.executor, child->take_output().release());
  Descriptor error(runtime.executor, child->take_error().release());
  auto watched = std::make_shared<Watched>();
  auto [sender, receiver] = Incoming::make(runtime.executor);
  asio::co_spawn(runtime.executor, read_stderr(std::move(error), watched), asio::detached);
  asio::co_spawn(runtime.executor, read_stdout(runtime, std::move(output), std::move(sender), watched),
                 asio::detached);
  // Copies the pointer, as the transport takes it by move just below; the watcher thus keeps the
  // child object alive by itself.
  asio::co_spawn(runtime.executor, watch_exit(child, watched), asio::detached);
  co_return Connection{std::make_unique<StdioTransport>(runtime, std::move(child), std::move(input), how.kill_tree,
                                                        std::move(watched)),
                       std::move(receiver)};
}

}  // namespace velmoran::agent::mcp
