/*
 * Carries out the read, write and edit tools. Each call parses its JSON arguments, resolves the
 * path against the session's working directory and sends its disk work to the blocking pool
 * through on_pool. Write and edit hold the file's lock meanwhile and both end in
 * replace_file_content, which checks the target before it is rewritten. An edit first brings
 * loosely shaped arguments into one form, then reads, matches and writes in edit_file, passing on
 * the identity of the file it read so that a change by another process is noticed.
 */
#include "agent/tools/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <exception>
#include <fstream>

#include <fmt/format.h>

#include "agent/tools/edit_matching.hpp"
#include "agent/tools/file_lock.hpp"
#include "agent/tools/tool_path.hpp"
#include "agent/tools/truncate.hpp"
#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace velmoran::agent::tools {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

constexpr std::string_view kTaskFailed = "background task failed";

// Runs a call's disk work on the blocking pool; a fault of the work itself
// (it ran out of memory) fails the call with `fault`.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(const FileToolState& state, F work, Error fault) {
  // Failures that the work returns as a Result pass through unchanged; only a thrown exception
  // becomes `fault`. `state` is a reference, so the caller's frame must keep its shared pointer
  // until this ends.
  try {
    co_return co_await async::run_blocking(state.blocking, std::move(work));
  } catch (const std::exception&) {
  }
  co_return std::unexpected(std::move(fault));
}

