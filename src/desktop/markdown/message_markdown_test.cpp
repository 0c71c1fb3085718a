/*
 * Draws markdown messages into windows of a test app and checks what they leave behind: selectable
 * texts, the access tree, element bounds and one golden image. Many tests go through Drawn, which
 * opens a window on a Message; drawing fills the SelectionState, and texts() reads it back. Pane
 * redraws one parsed text over several frames, so that drawing with and without BlockPlaces can be
 * compared. Inline runs, image term links and copy button ids are also checked by calling their
 * functions directly.
 */
#include "desktop/markdown/message_markdown.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "desktop/markdown/message_text.hpp"
#include "desktop/widgets/theme_test_support.hpp"
#include "ui/div.hpp"
#include "ui/testing/golden.hpp"
#include "ui/testing/test_app_context.hpp"
#include "base/test_paths.hpp"

namespace velmoran::desktop::markdown {
namespace {

// One message drawn as the transcript would, its texts left in `selection`.
struct Message {
  std::string text;
  std::shared_ptr<input::SelectionState> selection = std::make_shared<input::SelectionState>();
  // The sources handed to the visual callback, in call order. Unlike the selection's texts they
  // are not cleared by render, so each further call adds to them.
  std::vector<std::string> visuals_asked;
  bool with_callbacks = true;

  ui::AnyElement render(ui::Window&, ui::Context<Message>&) {
    const ImageFn image = [](const std::string& id) { return ui::AnyElement(ui::div().id("img/" + id).w(ui::px(10)).h(ui::px(10))); };
    const VisualFn visual = [this](const std::string& source) -> std::optional<ui::AnyElement> {
      visuals_asked.push_back(source);
      return ui::AnyElement(ui::div().id("visual").h(ui::px(20)));
    };
    const CopyButtonFn copy = [](const std::string& id, const std::string&) {
      return ui::AnyElement(ui::div().id(id).w(ui::px(8)).h(ui::px(8)));
    };
    // Drawing fills the map anew; without the clear, texts of an earlier frame that are no longer
    // drawn would still be reported.
    selection->texts.clear();
    input::SelectContext sc{selection, input::kTranscriptIsland, 0};
    MarkdownOptions options{.code_font = "DejaVu Sans Mono"};
    if (with_callbacks) {
      // The options point at locals of this method, so the callbacks can be called only until
      // render returns.
      options.image = &image;
      options.visual = &visual;
      options.copy_button = &copy;
    }
    return ui::div().w(ui::px(600)).flex_col().child(render_message_markdown(text, sc, options));
  }

  // The texts without their keys, in the order the map yields them. The tests compare that with
  // the order of the blocks on the page, so the keys have to follow the document.
  [[nodiscard]] std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [key, t] : selection->texts) out.push_back(t);
    return out;
  }
};

struct Drawn {
  // Must stay declared before `opened`: members are initialised in declaration order, and `opened`
  // is made by calling this context.
  ui::testing::TestAppContext cx;
  ui::testing::TestAppContext::Opened<Message> opened;
  explicit Drawn(std::string text, bool callbacks = true)
      : opened(cx.open_window<Message>([&](ui::Window&, ui::Context<Message>&) {
          // The text is moved out of a constructor parameter captured by reference, so this
          // callback may run only once and only while the constructor runs.
          Message m;
          m.text = std::move(text);
          m.with_callbacks = callbacks;
          return m;
        })) {}
  const Message& message() { return cx.app().read(opened.root); }
};

