#pragma once

// The contract of every built-in tool: its definition, the context of one
// call, and what a call yields.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/signal.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/json_schema.hpp"
#include "base/result.hpp"
#include "protocol/block.hpp"

namespace velmoran::agent::tools {

struct ToolDefinition {
  std::string name;
  std::string description;
  std::vector<std::string> guidelines;
  std::optional<std::string> summary;
  std::optional<std::string> namespace_;
  std::optional<std::string> output_type;
  boost::json::value input_schema;
  bool codemode_only = false;
};

// A definition with only its name, description and schema set.
ToolDefinition tool_spec(std::string name, std::string description, boost::json::value input_schema);

// A schema as the model is shown it: a field that may be left out is shown
// as its own type (the model leaves it out rather than sending null), and
// number formats and written defaults are left to the descriptions.
void model_form(boost::json::object& schema);

// The input schema of a tool whose input record is T, from T's field table.
template <class T>
boost::json::value input_schema() {
  boost::json::object s = json::schema_of<T>();
  json::apply_everywhere(s, &model_form);
  return s;
}

struct ToolContext {
  std::string call_id;
  async::Signal abort;
  bool structured = false;
};

struct ToolOutput {
  std::vector<protocol::Block> content;  // one text block, or an image block
  std::optional<boost::json::value> details;
  bool is_error = false;
};

ToolOutput text_output(std::string text, bool is_error = false);

class Tool {
 public:
  virtual ~Tool() = default;
  [[nodiscard]] virtual ToolDefinition definition() const = 0;
  // The arguments come as a parsed document, not a generic value, so that a
  // key given twice can still be refused.
  virtual boost::asio::awaitable<Result<ToolOutput>> call(json::Document args, ToolContext context) = 0;
};

// Reads a tool's input record: an object by field name, or an array of all
// its fields in order.
template <class T>
Result<T> read_input(const json::Document& args) {
  json::View v = args.root();
  auto input = json::read<T>(v);
  constexpr std::size_t fields = std::tuple_size_v<std::remove_cvref_t<decltype(T::json_fields)>>;
  if (!input && v.is_array() && v.size() > fields &&
      input.error().message == json::invalid_length(v.size(), std::to_string(fields) + " elements in sequence")) {
    return fail(json::invalid_length(v.size(), "fewer elements in array"));
  }
  return input;
}

}  // namespace velmoran::agent::tools
