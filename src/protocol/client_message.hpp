/*
 * Maps request frames to typed values and back. Each request struct names its tag and lists its
 * members in a `json_fields` tuple, and the JSON layer reads and writes from that tuple instead of
 * hand-written code per request. `ClientMessage` joins the structs in one variant, and
 * `kClientMessageTags` takes the tags from that variant, so the parser's tag check follows the
 * list of alternatives. A frame goes through `parse_client_message`; when that fails, the same
 * frame and the failure's text go to `bad_request`, which builds the answer. A new request needs
 * its struct and a place in the variant.
 */
#pragma once

// Every request a client sends a host: one `ClientMessage` per text frame, a
// JSON object whose "type" names the request and whose `id` the answer
// echoes as `reply_to`.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "protocol/prompt_enums.hpp"
#include "protocol/request_records.hpp"

namespace velmoran::protocol {

// The most hits a search returns when the request names no limit.
inline constexpr std::uint64_t kDefaultSearchLimit = 20;

// The request kinds, in their own namespace: several share a name with the
// service message that answers them.
namespace request {

// The smallest form of a pattern the other requests repeat: a tag, the members, the tuple that
// binds keys to members, and a member-wise comparison. `id` is required and comes first in each
// tuple. It takes the full unsigned 64-bit range, so 18446744073709551615 reads, while -1, 3.0 and
// "3" are refused.
struct ListProjects {
  static constexpr std::string_view json_tag = "list_projects";
  std::uint64_t id = 0;
  // The tuple has to stand below the members it points at, because the class is still incomplete
  // here and only names already declared can be found. Its order is also the order of the written
  // keys and of the values in the array form, so moving an entry changes both.
  static constexpr auto json_fields = std::tuple{json::required("id", &ListProjects::id)};
  friend bool operator==(const ListProjects&, const ListProjects&) = default;
};

// The path is kept as sent: "~/src/app" reads and writes back with its tilde. Both fields are
// required, so the array form ["add_project",1] is refused for bringing one value after the tag
// where two are expected.
struct AddProject {
  static constexpr std::string_view json_tag = "add_project";
  std::uint64_t id = 0;
  std::string path;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &AddProject::id), json::required("path", &AddProject::path)};
  friend bool operator==(const AddProject&, const AddProject&) = default;
};

// A key given twice is refused even when both values agree: two `path` members of "/a" fail with
// "duplicate field `path`". A trailing slash, as in "/home/u/", survives the round trip.
struct ListDirs {
  static constexpr std::string_view json_tag = "list_dirs";
  std::uint64_t id = 0;
  std::string path;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &ListDirs::id), json::required("path", &ListDirs::path)};
  friend bool operator==(const ListDirs&, const ListDirs&) = default;
};

struct RemoveProject {
  static constexpr std::string_view json_tag = "remove_project";
  std::uint64_t id = 0;
  std::string project_id;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &RemoveProject::id),
                 json::required("project_id", &RemoveProject::project_id)};
  friend bool operator==(const RemoveProject&, const RemoveProject&) = default;
};

// Has the same single field as `ListProjects` and several other requests. Only the tag tells them
// apart on the wire, and only the distinct type does so in the variant.
struct ListThreads {
  static constexpr std::string_view json_tag = "list_threads";
  std::uint64_t id = 0;
  static constexpr auto json_fields = std::tuple{json::required("id", &ListThreads::id)};
  friend bool operator==(const ListThreads&, const ListThreads&) = default;
};

struct GetThread {
  static constexpr std::string_view json_tag = "get_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &GetThread::id), json::required("thread_id", &GetThread::thread_id)};
  friend bool operator==(const GetThread&, const GetThread&) = default;
};

