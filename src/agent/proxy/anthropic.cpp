/*
 * Turns a ModelRequest into the headers and JSON body of Anthropic's Messages API, and rebuilds
 * the reply from the server-sent events that come back. Going out, stored messages are first
 * gathered into lists of blocks per role, and cache marks are set once those lists are final.
 * Coming in, on_event hands each event to on_data, which tracks open blocks by their wire index,
 * appends deltas to the reply and tells the sink about progress. A block has to be started before
 * its deltas count, and usage may arrive both at the start and near the end. take_reply moves the
 * result out, so it belongs after the last event.
 */
#include "agent/proxy/anthropic.hpp"

#include <boost/json/array.hpp>

#include <array>

#include "agent/proxy/json_fields.hpp"
#include "agent/proxy/tool_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace velmoran::agent::proxy {

namespace bj = boost::json;

namespace {

// Marks the end of a prefix that the API may cache. The API accepts at most four marks in a
// request, and this code can use all of them: system, last tool and two user messages. Another
// mark needs one of these to go.
void set_cache_mark(bj::object& o) { o["cache_control"] = bj::object{{"type", "ephemeral"}}; }

std::optional<bj::object> part_block(const RequestPart& part, bool images) {
  if (const auto* text = std::get_if<TextPart>(&part)) {
    // The API rejects text blocks that are empty or only white space, so such a part is dropped.
    if (text::is_blank(text->text)) return std::nullopt;
    return bj::object{{"type", "text"}, {"text", text->text}};
  }
  const auto& image = std::get<ImagePart>(part);
  // The note takes the image's place, so a message made only of images does not vanish for a model
  // that cannot see them.
  if (!images) return bj::object{{"type", "text"}, {"text", "(image omitted: the model does not take images)"}};
  return bj::object{{"type", "image"},
                    {"source", bj::object{{"type", "base64"}, {"media_type", image.mime}, {"data", image.data}}}};
}

// The result can be empty when every part was blank. Both callers handle that: messages_of skips
// the message, and add_tool_result writes "(no output)".
std::vector<bj::object> part_blocks(const std::vector<RequestPart>& parts, bool images) {
  std::vector<bj::object> out;
  for (const auto& p : parts) {
    if (auto b = part_block(p, images)) out.push_back(std::move(*b));
  }
  return out;
}

std::optional<bj::object> assistant_block(const Block& block, bool from_codex) {
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    if (text::is_blank(text->text)) return std::nullopt;
    return bj::object{{"type", "text"}, {"text", text->text}};
  }
  if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
    // Thinking is sent back only with the signature the API gave it. Blocks of a Codex reply are
    // left out even when they carry one.
    if (from_codex || !thinking->signature || thinking->signature->empty()) return std::nullopt;
    // A redacted block keeps its opaque data in `signature`; on_data puts it there when the block
    // arrives.
    if (thinking->redacted) return bj::object{{"type", "redacted_thinking"}, {"data", *thinking->signature}};
    return bj::object{{"type", "thinking"}, {"thinking", thinking->text}, {"signature", *thinking->signature}};
  }
  if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
    // add_tool_result passes its id through the same wire_call_id, which keeps call and result
    // paired; change both together. The API wants an object as input, so anything else is sent as
    // {}.
    return bj::object{{"type", "tool_use"},
                      {"id", wire_call_id(call->id)},
                      {"name", call->name},
                      {"input", call->input.is_object() ? call->input : bj::object()}};
  }
  return std::nullopt;
}

// Blocks stay in a vector until the end because later results are inserted in the middle and marks
// are set last.
struct Message {
  std::string role;
  std::vector<bj::object> content;
};

bool is_type(const bj::object& o, std::string_view type) {
  auto it = o.find("type");
  return it != o.end() && it->value().is_string() && it->value().get_string() == type;
}

