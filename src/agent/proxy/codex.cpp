/*
 * Builds the headers and JSON body of a Codex responses request from a ModelRequest, and folds the
 * streamed events that answer it into a StreamedReply. Going out, input_of flattens the
 * conversation into a list of typed items. Coming in, on_event passes each decoded event to
 * on_data, which opens a block when an item is added, grows it by deltas and settles it when the
 * item is done; reply_end then reads usage and status. The entries in open_ tie the wire's
 * output_index to a position in reply_.content, so blocks must keep their places until take_reply
 * hands the reply out.
 */
#include "agent/proxy/codex.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "agent/proxy/json_fields.hpp"
#include "agent/proxy/tool_text.hpp"
#include "base/text.hpp"

namespace velmoran::agent::proxy {

namespace bj = boost::json;

namespace {

// Stands in for an image as an input_text part, so a message holding nothing but an image still
// has content.
constexpr std::string_view kNoImages = "(image omitted: the model does not take images)";

// The header and the body's prompt_cache_key both go by this test; a key that fails it, such as
// "thread 1" with its space, is left out, not repaired.
bool cache_key_usable(std::string_view key) { return !key.empty() && visible_ascii(key); }

// A missing or non-string "type" is a plain false: stored reasoning is any object found in a
// signature, so nothing about its fields can be assumed.
bool is_type(const bj::object& o, std::string_view type) {
  auto it = o.find("type");
  return it != o.end() && it->value().is_string() && it->value().get_string() == type;
}

// Blank text gives nothing and the caller drops it; other text goes out untrimmed. An image's data
// is put into the URL as it is, so it must be base64 already.
std::optional<bj::object> codex_input_part(const RequestPart& part, bool images) {
  if (const auto* text = std::get_if<TextPart>(&part)) {
    if (text::is_blank(text->text)) return std::nullopt;
    return bj::object{{"type", "input_text"}, {"text", text->text}};
  }
  const auto& image = std::get<ImagePart>(part);
  if (!images) return bj::object{{"type", "input_text"}, {"text", kNoImages}};
  return bj::object{{"type", "input_image"},
                    {"detail", "auto"},
                    {"image_url", "data:" + image.mime + ";base64," + image.data}};
}

// Keeps the order of the parts. The result can be empty, and the callers differ on that: input_of
// skips the user message, tool_output sends a placeholder.
bj::array input_parts(const std::vector<RequestPart>& parts, bool images) {
  bj::array out;
  for (const auto& p : parts) {
    if (auto converted = codex_input_part(p, images)) out.push_back(std::move(*converted));
  }
  return out;
}

// The reasoning item a thinking block keeps in its signature, when it holds one.
std::optional<bj::object> stored_reasoning(const std::string& signature) {
  // Text that is not JSON, and JSON that is no object, such as [1], both give nothing, and the
  // thinking block is then left out of the request.
  auto doc = json::Document::parse(signature);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  return json::to_value(doc->root()).as_object();
}

// Gives one item for a block, or nothing when the block has no place in the request.
std::optional<bj::object> codex_assistant_item(const Block& block, bool from_codex) {
  if (const auto* text = std::get_if<TextBlock>(&block)) {
    if (text::is_blank(text->text)) return std::nullopt;
    return bj::object{{"type", "message"},
                      {"role", "assistant"},
                      {"content", bj::array{bj::object{{"type", "output_text"}, {"text", text->text}}}}};
  }
  if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
    // The id goes through wire_call_id here and again for the result in input_of; both must map
    // alike or the output loses its call. Arguments travel as JSON text inside a string, and an
    // input that is no object, such as the null of a call cut short, becomes "{}".
    return bj::object{{"type", "function_call"},
                      {"call_id", wire_call_id(call->id)},
                      {"name", call->name},
                      {"arguments", call->input.is_object() ? json::serialize(call->input) : std::string("{}")}};
  }
  if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
    // The thinking text itself is not sent. What goes back is the item in the signature, and only
    // for a turn that came from this wire.
    if (!from_codex || !thinking->signature) return std::nullopt;
    return stored_reasoning(*thinking->signature);
  }
  return std::nullopt;
}