// Only `id` and `project_id` must be present. An absent `optional` key and a null one read alike,
// as an empty optional, and are written as null. A `defaulted` key may be absent but not null:
// "workspace":null fails with "expected a boolean", and "report":null is refused too.
struct CreateThread {
  static constexpr std::string_view json_tag = "create_thread";
  std::uint64_t id = 0;
  std::optional<std::string> thread_id;
  std::string project_id;
  bool workspace = false;
  std::optional<std::string> base;
  std::optional<std::string> parent;
  std::optional<std::string> name;
  // The default is given twice, here for a value built in code and in `json_fields` for a frame
  // without the key. The two have to stay equal, or a request would mean different things
  // depending on where it was made. The same holds for `notify`.
  ReportKind report = ReportKind::reply;
  ReportWhen notify = ReportWhen::asap;
  // Empty when the key is absent or null. An object that is present must be a whole record: {}
  // fails with "missing field `text`", and a bare string such as "hi" is refused.
  std::optional<FirstPrompt> prompt;
  // The unary plus turns each captureless lambda into a plain function pointer, which supplies the
  // value when the key is absent. `workspace` passes no function and reads as false when left out.
  static constexpr auto json_fields =
      std::tuple{json::required("id", &CreateThread::id),
                 json::optional("thread_id", &CreateThread::thread_id),
                 json::required("project_id", &CreateThread::project_id),
                 json::defaulted("workspace", &CreateThread::workspace),
                 json::optional("base", &CreateThread::base),
                 json::optional("parent", &CreateThread::parent),
                 json::optional("name", &CreateThread::name),
                 json::defaulted(
                     "report", &CreateThread::report, +[] { return ReportKind::reply; }),
                 json::defaulted(
                     "notify", &CreateThread::notify, +[] { return ReportWhen::asap; }),
                 json::optional("prompt", &CreateThread::prompt)};
  friend bool operator==(const CreateThread&, const CreateThread&) = default;
};

// An absent `base` stays empty and is written as null, so whoever handles the request can tell "no
// base given" from an empty string.
struct MoveToWorkspace {
  static constexpr std::string_view json_tag = "move_to_workspace";
  std::uint64_t id = 0;
  std::string thread_id;
  std::optional<std::string> base;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &MoveToWorkspace::id),
                 json::required("thread_id", &MoveToWorkspace::thread_id),
                 json::optional("base", &MoveToWorkspace::base)};
  friend bool operator==(const MoveToWorkspace&, const MoveToWorkspace&) = default;
};

// `detach` is required although the member starts as false. A client has to state its choice: a
// frame without the key fails with "missing field `detach`" rather than taking false.
struct RemoveWorkspace {
  static constexpr std::string_view json_tag = "remove_workspace";
  std::uint64_t id = 0;
  std::string thread_id;
  bool detach = false;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &RemoveWorkspace::id),
                 json::required("thread_id", &RemoveWorkspace::thread_id),
                 json::required("detach", &RemoveWorkspace::detach)};
  friend bool operator==(const RemoveWorkspace&, const RemoveWorkspace&) = default;
};

struct VcsStatus {
  static constexpr std::string_view json_tag = "vcs_status";
  std::uint64_t id = 0;
  std::string path;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &VcsStatus::id), json::required("path", &VcsStatus::path)};
  friend bool operator==(const VcsStatus&, const VcsStatus&) = default;
};

// `id`, `thread_id`, `text` and `mode` are required; the rest may be left out. Members are checked
// in the order the frame gives them, and missing keys are reported only afterwards, so a bad image
// is named even if `thread_id` is absent too.
struct Prompt {
  static constexpr std::string_view json_tag = "prompt";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string text;
  // The initial value serves code that builds the struct. A frame must carry the key, and the name
  // must match exactly: "Steer" is refused where "steer" reads.
  PromptMode mode = PromptMode::prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  // No key gives an empty list, but null is refused, unlike the optional fields around it. An
  // empty list is written as [].
  std::vector<ImageAttachment> images;
  std::optional<TitleGen> title;
  // Absent and empty are different values here: no key or null gives an empty optional and writes
  // null, while [] gives a list with nothing in it and writes []. Code that handles the request
  // should not fold the two together.
  std::optional<std::vector<std::string>> tools;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &Prompt::id),          json::required("thread_id", &Prompt::thread_id),
      json::required("text", &Prompt::text),      json::required("mode", &Prompt::mode),
      json::optional("model", &Prompt::model),    json::optional("effort", &Prompt::effort),
      json::defaulted("images", &Prompt::images), json::optional("title", &Prompt::title),
      json::optional("tools", &Prompt::tools)};
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// Takes the same `model`, `effort`, `images` and `tools` rules as `Prompt`, but has neither `mode`
// nor `title`, and names the entry it concerns through `entry_id`.
struct EditMessage {
  static constexpr std::string_view json_tag = "edit_message";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string entry_id;
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::vector<ImageAttachment> images;
  std::optional<std::vector<std::string>> tools;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &EditMessage::id),
                 json::required("thread_id", &EditMessage::thread_id),
                 json::required("entry_id", &EditMessage::entry_id),
                 json::required("text", &EditMessage::text),
                 json::optional("model", &EditMessage::model),
                 json::optional("effort", &EditMessage::effort),
                 json::defaulted("images", &EditMessage::images),
                 json::optional("tools", &EditMessage::tools)};
  friend bool operator==(const EditMessage&, const EditMessage&) = default;
};