// Inline marks vanish from the texts, task boxes become "☑" and "☐", and the indented block loses
// its four spaces. The last table row has two cells for three columns, so an empty text follows
// "2". The rule "---" leaves no text.
TEST(MessageMarkdown, BlocksBecomeTheirTexts) {
  Drawn d("# Title\n\nSome *words* and `code`.\n\n7. seven\n8. eight\n\n- [x] done\n- [ ] todo\n\n"
          "> quoted\n\n| a | b | c |\n|---|---|---|\n| 1 | 2 |\n\n<div>\nraw\n</div>\n\n    indented\n\n---\n");
  EXPECT_EQ(d.message().texts(), (std::vector<std::string>{"Title", "Some words and code.", "seven", "eight",
                                                            "☑ done", "☐ todo", "quoted", "a", "b", "c", "1", "2", "",
                                                            "<div>\nraw\n</div>", "indented"}));
  // The list markers count on from the start number; bullets are "•".
  const std::string access = d.opened.window.dump_access_tree();
  // Markers are labels of their own in the access tree, each right before its item's text; the
  // selectable texts checked above hold none of them.
  EXPECT_NE(access.find("label \"7.\"\n  label \"seven\"\n  label \"8.\"\n  label \"eight\"\n  label \"•\"\n"
                        "  label \"☑ done\"\n  label \"•\"\n"),
            std::string::npos)
      << access;
}

// A long text parsed once and drawn frame after frame in a pane that shows
// a few of its paragraphs, as the live reply is.
struct Pane {
  std::unique_ptr<ui::markdown::ParsedText> parsed;
  // Null draws every block. Otherwise the same object is handed to each frame, so it has to
  // outlive the window.
  BlockPlaces* places = nullptr;
  std::shared_ptr<input::SelectionState> selection = std::make_shared<input::SelectionState>();

  ui::AnyElement render(ui::Window&, ui::Context<Pane>&) {
    selection->texts.clear();
    input::SelectContext sc{selection, input::kTranscriptIsland, 0};
    const MarkdownOptions options{.code_font = "DejaVu Sans Mono", .places = places};
    // The pane is held to 300 px and scrolls, while the column inside it takes the height of its
    // content. The bounds of "column" therefore measure the whole text and not just the part in
    // view.
    return ui::div().id("pane").w(ui::px(600)).h(ui::px(300)).overflow_y_scroll().child(
        ui::div().id("column").w_full().flex_col().child(render_message_markdown(*parsed, sc, options)));
  }
};

TEST(MessageMarkdown, BlocksWellOutOfSightStandInAsTheirHeights) {
  std::string text = "# A heading\n\n";
  for (int i = 0; i < 300; ++i) text += "paragraph " + std::to_string(i) + " with a few words in it\n\n";
  // Drawn whole, then with the places of the frames before.
  const auto drawn = [&](BlockPlaces* places) {
    ui::testing::TestAppContext cx({700, 400});
    auto opened = cx.open_window<Pane>([&](ui::Window&, ui::Context<Pane>&) {
      return Pane{std::make_unique<ui::markdown::ParsedText>(text), places};
    });
    // The first frame has no places from an earlier one to use, so several are needed before
    // blocks can stand in as heights. Since render clears the texts, what is read below belongs to
    // the last frame alone.
    for (int i = 0; i < 3; ++i) opened.window.draw();
    const auto& texts = cx.app().read(opened.root).selection->texts;
    std::map<std::string, std::uint32_t> ordinals;
    // Paragraphs differ by their number, so no text overwrites the ordinal of another.
    for (const auto& [key, t] : texts) ordinals[t] = key.ordinal;
    // The results are returned by value because the app and its window end with this lambda.
    return std::pair(*opened.window.element_bounds("column"), ordinals);
  };
  const auto [whole_bounds, whole] = drawn(nullptr);
  // One heading and 300 paragraphs.
  ASSERT_EQ(whole.size(), 301u);
  BlockPlaces places;
  const auto [bounds, shown] = drawn(&places);
  // The same height, so the scroll and the list around it stay put.
  EXPECT_EQ(bounds.size, whole_bounds.size);
  // What shows, with half a pane below it, and no more.
  EXPECT_LT(shown.size(), 40u);
  // Nothing has scrolled the pane, so the heading and the first paragraphs are the ones in view.
  EXPECT_TRUE(shown.contains("A heading"));
  EXPECT_TRUE(shown.contains("paragraph 5 with a few words in it"));
  // Each text keeps the selection key it has when all is drawn.
  for (const auto& [t, ordinal] : shown) {
    // at() throws if the shortened drawing registered a text that the whole one did not.
    EXPECT_EQ(ordinal, whole.at(t)) << t;
  }
}