void add_tool_result(std::vector<Message>& list, const ToolResultMessage& result, bool images) {
  std::vector<bj::object> blocks = part_blocks(result.parts, images);
  std::vector<bj::object> trailing;
  // A failed result keeps only its text, and its images move to the end of the user message. A
  // text and an image become text plus "(images follow the tool results)" inside the result, then
  // a label with the call id and the image outside it.
  if (result.is_error && std::ranges::any_of(blocks, [](const bj::object& b) { return is_type(b, "image"); })) {
    trailing.push_back(bj::object{{"type", "text"}, {"text", "Images of the failed tool call " + result.call_id + ":"}});
    std::vector<bj::object> kept;
    for (auto& b : blocks) (is_type(b, "image") ? trailing : kept).push_back(std::move(b));
    blocks = std::move(kept);
    blocks.push_back(bj::object{{"type", "text"}, {"text", "(images follow the tool results)"}});
  }
  bj::value content;
  // Content takes one of three forms: a fixed note when nothing is left, one string with the
  // blocks joined by newlines when all are text, or an array as soon as an image is among them.
  if (blocks.empty()) {
    content = "(no output)";
  } else if (std::ranges::all_of(blocks, [](const bj::object& b) { return is_type(b, "text"); })) {
    std::string joined;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) joined += '\n';
      joined += blocks[i].at("text").get_string();
    }
    content = bj::string(joined);
  } else {
    bj::array arr;
    for (auto& b : blocks) arr.push_back(std::move(b));
    content = std::move(arr);
  }
  bj::object block{{"type", "tool_result"}, {"tool_use_id", wire_call_id(result.call_id)}, {"content", std::move(content)}};
  if (result.is_error) block["is_error"] = true;

  // Results that follow one another share a user message, since the API expects the results of one
  // assistant turn together in the next message.
  if (list.empty() || list.back().role != "user") list.push_back({"user", {}});
  auto& target = list.back().content;
  // The API wants tool results ahead of other content. If the message holds result 1, a label and
  // an image, result 2 goes in right after result 1, which also keeps the results in order.
  auto at = std::ranges::find_if(target, [](const bj::object& b) { return !is_type(b, "tool_result"); });
  target.insert(at, std::move(block));
  for (auto& t : trailing) target.push_back(std::move(t));
}

bj::array messages_of(const ModelRequest& request) {
  const bool images = request.model.images;
  std::vector<Message> list;
  for (const auto& message : request.messages) {
    if (const auto* user = std::get_if<UserMessage>(&message)) {
      auto blocks = part_blocks(user->parts, images);
      if (blocks.empty()) continue;
      // Neighbouring user messages are joined into one, and user text after tool results lands in
      // the same message as them.
      if (list.empty() || list.back().role != "user") list.push_back({"user", {}});
      for (auto& b : blocks) list.back().content.push_back(std::move(b));
    } else if (const auto* assistant = std::get_if<AssistantMessage>(&message)) {
      std::vector<bj::object> blocks;
      for (const auto& b : assistant->blocks) {
        if (auto o = assistant_block(b, assistant->from_codex)) blocks.push_back(std::move(*o));
      }
      // An assistant message with no blocks left is skipped, and the user messages around it are
      // then joined.
      if (!blocks.empty()) list.push_back({"assistant", std::move(blocks)});
    } else {
      add_tool_result(list, std::get<ToolResultMessage>(message), images);
    }
  }
  // Marks go on the last block of the last two user messages. The newest covers the whole
  // conversation; in user, assistant, user the other sits where the previous request ended, so
  // what was cached then can be read. This has to follow the merging, which can change the last
  // block.
  int marks = 0;
  for (auto it = list.rbegin(); it != list.rend() && marks < 2; ++it) {
    if (it->role == "user" && !it->content.empty()) {
      set_cache_mark(it->content.back());
      ++marks;
    }
  }
  bj::array out;
  for (auto& m : list) {
    bj::array content;
    for (auto& b : m.content) content.push_back(std::move(b));
    out.push_back(bj::object{{"role", m.role}, {"content", std::move(content)}});
  }
  return out;
}

// Compares what follows the scheme, without any trailing '#', so a draft-07 name written with http
// and '#' matches the same entry as one with https and no '#'.
bool known_meta_schema(const bj::value& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_string();
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  } else {
    return false;
  }
  while (!s.empty() && s.back() == '#') s.remove_suffix(1);
  static constexpr std::array kKnown{
      std::string_view("json-schema.org/draft-06/schema"), std::string_view("json-schema.org/draft-07/schema"),
      std::string_view("json-schema.org/draft/2019-09/schema"),
      std::string_view("json-schema.org/draft/2020-12/schema")};
  return std::ranges::find(kKnown, s) != kKnown.end();
}

}  // namespace

http::Headers anthropic_headers(const ModelRequest& request) {
  http::Headers out{{"anthropic-version", "2023-06-01"}};
  // An empty key, or one that visible_ascii turns down, costs only this header; the request still
  // goes out.
  if (!request.session_key.empty() && visible_ascii(request.session_key)) {
    out.emplace_back("x-session-id", request.session_key);
  }
  // Belongs with context_management in anthropic_request_body. Both hang on compaction_threshold,
  // so their conditions must stay the same.
  if (request.compaction_threshold) out.emplace_back("anthropic-beta", "compact-2026-01-12");
  return out;
}

