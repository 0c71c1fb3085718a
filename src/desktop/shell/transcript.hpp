#pragma once

// A thread's log folded into what the transcript draws: everything the agent
// does from the first reply of a turn to the reply that ends it is one run
// row with its steps; user messages, replies, errors, compaction marks and
// notices outside a run are rows of their own. Entries are added in log
// order; adding touches only the last row.

#include <boost/json/value.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/boxed.hpp"
#include "desktop/shell/counts.hpp"
#include "desktop/shell/labels.hpp"
#include "protocol/entry.hpp"

namespace velmoran::desktop::thread {

// A message the desktop has sent or the host has queued, not logged yet.
struct PendingMessage {
  enum Kind : std::uint8_t { Prompt = 0, Steer = 1, FollowUp = 2 };
  std::string text;  // as typed, without the image reference block
  std::optional<std::string> queued_id;
  Kind kind = Prompt;
  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

struct ToolResultText {
  std::string text;
  std::vector<std::string> blob_ids;
  bool is_error = false;
};

struct ToolCallStep {
  std::optional<double> timeout;  // seconds
  std::optional<std::int64_t> started_at, ended_at;
  std::string id, name, summary, input_text;
  // Boxed: a sub-agent's name is rare, and each step is as large as the largest kind.
  velmoran::Boxed<std::string> spawn_name;
  std::optional<ToolResultText> result;
};

namespace step {
struct Thinking { std::string text; };
// Interim text of a reply that also calls tools; its blob links read at fold time.
struct Text { std::string text; std::vector<std::string> blob_ids; };
struct Steer {
  std::string text;
  std::vector<std::string> blob_ids;
  velmoran::Boxed<PendingMessage> queued;  // only the live run's queued steers
};
struct Notice { std::string text; };
struct CacheNote { std::string text; };
struct SubAgent { std::string thread_id, text; };
}  // namespace step

// A call is boxed: it is several times the size of any other step, and a
// long run's steps are mostly thinking and text.
using RunStep = std::variant<velmoran::Boxed<ToolCallStep>, step::Thinking, step::Text, step::Steer, step::Notice,
                             step::CacheNote, step::SubAgent>;

// The step's call, when it is one.
const ToolCallStep* tool_call(const RunStep& step);
ToolCallStep* tool_call(RunStep& step);

// A model's or an effort's name, one copy shared by every run that names it.
using RunName = std::shared_ptr<const std::string>;

namespace row {
struct Run {
  std::optional<std::int64_t> ended_at;  // none while open
  std::vector<RunStep> steps;
  RunName model, effort;  // none until a reply names them
  std::int64_t started_at = 0;
};
struct UserMessage {
  std::string text;
  std::vector<std::string> blob_ids;
  std::int64_t at = 0;
};
struct Reply { std::string text; std::vector<std::string> blob_ids; };
struct Error { std::string text; };
struct Compacted {};
struct Notice { std::string text; };
struct ChildNotice { std::string thread_id, text; };
}  // namespace row

using TranscriptRow = std::variant<row::Run, row::UserMessage, row::Reply, row::Error, row::Compacted, row::Notice,
                                   row::ChildNotice>;

// The previous model request that carried usage, for the cache note.
struct LastRequest {
  std::string model;
  std::uint64_t prompt_tokens = 0;
  std::int64_t started_at = 0;
  bool cache_used = false;
};

// The entry id of each row, packed in one buffer: a thread's ids are a
// little longer than a string holds inline, so each would be an allocation.
class RowEntryIds {
 public:
  class iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const RowEntryIds* ids, std::size_t at) : ids_(ids), at_(at) {}
    std::string_view operator*() const { return (*ids_)[at_]; }
    std::string_view operator[](difference_type n) const { return *(*this + n); }
    iterator& operator++() { return *this += 1; }
    iterator operator++(int) { return std::exchange(*this, *this + 1); }
    iterator& operator--() { return *this -= 1; }
    iterator operator--(int) { return std::exchange(*this, *this - 1); }
    iterator& operator+=(difference_type n) {
      at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
      return *this;
    }
    iterator& operator-=(difference_type n) { return *this += -n; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(iterator a, iterator b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(iterator a, iterator b) { return a.at_ == b.at_; }
    friend auto operator<=>(iterator a, iterator b) { return a.at_ <=> b.at_; }

   private:
    const RowEntryIds* ids_ = nullptr;
    std::size_t at_ = 0;
  };

  RowEntryIds() = default;
  RowEntryIds(std::initializer_list<std::string_view> ids) {
    for (auto id : ids) push_back(id);
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  [[nodiscard]] iterator begin() const { return {this, 0}; }
  [[nodiscard]] iterator end() const { return {this, size()}; }

  void reserve(std::size_t rows, std::size_t id_size) {
    ends_.reserve(rows);
    text_.reserve(rows * id_size);
  }
  void push_back(std::string_view id) {
    text_ += id;
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  void pop_back() {
    ends_.pop_back();
    text_.resize(ends_.empty() ? 0 : ends_.back());
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // one past each id in text_
};

// A number no model's rows have had before.
std::uint64_t next_transcript_revision();

struct TranscriptModel {
  std::vector<TranscriptRow> rows;
  // Taken anew whenever a row is added or removed: what is worked out from
  // the rows (the ruler's marks) is kept while it stays the same.
  std::uint64_t revision = next_transcript_revision();
  RowEntryIds row_entry_ids;  // the entry whose addition made each row
  std::string current_entry_id;
  std::optional<LastRequest> last_request;
  std::map<std::string, double> cache_read_price;  // dollars per cache-read token, by model
  std::vector<RunName> run_names;  // the names the runs share
};

// The run row that is still open: the last row when it is a run without an end.
row::Run* open_run(TranscriptModel& model);

// Folds one entry in; false only when nothing changed (a store entry, or a
// result for no open call).
bool add_transcript_entry(TranscriptModel& model, const protocol::Entry& entry);
std::size_t push_transcript_row(TranscriptModel& model, TranscriptRow row);
// The model of the entries before the first one with this id (all of them when none has it).
TranscriptModel transcript_before_entry(const std::vector<protocol::Entry>& entries, std::string_view id);

ToolCallStep tool_call_step(std::string id, std::string name, const boost::json::value& input);
std::string spawn_name(const boost::json::value& input);

// Pairs of (row index, step index) whose step is open in the step log.
using ExpandedSteps = std::set<std::pair<std::uint64_t, std::uint64_t>>;
// The blobs rows [from, end) show, in order, repeats kept: images of user
// messages and steers, blob links of text steps and replies, and results
// of expanded tool calls.
std::vector<std::string> transcript_blob_ids(const std::vector<TranscriptRow>& rows, const ExpandedSteps& expanded,
                                             std::size_t from = 0);
// Every "](blob:" link with exactly 64 hex digits, in order.
std::vector<std::string> blob_links(std::string_view text);

struct ImageReferences {
  std::string_view body;
  std::vector<std::uint32_t> numbers;
};
// The body of a message and the numbers of its trailing "[image-N]: " block.
ImageReferences split_image_references(std::string_view text);
// The distinct N of every "[image-N]" inside a text, ascending.
std::vector<std::uint32_t> inline_image_numbers(std::string_view text);

// One text per question: the bold question, then its answer(s).
std::vector<std::string> answer_texts(const std::vector<protocol::Question>& questions,
                                      const std::vector<std::vector<std::string>>& answers);
// Each line of a text behind "> ", white space trimmed from its end (a blank
// line is ">"); a final line feed starts no further line.
std::vector<std::string> quote_lines(std::string_view text);
struct ComposedAnswers {
  std::string text;
  std::size_t cursor = 0;  // byte offset
};
ComposedAnswers compose_answers(const std::vector<protocol::Question>& questions,
                                const std::vector<std::vector<std::string>>& answers);
void confirm_pending_message(std::vector<PendingMessage>& pending, std::string_view entry_text);
void drop_queued_pending(std::vector<PendingMessage>& pending, const std::vector<std::string>& follow_ups);

// Whether a job notice's text reports a failure: the exit code of its last
// " · exit N · " segment is not 0.
bool job_failed(std::string_view text);

}  // namespace velmoran::desktop::thread
