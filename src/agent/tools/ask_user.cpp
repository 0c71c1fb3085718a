/*
 * Turns a model's questions into an ask shown to the user and returns without waiting for the
 * answers. The call parses its input, refuses an empty list or an unloaded thread, draws an id
 * that no pending ask uses, and emits the ask through the session. The text it returns carries
 * that id.
 */
#include "agent/tools/ask_user.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace velmoran::agent::tools {

namespace {

constexpr int kIdAttempts = 16;

}  // namespace

ToolDefinition AskUserTool::definition() const {
  ToolDefinition d = tool_spec(
      "ask_user",
      "Ask the user questions. Use it when you're blocked, or have any open questions on a plan or design (anything "
      "you'd otherwise list as questions in your reply). Tool runs async, so use it before your final reply, don't "
      "repeat questions in prose. Not for offers to do more (Want me to fix it?), ask those in your reply.",
      input_schema<AskInput>());
  d.summary =
      "Ask the user questions in a form, when you're blocked on their decisions (several questions, or a choice "
      "between options)";
  return d;
}

boost::asio::awaitable<Result<ToolOutput>> AskUserTool::call(json::Document args, ToolContext) {
  auto input = read_input<AskInput>(args);
  if (!input) co_return std::unexpected(input.error());
  if (input->questions.empty()) co_return fail("`questions` needs at least one question");
  // The tool holds a weak pointer, so the session may be gone by now; the shared one keeps it
  // alive until the ask is emitted.
  auto session = session_.lock();
  if (!session) co_return fail(std::string(kThreadUnloaded));
  // A pending ask with the same id would be replaced, and its questions lost.
  std::string id;
  for (int attempt = 0; attempt < kIdAttempts && id.empty(); ++attempt) {
    id = session->new_id(6);
    // Clearing a taken id keeps the loop going. If the last of the 16 attempts also collides, id
    // stays empty and the call fails without emitting.
    if (session->ask_id_in_use(id)) id.clear();
  }
  if (id.empty()) co_return fail("no free id for the questions; ask again");
  session->emit_ask(protocol::Ask{id, std::move(input->questions)});
  co_return text_output(fmt::format(
      "Asked the user (ask {}). Their answers arrive as a message; continue with other work or end your turn to wait.",
      id));
}

}  // namespace velmoran::agent::tools
