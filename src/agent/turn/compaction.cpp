/*
 * Replaces the older part of a thread's context with a summary written by a model. compact_context
 * drives it: plan_compaction picks the cut, compaction_transcript turns the entries before it into
 * text, one or two requests go out in sequence, and record_compaction appends the result. File
 * paths take a side road: they are stripped from the previous summary, joined with those of the
 * entries now being summarised, and written back after the model's text, so they do not depend on
 * the model repeating them. The plan points into the entry list, which must outlive it.
 */
#include "agent/turn/compaction.hpp"

#include <algorithm>
#include <cstring>
#include <cstdint>

#include "agent/turn/completion.hpp"
#include "agent/turn/model_input.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/xml.hpp"

namespace velmoran::agent::turn {

namespace asio = boost::asio;
using protocol::Block;
using protocol::Entry;

// The system text of both kinds of request. The header's extern declaration gives these constants
// external linkage, which a namespace-scope const would otherwise lack; the tests pin the length
// and digest of each.
const std::string_view kSummarizerSystem =
    "You are a context summarization assistant. Your task is to read a conversation between a user and an AI assistant, then produce a structured summary following the exact format specified.\n"
    "\n"
    "Do NOT continue the conversation. Do NOT respond to any questions in the conversation. ONLY output the structured summary.";

// Used when no earlier summary text is left to build on; otherwise kUpdatePrompt takes its place.
const std::string_view kNewSummaryPrompt =
    "The messages above are a conversation to summarize. Create a structured context checkpoint summary that another LLM will use to continue the work.\n"
    "\n"
    "Use this EXACT format:\n"
    "\n"
    "## Goal\n"
    "[What is the user trying to accomplish? Can be multiple items if the session covers different tasks.]\n"
    "\n"
    "## Constraints & Preferences\n"
    "- [Any constraints, preferences, or requirements mentioned by user]\n"
    "- [Or \"(none)\" if none were mentioned]\n"
    "\n"
    "## Progress\n"
    "### Done\n"
    "- [x] [Completed tasks/changes]\n"
    "\n"
    "### In Progress\n"
    "- [ ] [Current work]\n"
    "\n"
    "### Blocked\n"
    "- [Issues preventing progress, if any]\n"
    "\n"
    "## Key Decisions\n"
    "- **[Decision]**: [Brief rationale]\n"
    "\n"
    "## Next Steps\n"
    "1. [Ordered list of what should happen next]\n"
    "\n"
    "## Critical Context\n"
    "- [Any data, examples, or references needed to continue]\n"
    "- [Or \"(none)\" if not applicable]\n"
    "\n"
    "Keep each section concise. Preserve exact file paths, function names, and error messages.";

// Refers to the <previous-summary> tags by name, so it must agree with the tag compact_context
// wraps the old summary in.
const std::string_view kUpdatePrompt =
    "The messages above are NEW conversation messages to incorporate into the existing summary provided in <previous-summary> tags.\n"
    "\n"
    "Update the existing structured summary with new information. RULES:\n"
    "- PRESERVE all existing information from the previous summary\n"
    "- ADD new progress, decisions, and context from the new messages\n"
    "- UPDATE the Progress section: move items from \"In Progress\" to \"Done\" when completed\n"
    "- UPDATE \"Next Steps\" based on what was accomplished\n"
    "- PRESERVE exact file paths, function names, and error messages\n"
    "- If something is no longer relevant, you may remove it\n"
    "\n"
    "Use this EXACT format:\n"
    "\n"
    "## Goal\n"
    "[Preserve existing goals, add new ones if the task expanded]\n"
    "\n"
    "## Constraints & Preferences\n"
    "- [Preserve existing, add new ones discovered]\n"
    "\n"
    "## Progress\n"
    "### Done\n"
    "- [x] [Include previously done items AND newly completed items]\n"
    "\n"
    "### In Progress\n"
    "- [ ] [Current work - update based on progress]\n"
    "\n"
    "### Blocked\n"
    "- [Current blockers - remove if resolved]\n"
    "\n"
    "## Key Decisions\n"
    "- **[Decision]**: [Brief rationale] (preserve all previous, add new)\n"
    "\n"
    "## Next Steps\n"
    "1. [Update based on current state]\n"
    "\n"
    "## Critical Context\n"
    "- [Preserve important context, add new if needed]\n"
    "\n"
    "Keep each section concise. Preserve exact file paths, function names, and error messages.";

// For the opening part of a turn whose later part is kept word for word; its reply is appended to
// the history summary, not merged into it.
const std::string_view kTurnPrefixPrompt =
    "The messages above are earlier context from an ongoing conversation. Later messages are stored separately and do not need to be reconstructed.\n"
    "\n"
    "Create a concise checkpoint of the user's request and the progress shown above. This checkpoint will be placed before the later messages so the conversation can continue with the necessary context.\n"
    "\n"
    "## Original Request\n"
    "[What did the user ask for?]\n"
    "\n"
    "## Progress So Far\n"
    "- [Key decisions and work completed in these messages]\n"
    "\n"
    "## Context Needed to Continue\n"
    "- [Information from these messages needed to understand the later work]\n"
    "\n"
    "Only summarize information explicitly present above. Do not infer or recreate later messages.";

namespace {

// Counted in characters, not bytes: a cut result may take up to four times as many bytes.
constexpr std::size_t kToolResultChars = 2000;
// Both tags are written by format_file_lists and searched for by split_file_lists. Renaming one
// would leave the sections of summaries already recorded unrecognised, and their paths would stay
// in the text.
constexpr std::string_view kReadTag = "read-files";
constexpr std::string_view kModifiedTag = "modified-files";

bool is_tool_result(const Entry& e) { return std::holds_alternative<protocol::ToolResult>(e.body); }
// A notice opens a turn just as a user message does, so a split turn can start at either.
bool opens_turn(const Entry& e) {
  return std::holds_alternative<protocol::body::User>(e.body) || std::holds_alternative<protocol::Notice>(e.body);
}

// Gives for example read(path="a.cpp", limit=5). Keys are bare and values are JSON, so strings
// keep their quotes; input that is not an object gives empty parentheses.
std::string call_text(const protocol::Block::ToolCall& call) {
  std::string out = call.name + "(";
  if (const auto* args = call.input.if_object()) {
    bool first = true;
    for (const auto& [key, value] : *args) {
      if (!first) out += ", ";
      first = false;
      out.append(key.data(), key.size());
      out += '=';
      // The system's own number form: "0.5", never "5E-1".
      out += json::serialize(value);
    }
  }
  return out + ")";
}

// Opens the next piece with its label.
void add_label(std::string& out, std::string_view label) {
  // The separator goes before a piece, not after it, so the transcript neither starts nor ends
  // with one.
  if (!out.empty()) out += "\n\n";
  out += label;
}

// Continuation bytes have the form 10xxxxxx. The cast matters where char is signed.
bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How many characters of well-formed UTF-8 the bytes hold: those that are
// not continuation bytes, eight at a time.
std::size_t char_count(std::string_view text) {
  // Bit 7 of each byte. A continuation byte has bit 7 set and bit 6 clear; shifting left by one
  // brings bit 6 under bit 7, so 0xA9 is counted and 0xC3 is not.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t following = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    // A copy, because the text need not be aligned for a 64-bit read. The count does not depend on
    // byte order.
    std::memcpy(&x, text.data() + i, 8);
    // One bit per continuation byte at its lowest place, summed by a multiply
    // (the machine's population count is not assumed).
    const std::uint64_t ones = (x & ~(x << 1) & kHigh) >> 7;
    // The multiply gathers the sum of the eight 0-or-1 bytes in the top byte. It is 8 at most, so
    // no carry spills over.
    following += static_cast<std::size_t>((ones * 0x0101010101010101ULL) >> 56);
  }
  // The last seven bytes or fewer, one by one.
  for (; i < text.size(); ++i) following += continuation(text[i]) ? 1 : 0;
  return text.size() - following;
}

// The tool result's text, its first 2000 characters and a note of how many
// were left out. Log texts are well-formed UTF-8, so characters are counted
// by the bytes that start them.
void add_result_text(std::string& out, std::string_view text) {
  // No text has more characters than bytes, so a short one need not be counted; its byte length
  // then serves just for the comparison below.
  const std::size_t chars = text.size() <= kToolResultChars ? text.size() : char_count(text);
  if (chars <= kToolResultChars) {
    out += text;
    return;
  }
  // The first 2000 characters take 2000 bytes at least: those are counted
  // at once, then the cut steps on to where the 2001st character starts.
  std::size_t cut = kToolResultChars;
  std::size_t kept = char_count(text.substr(0, cut));
  // Runs on until 2000 characters have started and the last one is complete. With 2003 two-byte
  // characters, the first 2000 bytes hold 1000; the loop ends at byte 4000 and the note says 3
  // more. Stopping on the count alone would split the last character.
  while (cut < text.size() && (kept < kToolResultChars || continuation(text[cut]))) {
    if (!continuation(text[cut])) ++kept;
    ++cut;
  }
  out += text.substr(0, cut);
  out += "\n\n[... " + std::to_string(chars - kToolResultChars) + " more characters truncated]";
}

// The content's text: the one text block's own, else the blocks' joined.
template <class F>
void with_text(const std::vector<Block>& content, F&& use) {
  // A lone text block is viewed in place without a copy. Otherwise the view is onto a joined text
  // that lasts just for the call, so `use` must not keep it.
  if (content.size() == 1) {
    if (const auto* text = std::get_if<Block::Text>(&content[0])) return use(std::string_view(text->text));
  }
  use(std::string_view(protocol::content_text(content)));
}

// At least the transcript's length, so that it is written without moving.
std::size_t transcript_bound(const std::vector<const Entry*>& entries) {
  constexpr std::size_t kLabels = 64;
  std::size_t bytes = 0;
  for (const Entry* entry : entries) {
    const std::vector<Block>* content = nullptr;
    // Stays without effect for kinds other than tool results, whose text is not shortened.
    std::size_t limit = SIZE_MAX;
    if (const auto* user = std::get_if<protocol::body::User>(&entry->body)) content = &user->content;
    if (const auto* reply = std::get_if<protocol::Assistant>(&entry->body)) content = &reply->content;
    if (const auto* result = std::get_if<protocol::ToolResult>(&entry->body)) {
      content = &result->content;
      // A UTF-8 character takes at most four bytes, so this caps a result that will be cut however
      // long it is; the extra 64 are for its label and note.
      limit = kToolResultChars * 4 + kLabels;
    }
    if (const auto* notice = std::get_if<protocol::Notice>(&entry->body)) {
      bytes += std::visit([](const auto& kind) { return kind.text.size(); }, *notice);
    }
    std::size_t own = kLabels;
    if (content) own += content_chars(*content) + content->size();
    bytes += std::min(own, limit);
  }
  return bytes;
}

// The section of `tag` out of `text`, its lines added to `paths`.
void take_section(std::string& text, std::string_view tag, std::set<std::string>& paths) {
  const std::string open = "<" + std::string(tag) + ">\n";
  const std::string close = "\n</" + std::string(tag) + ">";
  // The last opening tag, because the lists are appended at the end: an earlier mention of the tag
  // in the prose is passed over.
  const auto start = text.rfind(open);
  if (start == std::string::npos) return;
  // An empty section's closing line feed is the opening tag's own.
  const auto end = text.find(close, start + open.size() - 1);
  // Without a closing tag nothing is changed, neither the text nor the paths.
  if (end == std::string::npos) return;
  const auto body_start = start + open.size();
  // For an empty section `end` is one less than `body_start`, as both tags share a line feed, and
  // the subtraction below would wrap around.
  if (end >= body_start) {
    std::string_view body(text.data() + body_start, end - body_start);
    for (std::size_t at = 0; at <= body.size();) {
      auto nl = body.find('\n', at);
      if (nl == std::string_view::npos) nl = body.size();
      std::string_view line = body.substr(at, nl - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) paths.emplace(line);
      at = nl + 1;
    }
  }
  // Takes out both tags with the lines between; the blank line in front remains for the caller to
  // trim.
  text.erase(start, end + close.size() - start);
}

void add_usage(protocol::Usage& total, const protocol::Usage& more) {
  total.input += more.input;
  total.output += more.output;
  total.cache_read += more.cache_read;
  total.cache_write += more.cache_write;
  total.cost.input += more.cost.input;
  total.cost.output += more.cost.output;
  total.cost.cache_read += more.cost.cache_read;
  total.cost.cache_write += more.cost.cache_write;
}

// The reference parameters must stay alive until the awaitable finishes; compact_context keeps
// them in its own frame. `total` grows only after a successful reply, so two requests add up to
// one usage figure.
asio::awaitable<Result<std::string>> summarize_text(const ModelAccess& access, const proxy::Model& model,
                                                    std::string text, async::Signal cancel,
                                                    const std::optional<std::string>& effort, protocol::Usage& total) {
  auto reply = co_await complete_text(access, model, std::string(kSummarizerSystem), std::move(text),
                                      std::move(cancel), effort);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  add_usage(total, reply->usage);
  co_return protocol::content_text(reply->content);
}

}  // namespace

