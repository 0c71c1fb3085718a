/*
 * Turns a message's markdown events into a column of UI elements. Walk pulls events from one
 * forward stream and recurses into each container, and each block handler must consume its own
 * End, or the caller would take that End for its own. Inline content goes through a RunBuilder,
 * which gathers one flat text plus style, link and picture lists indexed by offsets into that
 * text; finish_runs then makes it selectable. The walk shares the caller's selection context,
 * whose running ordinal identifies each selectable text. For a text redrawn every frame, callbacks
 * on the column record where the blocks landed, and the next walk uses those places to replace
 * distant paragraphs and headings with spacers.
 */
#include "desktop/markdown/message_markdown.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"
#include "desktop/input/text_edit.hpp"
#include "desktop/markdown/message_text.hpp"
#include "desktop/perf/perf.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/text/wrapped_line.hpp"

namespace velmoran::desktop::markdown {
namespace {

namespace md = ui::markdown;
using md::Event;
using md::EventKind;
using md::Tag;
using ui::div;
using ui::rems;
using widgets::spx;

bool is_inline_tag(Tag tag) {
  return tag == Tag::Emphasis || tag == Tag::Strong || tag == Tag::Strikethrough || tag == Tag::Link ||
         tag == Tag::Image;
}
// Tells inline_run where to stop. An End is not a block start, so callers have to test for the
// enclosing End themselves.
bool is_block_start(const Event& e) { return e.kind == EventKind::Start && !is_inline_tag(e.tag); }

// Loops because one call may report just part of the trailing white space; a result of 0 ends it,
// which also covers the empty string.
std::string_view trim_end(std::string_view s) {
  while (std::size_t n = text::trailing_white_space(s)) s.remove_suffix(n);
  return s;
}

// The inline content of one paragraph, heading, cell or loose item text.
class RunBuilder {
 public:
  // Keeps references to both arguments, so the options and the theme must outlive the builder.
  RunBuilder(const MarkdownOptions& options, const widgets::Theme& theme) : options_(options), theme_(theme) {}

  // Feeds one event. Block tags fall through start() and end() without effect, so the text of
  // several blocks would run together with nothing between; callers split blocks beforehand.
  void push_inline_event(const Event& e) {
    switch (e.kind) {
      case EventKind::Start: start(e); break;
      case EventKind::End: end(e.tag); break;
      // Text inside a link is appended as it is: searching it for URLs or terms would lay a second
      // link range over the one already open.
      case EventKind::Text:
        if (link_depth_ > 0) append_run(e.text, false);
        else plain(e.text);
        break;
      case EventKind::Code: append_run(e.text, true); break;
      case EventKind::Html:
      case EventKind::InlineHtml: append_run(e.text, false); break;
      case EventKind::SoftBreak: append_run(" ", false); break;
      case EventKind::HardBreak: append_run("\n", false); break;
      case EventKind::TaskListMarker: append_run(e.checked ? "☑ " : "☐ ", false); break;
      case EventKind::Rule: break;
    }
  }

  // Moves the runs out, so it is called once, after the last event. A link still open at that
  // point leaves no link range, since ranges are written when links close.
  InlineRuns take() { return std::move(runs_); }

 private:
  void start(const Event& e) {
    switch (e.tag) {
      case Tag::Emphasis: ++italic_depth_; break;
      case Tag::Strong: ++bold_depth_; break;
      case Tag::Strikethrough: ++strike_depth_; break;
      case Tag::Image:
        // With an image callback, "blob:a1" records the id "a1", and append_run drops the
        // alternative text until the matching End. Without a callback the picture is handled as a
        // link whose visible text is its alternative text.
        if (options_.image && e.text.starts_with("blob:")) {
          runs_.blob_ids.emplace_back(e.text.substr(5));
          ++blob_image_depth_;
          break;
        }
        open_link(e);
        break;
      case Tag::Link: open_link(e); break;
      default: break;
    }
  }
  void open_link(const Event& e) {
    ++link_depth_;
    std::optional<std::string> target;
    // Empty, "#..." and email targets give no target. The entry is still pushed so that each close
    // pops its own open, and the text keeps the link colour and underline without a link range.
    if (!e.text.empty() && !e.text.starts_with('#') && e.link_kind != md::LinkKind::Email) target = std::string(e.text);
    link_stack_.emplace_back(runs_.text.size(), std::move(target));
  }
  void end(Tag tag) {
    // Stops at 0: the counters are unsigned, so an End without a Start would otherwise wrap to a
    // huge depth and style all the text that follows.
    const auto down = [](std::uint32_t& n) { n = n > 0 ? n - 1 : 0; };
    switch (tag) {
      case Tag::Emphasis: down(italic_depth_); break;
      case Tag::Strong: down(bold_depth_); break;
      case Tag::Strikethrough: down(strike_depth_); break;
      case Tag::Image:
        if (blob_image_depth_ > 0) {
          --blob_image_depth_;
          break;
        }
        close_link();
        break;
      case Tag::Link: close_link(); break;
      default: break;
    }
  }
  void close_link() {
    link_depth_ = link_depth_ > 0 ? link_depth_ - 1 : 0;
    if (link_stack_.empty()) return;
    auto [from, target] = std::move(link_stack_.back());
    link_stack_.pop_back();
    // A link that added no text, for example one around nothing but a blob picture, gets no range,
    // so ranges here are not empty.
    if (target && from < runs_.text.size()) runs_.links.push_back({from, runs_.text.size(), std::move(*target)});
  }