// Copies a fixed choice of top-level keys and drops the rest, such as a top-level anyOf. The type
// is written as "object" whatever the given schema says, and `properties` and `required` are
// present even when it lacks them.
bj::object anthropic_tool(const ToolDefinition& tool) {
  bj::object schema{{"type", "object"}};
  if (const auto* given = tool.input_schema.if_object()) {
    auto copy = [&](std::string_view key, bj::value fallback) {
      auto it = given->find(key);
      schema[key] = it != given->end() ? it->value() : std::move(fallback);
    };
    copy("properties", bj::object());
    copy("required", bj::array());
    // Properties can refer to $defs or definitions, so leaving these out would break their
    // references.
    for (std::string_view key : {"additionalProperties", "$defs", "definitions"}) {
      if (auto it = given->find(key); it != given->end()) schema[key] = it->value();
    }
    if (auto it = given->find("$schema"); it != given->end() && known_meta_schema(it->value())) {
      schema["$schema"] = it->value();
    }
  } else {
    schema["properties"] = bj::object();
    schema["required"] = bj::array();
  }
  return bj::object{{"name", tool.name}, {"description", tool.description}, {"input_schema", std::move(schema)}};
}

bj::object anthropic_request_body(const ModelRequest& request) {
  const Model& model = request.model;
  bj::object body;
  body["model"] = model.id;
  // A limit set on the request wins over the model's own maximum.
  body["max_tokens"] = request.max_output_tokens.value_or(model.max_output);
  body["stream"] = true;
  if (!text::is_blank(request.system)) {
    bj::object block{{"type", "text"}, {"text", request.system}};
    set_cache_mark(block);
    body["system"] = bj::array{std::move(block)};
  }
  if (!request.tools.empty()) {
    bj::array tools;
    for (const auto& t : request.tools) tools.push_back(anthropic_tool(t));
    // One mark on the last tool covers all tools before it. The list is not empty here, so back()
    // exists.
    set_cache_mark(tools.back().as_object());
    body["tools"] = std::move(tools);
  }
  body["messages"] = messages_of(request);
  // A model that lists no efforts gets neither the thinking nor the effort setting, even if the
  // request names an effort.
  const bool thinks = !model.efforts.empty();
  if (thinks) body["thinking"] = bj::object{{"type", "adaptive"}, {"display", "summarized"}};
  if (thinks && request.effort) body["output_config"] = bj::object{{"effort", *request.effort}};
  if (request.compaction_threshold) {
    bj::array edits;
    if (thinks) edits.push_back(bj::object{{"type", "clear_thinking_20251015"}, {"keep", "all"}});
    // The trigger is never below 50000: a threshold of 20000 is sent as 50000, and 120000 stays as
    // it is.
    edits.push_back(bj::object{
        {"type", "compact_20260112"},
        {"trigger", bj::object{{"type", "input_tokens"},
                               {"value", std::max<std::uint64_t>(*request.compaction_threshold, 50000)}}}});
    body["context_management"] = bj::object{{"edits", std::move(edits)}};
  }
  return body;
}

// ---- the stream reader ----

namespace {

// The five counts of a usage object; absent ones stay as they were.
void read_counts(json::View u, Tokens& t, EventFields& fields) {
  if (auto n = fields.count(u, "input_tokens")) t.input = *n;
  if (auto n = fields.count(u, "output_tokens")) t.output = *n;
  if (auto n = fields.count(u, "cache_read_input_tokens")) t.cache_read = *n;
  if (auto n = fields.count(u, "cache_creation_input_tokens")) t.cache_write = *n;
  // The one-hour count is a share of cache_creation_input_tokens, not an amount on top of it, so
  // the two must not be added up.
  if (auto n = fields.count(fields.object(u, "cache_creation"), "ephemeral_1h_input_tokens")) t.cache_write_1h = *n;
}

void add(Tokens& sum, const Tokens& t) {
  sum.input += t.input;
  sum.output += t.output;
  sum.cache_read += t.cache_read;
  sum.cache_write += t.cache_write;
  sum.cache_write_1h += t.cache_write_1h;
}

}  // namespace

// Runs for message_start and again for message_delta. The later counts are running totals, so they
// replace the earlier ones instead of being added.
void AnthropicReader::apply_usage(std::optional<json::View> u) {
  if (!u) return;
  read_counts(*u, reply_.usage, fields_);
  auto iterations = fields_.array(u, "iterations");
  if (!iterations) return;
  bool any = false;
  for (json::View e : *iterations) any = any || fields_.text(e, "type") == "compaction";
  if (!any) return;
  if (!reply_.compaction) reply_.compaction = StreamedCompaction{};
  // Splits the cost of compacting from that of the answer. If a compaction step took 180000 input
  // tokens and a message step 23000, compaction usage gets 180000 and the reply's usage becomes
  // 23000, replacing the top-level counts read above.
  Tokens compaction, others;
  for (json::View e : *iterations) {
    Tokens t;
    read_counts(e, t, fields_);
    add(fields_.text(e, "type") == "compaction" ? compaction : others, t);
  }
  reply_.compaction->usage = compaction;
  reply_.usage = others;
}

