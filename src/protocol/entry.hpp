#pragma once

// The records of a thread's append-only log. The same JSON is sent and
// stored; entries form a tree through parent_id.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "protocol/assistant.hpp"
#include "protocol/block.hpp"
#include "protocol/notice.hpp"
#include "protocol/usage.hpp"

namespace velmoran::protocol {

namespace body {

struct User {
  static constexpr std::string_view json_tag = "user";
  std::vector<Block> content;

  static constexpr auto json_fields = std::tuple{json::required("content", &User::content)};
  friend bool operator==(const User&, const User&) = default;
};

// The context before `first_kept` was replaced by `summary`.
struct Compaction {
  static constexpr std::string_view json_tag = "compaction";
  std::string summary;
  std::string first_kept;  // id of the first entry still in the context
  std::uint64_t tokens_before = 0;
  std::string model;
  Usage usage;  // of the call that wrote the summary

  static constexpr auto json_fields = std::tuple{
      json::required("summary", &Compaction::summary),
      json::required("first_kept", &Compaction::first_kept),
      json::required("tokens_before", &Compaction::tokens_before),
      json::required("model", &Compaction::model), json::required("usage", &Compaction::usage)};
  friend bool operator==(const Compaction&, const Compaction&) = default;
};

struct CompactionFailed {
  static constexpr std::string_view json_tag = "compaction_failed";
  std::string error;

  static constexpr auto json_fields = std::tuple{json::required("error", &CompactionFailed::error)};
  friend bool operator==(const CompactionFailed&, const CompactionFailed&) = default;
};

// Values the thread's scripts keep between runs; a null value stands for a
// removed name.
struct Store {
  static constexpr std::string_view json_tag = "store";
  std::map<std::string, boost::json::value> values;

  static constexpr auto json_fields = std::tuple{json::required("values", &Store::values)};
  friend bool operator==(const Store&, const Store&) = default;
};

// A body of a type this version does not know; what it held is dropped.
struct Unknown {
  static constexpr std::string_view json_tag = "unknown";
  static constexpr auto json_fields = std::tuple{};
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace body

// Its tag (json::tag_of) is the entry's kind in storage.
struct Body : std::variant<body::User, Assistant, ToolResult, Notice, body::Compaction,
                           body::CompactionFailed, body::Store, body::Unknown> {
  using variant::variant;
  using User = body::User;
  using Assistant = protocol::Assistant;
  using ToolResult = protocol::ToolResult;
  using Notice = protocol::Notice;
  using Compaction = body::Compaction;
  using CompactionFailed = body::CompactionFailed;
  using Store = body::Store;
  using Unknown = body::Unknown;
  static constexpr std::string_view json_name = "Body";
  static constexpr std::string_view json_tag_key = "type";
  static constexpr bool json_catch_all = true;
};

struct Entry {
  std::uint64_t seq = 0;  // place in the thread's log; 0 until stored
  std::string id;         // 16 lowercase hex digits, never changes
  std::optional<std::string> parent_id;  // none for a thread's first entry
  std::int64_t at = 0;                   // ms since the Unix epoch
  Body body;

  static constexpr std::string_view json_name = "Entry";
  static constexpr auto json_fields = std::tuple{
      json::defaulted("seq", &Entry::seq), json::required("id", &Entry::id),
      json::optional("parent_id", &Entry::parent_id), json::required("at", &Entry::at),
      json::required("body", &Entry::body)};
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A stored body's text read back; one that cannot be read is Unknown, so a
// single bad row never keeps a thread from loading.
Body parse_body_json(std::string text);

// The entries on the path from the log's root to the last entry with this
// id, root first; none when no entry has it. `log` is in seq order.
std::vector<const Entry*> branch_to_entry(const std::vector<Entry>& log, std::string_view id);

}  // namespace velmoran::protocol