  // Plain text: its bare URLs and term links become links of their own.
  void plain(std::string_view t) {
    struct Found {
      std::size_t start, end;
      std::string target;
      bool term;
    };
    // Matches as half-open byte ranges of `t`. URLs go in first and then terms in the order of the
    // options, so on overlap a URL beats a term and an earlier term beats a later one.
    std::vector<Found> found;
    for (auto& u : find_bare_urls(t)) found.push_back({u.start, u.end, std::move(u.target), false});
    const std::size_t urls = found.size();
    for (const auto& term : options_.terms) {
      // An empty term would match everywhere and advance the search by 0, so the loop would not
      // end.
      if (term.term.empty()) continue;
      for (std::size_t at = t.find(term.term); at != std::string_view::npos; at = t.find(term.term, at + term.term.size())) {
        const std::size_t e = at + term.term.size();
        // Ranges that merely touch do not overlap: [4,6) and [6,8) are both kept. The cutting loop
        // below relies on there being no overlaps, because `f.start - c` is unsigned.
        const bool overlaps = std::ranges::any_of(found, [&](const Found& f) { return f.start < e && at < f.end; });
        if (!overlaps) found.push_back({at, e, term.target, true});
      }
    }
    // Terms were appended after the URLs and term by term, so the matches have to be put back in
    // text order before the text is cut. With no term found the list is left as the URL search
    // gave it.
    if (found.size() > urls) std::ranges::stable_sort(found, {}, &Found::start);
    // `c` is the end of what has been appended. For the term "ab" in "see ab and ab" the matches
    // are [4,6) and [11,13), so the pieces are "see ", "ab", " and ", "ab" and an empty rest,
    // which append_run ignores.
    std::size_t c = 0;
    for (auto& f : found) {
      append_run(t.substr(c, f.start - c), false);
      // Raising the depth for this one piece makes append_run style it as a link; `term_` leaves
      // out the underline, so terms show by colour alone.
      ++link_depth_;
      term_ = f.term;
      // Offsets in the links refer to the whole paragraph's text, not to `t`, which may be one of
      // several text events. Inside a blob picture nothing is appended, and the size check below
      // then drops the link.
      const std::size_t from = runs_.text.size();
      append_run(t.substr(f.start, f.end - f.start), false);
      --link_depth_;
      term_ = false;
      if (from < runs_.text.size()) runs_.links.push_back({from, runs_.text.size(), std::move(f.target)});
      c = f.end;
    }
    append_run(t.substr(c), false);
  }

  void append_run(std::string_view t, bool code) {
    // Every piece of text passes through here, so this one test hides all text inside a blob
    // picture.
    if (t.empty() || blob_image_depth_ > 0) return;
    const std::size_t from = runs_.text.size();
    runs_.text.append(t);
    ui::HighlightStyle style;
    bool styled = false;
    if (link_depth_ > 0) {
      style.color = theme_.accent_ink;
      if (!term_) style.underline = true;
      styled = true;
    }
    if (bold_depth_ > 0) style.weight = 600, styled = true;
    if (italic_depth_ > 0) style.italic = true, styled = true;
    if (strike_depth_ > 0) style.strikethrough = true, styled = true;
    // Code adds its background and font to whatever is already set, so code inside a bold link is
    // also bold and link coloured.
    if (code) {
      style.background = theme_.hover;
      style.font_family = options_.code_font;
      styled = true;
    }
    // Unstyled text leaves a gap between ranges. Two equal styles with plain text between them
    // therefore stay two ranges, since the earlier one does not end at `from`.
    if (!styled) return;
    // Neighbours of one style are one range.
    if (!runs_.runs.empty() && runs_.runs.back().end == from && same_style(runs_.runs.back().style, style)) {
      runs_.runs.back().end = runs_.text.size();
    } else {
      runs_.runs.push_back({from, runs_.text.size(), std::move(style)});
    }
  }
  static bool same_style(const ui::HighlightStyle& a, const ui::HighlightStyle& b) {
    return a.color == b.color && a.background == b.background && a.weight == b.weight && a.italic == b.italic &&
           a.font_family == b.font_family && a.underline == b.underline && a.strikethrough == b.strikethrough;
  }

