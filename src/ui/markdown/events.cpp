/*
 * Parses a whole text with cmark-gfm, then walks the tree one iterator step at a time and turns
 * each step into zero or more events in a small queue. next() takes from that queue, joins
 * neighbouring Text events and hands out the result, while peek() parks one result for the
 * following next(). Events hold views into the parser's tree or into merged_, so the stream has to
 * stay alive while they are used. A stream over a ParsedText has no parser and reads the stored
 * events instead. The fence functions run on either kind of stream.
 */
#include "ui/markdown/events.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace velmoran::ui::markdown {

LineStarts::LineStarts(std::string_view text) : size_(text.size()) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The CR of a CRLF is passed over and its LF starts the line, so a pair counts once: "a\r\nb"
    // gives starts 0 and 3.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      starts_.push_back(i + 1);
    }
  }
}

std::size_t LineStarts::offset(int line, int column) const {
  if (line < 1) return 0;
  if (std::size_t(line) > starts_.size()) return size_;
  // Signed, since column 0 on the first line gives -1, which the clamp turns into 0.
  const long long at = (long long)starts_[std::size_t(line) - 1] + column - 1;
  return std::size_t(std::clamp<long long>(at, 0, (long long)size_));
}

namespace {

// The caller owns the parser. Extensions must be registered before they can be found by name, and
// once per process is enough; one that is not found is left out.
cmark_parser* new_parser() {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // CommonMark's defaults: no smart punctuation, no footnotes, strikethrough
  // with one tilde as well as two.
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  return parser;
}

// A string_view must not be built from a null pointer, so null becomes an empty view.
std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }

bool type_is(cmark_node* node, const char* name) { return std::strcmp(cmark_node_get_type_string(node), name) == 0; }

// Tightness belongs to the list, two levels above the paragraph. A paragraph in a block quote
// inside an item has the quote as its parent, so it does not count as tight.
bool in_tight_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

}  // namespace

// What the parser side needs between calls of advance_node(). The marker fields are here because
// an item and its paragraph arrive in separate steps.
struct EventStream::Raw {
  cmark_parser* parser = nullptr;
  cmark_node* document = nullptr;
  cmark_iter* iter = nullptr;
  bool done = false;
  bool marker_pending = false;  // a task item's marker waits for its paragraph
  ByteRange marker_range;
  bool marker_checked = false;

  ~Raw() {
    if (iter) cmark_iter_free(iter);
    if (document) cmark_node_free(document);
    if (parser) cmark_parser_free(parser);
  }
};

// The tree stays in raw_ after parsing, because event texts, link targets and code literals are
// views into its nodes.
EventStream::EventStream(std::string_view text) : text_(text), lines_(text), raw_(std::make_unique<Raw>()) {
  raw_->parser = new_parser();
  cmark_parser_feed(raw_->parser, text.data(), text.size());
  raw_->document = cmark_parser_finish(raw_->parser);
  raw_->iter = cmark_iter_new(raw_->document);
}

// raw_ stays null here, so fill(), pull() and advance_node() must not run; next() returns from its
// replay branch before it reaches them. The parsed text must outlive this stream.
EventStream::EventStream(const ParsedText& parsed)
    : text_(parsed.text()), lines_(std::string_view()), replay_(&parsed.events()) {}

// Defined here because Raw is only complete in this file, and unique_ptr needs the full type to
// delete it.
EventStream::~EventStream() = default;

