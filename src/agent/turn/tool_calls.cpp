/*
 * Runs the tool calls of one reply side by side and turns each outcome into a tool result.
 * run_tool_calls spawns a run_tool_call for every call, which either refuses it or passes it
 * through call_tool to settle_tool_call, where it races the cancellation and its grace period. The
 * race ends in a Settled value that output_of flattens, so a tool's error, exception or abort
 * becomes result text instead of ending the run. Images in the output are converted and stored as
 * blobs before the result is returned. The calls share the session and the cancel signal, while
 * each race has a slot of its own.
 */
#include "agent/turn/tool_calls.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>

#include "agent/tools/images.hpp"
#include "base/async.hpp"
#include "base/async_group.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::agent::turn {

namespace asio = boost::asio;
using protocol::Block;

namespace {

// Counts characters, not bytes, so the cut cannot split one: 299 letters and a two-byte character
// are kept whole, as 301 bytes.
constexpr std::size_t kReceivedChars = 300;

std::string not_executed_text(std::string_view name, const boost::json::value& input) {
  // A string input is shown as it stands, without added quotes or escapes; other values are
  // serialized, so an array of 1 and 2 reads [1,2].
  const std::string received = input.is_string() ? std::string(input.get_string()) : json::serialize(input);
  return "Tool call \"" + std::string(name) +
         "\" was not executed: its arguments were not valid JSON. Re-issue the tool call with valid JSON "
         "arguments.\n\nReceived: " +
         std::string(text::first_chars(text::lossy_utf8(received), kReceivedChars));
}

// Gives the reason not to run the call, or nullopt with `tool` set. The output limit is tested
// before the lookup, so an unknown tool in a cut-off reply gets the truncation text. `tool` may
// also be set when the input is refused, so go by the return value.
std::optional<std::string> refusal(session::Session& session, const Block::ToolCall& call, bool output_limit,
                                   std::shared_ptr<tools::Tool>& tool) {
  if (output_limit) {
    return "Tool call \"" + call.name +
           "\" was not executed: the response hit the output token limit, so its arguments may be truncated. "
           "Re-issue the tool call with complete arguments.";
  }
  tool = session.find_tool(call.name);
  if (!tool) return "Tool " + call.name + " not found";
  if (!call.input.is_object()) return not_executed_text(call.name, call.input);
  return std::nullopt;
}

// Turns whatever the tool throws into a Fault, so the spawned call ends with a value to store and
// its waiter is woken. An exception with an empty what() reads "no message".
asio::awaitable<Settled> guarded(asio::awaitable<Result<tools::ToolOutput>> call) {
  try {
    co_return Settled(co_await std::move(call));
  } catch (const std::exception& e) {
    co_return Settled(Fault{*e.what() ? e.what() : "no message"});
  } catch (...) {
    co_return Settled(Fault{"no message"});
  }
}

void change_host_calls(session::Session& session, int delta) {
  // A delta of -1 becomes the largest 64-bit value, and unsigned addition wraps: 1 plus that gives
  // 0.
  session.host_calls().modify([delta](std::uint64_t& calls) { calls += static_cast<std::uint64_t>(delta); });
}

// A picture that cannot be converted or stored leaves a text in its place and does not make the
// call an error. Notes on the conversion follow the image, or the text that replaced it.
asio::awaitable<void> append_image(session::Session& session, const Block::Image& item, std::vector<Block>& content) {
  // A tool's image item carries its bytes where a logged image keeps its blob id.
  tools::InlineOutcome converted = co_await tools::inline_image_on(session.blocking_executor(), item.blob, item.mime);
  if (!converted) {
    content.emplace_back(Block::Text{std::move(converted.error().message), {}});
  } else {
    auto& image = *converted;
    std::string blob = co_await session.keep_blob(image.mime, std::move(image.data));
    if (blob.empty()) {
      content.emplace_back(Block::Text{"[Image omitted: it could not be stored.]", {}});
    } else {
      content.emplace_back(Block::Image{image.mime, std::move(blob)});
    }
    for (auto& note : image.notes) content.emplace_back(Block::Text{std::move(note), {}});
  }
}

}  // namespace

