/*
 * Keeps a set of MCP servers running and presents their tools as tool objects. ServerSet::build
 * starts a detached fill that reads the configuration and starts each enabled server that passes
 * its check; wait_for_servers waits for that within one deadline, and mcp_tools wraps what the
 * servers list. A call on such a tool goes through the server's handle, and tool_output turns the
 * reply into blocks, cutting long text and saving the whole to a file. mutex_ guards the server
 * map, the codemode list and closed_, and is not held across a co_await; once closed_ is set, no
 * server is added.
 */
#include "agent/mcp/server_set.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <mutex>
#include <optional>

#include "agent/tools/truncate.hpp"
#include "base/async.hpp"
#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/json_indent.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;
namespace bj = boost::json;
using protocol::Block;

namespace {

// Both sizes are in bytes. The limit is twice the kept end, so the head and tail of a text over
// the limit can't overlap; keep that relation when changing either.
constexpr std::size_t kCutAbove = 20480;
constexpr std::size_t kKeptEnd = 10240;


// True for a UTF-8 byte of the form 10xxxxxx, which carries on a character begun earlier. A cut
// must not land on one.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// ---- results ----

const bj::value* at(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = value.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

// A missing field and one of another type look the same to the caller: both give nullopt, and so
// the caller's default.
std::optional<std::string> string_at(const bj::value& value, std::string_view pointer) {
  const bj::value* found = at(value, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

// Whitespace goes first, since base64 text is often wrapped into lines. A missing field is decoded
// as empty text.
std::optional<std::string> decode_base64_field(const bj::value& content, std::string_view pointer) {
  std::string text = string_at(content, pointer).value_or("");
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
  return text::base64_decode(text);
}

Block image_item(const std::string& mime, std::optional<std::string> bytes) {
  if (!bytes) return Block::Text{"[an image (" + mime + ") that isn't base64]", {}};
  return Block::Image{mime, std::move(*bytes)};
}

// The order of the cases decides: inline text wins over a blob, then come images, then types that
// are text by nature, and whatever is left is saved to a file and named in a text block.
Block resource_item(const bj::value& content, const std::filesystem::path& output_dir) {
  if (auto text = string_at(content, "/resource/text")) return Block::Text{std::move(*text), {}};
  const auto mime = string_at(content, "/resource/mimeType");
  if (mime && mime->size() >= 6 && mime->starts_with("image/")) {
    return image_item(*mime, decode_base64_field(content, "/resource/blob"));
  }
  const std::string uri = string_at(content, "/resource/uri").value_or("");
  // A blob that can't be decoded counts as no bytes, so the resource is still reported.
  const std::string bytes = decode_base64_field(content, "/resource/blob").value_or("");
  const std::string full = mime.value_or("unknown type");
  // Parameters are cut off before the type is compared: "Text/HTML; charset=utf-8" becomes
  // "text/html". Without a ";" find gives npos and the whole string is kept.
  const std::string essence = text::ascii_lower(text::trim(std::string_view(full).substr(0, full.find(';'))));
  if (essence.starts_with("text/") || essence == "application/json" || essence.ends_with("+json") ||
      essence.ends_with("+xml")) {
    return Block::Text{text::lossy_utf8(bytes), {}};
  }
  // The extension is looked for in the last path segment alone, so "a.b/readme" gives "bin" and
  // "a/report.tar.gz" gives "gz". The URI comes from the server and the extension becomes part of
  // a file name, hence the limit to eight ASCII letters and digits; "x.pdf?page=2" falls back to
  // "bin".
  std::string_view segment = uri;
  if (auto slash = segment.rfind('/'); slash != std::string_view::npos) segment.remove_prefix(slash + 1);
  std::string extension = "bin";
  if (auto dot = segment.rfind('.'); dot != std::string_view::npos) {
    std::string_view ext = segment.substr(dot + 1);
    const bool plain = !ext.empty() && ext.size() <= 8 && std::ranges::all_of(ext, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (plain) extension = std::string(ext);
  }
  const std::string label = essence + ", " + tools::format_size(bytes.size());
  auto saved = save_output_file(output_dir, bytes, extension);
  if (!saved) {
    return Block::Text{"[Binary resource " + uri + " (" + label + ") could not be saved: " + saved.error().full() + "]",
                       {}};
  }
  return Block::Text{"[Binary resource " + uri + " (" + label + ") saved to " + saved->string() + "]", {}};
}

Block resource_link_item(const bj::value& content) {
  std::vector<std::string> parts;
  if (auto mime = string_at(content, "/mimeType")) parts.push_back(*mime);
  if (const bj::value* size = at(content, "/size")) {
    // Boost.JSON keeps a parsed integer as int64 when it fits and as uint64 when it is larger, so
    // both kinds are tested. A value has one kind, so at most one size is added; negative and
    // fractional sizes are left out.
    if (size->is_uint64()) parts.push_back(tools::format_size(size->as_uint64()));
    if (size->is_int64() && size->as_int64() >= 0)
      parts.push_back(tools::format_size(static_cast<std::uint64_t>(size->as_int64())));
  }
  std::string parts_text;
  for (const auto& part : parts) parts_text += (parts_text.empty() ? "" : ", ") + part;
  if (!parts_text.empty()) parts_text = " (" + parts_text + ")";
  const auto description = string_at(content, "/description");
  const std::string label = string_at(content, "/title").value_or(string_at(content, "/name").value_or(""));
  return Block::Text{"[Resource " + string_at(content, "/uri").value_or("") + " \"" + label + "\"" + parts_text +
                         (description ? ": " + *description : "") + "]",
                     {}};
}

std::size_t line_count(std::string_view text) {
  // A last line without a newline still counts: "a\nb" and "a\nb\n" both have two lines.
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::ranges::count(text, '\n')) + (text.ends_with('\n') ? 0 : 1);
}

// Long text keeps its start and end; the whole goes to a file.
std::string cut_text(const std::string& joined, const std::filesystem::path& output_dir) {
  // Needs a text longer than kKeptEnd, or the subtraction for tail would wrap; the caller cuts
  // only above kCutAbove. Head moves back and tail moves forward to a character boundary, so each
  // kept end is at most 10240 bytes. If byte 10240 is the second of a two-byte character, head
  // becomes 10239.
  std::size_t head = kKeptEnd;
  while (head > 0 && continuation(joined[head])) --head;
  std::size_t tail = joined.size() - kKeptEnd;
  while (tail < joined.size() && continuation(joined[tail])) ++tail;
  // A failed save changes the note alone; the shortened text is returned either way.
  auto saved = save_output_file(output_dir, joined, "txt");
  const std::string note = saved ? "[Full output: " + saved->string() + " (read it with offset/limit)]"
                                 : "[Could not save the full output: " + saved.error().full() + "]";
  std::size_t cut = 0;
  // Counts characters, not bytes, by skipping continuation bytes. For 30000 ASCII bytes head is
  // 10240 and tail 19760, so 9520 are reported as cut, and the token estimate is 30003 / 4 = 7500.
  for (std::size_t k = head; k < tail; ++k) cut += continuation(joined[k]) ? 0 : 1;
  return "Warning: truncated output (original token count: " + std::to_string((joined.size() + 3) / 4) +
         ")\nTotal output lines: " + std::to_string(line_count(joined)) + "\n\n" + joined.substr(0, head) + "\u2026" +
         std::to_string(cut) + " chars truncated\u2026" + joined.substr(tail) + "\n\n" + note;
}

// ---- the tool object ----

class McpServerTool final : public tools::Tool {
 public:
  // The definition carries the name made by mcp_tool_name, while tool_name is the one the server
  // listed and the one sent back to it. Sharing the handle keeps it alive for as long as the tool
  // object, even after the set has dropped the server.
  McpServerTool(tools::ToolDefinition definition, std::string tool_name, std::shared_ptr<ServerHandle> handle,
             std::filesystem::path output_dir)
      : definition_(std::move(definition)),
        tool_name_(std::move(tool_name)),
        handle_(std::move(handle)),
        output_dir_(std::move(output_dir)) {}

  [[nodiscard]] tools::ToolDefinition definition() const override { return definition_; }

  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override {
    // Read before the call, because context is moved into it.
    const bool raw = context.structured;
    auto result = co_await call_mcp_tool(handle_, tool_name_, json::to_value(args.root()), std::move(context));
    if (!result) co_return fail(mcp_error_text(result.error()));
    const bj::value value(std::move(*result));
    // Files are written here: off the io threads.
    co_return co_await async::run_blocking(
        handle_->runtime().blocking, [&] { return tool_output(value, handle_->name(), tool_name_, output_dir_, raw); });
  }

 private:
  tools::ToolDefinition definition_;
  std::string tool_name_;
  std::shared_ptr<ServerHandle> handle_;
  std::filesystem::path output_dir_;
};

}  // namespace

// The process's one folder for saved outputs, in the temporary folder every
// user shares: made here (mkdir takes no name that is there, a link among
// them) and checked before each save, since once a cleaner has removed it
// another user may have put their own in its place.
Result<std::filesystem::path> own_output_folder(const std::filesystem::path& output_root) {
  // The remembered folder is shared by the whole process. The lock covers both the check and the
  // making, so saves running at the same time agree on one folder. Asking with another output_root
  // replaces the remembered one.
  static std::mutex lock;
  static std::optional<std::filesystem::path> folder;
  std::lock_guard held(lock);
  if (folder && folder->parent_path() == output_root) {
    // lstat doesn't follow a symbolic link, so a link fails the directory test. The folder must
    // also belong to the effective user and be closed to group and others: mode 0700 passes, while
    // 0750 leaves 050 under the mask and is refused.
    struct stat st {};
    if (::lstat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0) {
      return *folder;
    }
  }
  folder.reset();
  // A name that is already taken leads to another random one, up to eight times. Any other mkdir
  // error ends the search, since a new name wouldn't help.
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[4];
    ids::unique_random_bytes(random);
    auto made = output_root / ("velmoran-mcp-" + digest::hex(random, sizeof random));
    if (::mkdir(made.c_str(), 0700) == 0) {
      folder = made;
      return made;
    }
    if (errno != EEXIST) return std::unexpected(system_error("create " + made.string(), errno));
  }
  return fail("no free folder for saved outputs in " + output_root.string() + "; clear the temporary folder");
}

// The folder is checked again through own_output_folder at every save. The file name is 16 random
// hex digits plus the extension, which is passed without its dot.
Result<std::filesystem::path> save_output_file(const std::filesystem::path& output_root, std::string_view bytes,
                                               std::string_view extension) {
  auto folder = own_output_folder(output_root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  unsigned char random[8];
  ids::unique_random_bytes(random);
  auto path = *folder / (digest::hex(random, sizeof random) + "." + std::string(extension));
  if (auto written = fs::write_file_atomically(path, bytes, fs::kPrivate); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path;
}

// Each content item gives exactly one block. A kind not handled here still leaves a text block
// naming it, so the reader can tell that something was there.
Block tool_result_content(const bj::value& content, const std::filesystem::path& output_dir) {
  const std::string type = string_at(content, "/type").value_or("");
  if (type == "text") return Block::Text{string_at(content, "/text").value_or(""), {}};
  if (type == "image") {
    return image_item(string_at(content, "/mimeType").value_or("image/png"), decode_base64_field(content, "/data"));
  }
  if (type == "audio") return Block::Text{"[audio " + string_at(content, "/mimeType").value_or("") + " omitted]", {}};
  if (type == "resource") return resource_item(content, output_dir);
  if (type == "resource_link") return resource_link_item(content);
  return Block::Text{"[unsupported MCP content " + type + "]", {}};
}

tools::ToolOutput tool_output(const bj::value& result, std::string_view server, std::string_view tool,
                              const std::filesystem::path& output_dir, bool raw) {
  tools::ToolOutput out;
  const bj::object* object = result.if_object();
  if (object != nullptr) {
    if (const auto* error = object->if_contains("isError"); error && error->is_bool()) out.is_error = error->as_bool();
    if (const auto* content = object->if_contains("content"); content && content->is_array()) {
      for (const auto& item : content->as_array()) out.content.push_back(tool_result_content(item, output_dir));
    }
    // The structured form is a fallback: it is shown when the content list gave no blocks, so a
    // server that sends both doesn't have its result repeated.
    if (const auto* structured = object->if_contains("structuredContent"); structured && out.content.empty()) {
      out.content.push_back(Block::Text{json::write_indented(*structured), {}});
    }
  }
  const auto has_text = std::ranges::any_of(out.content, [](const Block& b) {
    const auto* text = std::get_if<Block::Text>(&b);
    return text && !text->text.empty();
  });
  // An error whose blocks are all images or empty text gets a sentence, so that the failure is put
  // in words.
  if (out.is_error && !has_text) {
    out.content.push_back(
        Block::Text{"MCP tool " + std::string(server) + "/" + std::string(tool) + " returned an error", {}});
  }
  if (!raw) {
    std::string joined;
    // A flag rather than joined.empty(), so that an empty first block still adds its newline
    // before the second.
    bool first = true;
    for (const auto& block : out.content) {
      if (const auto* text = std::get_if<Block::Text>(&block)) {
        if (!first) joined += '\n';
        joined += text->text;
        first = false;
      }
    }
    // The size tested is that of all text together, newlines included. One cut block then replaces
    // the text blocks and the images follow it in their old order; where they stood between the
    // texts is lost.
    if (joined.size() > kCutAbove) {
      std::vector<Block> kept{Block::Text{cut_text(joined, output_dir), {}}};
      for (auto& block : out.content) {
        if (std::holds_alternative<Block::Image>(block)) kept.push_back(std::move(block));
      }
      out.content = std::move(kept);
    }
  }
  // The details keep the whole result apart from its top-level "_meta", even when the text above
  // was cut.
  bj::value value = result;
  if (auto* o = value.if_object()) o->erase("_meta");
  out.details = std::move(value);
  return out;
}

// ---- names ----

namespace {

// Each code point that isn't an ASCII letter or digit becomes one "_", however many bytes it has:
// server "my-srv" and tool "get.é" give "mcp__my_srv__get__". Different tools can therefore end up
// with the same clean name, which mcp_tool_name sorts out.
std::string sanitized(std::string_view server, std::string_view tool) {
  const std::string raw = "mcp__" + std::string(server) + "__" + std::string(tool);
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '_';
    (void)text::next_code_point(raw, i);
  }
  return out;
}

// At most 55 + 1 + 8 = 64 characters, the last eight being hex digits of a hash over the
// unsanitized names. The zero byte between them keeps "ab" with "c" apart from "a" with "bc". The
// clean name is plain ASCII, so cutting it can't split a character. The same pair gives the same
// name each time.
std::string shortened(std::string_view server, std::string_view tool, const std::string& clean) {
  const auto hash = digest::sha256(std::string(server) + '\0' + std::string(tool));
  return clean.substr(0, std::min<std::size_t>(clean.size(), 55)) + "_" + digest::hex(hash.data(), 4);
}

}  // namespace

// The name a tool gets when no other tool is considered. mcp_tools gathers these for one server so
// that mcp_tool_name can count clashes.
std::string mcp_tool_name_candidate(std::string_view server, std::string_view tool) {
  std::string clean = sanitized(server, tool);
  return clean.size() <= kMaxToolName ? clean : shortened(server, tool, clean);
}

std::string mcp_tool_name(std::string_view server, std::string_view tool, const std::set<std::string>& used,
                          const std::vector<std::string>& candidates) {
  std::string clean = sanitized(server, tool);
  // The candidates include the tool's own, so a count of one means no clash. "read.file" and
  // "read-file" on one server both count two and both take the hashed form, so neither name
  // depends on the order of the list. `used` catches names already given, also by other servers.
  const auto sharing = std::ranges::count(candidates, clean);
  if (clean.size() <= kMaxToolName && !used.contains(clean) && sharing <= 1) return clean;
  return shortened(server, tool, clean);
}

// ---- the set ----

std::shared_ptr<ServerSet> ServerSet::build(SetSetup setup) {
  // The set is returned before the configuration has been read; built_ tells waiters when the
  // filling is over.
  std::shared_ptr<ServerSet> set(new ServerSet(std::move(setup)));
  // The filling holds the set: a session may let go of it at once.
  auto fill = [](std::shared_ptr<ServerSet> set) -> asio::awaitable<void> { co_await set->fill(); };
  asio::co_spawn(set->setup_.runtime.executor, fill(set), asio::detached);
  return set;
}

asio::awaitable<void> ServerSet::fill() {
  // Fires built_ on every way out, the early returns and an exception included. Without it a
  // waiter would sit until its deadline.
  struct Built {
    async::Signal signal;
    ~Built() { signal.fire(); }
  } built{built_};
  auto config = co_await async::run_blocking(setup_.runtime.blocking, [&] { return load_agent_config(setup_.dirs); });
  if (!config) {
    if (setup_.notice) setup_.notice("No MCP servers: " + config.error().full());
    co_return;
  }
  const auto rows = check_servers(config->mcp);
  {
    std::lock_guard lock(mutex_);
    // The set may have been shut down while the configuration was being read.
    if (closed_) co_return;
    codemode_servers_ = codemode_list(rows);
  }
  for (const auto& row : rows) {
    // A bad entry is reported and passed over, so it doesn't keep the others from starting. A
    // disabled one is passed over without a notice.
    if (!row.outcome) {
      if (setup_.notice)
        setup_.notice("An MCP server is skipped: " + row.outcome.error().message + " (Settings › MCP servers)");
    } else if (row.entry->enabled) {
      add_server(row.name, *row.entry, *row.outcome);
    }
  }
}

void ServerSet::add_server(const std::string& name, const Server& entry, ServerTransport target) {
  auto handle =
      new_server_handle(setup_.runtime, setup_.dirs, name, entry, std::move(target), setup_.base_directory, {});
  // closed_ is tested under the same lock that guards the insertion. shutdown_servers empties the
  // map once, so a server added after that would not be stopped by it.
  std::lock_guard lock(mutex_);
  if (closed_) return;
  servers_.insert_or_assign(name, Member{handle, spawn_server_task(handle)});
}

// Starts the server in the background and returns a signal that fires when the attempt has ended,
// whether it succeeded or not. The set has to be owned by a shared_ptr, as build makes it, for
// weak_from_this to work.
async::Signal ServerSet::spawn_server_task(std::shared_ptr<ServerHandle> handle) {
  async::Signal ready;
  // The lambda captures nothing: parameters are kept in the coroutine's frame, while captures
  // would be gone with the lambda object. The set is held weakly, so a slow start doesn't keep it
  // alive.
  auto task = [](std::shared_ptr<ServerHandle> handle, std::weak_ptr<ServerSet> weak,
                 async::Signal ready) -> asio::awaitable<void> {
    struct Fire {
      async::Signal signal;
      ~Fire() { signal.fire(); }
    } fire{ready};
    auto started = co_await start_server(handle);
    if (started) co_return;
    auto set = weak.lock();
    // The exchange lets one failure per handle through, so a server that is started again and
    // fails again isn't announced twice. A start that failed because of a shutdown isn't announced
    // at all.
    if (!set || handle->failure_reported.exchange(true) || handle->shutdown().fired()) co_return;
    if (set->setup_.notice) set->setup_.notice(mcp_error_text(started.error()));
  };
  asio::co_spawn(setup_.runtime.executor, task(std::move(handle), weak_from_this(), ready), asio::detached);
  return ready;
}

// One deadline covers the filling and all the servers: if the filling takes two seconds, the
// servers have two seconds less. Running out of time returns as quietly as success, so the caller
// goes on with whatever tools are there.
asio::awaitable<void> ServerSet::wait_for_servers(bool all, bool codemode) {
  const auto& runtime = setup_.runtime;
  const auto deadline = runtime.clock->now() + std::chrono::duration_cast<time::Clock::Duration>(kServerWait);
  auto left = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - runtime.clock->now()); };
  if (!co_await wait_signal_for(runtime, built_, left())) co_return;

  // A copy is walked, since the lock can't be held over the waits below.
  std::vector<std::pair<std::string, Member>> members;
  {
    std::lock_guard lock(mutex_);
    members.assign(servers_.begin(), servers_.end());
  }
  for (auto& [name, member] : members) {
    const auto& handle = member.handle;
    if (handle->server_state().kind != ServerState::Kind::needs_sign_in || !handle->auth()) continue;
    // Signed in (or out) since it was marked: start it again.
    if (co_await handle->auth()->load_credentials() == handle->marked_token()) continue;
    // The map may have changed during the wait for the credentials, so the server must still be
    // there with the same handle, and the set still open.
    std::lock_guard lock(mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end() || it->second.handle != handle || closed_) continue;
    // The new signal goes into the map for other callers and into the copy for the loop below,
    // which would otherwise wait on the signal of the earlier start.
    it->second.ready = spawn_server_task(handle);
    member.ready = it->second.ready;
  }
  // In codemode, unless all are asked for, only servers whose tools are exposed directly are worth
  // waiting for.
  const bool only_direct = !all && codemode;
  for (const auto& [name, member] : members) {
    if (only_direct && member.handle->entry().exposure != Exposure::direct) continue;
    if (!co_await wait_signal_for(runtime, member.ready, left())) co_return;
  }
}

// The handles are copied under the lock and asked for their tools after it is released. `used`
// spans all servers, while the candidates are gathered per server.
std::vector<std::shared_ptr<tools::Tool>> ServerSet::mcp_tools() {
  std::vector<std::shared_ptr<ServerHandle>> handles;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, member] : servers_) handles.push_back(member.handle);
  }
  std::vector<std::shared_ptr<tools::Tool>> out;
  std::set<std::string> used;
  for (const auto& handle : handles) {
    const auto listed = handle->server_tools();
    std::vector<std::string> candidates;
    for (const auto& tool : listed) candidates.push_back(mcp_tool_name_candidate(handle->name(), tool.name));
    for (const auto& tool : listed) {
      std::string name = mcp_tool_name(handle->name(), tool.name, used, candidates);
      // A tool listed twice by one server gets the same hashed name both times; the first is kept
      // and the repeat dropped.
      if (!used.insert(name).second) continue;
      tools::ToolDefinition definition = tools::tool_spec(
          std::move(name), tool.description.value_or("MCP tool " + tool.name + " from server " + handle->name()),
          bj::value(tool.input_schema));
      definition.namespace_ = tool_namespace(handle->name());
      definition.output_type = std::string(kResultType);
      definition.codemode_only = handle->entry().exposure == Exposure::codemode;
      out.push_back(
          std::make_shared<McpServerTool>(std::move(definition), tool.name, handle, platform::temp_directory()));
    }
  }
  return out;
}