// Takes one iterator step. It may queue nothing (the document, a tight item's paragraph) or
// several events: a leaf block is visited only on entry, so its Start, content and End are queued
// together.
void EventStream::advance_node() {
  const cmark_event_type ev = cmark_iter_next(raw_->iter);
  if (ev == CMARK_EVENT_DONE) {
    raw_->done = true;
    return;
  }
  cmark_node* node = cmark_iter_get_node(raw_->iter);
  const bool enter = ev == CMARK_EVENT_ENTER;

  auto range_of = [&](cmark_node* n) -> std::optional<ByteRange> {
    const int line = cmark_node_get_start_line(n);
    if (line == 0) return std::nullopt;
    const std::size_t start = lines_.offset(line, cmark_node_get_start_column(n));
    // The parser's end column is inclusive and ranges are half-open, hence the + 1.
    const std::size_t end = lines_.offset(cmark_node_get_end_line(n), cmark_node_get_end_column(n) + 1);
    return ByteRange{start, std::max(start, end)};
  };
  // Breaks carry no position: they span the gap between their neighbours.
  auto range = [&](cmark_node* n) {
    // For "a\nb" the first text ends at 1 and the second starts at 2, so the break gets {1, 2}.
    // With no previous sibling the gap starts where the parent does; with no next one it is empty.
    if (auto r = range_of(n)) return *r;
    std::size_t start = 0;
    if (cmark_node* prev = cmark_node_previous(n); prev && range_of(prev)) start = range_of(prev)->end;
    else if (cmark_node* parent = cmark_node_parent(n); parent && range_of(parent)) start = range_of(parent)->start;
    std::size_t end = start;
    if (cmark_node* next = cmark_node_next(n); next && range_of(next)) end = std::max(start, range_of(next)->start);
    return ByteRange{start, end};
  };
  // The returned reference points into queue_ and is good only until the next event is added.
  auto push = [&](EventKind kind, Tag tag = Tag::Paragraph) -> Event& {
    Event& e = queue_.emplace_back();
    e.kind = kind;
    e.tag = tag;
    e.range = range(node);
    return e;
  };
  auto block = [&](Tag tag) -> Event& { return push(enter ? EventKind::Start : EventKind::End, tag); };
  auto leaf = [&](EventKind kind) { push(kind).text = view(cmark_node_get_literal(node)); };
  auto flush_marker = [&] {
    if (!raw_->marker_pending) return;
    raw_->marker_pending = false;
    Event& m = queue_.emplace_back();
    m.kind = EventKind::TaskListMarker;
    m.range = raw_->marker_range;
    m.checked = raw_->marker_checked;
  };

  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT: return;
    case CMARK_NODE_BLOCK_QUOTE: block(Tag::BlockQuote); return;
    case CMARK_NODE_LIST: {
      Event& e = block(Tag::List);
      // Set on Start and End alike, as block() serves both. Bullet lists leave it empty.
      if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) e.start_number = std::uint64_t(cmark_node_get_list_start(node));
      return;
    }
    case CMARK_NODE_ITEM: {
      block(Tag::Item);
      if (!enter || !type_is(node, "tasklist")) return;
      const ByteRange r = range(node);
      // In "- [x] done" the item starts at 0 and the bracket is at 2, so the marker gets {2, 5}.
      // If no bracket fits inside the item, the range is empty at the item's start.
      const std::size_t open = text_.find('[', r.start);
      raw_->marker_pending = true;
      raw_->marker_checked = cmark_gfm_extensions_get_tasklist_item_checked(node);
      raw_->marker_range = open != std::string_view::npos && open + 3 <= r.end ? ByteRange{open, open + 3} : ByteRange{r.start, r.start};
      cmark_node* first = cmark_node_first_child(node);
      // With a paragraph first, the marker waits so that it lands after a loose item's paragraph
      // Start. With any other first child, or none, no paragraph would come to release it in time,
      // so it goes out now.
      if (!first || cmark_node_get_type(first) != CMARK_NODE_PARAGRAPH) flush_marker();
      return;
    }
    case CMARK_NODE_PARAGRAPH:
      // The test gives the same answer on entry and exit, so Start and End are dropped as a pair.
      // The marker is flushed either way.
      if (!in_tight_item(node)) block(Tag::Paragraph);
      if (enter) flush_marker();
      return;
    case CMARK_NODE_HEADING: block(Tag::Heading).level = std::uint8_t(cmark_node_get_heading_level(node)); return;
    case CMARK_NODE_CODE_BLOCK: {
      int length = 0, offset = 0;
      char character = 0;
      const bool fenced = cmark_node_get_fenced(node, &length, &offset, &character) != 0;
      Event start;
      start.kind = EventKind::Start;
      start.tag = Tag::CodeBlock;
      start.range = range(node);
      start.fenced = fenced;
      if (fenced) {
        start.text = view(cmark_node_get_fence_info(node));
        start.fence_char = character;
        start.fence_length = std::uint32_t(std::max(0, length));
      }
      queue_.push_back(start);
      // An empty block gets no Text event, only Start and End. The text's range is that of the
      // whole block, fences included.
      if (auto literal = view(cmark_node_get_literal(node)); !literal.empty()) {
        Event& t = queue_.emplace_back();
        t.kind = EventKind::Text;
        t.text = literal;
        t.range = start.range;
      }
      // A copy of the Start, so the End carries the fence details and info string too.
      Event end = start;
      end.kind = EventKind::End;
      queue_.push_back(end);
      return;
    }
    case CMARK_NODE_HTML_BLOCK: {
      // Kept as a local, not a reference into queue_, because the pushes below may move the
      // queue's storage.
      Event start;
      start.kind = EventKind::Start;
      start.tag = Tag::HtmlBlock;
      start.range = range(node);
      queue_.push_back(start);
      Event& html = queue_.emplace_back();
      html.kind = EventKind::Html;
      html.text = view(cmark_node_get_literal(node));
      html.range = start.range;
      Event end = start;
      end.kind = EventKind::End;
      queue_.push_back(end);
      return;
    }
    case CMARK_NODE_THEMATIC_BREAK: push(EventKind::Rule); return;
    case CMARK_NODE_TEXT: leaf(EventKind::Text); return;
    case CMARK_NODE_CODE: {
      // The parser's range holds only the content: widen it over the
      // backtick strings (and the one space each may pad with).
      leaf(EventKind::Code);
      // In "a `b` c" the parser gives {3, 4}, and widening makes it {2, 5}.
      ByteRange& r = queue_.back().range;
      auto widen_left = [&](std::size_t at) {
        std::size_t s = at;
        while (s > 0 && text_[s - 1] == '`') --s;
        return s;
      };
      auto widen_right = [&](std::size_t at) {
        std::size_t e = at;
        while (e < text_.size() && text_[e] == '`') ++e;
        return e;
      };
      std::size_t start = widen_left(r.start), end = widen_right(r.end);
      // Steps over a space only if no backtick touches the content on that side.
      if (start == r.start && r.start > 0 && text_[r.start - 1] == ' ') start = widen_left(r.start - 1);
      if (end == r.end && r.end < text_.size() && text_[r.end] == ' ') end = widen_right(r.end + 1);
      // Both sides must have grown; otherwise the parser's range is kept.
      if (start < r.start && end > r.end) r = {start, end};
      return;
    }
    case CMARK_NODE_HTML_INLINE: leaf(EventKind::InlineHtml); return;
    case CMARK_NODE_SOFTBREAK: push(EventKind::SoftBreak); return;
    case CMARK_NODE_LINEBREAK: push(EventKind::HardBreak); return;
    case CMARK_NODE_EMPH: block(Tag::Emphasis); return;
    case CMARK_NODE_STRONG: block(Tag::Strong); return;
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE: {
      const bool image = cmark_node_get_type(node) == CMARK_NODE_IMAGE;
      Event& e = block(image ? Tag::Image : Tag::Link);
      e.text = view(cmark_node_get_url(node));
      e.title = view(cmark_node_get_title(node));
      if (!image && e.range.start < text_.size() && text_[e.range.start] == '<') {
        e.link_kind = e.text.starts_with("mailto:") ? LinkKind::Email : LinkKind::Autolink;
      }
      return;
    }
    default: break;
  }
  // The extensions' nodes, known by name.
  if (type_is(node, "table")) block(Tag::Table);
  else if (type_is(node, "table_header")) block(Tag::TableHead);
  else if (type_is(node, "table_row")) block(cmark_gfm_extensions_get_table_row_is_header(node) ? Tag::TableHead : Tag::TableRow);
  else if (type_is(node, "table_cell")) block(Tag::TableCell);
  else if (type_is(node, "strikethrough")) block(Tag::Strikethrough);
}