std::optional<CompactionPlan> plan_compaction(const std::vector<Entry>& entries, std::uint64_t keep_recent) {
  // A compaction as the last entry means that nothing new has come in since.
  if (entries.empty() || std::holds_alternative<protocol::body::Compaction>(entries.back().body)) return std::nullopt;
  const ContextView view = context_view(entries);
  const auto& e = view.entries;
  const std::size_t n = e.size();
  if (n == 0) return std::nullopt;

  std::size_t i = 0;
  std::uint64_t sum = 0;
  // Walks back from the newest entry to the one that brings the sum up to `keep_recent`. Four
  // entries of 100 tokens and a limit of 200 give index 2. If the sum falls short, `i` stays 0 and
  // the whole context counts as recent.
  for (std::size_t k = n; k-- > 0;) {
    sum += entry_tokens(*e[k]);
    if (sum >= keep_recent) {
      i = k;
      break;
    }
  }
  // The kept part must not open with a tool result, whose call would then be gone into the
  // summary. So the cut first moves forward past results.
  std::size_t c = i;
  while (c < n && is_tool_result(*e[c])) ++c;
  // Nothing but results up to the end: go back over the whole run and one further, to the entry
  // before it. With results at 4 and 5 of six entries, the cut falls on 3.
  if (c == n) {
    c = i;
    while (c > 0 && is_tool_result(*e[c - 1])) --c;
    if (c == 0) return std::nullopt;
    --c;
  }

  CompactionPlan plan;
  std::size_t history_end = c;
  // A cut on an assistant entry may lie inside a turn. The nearest opener before it then starts
  // the prefix, and history ends there. If none is found, all entries before the cut stay in
  // history.
  if (std::holds_alternative<protocol::Assistant>(e[c]->body)) {
    for (std::size_t t = c; t-- > 0;) {
      if (opens_turn(*e[t])) {
        history_end = t;
        plan.turn_prefix.assign(e.begin() + static_cast<std::ptrdiff_t>(t), e.begin() + static_cast<std::ptrdiff_t>(c));
        break;
      }
    }
  }
  // Nothing lies before the cut. An empty history alone is no reason to stop, since a turn that
  // opened the context still has its prefix.
  if (plan.turn_prefix.empty() && history_end == 0) return std::nullopt;
  plan.history.assign(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(history_end));
  plan.first_kept = e[c]->id;
  plan.previous_summary = view.summary;
  // Measured on the full list passed in, not on the view.
  plan.tokens_before = context_tokens(entries);
  return plan;
}