// A step of false asks for the next event, true means the message is complete, and a Failure ends
// the reply.
ReadStep AnthropicReader::on_event(const sse::SseEvent& event, const EventSink& sink) {
  if (event.data.empty()) return false;
  return read_event(event, doc_, fields_,
                    [&](std::string_view type, json::View data) { return on_data(type, data, sink); });
}

// Each kind of event reads its fields before it changes the reply, and
// changes nothing when one of them is of the wrong shape.
ReadStep AnthropicReader::on_data(std::string_view type, json::View data, const EventSink& sink) {
  // Blocks are only ever appended to `content` while reading, so a position handed to the sink or
  // kept in open_blocks_ goes on naming the same block.
  auto& content = reply_.content;
  auto& fields = fields_;

  if (type == "message_start") {
    apply_usage(fields.object(fields.object(data, "message"), "usage"));
    return false;
  }
  if (type == "content_block_start") {
    const std::uint64_t index = fields.count(data, "index").value_or(0);
    auto block = fields.object(data, "content_block");
    std::string_view kind = fields.text(block, "type");
    std::optional<Block> started;
    if (kind == "text") {
      started = TextBlock{std::string(fields.text(block, "text"))};
    } else if (kind == "thinking") {
      std::string_view sig = fields.text(block, "signature");
      started = ThinkingBlock{std::string(fields.text(block, "thinking")),
                              sig.empty() ? std::nullopt : std::optional<std::string>(sig), false};
    } else if (kind == "redacted_thinking") {
      started = ThinkingBlock{"", std::string(fields.text(block, "data")), true};
    } else if (kind == "tool_use") {
      started = new_tool_call(fields, block, "id", content);
    } else if (kind == "compaction") {
      std::string summary(fields.text(block, "content"));
      // Tested before any compaction state changes, so a malformed start opens nothing. The
      // summary is gathered outside `content` and never becomes a block of the reply.
      if (fields.wrong()) return false;
      compaction_open_ = true;
      compaction_index_ = index;
      compaction_text_ = std::move(summary);
      sink(CompactionStart{});
      return false;
    }
    // A block of an unknown kind is not opened, so its later deltas and stop find no entry and are
    // ignored too.
    if (!started || fields.wrong()) return false;
    const std::size_t position = content.size();
    // What a text or thinking block starts with streams like its deltas.
    if (const auto* text = std::get_if<TextBlock>(&*started); text && !text->text.empty()) {
      sink(TextDelta{position, text->text});
    }
    if (const auto* thinking = std::get_if<ThinkingBlock>(&*started); thinking && !thinking->text.empty()) {
      sink(ThinkingDelta{position, thinking->text});
    }
    content.push_back(std::move(*started));
    // Wire index and position can differ: after a compaction at index 0, a text block at index 1
    // gets position 0. Later events carry only the index, hence the map.
    open_blocks_[index] = Open{"", position};
    return false;
  }
  if (type == "content_block_delta") {
    const std::uint64_t index = fields.count(data, "index").value_or(0);
    auto delta = fields.object(data, "delta");
    if (fields.wrong()) return false;
    // Has to come before the lookup, because a compaction has no entry in open_blocks_.
    if (compaction_open_ && index == compaction_index_) {
      compaction_text_ += fields.text(delta, "content");
      return false;
    }
    auto open = open_blocks_.find(index);
    if (open == open_blocks_.end()) return false;
    Block& block = content[open->second.position];
    std::string_view kind = fields.text(delta, "type");
    if (kind == "text_delta") {
      // A delta that does not fit the kind of its open block is ignored. The shape check stands
      // between reading the piece and appending it, so a bad piece reaches neither the block nor
      // the sink.
      if (auto* b = std::get_if<TextBlock>(&block)) {
        std::string_view piece = fields.text(delta, "text");
        if (fields.wrong()) return false;
        b->text += piece;
        sink(TextDelta{open->second.position, std::string(piece)});
      }
    } else if (kind == "thinking_delta") {
      if (auto* b = std::get_if<ThinkingBlock>(&block)) {
        std::string_view piece = fields.text(delta, "thinking");
        if (fields.wrong()) return false;
        b->text += piece;
        sink(ThinkingDelta{open->second.position, std::string(piece)});
      }
    } else if (kind == "signature_delta") {
      if (auto* b = std::get_if<ThinkingBlock>(&block)) {
        std::string_view piece = fields.text(delta, "signature");
        if (fields.wrong()) return false;
        // A signature usually arrives after a start without one, so the first piece creates the
        // string. The sink hears nothing of it.
        if (!b->signature) b->signature.emplace();
        *b->signature += piece;
      }
    } else if (kind == "input_json_delta") {
      // Pieces of JSON can break off anywhere, even inside a string, so they are only collected
      // here and parsed when the block stops.
      if (std::holds_alternative<ToolCallBlock>(block)) open->second.partial_json += fields.text(delta, "partial_json");
    }
    return false;
  }
  if (type == "content_block_stop") {
    const std::uint64_t index = fields.count(data, "index").value_or(0);
    if (fields.wrong()) return false;
    if (compaction_open_ && index == compaction_index_) {
      compaction_open_ = false;
      if (!compaction_text_.empty()) {
        // Usage starts at zero because the counts come later, with message_delta, where
        // apply_usage fills them in. An empty summary instead leaves the reply without a
        // compaction.
        reply_.compaction = StreamedCompaction{std::move(compaction_text_), Tokens{}};
      } else {
        reply_.compaction.reset();
      }
      // The string may have been moved from, which leaves its content unspecified; clearing makes
      // it empty for the next compaction.
      compaction_text_.clear();
      sink(CompactionEnd{});
      return false;
    }
    auto open = open_blocks_.find(index);
    if (open == open_blocks_.end()) return false;
    const std::size_t position = open->second.position;
    if (auto* call = std::get_if<ToolCallBlock>(&content[position])) {
      // The input is complete only now, so this is the first moment the sink can be given the call
      // with its arguments.
      call->input = parse_tool_input(open->second.partial_json);
      sink(ToolCallEvent{position, call->id, call->name, call->input});
    }
    // Erasing stopped blocks leaves exactly the unfinished ones for the check at message_stop.
    open_blocks_.erase(open);
    return false;
  }
  if (type == "message_delta") {
    apply_usage(fields.object(data, "usage"));
    auto delta = fields.object(data, "delta");
    auto reason = fields.string(delta, "stop_reason");
    // The usage above is taken in even when the event brings no stop reason.
    if (!reason || fields.wrong()) return false;
    std::string_view r = *reason;
    if (r == "end_turn" || r == "pause_turn" || r == "stop_sequence") {
      reply_.stop = Stop::end;
    } else if (r == "tool_use") {
      reply_.stop = Stop::tool_use;
    } else if (r == "max_tokens") {
      reply_.stop = Stop::max_tokens;
    } else if (r == "refusal") {
      // A refusal ends the reply as a failure, not as a normal stop, with the API's explanation
      // when there is one.
      auto why = fields.string(fields.object(delta, "stop_details"), "explanation");
      return std::unexpected(Failure{std::string(why.value_or("The model refused to answer.")),
                                     FailureKind::of(FailureKind::Class::other)});
    } else if (r == "model_context_window_exceeded") {
      return std::unexpected(Failure{"The reply ran into the end of the model's context window.",
                                     FailureKind::of(FailureKind::Class::overflow)});
    } else {
      // An unfamiliar reason is logged and treated as a normal end, so a reason added to the API
      // later does not fail a finished reply.
      log::warn("velmoran_agent::proxy::anthropic", "anthropic: unknown stop reason " + std::string(r));
      reply_.stop = Stop::end;
    }
    return false;
  }
  if (type == "message_stop") {
    // A call whose input never ended cannot be run; a reply cut by the
    // token limit may end inside one.
    if (reply_.stop != Stop::max_tokens) {
      for (const auto& [index, open] : open_blocks_) {
        if (std::holds_alternative<ToolCallBlock>(content[open.position])) {
          fields.note("the tool_use block at index " + std::to_string(index) + " never stopped");
          break;
        }
      }
    }
    return true;
  }
  if (type == "error") return std::unexpected(event_failure(data));
  // An error can also come as a member of an event of another type. Only types not handled above
  // get this far.
  if (auto e = member(data, "error"); e && !e->is_null()) return std::unexpected(event_failure(data));
  return false;
}

StreamedReply AnthropicReader::take_reply() {
  StreamedReply out = std::move(reply_);
  // A moved-from reply has unspecified contents, so a fresh one is assigned.
  reply_ = StreamedReply{};
  return out;
}

}  // namespace velmoran::agent::proxy