TEST(MessageMarkdown, InlineRunsCarryStylesLinksAndImages) {
  const widgets::Theme theme = widgets::current_theme();
  const ImageFn image = [](const std::string&) { return ui::AnyElement(ui::div()); };
  // The second term also occurs inside the bare URL of the text below, so linking terms within
  // URLs would show up as an extra link.
  const std::vector<TermLink> terms{{"[image-1]", "velmoran://image/i1"}, {"x.example", "velmoran://thread/never"}};
  MarkdownOptions options{.code_font = "Mono", .image = &image, .terms = terms};

  const auto runs = inline_runs("**b** ~~s~~ [l](https://l.example) see http://x.example/p. [image-1] "
                                "[in](#top) <me@example.com> ![alt](blob:abc) ![pic](p.png)",
                                options);
  // The blob image leaves no text, only the spaces on both sides of it, hence the two blanks
  // before "pic"; its id goes to blob_ids. The image with an ordinary destination is kept as its
  // alt text.
  EXPECT_EQ(runs.text, "b s l see http://x.example/p. [image-1] in me@example.com  pic");
  EXPECT_EQ(runs.blob_ids, std::vector<std::string>{"abc"});
  std::vector<std::pair<std::string, std::string>> links;
  // Link ranges are offsets into runs.text, so cutting the text by them checks the offsets along
  // with the targets.
  for (const auto& l : runs.links) links.emplace_back(runs.text.substr(l.start, l.end - l.start), l.target);
  // The term inside the bare URL is not linked apart from it; "#" and
  // e-mail links are drawn as links and lead nowhere.
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{{"l", "https://l.example"},
                                                                     {"http://x.example/p", "http://x.example/p"},
                                                                     {"[image-1]", "velmoran://image/i1"},
                                                                     {"pic", "p.png"}}));
  // The style of the run that covers the first occurrence of the word, or a default style if no
  // run does. A word must therefore be chosen so that its first hit is the wanted one: "l " is
  // first met at offset 4, in the link.
  const auto style_at = [&](std::string_view word) {
    const std::size_t at = runs.text.find(word);
    for (const auto& r : runs.runs)
      if (r.begin <= at && at < r.end) return r.style;
    return ui::HighlightStyle{};
  };
  EXPECT_EQ(style_at("b ").weight, 600);
  EXPECT_TRUE(style_at("s ").strikethrough.value_or(false));
  EXPECT_EQ(style_at("l ").color, theme.accent_ink);
  EXPECT_TRUE(style_at("l ").underline.value_or(false));
  EXPECT_TRUE(style_at("in ").underline.value_or(false));
  // A term link is coloured, never underlined.
  EXPECT_EQ(style_at("[image-1]").color, theme.accent_ink);
  EXPECT_FALSE(style_at("[image-1]").underline.value_or(false));

  // Without an image callback a blob image is its alt text, linked.
  const auto plain = inline_runs("![alt](blob:abc)", MarkdownOptions{});
  EXPECT_EQ(plain.text, "alt");
  ASSERT_EQ(plain.links.size(), 1u);
  EXPECT_EQ(plain.links[0].target, "blob:abc");
}

TEST(MessageMarkdown, ImageChipsLinkToTheImagesInTheirOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::uint32_t> numbers;
    std::vector<std::string> blobs;
    Pairs links;
  };
  const std::vector<Case> cases{
      // Paired by place, not by value; what has no partner gets no link.
      {{3, 1, 7}, {"b1", "b2"}, {{"[image-3]", "velmoran://image/b1"}, {"[image-1]", "velmoran://image/b2"}}},
      {{12}, {"x", "y"}, {{"[image-12]", "velmoran://image/x"}}},
      {{}, {"x"}, {}},
  };
  for (const auto& c : cases) {
    Pairs links;
    for (const auto& l : image_term_links(c.numbers, c.blobs)) links.emplace_back(l.term, l.target);
    // The count of numbers is 3, 1 or 0 and differs in every case, so it tells which one failed.
    EXPECT_EQ(links, c.links) << c.numbers.size();
  }
}