// The list is empty until the filling has set it.
std::vector<CodemodeListing> ServerSet::codemode_servers() {
  std::lock_guard lock(mutex_);
  return codemode_servers_;
}

std::vector<ServerInfo> ServerSet::server_infos() {
  std::lock_guard lock(mutex_);
  std::vector<ServerInfo> out;
  for (const auto& [name, member] : servers_) {
    const auto& handle = *member.handle;
    std::optional<std::string> description;
    if (const auto& d = handle.entry().description; d && !text::is_blank(*d)) description = std::string(text::trim(*d));
    // Instructions given in the handle's options win over those from the server itself.
    auto instructions = handle.options().instructions ? handle.options().instructions : handle.instructions();
    out.push_back({name, std::move(description), std::move(instructions)});
  }
  return out;
}

// Closing and emptying happen under one lock, so no server can slip in between. `taken` holds the
// handles until every stop has ended.
asio::awaitable<void> ServerSet::shutdown_servers() {
  std::map<std::string, Member> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(servers_);
  }
  // With no servers no completion would run, and the wait on `done` would not end.
  if (taken.empty()) co_return;
  // Every server stops at once; the last to end wakes us.
  auto left = std::make_shared<std::atomic<std::size_t>>(taken.size());
  async::Signal done;
  for (auto& [name, member] : taken) {
    asio::co_spawn(setup_.runtime.executor, stop_server(member.handle), [left, done](std::exception_ptr) {
      // fetch_sub returns the count before the subtraction: with three servers the completions see
      // 3, 2 and 1, and the one that sees 1 fires. The exception is ignored, so a stop that throws
      // is still counted.
      if (left->fetch_sub(1) == 1) done.fire();
    });
  }
  co_await done.wait();
}