// Texts alone are joined by newlines into one string, so "a" and "b" give "a\nb". The first part
// that is no input_text makes the whole array the output instead, and the text joined so far is
// dropped.
bj::value tool_output(const ToolResultMessage& result, bool images) {
  bj::array parts = input_parts(result.parts, images);
  if (parts.empty()) return "(no output)";
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i].as_object();
    if (!is_type(p, "input_text")) return parts;
    if (i) joined += '\n';
    joined += p.at("text").get_string();
  }
  return bj::string(joined);
}

bj::array input_of(const ModelRequest& request) {
  const bool images = request.model.images;
  bj::array items;
  for (const auto& message : request.messages) {
    if (const auto* user = std::get_if<UserMessage>(&message)) {
      bj::array parts = input_parts(user->parts, images);
      // With every part blank there is no message at all, rather than one with empty content.
      if (parts.empty()) continue;
      items.push_back(bj::object{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}});
    } else if (const auto* assistant = std::get_if<AssistantMessage>(&message)) {
      // Marks where this turn's items start. Without that bound, a first turn of nothing but
      // reasoning would be popped down to an empty array, and back() would then be called on it.
      const std::size_t before = items.size();
      for (const auto& b : assistant->blocks) {
        if (auto item = codex_assistant_item(b, assistant->from_codex)) items.push_back(std::move(*item));
      }
      // A turn's run of items never ends with reasoning.
      while (items.size() > before && is_type(items.back().as_object(), "reasoning")) items.pop_back();
    } else {
      // A result is sent even when its parts are all blank, so its call is not left without an
      // output.
      const auto& result = std::get<ToolResultMessage>(message);
      items.push_back(bj::object{{"type", "function_call_output"},
                                 {"call_id", wire_call_id(result.call_id)},
                                 {"output", tool_output(result, images)}});
    }
  }
  return items;
}

}  // namespace

// The session key goes into the header at full length, while the body cuts it to 64 characters.
http::Headers codex_headers(const ModelRequest& request) {
  http::Headers out{{"openai-beta", "responses=experimental"}, {"originator", "velmoran"}};
  if (cache_key_usable(request.session_key)) out.emplace_back("session_id", request.session_key);
  return out;
}

bj::object codex_tool(const ToolDefinition& tool) {
  return bj::object{{"type", "function"},
                    {"name", tool.name},
                    {"description", tool.description},
                    {"parameters", tool.input_schema},
                    {"strict", false}};
}

// A boost::json object keeps its keys in the order of insertion, so the order of these statements
// is the order on the wire.
bj::object codex_request_body(const ModelRequest& request) {
  const Model& model = request.model;
  bj::object body;
  body["model"] = model.id;
  body["store"] = false;
  body["stream"] = true;
  // A system text that is not blank is sent as it is, leading spaces included.
  body["instructions"] = text::is_blank(request.system) ? std::string("You are a helpful assistant.") : request.system;
  body["input"] = input_of(request);
  body["tool_choice"] = "auto";
  body["parallel_tool_calls"] = true;
  body["text"] = bj::object{{"verbosity", "low"}};
  if (!request.tools.empty()) {
    bj::array tools;
    for (const auto& t : request.tools) tools.push_back(codex_tool(t));
    body["tools"] = std::move(tools);
  }
  // A model that lists no efforts gets no "reasoning" key, even when the request names an effort.
  // A model that lists some gets a summary with or without one.
  if (!model.efforts.empty()) {
    bj::object reasoning;
    if (request.effort) reasoning["effort"] = *request.effort;
    reasoning["summary"] = "auto";
    body["reasoning"] = std::move(reasoning);
    // Asks for the encrypted form of the reasoning, which the stored items need if a later request
    // is to give them back to a server that kept nothing.
    body["include"] = bj::array{"reasoning.encrypted_content"};
  }
  // Visible ASCII only, so characters and bytes are one.
  if (cache_key_usable(request.session_key)) body["prompt_cache_key"] = request.session_key.substr(0, 64);
  if (request.max_output_tokens) body["max_output_tokens"] = *request.max_output_tokens;
  return body;
}

