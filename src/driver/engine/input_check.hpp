#pragma once

// A call's arguments held to the tool's published input schema before the
// tool runs, and its session label to the rules every label keeps.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/validator.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

// A tool's input schema, compiled once when the tool is registered.
class InputCheck {
 public:
  // `schema` is the live one the call is held to; strings are coerced by the
  // tool's own, so a member the engine adds (`ui_tree_revision`) is taken
  // as the caller gave it.
  InputCheck(std::string_view tool, const boost::json::value& schema, const boost::json::value& own_schema);

  // Why the arguments do not meet the schema ("invalid arguments at /pid:
  // ...", the first fault found), or nothing. Members a closed schema does
  // not declare are the unknown-argument refusal's, which names them all
  // and comes first. A tool that words its own refusals is held to none
  // here.
  [[nodiscard]] std::optional<std::string> fault(const boost::json::value& arguments) const;
  // Whether fault() finds nothing, without wording anything.
  [[nodiscard]] bool admits(const boost::json::value& arguments) const {
    return validator_ ? validator_->is_valid(arguments) : !unusable_;
  }
  // The schema admits no member it does not declare.
  [[nodiscard]] bool closed() const { return closed_; }
  // unknown_arguments_message for arguments of this schema: a scan of the
  // declared names, and the message only for a member that is not one.
  [[nodiscard]] std::optional<std::string> unknown_arguments(std::string_view tool, const boost::json::value& schema,
                                                             const boost::json::value& arguments) const;
  // What coerce_string_arguments converts for the tool's own schema.
  [[nodiscard]] const std::vector<CoercibleMember>& coercible() const { return coercible_; }

 private:
  bool closed_ = false;
  std::vector<CoercibleMember> coercible_;
  std::vector<std::string> declared_;  // the properties a closed schema names
  // None for a tool held to no schema, or to one that does not compile.
  std::optional<contract::SchemaValidator> validator_;
  std::optional<std::string> unusable_;  // why the schema does not compile
};

struct CallState;

// The refusal of a call whose arguments, as read, miss the tool's schema or
// whose session label breaks the label rules, code invalid_arguments. A call
// with an unknown member is left to the refusal that names them all.
std::optional<ToolResult> refuse_off_schema_arguments(const CallState& call);

}  // namespace quv::engine
