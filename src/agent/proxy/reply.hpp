#pragma once

// What one model request produces: the blocks of the assistant turn, its
// usage, its stop reason, and the live events sent while it streams. These
// mirror the thread log's records one to one.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/proxy/failure.hpp"
#include "agent/proxy/model.hpp"

namespace velmoran::agent::proxy {

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct ThinkingBlock {
  std::string text;
  bool redacted = false;
  std::optional<std::string> signature;
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};
struct ToolCallBlock {
  std::string id;
  std::string name;
  boost::json::value input;  // null until the call's arguments are complete
  friend bool operator==(const ToolCallBlock&, const ToolCallBlock&) = default;
};
struct ImageBlock {
  std::string mime;
  std::string blob;
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};
using Block = std::variant<TextBlock, ThinkingBlock, ToolCallBlock, ImageBlock>;

enum class Stop : std::uint8_t { end, tool_use, max_tokens, error, aborted };

// Token counts as the wire reports them; `cache_write_1h` is the part of
// `cache_write` written with a one-hour lifetime.
struct Tokens {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, cache_write_1h = 0;
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

struct Cost {
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
  friend bool operator==(const Cost&, const Cost&) = default;
};
struct Usage {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  Cost cost;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct StreamedCompaction {
  std::string summary;
  Tokens usage;
};

// What a wire reader accumulates.
struct StreamedReply {
  std::vector<Block> content;
  std::optional<StreamedCompaction> compaction;
  Tokens usage;
  std::optional<Stop> stop;  // unset until the stream says one
};

struct Assistant {
  std::vector<Block> content;
  std::string model;
  std::string provider;
  Api api = Api::codex;
  std::optional<std::string> effort;
  Usage usage;
  Stop stop = Stop::end;
  std::optional<std::string> error;
  std::int64_t duration_ms = 0;
};

struct ModelReply {
  struct Compaction {
    std::string summary;
    Usage usage;
  };
  Assistant assistant;
  std::optional<Compaction> compaction;
  std::optional<FailureKind> failure;  // present exactly when stop is error
};

// Live events of a streaming reply.
struct MessageStart {};
struct CompactionStart {};
struct CompactionEnd {};
struct TextDelta {
  std::size_t index;
  std::string delta;
};
struct ThinkingDelta {
  std::size_t index;
  std::string delta;
};
struct ToolCallEvent {
  std::size_t index;
  std::string id;
  std::string name;
  boost::json::value input;
};
using StreamEvent =
    std::variant<MessageStart, CompactionStart, CompactionEnd, TextDelta, ThinkingDelta, ToolCallEvent>;
using EventSink = std::function<void(StreamEvent)>;

}  // namespace velmoran::agent::proxy
