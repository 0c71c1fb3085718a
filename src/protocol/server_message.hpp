#pragma once

// Every message a host sends a client: one `ServerMessage` per text frame, a
// JSON object whose "type" names one of 26 replies and pushes. Replies carry
// the `id` of the request they answer as `reply_to`.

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
#include "protocol/entry.hpp"
#include "protocol/event.hpp"
#include "protocol/proxy.hpp"
#include "protocol/request_records.hpp"
#include "protocol/service_records.hpp"
#include "protocol/thread_summary.hpp"
#include "protocol/usage_bucket.hpp"

namespace velmoran::protocol {

// The revision of the protocol this system speaks, announced by `hello`.
inline constexpr std::uint32_t kProtocolRevision = 2;

// The message kinds, in their own namespace: several share a name with the
// record they carry or the request they answer.
namespace message {

// The host's greeting, the first frame on every connection.
struct Hello {
  static constexpr std::string_view json_tag = "hello";
  std::string host_name;
  std::string version;
  std::string service_id;  // empty: the host did not tell it
  std::uint32_t protocol = 1;

  static constexpr auto json_fields = std::tuple{
      json::required("host_name", &Hello::host_name), json::required("version", &Hello::version),
      json::defaulted("service_id", &Hello::service_id),
      json::defaulted(
          "protocol", &Hello::protocol, +[] { return std::uint32_t{1}; })};
  friend bool operator==(const Hello&, const Hello&) = default;
};

// The host's whole project list; a push has no `reply_to`.
struct Projects {
  static constexpr std::string_view json_tag = "projects";
  std::optional<std::uint64_t> reply_to;
  std::vector<Project> projects;

  static constexpr auto json_fields = std::tuple{json::optional("reply_to", &Projects::reply_to),
                                                 json::required("projects", &Projects::projects)};
  friend bool operator==(const Projects&, const Projects&) = default;
};

struct ProjectAdded {
  static constexpr std::string_view json_tag = "project_added";
  std::uint64_t reply_to = 0;
  Project project;

  static constexpr auto json_fields =
      std::tuple{json::required("reply_to", &ProjectAdded::reply_to),
                 json::required("project", &ProjectAdded::project)};
  friend bool operator==(const ProjectAdded&, const ProjectAdded&) = default;
};

struct Dirs {
  static constexpr std::string_view json_tag = "dirs";
  std::uint64_t reply_to = 0;
  std::vector<Dir> dirs;  // by name, byte order

  static constexpr auto json_fields =
      std::tuple{json::required("reply_to", &Dirs::reply_to), json::required("dirs", &Dirs::dirs)};
  friend bool operator==(const Dirs&, const Dirs&) = default;
};

// The host's whole thread list; a push has no `reply_to`.
struct Threads {
  static constexpr std::string_view json_tag = "threads";
  std::optional<std::uint64_t> reply_to;
  std::vector<ThreadSummary> threads;

  static constexpr auto json_fields = std::tuple{json::optional("reply_to", &Threads::reply_to),
                                                 json::required("threads", &Threads::threads)};
  friend bool operator==(const Threads&, const Threads&) = default;
};

// One thread's whole log.
struct Thread {
  static constexpr std::string_view json_tag = "thread";
  std::uint64_t reply_to = 0;
  std::string thread_id;
  std::vector<protocol::Entry> entries;  // increasing seq

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &Thread::reply_to),
                                                 json::required("thread_id", &Thread::thread_id),
                                                 json::required("entries", &Thread::entries)};
  friend bool operator==(const Thread&, const Thread&) = default;
};

struct ThreadCreated {
  static constexpr std::string_view json_tag = "thread_created";
  std::uint64_t reply_to = 0;
  ThreadSummary thread;

  static constexpr auto json_fields =
      std::tuple{json::required("reply_to", &ThreadCreated::reply_to),
                 json::required("thread", &ThreadCreated::thread)};
  friend bool operator==(const ThreadCreated&, const ThreadCreated&) = default;
};