  const MarkdownOptions& options_;
  const widgets::Theme& theme_;
  InlineRuns runs_;
  // One entry per open link: the text offset where it began and its target, if it has one. Nested
  // links close innermost first.
  std::vector<std::pair<std::size_t, std::optional<std::string>>> link_stack_;
  std::uint32_t bold_depth_ = 0, italic_depth_ = 0, strike_depth_ = 0, link_depth_ = 0, blob_image_depth_ = 0;
  bool term_ = false;
};

// Limits the bars and indents by the number of open quotes, not by block depth, so lists between
// the quotes do not count.
constexpr std::size_t kQuoteBars = 6;

class Walk {
 public:
  // Keeps references to the stream, selection and options for the whole walk, but copies the
  // theme.
  Walk(md::EventStream& events, input::SelectContext& selection, const MarkdownOptions& options,
       std::optional<md::LastFence> fence)
      : events_(events), selection_(selection), options_(options), theme_(widgets::current_theme()) {
    // Remembers the last fence just while it is unclosed, so a visual still being written shows as
    // code and not as a half-finished picture.
    if (options.visual && fence && fence->open) open_fence_ = fence->index;
  }

  // Blocks up to the End of the caller's block (consumed) or the stream's end.
  std::vector<ui::AnyElement> blocks(std::size_t depth) {
    std::vector<ui::AnyElement> out;
    // Places cover the top level alone; nested blocks are drawn or left out together with the
    // block that holds them.
    BlockPlaces* places = depth == 0 ? options_.places : nullptr;
    if (places) {
      places->drawing.clear();
      places->skipped = 0;
      // This frame draws the range that the last frame's bounds callback asked for. It is copied
      // because that callback will overwrite next_top and next_bottom while still comparing
      // against what was drawn.
      places->drawn_top = places->next_top;
      places->drawn_bottom = places->next_bottom;
    }
    while (auto next = events_.next()) {
      const Event e = *next;
      if (e.kind == EventKind::End) return out;
      if (places) {
        // Each pass of this loop adds exactly one element to `out` and one entry to `drawing`,
        // spacers included. The size of `out` is thus the block's index in the last frame's list,
        // and the layout callback can match children to entries by position.
        if (auto spacer = out_of_sight(*places, e, out.size())) {
          out.push_back(std::move(*spacer));
          continue;
        }
        const std::uint32_t ordinal = selection_.next_ordinal;
        // Taken before the block is drawn, so that the differences afterwards tell how many
        // selectable texts it used and whether it drew a picture.
        const std::size_t images = images_;
        block(e, depth, out);
        const bool text = e.kind == EventKind::Start && (e.tag == Tag::Paragraph || e.tag == Tag::Heading);
        places->drawing.push_back({.ordinals = selection_.next_ordinal - ordinal,
                                   .heading = text && e.tag == Tag::Heading,
                                   .skippable = text && images == images_});
        continue;
      }
      block(e, depth, out);
    }
    return out;
  }

 private:
  // The block `e` starts, at the end of `out`.
  void block(const Event& e, std::size_t depth, std::vector<ui::AnyElement>& out) {
    if (e.kind == EventKind::Rule) {
      out.emplace_back(div().w_full().h(ui::px(1)).my(rems(0.25f)).bg(theme_.line));
      return;
    }
    // Inline content standing directly in a block, as in a tight list item. inline_run also takes
    // the events that follow, up to the next block.
    if (e.kind != EventKind::Start || is_inline_tag(e.tag)) {
      out.push_back(inline_run(e));
      return;
    }
    switch (e.tag) {
      case Tag::Paragraph: out.push_back(paragraph()); break;
      case Tag::Heading: {
        const float size = e.level == 1 ? 20.f : e.level == 2 ? 17.f : 15.f;
        out.emplace_back(div().mt(rems(0.25f)).font_weight(600).text_size(spx(size)).child(paragraph()));
        break;
      }
      case Tag::BlockQuote: out.push_back(quote(depth)); break;
      case Tag::CodeBlock: out.push_back(code_or_visual(e)); break;
      case Tag::HtmlBlock: out.push_back(render_code_block(collect(Keep::Html))); break;
      case Tag::List: out.push_back(list(e, depth)); break;
      case Tag::Table: out.push_back(table()); break;
      // Other block tags are drawn as a plain column of their content, which also consumes their
      // End.
      default: out.emplace_back(div().flex().flex_col().gap(rems(0.5f)).children(nested(depth))); break;
    }
  }