// The process's umask, read without changing it (umask(2) can only set it).
mode_t current_umask() {
  // Read once, on the first call; a later change of the umask is not seen. The value is octal
  // text, so "0022" parses in base 8 to 022, and 022 also stands in when the line cannot be found.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

Error path_error(const std::filesystem::path& path, int err) {
  return Error(std::generic_category().message(err)).context(path.string());
}


// Edit arguments in the shapes models also send: "edits" as a JSON text or
// a single object, or one replacement as top-level "oldText" and "newText".
json::Document tolerant_edit_args(json::Document args) {
  // `root` and the views taken from it look into `args`, so `args` may be moved from only once the
  // rewritten text is complete. Arguments that are not an object go back untouched for the reader
  // to judge.
  const json::View root = args.root();
  if (!root.is_object()) return args;
  std::optional<json::View> edits;
  for (const json::View member : root) {
    if (member.key() != "edits") continue;
    if (edits) return args;  // given twice: the reader says so
    edits = member;
  }
  // Each replacement is kept as serialized JSON and not as a view, because those parsed out of a
  // string belong to `inner`, which is gone after its branch.
  std::vector<std::string> items;
  const auto item = [&](json::View v) {
    json::Writer w;
    w.value(v);
    items.push_back(std::move(w).str());
  };
  const auto is_replacement = [](json::View v) {
    if (!v.is_object()) return false;
    const auto old_text = v.find("oldText");
    const auto new_text = v.find("newText");
    return old_text && old_text->is_string() && new_text && new_text->is_string();
  };
  if (edits && edits->is_array()) {
    for (const json::View e : *edits) item(e);
  } else if (edits && edits->is_string()) {
    auto inner = json::Document::parse(std::string(edits->text()));
    if (inner && inner->root().is_array()) {
      for (const json::View e : inner->root()) item(e);
    } else if (inner && is_replacement(inner->root())) {
      item(inner->root());
    } else {
      // A string that holds neither a list nor a replacement stays in the list as it came, so the
      // reader meets the model's own value and not a silently emptied list.
      item(*edits);
    }
  } else if (edits) {
    item(*edits);
  }
  // A top-level pair counts only when both texts are strings, and goes after the listed edits:
  // "edits": [A] with a top-level pair B becomes [A, B], where B is edits[1] in messages. A lone
  // "oldText" is copied through below like any other member.
  const bool top_level = is_replacement(root);
  if (top_level) {
    json::Writer w;
    w.begin_object();
    w.key("oldText");
    w.value(*root.find("oldText"));
    w.key("newText");
    w.value(*root.find("newText"));
    w.end_object();
    items.push_back(std::move(w).str());
  }

  json::Writer w;
  w.begin_object();
  for (const json::View member : root) {
    const auto key = member.key();
    if (key == "edits" || (top_level && (key == "oldText" || key == "newText"))) continue;
    w.key(key);
    w.value(member);
  }
  // Written even when no replacement was found, so arguments without "edits" arrive as an empty
  // list, which run_edit refuses with its own message.
  w.key("edits");
  w.begin_array();
  for (const auto& text : items) w.raw(text);
  w.end_array();
  w.end_object();
  auto rewritten = json::Document::parse(std::move(w).str());
  return rewritten ? std::move(*rewritten) : std::move(args);
}

// Steps of an edit under the file's lock: read, match, put the line endings
// and byte-order mark back, write. Messages quote the path as written. A
// file that another process changes meanwhile is read and edited once more;
// a second change fails the edit with nothing written. Besides the file as
// read, one edit holds its edited text (and, for a file with CR line
// endings, one copy in each form).
Result<std::size_t> edit_file(const std::filesystem::path& resolved, std::string_view written,
                              const std::vector<Replace>& edits) {
  const auto could_not = [&](std::string_view why) {
    return fail(fmt::format("Could not edit file: {}. {}.", written, why));
  };
  struct stat st {};
  // The type is checked before opening, since opening a pipe could block. A failed stat or a
  // directory is let through here, leaving the read below to give the reason. A file of exactly
  // 128 MiB still passes; one byte more is refused.
  if (::stat(resolved.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return could_not(kNotRegular);
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxEditBytes) {
      return could_not(fmt::format("It is larger than {} MiB: use bash or write to change it", kMaxEditBytes >> 20));
    }
  }
  std::vector<EditPiece> pieces;
  pieces.reserve(edits.size());
  for (const auto& e : edits) {
    // The pieces take the same line endings as the text they are matched against, so an old text
    // sent as "a\r\nb" finds "a\nb".
    pieces.push_back({normalize_line_endings(e.old_text), normalize_line_endings(e.new_text)});
  }
  const bool single = pieces.size() == 1;
  // Told only once the file has read as text: a file that cannot be edited
  // at all is the first thing to fix.
  std::optional<std::string> empty_piece;
  for (std::size_t i = 0; i < pieces.size() && !empty_piece; ++i) {
    if (!pieces[i].old_text.empty()) continue;
    const std::string name = single ? std::string("oldText") : fmt::format("edits[{}].oldText", i);
    empty_piece = fmt::format("{} must not be empty in {}.", name, written);
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = fs::read_file_identified(resolved, kMaxEditBytes);
    if (!read) return could_not(read.error().innermost());
    if (!*read) return could_not(std::generic_category().message(ENOENT));
    // A view into the bytes held by `read`, which must stay alive until the new content has been
    // written.
    std::string_view original = (*read)->bytes;
    if (!text::is_valid_utf8(original)) {
      return fail(fmt::format("Could not edit file: {}. It is not UTF-8 text: use bash to change it.", written));
    }
    if (empty_piece) return fail(*empty_piece);
    const bool bom = original.starts_with(kBom);
    // The mark is cut before matching, so positions count from the first real character;
    // restore_line_endings needs `original` in this same form. It is put back as the first piece
    // of `content`.
    if (bom) original.remove_prefix(kBom.size());
    const bool has_cr = original.find('\r') != std::string_view::npos;
    // Without a carriage return the file's own bytes serve as the normalised text and no copy is
    // made. The copy has to outlive the view `normalized`.
    const std::string normalized_copy = has_cr ? normalize_line_endings(original) : std::string();
    const std::string_view normalized = has_cr ? std::string_view(normalized_copy) : original;

    auto edited = apply_edits(normalized, pieces, written);
    if (!edited) return std::unexpected(std::move(edited.error()));
    // Compared in normalised form, so an edit that changes nothing but line endings, such as
    // "a\r\nb" to "a\nb", counts as no change.
    if (edited->text == normalized) {
      return fail(fmt::format("No changes made to {}. The replacement{} produced identical content.", written,
                              single ? "" : "s"));
    }
    if (has_cr) edited->text = restore_line_endings(original, edited->replacements);
    const std::string_view content[] = {bom ? kBom : std::string_view(), edited->text};
    auto replaced = replace_file_content(resolved, content, (*read)->identity);
    if (!replaced) return std::unexpected(replaced.error());
    // Any other outcome means the file no longer matched the identity read above. The next round
    // reads and matches afresh, as the old positions may no longer fit; after the second round the
    // loop ends in the failure below.
    if (*replaced == fs::Rewritten::done) return pieces.size();
  }
  return fail(fmt::format("{} changed while it was being edited: nothing was written", written));
}

asio::awaitable<Result<ToolOutput>> run_read(FileToolStatePtr state, json::Document args) {
  auto input = read_input<ReadInput>(args);
  if (!input) co_return std::unexpected(input.error());
  const auto resolved = resolve_tool_path(input->path, state->working_directory);
  // Captures by reference hold here because the locals live in the coroutine's frame, which stays
  // in place while the pool works. No file lock is taken for a read.
  auto window = [&] { return read_file_window(resolved, input->path, input->offset, input->limit); };
  Error fault(std::string{kTaskFailed});
  co_return co_await on_pool(*state, std::move(window), std::move(fault));
}

asio::awaitable<Result<ToolOutput>> run_write(FileToolStatePtr state, json::Document args) {
  auto input = read_input<WriteInput>(args);
  if (!input) co_return std::unexpected(input.error());
  const auto resolved = resolve_tool_path(input->path, state->working_directory);
  // The folders are made before the lock is asked for: lock_key can resolve a new file's folder
  // only if it exists, and otherwise two spellings of one path could get different locks.
  if (resolved.has_parent_path()) {
    auto folders = [&] { return fs::create_directories(resolved.parent_path(), 0777); };
    Error fault(std::string{kTaskFailed});
    auto made = co_await on_pool(*state, std::move(folders), std::move(fault));
    if (!made) co_return fail(made.error().innermost());
  }
  {
    const FileLock lock = co_await lock_file(resolved, state->blocking);
    auto replace = [&] {
      const std::string_view content[] = {input->content};
      // No identity is passed, so whatever the file holds by now is overwritten.
      return replace_file_content(resolved, content);
    };
    Error fault = Error(std::string{kTaskFailed}).context(resolved.string());
    auto replaced = co_await on_pool(*state, std::move(replace), std::move(fault));
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
  }
  co_return text_output(fmt::format("Successfully wrote to {}", input->path));
}

asio::awaitable<Result<ToolOutput>> run_edit(FileToolStatePtr state, json::Document args) {
  const json::Document rewritten = tolerant_edit_args(std::move(args));
  auto input = read_input<EditInput>(rewritten);
  if (!input) co_return std::unexpected(input.error());
  if (input->edits.empty()) co_return fail("Edit tool input is invalid. edits must contain at least one replacement.");
  const auto resolved = resolve_tool_path(input->path, state->working_directory);
  // Held from before the read until after the write. If it covered the write alone, two edits of
  // one file could both start from the old text and the later would drop the earlier one's change.
  const FileLock lock = co_await lock_file(resolved, state->blocking);
  auto edit = [&] { return edit_file(resolved, input->path, input->edits); };
  Error fault(fmt::format("Could not edit file: {}. {}.", input->path, kTaskFailed));
  auto edited = co_await on_pool(*state, std::move(edit), std::move(fault));
  if (!edited) co_return std::unexpected(std::move(edited.error()));
  co_return text_output(fmt::format("Successfully replaced {} block(s) in {}.", *edited, input->path));
}

}  // namespace