struct Ok {
  static constexpr std::string_view json_tag = "ok";
  std::uint64_t reply_to = 0;

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &Ok::reply_to)};
  friend bool operator==(const Ok&, const Ok&) = default;
};

// A queued message handed back for the thread's draft.
struct Unqueued {
  static constexpr std::string_view json_tag = "unqueued";
  std::uint64_t reply_to = 0;
  std::string thread_id;
  std::string text;
  std::vector<ImageAttachment> images;

  static constexpr auto json_fields = std::tuple{
      json::required("reply_to", &Unqueued::reply_to),
      json::required("thread_id", &Unqueued::thread_id), json::required("text", &Unqueued::text),
      json::required("images", &Unqueued::images)};
  friend bool operator==(const Unqueued&, const Unqueued&) = default;
};

// A failed request, or a frame that could not be read as one; no
// `reply_to` when the request could not be told.
struct Error {
  static constexpr std::string_view json_tag = "error";
  std::optional<std::uint64_t> reply_to;
  std::string message;

  static constexpr auto json_fields = std::tuple{json::optional("reply_to", &Error::reply_to),
                                                 json::required("message", &Error::message)};
  friend bool operator==(const Error&, const Error&) = default;
};

// A new entry of a thread's log.
struct Entry {
  static constexpr std::string_view json_tag = "entry";
  std::string thread_id;
  protocol::Entry entry;

  static constexpr auto json_fields = std::tuple{json::required("thread_id", &Entry::thread_id),
                                                 json::required("entry", &Entry::entry)};
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A live event of a thread's run.
struct Event {
  static constexpr std::string_view json_tag = "event";
  std::string thread_id;
  protocol::Event event;

  static constexpr auto json_fields = std::tuple{json::required("thread_id", &Event::thread_id),
                                                 json::required("event", &Event::event)};
  friend bool operator==(const Event&, const Event&) = default;
};

struct Models {
  static constexpr std::string_view json_tag = "models";
  std::uint64_t reply_to = 0;
  std::vector<ModelInfo> models;

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &Models::reply_to),
                                                 json::required("models", &Models::models)};
  friend bool operator==(const Models&, const Models&) = default;
};

struct McpServers {
  static constexpr std::string_view json_tag = "mcp_servers";
  std::uint64_t reply_to = 0;
  std::vector<McpServer> servers;
  std::string path;  // the agent.toml that holds the entries

  static constexpr auto json_fields =
      std::tuple{json::required("reply_to", &McpServers::reply_to),
                 json::required("servers", &McpServers::servers),
                 json::required("path", &McpServers::path)};
  friend bool operator==(const McpServers&, const McpServers&) = default;
};

struct McpStatus {
  static constexpr std::string_view json_tag = "mcp_status";
  std::uint64_t reply_to = 0;
  McpServerStatus status;

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &McpStatus::reply_to),
                                                 json::required("status", &McpStatus::status)};
  friend bool operator==(const McpStatus&, const McpStatus&) = default;
};

// A step of sign-in `login` (the `id` of the request that started it on
// this connection).
struct LoginStep {
  static constexpr std::string_view json_tag = "login_step";
  std::uint64_t login = 0;
  protocol::LoginStep step;

  static constexpr auto json_fields = std::tuple{json::required("login", &LoginStep::login),
                                                 json::required("step", &LoginStep::step)};
  friend bool operator==(const LoginStep&, const LoginStep&) = default;
};

struct Blob {
  static constexpr std::string_view json_tag = "blob";
  std::uint64_t reply_to = 0;
  std::string blob_id;
  std::string mime_type;
  std::string data;  // standard base64 with padding

