/*
 * Turns a thread's stored entries into the rows a transcript shows, one entry at a time through
 * add_transcript_entry. The last row may be an open run that collects thinking, calls, notices and
 * steering messages as steps; it ends when a reply comes without calls or with an error, or at a
 * compaction. Tool results are matched back to their calls inside that run, so entries must arrive
 * in their stored order. The model also remembers the last request, from which it notes costly
 * cache misses. The remaining functions work on texts: image references, quoted questions, answers
 * and messages not yet confirmed.
 */
#include "desktop/shell/transcript.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop/markdown/message_text.hpp"

namespace velmoran::desktop::thread {

using shell::format_count;
using shell::format_duration;

namespace {

using protocol::Entry;

// add_tool_result knows a started sub-agent by this opening of the result text and reads the
// thread id behind it, so it must match the tool's wording exactly.
constexpr std::string_view kSpawnedPrefix = "Spawned sub-agent thread ";
// In milliseconds, so five minutes. From this gap on, a cache miss note names the idle time.
constexpr std::int64_t kIdleNote = 300000;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The digits of an image number, one leading "+" allowed; none when they
// are no number or do not fit in 32 bits.
std::optional<std::uint32_t> image_number(std::string_view digits) {
  // from_chars accepts no plus sign, so it is taken off first. "+7" gives 7 and "++7" fails the
  // digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t n = 0;
  // Reports an overflow through ec, so 4294967296 gives no number instead of a wrapped one.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// A text block's named images as blob links, the rest kept as written.
std::string with_blob_links(const protocol::Block::Text& block) {
  if (block.blobs.empty()) return block.text;
  return markdown::resolve_image_refs(block.text, {block.blobs.begin(), block.blobs.end()});
}

std::vector<std::string> image_blobs(const std::vector<protocol::Block>& content) {
  std::vector<std::string> out;
  for (const auto& b : content) {
    if (const auto* image = std::get_if<protocol::Block::Image>(&b)) out.push_back(image->blob);
  }
  return out;
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The carriage return goes only when a line feed followed it: "a\r\nb" gives "a", while a lone
  // "a\r" stays whole.
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  return line;
}

// Adds a step to the open run, or the row when no run is open; only the one
// added is made, so its texts are copied once.
template <class MakeStep, class MakeRow>
void step_or_row(TranscriptModel& model, MakeStep make_step, MakeRow make_row) {
  // Exactly one of the two callables runs, which is why callers may move the same string in both.
  if (row::Run* run = open_run(model)) {
    run->steps.push_back(make_step());
  } else {
    push_transcript_row(model, make_row());
  }
}

// Room for `more` steps; grows by doubling so a long run is not copied at every reply.
void make_room(row::Run& run, std::size_t more) {
  if (more == 0) return;
  const std::size_t needed = run.steps.size() + more;
  // With 10 steps in a capacity of 10, asking for 3 more reserves 20, not 13.
  if (needed > run.steps.capacity()) run.steps.reserve(std::max(needed, 2 * run.steps.capacity()));
}

// The shared copy of a name; a thread names few models, the latest most often.
RunName run_name(TranscriptModel& model, std::string_view name) {
  // Runs share the string itself, so they stay valid when the list of names grows. Effort names go
  // through the same list.
  for (auto it = model.run_names.rbegin(); it != model.run_names.rend(); ++it) {
    if (**it == name) return *it;
  }
  return model.run_names.emplace_back(std::make_shared<const std::string>(name));
}

// Compares a reply's token usage with the request before it and returns a note when much of the
// earlier prompt was billed again instead of read from the cache. It updates the model even when
// it returns nothing, so it must see every reply once and in order.
std::optional<std::string> cache_note(TranscriptModel& model, const protocol::Assistant& a, std::int64_t at) {
  const auto& u = a.usage;
  // The price per cached token is learned from any reply that read the cache. A later full miss
  // reads nothing and needs this remembered price for its estimate.
  if (u.cache_read > 0) model.cache_read_price[a.model] = u.cost.cache_read / static_cast<double>(u.cache_read);
  const std::uint64_t prompt = u.input + u.cache_write + u.cache_read;
  const std::int64_t started = at - a.duration_ms;
  const bool caches = u.cache_read + u.cache_write > 0;
  // A reply that reports no prompt tokens leaves the last request as it was.
  if (prompt == 0) return std::nullopt;
  // Kept in place: a new record per reply would allocate its model name each time.
  const auto remember = [&](bool cache_used) {
    if (!model.last_request) model.last_request.emplace();
    LastRequest& r = *model.last_request;
    r.model = a.model;
    r.prompt_tokens = prompt;
    r.started_at = started;
    r.cache_used = cache_used;
  };
  if (!model.last_request) {
    remember(caches);
    return std::nullopt;
  }
  // The old values are copied out first, because remember overwrites the record in place.
  const bool switched = a.model != model.last_request->model;
  const std::uint64_t last_prompt = model.last_request->prompt_tokens;
  const std::int64_t last_started = model.last_request->started_at;
  const bool last_used = model.last_request->cache_used;
  // Neither request touched the cache, so nothing could be missed.
  if (!caches && !last_used) {
    remember(false);
    return std::nullopt;
  }
  // What both prompts could have shared, less what was read from the cache. After a prompt of
  // 50,000 tokens, one of 52,000 that reads 10,000 gives 40,000. Signed, because a read larger
  // than the earlier prompt makes it negative.
  const std::int64_t rebilled =
      static_cast<std::int64_t>(std::min(last_prompt, prompt)) - static_cast<std::int64_t>(u.cache_read);
  // True whenever this line is reached, so once a request used the cache the flag stays set until
  // a compaction resets the record.
  remember(caches || last_used);
  if (rebilled < 1025) return std::nullopt;
  const std::uint64_t full_tokens = u.input + u.cache_write;
  // The average price of the tokens not read from the cache, with a guard against dividing by
  // zero.
  const double full_price =
      full_tokens == 0 ? 0 : (u.cost.input + u.cost.cache_write) / static_cast<double>(full_tokens);
  const auto price = model.cache_read_price.find(a.model);
  const double cached_price = price == model.cache_read_price.end() ? 0 : price->second;
  // Only the price difference counts as extra, and never less than 0. At 0.000003 full and
  // 0.0000003 cached, 40,000 tokens make 0.108, shown as "(~$0.11)". Without a remembered cached
  // price the full price counts.
  const double extra = static_cast<double>(rebilled) * std::max(full_price - cached_price, 0.0);
  // Stamps out of order would give a negative gap, which counts as none.
  const std::int64_t idle = std::max<std::int64_t>(started - last_started, 0);
  // Either measure is enough for a note: 15,000 tokens at an extra 0.12 are reported, and so are
  // 25,000 at 0.02.
  if (rebilled < 20000 && extra < 0.1) return std::nullopt;
  // A model switch takes precedence over the idle time. A gap of 420,000 ms reads "7m idle".
  std::string label = switched ? "cache miss after model switch"
                      : idle < kIdleNote
                          ? "cache miss"
                          : "cache miss after " + std::to_string(std::llround(static_cast<double>(idle) / 60000.0)) +
                                "m idle";
  std::string cost;
  // Smaller amounts are left out, which also covers replies that carry no costs.
  if (extra >= 0.01) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " (~$%.2f)", extra);
    cost = buf;
  }
  return label + ": " + format_count(static_cast<std::uint64_t>(rebilled)) + " tokens re-billed" + cost;
}

// Adds one reply: thinking and calls go into the open run, and the texts become steps too when the
// reply has calls, or one reply row when it has none.
void add_assistant(TranscriptModel& model, const protocol::Assistant& a, std::int64_t at) {
  // Runs before anything can end the function, so a failed reply still updates the last request.
  std::optional<std::string> note = cache_note(model, a, at);
  if (!open_run(model)) {
    std::int64_t started = at - a.duration_ms;
    // The run's time starts at the user's message, looking past notices in between. Any other row,
    // or a message without a time, leaves the reply's own start.
    for (auto it = model.rows.rbegin(); it != model.rows.rend(); ++it) {
      if (std::holds_alternative<row::Notice>(*it) || std::holds_alternative<row::ChildNotice>(*it)) continue;
      if (const auto* user = std::get_if<row::UserMessage>(&*it); user && user->at > 0) started = user->at;
      break;
    }
    push_transcript_row(model, row::Run{std::nullopt, {}, nullptr, nullptr, started});
  }
  // Points into model.rows, so it must not be used once a row is pushed or popped below.
  row::Run& run = *open_run(model);
  // Each reply overwrites these, so a run shows the model and effort of its latest one.
  run.model = run_name(model, a.model);
  run.effort = a.effort ? run_name(model, *a.effort) : nullptr;
  const bool has_calls =
      std::ranges::any_of(a.content, [](const auto& b) { return std::holds_alternative<protocol::Block::ToolCall>(b); });
  // The reply's texts, joined by line feeds; a reply with calls makes them steps instead.
  std::string kept;
  bool any_kept = false;
  // Mirrors the conditions of the loop below. It only sizes the reservation, but should be changed
  // together with the loop.
  const auto makes_step = [&](const protocol::Block& b) {
    if (const auto* th = std::get_if<protocol::Block::Thinking>(&b)) return th->redacted || !th->text.empty();
    return has_calls && !std::holds_alternative<protocol::Block::Image>(b);
  };
  make_room(run, static_cast<std::size_t>(std::ranges::count_if(a.content, makes_step)) + (note ? 1 : 0));
  for (const auto& block : a.content) {
    if (const auto* t = std::get_if<protocol::Block::Text>(&block)) {
      if (has_calls) {
        std::string text = with_blob_links(*t);
        auto blobs = blob_links(text);
        run.steps.push_back(step::Text{std::move(text), std::move(blobs)});
      } else if (any_kept) {
        kept += '\n';
        kept += with_blob_links(*t);
      } else {
        kept = with_blob_links(*t);
        any_kept = true;
      }
    } else if (const auto* th = std::get_if<protocol::Block::Thinking>(&block)) {
      // Redacted thinking leaves a visible mark, while empty thinking makes no step.
      if (th->redacted) {
        run.steps.push_back(step::Thinking{"(redacted)"});
      } else if (!th->text.empty()) {
        run.steps.push_back(step::Thinking{th->text});
      }
    } else if (const auto* call = std::get_if<protocol::Block::ToolCall>(&block)) {
      ToolCallStep s = tool_call_step(call->id, call->name, call->input);
      // A first estimate; add_tool_result corrects it when the result brings a duration.
      s.started_at = at;
      run.steps.push_back(std::move(s));
    }
  }
  std::optional<std::string> error = a.error;
  // The reply's own error text wins, and the stop reason only fills in when there is none.
  if (!error && a.stop == protocol::Stop::error) error = "the request failed";
  if (!error && a.stop == protocol::Stop::aborted) error = "aborted";
  // A failed reply drops the cache note, as its error row tells what matters.
  if (!error && note) run.steps.push_back(step::CacheNote{std::move(*note)});
  // Calls still wait for their results, so the run stays open. An error ends it even with calls
  // pending.
  if (has_calls && !error) return;
  run.ended_at = at;
  // A plain answer without thinking leaves an empty run, which is removed so that only the reply
  // shows. The entry id goes with the row to keep both lists the same length, and the revision
  // changes as it does for a push.
  if (run.steps.empty()) {
    model.rows.pop_back();
    model.row_entry_ids.pop_back();
    model.revision = next_transcript_revision();
  }
  if (any_kept) {
    auto blobs = blob_links(kept);
    push_transcript_row(model, row::Reply{std::move(kept), std::move(blobs)});
  }
  // Text that came before the failure keeps its own row above the error.
  if (error) push_transcript_row(model, row::Error{std::move(*error)});
}

// Returns false when no run is open or none of its steps has the call's id; the result then leaves
// no trace in the rows.
bool add_tool_result(TranscriptModel& model, const protocol::ToolResult& r, std::int64_t at) {
  row::Run* run = open_run(model);
  if (!run) return false;
  // Searched from the end, so if an id occurs twice the newest call gets the result.
  for (auto it = run->steps.rbegin(); it != run->steps.rend(); ++it) {
    ToolCallStep* call = tool_call(*it);
    if (!call || call->id != r.call_id) continue;
    call->ended_at = at;
    // Without a duration of at least 1 ms the call keeps the time of its reply as its start.
    if (r.duration_ms >= 1) call->started_at = at - r.duration_ms;
    call->result = ToolResultText{protocol::content_text(r.content), image_blobs(r.content), r.is_error};
    if (call->spawn_name && !r.is_error && call->result->text.starts_with(kSpawnedPrefix)) {
      std::string_view rest = std::string_view(call->result->text).substr(kSpawnedPrefix.size());
      // The id runs up to the first full stop: "Spawned sub-agent thread t9. Ready" gives "t9".
      // Without a full stop the whole rest is taken.
      std::string id(rest.substr(0, rest.find('.')));
      std::string text = "sub-agent \"" + *call->spawn_name + "\" started";
      // Adding a step may move the others and end the iterator, so the id and text are own strings
      // by now and the function returns right after.
      run->steps.push_back(step::SubAgent{std::move(id), std::move(text)});
    }
    return true;
  }
  return false;
}

void add_notice(TranscriptModel& model, const protocol::Notice& notice) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, protocol::Notice::Job>) {
          // job_failed reads the exit code back out of this text, so the " · exit " part and the
          // separator after the code must stay the same in both places.
          std::string text = "job " + std::string(first_line(n.command)) + " · exit " + std::to_string(n.exit_code) +
                             " · " + format_duration(n.duration_ms);
          step_or_row(model, [&] { return step::Notice{std::move(text)}; }, [&] { return row::Notice{std::move(text)}; });
        } else if constexpr (std::is_same_v<N, protocol::Notice::Child>) {
          std::string text = "sub-agent \"" + n.name + "\" " +
                             (n.asking ? "is asking the user" : n.failed ? "stopped without a reply" : "finished");
          step_or_row(model, [&] { return step::SubAgent{n.thread_id, std::move(text)}; },
                      [&] { return row::ChildNotice{n.thread_id, std::move(text)}; });
        } else if constexpr (std::is_same_v<N, protocol::Notice::Answer>) {
          std::string text;
          // No answer list at all means the questions were dismissed. An empty list still prints
          // each question with "no answer".
          if (!n.answers) {
            text = "Dismissed the questions.";
          } else {
            const auto texts = answer_texts(n.questions, *n.answers);
            for (std::size_t i = 0; i < texts.size(); ++i) text += (i ? "\n\n" : "") + texts[i];
          }
          // Inside a run the answer is a steering step. Outside it becomes a user message with
          // time 0, which stamp_answer then replaces.
          step_or_row(model, [&] { return step::Steer{std::move(text), {}, std::nullopt}; },
                      [&] { return row::UserMessage{std::move(text), {}, 0}; });
        } else {
          step_or_row(model, [&] { return step::Notice{n.text}; }, [&] { return row::Notice{n.text}; });
        }
      },
      static_cast<const protocol::Notice::variant&>(notice));
}

