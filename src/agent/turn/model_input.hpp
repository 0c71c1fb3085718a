#pragma once

// Which log entries a model request carries, how large they are without a
// tokenizer, and how they become the request's input messages.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/proxy/request.hpp"
#include "protocol/entry.hpp"

namespace velmoran::agent::turn {

using protocol::Block;
using protocol::Entry;

struct ContextView {
  std::optional<std::string_view> summary;  // of the context's compaction
  std::vector<const Entry*> entries;        // the user, assistant, tool-result and notice entries
};

// Where the context begins in `entries`: at the last compaction's first kept
// entry, or at the compaction itself when no earlier entry has that id.
std::size_t context_start(const std::vector<Entry>& entries);

ContextView context_view(const std::vector<Entry>& entries);

// The blobs of the images that the context's user messages and tool results
// show, in order, each once.
std::vector<std::string> context_image_blobs(const std::vector<Entry>& entries);

std::size_t content_chars(const std::vector<Block>& blocks);
std::uint64_t entry_tokens(const Entry& entry);
std::uint64_t context_tokens(const std::vector<Entry>& entries);

// Media type and Base64 data of a stored image; none once the blob is gone.
using ImageLoader = std::function<std::optional<proxy::ImagePart>(std::string_view blob)>;

std::vector<proxy::RequestPart> content_parts(const std::vector<Block>& blocks, bool images,
                                              const ImageLoader& load_image);

std::vector<proxy::RequestMessage> build_model_input(const std::vector<Entry>& entries, std::string_view model_id,
                                                     bool images, const ImageLoader& load_image);

}  // namespace velmoran::agent::turn