  // The top-level block `e` starts, the `index`th, as its height alone when
  // it lay well out of sight last frame: its events are skipped.
  std::optional<ui::AnyElement> out_of_sight(BlockPlaces& places, const Event& e, std::size_t index) {
    // An empty list, as on the first frame or after a width change, makes every block draw in
    // full, and so does an index past the blocks known so far.
    if (places.off || index >= places.blocks.size() || e.kind != EventKind::Start) return std::nullopt;
    const BlockPlaces::Block& b = places.blocks[index];
    if (!b.skippable || b.heading != (e.tag == Tag::Heading) || (e.tag != Tag::Paragraph && e.tag != Tag::Heading)) {
      return std::nullopt;
    }
    // Touching the drawn range counts as in sight. With a range of 1000 to 2000, a block at 900
    // with height 50 ends at 950 and is skipped, while one with height 100 ends at 1000 and is
    // drawn.
    if (b.top + b.height >= places.drawn_top && b.top <= places.drawn_bottom) return std::nullopt;
    // The block's Start is already consumed, so the count begins at 1 and reaches 0 at its own
    // End. Inline Starts and Ends inside it count as well, which keeps the pairs balanced.
    for (std::size_t open = 1; open > 0;) {
      const auto inner = events_.next();
      if (!inner) break;
      if (inner->kind == EventKind::Start) ++open;
      if (inner->kind == EventKind::End) --open;
    }
    // Moves past the ordinals the block would have used. Otherwise the texts below would get other
    // numbers as blocks scroll out of sight, and selections and copy button ids built on them
    // would shift.
    selection_.next_ordinal += b.ordinals;
    places.drawing.push_back(b);
    ++places.skipped;
    ui::Div spacer;
    spacer.w_full().h(ui::px(b.height));
    // The same top margin a drawn heading has, so the blocks below keep their positions.
    if (b.heading) spacer.mt(rems(0.25f));
    return ui::AnyElement(std::move(spacer));
  }

  // The content of a block one level down; past the limit its plain text.
  std::vector<ui::AnyElement> nested(std::size_t depth) {
    // Both ways out consume the block's End, so callers need not care which was taken. With a
    // limit of 64 the deepest call to blocks() has depth 63, and anything nested below that
    // becomes one plain text.
    if (depth + 1 < kMaxBlockDepth) return blocks(depth + 1);
    std::vector<ui::AnyElement> out;
    out.push_back(plain_text(collect(Keep::Plain)));
    return out;
  }

  // A quote's bar and indent; quotes deeper than kQuoteBars nest without
  // more of either, so a deep one cannot push its text out of the column.
  ui::AnyElement quote(std::size_t depth) {
    ui::Div box;
    box.min_w(ui::px(0)).text_color(theme_.fg_1).flex().flex_col().gap(rems(0.5f));
    // `quotes_` rises for every quote, with a bar or not, and falls again after the content, so
    // siblings start from the same count.
    if (++quotes_ <= kQuoteBars) box.border_l(2).border_color(theme_.line).pl(rems(0.75f));
    box.children(nested(depth));
    --quotes_;
    return ui::AnyElement(std::move(box));
  }

  // What to keep of a block's events: its text events alone (with an HTML
  // block's HTML), or all its text as plain text, a line per block.
  enum class Keep : std::uint8_t { Text, Html, Plain };
  // The block's texts up to its End (consumed), however deep it nests.
  std::string collect(Keep keep) {
    std::string out;
    std::size_t depth = 0;
    while (auto e = events_.next()) {
      if (e->kind == EventKind::Start) ++depth;
      if (e->kind == EventKind::End) {
        // The End at depth 0 belongs to the block being collected; it is consumed, but adds no
        // line feed.
        if (depth == 0) break;
        --depth;
      }
      const bool text = e->kind == EventKind::Text;
      if (keep != Keep::Plain) {
        if (text || (keep == Keep::Html && e->kind == EventKind::Html)) out.append(e->text);
        continue;
      }
      if (text || e->kind == EventKind::Code || e->kind == EventKind::Html || e->kind == EventKind::InlineHtml) {
        out.append(e->text);
      } else if (e->kind == EventKind::SoftBreak || e->kind == EventKind::HardBreak) {
        // Plain text keeps soft breaks as line feeds, unlike RunBuilder, which turns them into
        // spaces.
        out += '\n';
      } else if (e->kind == EventKind::End && !is_inline_tag(e->tag) && !out.empty() && out.back() != '\n') {
        out += '\n';
      }
    }
    // Trailing white space goes in every mode, so a code block loses its last line feed and any
    // blank lines at its end.
    return std::string(trim_end(out));
  }