// ---- the stream reader ----

namespace {

// A part's "text", else its "refusal".
std::optional<std::string_view> part_text(json::View part, EventFields& fields) {
  // A refusal is read as ordinary text and ends up in the same TextBlock.
  auto text = fields.string(part, "text");
  return text ? text : fields.string(part, "refusal");
}

// The texts of a part list.
std::string item_texts(std::optional<json::View> parts, std::string_view between, EventFields& fields) {
  std::string out;
  if (!parts) return out;
  // A flag, not a test for empty output, so a first part whose text is "" still gets a separator
  // after it. Parts with no text at all add neither text nor separator.
  bool first = true;
  for (json::View part : *parts) {
    auto text = part_text(part, fields);
    if (!text) continue;
    if (!first) out += between;
    first = false;
    out += *text;
  }
  return out;
}

// The one text of a part list that holds exactly one, read in place: the
// usual final item, whose text can be as long as the whole reply.
std::optional<std::string_view> single_text(std::optional<json::View> parts, EventFields& fields) {
  if (!parts || parts->size() != 1) return std::nullopt;
  return part_text((*parts)[0], fields);
}

// The block's text becomes the item's final text; what the final text adds
// to the streamed one goes out as a last delta.
template <class Delta>
void settle_text(std::string& text, std::string_view final_text, std::size_t position, const EventSink& sink) {
  // An empty final text counts as none given, and the streamed text stands.
  if (final_text.empty() || final_text == text) return;
  // Streamed "abc" and final "abcd" send "d". A final text that does not continue the streamed
  // one, "draft" then "final", replaces it in the block with no delta sent. The suffix is cut by
  // the old length, so this has to come before the assignment.
  if (final_text.starts_with(text)) sink(Delta{position, std::string(final_text.substr(text.size()))});
  text.assign(final_text);
}

template <class Delta>
void settle_parts(std::string& text, std::optional<json::View> parts, std::string_view between, std::size_t position,
                  EventFields& fields, const EventSink& sink) {
  // Declared out here because final_text may view it after the branch ends; otherwise final_text
  // views the event's document.
  std::string joined;
  std::string_view final_text;
  if (auto one = single_text(parts, fields)) {
    final_text = *one;
  } else {
    joined = item_texts(parts, between, fields);
    final_text = joined;
  }
  // A part of the wrong shape leaves the streamed text untouched.
  if (!fields.wrong()) settle_text<Delta>(text, final_text, position, sink);
}

}  // namespace

// The pointer goes into open_, so adding or erasing an entry invalidates it.
CodexReader::Open* CodexReader::codex_block_at(std::uint64_t index) {
  for (auto& o : open_) {
    if (o.index == index) return &o;
  }
  return nullptr;
}

// False means no block was opened: the type is not one of the three, or a field was of the wrong
// shape. Later deltas for that index then find no entry and are passed over.
bool CodexReader::codex_item_added(std::uint64_t index, std::optional<json::View> item) {
  auto& content = reply_.content;
  const std::size_t position = content.size();
  std::string_view type = fields_.text(item, "type");
  Block block;
  if (type == "message") {
    block = TextBlock{};
  } else if (type == "function_call") {
    // Gets the blocks so far because a call_id that the reply has already used is an error.
    block = new_tool_call(fields_, item, "call_id", content);
  } else if (type == "reasoning") {
    block = ThinkingBlock{};
  } else {
    return false;
  }
  // Arguments the added item carries already start the raw text, and deltas are appended to them.
  Open entry{index, std::string(fields_.text(item, "arguments")), position};
  // Both new_tool_call and the read of the arguments can leave a wrong field, so the check follows
  // both and precedes the push.
  if (fields_.wrong()) return false;
  content.push_back(std::move(block));
  // An index still open has its entry replaced, so a lookup finds one entry at most; the earlier
  // block stays in the content but takes no more deltas.
  if (Open* held = codex_block_at(index)) {
    *held = std::move(entry);
  } else {
    open_.push_back(std::move(entry));
  }
  return true;
}