std::string compaction_transcript(const std::vector<const Entry*>& entries) {
  std::string out;
  out.reserve(transcript_bound(entries));
  for (const Entry* entry : entries) {
    if (const auto* user = std::get_if<protocol::body::User>(&entry->body)) {
      add_label(out, "[User]: ");
      with_text(user->content, [&](std::string_view text) { out += text; });
    } else if (const auto* reply = std::get_if<protocol::Assistant>(&entry->body)) {
      with_text(reply->content, [&](std::string_view text) {
        // Empty replies and empty results leave no label, whereas an empty user message still gets
        // one.
        if (text.empty()) return;
        add_label(out, "[Assistant]: ");
        out += text;
      });
      // All calls of one reply share a label and are joined by "; ".
      bool first = true;
      for (const auto& block : reply->content) {
        const auto* call = std::get_if<protocol::Block::ToolCall>(&block);
        if (!call) continue;
        if (first) {
          add_label(out, "[Assistant tool calls]: ");
        } else {
          out += "; ";
        }
        first = false;
        out += call_text(*call);
      }
    } else if (const auto* result = std::get_if<protocol::ToolResult>(&entry->body)) {
      with_text(result->content, [&](std::string_view text) {
        if (text.empty()) return;
        add_label(out, "[Tool result]: ");
        add_result_text(out, text);
      });
    } else if (const auto* notice = std::get_if<protocol::Notice>(&entry->body)) {
      add_label(out, "[User]: ");
      out += std::visit([](const auto& kind) -> std::string_view { return kind.text; }, *notice);
    }
  }
  return out;
}