  static constexpr auto json_fields = std::tuple{
      json::required("reply_to", &Blob::reply_to), json::required("blob_id", &Blob::blob_id),
      json::required("mime_type", &Blob::mime_type), json::required("data", &Blob::data)};
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One slice of the base64 text of a thread's newest screen picture; the
// empty slice has `frame` and `total` 0 and no data.
struct Screen {
  static constexpr std::string_view json_tag = "screen";
  std::uint64_t reply_to = 0;
  std::string thread_id;
  std::uint64_t frame = 0;
  std::string mime_type;
  std::uint64_t total = 0;   // characters of the picture's whole text
  std::uint64_t offset = 0;  // where in that text `data` begins
  std::string data;

  static constexpr auto json_fields = std::tuple{
      json::required("reply_to", &Screen::reply_to), json::required("thread_id", &Screen::thread_id),
      json::required("frame", &Screen::frame),       json::required("mime_type", &Screen::mime_type),
      json::required("total", &Screen::total),       json::required("offset", &Screen::offset),
      json::required("data", &Screen::data)};
  friend bool operator==(const Screen&, const Screen&) = default;
};

struct Usage {
  static constexpr std::string_view json_tag = "usage";
  std::uint64_t reply_to = 0;
  std::vector<UsageBucket> buckets;  // ascending start

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &Usage::reply_to),
                                                 json::required("buckets", &Usage::buckets)};
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct Proxy {
  static constexpr std::string_view json_tag = "proxy";
  std::uint64_t reply_to = 0;
  protocol::Proxy proxy;

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &Proxy::reply_to),
                                                 json::required("proxy", &Proxy::proxy)};
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

// The version control of one directory; no `vcs` when the path is no
// directory, lies in no repository, or its state can't be read.
struct VcsStatus {
  static constexpr std::string_view json_tag = "vcs_status";
  std::uint64_t reply_to = 0;
  std::string path;  // as the request named it
  std::optional<Vcs> vcs;
  bool dirty = false;
  std::optional<std::string> branch;  // under jj, the working-copy change's short id
  std::vector<std::string> refs;

  static constexpr auto json_fields = std::tuple{
      json::required("reply_to", &VcsStatus::reply_to), json::required("path", &VcsStatus::path),
      json::optional("vcs", &VcsStatus::vcs),           json::required("dirty", &VcsStatus::dirty),
      json::optional("branch", &VcsStatus::branch),     json::defaulted("refs", &VcsStatus::refs)};
  friend bool operator==(const VcsStatus&, const VcsStatus&) = default;
};

// A generated title and what it took.
struct Title {
  static constexpr std::string_view json_tag = "title";
  std::uint64_t reply_to = 0;
  std::string title;
  std::string model;
  std::uint64_t input = 0;  // plain input, cache reads and cache writes together
  std::uint64_t output = 0;
  double cost = 0.0;
  std::int64_t duration_ms = 0;

  static constexpr auto json_fields = std::tuple{
      json::required("reply_to", &Title::reply_to), json::required("title", &Title::title),
      json::required("model", &Title::model),       json::required("input", &Title::input),
      json::required("output", &Title::output),     json::required("cost", &Title::cost),
      json::required("duration_ms", &Title::duration_ms)};
  friend bool operator==(const Title&, const Title&) = default;
};

// Asks every desktop to open a thread.
struct Focus {
  static constexpr std::string_view json_tag = "focus";
  std::string thread_id;

  static constexpr auto json_fields = std::tuple{json::required("thread_id", &Focus::thread_id)};
  friend bool operator==(const Focus&, const Focus&) = default;
};

struct Search {
  static constexpr std::string_view json_tag = "search";
  std::uint64_t reply_to = 0;
  std::vector<SearchHit> hits;

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &Search::reply_to),
                                                 json::required("hits", &Search::hits)};
  friend bool operator==(const Search&, const Search&) = default;
};

