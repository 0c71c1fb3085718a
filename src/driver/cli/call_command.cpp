/*
 * Sends single tool calls to the daemon over its socket and turns each reply into printed output,
 * an exit status or an error sentence. The command path checks that a daemon is there, sends the
 * call under a fresh session id, ends that session if the caller named none, and only then looks
 * at the reply. The path for other commands builds the same kind of request but hands the reply to
 * tool_call_outcome, which returns a value or a reason and prints nothing. Both strip the caller's
 * underscore members first, and both use marked_error to tell an error result.
 */
#include "driver/cli/call_command.hpp"

#include <cstdio>

#include <boost/json/object.hpp>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/json_indent.hpp"
#include "base/text.hpp"
#include "driver/cli/daemon_client.hpp"
#include "driver/pipe/client.hpp"
#include "driver/pipe/endpoint.hpp"

namespace quv::cli {

namespace {

using boost::json::object;
using boost::json::value;


// Members named "_..." carry the driver's own metadata: never from outside.
void strip_underscore_members(value& arguments) {
  // Only top-level members are looked at, and arguments that are not an object pass unchanged.
  // erase returns the iterator to go on from, so the loop advances by itself only when a member
  // stays.
  if (auto* o = arguments.if_object()) {
    for (auto it = o->begin(); it != o->end();) it = it->key().starts_with('_') ? o->erase(it) : std::next(it);
  }
}

// Only a boolean true counts; the string "true" or a missing flag is no error.
bool marked_error(const value& result) {
  const object* o = result.if_object();
  const value* flag = o ? o->if_contains("isError") : nullptr;
  return flag && flag->is_bool() && flag->get_bool();
}

// Null for anything that is not an object as well as for a missing key, so lookups can be chained
// without type checks. The pointer refers into the value and ends with it.
const value* member(const value& v, std::string_view key) {
  const object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n" : "") + texts[i];
  return out;
}

}  // namespace

std::optional<std::string> check_daemon_compatibility(const std::string& socket) {
  if (velmoran::text::trim(socket).empty()) return "invalid SDK configuration: socket_path must not be empty";
  // The driver handle's check, run on this thread: a runtime of its own
  // would start threads for one exchange. The handle's session ends with it.
  const std::string session = "sdk-" + velmoran::ids::uuid_v4();
  // The answer is held back until the session_end below has gone out, so the session is ended
  // whether or not the metadata came. The result of session_end itself is dropped.
  auto metadata = pipe::request_daemon_metadata(socket);
  pipe::DaemonRequest end{"session_end"};
  end.session_id = session;
  end.observation_origin = pipe::ObservationOrigin::direct;
  end.client_kind = pipe::ClientKind::unknown;
  (void)pipe::send_daemon_request(socket, end, std::chrono::milliseconds(0), std::chrono::seconds(2));
  // Worded as the driver handle's errors are.
  if (!metadata) return "daemon transport error on " + socket + ": " + metadata.error().message;
  if (auto mismatch = pipe::metadata_mismatch(*metadata)) return "invalid daemon response: " + *mismatch;
  return std::nullopt;
}

PrintedResult print_call_result(const value& result, const CliCommand& command) {
  PrintedResult printed;
  printed.is_error = marked_error(result);
  std::vector<std::string> texts;
  std::optional<std::pair<std::string, std::string>> image;  // data, MIME type
  if (const value* content = member(result, "content"); content && content->is_array()) {
    for (const auto& element : content->get_array()) {
      if (!element.is_object()) continue;
      const value* type = member(element, "type");
      if (!type || !type->is_string()) continue;
      if (type->get_string() == "image") {
        const value* data = member(element, "data");
        if (!data || !data->is_string()) continue;
        const value* mime = member(element, "mimeType");
        const std::string mime_type = mime && mime->is_string() ? std::string(mime->get_string()) : "image/png";
        // With a file named, the image goes there and never into the structured output. A failed
        // decode or write is noted in err and the loop goes on, without marking the result as an
        // error.
        if (command.screenshot_out_file) {
          auto bytes = velmoran::text::base64_decode_checked(data->get_string());
          if (!bytes) {
            printed.err += "--screenshot-out-file: base64 decode failed: " + bytes.error() + "\n";
          } else if (auto written = velmoran::fs::write_file_atomically(*command.screenshot_out_file, *bytes);
                     !written) {
            printed.err += "--screenshot-out-file: failed to write " + *command.screenshot_out_file + ": " +
                           written.error().full() + "\n";
          }
        } else {
          // emplace replaces an earlier image, so the last one is shown.
          image.emplace(std::string(data->get_string()), mime_type);
        }
      } else if (type->get_string() == "text") {
        const value* text = member(element, "text");
        if (text && text->is_string()) texts.emplace_back(text->get_string());
      }
    }
  }
  // Asking for text falls through to the structured form when the result has no text at all.
  if (command.text && !texts.empty()) {
    printed.out = joined(texts);
  } else if (const value* structured = member(result, "structuredContent")) {
    // A copy, because the screenshot members are added to it and the result is const. They are
    // added only when the structured content is an object.
    value copy = *structured;
    if (auto* o = copy.if_object(); o && image) {
      (*o)["screenshot_png_b64"] = image->first;
      (*o)["screenshot_mime_type"] = image->second;
    }
    printed.out = velmoran::json::write_indented(copy, velmoran::json::KeyOrder::sorted);
    const value* action = command.arguments ? member(*command.arguments, "action") : nullptr;
    // These two page actions carry their answer in the text blocks, so the text follows the JSON
    // even without the text option.
    if (command.tool == "page" && action && action->is_string() &&
        (action->get_string() == "get_text" || action->get_string() == "query_dom") && !texts.empty()) {
      *printed.out += "\n" + joined(texts);
    }
  } else if (!texts.empty()) {
    printed.out = joined(texts);
  }
  return printed;
}

int run_call_command(const CliCommand& command) {
  const std::string socket = command_socket(command);
  if (auto status = require_daemon(socket, "Quv Driver daemon is not running on " + socket + ".")) return *status;
  value arguments = command.arguments.value_or(value(object{}));
  strip_underscore_members(arguments);
  const value* session = member(arguments, "session");
  // Worked out before the arguments are moved into the request, because session points into them.
  // An empty name and "default" count as naming none.
  const bool explicit_session = session && session->is_string() && !session->get_string().empty() &&
                                session->get_string() != "default";
  pipe::DaemonRequest call{"call"};
  call.name = command.tool;
  call.args = std::move(arguments);
  // Each command is a connection of its own, whose claim on a named session
  // the daemon lets go when it closes, so another client may take it over.
  call.session_id = "cli-" + velmoran::ids::uuid_v4();
  call.observation_origin = pipe::ObservationOrigin::direct;
  call.client_kind = pipe::ClientKind::cli;
  auto reply = pipe::send_daemon_request(socket, call);
  // Runs before the reply is examined, so a failed call is cleaned up too. A failure here gives a
  // warning and leaves the exit status alone.
  if (!explicit_session) {
    pipe::DaemonRequest end{"session_end"};
    end.session_id = call.session_id;
    end.client_kind = pipe::ClientKind::cli;
    if (auto ended = pipe::send_daemon_request(socket, end); !ended) {
      print_err("warning: disposable session cleanup failed: " + ended.error().message + "\n");
    }
  }
  if (!reply) {
    print_err("Quv Driver daemon request on " + socket + " failed: " + reply.error().message + "\n");
    return 1;
  }
  if (!reply->ok) {
    if (reply->error) print_err(*reply->error + "\n");
    const int code = reply->exit_code.value_or(1);
    // A failed call must not exit with 0, and POSIX keeps only the low eight bits of a status, so
    // 256 would read as success. Codes outside 1 to 255, such as 0 or 300, become 1.
    return code >= 1 && code <= 255 ? code : 1;
  }
  if (!reply->result) return 0;
  const auto printed = print_call_result(*reply->result, command);
  print_err(printed.err);
  if (printed.out) {
    const std::string line = *printed.out + "\n";
    // Written by length, so a zero byte in the text does not cut the output short.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return printed.is_error ? 1 : 0;
}

velmoran::Result<value> call_tool_once(const std::string& socket, const std::string& tool, value arguments) {
  strip_underscore_members(arguments);
  pipe::DaemonRequest call{"call"};
  call.name = tool;
  call.args = std::move(arguments);
  call.session_id = "cli-" + velmoran::ids::uuid_v4();
  call.observation_origin = pipe::ObservationOrigin::direct;
  call.client_kind = pipe::ClientKind::cli;
  return tool_call_outcome(pipe::send_daemon_request(socket, call));
}

// Failures are taken in order: no reply, a reply that is not ok, then a result that marks itself
// as an error or refused. On success the whole result is returned, not just its structured part.
velmoran::Result<value> tool_call_outcome(velmoran::Result<pipe::DaemonResponse> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok) return velmoran::fail(reply->error.value_or("the call failed"));
  value result = reply->result.value_or(value(nullptr));
  const value* structured = member(result, "structuredContent");
  const value& shown = structured ? *structured : result;
  const value* status = member(shown, "status");
  const bool refused = marked_error(result) || (status && status->is_string() && status->get_string() == "refused");
  if (!refused) return result;
  // The refusal's own message comes first, then the text of the first content element, then a
  // fixed sentence. Later content elements are not searched.
  const value* refusal = member(shown, "refusal");
  if (const value* message = refusal ? member(*refusal, "message") : nullptr; message && message->is_string()) {
    return velmoran::fail(std::string(message->get_string()));
  }
  if (const value* content = member(result, "content"); content && content->is_array() && !content->get_array().empty()) {
    if (const value* text = member(content->get_array().front(), "text"); text && text->is_string()) {
      return velmoran::fail(std::string(text->get_string()));
    }
  }
  return velmoran::fail("the tool refused");
}

std::optional<std::string> tool_error_text(const value& result) {
  if (!marked_error(result)) return std::nullopt;
  if (const value* content = member(result, "content"); content && content->is_array()) {
    for (const auto& element : content->get_array()) {
      // Unlike tool_call_outcome, this goes on past elements without text, and it does not ask for
      // an element's type.
      if (const value* text = member(element, "text"); text && text->is_string()) return std::string(text->get_string());
    }
  }
  return "set_config failed";
}

int exit_on_tool_error(const value& result) {
  auto text = tool_error_text(result);
  if (!text) return 0;
  print_err(*text + "\n");
  return 1;
}

}  // namespace quv::cli
