/*
 * Checks the event stream by writing each event as a short string and comparing whole lists of
 * them. The string holds the event's own data and the source cut out by its range, so one
 * comparison covers order, content and positions. Further tests cover look-ahead, CRLF offsets and
 * the state of the last fence, and the last one checks that a ParsedText replays just what a fresh
 * stream over the same text gives.
 */
#include "ui/markdown/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::ui::markdown {
namespace {

// Short names for the expected strings. There is no default case, so the compiler can warn about a
// tag without a name; the "?" only serves values outside the enum.
const char* tag_name(Tag t) {
  switch (t) {
    case Tag::Paragraph: return "p";
    case Tag::Heading: return "h";
    case Tag::BlockQuote: return "quote";
    case Tag::CodeBlock: return "code";
    case Tag::HtmlBlock: return "html";
    case Tag::List: return "list";
    case Tag::Item: return "item";
    case Tag::Table: return "table";
    case Tag::TableHead: return "head";
    case Tag::TableRow: return "row";
    case Tag::TableCell: return "cell";
    case Tag::Emphasis: return "em";
    case Tag::Strong: return "strong";
    case Tag::Strikethrough: return "del";
    case Tag::Link: return "a";
    case Tag::Image: return "img";
  }
  return "?";
}

// One event as "<kind>[details] <source text>", the source cut from the
// text by the event's byte range, so a wrong range shows as wrong text.
std::string describe(const Event& e, std::string_view source) {
  std::string out;
  switch (e.kind) {
    case EventKind::Start:
    case EventKind::End:
      // Ends return here without their source, so the expected lists say nothing about the range
      // of an End.
      if (e.kind == EventKind::End) return "-" + std::string(tag_name(e.tag));
      out = "+" + std::string(tag_name(e.tag));
      if (e.tag == Tag::Heading) out += std::to_string(e.level);
      if (e.tag == Tag::List && e.start_number) out += "#" + std::to_string(*e.start_number);
      if (e.tag == Tag::CodeBlock) {
        // Rebuilds the opening fence from its parts: length 3, a backtick and the info string
        // "rust" give "(```rust)". This checks the character and the count as well as the text.
        out += e.fenced ? "(" + std::string(e.fence_length, e.fence_char) + std::string(e.text) + ")" : "(indented)";
      }
      if (e.tag == Tag::Link || e.tag == Tag::Image) {
        out += "(" + std::string(e.text) + (e.title.empty() ? "" : " \"" + std::string(e.title) + "\"") +
               (e.link_kind == LinkKind::Autolink ? " auto" : e.link_kind == LinkKind::Email ? " email" : "") + ")";
      }
      break;
    case EventKind::Text: out = "text(" + std::string(e.text) + ")"; break;
    case EventKind::Code: out = "code(" + std::string(e.text) + ")"; break;
    case EventKind::Html: out = "html(" + std::string(e.text) + ")"; break;
    case EventKind::InlineHtml: out = "ihtml(" + std::string(e.text) + ")"; break;
    case EventKind::SoftBreak: out = "soft"; break;
    case EventKind::HardBreak: out = "hard"; break;
    case EventKind::Rule: out = "rule"; break;
    case EventKind::TaskListMarker: out = e.checked ? "task(x)" : "task( )"; break;
  }
  // substr throws if a range starts past the end of the text, so such a range fails the test too.
  return out + " `" + std::string(source.substr(e.range.start, e.range.end - e.range.start)) + "`";
}

// Each event is turned into a string of its own while the stream is alive, so the result does not
// depend on the stream's views.
std::vector<std::string> events_of(std::string_view text) {
  EventStream stream(text);
  std::vector<std::string> out;
  while (auto e = stream.next()) out.push_back(describe(*e, text));
  return out;
}

// One input and its full list of events in order; the name is printed if they differ.
struct Case {
  const char* name;
  const char* text;
  std::vector<std::string> events;
};

TEST(MarkdownEvents, StreamsWithSourceRanges) {
  // \x60 is a backtick. Where a digit follows, the literal is split in two, since a hex escape
  // takes in every hex digit after it and "\x602" would be read as one character. In the expected
  // strings, the text of a code or HTML block shows the source of the whole block, while the text
  // of an inline node shows only its own.
  const Case cases[] = {
      {"adjacent text merges, emphasis nests",
       "a*b *c* [d](#x \"t\")",
       {"+p `a*b *c* [d](#x \"t\")`", "text(a*b ) `a*b `", "+em `*c*`", "text(c) `c`", "-em", "text( ) ` `",
        "+a(#x \"t\") `[d](#x \"t\")`", "text(d) `d`", "-a", "-p"}},
      {"strikethrough with one and two tildes",
       "~a~ ~~b~~",
       {"+p `~a~ ~~b~~`", "+del `~a~`", "text(a) `a`", "-del", "text( ) ` `", "+del `~~b~~`", "text(b) `b`", "-del",
        "-p"}},
      {"fences of three and four backticks, and an indented block",
       "```rust\nfn\n```\n\n````\n```\n````\n\n    x\n",
       {"+code(```rust) `\x60\x60\x60rust\nfn\n\x60\x60\x60`", "text(fn\n) `\x60\x60\x60rust\nfn\n\x60\x60\x60`", "-code",
        "+code(````) `\x60\x60\x60\x60\n\x60\x60\x60\n\x60\x60\x60\x60`", "text(```\n) `\x60\x60\x60\x60\n\x60\x60\x60\n\x60\x60\x60\x60`",
        "-code", "+code(indented) `x`", "text(x\n) `x`", "-code"}},
      {"a tight task list has no paragraphs; its markers come first",
       "- [x] done\n- [ ] todo\n",
       {"+list `- [x] done\n- [ ] todo`", "+item `- [x] done`", "task(x) `[x]`", "text(done) `done`", "-item",
        "+item `- [ ] todo`", "task( ) `[ ]`", "text(todo) `todo`", "-item", "-list"}},
      {"a loose ordered list keeps its paragraphs and start number",
       "7. a\n\n8. b\n",
       {"+list#7 `7. a\n\n8. b`", "+item `7. a\n`", "+p `a`", "text(a) `a`", "-p", "-item", "+item `8. b`", "+p `b`",
        "text(b) `b`", "-p", "-item", "-list"}},
      {"a table: header cells directly, then rows",
       "| a | b |\n|---|---|\n| 1 | `2` |\n",
       {"+table `| a | b |\n|---|---|\n| 1 | \x60" "2\x60 |`", "+head `| a | b |`", "+cell ` a `", "text(a) `a`", "-cell",
        "+cell ` b `", "text(b) `b`", "-cell", "-head", "+row `| 1 | \x60" "2\x60 |`", "+cell ` 1 `", "text(1) `1`", "-cell",
        "+cell ` \x60" "2\x60 `", "code(2) `\x60" "2\x60`", "-cell", "-row", "-table"}},
      {"an HTML block and inline HTML pass through, script tags too",
       "<div>\n<script>x</script>\n</div>\n\na<b>c</b>",
       {"+html `<div>\n<script>x</script>\n</div>`", "html(<div>\n<script>x</script>\n</div>\n) `<div>\n<script>x</script>\n</div>`",
        "-html", "+p `a<b>c</b>`", "text(a) `a`", "ihtml(<b>) `<b>`", "text(c) `c`", "ihtml(</b>) `</b>`", "-p"}},
      {"soft and hard breaks",
       "a\nb  \nc\\\nd",
       {"+p `a\nb  \nc\\\nd`", "text(a) `a`", "soft `\n`", "text(b) `b  `", "hard `\n`", "text(c) `c`", "hard `\\\n`",
        "text(d) `d`", "-p"}},
      {"images keep their source range; bare URLs are not links",
       "see ![alt *x*](blob:ab \"t\") http://x.y <https://a.b> <me@x.y>",
       {"+p `see ![alt *x*](blob:ab \"t\") http://x.y <https://a.b> <me@x.y>`", "text(see ) `see `",
        "+img(blob:ab \"t\") `![alt *x*](blob:ab \"t\")`", "text(alt ) `alt `", "+em `*x*`", "text(x) `x`", "-em",
        "-img", "text( http://x.y ) ` http://x.y `", "+a(https://a.b auto) `<https://a.b>`",
        "text(https://a.b) `https://a.b`", "-a", "text( ) ` `", "+a(mailto:me@x.y email) `<me@x.y>`",
        "text(me@x.y) `me@x.y`", "-a", "-p"}},
      {"headings, quotes and rules",
       "##### five\n> q\n\n---\n",
       {"+h5 `##### five`", "text(five) `five`", "-h", "+quote `> q`", "+p `q`", "text(q) `q`", "-p", "-quote",
        "rule `---`"}},
      {"an empty text has no events", "", {}},
  };
  for (const auto& c : cases) {
    // EXPECT, not ASSERT, so one wrong case does not hide the ones after it.
    EXPECT_EQ(events_of(c.text), c.events) << c.name;
  }
}

TEST(MarkdownEvents, PeekLeavesTheEventInPlace) {
  EventStream stream("a\n\nb");
  ASSERT_NE(stream.peek(), nullptr);
  // The second peek must still see the first event: peeking twice does not advance.
  EXPECT_EQ(stream.peek()->kind, EventKind::Start);
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag, Tag::Paragraph);
  // Peek and then next must give the same text, which shows that next() takes the parked event and
  // does not read past it.
  EXPECT_EQ(stream.peek()->text, "a");
  EXPECT_EQ(stream.next()->text, "a");
  std::size_t rest = 0;
  while (stream.next()) ++rest;
  EXPECT_EQ(rest, 4u);  // -p +p text -p
  // At the end, peek gives null even after next() has already returned nothing.
  EXPECT_EQ(stream.peek(), nullptr);
}