ToolDefinition ReadTool::definition() const {
  ToolDefinition d = tool_spec(
      "read",
      fmt::format("Read the contents of a file. Supports text files and images (jpg, png, gif, webp, bmp). Images are "
                  "sent as attachments. For text files, output is truncated to {} lines or {}KB (whichever is hit "
                  "first). Use offset/limit for large files. When you need the full file, continue with offset until "
                  "complete.",
                  MAX_LINES, MAX_BYTES / 1024),
      input_schema<ReadInput>());
  d.summary = "Read file contents";
  d.guidelines = {"Use read to examine files instead of cat or sed."};
  d.output_type = R"(string | { type: "image"; data: string; mimeType: string; note: string })";
  return d;
}

// The coroutine gets its own share of the state, so the working directory and executor stay valid
// while it is suspended.
asio::awaitable<Result<ToolOutput>> ReadTool::call(json::Document args, ToolContext) {
  return run_read(state_, std::move(args));
}

ToolDefinition WriteTool::definition() const {
  ToolDefinition d = tool_spec(
      "write",
      "Write content to a file. Creates the file if it doesn't exist, overwrites if it does. Automatically creates "
      "parent directories.",
      input_schema<WriteInput>());
  d.summary = "Create or overwrite files";
  d.guidelines = {"Use write only for new files or complete rewrites."};
  return d;
}