  // Reads past an unexpected block whole. If its events were left in the stream, its End would
  // close the enclosing list, table or row too early.
  void skip_block() { (void)collect(Keep::Text); }

  ui::AnyElement plain_text(std::string text) {
    return ui::AnyElement(input::selectable(selection_, ui::StyledText(std::move(text))));
  }

  ui::AnyElement finish_runs(RunBuilder& builder) { return finish_runs(builder.take()); }
  ui::AnyElement finish_runs(InlineRuns runs) {
    // Read before the text is moved into the StyledText on the next line.
    const bool has_text = !runs.text.empty();
    ui::StyledText styled(std::move(runs.text));
    for (auto& h : runs.runs) styled.highlight(h.begin, h.end, std::move(h.style));
    if (runs.blob_ids.empty()) {
      return ui::AnyElement(input::selectable(selection_, std::move(styled)).links(std::move(runs.links)));
    }
    ui::Div column;
    column.flex().flex_col().gap(rems(0.5f));
    // Pictures come after the paragraph's whole text, wherever they stood in it. A paragraph of
    // pictures alone adds no empty selectable text and so uses no ordinal.
    if (has_text) column.child(input::selectable(selection_, std::move(styled)).links(std::move(runs.links)));
    // The callback can be called without a test, because RunBuilder records blob ids just when it
    // is set.
    for (const auto& id : runs.blob_ids) column.child((*options_.image)(id));
    // blocks() compares this count before and after a block to keep those with pictures from being
    // skipped.
    images_ += runs.blob_ids.size();
    return ui::AnyElement(std::move(column));
  }

  // Inline content up to its End at depth 0 (consumed, not fed).
  ui::AnyElement paragraph() { return finish_runs(paragraph_runs()); }
  // Kept apart from finish_runs so that table() can measure the cells of all rows before any of
  // them is drawn.
  InlineRuns paragraph_runs() {
    RunBuilder builder(options_, theme_);
    std::size_t depth = 0;
    while (auto e = events_.next()) {
      if (e->kind == EventKind::End) {
        if (depth == 0) break;
        --depth;
      } else if (e->kind == EventKind::Start) {
        ++depth;
      }
      builder.push_inline_event(*e);
    }
    return builder.take();
  }

  // Inline events directly in a block (a tight item's text), up to the
  // first block start or the End of the enclosing block, both left.
  ui::AnyElement inline_run(const Event& first) {
    RunBuilder builder(options_, theme_);
    builder.push_inline_event(first);
    // `first` is already consumed; if it opened an inline tag, that tag's End must not be taken
    // for the End of the enclosing block.
    std::size_t depth = first.kind == EventKind::Start ? 1 : 0;
    // Looks before it takes: the End or block start that stops the run has to stay in the stream
    // for blocks(). For an item "a" with a nested list, the run is "a" and the list's Start is
    // left.
    while (const Event* e = events_.peek()) {
      if (e->kind == EventKind::End && depth == 0) break;
      if (is_block_start(*e)) break;
      if (e->kind == EventKind::End) --depth;
      else if (e->kind == EventKind::Start) ++depth;
      builder.push_inline_event(*events_.next());
    }
    return finish_runs(builder);
  }

  ui::AnyElement code_or_visual(const Event& start) {
    std::string code = collect(Keep::Text);
    if (start.fenced) {
      // Counts every fenced block that gets here, visual or not, so that the number can be
      // compared with the index of the last fence. Indented code is not counted.
      const std::size_t index = fenced_++;
      if (!(open_fence_ && index == *open_fence_) && start.text == "visual" && options_.visual) {
        // A callback that returns nothing falls through, and the source is shown as an ordinary
        // code block.
        if (auto visual = (*options_.visual)(code)) return std::move(*visual);
      }
    }
    return render_code_block(std::move(code));
  }