// `fork_id` may be left out, in which case it is empty here and null when written; this layer
// makes up no identifier in its place.
struct ForkThread {
  static constexpr std::string_view json_tag = "fork_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string entry_id;
  std::optional<std::string> fork_id;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &ForkThread::id), json::required("thread_id", &ForkThread::thread_id),
      json::required("entry_id", &ForkThread::entry_id),
      json::optional("fork_id", &ForkThread::fork_id)};
  friend bool operator==(const ForkThread&, const ForkThread&) = default;
};

// `silent` is false when the key is absent, and the writer then spells it out, so a frame that
// left it out comes back longer than it was sent.
struct Answer {
  static constexpr std::string_view json_tag = "answer";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string ask_id;
  // A list of string lists, where an inner list may be empty: [["yes"],[],["x","y"]] holds three
  // entries of one, zero and two strings. No key or null gives an empty optional, which stays
  // distinct from [], a present list without entries.
  std::optional<std::vector<std::vector<std::string>>> answers;
  bool silent = false;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &Answer::id), json::required("thread_id", &Answer::thread_id),
      json::required("ask_id", &Answer::ask_id), json::optional("answers", &Answer::answers),
      json::defaulted("silent", &Answer::silent)};
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Here the title record is required, so null is refused, whereas `Prompt` accepts null for its own
// `title`. The record also reads from an array: ["m","low","p"] becomes model, reasoning and
// prompt. An empty `text` passes.
struct GenerateTitle {
  static constexpr std::string_view json_tag = "generate_title";
  std::uint64_t id = 0;
  TitleGen title;
  std::string text;
  static constexpr auto json_fields = std::tuple{json::required("id", &GenerateTitle::id),
                                                 json::required("title", &GenerateTitle::title),
                                                 json::required("text", &GenerateTitle::text)};
  friend bool operator==(const GenerateTitle&, const GenerateTitle&) = default;
};

struct Abort {
  static constexpr std::string_view json_tag = "abort";
  std::uint64_t id = 0;
  std::string thread_id;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &Abort::id), json::required("thread_id", &Abort::thread_id)};
  friend bool operator==(const Abort&, const Abort&) = default;
};

// `text` is required and `queued_id` is optional, so a frame may give only the text. `TakeQueued`
// and `SteerQueued` differ in this: they require the identifier and carry no text.
struct CancelQueued {
  static constexpr std::string_view json_tag = "cancel_queued";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string text;
  std::optional<std::string> queued_id;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &CancelQueued::id),
                 json::required("thread_id", &CancelQueued::thread_id),
                 json::required("text", &CancelQueued::text),
                 json::optional("queued_id", &CancelQueued::queued_id)};
  friend bool operator==(const CancelQueued&, const CancelQueued&) = default;
};

struct TakeQueued {
  static constexpr std::string_view json_tag = "take_queued";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string queued_id;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &TakeQueued::id), json::required("thread_id", &TakeQueued::thread_id),
      json::required("queued_id", &TakeQueued::queued_id)};
  friend bool operator==(const TakeQueued&, const TakeQueued&) = default;
};