// An answer row outside a run keeps the entry's time.
void stamp_answer(TranscriptModel& model, const Entry& entry, std::size_t rows_before) {
  // An unchanged row count means the answer went into the open run as a step, so the last row is
  // no new message. The time matters later, since add_assistant starts the next run from it.
  if (model.rows.size() == rows_before) return;
  if (auto* user = std::get_if<row::UserMessage>(&model.rows.back())) user->at = entry.at;
}

}  // namespace

const ToolCallStep* tool_call(const RunStep& step) {
  const auto* box = std::get_if<velmoran::Boxed<ToolCallStep>>(&step);
  // Null for other kinds of steps and for an empty box, so callers need only one test.
  return box && *box ? &**box : nullptr;
}

ToolCallStep* tool_call(RunStep& step) {
  auto* box = std::get_if<velmoran::Boxed<ToolCallStep>>(&step);
  return box && *box ? &**box : nullptr;
}

// Only the last row can be an open run, so pushing any row after it closes it to further steps.
// The pointer leads into model.rows and ends with the next push.
row::Run* open_run(TranscriptModel& model) {
  if (model.rows.empty()) return nullptr;
  auto* run = std::get_if<row::Run>(&model.rows.back());
  return run && !run->ended_at ? run : nullptr;
}

std::uint64_t next_transcript_revision() {
  // One counter for the whole process, so two models never share a revision. Relaxed order is
  // enough, as only distinct numbers are needed. The first is 1.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Rows and entry ids grow together here, so the same index fits both. Push rows only through this
// function, or the two lists drift apart.
std::size_t push_transcript_row(TranscriptModel& model, TranscriptRow row) {
  model.rows.push_back(std::move(row));
  model.row_entry_ids.push_back(model.current_entry_id);
  model.revision = next_transcript_revision();
  return model.rows.size() - 1;
}

// Returns false when the entry added nothing to show: a Store entry, or a tool result without a
// matching call.
bool add_transcript_entry(TranscriptModel& model, const Entry& entry) {
  // Set before the visit, because push_transcript_row stamps each new row with it.
  model.current_entry_id = entry.id;
  return std::visit(
      [&](const auto& body) -> bool {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, protocol::Body::User>) {
          std::string text = protocol::content_text(body.content);
          auto blobs = image_blobs(body.content);
          step_or_row(model, [&] { return step::Steer{std::move(text), std::move(blobs), std::nullopt}; },
                      [&] { return row::UserMessage{std::move(text), std::move(blobs), entry.at}; });
        } else if constexpr (std::is_same_v<B, protocol::Assistant>) {
          add_assistant(model, body, entry.at);
        } else if constexpr (std::is_same_v<B, protocol::ToolResult>) {
          return add_tool_result(model, body, entry.at);
        } else if constexpr (std::is_same_v<B, protocol::Notice>) {
          // Taken before the notice is added, so stamp_answer can tell a new row from a step.
          const std::size_t before = model.rows.size();
          add_notice(model, body);
          if (std::holds_alternative<protocol::Notice::Answer>(body)) stamp_answer(model, entry, before);
        } else if constexpr (std::is_same_v<B, protocol::Body::Compaction>) {
          if (row::Run* run = open_run(model)) run->ended_at = entry.at;
          // The prompt is expected to shrink after a compaction, so comparing across it would
          // report a false cache miss. A failed compaction keeps the record.
          model.last_request.reset();
          push_transcript_row(model, row::Compacted{});
        } else if constexpr (std::is_same_v<B, protocol::Body::CompactionFailed>) {
          if (row::Run* run = open_run(model)) run->ended_at = entry.at;
          push_transcript_row(model, row::Error{body.error});
        } else if constexpr (std::is_same_v<B, protocol::Body::Store>) {
          return false;
        } else {
          push_transcript_row(model, row::Notice{"an entry this version of velmoran doesn't know"});
        }
        return true;
      },
      static_cast<const protocol::Body::variant&>(entry.body));
}