TEST(MarkdownEvents, RangesCountCrlfLineEndings) {
  const std::string text = "a\r\n\r\n**b**\r\n";
  EventStream stream(text);
  std::vector<std::string> seen;
  while (auto e = stream.next()) {
    // An End covers the same node as its Start, so only the other events are collected: paragraph
    // and text, then paragraph, strong and text.
    if (e->kind != EventKind::End) seen.push_back(std::string(stream.source(e->range)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "**b**", "**b**", "b"}));
}

TEST(MarkdownEvents, LastFenceOpenOrClosed) {
  // index is the expected place among the fenced blocks, empty if there are none; open is read
  // only when index is set.
  struct FenceCase {
    const char* text;
    std::optional<std::size_t> index;
    bool open;
  } cases[] = {
      {"no code", std::nullopt, false},
      {"```visual\n<p>x</p>\n```\n", 0, false},
      {"```visual\n<p>x</p>", 0, true},
      {"```visual", 0, true},
      {"```a\n```\n\n````visual\nx\n```", 1, true},   // the closing fence is shorter
      {"```visual\nx\n``` y", 0, true},              // more than the fence on its line
      {"```visual\nx\n  ````", 0, false},            // indented and longer: closed
      {"> ```visual\n> x\n> ```\n", 0, false},       // inside a block quote
      {"~~~visual\nx\n~~~\n\ntext after", 0, false},
      {"    indented\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto last = last_fence(c.text);
    // Has to stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(last.has_value(), c.index.has_value()) << c.text;
    if (!last) continue;
    EXPECT_EQ(last->index, *c.index) << c.text;
    EXPECT_EQ(last->open, c.open) << c.text;
  }
}

// Compares a replay with a fresh parse of the same text. The inputs include merged text, a table,
// a task item, open fences and an empty text.
TEST(MarkdownEvents, AParsedTextReplaysTheStreamsEventsAndFence) {
  const char* texts[] = {
      "plain *em* and `code`\n\nsecond *par*agraph with [a link](u \"t\")",
      "| a | b |\n|---|--:|\n| 1 | 2 |\n",
      "- [x] done\n- two\n\n> quoted\n",
      "```visual\n<p>x</p>",
      "```a\n```\n\n````visual\nx\n```",
      "",
  };
  for (const char* text : texts) {
    // Adds the input to any failure message in this round of the loop.
    SCOPED_TRACE(text);
    const ParsedText parsed(text);
    EventStream replay(parsed);
    std::vector<std::string> replayed;
    // Peeking works as on a stream.
    while (replay.peek()) replayed.push_back(describe(*replay.next(), text));
    // The ranges are offsets, so they can be cut from the literal here although the replayed
    // events point into the copy held by parsed.
    EXPECT_EQ(replayed, events_of(text));
    const auto fence = last_fence(text);
    // Both must agree on whether a fence exists before either is read.
    ASSERT_EQ(parsed.fence().has_value(), fence.has_value());
    if (fence) {
      EXPECT_EQ(parsed.fence()->index, fence->index);
      EXPECT_EQ(parsed.fence()->open, fence->open);
    }
  }
}

}  // namespace
}  // namespace velmoran::ui::markdown