// Field for field the same as `TakeQueued`. The tag alone decides which of the two a frame
// becomes.
struct SteerQueued {
  static constexpr std::string_view json_tag = "steer_queued";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string queued_id;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &SteerQueued::id), json::required("thread_id", &SteerQueued::thread_id),
      json::required("queued_id", &SteerQueued::queued_id)};
  friend bool operator==(const SteerQueued&, const SteerQueued&) = default;
};

// Carries the wanted state rather than a toggle, and the flag has no default on the wire. Sending
// the same frame twice therefore states the same thing twice. The string "true" is not taken for
// the boolean.
struct ArchiveThread {
  static constexpr std::string_view json_tag = "archive_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  bool archived = false;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &ArchiveThread::id),
                 json::required("thread_id", &ArchiveThread::thread_id),
                 json::required("archived", &ArchiveThread::archived)};
  friend bool operator==(const ArchiveThread&, const ArchiveThread&) = default;
};

struct RenameThread {
  static constexpr std::string_view json_tag = "rename_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string name;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &RenameThread::id),
                 json::required("thread_id", &RenameThread::thread_id),
                 json::required("name", &RenameThread::name)};
  friend bool operator==(const RenameThread&, const RenameThread&) = default;
};

// Spells `model` and `reasoning` as plain fields instead of nesting a `TitleGen`, and has no
// prompt text. Both are required strings, and this struct sets no limit on what they hold.
struct RetitleThread {
  static constexpr std::string_view json_tag = "retitle_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string model;
  std::string reasoning;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &RetitleThread::id),
                 json::required("thread_id", &RetitleThread::thread_id),
                 json::required("model", &RetitleThread::model),
                 json::required("reasoning", &RetitleThread::reasoning)};
  friend bool operator==(const RetitleThread&, const RetitleThread&) = default;
};

struct SnoozeThread {
  static constexpr std::string_view json_tag = "snooze_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  bool snoozed = false;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &SnoozeThread::id),
                 json::required("thread_id", &SnoozeThread::thread_id),
                 json::required("snoozed", &SnoozeThread::snoozed)};
  friend bool operator==(const SnoozeThread&, const SnoozeThread&) = default;
};

struct PinThread {
  static constexpr std::string_view json_tag = "pin_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  bool pinned = false;
  static constexpr auto json_fields = std::tuple{json::required("id", &PinThread::id),
                                                 json::required("thread_id", &PinThread::thread_id),
                                                 json::required("pinned", &PinThread::pinned)};
  friend bool operator==(const PinThread&, const PinThread&) = default;
};

// Needs `entry_id` on top of what `PinThread` takes, since it concerns one entry within the
// thread.
struct PinMessage {
  static constexpr std::string_view json_tag = "pin_message";
  std::uint64_t id = 0;
  std::string thread_id;
  std::string entry_id;
  bool pinned = false;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &PinMessage::id), json::required("thread_id", &PinMessage::thread_id),
      json::required("entry_id", &PinMessage::entry_id),
      json::required("pinned", &PinMessage::pinned)};
  friend bool operator==(const PinMessage&, const PinMessage&) = default;
};

struct MarkSeen {
  static constexpr std::string_view json_tag = "mark_seen";
  std::uint64_t id = 0;
  std::string thread_id;
  // Signed, unlike the identifiers: -1 and even -9223372036854775808 read and are written back
  // unchanged.
  std::int64_t updated_at = 0;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &MarkSeen::id), json::required("thread_id", &MarkSeen::thread_id),
      json::required("updated_at", &MarkSeen::updated_at)};
  friend bool operator==(const MarkSeen&, const MarkSeen&) = default;
};

struct FocusThread {
  static constexpr std::string_view json_tag = "focus_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &FocusThread::id), json::required("thread_id", &FocusThread::thread_id)};
  friend bool operator==(const FocusThread&, const FocusThread&) = default;
};