// Replays the entries from the start up to, but not including, the given one. If no entry has that
// id, the result is the whole transcript.
TranscriptModel transcript_before_entry(const std::vector<Entry>& entries, std::string_view id) {
  TranscriptModel model;
  for (const auto& e : entries) {
    if (e.id == id) break;
    add_transcript_entry(model, e);
  }
  return model;
}

// Gathers what a call shows before its result: a one-line summary, the full input as lines, a
// timeout and, for a spawn, the sub-agent's name.
ToolCallStep tool_call_step(std::string id, std::string name, const boost::json::value& input) {
  ToolCallStep s;
  s.id = std::move(id);
  s.name = std::move(name);
  const boost::json::value* source = &input;
  if (s.name == "ask_user") {
    boost::system::error_code ec;
    // The question tool's input holds a list, so the summary comes from its first question. With
    // an error code passed in, a missing path gives null instead of an exception.
    source = input.find_pointer("/questions/0", ec);
  }
  if (source && source->is_object()) {
    for (const auto& member : source->as_object()) {
      if (!member.value().is_string()) continue;
      const std::string_view whole = member.value().as_string();
      // The first line, then at most 120 characters of it. The ellipsis also marks dropped lines,
      // so "ls\npwd" reads "ls…".
      const std::string_view cut = text::first_chars(first_line(whole), 120);
      constexpr std::string_view kEllipsis = "…";
      const bool shortened = cut.size() < whole.size();
      s.summary.reserve(cut.size() + (shortened ? kEllipsis.size() : 0));
      s.summary = cut;
      if (shortened) s.summary += kEllipsis;
      // Only the first member holding a string makes the summary.
      break;
    }
  }
  if (input.is_object()) {
    // One "key: value" line a member; strings as written, other values as JSON.
    std::string& lines = s.input_text;
    std::size_t size = 0;
    for (const auto& member : input.as_object()) {
      // An estimate for the reservation: 3 covers ": " and the line feed, and 8 stands in for
      // values that are no strings.
      size += member.key().size() + 3 + (member.value().is_string() ? member.value().get_string().size() : 8);
    }
    lines.reserve(size);
    for (const auto& member : input.as_object()) {
      const auto& value = member.value();
      if (value.is_null()) continue;
      if (!lines.empty()) lines += '\n';
      lines += member.key();
      lines += ": ";
      // The serialized text lives until the end of this statement, long enough for the view to be
      // appended.
      lines += value.is_string() ? std::string_view(value.get_string()) : std::string_view(json::serialize(value));
    }
    if (const auto* t = input.as_object().if_contains("timeout"); t && t->is_number()) s.timeout = t->to_number<double>();
    if (s.name == "velmoran") {
      if (const auto* action = input.as_object().if_contains("action"); action && action->is_string() &&
                                                                         action->as_string() == "spawn") {
        // Marks the call as a spawn, and add_tool_result looks for a started sub-agent only when
        // it is set.
        s.spawn_name = spawn_name(input);
      }
    }
  }
  return s;
}