  ui::AnyElement render_code_block(std::string code) {
    // Read before selectable() is called with the same context, so that the copy button's id
    // carries the ordinal this block's text starts from.
    const input::SelectKey key{selection_.island, selection_.row, selection_.next_ordinal};
    ui::Div panel;
    panel.relative_position()
        .w_full()
        .rounded(widgets::rem_px(0.375f))
        .bg(theme_.raised)
        .border(1)
        .border_color(theme_.line_soft)
        .padding_x(rems(0.75f))
        .padding_y(rems(0.5f))
        .font_family(options_.code_font)
        .text_size(spx(12))
        .line_height(spx(19))
        .child(input::selectable(selection_, ui::StyledText(code)))
        .group("code");
    if (options_.copy_button) {
      // The button gets the whole trimmed code, whatever part of it is selected.
      panel.child(div().absolute().top(rems(0.25f)).right(rems(0.25f)).child(
          (*options_.copy_button)(code_copy_id(key), code)));
    }
    return ui::AnyElement(std::move(panel));
  }

  ui::AnyElement list(const Event& start, std::size_t depth) {
    const bool ordered = start.start_number.has_value();
    // Goes up by one per item, whatever numbers the source gives the later ones: a list that
    // starts at 3 shows "3.", "4.", "5.".
    std::uint64_t counter = start.start_number.value_or(1);
    ui::Div rows;
    rows.flex().flex_col().gap(rems(0.25f));
    while (auto e = events_.next()) {
      if (e->kind == EventKind::End) break;
      if (e->kind != EventKind::Start) continue;
      if (e->tag != Tag::Item) {
        skip_block();
        continue;
      }
      std::string marker = ordered ? std::to_string(counter) + "." : "•";
      ++counter;
      rows.child(div().flex().flex_row().gap(rems(0.5f))
                     .child(div().flex_shrink_0().min_w(spx(16)).text_color(theme_.fg_1).child(std::move(marker)))
                     .child(div().flex_1().min_w(ui::px(0)).flex().flex_col().gap(rems(0.25f)).children(
                         nested(depth))));
    }
    return ui::AnyElement(std::move(rows));
  }

  struct Row {
    std::vector<InlineRuns> cells;
    bool head = false;
  };

  // Each column as wide as its text wants, up to a width past which it
  // wraps, and when the message column is short of room no narrower than
  // its longest word (up to a cap past which a word breaks). Every row gets
  // the same widths, so the columns line up; what the message column still
  // cannot hold is cut off at its edge rather than drawn over it.
  ui::AnyElement table() {
    // All rows are read before any is drawn, since a column's width depends on its cells in every
    // row.
    std::vector<Row> rows;
    while (auto e = events_.next()) {
      if (e->kind == EventKind::End) break;
      if (e->kind != EventKind::Start) continue;
      if (e->tag != Tag::TableHead && e->tag != Tag::TableRow) {
        skip_block();
        continue;
      }
      Row& row = rows.emplace_back();
      row.head = e->tag == Tag::TableHead;
      while (auto cell = events_.next()) {
        if (cell->kind == EventKind::End) break;
        if (cell->kind != EventKind::Start) continue;
        if (cell->tag != Tag::TableCell) {
          skip_block();
          continue;
        }
        row.cells.push_back(paragraph_runs());
      }
    }
    // The longest row sets the number of columns.
    std::size_t columns = 0;
    for (const Row& row : rows) columns = std::max(columns, row.cells.size());
    std::vector<float> basis(columns, 0), least(columns, 0);
    // Both sides of the 0.5rem padding each cell gets below; without it a text measured to fit
    // exactly would wrap.
    const float pad = 2 * widgets::rem_px(0.5f);
    for (const Row& row : rows) {
      for (std::size_t c = 0; c < row.cells.size(); ++c) {
        if (!options_.measure) continue;
        const TextWidths w = (*options_.measure)(row.cells[c].text, row.head);
        basis[c] = std::max(basis[c], w.widest + pad);
        least[c] = std::max(least[c], w.narrowest + pad);
      }
    }
    const float wrap_at = widgets::rem_px(20), longest_word = widgets::rem_px(12), narrow = widgets::rem_px(8);
    float total = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      // Example: a column whose text with padding wants 30rem, with a longest word of 5rem, gets
      // least 5rem and basis 20rem. A 15rem word is capped to a least width of 12rem and breaks
      // when room is short.
      least[c] = std::min(least[c], longest_word);
      // The upper bound is raised to `least` where needed because std::clamp requires its low
      // bound not to exceed its high one.
      basis[c] = std::clamp(basis[c], least[c], std::max(least[c], wrap_at));
      total += basis[c];
    }