// Returns nullopt once the server is connected, otherwise the reason it isn't. The server enters
// the map before the connect, which reserves its name while the start is under way.
asio::awaitable<std::optional<std::string>> ServerSet::start_driver_server(std::string name, Server launch,
                                                                      HandleOptions options) {
  auto target = validate_server(name, launch);
  if (!target) co_return target.error().message;
  auto handle = new_server_handle(setup_.runtime, setup_.dirs, name, std::move(launch), std::move(*target),
                                  setup_.base_directory, std::move(options));
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::string(kServersClosed);
    // Names are compared by their tool namespace, so two different names that lead to the same one
    // clash as well.
    const std::string wanted = tool_namespace(name);
    for (const auto& [existing, member] : servers_) {
      if (tool_namespace(existing) == wanted) co_return "There is an MCP server named \"" + existing + "\" already";
    }
    // Its ready signal fires at once: the start below is the one that counts.
    async::Signal ready;
    ready.fire();
    servers_.emplace(name, Member{handle, ready});
  }
  // Until the connect has succeeded, an abandoned start takes the server
  // out again and tells it to stop.
  struct InsertGuard {
    ServerSet& set;
    std::optional<std::string> name;
    std::shared_ptr<ServerHandle> handle;
    // A destructor can't await stop_server, so it fires the handle's shutdown signal instead.
    // Comparing handles keeps it from taking out another server that has since been added under
    // this name.
    ~InsertGuard() {
      if (!name) return;
      std::lock_guard lock(set.mutex_);
      if (auto it = set.servers_.find(*name); it != set.servers_.end() && it->second.handle == handle) {
        set.servers_.erase(it);
      }
      handle->shutdown().fire();
    }
  } guard{*this, name, handle};
  auto started = co_await start_server(handle);
  if (started) {
    // An empty name disarms the guard, and the server stays in the set.
    guard.name.reset();
    co_return std::nullopt;
  }
  // The caller words its own sentence around the bare reason; the server's
  // name is its own choice and tells the model nothing.
  const ServerState state = handle->server_state();
  (void)co_await remove_server(name);
  // Disarmed after the removal, not before, so a caller that gives up during remove_server still
  // has the server told to stop.
  guard.name.reset();
  if (state.kind == ServerState::Kind::failed) co_return state.failure;
  co_return mcp_error_text(started.error());
}

asio::awaitable<bool> ServerSet::remove_server(std::string name) {
  std::shared_ptr<ServerHandle> handle;
  {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end()) co_return false;
    // The entry leaves the map before the stop is awaited, so a second call for the same name
    // finds nothing and returns false instead of stopping the server twice.
    handle = std::move(it->second.handle);
    servers_.erase(it);
  }
  co_await stop_server(handle);
  co_return true;
}

}  // namespace velmoran::agent::mcp