std::string spawn_name(const boost::json::value& input) {
  if (input.is_object()) {
    // A name that is a string is taken as it stands, even when empty. "untitled" serves only a
    // missing name or one of another type.
    if (const auto* name = input.as_object().if_contains("name"); name && name->is_string()) {
      return std::string(name->as_string());
    }
  }
  return "untitled";
}

std::vector<std::string> blob_links(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kLink = "](blob:";
  for (std::size_t at = text.find(kLink); at != std::string_view::npos; at = text.find(kLink, at + 1)) {
    const std::size_t from = at + kLink.size();
    std::size_t end = from;
    while (end < text.size() && is_hex(text[end])) ++end;
    // Exactly 64 hex digits count; 63 or 65 give no id. Repeated links are kept, in text order.
    if (end - from == 64) out.emplace_back(text.substr(from, 64));
  }
  return out;
}

std::vector<std::string> transcript_blob_ids(const std::vector<TranscriptRow>& rows, const ExpandedSteps& expanded,
                                             std::size_t from) {
  std::vector<std::string> out;
  const auto add = [&](const std::vector<std::string>& ids) { out.insert(out.end(), ids.begin(), ids.end()); };
  for (std::size_t r = from; r < rows.size(); ++r) {
    if (const auto* user = std::get_if<row::UserMessage>(&rows[r])) {
      add(user->blob_ids);
    } else if (const auto* reply = std::get_if<row::Reply>(&rows[r])) {
      add(reply->blob_ids);
    } else if (const auto* run = std::get_if<row::Run>(&rows[r])) {
      for (std::size_t s = 0; s < run->steps.size(); ++s) {
        if (const auto* steer = std::get_if<step::Steer>(&run->steps[s])) {
          add(steer->blob_ids);
        } else if (const auto* t = std::get_if<step::Text>(&run->steps[s])) {
          add(t->blob_ids);
        } else if (const auto* call = tool_call(run->steps[s])) {
          // The images of a tool result are listed only while that step is expanded. The key is
          // the row and step position, so expanded must belong to these same rows.
          if (call->result && expanded.contains({r, s})) add(call->result->blob_ids);
        }
      }
    }
  }
  return out;
}