    ui::Div table;
    table.flex().flex_col().w_full().overflow_x_hidden().my(rems(0.25f));
    for (Row& row : rows) {
      ui::Div line;
      line.flex().flex_row().w_full().border_b(1).border_color(row.head ? theme_.line : theme_.line_soft);
      // Stops a row's line from running past its last column. Without a measure callback `total`
      // is 0 and would squeeze the row to nothing, hence the test.
      if (options_.measure) line.max_w(ui::px(total));
      if (row.head) line.font_weight(600);
      // Short rows are filled with empty cells, so each row has the same columns and they line up.
      row.cells.resize(columns);
      for (std::size_t c = 0; c < columns; ++c) {
        ui::Div cell;
        cell.flex().flex_col().overflow_hidden().padding_x(rems(0.5f)).padding_y(rems(0.25f));
        if (options_.measure) {
          // Short of room, each wide column gives up in proportion to what it
          // can give; a narrow one (a word or two) keeps its width.
          const float slack = basis[c] <= narrow ? 0 : basis[c] - least[c];
          // Flex layout weights the shrink factor by the basis, so dividing by the basis makes the
          // weight the slack itself. Basis 20rem and least 5rem give 15 / 20 = 0.75, weight 15; a
          // 6rem column is under `narrow` and gets 0.
          cell.flex_shrink(basis[c] > 0 ? slack / basis[c] : 0).flex_basis(ui::px(basis[c])).min_w(ui::px(least[c]));
        } else {
          cell.flex_1().min_w(ui::px(0));
        }
        // Cells are finished row by row from left to right, so their selection ordinals follow
        // reading order.
        cell.child(finish_runs(std::move(row.cells[c])));
        line.child(std::move(cell));
      }
      table.child(std::move(line));
    }
    return ui::AnyElement(std::move(table));
  }

  md::EventStream& events_;
  input::SelectContext& selection_;
  const MarkdownOptions& options_;
  widgets::Theme theme_;
  // Index of the unclosed last fence, counted as `fenced_` counts; empty when there is none or no
  // visual callback is set.
  std::optional<std::size_t> open_fence_;
  std::size_t images_ = 0;  // pictures drawn so far
  std::size_t fenced_ = 0;
  std::size_t quotes_ = 0;  // quotes open around the block being walked
};

}  // namespace

std::string code_copy_id(const input::SelectKey& key) {
  // Any island other than the first two is written as "Changelog". Row 4, ordinal 2 of the
  // transcript gives "code-copy/Thread/4/2".
  const std::string_view document = key.island == input::kTranscriptIsland   ? "Thread"
                                    : key.island == input::kSidePanelIsland ? "Log"
                                                                            : "Changelog";
  return "code-copy/" + std::string(document) + "/" + std::to_string(key.row) + "/" + std::to_string(key.ordinal);
}

ui::AnyElement render_message_markdown(std::string_view text, input::SelectContext& selection,
                                       const MarkdownOptions& options) {
  const perf::PerfSpan span = perf::perf_span("markdown");
  std::optional<md::LastFence> fence;
  // Finding the last fence is a pass of its own over the text, so it is made just when a visual
  // callback could use the answer.
  if (options.visual) fence = md::last_fence(text);
  md::EventStream events(text);
  Walk walk(events, selection, options, fence);
  return ui::AnyElement(div().flex().flex_col().gap(rems(0.5f)).children(walk.blocks(0)));
}

