#pragma once

// The file tools: read (windows of text files, pictures as images), write
// (whole files, with their folders) and edit (exact or tolerant
// replacements that keep the file's line endings and byte-order mark).
// Their disk work runs on the blocking pool; writes and edits of one file
// take its lock (file_lock.hpp).

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/tools/tool.hpp"
#include "base/fs.hpp"

namespace velmoran::agent::tools {

// What the file tools hold of their session: its working directory and
// where their disk work runs. Shared, so that the tools never outlive it.
struct FileToolState {
  std::filesystem::path working_directory;
  boost::asio::any_io_executor blocking;
};
using FileToolStatePtr = std::shared_ptr<const FileToolState>;

struct ReadInput {
  std::string path;
  std::optional<double> offset;
  std::optional<double> limit;

  static constexpr std::string_view json_name = "ReadInput";
  static constexpr auto json_fields = std::tuple{
      json::required("path", &ReadInput::path),
      json::optional("offset", &ReadInput::offset),
      json::optional("limit", &ReadInput::limit),
  };
};

struct WriteInput {
  std::string path;
  std::string content;

  static constexpr std::string_view json_name = "WriteInput";
  static constexpr auto json_fields = std::tuple{
      json::required("path", &WriteInput::path),
      json::required("content", &WriteInput::content),
  };
};

struct Replace {
  std::string old_text;
  std::string new_text;

  static constexpr std::string_view json_name = "Replace";
  static constexpr auto json_fields = std::tuple{
      json::required("oldText", &Replace::old_text),
      json::required("newText", &Replace::new_text),
  };
};

struct EditInput {
  std::string path;
  std::vector<Replace> edits;

  static constexpr std::string_view json_name = "EditInput";
  static constexpr auto json_fields = std::tuple{
      json::required("path", &EditInput::path),
      json::required("edits", &EditInput::edits),
  };
};

class ReadTool final : public Tool {
 public:
  explicit ReadTool(FileToolStatePtr state) : state_(std::move(state)) {}
  [[nodiscard]] ToolDefinition definition() const override;
  boost::asio::awaitable<Result<ToolOutput>> call(json::Document args, ToolContext context) override;

 private:
  FileToolStatePtr state_;
};

class WriteTool final : public Tool {
 public:
  explicit WriteTool(FileToolStatePtr state) : state_(std::move(state)) {}
  [[nodiscard]] ToolDefinition definition() const override;
  boost::asio::awaitable<Result<ToolOutput>> call(json::Document args, ToolContext context) override;

 private:
  FileToolStatePtr state_;
};

class EditTool final : public Tool {
 public:
  explicit EditTool(FileToolStatePtr state) : state_(std::move(state)) {}
  [[nodiscard]] ToolDefinition definition() const override;
  boost::asio::awaitable<Result<ToolOutput>> call(json::Document args, ToolContext context) override;

 private:
  FileToolStatePtr state_;
};

// The largest file the edit tool takes: it holds the file and its edited
// text at once, and more only as a copy in each line-ending form.
inline constexpr std::uint64_t kMaxEditBytes = std::uint64_t{128} << 20;

// Why the file tools leave a device, pipe or socket alone: reading one may
// never end, and replacing one would put a file in its place.
inline constexpr std::string_view kNotRegular = "not a regular file; use bash for devices and pipes";

// The read tool's answer, blocking: `resolved` is opened, `written` (the
// path as the model wrote it) quoted.
Result<ToolOutput> read_file_window(const std::filesystem::path& resolved, std::string_view written,
                                    std::optional<double> offset, std::optional<double> limit);

// Replaces the file's whole content with the pieces, blocking, as an editor
// saves (fs::rewrite_file): a failure leaves the old content, and the file
// keeps its other names, mode, owner (where allowed), ACLs and extended
// attributes; a link is written through to the file it names. A file this
// process may not write is refused as before. With `read_as`, a file that
// has changed since it was read is left alone. Failures read as
// "<path>: <system's message>".
Result<fs::Rewritten> replace_file_content(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                           const std::optional<fs::FileIdentity>& read_as = std::nullopt);

}  // namespace velmoran::agent::tools
