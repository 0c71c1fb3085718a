#pragma once

// Markdown as a pull stream of enter/exit events over cmark-gfm: CommonMark
// with tables, strikethrough (one or two tildes) and task lists, nothing
// else (no autolinked bare URLs, no tag filter, no smart punctuation).
// Adjacent text is merged into one event, one event of look-ahead is
// there, and every event carries the byte range of its source.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::ui::markdown {

struct ByteRange {
  std::size_t start = 0, end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class Tag : std::uint8_t {
  Paragraph,  // not inside tight list items: their text stands in the item directly
  Heading,
  BlockQuote,
  CodeBlock,
  HtmlBlock,
  List,
  Item,
  Table,
  TableHead,  // the header row; its cells follow directly
  TableRow,
  TableCell,
  Emphasis,
  Strong,
  Strikethrough,
  Link,
  Image,
};

enum class EventKind : std::uint8_t {
  Start,
  End,
  Text,
  Code,        // inline code
  Html,        // the text of an HTML block
  InlineHtml,  // a tag or comment inside a paragraph
  SoftBreak,
  HardBreak,
  Rule,
  TaskListMarker,  // first in a task item's text
};

enum class LinkKind : std::uint8_t { Inline, Autolink, Email };

struct Event {
  EventKind kind = EventKind::Text;
  Tag tag = Tag::Paragraph;  // Start and End
  // Text, Code, Html and InlineHtml: their text. A code block: its info
  // string. A link or image: its destination.
  std::string_view text;
  std::string_view title;  // links and images
  ByteRange range;         // in the parsed text
  std::uint8_t level = 0;  // headings, 1 to 6
  bool fenced = false;     // code blocks
  char fence_char = 0;
  std::uint32_t fence_length = 0;
  std::optional<std::uint64_t> start_number;  // ordered lists
  LinkKind link_kind = LinkKind::Inline;
  bool checked = false;  // task-list markers
};

// Byte offsets of the starts of lines (after LF, CR or CRLF), to turn the
// parser's 1-based line and column into offsets.
class LineStarts {
 public:
  explicit LineStarts(std::string_view text);
  // The offset of a 1-based line and byte column, clamped to the text.
  [[nodiscard]] std::size_t offset(int line, int column) const;

 private:
  std::vector<std::size_t> starts_;
  std::size_t size_;
};

class ParsedText;

// The events of one text. The text must outlive the stream; the views in
// its events live as long as the stream. Over a parsed text it replays the
// events parsed once, which live as long as that text.
class EventStream {
 public:
  explicit EventStream(std::string_view text);
  explicit EventStream(const ParsedText& parsed);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event, consumed; none at the end.
  std::optional<Event> next();
  // The next event, left in place; null at the end.
  const Event* peek();
  [[nodiscard]] std::string_view source(ByteRange r) const { return text_.substr(r.start, r.end - r.start); }

 private:
  struct Raw;
  // Whether a translated event waits, translating the next node if none does.
  bool fill();
  // The next event before text merging.
  std::optional<Event> pull();
  void advance_node();

  std::string_view text_;
  LineStarts lines_;
  std::unique_ptr<Raw> raw_;
  std::vector<Event> queue_;          // translated, not yet merged, from queue_head_ on
  std::size_t queue_head_ = 0;
  std::optional<Event> peeked_;
  std::deque<std::string> merged_;    // text of merged events
  const std::vector<Event>* replay_ = nullptr;
  std::size_t replayed_ = 0;
};

// The state of a text's last fenced code block: its index among the fenced
// blocks in document order, and whether its closing fence is still to
// come (a reply still streaming in). None without fenced blocks.
struct LastFence {
  std::size_t index = 0;
  bool open = false;
};
std::optional<LastFence> last_fence(std::string_view text);

// A text parsed once, for a text drawn every frame while it stays the same
// (a reply still streaming in). It keeps its own copy of the text and is
// never moved: its events point into it.
class ParsedText {
 public:
  explicit ParsedText(std::string_view text);
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::vector<Event>& events() const { return events_; }
  [[nodiscard]] const std::optional<LastFence>& fence() const { return fence_; }

 private:
  std::string text_;
  std::unique_ptr<EventStream> stream_;  // holds the merged texts the events point to
  std::vector<Event> events_;
  std::optional<LastFence> fence_;
};

}  // namespace velmoran::ui::markdown
