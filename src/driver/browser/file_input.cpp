/*
 * Validates an upload request, checks that its ref still points at a file input in the live page,
 * and then has the browser assign the files over CDP. Arguments and local paths are checked first,
 * so a bad request is refused before any browser traffic. The call then enters the bound tab,
 * resolves the ref to a backend node id and session, describes that node, and sends the assignment
 * for the same id and session. Failures return early as tool results, and the success result
 * carries a file count instead of paths.
 */
#include "driver/browser/file_input.hpp"

#include <sys/stat.h>

#include <boost/json/object.hpp>

#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;
using Kind = BrowserErrorKind;

// Works on the untyped reply with pointer lookups, so a missing or wrongly typed part yields false
// instead of an exception. The single error code is reused because the null pointer already tells
// a failed lookup.
bool is_file_input_node(const value& reply) {
  boost::system::error_code ec;
  const value* name = reply.find_pointer("/node/nodeName", ec);
  if (!name || !name->is_string() || !velmoran::text::ascii_iequals(name->get_string(), "input")) return false;
  const value* attributes = reply.find_pointer("/node/attributes", ec);
  if (!attributes || !attributes->is_array()) return false;
  const auto& list = attributes->get_array();
  // CDP lists attributes flat, as name, value, name, value. For ["id", "f", "type", "FILE"] the
  // second pass, i = 2, compares "type" with "FILE" and matches. Testing i + 1 against the size
  // keeps an empty list or a trailing name without a value from being read past the end.
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
    const auto& n = list[i];
    const auto& v = list[i + 1];
    if (n.is_string() && v.is_string() && velmoran::text::ascii_iequals(n.get_string(), "type") &&
        velmoran::text::ascii_iequals(v.get_string(), "file")) {
      return true;
    }
  }
  return false;
}

// Stops at the first bad entry and then returns no paths at all, so a partly valid list never
// reaches the browser. Order and duplicates are kept, giving one output path per entry; an empty
// array gives an empty vector, and the caller enforces the size.
velmoran::Result<std::vector<std::string>> collect_upload_paths(const array& files) {
  std::vector<std::string> out;
  for (const auto& entry : files) {
    if (!entry.is_string()) return velmoran::fail("every files entry must be a string");
    const std::string path(entry.get_string());
    if (!path.starts_with('/')) return velmoran::fail("every upload path must be absolute");
    // lstat does not follow a link in the last path component, so the regular-file test below sees
    // the link itself and refuses it. With stat the link's target would be judged instead.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return velmoran::fail("an approved upload path does not exist");
    // A FIFO could block the browser's read; sockets and devices are no
    // files to upload either.
    if (!S_ISREG(info.st_mode)) return velmoran::fail("upload paths must name regular files directly, not links or directories");
    std::error_code ec;
    // Links in parent directories pass the check above and are resolved here: if /data/in links to
    // /srv, then /data/in/a.txt becomes /srv/a.txt. The error_code overload turns a failure into a
    // refusal instead of an exception.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return velmoran::fail("an upload path could not be canonicalized");
    out.push_back(canonical.string());
  }
  return out;
}

namespace {

boost::json::object upload_files_schema() {
  boost::json::object path = contract::string_schema();
  path["description"] = "Absolute path to one local regular file.";
  // The bounds 1 and 32 appear again in the field description and in the call's own size check;
  // change them together.
  boost::json::object s{{"type", "array"}, {"minItems", 1}, {"maxItems", 32}};
  s["items"] = std::move(path);
  return s;
}

// The input's table, for its schema; the call reads the members with its own
// texts.
struct BrowserSetInputFilesInput {
  std::string target_id, tab_id, ref;
  std::vector<std::string> files;
  std::optional<std::string> session;
  static constexpr std::string_view json_name = "BrowserSetInputFilesInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = BrowserSetInputFilesInput;
  static constexpr auto json_fields = std::tuple{
      target_id_property_schema(&S::target_id),
      tab_id_property_schema(&S::tab_id),
      page_ref_property_schema(&S::ref),
      contract::required("files", &S::files)
          .with_schema(&upload_files_schema)
          .describe("Absolute paths of 1 to 32 local regular files to assign to the input."),
      lifecycle_session_property_schema(&S::session)};
};

}  // namespace