// Goes by what the agent asked for: a string `path` argument in a call to one of three tools. The
// call's result is not consulted.
void track_files(FileLists& lists, const Entry& entry) {
  const auto* reply = std::get_if<protocol::Assistant>(&entry.body);
  if (!reply) return;
  for (const auto& block : reply->content) {
    const auto* call = std::get_if<protocol::Block::ToolCall>(&block);
    const auto* args = call ? call->input.if_object() : nullptr;
    const auto* path = args ? args->if_contains("path") : nullptr;
    if (!path || !path->is_string()) continue;
    std::string value(path->get_string());
    // A name matches at most one of these two tests, so `value` is not used again once moved from.
    if (call->name == "read") lists.read.insert(std::move(value));
    if (call->name == "edit" || call->name == "write") lists.modified.insert(std::move(value));
  }
}

std::string format_file_lists(const FileLists& lists) {
  std::string out;
  const auto section = [&out](std::string_view tag, const auto& paths) {
    bool first = true;
    for (const std::string& path : paths) {
      out += first ? "\n\n<" + std::string(tag) + ">\n" : "\n";
      first = false;
      out += path;
    }
    // `first` is still true when there were no paths, so an empty list writes no tags at all.
    if (!first) out += "\n</" + std::string(tag) + ">";
  };
  std::vector<std::string> only_read;
  // Needs both ranges sorted alike, which the sets ensure. A file both read and changed is listed
  // as changed: read {a, b} and modified {b, c} give a, then b and c.
  std::ranges::set_difference(lists.read, lists.modified, std::back_inserter(only_read));
  section(kReadTag, only_read);
  section(kModifiedTag, lists.modified);
  return out;
}