// An empty `query` is a valid value for the reader; only a missing or non-string one is refused.
struct SearchThreads {
  static constexpr std::string_view json_tag = "search_threads";
  std::uint64_t id = 0;
  std::string query;
  // Zero is only the value of a struct built in code. A frame without the key gets
  // `kDefaultSearchLimit` instead, so {"type":"search_threads","id":7,"query":""} is written back
  // with "limit":20. Code that builds this request has to set the limit itself. No upper bound is
  // applied here; 1000 reads as it stands.
  std::uint64_t limit = 0;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &SearchThreads::id), json::required("query", &SearchThreads::query),
      json::defaulted(
          "limit", &SearchThreads::limit, +[] { return kDefaultSearchLimit; })};
  friend bool operator==(const SearchThreads&, const SearchThreads&) = default;
};

struct DeleteThread {
  static constexpr std::string_view json_tag = "delete_thread";
  std::uint64_t id = 0;
  std::string thread_id;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &DeleteThread::id),
                 json::required("thread_id", &DeleteThread::thread_id)};
  friend bool operator==(const DeleteThread&, const DeleteThread&) = default;
};

struct ListModels {
  static constexpr std::string_view json_tag = "list_models";
  std::uint64_t id = 0;
  static constexpr auto json_fields = std::tuple{json::required("id", &ListModels::id)};
  friend bool operator==(const ListModels&, const ListModels&) = default;
};

// Two numbers besides `id` point at what is being answered: `login` and, within it, `prompt`.
// `login` shares the key used by `LoginCancel`.
struct LoginAnswer {
  static constexpr std::string_view json_tag = "login_answer";
  std::uint64_t id = 0;
  std::uint64_t login = 0;
  // Narrower than the other numbers: 4294967295 is the largest value that fits, and 4294967296 is
  // refused with "expected u32" instead of wrapping to 0.
  std::uint32_t prompt = 0;
  std::string value;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &LoginAnswer::id), json::required("login", &LoginAnswer::login),
      json::required("prompt", &LoginAnswer::prompt), json::required("value", &LoginAnswer::value)};
  friend bool operator==(const LoginAnswer&, const LoginAnswer&) = default;
};

struct LoginCancel {
  static constexpr std::string_view json_tag = "login_cancel";
  std::uint64_t id = 0;
  std::uint64_t login = 0;
  static constexpr auto json_fields = std::tuple{json::required("id", &LoginCancel::id),
                                                 json::required("login", &LoginCancel::login)};
  friend bool operator==(const LoginCancel&, const LoginCancel&) = default;
};

struct ListMcpServers {
  static constexpr std::string_view json_tag = "list_mcp_servers";
  std::uint64_t id = 0;
  static constexpr auto json_fields = std::tuple{json::required("id", &ListMcpServers::id)};
  friend bool operator==(const ListMcpServers&, const ListMcpServers&) = default;
};

struct CheckMcpServer {
  static constexpr std::string_view json_tag = "check_mcp_server";
  std::uint64_t id = 0;
  std::string name;
  static constexpr auto json_fields = std::tuple{json::required("id", &CheckMcpServer::id),
                                                 json::required("name", &CheckMcpServer::name)};
  friend bool operator==(const CheckMcpServer&, const CheckMcpServer&) = default;
};

// Null is a legal `config`, but the key must be there: "config":null reads, while leaving it out
// fails with "missing field `config`".
struct SaveMcpServer {
  static constexpr std::string_view json_tag = "save_mcp_server";
  std::uint64_t id = 0;
  std::string name;
  // Held as free JSON because its shape is not described here. Unknown keys, nesting and the order
  // of members come through a read and a write unchanged. Comparing two values ignores the order
  // of object members, so equal requests can still differ as text.
  boost::json::value config;
  static constexpr auto json_fields = std::tuple{json::required("id", &SaveMcpServer::id),
                                                 json::required("name", &SaveMcpServer::name),
                                                 json::required("config", &SaveMcpServer::config)};
  friend bool operator==(const SaveMcpServer&, const SaveMcpServer&) = default;
};

struct RemoveMcpServer {
  static constexpr std::string_view json_tag = "remove_mcp_server";
  std::uint64_t id = 0;
  std::string name;
  static constexpr auto json_fields = std::tuple{json::required("id", &RemoveMcpServer::id),
                                                 json::required("name", &RemoveMcpServer::name)};
  friend bool operator==(const RemoveMcpServer&, const RemoveMcpServer&) = default;
};