void CodexReader::codex_item_done(std::uint64_t index, std::optional<json::View> item, const EventSink& sink) {
  // An item that comes done without having been added is opened here first, then settled like the
  // others, so its whole text goes out as one delta.
  if (!codex_block_at(index) && !codex_item_added(index, item)) return;
  Open* held = codex_block_at(index);
  // The entry is moved out before the erase, which leaves held pointing at something else or past
  // the end.
  Open entry = std::move(*held);
  open_.erase(open_.begin() + (held - open_.data()));
  Block& block = reply_.content[entry.position];
  if (auto* text = std::get_if<TextBlock>(&block)) {
    settle_parts<TextDelta>(text->text, fields_.array(item, "content"), "", entry.position, fields_, sink);
  } else if (auto* thinking = std::get_if<ThinkingBlock>(&block)) {
    // Summary parts are joined by the same blank line that on_data puts between streamed ones.
    // Streamed "one\n\ntwo" thus equals the final text and no extra delta goes out. The content is
    // read when the summary gives no text.
    std::string final_text = item_texts(fields_.array(item, "summary"), "\n\n", fields_);
    if (final_text.empty()) final_text = item_texts(fields_.array(item, "content"), "\n\n", fields_);
    if (fields_.wrong()) return;
    settle_text<ThinkingDelta>(thinking->text, final_text, entry.position, sink);
    json::Writer whole;
    // With no item the signature becomes the text null, which stored_reasoning turns away later,
    // so the thinking is kept but not sent back.
    if (item) {
      whole.value(*item);
    } else {
      whole.null();
    }
    thinking->signature = std::move(whole).str();
  } else if (auto* call = std::get_if<ToolCallBlock>(&block)) {
    // The done item's arguments win over the streamed ones, which serve when it gives none. The id
    // and name stay those of the item that opened the block.
    std::string_view given = fields_.text(item, "arguments");
    if (fields_.wrong()) return;
    call->input = parse_tool_input(given.empty() ? std::string_view(entry.arguments) : given);
    sink(ToolCallEvent{entry.position, call->id, call->name, call->input});
  }
}

// Usage is stored before the status is looked at, so a reply that failed or was cut short still
// reports its counts.
ReadStep CodexReader::reply_end(json::View data) {
  auto response = fields_.object(data, "response");
  auto usage = fields_.object(response, "usage");
  auto details = fields_.object(usage, "input_tokens_details");
  const std::uint64_t cached = fields_.count(details, "cached_tokens").value_or(0);
  const std::uint64_t written = fields_.count(details, "cache_write_tokens").value_or(0);
  const std::uint64_t total = fields_.count(usage, "input_tokens").value_or(0);
  // The wire's input_tokens includes the cached and written ones, while Tokens keeps them apart:
  // 1000 with 800 cached gives an input of 200. For 10 with 8 cached and 5 written, the parts
  // exceed the total and the input is 0.
  Tokens t;
  // Checked one part at a time: counts near the top of the range never wrap.
  t.input = total >= cached && total - cached >= written ? total - cached - written : 0;
  t.output = fields_.count(usage, "output_tokens").value_or(0);
  t.cache_read = cached;
  t.cache_write = written;
  reply_.usage = t;

  // The status decides, not the event's type: response.completed with status "failed" is a
  // failure. A missing status reads as a finished reply.
  std::string_view status = fields_.text(response, "status");
  if (status == "failed" || status == "cancelled") return std::unexpected(event_failure(data));
  if (status == "incomplete") {
    auto reason = fields_.string(fields_.object(response, "incomplete_details"), "reason");
    // Reaching the token limit is a normal stop that keeps the partial reply. Returning here also
    // skips the check for open calls below, since a call may well be cut off by the limit.
    if (reason == "max_output_tokens") {
      reply_.stop = Stop::max_tokens;
      return true;
    }
    std::string why(reason.value_or("no reason given"));
    return std::unexpected(Failure{"The reply was cut short: " + why, FailureKind::of(FailureKind::Class::other)});
  }
  // A call whose arguments never ended cannot be run.
  for (const Open& open : open_) {
    // An open text or thinking item is let pass, because what it streamed is already in its block.
    if (std::holds_alternative<ToolCallBlock>(reply_.content[open.position])) {
      fields_.note("the function_call item at output_index " + std::to_string(open.index) + " is not done");
      break;
    }
  }
  reply_.stop = Stop::end;
  return true;
}