struct Hosts {
  static constexpr std::string_view json_tag = "hosts";
  std::uint64_t reply_to = 0;
  std::vector<HostInfo> hosts;  // by name, byte order

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &Hosts::reply_to),
                                                 json::required("hosts", &Hosts::hosts)};
  friend bool operator==(const Hosts&, const Hosts&) = default;
};

// A newer release of the host's service, when there is one.
struct Update {
  static constexpr std::string_view json_tag = "update";
  std::uint64_t reply_to = 0;
  std::optional<std::string> version;

  static constexpr auto json_fields = std::tuple{json::required("reply_to", &Update::reply_to),
                                                 json::optional("version", &Update::version)};
  friend bool operator==(const Update&, const Update&) = default;
};

}  // namespace message

struct ServerMessage
    : std::variant<message::Hello, message::Projects, message::ProjectAdded, message::Dirs,
                   message::Threads, message::Thread, message::ThreadCreated, message::Ok,
                   message::Unqueued, message::Error, message::Entry, message::Event,
                   message::Models, message::McpServers, message::McpStatus, message::LoginStep,
                   message::Blob, message::Screen, message::Usage, message::Proxy,
                   message::VcsStatus, message::Title, message::Focus, message::Search,
                   message::Hosts, message::Update> {
  using variant::variant;
  using Hello = message::Hello;
  using Projects = message::Projects;
  using ProjectAdded = message::ProjectAdded;
  using Dirs = message::Dirs;
  using Threads = message::Threads;
  using Thread = message::Thread;
  using ThreadCreated = message::ThreadCreated;
  using Ok = message::Ok;
  using Unqueued = message::Unqueued;
  using Error = message::Error;
  using Entry = message::Entry;
  using Event = message::Event;
  using Models = message::Models;
  using McpServers = message::McpServers;
  using McpStatus = message::McpStatus;
  using LoginStep = message::LoginStep;
  using Blob = message::Blob;
  using Screen = message::Screen;
  using Usage = message::Usage;
  using Proxy = message::Proxy;
  using VcsStatus = message::VcsStatus;
  using Title = message::Title;
  using Focus = message::Focus;
  using Search = message::Search;
  using Hosts = message::Hosts;
  using Update = message::Update;
  static constexpr std::string_view json_name = "ServerMessage";
  static constexpr std::string_view json_tag_key = "type";
  static constexpr bool json_catch_all = false;

  // The request this message answers: none for a push.
  [[nodiscard]] std::optional<std::uint64_t> reply_to() const;
};

// The 26 tags in index order.
inline constexpr auto kServerMessageTags = []<std::size_t... K>(std::index_sequence<K...>) {
  return std::array<std::string_view, sizeof...(K)>{
      std::variant_alternative_t<K, ServerMessage::variant>::json_tag...};
}
(std::make_index_sequence<std::variant_size_v<ServerMessage::variant>>{});

// Compact JSON: "type", `reply_to` where the message has it, then every
// field in order, null for an absent optional value.
std::string serialize_server_message(const ServerMessage& message);

// The same message as a generic value whose members keep the writer's order:
// written out it gives the writer's text, but for a screen event's cursor,
// whose coordinates it holds widened to 64 bits.
boost::json::value server_message_to_value(const ServerMessage& message);

// Reads one text frame, an object (or the array form: the tag, then the
// fields in order); the tag may also be a variant's index. A failure's
// message is the reader's text: those of the JSON text and the envelope end
// with " at line L column C", those of the message's fields carry none.
Result<ServerMessage> parse_server_message(std::string text);

// The request that a message's generic value answers: its `reply_to` member
// when that is a non-negative integer, else none.
std::optional<std::uint64_t> reply_to_of(const boost::json::value& message);

// Which field of a "title" message a key names, by exact comparison.
enum class TitleField : std::uint8_t {
  reply_to,
  title,
  model,
  input,
  output,
  cost,
  duration_ms,
  ignored,
};
TitleField title_field_of_key(std::string_view key);

}  // namespace velmoran::protocol