// Clears the queue only once everything in it is consumed, and loops because a step may queue
// nothing. False means the iterator has reached the end.
bool EventStream::fill() {
  if (queue_head_ == queue_.size()) {
    queue_.clear();  // keeps its room: no allocation per event
    queue_head_ = 0;
    while (queue_.empty() && !raw_->done) advance_node();
  }
  return queue_head_ < queue_.size();
}

std::optional<Event> EventStream::pull() {
  if (!fill()) return std::nullopt;
  return queue_[queue_head_++];
}

// Hands out a peeked event first. Replayed events were merged when they were first read, so they
// are returned as stored.
std::optional<Event> EventStream::next() {
  if (replay_) {
    if (peeked_) {
      std::optional<Event> e = std::move(peeked_);
      // Moving from an optional leaves it engaged; without the reset the same event would come out
      // again.
      peeked_.reset();
      return e;
    }
    if (replayed_ == replay_->size()) return std::nullopt;
    return (*replay_)[replayed_++];
  }
  if (peeked_) {
    std::optional<Event> e = std::move(peeked_);
    peeked_.reset();
    return e;
  }
  std::optional<Event> e = pull();
  if (!e || e->kind != EventKind::Text) return e;
  // A string is made only when a second Text follows, so a lone text stays a view into the tree.
  // merged_ is a deque because adding to it does not move the strings that earlier events point
  // to.
  std::string* joined = nullptr;
  while (fill() && queue_[queue_head_].kind == EventKind::Text) {
    // Must be used up before the next fill(), which may clear the queue.
    const Event& more = queue_[queue_head_++];
    if (!joined) joined = &merged_.emplace_back(e->text);
    joined->append(more.text);
    e->range.end = std::max(e->range.end, more.range.end);
  }
  // Set after the loop, as each append may move the string's buffer.
  if (joined) e->text = *joined;
  return e;
}