asio::awaitable<Result<ToolOutput>> WriteTool::call(json::Document args, ToolContext) {
  return run_write(state_, std::move(args));
}

ToolDefinition EditTool::definition() const {
  ToolDefinition d = tool_spec(
      "edit",
      "Edit a single file using exact text replacement. Every edits[].oldText must match a unique, non-overlapping "
      "region of the original file. If two changes affect the same block or nearby lines, merge them into one edit "
      "instead of emitting overlapping edits. Do not include large unchanged regions just to connect distant changes.",
      input_schema<EditInput>());
  // The edits' description comes before their items, as the model has
  // always been shown them.
  auto& edits = d.input_schema.at("properties").at("edits").as_object();
  // The order of this list is the order of the keys. Just these three are carried over, so a
  // further key in the generated schema has to be added here to reach the model.
  edits = boost::json::object{
      {"type", edits.at("type")}, {"description", edits.at("description")}, {"items", edits.at("items")}};
  d.summary = "Make precise file edits with exact text replacement, including multiple disjoint edits in one call";
  d.guidelines = {
      "Use edit for targeted changes. Batch changes to one file in a single call.",
      "Each edits[].oldText must exactly and uniquely match the original file. Keep matches short and non-overlapping; "
      "merge nearby changes without including large unchanged regions."};
  return d;
}

asio::awaitable<Result<ToolOutput>> EditTool::call(json::Document args, ToolContext) {
  return run_edit(state_, std::move(args));
}

Result<fs::Rewritten> replace_file_content(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                           const std::optional<fs::FileIdentity>& read_as) {
  // Links are followed first, so that the file they lead to is replaced and not the link itself.
  // Errors still name `path`, the name the caller knows.
  const std::filesystem::path target = fs::resolve_links(path);
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(path_error(path, EISDIR));
  if (existed && !S_ISREG(old.st_mode)) {
    return std::unexpected(Error(std::string(kNotRegular)).context(path.string()));
  }
  // Renaming would replace a file that writing in place may not change.
  if (existed && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(path_error(path, errno));
  }
  // The mode is meant for a new file: with a umask of 022, 0666 becomes 0644. A file changed since
  // `read_as` comes back as a value other than done and not as an error, so a caller passing an
  // identity must look at the value.
  auto written = fs::rewrite_file(target, pieces, {0666 & ~current_umask(), read_as});
  if (!written) return std::unexpected(Error(written.error().innermost()).context(path.string()));
  return *written;
}

}  // namespace velmoran::agent::tools