struct McpLogin {
  static constexpr std::string_view json_tag = "mcp_login";
  std::uint64_t id = 0;
  std::string name;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &McpLogin::id), json::required("name", &McpLogin::name)};
  friend bool operator==(const McpLogin&, const McpLogin&) = default;
};

struct McpLogout {
  static constexpr std::string_view json_tag = "mcp_logout";
  std::uint64_t id = 0;
  std::string name;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &McpLogout::id), json::required("name", &McpLogout::name)};
  friend bool operator==(const McpLogout&, const McpLogout&) = default;
};

struct ListHosts {
  static constexpr std::string_view json_tag = "list_hosts";
  std::uint64_t id = 0;
  static constexpr auto json_fields = std::tuple{json::required("id", &ListHosts::id)};
  friend bool operator==(const ListHosts&, const ListHosts&) = default;
};

struct GetBlob {
  static constexpr std::string_view json_tag = "get_blob";
  std::uint64_t id = 0;
  std::string blob_id;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &GetBlob::id), json::required("blob_id", &GetBlob::blob_id)};
  friend bool operator==(const GetBlob&, const GetBlob&) = default;
};

// `frame` and `offset` are 0 when left out, though null is refused. Standing last, they can also
// be dropped from the array form: ["get_screen",8,"t"] reads with both at 0.
struct GetScreen {
  static constexpr std::string_view json_tag = "get_screen";
  std::uint64_t id = 0;
  std::string thread_id;
  std::uint64_t frame = 0;
  std::uint64_t offset = 0;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &GetScreen::id), json::required("thread_id", &GetScreen::thread_id),
      json::defaulted("frame", &GetScreen::frame), json::defaulted("offset", &GetScreen::offset)};
  friend bool operator==(const GetScreen&, const GetScreen&) = default;
};

// The three numbers are signed and required. They are checked for type and range alone: -5 reads
// for `since`, 9223372036854775808 is one past the largest value and is refused, and how `since`
// relates to `until` is not looked at.
struct ListUsage {
  static constexpr std::string_view json_tag = "list_usage";
  std::uint64_t id = 0;
  std::int64_t since = 0;
  std::int64_t until = 0;
  // The reader accepts 0, so code that divides by the bucket width cannot rely on parsing to rule
  // it out.
  std::int64_t bucket_ms = 0;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &ListUsage::id), json::required("since", &ListUsage::since),
                 json::required("until", &ListUsage::until),
                 json::required("bucket_ms", &ListUsage::bucket_ms)};
  friend bool operator==(const ListUsage&, const ListUsage&) = default;
};

// Same fields and limits as `ListUsage`; a change to the one does not reach the other.
struct ListProxy {
  static constexpr std::string_view json_tag = "list_proxy";
  std::uint64_t id = 0;
  std::int64_t since = 0;
  std::int64_t until = 0;
  std::int64_t bucket_ms = 0;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &ListProxy::id), json::required("since", &ListProxy::since),
                 json::required("until", &ListProxy::until),
                 json::required("bucket_ms", &ListProxy::bucket_ms)};
  friend bool operator==(const ListProxy&, const ListProxy&) = default;
};

struct SetProxy {
  static constexpr std::string_view json_tag = "set_proxy";
  std::uint64_t id = 0;
  std::string url;
  std::string key;
  // An absent key reads as an empty string and is written as "", so afterwards nothing tells the
  // two apart. Null is refused.
  std::string management_key;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &SetProxy::id), json::required("url", &SetProxy::url),
                 json::required("key", &SetProxy::key),
                 json::defaulted("management_key", &SetProxy::management_key)};
  friend bool operator==(const SetProxy&, const SetProxy&) = default;
};

struct CheckUpdate {
  static constexpr std::string_view json_tag = "check_update";
  std::uint64_t id = 0;
  static constexpr auto json_fields = std::tuple{json::required("id", &CheckUpdate::id)};
  friend bool operator==(const CheckUpdate&, const CheckUpdate&) = default;
};

