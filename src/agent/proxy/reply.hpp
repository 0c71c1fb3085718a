#pragma once

// What one model request produces: the blocks of the assistant turn, its
// usage, its stop reason, and the live events sent while it streams.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/proxy/failure.hpp"
#include "agent/proxy/model.hpp"
#include "protocol/assistant.hpp"
#include "protocol/block.hpp"
#include "protocol/usage.hpp"

namespace velmoran::agent::proxy {

// The log's own records: what a reply produces is stored as it is.
using Block = protocol::Block;
using TextBlock = protocol::block::Text;
using ThinkingBlock = protocol::block::Thinking;
using ToolCallBlock = protocol::block::ToolCall;
using ImageBlock = protocol::block::Image;
using Stop = protocol::Stop;
using Cost = protocol::Cost;
using Usage = protocol::Usage;
using Assistant = protocol::Assistant;

// Token counts as the wire reports them; `cache_write_1h` is the part of
// `cache_write` written with a one-hour lifetime.
struct Tokens {
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, cache_write_1h = 0;
  friend bool operator==(const Tokens&, const Tokens&) = default;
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