std::pair<std::string, FileLists> split_file_lists(std::string_view summary) {
  std::pair<std::string, FileLists> out{std::string(summary), {}};
  take_section(out.first, kReadTag, out.second.read);
  take_section(out.first, kModifiedTag, out.second.modified);
  // The variable does not hide the namespace: a name before `::` is looked up without regard to
  // variables. Trimming removes the blank lines that stood before the sections, so they do not
  // pile up when the text is used again.
  auto& text = out.first;
  while (const auto n = text::trailing_white_space(text)) text.resize(text.size() - n);
  return out;
}

void record_compaction(session::Session& session, protocol::body::Compaction compaction) {
  // One lock covers both steps, and the order counts: the images to keep are read from the context
  // after the new entry has gone in.
  auto state = session.lock_state();
  session.push_entry(state, std::move(compaction));
  session.keep_cached_images(context_image_blobs(state->context));
}

asio::awaitable<bool> compact_context(session::Session& session, const proxy::Model& model,
                                      CompactionSettings settings, async::Signal cancel,
                                      std::optional<std::string> effort) {
  // Kept in the coroutine's frame across both awaits, because the plan's pointers lead into it.
  const auto entries = context_entries(session);
  const auto plan = plan_compaction(entries, settings.keep_recent);
  // Leaves before the start event, so that a start is not sent without its end.
  if (!plan) co_return false;
  session.emit_event(protocol::Event::CompactionStart{});

  // The lists are taken out before the old summary goes to the model and seed the sets that are
  // written back below.
  auto [previous, files] = plan->previous_summary ? split_file_lists(*plan->previous_summary)
                                                  : std::pair<std::string, FileLists>{};
  // Kept entries are not tracked yet; their calls are still in the context and get their turn when
  // they are summarised.
  for (const Entry* entry : plan->history) track_files(files, *entry);
  for (const Entry* entry : plan->turn_prefix) track_files(files, *entry);

  const ModelAccess access = model_access(session);
  protocol::Usage usage;
  const auto summarize = [&](std::string text) {
    return summarize_text(access, model, std::move(text), cancel, effort, usage);
  };

  // What stands if history is empty and just a split turn is summarised: the previous summary
  // unchanged, or this placeholder.
  Result<std::string> summary = previous.empty() ? std::string("No prior history.") : previous;
  if (!plan->history.empty()) {
    std::string request = text::tag_block("conversation", compaction_transcript(plan->history)) + "\n\n";
    if (previous.empty()) {
      request += kNewSummaryPrompt;
    } else {
      request += text::tag_block("previous-summary", previous) + "\n\n";
      request += kUpdatePrompt;
    }
    summary = co_await summarize(std::move(request));
  }
  // The second request waits for the first and is skipped if that failed.
  if (summary && !plan->turn_prefix.empty()) {
    std::string request = "# Conversation\n" + compaction_transcript(plan->turn_prefix) + "\n\n# Instructions\n";
    request += kTurnPrefixPrompt;
    auto prefix = co_await summarize(std::move(request));
    if (prefix) {
      *summary += "\n\n---\n\n**Turn Context (split turn):**\n\n" + *prefix;
    } else {
      // Gives up the finished history summary too: an entry without the prefix would lose the
      // start of the kept turn.
      summary = std::unexpected(std::move(prefix.error()));
    }
  }

  bool compacted = false;
  if (summary) {
    // The lists follow the model's text, where split_file_lists will look for them next time.
    // `usage` covers both requests.
    record_compaction(session,
                      {*summary + format_file_lists(files), plan->first_kept, plan->tokens_before, model.id, usage});
    compacted = true;
  } else if (!cancel.fired()) {
    // Written only if the run was not stopped. The signal is consulted on failure alone, so a
    // summary that did arrive is recorded.
    session.push_entry(protocol::body::CompactionFailed{"Compaction failed: " + summary.error().full()});
  }
  session.emit_event(protocol::Event::CompactionEnd{});
  co_return compacted;
}

}  // namespace velmoran::agent::turn
