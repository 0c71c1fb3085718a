#pragma once

// The "codemode" tool: the model's JavaScript, run on a fresh engine of its
// own, calling the session's other tools through its tool box. One call
// reads the code and its options line, waits for one of the process's
// script slots, serves the script's tool calls and outputs until it ends,
// fails, times out or is stopped, keeps what it stored in the thread's log,
// and renders everything into one tool output.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool.hpp"
#include "agent/codemode/tool_box.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace velmoran::agent::codemode {

struct CodemodeSetup {
  std::shared_ptr<ToolBox> tool_box;
  std::filesystem::path output_dir;  // private to the thread, made on first use
  std::shared_ptr<time::Clock> clock;
  boost::asio::any_io_executor blocking;
};

std::shared_ptr<tools::Tool> new_codemode_tool(CodemodeSetup setup);
// The tool as a session holds it, over the session's tool box, saving into
// the thread's own folder of the agent's data.
std::shared_ptr<tools::Tool> session_codemode_tool(const std::shared_ptr<session::Session>& session);

// The input as a model is shown it; read_script_input reads it.
struct CodemodeInput {
  std::string code;

  static constexpr std::string_view json_name = "CodemodeInput";
  static constexpr auto json_fields =
      std::tuple{json::required("code", &CodemodeInput::code).describe("Raw JavaScript source.")};
};

struct ScriptOptions {
  std::uint64_t max_output_tokens = 10000;
  std::optional<std::chrono::milliseconds> timeout;
};

struct ScriptInput {
  std::string script;  // an options line left as an empty first line
  ScriptOptions options;
};

// The code and its options from the call's arguments; the error is the text
// the model sees.
Result<ScriptInput> read_script_input(json::View args);

struct CallRecord {
  std::string name;
  std::string_view status = "cancelled";  // then "ok" or "failed"
};

// "No tool calls were made.", or what the calls before a failure came to.
std::string script_result(const std::vector<CallRecord>& records);

}  // namespace velmoran::agent::codemode