TEST(MessageMarkdown, VisualBlocksWaitForTheirClosingFence) {
  const std::string closed = "```visual\n<b>one</b>\n```\n\n";
  {
    // The second fence is still open, as in a reply that is being written. Its source must not
    // reach the callback yet and shows as a code block's text, while the finished visual leaves no
    // text.
    Drawn d(closed + "```visual\n<b>two</b>\n");
    EXPECT_EQ(d.message().visuals_asked, std::vector<std::string>{"<b>one</b>"});
    EXPECT_EQ(d.message().texts(), std::vector<std::string>{"<b>two</b>"});
  }
  {
    // The info string has to be exactly "visual": "Visual" and "visual more" are ordinary code
    // blocks, and the callback is not asked about them.
    Drawn d(closed + "```visual\n<b>two</b>\n```\n\n```Visual\nx\n```\n\n```visual more\ny\n```\n");
    EXPECT_EQ(d.message().visuals_asked, (std::vector<std::string>{"<b>one</b>", "<b>two</b>"}));
    EXPECT_EQ(d.message().texts(), (std::vector<std::string>{"x", "y"}));
  }
  {
    Drawn d(closed, false);  // no callback: a code block
    EXPECT_EQ(d.message().texts(), std::vector<std::string>{"<b>one</b>"});
  }
}

TEST(MessageMarkdown, CodeBlocksHaveCopyButtonsOfTheirOwn) {
  Drawn d("```\nfirst\n\n\n```\n\ntext\n\n```sh\nsecond\n```\n");
  // Blank lines at the end of a code block are cut from its text.
  EXPECT_EQ(d.message().texts(), (std::vector<std::string>{"first", "text", "second"}));
  // The last number of the id counts all texts of the message, not just code blocks: "first" is 0,
  // the paragraph is 1 and "second" is 2.
  EXPECT_TRUE(d.opened.window.element_bounds("code-copy/Thread/0/0"));
  EXPECT_TRUE(d.opened.window.element_bounds("code-copy/Thread/0/2"));
  // The island's name is part of the id, which keeps blocks with the same two numbers in different
  // islands apart.
  EXPECT_EQ(code_copy_id({input::kSidePanelIsland, 4, 1}), "code-copy/Log/4/1");
  EXPECT_EQ(code_copy_id({input::kWindowIsland, 0, 3}), "code-copy/Changelog/0/3");
}

TEST(MessageMarkdown, DeepNestingIsOneParagraphOfPlainText) {
  // A walk that recursed once per quote level could exhaust the stack at this depth.
  Drawn d(std::string(100000, '>') + " deep");
  EXPECT_EQ(d.message().texts(), std::vector<std::string>{"deep"});
  Drawn lists(std::string(200, '-') + " item");  // one list item per marker
  EXPECT_EQ(lists.message().texts().size(), 1u);
}

TEST(MessageMarkdown, ItsBlocksLookAsTheyDid) {
  // Sets the theme before anything is drawn; the page reads it through current_theme(), and the
  // golden's colours depend on it.
  widgets::test::ThemeForTest dark(*widgets::load_theme("velmoran-dark", "/nonexistent"));
  // The window size shapes the picture as much as the text, fonts and padding below: a change to
  // one of them calls for a new golden.
  ui::testing::TestAppContext cx({560, 440});
  struct Page {
    ui::AnyElement render(ui::Window&, ui::Context<Page>&) {
      const std::string text =
          "## Build report\n\nThe **release** build took *4 min*; see [the log](https://ci.example/1) "
          "and `out/summary.txt`.\n\n1. configure\n2. compile ~~twice~~\n   - with `-Werror`\n\n"
          "| step | time |\n|---|---|\n| test | 28 s |\n| package | 9 s |\n\n> Warm the cache first.\n\n"
          "```\nint main() {\n  return run();\n}\n```\n";
      input::SelectContext sc{std::make_shared<input::SelectionState>(), input::kTranscriptIsland, 0};
      const widgets::Theme theme = widgets::current_theme();
      return ui::div().size_full().bg(theme.panel).text_color(theme.fg).font_family("DejaVu Sans").text_size(
          ui::px(14)).line_height(ui::px(22)).p(ui::px(16)).flex_col().child(
          render_message_markdown(text, sc, MarkdownOptions{.code_font = "DejaVu Sans Mono"}));
    }
  };
  auto opened = cx.open_window<Page>([](ui::Window&, ui::Context<Page>&) { return Page{}; });
  auto matched = ui::testing::compare_with_golden(
      opened.window.render_to_image(), std::filesystem::path(::velmoran::test_support::source_dir()) / "tests/fixtures/desktop/message_markdown.png");
  EXPECT_TRUE(matched) << matched.error().full();
}