ReadStep CodexReader::on_event(const sse::SseEvent& event, const EventSink& sink) {
  // "[DONE]" does not end the reply: true comes from reply_end, which has the usage and status to
  // read.
  if (event.data.empty() || event.data == "[DONE]") return false;
  return read_event(event, doc_, fields_,
                    [&](std::string_view type, json::View data) { return on_data(type, data, sink); });
}

// Each kind of event reads its fields before it changes the reply, and
// changes nothing when one of them is of the wrong shape.
ReadStep CodexReader::on_data(std::string_view type, json::View data, const EventSink& sink) {
  // A missing output_index reads as 0.
  auto index = [&] { return fields_.count(data, "output_index").value_or(0); };
  if (type == "response.output_item.added") {
    const std::uint64_t at = index();
    codex_item_added(at, fields_.object(data, "item"));
    return false;
  }
  if (type == "response.output_item.done") {
    const std::uint64_t at = index();
    auto item = fields_.object(data, "item");
    // codex_item_done takes the entry out of open_ before its own checks, so a wrong field has to
    // be caught here.
    if (!fields_.wrong()) codex_item_done(at, item, sink);
    return false;
  }
  const bool text_delta = type == "response.output_text.delta" || type == "response.refusal.delta";
  const bool thinking_delta =
      type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta";
  if (text_delta || thinking_delta) {
    const std::uint64_t at = index();
    std::string_view delta = fields_.text(data, "delta");
    const Open* held = codex_block_at(at);
    // A delta for an index with no open item is dropped.
    if (!held || delta.empty() || fields_.wrong()) return false;
    Block& block = reply_.content[held->position];
    // The kind of delta must match the kind of block: output text sent at a reasoning item's index
    // changes nothing.
    if (auto* text = std::get_if<TextBlock>(&block); text && text_delta) {
      text->text += delta;
      sink(TextDelta{held->position, std::string(delta)});
    } else if (auto* thinking = std::get_if<ThinkingBlock>(&block); thinking && thinking_delta) {
      thinking->text += delta;
      sink(ThinkingDelta{held->position, std::string(delta)});
    }
    return false;
  }
  if (type == "response.reasoning_summary_part.added") {
    const std::uint64_t at = index();
    if (fields_.wrong()) return false;
    if (const Open* held = codex_block_at(at)) {
      auto* thinking = std::get_if<ThinkingBlock>(&reply_.content[held->position]);
      // The first part gets no separator, since nothing precedes it yet.
      if (thinking && !thinking->text.empty()) {
        thinking->text += "\n\n";
        sink(ThinkingDelta{held->position, "\n\n"});
      }
    }
    return false;
  }
  if (type == "response.function_call_arguments.delta") {
    // Collected without a notice, because a fragment of JSON cannot be parsed; the call is
    // announced when its item is done.
    if (Open* held = codex_block_at(index())) held->arguments += fields_.text(data, "delta");
    return false;
  }
  if (type == "response.completed" || type == "response.done" || type == "response.incomplete") {
    return reply_end(data);
  }
  if (type == "error" || type == "response.failed") return std::unexpected(event_failure(data));
  // An event of an unknown type still fails the reply when it carries an error that is not null;
  // without one it is passed over.
  if (auto e = member(data, "error"); e && !e->is_null()) return std::unexpected(event_failure(data));
  return false;
}

StreamedReply CodexReader::take_reply() {
  StreamedReply out = std::move(reply_);
  // A moved-from reply has no promised state, so it is set afresh. The open entries go too, as
  // their positions refer to the content just handed out.
  reply_ = StreamedReply{};
  open_.clear();
  return out;
}

}  // namespace velmoran::agent::proxy