// Cuts a trailing block of image references off a message. "Look\n\n[image-1]: a\n[image-2]: b"
// gives the body "Look" and the numbers 1 and 2. It examines paragraphs from the end backwards and
// returns the whole text without numbers when it finds no such block.
ImageReferences split_image_references(std::string_view text) {
  std::size_t end = text.size();
  while (true) {
    // Keeps end - 2 from wrapping around, since the sizes are unsigned.
    if (end < 2) return {text, {}};
    const std::size_t blank = text.rfind("\n\n", end - 2);
    if (blank == std::string_view::npos) return {text, {}};
    std::string_view tail = text.substr(blank + 2, end - blank - 2);
    std::vector<std::string_view> lines;
    while (!tail.empty()) {
      const std::size_t nl = tail.find('\n');
      std::string_view line = tail.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      tail = nl == std::string_view::npos ? std::string_view{} : tail.substr(nl + 1);
    }
    std::vector<std::uint32_t> numbers;
    bool block = !lines.empty();
    for (std::string_view line : lines) {
      const std::size_t close = line.find("]: ");
      std::optional<std::uint32_t> n;
      // The opening "[image-" takes 7 characters, so the digits lie between 7 and the bracket. The
      // test on close keeps the length from going below zero.
      if (line.size() > 6 && line.starts_with("[image-") && close != std::string_view::npos && close >= 7) {
        n = image_number(line.substr(7, close - 7));
      }
      if (!n) {
        // One line that is no reference disqualifies the whole paragraph.
        block = false;
        break;
      }
      numbers.push_back(*n);
    }
    if (block) return {text.substr(0, blank), std::move(numbers)};
    // A paragraph that is empty, or whose lines all begin with "[Image", is stepped over and the
    // search goes on before it. "Hi\n\n[image-3]: x\n\n[Image: y]" still gives "Hi" and 3, and
    // both paragraphs leave the body.
    const bool legacy =
        lines.empty() || std::ranges::all_of(lines, [](std::string_view l) { return l.size() >= 6 && l.starts_with("[Image"); });
    if (!legacy) return {text, {}};
    end = blank;
  }
}