// The pointer is valid until the following next(), which empties peeked_. Repeated calls return
// the same event.
const Event* EventStream::peek() {
  if (!peeked_) peeked_ = next();
  return peeked_ ? &*peeked_ : nullptr;
}

namespace {

// Reads the stream to its end. Indented code blocks are neither counted nor remembered.
std::optional<LastFence> fence_of(EventStream& events) {
  std::optional<Event> last;
  std::size_t count = 0;
  while (auto e = events.next()) {
    if (e->kind == EventKind::Start && e->tag == Tag::CodeBlock && e->fenced) {
      ++count;
      last = *e;
    }
  }
  if (!last) return std::nullopt;
  LastFence result{count - 1, false};
  std::string_view source = events.source(last->range);
  while (!source.empty() && std::isspace((unsigned char)source.back())) source.remove_suffix(1);
  if (source.empty()) return result;
  const std::size_t line_break = source.find_last_of("\r\n");
  if (line_break == std::string_view::npos) {
    result.open = true;  // only the opening fence so far
    return result;
  }
  // The closing fence: at least as long as the opening one, of its
  // character only, after any indentation and block-quote markers.
  std::string_view closing = source.substr(line_break + 1);
  while (!closing.empty() && (closing.front() == ' ' || closing.front() == '\t' || closing.front() == '>')) {
    closing.remove_prefix(1);
  }
  // With an opening fence of four backticks, a last line of three is too short, so the block is
  // open. "``` y" is long enough but holds other characters, so it is open as well.
  const char c = last->fence_char;
  result.open = closing.size() < last->fence_length ||
                !std::all_of(closing.begin(), closing.end(), [c](char x) { return x == c; });
  return result;
}

}  // namespace

std::optional<LastFence> last_fence(std::string_view text) {
  EventStream events(text);
  return fence_of(events);
}

// The stream reads text_, not the argument, so ranges and views refer to the copy kept here.
// events_ must be complete before the replay, which reads it to find the fence without a second
// parse.
ParsedText::ParsedText(std::string_view text) : text_(text), stream_(std::make_unique<EventStream>(text_)) {
  while (auto e = stream_->next()) events_.push_back(*e);
  EventStream replay(*this);
  fence_ = fence_of(replay);
}

}  // namespace velmoran::ui::markdown
