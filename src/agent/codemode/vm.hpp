#pragma once

// One codemode script on a thread of its own: a QuickJS runtime and context
// made for that run, the prelude, the script, and the job loop that hands
// the script's tool calls and outputs to the codemode tool and feeds the
// results back. The tool never touches the engine: the two sides share only
// the event queue (thread to tool), the settlement queue (tool to thread)
// and the signal that interrupts it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/codemode/declare.hpp"
#include "agent/codemode/output.hpp"
#include "agent/codemode/slots.hpp"
#include "agent/tools/tool.hpp"
#include "base/result.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::codemode {

struct ScriptJob {
  std::string code;  // an options line already cut to an empty first line
  std::vector<tools::ToolDefinition> tools;
  std::vector<ServerInfo> servers;
  std::map<std::string, boost::json::value> store;  // by key
};

namespace vm_event {
struct Output {
  OutputItem item;
};
struct Call {
  std::string name;
  std::optional<std::string> arguments;  // JSON text; none when the script passed nothing
  std::uint32_t id = 0;
};
// The script's end as the prelude reports it: the store writes of a
// success, or the error text of a failure.
struct Done {
  bool ok = false;
  std::string payload;
};
// The engine itself failed.
struct Failed {
  std::string text;
};
}  // namespace vm_event
using VmEvent = std::variant<vm_event::Output, vm_event::Call, vm_event::Done, vm_event::Failed>;

struct Settlement {
  std::uint32_t id = 0;
  bool ok = false;
  std::string payload;  // the JSON of the value, or the message of the rejection
};

// Events from the thread in the order it sent them; once the thread has let
// go, the queue ends after the last one. The waker may be called after the
// tool has closed the queue, until the end: it holds what it touches.
class EventQueue {
 public:
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
  void send(VmEvent event);
  void end();
  // The next event, or none; `ended` tells whether none will ever come.
  std::optional<VmEvent> try_receive(bool& ended);
  // The tool has stopped listening: later events are dropped.
  void close();

 private:
  std::mutex mutex_;
  std::deque<VmEvent> events_;
  bool ended_ = false;
  bool closed_ = false;
  std::function<void()> wake_;
};

// Results for the thread, which sleeps until one comes or the tool lets go.
// It sleeps on an atomic, woken only when it waits: a condition variable
// and its mutex took three futex calls a hand-off.
class SettlementQueue {
 public:
  void send(Settlement settlement);
  void close();
  std::optional<Settlement> receive();

 private:
  std::mutex mutex_;
  std::deque<Settlement> settlements_;
  bool closed_ = false;
  // Bumped after every send and the close; the receiver sleeps on it.
  std::atomic<std::uint32_t> changes_ = 0;
};

struct ScriptHandle {
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<SettlementQueue> settlements;
  async::Signal interrupt;  // fired to stop the script where it runs
};

inline constexpr std::size_t kMemoryLimit = 256 * 1024 * 1024;
inline constexpr std::size_t kEngineStack = 4 * 1024 * 1024;

// "Error: null was thrown: ..." with the memory limit in MB.
std::string out_of_memory_text();

// Starts the script's thread, which owns the permit until it ends. `wake`
// is called, from that thread, after every event and at the end, and may be
// after the tool has closed the queue.
Result<ScriptHandle> spawn_script_thread(ScriptJob job, VmPermit permit, std::function<void()> wake);

}  // namespace velmoran::agent::codemode