// Besides drawing, ties the column to `places`: the callbacks below run at layout, after the walk,
// and prepare what the next frame may skip. They hold the bare pointer, so `places` must outlive
// the element.
ui::AnyElement render_message_markdown(const md::ParsedText& parsed, input::SelectContext& selection,
                                       const MarkdownOptions& options) {
  const perf::PerfSpan span = perf::perf_span("markdown");
  md::EventStream events(parsed);
  Walk walk(events, selection, options, options.visual ? parsed.fence() : std::nullopt);
  ui::Div column;
  column.flex().flex_col().gap(rems(0.5f)).children(walk.blocks(0));
  if (BlockPlaces* places = options.places) {
    column.on_bounds([places](ui::Bounds bounds, ui::Window& window, ui::App&) {
      places->column = bounds;
      const ui::Bounds sight = window.content_mask();
      // Turns the visible area into the column's own px. With the column's top at -1000 and a view
      // from 0 to 800, the range is 1000 to 1800, and the next frame draws 600 to 2200.
      const float top = sight.top() - bounds.top(), bottom = sight.bottom() - bounds.top();
      // Half a screen's worth each way: a wheel's turn or two finds it drawn.
      places->next_top = top - sight.size.height / 2;
      places->next_bottom = bottom + sight.size.height / 2;
      // Compares the view itself, without the margin, with what was drawn. Scrolling within the
      // margin needs no extra frame; past it spacers are showing, so another frame is requested to
      // draw them.
      if (places->skipped > 0 && (top < places->drawn_top || bottom > places->drawn_bottom)) {
        window.request_animation_frame();
      }
    });
    column.on_children_prepainted([places](const std::vector<ui::Bounds>& placed, ui::Window& window, ui::App&) {
      const float width = places->column.size.width;
      // The entries are matched to the children by position, so a differing count makes them
      // useless. A new width matters just when spacers were used: with everything drawn, the
      // heights below are already those of this width.
      if (placed.size() != places->drawing.size() || (width != places->width && places->skipped > 0)) {
        // Heights of another width stood in: all of it again, at this width.
        places->blocks.clear();
        // Keeps the width from before the change, so that the next full drawing can tell whether
        // it has merely gone back to it.
        places->was = places->width;
        places->width = width;
        window.request_animation_frame();
        return;
      }
      // Drawn whole it is as wide as before: its width follows what is drawn
      // of it, and leaving blocks out would change it every other frame.
      if (places->skipped == 0 && places->was == width) places->off = true;
      // Example of the test above: 500 wide in full, 480 with spacers, so `was` is 500 and all is
      // redrawn. If that comes out 500 again, skipping caused the change and is turned off. -1
      // then matches no real width.
      places->was = -1;
      places->width = width;
      // Keeps the flags and ordinals noted during the walk; the positions are filled in below, for
      // spacers as for drawn blocks.
      places->blocks = std::move(places->drawing);
      for (std::size_t i = 0; i < placed.size(); ++i) {
        // Relative to the column, so the value stays valid when the column scrolls.
        places->blocks[i].top = placed[i].top() - places->column.top();
        places->blocks[i].height = placed[i].size.height;
      }
    });
  }
  return ui::AnyElement(std::move(column));
}

MeasureFn text_measure(ui::text::TextSystem& system, std::string family, float size) {
  // Texts lately measured: a table is laid out again every frame it shows.
  constexpr std::size_t kKept = 4096;
  // Shared so that copies of the returned function use one cache. Family and size are not part of
  // the key because each call of text_measure makes its own map.
  auto kept = std::make_shared<std::unordered_map<std::string, TextWidths>>();
  // Holds the text system by reference, so it must outlive the returned function and its copies.
  return [&system, family = std::move(family), size, kept](std::string_view text, bool bold) {
    // The one-letter prefix keeps the bold and the normal widths of the same text apart.
    std::string key = std::string(bold ? "b" : "n").append(text);
    if (auto found = kept->find(key); found != kept->end()) return found->second;
    const ui::text::Font font{.family = family, .weight = std::uint16_t(bold ? 600 : 400)};
    TextWidths widths;
    // A cell's hard breaks are line feeds: each line on its own.
    for (std::size_t start = 0; start <= text.size();) {
      // "ab\ncd" gives the lines [0,2) and [3,5), then `start` is 6 and the loop ends. Since
      // `start` may equal the size, an empty text is still measured once, as one empty line.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = text.substr(start, end - start);
      const ui::text::TextRun run{.len = line.size(), .font = font, .size = size};
      const ui::text::ShapedLine shaped = system.shape_line(line, std::span(&run, 1));
      widths.widest = std::max(widths.widest, shaped.width());
      widths.narrowest = std::max(widths.narrowest, ui::text::min_content_width(shaped));
      start = end + 1;
    }
    // Empties the whole cache when it is full, which bounds its size without tracking use; texts
    // still showing are simply measured again.
    if (kept->size() >= kKept) kept->clear();
    kept->emplace(std::move(key), widths);
    return widths;
  };
}

// MarkdownOptions holds its terms as a span, so the returned vector must stay alive while options
// that point to it are in use.
std::vector<TermLink> image_term_links(std::span<const std::uint32_t> numbers, std::span<const std::string> blob_ids) {
  std::vector<TermLink> out;
  const std::size_t n = std::min(numbers.size(), blob_ids.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({input::image_chip(numbers[i]), "velmoran://image/" + blob_ids[i]});
  }
  return out;
}

InlineRuns inline_runs(std::string_view paragraph, const MarkdownOptions& options) {
  const widgets::Theme theme = widgets::current_theme();
  RunBuilder builder(options, theme);
  md::EventStream events(paragraph);
  while (auto e = events.next()) {
    // Leaves out the Start and End of the paragraph itself, so the builder sees inline events
    // alone.
    if (e->kind == EventKind::Start && !is_inline_tag(e->tag)) continue;
    if (e->kind == EventKind::End && !is_inline_tag(e->tag)) continue;
    builder.push_inline_event(*e);
  }
  return builder.take();
}

}  // namespace velmoran::desktop::markdown