tools::ToolOutput tool_error_output(std::string text) { return tools::text_output(std::move(text), true); }

// A returned error keeps its context in the text, as in "read the file: no such file". What is
// neither a result nor a fault is Aborted.
tools::ToolOutput output_of(Settled settled, std::string_view name) {
  if (auto* result = std::get_if<Result<tools::ToolOutput>>(&settled)) {
    if (*result) return std::move(**result);
    return tool_error_output(result->error().full());
  }
  if (auto* fault = std::get_if<Fault>(&settled)) {
    return tool_error_output("Tool " + std::string(name) + " hit a bug in the agent: " + fault->message);
  }
  return tool_error_output("Operation aborted");
}

asio::awaitable<void> exposed_tools(session::Session& session, bool all) {
  co_await session.servers().wait_for_servers(all, session.feature_enabled("codemode"));
}

asio::awaitable<Settled> settle_tool_call(session::Session& session, asio::awaitable<Result<tools::ToolOutput>> call,
                                          async::Signal cancel) {
  // The call runs on its own, so that one which ignores cancellation cannot
  // hold the wait open past the grace period. One signal ends the wait: the
  // call's end, or the grace after a cancellation running out (a race of two
  // waits would throw out of the loser on every call).
  struct Slot {
    // Guards value and grace, which the call's end, the cancellation hook and the waiter all
    // touch.
    std::mutex mutex;
    std::optional<Settled> value;
    std::shared_ptr<void> grace;
    async::Signal settled;
  };
  auto slot = std::make_shared<Slot>();
  // Lives as long as the call.
  auto abort_call = std::make_shared<asio::cancellation_signal>();
  // Named outside any co_await expression: g++ 12 would destroy them twice.
  const auto executor = co_await asio::this_coro::executor;
  auto ended = asio::bind_cancellation_slot(abort_call->slot(), [abort_call](std::exception_ptr) {});
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Slot> slot, asio::awaitable<Result<tools::ToolOutput>> call) -> asio::awaitable<void> {
        auto value = co_await guarded(std::move(call));
        {
          std::lock_guard lock(slot->mutex);
          slot->value = std::move(value);
        }
        // Fired once the value is in place, so the woken waiter finds it, and after the lock is
        // released, so the waiter need not queue for it.
        slot->settled.fire();
      }(slot, std::move(call)),
      std::move(ended));
  // However this wait ends without the call (past the grace, or cancelled
  // itself), the call is aborted where it waits; the grace timer goes with
  // it, as it holds the slot.
  struct AbortUnlessDone {
    std::shared_ptr<Slot> slot;
    std::shared_ptr<asio::cancellation_signal> abort_call;
    async::Signal::Hook on_cancel;
    ~AbortUnlessDone() {
      // The hook goes first, so a later cancellation cannot start another grace timer for a wait
      // that is over. Moving the value out leaves the optional engaged, so a finished call is not
      // aborted here.
      on_cancel.reset();
      std::lock_guard lock(slot->mutex);
      slot->grace.reset();
      if (!slot->value) abort_call->emit(asio::cancellation_type::terminal);
    }
  } abort_unless_done{slot, abort_call, {}};
  abort_unless_done.on_cancel = cancel.on_fire([slot, &clock = *session.agent().clock] {
    // The timer only wakes the waiter and leaves the slot without a value, which is read below as
    // an abort.
    auto grace = clock.call_after(kCancelGrace, [slot] { slot->settled.fire(); });
    std::lock_guard lock(slot->mutex);
    slot->grace = std::move(grace);
  });
  co_await slot->settled.wait();
  // Declared after abort_unless_done and so released before that destructor locks the same mutex;
  // the other way round it would deadlock. A value that arrived just as the grace ran out still
  // wins.
  std::lock_guard lock(slot->mutex);
  if (slot->value) co_return std::move(*slot->value);
  co_return Aborted{};
}