engine::ToolDescriptor browser_set_input_files_descriptor() {
  return browser_action_descriptor<BrowserSetInputFilesInput>(
      "browser_set_input_files",
      "Assign one or more explicit absolute local files to an exact live <input type=file> ref through CDP. This "
      "bypasses native file pickers, rejects symlinks and non-regular files, and never returns local paths.");
}

asio::awaitable<ToolResult> browser_set_input_files_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                         value arguments) {
  auto read = required_strings(arguments, {"target_id", "tab_id", "ref"});
  if (!read) co_return std::move(read.error());
  const std::vector<std::string>& fields = *read;
  // The indexes follow the order of the names passed to required_strings; reordering that list
  // means reordering these.
  const std::string& target_id = fields[0];
  const std::string& tab_id = fields[1];
  const std::string& ref = fields[2];
  const value* files = engine::member(arguments, "files");
  if (!files || !files->is_array()) co_return engine::tool_error_result("files must be a non-empty array of absolute paths");
  const auto& list = files->get_array();
  if (list.empty() || list.size() > 32) co_return engine::tool_error_result("files must contain between 1 and 32 paths");
  auto paths = collect_upload_paths(list);
  if (!paths) co_return engine::tool_error_result(paths.error().full());
  auto session = require_session_scope(scope);
  if (!session) co_return std::move(session.error());

  // A call without a scope passes a null authorization.
  auto entering = enter_bound_tab(engine, *session, target_id, tab_id, scope ? &scope->authorization : nullptr);
  auto bound = co_await std::move(entering);
  if (!bound) co_return browser_refusal_result(bound.error());
  auto resolving = resolve_action_ref(engine, *session, target_id, tab_id, bound->tab, ref,
                                      [](const RefTarget& target) -> std::optional<BrowserError> {
                                        // Tests what the ref was recorded as offering. The later
                                        // DOM.describeNode check is still needed, because it asks
                                        // the live page what the node is now.
                                        if (ref_declares(target, SemanticAction::upload)) return std::nullopt;
                                        return cdp::browser_error(Kind::browser_action_unavailable,
                                                                  "the semantic ref is not a file-upload control");
                                      });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return browser_refusal_result(resolved.error());
  const auto& socket = bound->tab.socket;
  const auto node_id = resolved->target.backend_node_id;
  auto describing = cdp::call_cdp(socket, "DOM.describeNode", object{{"backendNodeId", node_id}}, resolved->session_id);
  auto described = co_await std::move(describing);
  // Whatever made the describe call fail, it is reported as a stale ref.
  if (!described) {
    co_return browser_refusal_result(
        cdp::browser_error(Kind::browser_ref_stale, "the upload ref no longer resolves in the live page"));
  }
  if (!is_file_input_node(*described)) {
    co_return browser_refusal_result(
        cdp::browser_error(Kind::browser_action_unavailable, "the live ref is not an input[type=file] element"));
  }
  // The canonical paths are sent, not the caller's spellings, so the browser gets the names that
  // were checked.
  array sent;
  for (const auto& p : *paths) sent.emplace_back(p);
  auto assigning = cdp::call_cdp(socket, "DOM.setFileInputFiles",
                                 object{{"backendNodeId", node_id}, {"files", std::move(sent)}}, resolved->session_id);
  auto assigned = co_await std::move(assigning);
  if (!assigned) {
    co_return browser_refusal_result(cdp::browser_error(
        Kind::browser_action_unavailable, "the browser refused the exact file input assignment: " + assigned.error().message));
  }
  // The count comes from the request list, which still lives in the coroutine's own arguments; it
  // equals the number of paths sent, since collect_upload_paths returns one per entry.
  const std::size_t n = list.size();
  ToolResult r = engine::text_tool_result("assigned " + std::to_string(n) + " file(s) in " + tab_id);
  r.structured = value(object{{"status", "ok"},
                              {"target_id", target_id},
                              {"tab_id", tab_id},
                              {"ref", ref},
                              {"frame", frame_kind_value(resolved->target.frame_kind)},
                              {"file_count", n}});
  co_return r;
}

}  // namespace quv::browser
