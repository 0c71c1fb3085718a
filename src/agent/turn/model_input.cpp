/*
 * Picks the part of the log that a request carries, estimates its size in tokens, and turns it
 * into request messages. The size estimate, the image list and the message builder all start from
 * context_view, which begins at the place context_start finds and leaves out entries that carry no
 * conversation. The builder also keeps calls and results paired: a result whose call is not sent
 * is dropped, and a call without a result gets a substitute. Nothing is stored between calls; the
 * views and pointers refer to the caller's entries.
 */
#include "agent/turn/model_input.hpp"

#include <algorithm>
#include <string>

#include "base/json.hpp"

namespace velmoran::agent::turn {

namespace {

using protocol::Stop;

// An image counts as this many characters whatever its real size, which comes to 1200 tokens.
constexpr std::size_t kImageChars = 4800;
constexpr std::string_view kNoResult = "No result: the run was interrupted before the tool finished.";

// Four characters count as one token, rounded up: 0 gives 0, 4 gives 1 and 5 gives 2.
std::uint64_t quarter_up(std::uint64_t chars) { return (chars + 3) / 4; }

template <class T>
const T* body_as(const Entry& entry) {
  return std::get_if<T>(&entry.body);
}

// A reply that the model did give in full, so its calls and usage count.
bool complete_reply(const protocol::Assistant& reply) {
  return reply.stop == Stop::end || reply.stop == Stop::tool_use || reply.stop == Stop::max_tokens;
}

std::uint64_t usage_sum(const protocol::Usage& u) { return u.input + u.output + u.cache_read + u.cache_write; }

std::optional<std::size_t> last_compaction(const std::vector<Entry>& entries) {
  // The test compares before it decrements, so the unsigned index ends at 0 without wrapping and
  // an empty log skips the loop.
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (body_as<protocol::body::Compaction>(entries[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

std::size_t context_start(const std::vector<Entry>& entries) {
  const auto at = last_compaction(entries);
  if (!at) return 0;
  const auto& first_kept = std::get<protocol::body::Compaction>(entries[*at].body).first_kept;
  // The kept entries stand before the compaction in the log, so the context can start earlier than
  // the compaction that defines it.
  for (std::size_t i = 0; i < *at; ++i) {
    if (entries[i].id == first_kept) return i;
  }
  return *at;
}

// The summary and the entry pointers refer into `entries`; they dangle once that vector is
// destroyed, reallocated or has the entries moved.
ContextView context_view(const std::vector<Entry>& entries) {
  ContextView view;
  if (const auto at = last_compaction(entries)) {
    view.summary = std::get<protocol::body::Compaction>(entries[*at].body).summary;
  }
  for (std::size_t i = context_start(entries); i < entries.size(); ++i) {
    const auto& body = entries[i].body;
    // Compaction entries are left out too. An older one inside the kept range therefore adds
    // nothing, and only the last summary is reported.
    if (std::holds_alternative<protocol::body::User>(body) || std::holds_alternative<protocol::Assistant>(body) ||
        std::holds_alternative<protocol::ToolResult>(body) || std::holds_alternative<protocol::Notice>(body)) {
      view.entries.push_back(&entries[i]);
    }
  }
  return view;
}

std::vector<std::string> context_image_blobs(const std::vector<Entry>& entries) {
  std::vector<std::string> blobs;
  for (const Entry* entry : context_view(entries).entries) {
    const std::vector<Block>* content = nullptr;
    if (const auto* u = std::get_if<protocol::body::User>(&entry->body)) content = &u->content;
    if (const auto* r = std::get_if<protocol::ToolResult>(&entry->body)) content = &r->content;
    if (!content) continue;
    for (const auto& block : *content) {
      const auto* image = std::get_if<Block::Image>(&block);
      // A repeated blob is skipped, so the list keeps the order of first appearance.
      if (image && std::ranges::find(blobs, image->blob) == blobs.end()) blobs.push_back(image->blob);
    }
  }
  return blobs;
}

std::size_t content_chars(const std::vector<Block>& blocks) {
  std::size_t chars = 0;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<Block::Text>(&block)) {
      chars += t->text.size();
    } else if (const auto* k = std::get_if<Block::Thinking>(&block)) {
      chars += k->text.size();
    } else if (const auto* c = std::get_if<Block::ToolCall>(&block)) {
      // Arguments count at their serialized length. The call id is not counted, nor is the
      // signature of a thinking block above.
      chars += c->name.size() + json::serialize(c->input).size();
    } else {
      chars += kImageChars;
    }
  }
  return chars;
}

std::uint64_t entry_tokens(const Entry& entry) {
  if (const auto* u = body_as<protocol::body::User>(entry)) return quarter_up(content_chars(u->content));
  if (const auto* a = body_as<protocol::Assistant>(entry)) return quarter_up(content_chars(a->content));
  if (const auto* r = body_as<protocol::ToolResult>(entry)) return quarter_up(content_chars(r->content));
  if (const auto* n = body_as<protocol::Notice>(entry)) {
    return quarter_up(std::visit([](const auto& kind) { return kind.text.size(); }, *n));
  }
  return 0;
}

std::uint64_t context_tokens(const std::vector<Entry>& entries) {
  const ContextView view = context_view(entries);
  const auto compaction = last_compaction(entries);
  const Entry* reply = nullptr;
  // The search goes backwards and stops after the last compaction, because usage reported before
  // it measured the longer context that the compaction replaced. Replies with no usage are passed
  // over, as they would make the total start from zero.
  for (std::size_t i = entries.size(); i-- > (compaction ? *compaction + 1 : 0);) {
    const auto* a = body_as<protocol::Assistant>(entries[i]);
    if (a && complete_reply(*a) && usage_sum(a->usage) > 0) {
      reply = &entries[i];
      break;
    }
  }

  std::uint64_t tokens = 0;
  auto counted = view.entries.begin();
  if (reply) {
    // The usage covers the input of that request, any summary included, and the reply itself. Only
    // entries after the reply are estimated: usage of 1000 followed by a four-character user text
    // gives 1001.
    tokens = usage_sum(std::get<protocol::Assistant>(reply->body).usage);
    counted = std::ranges::find(view.entries, reply->id, &Entry::id);
    if (counted != view.entries.end()) ++counted;
  } else if (view.summary) {
    tokens = quarter_up(view.summary->size());
  }
  for (; counted != view.entries.end(); ++counted) tokens += entry_tokens(**counted);
  return tokens;
}

std::vector<proxy::RequestPart> content_parts(const std::vector<Block>& blocks, bool images,
                                              const ImageLoader& load_image) {
  std::vector<proxy::RequestPart> parts;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<Block::Text>(&block)) {
      // Empty texts, thinking blocks and tool calls yield no part, so the result can be empty even
      // when `blocks` is not.
      if (!t->text.empty()) parts.emplace_back(proxy::TextPart{t->text});
    } else if (const auto* image = std::get_if<Block::Image>(&block)) {
      // The loader is not called at all when the model takes no images.
      if (!images) {
        parts.emplace_back(proxy::TextPart{"[Image omitted: the current model does not take images.]"});
      } else if (auto loaded = load_image(image->blob)) {
        parts.emplace_back(std::move(*loaded));
      } else {
        parts.emplace_back(proxy::TextPart{"[Image omitted: it is no longer stored.]"});
      }
    }
  }
  return parts;
}

std::vector<proxy::RequestMessage> build_model_input(const std::vector<Entry>& entries, std::string_view model_id,
                                                     bool images, const ImageLoader& load_image) {
  const ContextView view = context_view(entries);
  std::vector<proxy::RequestMessage> input;
  if (view.summary) {
    input.emplace_back(proxy::UserMessage{{proxy::TextPart{
        "The conversation history before this point was compacted into the following summary:\n\n<summary>\n" +
        std::string(*view.summary) + "\n</summary>"}}});
  }

  // Ids of the calls that will be sent. They are gathered before any message is built, so that
  // results belonging to a failed reply, or to a call from before the context, can be recognized
  // and skipped.
  std::vector<std::string_view> known;
  for (const Entry* entry : view.entries) {
    const auto* a = body_as<protocol::Assistant>(*entry);
    if (!a || !complete_reply(*a)) continue;
    for (const auto& block : a->content) {
      if (const auto* call = std::get_if<Block::ToolCall>(&block)) known.push_back(call->id);
    }
  }

  // Calls already sent that still lack a result, in call order. The views point into `entries`, so
  // they stay valid while `input` grows.
  std::vector<std::string_view> open;
  const auto close_open = [&] {
    for (const auto id : open) {
      input.emplace_back(proxy::ToolResultMessage{std::string(id), {proxy::TextPart{std::string(kNoResult)}}, true});
    }
    open.clear();
  };

  for (const Entry* entry : view.entries) {
    if (const auto* result = body_as<protocol::ToolResult>(*entry)) {
      if (std::ranges::find(known, result->call_id) == known.end()) continue;
      std::erase(open, result->call_id);
      auto parts = content_parts(result->content, images, load_image);
      // A result message is given at least one part, even when the tool printed nothing.
      if (parts.empty()) parts.emplace_back(proxy::TextPart{"(no output)"});
      input.emplace_back(proxy::ToolResultMessage{result->call_id, std::move(parts), result->is_error});
      continue;
    }
    // Any entry other than a tool result ends the wait for results, so the substitutes land right
    // behind the calls and ahead of the next message. This runs before the checks below, so even a
    // failed reply that sends nothing itself closes the calls before it.
    close_open();
    if (const auto* notice = body_as<protocol::Notice>(*entry)) {
      input.emplace_back(
          proxy::UserMessage{{proxy::TextPart{std::visit([](const auto& kind) { return kind.text; }, *notice)}}});
    } else if (const auto* reply = body_as<protocol::Assistant>(*entry)) {
      if (!complete_reply(*reply) || reply->content.empty()) continue;
      const bool same_model = reply->model == model_id;
      proxy::AssistantMessage message;
      message.from_codex = reply->api == protocol::Api::codex;
      for (const auto& block : reply->content) {
        if (const auto* call = std::get_if<Block::ToolCall>(&block)) open.push_back(call->id);
        // Thinking goes back only to the model that produced it; text and calls from another model
        // are kept.
        if (std::holds_alternative<Block::Thinking>(block) && !same_model) continue;
        message.blocks.push_back(block);
      }
      input.emplace_back(std::move(message));
    } else if (const auto* user = body_as<protocol::body::User>(*entry)) {
      input.emplace_back(proxy::UserMessage{content_parts(user->content, images, load_image)});
    }
  }
  // Calls at the very end of the log have no later entry to close them.
  close_open();
  return input;
}

}  // namespace velmoran::agent::turn