struct InstallUpdate {
  static constexpr std::string_view json_tag = "install_update";
  std::uint64_t id = 0;
  static constexpr auto json_fields = std::tuple{json::required("id", &InstallUpdate::id)};
  friend bool operator==(const InstallUpdate&, const InstallUpdate&) = default;
};
}  // namespace request

// The order of the alternatives fixes `index()` and the order of tags in the "unknown variant"
// text, so adding a kind at the end leaves existing indexes alone. A default-constructed message
// is a `ListProjects` with `id` 0; `parse_client_message` starts from that and hands it out only
// once the fields have been read.
struct ClientMessage
    : std::variant<
          request::ListProjects, request::AddProject, request::ListDirs, request::RemoveProject,
          request::ListThreads, request::GetThread, request::CreateThread, request::MoveToWorkspace,
          request::RemoveWorkspace, request::VcsStatus, request::Prompt, request::EditMessage,
          request::ForkThread, request::Answer, request::GenerateTitle, request::Abort,
          request::CancelQueued, request::TakeQueued, request::SteerQueued, request::ArchiveThread,
          request::RenameThread, request::RetitleThread, request::SnoozeThread, request::PinThread,
          request::PinMessage, request::MarkSeen, request::FocusThread, request::SearchThreads,
          request::DeleteThread, request::ListModels, request::LoginAnswer, request::LoginCancel,
          request::ListMcpServers, request::CheckMcpServer, request::SaveMcpServer,
          request::RemoveMcpServer, request::McpLogin, request::McpLogout, request::ListHosts,
          request::GetBlob, request::GetScreen, request::ListUsage, request::ListProxy,
          request::SetProxy, request::CheckUpdate, request::InstallUpdate> {
  using variant::variant;
  static constexpr std::string_view json_name = "ClientMessage";
  // `parse_client_message` gives the text parser a rule that spells this key and the type's name
  // again as literals. They have to change together.
  static constexpr std::string_view json_tag_key = "type";
  // No alternative stands in for an unknown tag: such a frame is refused with the list of known
  // ones.
  static constexpr bool json_catch_all = false;

  // The request's number, which its answer carries as `reply_to`.
  [[nodiscard]] std::uint64_t id() const {
    // The generic lambda is built for each alternative, and `std::visit` wants one return type
    // from all of them. A request added without an `id`, or with one of another type, therefore
    // fails to compile.
    return std::visit([](const auto& r) { return r.id; }, static_cast<const variant&>(*this));
  }
};

// The 46 tags in index order.
inline constexpr auto kClientMessageTags = []<std::size_t... K>(std::index_sequence<K...>) {
  // Entry K is the tag of alternative K, so `kClientMessageTags[m.index()]` is the tag of message
  // `m`; index 27, for example, gives "search_threads". The lambda is called at once with one
  // index per alternative, which keeps the array in step with the variant.
  return std::array<std::string_view, sizeof...(K)>{
      std::variant_alternative_t<K, ClientMessage::variant>::json_tag...};
}
(std::make_index_sequence<std::variant_size_v<ClientMessage::variant>>{});

// Reads one text frame. A failure's message is the reader's text: those of
// the JSON text and the envelope end with " at line L column C", those of
// the request's fields carry no position.
Result<ClientMessage> parse_client_message(std::string text);

// Compact JSON: "type", `id`, then every field in order, null for an
// absent optional value.
std::string serialize_client_message(const ClientMessage& message);

// The answer to a frame that cannot be read: the `error` message's text,
// and the request it replies to when the frame names one readably.
struct BadRequest {
  // The reader's text behind the prefix "bad request: ", kept whole with any line and column it
  // ends in.
  std::string message;
  // Empty when the frame is not valid JSON, is not an object, or holds no `id` that fits an
  // unsigned 64-bit number. A request in array form gets no number either, even if its second
  // element would be one.
  std::optional<std::uint64_t> reply_to;
};
// Parses the frame a second time, now without the tag check, so a frame refused for its tag can
// still yield its number: {"type":"List_Threads","id":3} is answered to 3. With two `id` members
// the last readable one counts: 1 then 2 gives 2, but 1 then "x" gives 1.
BadRequest bad_request(std::string_view frame, std::string_view reader_text);

}  // namespace velmoran::protocol