asio::awaitable<tools::ToolOutput> call_tool(session::Session& session, std::shared_ptr<tools::Tool> tool,
                                             std::string name, json::Document args, tools::ToolContext context,
                                             async::Signal cancel) {
  const bool host_tool = std::ranges::find(session.host_tool_names(), name) != session.host_tool_names().end();
  if (host_tool) change_host_calls(session, +1);
  // Captures nothing and takes everything as parameters, so the coroutine frame owns the tool,
  // arguments and context even if the call outlives the wait. Nothing runs until settle_tool_call
  // spawns it.
  auto running = [](std::shared_ptr<tools::Tool> tool, json::Document args,
                    tools::ToolContext context) -> asio::awaitable<Result<tools::ToolOutput>> {
    co_return co_await tool->call(std::move(args), std::move(context));
  }(std::move(tool), std::move(args), std::move(context));
  auto output = output_of(co_await settle_tool_call(session, std::move(running), std::move(cancel)), name);
  // Taken back when the wait ends, also for a call given up after its grace.
  if (host_tool) change_host_calls(session, -1);
  co_return output;
}

// Start and end are announced for refused calls too. The end comes before the images are
// converted, but duration_ms includes that work.
asio::awaitable<protocol::ToolResult> run_tool_call(session::Session& session, Block::ToolCall call, bool output_limit,
                                                    async::Signal cancel) {
  session.emit_event(protocol::Event::ToolStart{call.id});
  const auto start = std::chrono::steady_clock::now();

  tools::ToolOutput output;
  std::shared_ptr<tools::Tool> tool;
  if (auto refused = refusal(session, call, output_limit, tool)) {
    output = tool_error_output(std::move(*refused));
  } else {
    if (call.name == "codemode") co_await exposed_tools(session, true);
    auto args = json::Document::of(call.input);
    if (!args) {
      output = tool_error_output(not_executed_text(call.name, call.input));
    } else {
      // The tool watches a child of the signal that starts the grace, so one that heeds it has
      // kCancelGrace, 3 seconds, to give its own output.
      tools::ToolContext context{call.id, cancel.child(), false};
      output = co_await call_tool(session, std::move(tool), call.name, std::move(*args), std::move(context), cancel);
    }
  }
  session.emit_event(protocol::Event::ToolEnd{call.id});

  protocol::ToolResult result{call.id, call.name, {}, output.is_error, 0};
  // Blocks that are neither image nor text are left out of the result.
  for (auto& item : output.content) {
    if (auto* image = std::get_if<Block::Image>(&item)) {
      co_await append_image(session, *image, result.content);
    } else if (auto* text = std::get_if<Block::Text>(&item)) {
      result.content.emplace_back(Block::Text{std::move(text->text), {}});
    }
  }
  result.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  co_return result;
}

asio::awaitable<std::vector<protocol::ToolResult>> run_tool_calls(std::shared_ptr<session::Session> session,
                                                                  std::vector<Block::ToolCall> calls, bool output_limit,
                                                                  async::Signal cancel) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, run_tool_call(*session, {}, false, cancel), asio::deferred));
  std::vector<Op> ops;
  for (auto& call : calls) {
    // Deferred, so the calls start together when the group is awaited. They hold the session by
    // reference, which this coroutine's shared pointer keeps alive until all have ended.
    ops.push_back(asio::co_spawn(ex, run_tool_call(*session, std::move(call), output_limit, cancel), asio::deferred));
  }
  // Results keep the order of `ops`, hence of the calls; `order` tells who finished first and is
  // not needed.
  auto [order, faults, results] = co_await async::wait_group(asio::experimental::make_parallel_group(std::move(ops)),
                                                              asio::experimental::wait_for_all());
  for (const auto& fault : faults) {
    // Tool exceptions are already outputs by now, so a fault here comes from the code around the
    // tools. It is rethrown after every call has ended, the first in call order.
    if (fault) std::rethrow_exception(fault);
  }
  co_return std::move(results);
}

}  // namespace velmoran::agent::turn
