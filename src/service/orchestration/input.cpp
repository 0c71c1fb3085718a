/*
 * Builds the tool definition offered to the model and reads the model's calls back into Input. The
 * definition comes from a table of Property rows that input_schema turns into JSON, in table
 * order, while reading goes by the field list in Input. Neither is derived from the other, so a
 * field added, renamed or retyped has to be changed in both.
 */
#include "service/orchestration/input.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>

namespace velmoran::service::orchestration {
namespace {

// These texts go to the model as they stand and are its instructions for the tool, so a change of
// wording can change how it calls it.
constexpr std::string_view kDescription =
    "Work with velmoran threads and projects when the user asks you to: spawn sub-agents, start a top-level thread "
    "(`new`), find, read, message and manage other threads, or add a project.";
constexpr std::string_view kSummary =
    "Spawn sub-agents, start threads, manage other threads, or add projects, when the user asks";

// Names each action next to the fields it uses; keep it in step with the list of action values in
// input_schema.
constexpr std::string_view kAction =
    "spawn: a sub-agent called `name` for `task`. new: a top-level thread for the user (not a sub-agent) called "
    "`name` for `task`, in any project on any host. send: message `thread_id` with `text`. read: a thread's final "
    "reply (`full`: the whole conversation). status: your sub-agents, or one `thread_id`. list: the latest "
    "top-level threads on every host. search: threads on every host whose name or messages contain `query`. "
    "projects: every host's projects. add_project: make the directory a project in velmoran. archive / snooze / "
    "pin / abort / open (in the user's desktop): act on `thread_id`.";
constexpr std::string_view kHost =
    "new / add_project: a host name from `projects` (default \"local\", the host you run on).";
constexpr std::string_view kReport =
    "spawn: what you are told when it finishes: \"reply\" (default) its final reply, \"done\" only that it finished "
    "(use `read` for the replies you need; keeps many sub-agents' replies out of your context).";
constexpr std::string_view kNotify =
    "When the result reaches you: \"asap\" (default) after your current tool calls, \"when_idle\" once your turn "
    "has ended.";

// One schema property. Empty `values` or an empty `description` means that the key is left out,
// not written empty. `values` only refers to the braced list it was made from, so a row must not
// outlive the table.
struct Property {
  std::string_view name;
  std::string_view type;
  std::initializer_list<std::string_view> values;
  std::string_view description;
};

// Keys keep the order in which they are inserted: type, enum, description. `mode` gets all three,
// while `limit`, with neither values nor text, becomes {"type":"number"}.
boost::json::object property(const Property& p) {
  boost::json::object out;
  out["type"] = p.type;
  if (p.values.size() > 0) {
    boost::json::array values;
    for (auto v : p.values) values.emplace_back(v);
    out["enum"] = std::move(values);
  }
  if (!p.description.empty()) out["description"] = p.description;
  return out;
}

boost::json::value input_schema() {
  // The size must equal the number of rows. More rows don't compile, but with 19 rows the last
  // element would be blank and add a property with an empty name. The values are what the model is
  // offered, which can be less than the reader takes: `mode` leaves out `prompt`.
  const std::array<Property, 20> properties{{
      {"action", "string",
       {"spawn", "new", "send", "read", "status", "list", "search", "projects", "add_project", "archive", "snooze",
        "pin", "abort", "open"},
       kAction},
      {"thread_id", "string", {}, "A thread id, or its velmoran://thread/<id> link."},
      {"task", "string", {},
       "spawn / new: the thread's full prompt. A `new` thread knows nothing of you or this conversation: make it "
       "self-contained."},
      {"host", "string", {}, kHost},
      {"project", "string", {},
       "new: a project id or path on that host (default: your project; on another host, the one with the same git "
       "origin). add_project: the directory's path there, absolute or under `~/`."},
      {"report", "string", {"reply", "done"}, kReport},
      {"notify", "string", {"asap", "when_idle"}, kNotify},
      {"text", "string", {}, "send: the message."},
      {"mode", "string", {"steer", "follow_up"},
       "send, when the thread is running: interrupt it (steer, default) or wait for its turn to end."},
      {"model", "string", {}, "spawn / new: a model's id; default: your own model."},
      {"effort", "string", {}, "spawn / new: reasoning effort; default: your own."},
      {"workspace", "boolean", {},
       "spawn / new: give it its own git worktree / jj workspace (from `base`, default HEAD) instead of your "
       "directory (spawn) or the project's (new). Use it when it edits files while others work in the same "
       "checkout."},
      {"base", "string", {}, {}},
      {"query", "string", {}, {}},
      {"limit", "number", {}, {}},
      {"full", "boolean", {}, {}},
      {"archived", "boolean", {}, "archive: false to unarchive."},
      {"snoozed", "boolean", {}, "snooze: false to wake."},
      {"pinned", "boolean", {}, "pin: false to unpin."},
      {"name", "string", {}, "spawn / new (required): the thread's name, a few words on what it is for."},
  }};
  boost::json::object props;
  for (const auto& p : properties) props[p.name] = property(p);
  boost::json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Only `action` is required here, since what else is needed depends on the action; the
  // descriptions tell the model the rest.
  schema["required"] = boost::json::array{"action"};
  return schema;
}

}  // namespace

// Reads the fields, then rewords one kind of failure. {"action":null} first fails with "invalid
// type: null, expected a string" and leaves as "invalid type: unit value, expected a string"; only
// the matched start is replaced, so the expectation after it survives. Other errors pass through
// unchanged.
Result<Input> input_from_value(const json::Document& value) {
  auto input = agent::tools::read_input<Input>(value);
  // The model's call arrives as an already-parsed value, so a null is named
  // as the unit value it stands for there, not as the text "null".
  constexpr std::string_view kNull = "invalid type: null, ";
  if (!input && input.error().message.starts_with(kNull)) {
    input.error().message.replace(0, kNull.size(), "invalid type: unit value, ");
  }
  return input;
}

agent::tools::ToolDefinition orchestration_tool_definition() {
  auto definition = agent::tools::tool_spec(std::string(kToolName), std::string(kDescription), input_schema());
  // The summary is a separate, shorter text that tool_spec is not given, so it is set afterwards.
  definition.summary = std::string(kSummary);
  return definition;
}

}  // namespace velmoran::service::orchestration