// Every example of the GFM spec that Debian ships renders, and image
// references come back byte for byte when none of them is mapped.
TEST(MessageMarkdown, EveryExampleOfTheSpecRenders) {
  gzFile file = gzopen("/usr/share/doc/cmark-gfm/spec.txt.gz", "rb");
  ASSERT_NE(file, nullptr) << "install cmark-gfm";
  std::string spec;
  char buffer[65536];
  // gzread returns 0 at the end and -1 on an error, and both end the loop. A file cut short is
  // caught by the count of examples further down.
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) spec.append(buffer, std::size_t(n));
  gzclose(file);
  // An example of the spec is a fence line of 32 backticks and " example", the markdown, a line
  // with a single dot, and the expected HTML, which is not used here.
  const std::string fence = std::string(32, '`') + " example";
  std::vector<std::string> examples;
  for (std::size_t at = spec.find(fence); at != std::string::npos; at = spec.find(fence, at + 1)) {
    const std::size_t start = spec.find('\n', at) + 1;
    // Starting one back, on the newline of the fence line, also finds the dot of an example
    // without markdown. There `dot` is start - 1, and the length below comes to 0.
    const std::size_t dot = spec.find("\n.\n", start - 1);
    if (dot == std::string::npos) break;
    std::string md = spec.substr(start, dot + 1 - start);
    // The spec writes a tab as "→", which takes three bytes in UTF-8.
    for (std::size_t t = md.find("→"); t != std::string::npos; t = md.find("→", t)) md.replace(t, 3, "\t");
    examples.push_back(std::move(md));
  }
  // Without this, a fence that no longer matched would leave no examples, and the loops below
  // would pass without checking a thing.
  ASSERT_GT(examples.size(), 600u);
  // The map must have an entry: with an empty one resolve_image_refs returns the text at once,
  // without walking the events.
  const std::map<std::string, std::string, std::less<>> unmapped{{"nowhere-at-all.png", "x"}};
  ui::testing::TestAppContext cx;
  struct All {
    const std::vector<std::string>* examples;
    ui::AnyElement render(ui::Window&, ui::Context<All>&) {
      auto selection = std::make_shared<input::SelectionState>();
      const ImageFn image = [](const std::string&) { return ui::AnyElement(ui::div()); };
      const VisualFn visual = [](const std::string&) -> std::optional<ui::AnyElement> { return std::nullopt; };
      ui::Div column;
      column.flex_col().w(ui::px(500));
      std::uint64_t row = 0;
      for (const auto& e : *examples) {
        // All examples share one selection, so each gets a row of its own to keep their keys
        // apart.
        input::SelectContext sc{selection, input::kTranscriptIsland, row++};
        column.child(render_message_markdown(e, sc, MarkdownOptions{.code_font = "Mono", .image = &image, .visual = &visual}));
      }
      return ui::AnyElement(std::move(column));
    }
  };
  auto opened = cx.open_window<All>([&](ui::Window&, ui::Context<All>&) { return All{&examples}; });
  // The point is that drawing every example comes to an end; the dump only has to hold something.
  EXPECT_TRUE(opened.window.dump_element_tree().size() > 0);
  for (const auto& e : examples) EXPECT_EQ(resolve_image_refs(e, unmapped), e);
}

}  // namespace
}  // namespace velmoran::desktop::markdown