std::vector<std::uint32_t> inline_image_numbers(std::string_view text) {
  // The set sorts the numbers and drops repeats: "[image-2] [image-1] [image-2]" gives 1 and 2.
  std::set<std::uint32_t> found;
  constexpr std::string_view kOpen = "[image-";
  std::size_t at = text.find(kOpen);
  while (at != std::string_view::npos) {
    std::size_t i = at + kOpen.size();
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Without a closing bracket the search goes on right behind the opening, so a complete
    // reference further along is still found.
    std::size_t next = digits;
    if (i > digits && i < text.size() && text[i] == ']') {
      if (auto n = image_number(text.substr(digits, i - digits))) found.insert(*n);
      next = i + 1;
    }
    at = text.find(kOpen, next);
  }
  return {found.begin(), found.end()};
}

std::vector<std::string> answer_texts(const std::vector<protocol::Question>& questions,
                                      const std::vector<std::vector<std::string>>& answers) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const std::string bold = "**" + questions[i].text + "**";
    // Fewer answers than questions are allowed and read as no answer, while answers beyond the
    // questions are ignored. The backslash before the line feed is a Markdown hard break, and
    // several answers become a list instead.
    if (i >= answers.size() || answers[i].empty()) {
      out.push_back(bold + "\\\n_no answer_");
    } else if (answers[i].size() == 1) {
      out.push_back(bold + "\\\n" + answers[i][0]);
    } else {
      std::string text = bold + "\n";
      for (std::size_t k = 0; k < answers[i].size(); ++k) text += (k ? "\n- " : "- ") + answers[i][k];
      out.push_back(std::move(text));
    }
  }
  return out;
}

// Prefixes each line as a Markdown quote after trimming its end: "a \n\nb" gives "> a", ">" and ">
// b". The bare ">" keeps an empty line inside the same quote.
std::vector<std::string> quote_lines(std::string_view text) {
  std::vector<std::string> out;
  // A line feed ends a line: none after the last one, none for an empty text.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (std::size_t n = text::trailing_white_space(line)) line.remove_suffix(n);
    out.push_back(line.empty() ? ">" : "> " + std::string(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

ComposedAnswers compose_answers(const std::vector<protocol::Question>& questions,
                                const std::vector<std::vector<std::string>>& answers) {
  ComposedAnswers out;
  std::optional<std::size_t> cursor;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i > 0) out.text += "\n\n";
    out.text += fmt::format("{}", fmt::join(quote_lines(questions[i].text), "\n"));
    out.text += "\n\n";
    std::string joined;
    if (i < answers.size()) {
      for (std::size_t k = 0; k < answers[i].size(); ++k) joined += (k ? ", " : "") + answers[i][k];
    }
    if (joined.empty()) {
      // The cursor goes to the first question left open. For "A?" unanswered and "B?" answered
      // that is byte 6, right behind "> A?" and its blank line. With every question answered it
      // goes to the end.
      if (!cursor) cursor = out.text.size();
    } else {
      out.text += joined;
    }
  }
  out.cursor = cursor.value_or(out.text.size());
  return out;
}

void confirm_pending_message(std::vector<PendingMessage>& pending, std::string_view entry_text) {
  auto prompt = std::ranges::find(pending, PendingMessage::Prompt, &PendingMessage::kind);
  // A pending prompt is taken first, whatever its text. Other messages are matched by text only
  // when there is no prompt.
  if (prompt != pending.end()) {
    pending.erase(prompt);
    return;
  }
  const std::string_view body = split_image_references(entry_text).body;
  // Entries may carry image references that the pending text lacks, so only the body is compared.
  // One match is removed per entry, so two equal messages need two entries.
  auto same = std::ranges::find_if(pending, [&](const auto& p) { return !p.queued_id && p.text == body; });
  if (same != pending.end()) pending.erase(same);
}

void drop_queued_pending(std::vector<PendingMessage>& pending, const std::vector<std::string>& follow_ups) {
  std::erase_if(pending, [&](const PendingMessage& p) {
    // Everything but prompts is dropped outright; a prompt goes only when one of the follow-ups
    // has the same body.
    if (p.kind != PendingMessage::Prompt) return true;
    return std::ranges::any_of(follow_ups, [&](const std::string& f) { return split_image_references(f).body == p.text; });
  });
}

bool job_failed(std::string_view text) {
  constexpr std::string_view kExit = " · exit ";
  // Searched from the end, because the command itself may contain the same words. In "job make ·
  // exit 2 · …" the code is "2", so the job failed; a text without the marker counts as not
  // failed.
  const std::size_t at = text.rfind(kExit);
  if (at == std::string_view::npos) return false;
  std::string_view code = text.substr(at + kExit.size());
  code = code.substr(0, code.find(' '));
  return code != "0";
}

}  // namespace velmoran::desktop::thread
