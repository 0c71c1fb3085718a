/*
 * Checks the visual pipeline from its parts up to the finished picture: the CSS rewrites on
 * strings, prepare_markup on small documents, then whole drawings judged by pixels, error messages
 * or golden images. The draw() helper renders on the test's own thread and so returns the reason
 * for a refusal; tests of the byte limit, the time limit and parallel renders call render_visual,
 * which works on a thread of its own and gives just an empty Visual on failure. Both need the Qt
 * application that start_app() makes, so a test that calls render_visual directly must have gone
 * through start_app() or draw() first.
 */
#include "ui/visual/render.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QColor>
#include <QGuiApplication>
#include <QImage>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "ui/testing/golden.hpp"
#include "ui/text/test_fonts.hpp"
#include "ui/visual/css.hpp"
#include "ui/visual/markup.hpp"
#include "base/test_paths.hpp"

namespace velmoran::ui::visual {
namespace {

// Creates the Qt application on the first call and does nothing on later ones, so a test can call
// it freely and can run alone or in any order.
void start_app() {
  // QGuiApplication keeps a reference to argc and the argv pointer for its whole life, so all
  // three are static rather than locals of the first call.
  static int argc = 1;
  static char name[] = "velmoran_ui_visual_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Like the platform variable above, this is done before the application exists, and so before
    // the first draw builds the shared fonts.
    text::test::pin_fontconfig();
    // Never deleted: the application lasts until the process ends, past the last test that draws.
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
}

// The values follow the field order of VisualTheme: fg first, canvas last. draw_visual picks the
// colour scheme by comparing the luma of those two; here fg weighs 204972 against 15043 for the
// canvas, so the scheme is dark.
VisualTheme dark_theme() {
  return {Rgba::hex(0xcbcdd2), Rgba::hex(0x9a9fab), Rgba::hex(0x2a2d33), Rgba::hex(0x1a1c20), Rgba::hex(0x6ea8fe),
          Rgba::hex(0x4dabf7), Rgba::hex(0x51cf66), Rgba::hex(0xfcc419), Rgba::hex(0xff6b6b), Rgba::hex(0x0e0f12)};
}

// Swaps just the two colours that decide the scheme: fg now weighs 28972 against 250000 for the
// canvas, which selects light. The accent and status colours stay those of the dark theme.
VisualTheme light_theme() {
  VisualTheme t = dark_theme();
  t.fg = Rgba::hex(0x1b1d22);
  t.canvas = Rgba::hex(0xfafafa);
  return t;
}

VisualParams params(VisualTheme theme = dark_theme(), float scale = 1) {
  return {"DejaVu Sans", "Lilex", scale, theme};
}

// No deadline is passed, so the default time_point::max() applies and check_deadline cannot throw;
// a slow machine does not turn a drawing into a refusal.
Result<Visual> draw(std::string_view html, const VisualParams& p = params()) {
  start_app();
  return draw_visual(html, p);
}

// The straight-alpha colour of a pixel of a drawn visual.
Rgba pixel(const Visual& v, int x, int y) {
  // The visual must hold an image, and x and y must lie inside it; neither is checked here, so
  // callers assert success first.
  const QImage& image = v.image->frame(0);
  const std::uint8_t* px = image.constScanLine(y) + 4 * x;  // blue, green, red, alpha
  return {px[2], px[1], px[0], px[3]};
}

::testing::AssertionResult near(Rgba a, Rgba b) {
  // Taking int parameters widens the 8-bit channels, so 0 against 2 differs by 2 and does not
  // wrap. A channel may be off by up to 3, alpha included, so a clear pixel never passes for an
  // opaque one.
  auto d = [](int x, int y) { return std::abs(x - y); };
  if (d(a.r, b.r) <= 3 && d(a.g, b.g) <= 3 && d(a.b, b.b) <= 3 && d(a.a, b.a) <= 3) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "rgba(" << int(a.r) << "," << int(a.g) << "," << int(a.b) << "," << int(a.a)
                                       << ") vs rgba(" << int(b.r) << "," << int(b.g) << "," << int(b.b) << ","
                                       << int(b.a) << ")";
}

TEST(VisualTheme, VariablesAndDeclarations) {
  const auto vars = theme_css_variables(dark_theme());
  EXPECT_EQ(vars[0].name, "--fg");
  EXPECT_EQ(vars[4].name, "--accent");
  // The theme colour is given without alpha, yet the CSS value carries eight digits, with ff for
  // opaque.
  EXPECT_EQ(vars[4].value, "#6ea8feff");
  EXPECT_EQ(vars[8].name, "--danger");
  // Each declaration ends in its own semicolon and the next name follows at once, so the result
  // can be placed straight inside a rule's braces.
  EXPECT_EQ(css_declarations(std::span(vars).first(2)), "--fg: #cbcdd2ff;--muted: #9a9fabff;");
  EXPECT_EQ(css_declarations({}), "");
}

MarkupOptions markup_options() {
  MarkupOptions o;
  const auto vars = theme_css_variables(dark_theme());
  // The names are views of string literals inside theme_css_variables, so they stay valid after
  // vars is gone; the values are copied.
  for (std::size_t i = 0; i < vars.size(); ++i) o.variables[i] = {vars[i].name, vars[i].value};
  // Two quoted names in the form draw_visual builds from the text font and the default sans-serif
  // family. Fixing them here keeps the expected strings independent of the installed fonts.
  o.svg_font_family = "'DejaVu Sans', 'DejaVu Sans'";
  return o;
}

TEST(VisualMarkup, SvgRewrites) {
  // One document holds a case for each rewrite: fragment, slashed fragment, web address and empty
  // href, a theme variable in its exact and in a spaced form, a font family, and a nested svg.
  auto m = prepare_markup(
      "<p>x</p><svg viewBox='0 0 10 10'><defs><linearGradient id='g1'/></defs>"
      "<rect fill='url(#g1)' href='#g1'/><use xlink:href='#a/b'/><image href='http://example.com/a.png'/>"
      "<a href=''/><circle fill='var(--accent)' stroke='var( --accent )'/>"
      "<text font-family='Georgia'>t</text><svg id='inner'/></svg>",
      markup_options());
  ASSERT_TRUE(m.has_value()) << m.error().full();
  // The nested svg stays inside its parent's XML; an entry is made for an outermost one alone.
  ASSERT_EQ(m->svgs.size(), 1u);
  const std::string& svg = m->svgs[0];
  for (const char* expected : {
           "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 10 10\" "
           "fill=\"currentColor\" font-family=\"'DejaVu Sans', 'DejaVu Sans'\">",
           "<linearGradient id=\"g1\"/>",         // SVG names keep their case
           "<rect fill=\"url(#g1)\" href=\"#g1\"/>",  // a fragment stays
           "<use xlink:href=\"\"/>",               // a fragment with a slash does not
           "<image href=\"\"/>",                   // nor an address
           "<a href=\"\"/>",
           "<circle fill=\"#6ea8feff\" stroke=\"var( --accent )\"/>",  // only the exact form
           "<text font-family=\"Georgia, 'DejaVu Sans', 'DejaVu Sans'\">t</text>",
           "<svg id=\"inner\"/>",  // a nested root gets no fill
       }) {
    // Each piece is searched for separately, so a failure names the one that is missing; their
    // order in the output is not checked.
    EXPECT_NE(svg.find(expected), std::string::npos) << expected << "\nin " << svg;
  }
  // The layout sees an empty placeholder that fills the width.
  EXPECT_NE(m->html.find("<svg viewBox=\"0 0 10 10\" fill=\"currentColor\" font-family=\"'DejaVu Sans', 'DejaVu Sans'\" "
                         "style=\"width:100%\" src=\"velmoran-svg:0\"></svg>"),
            std::string::npos)
      << m->html;
  // The shapes must have left the HTML, since the layout engine treats the svg as a replaced
  // element and its content is drawn from svgs.
  EXPECT_EQ(m->html.find("<rect"), std::string::npos);

  // With no default sans-serif family there is nothing to append, so the author's font-family has
  // to come through unchanged.
  MarkupOptions no_sans = markup_options();
  no_sans.svg_font_family.reset();
  auto plain = prepare_markup("<svg><text font-family='Georgia'/></svg>", no_sans);
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->svgs[0].find("<text font-family=\"Georgia\"/>"), std::string::npos) << plain->svgs[0];
}

TEST(VisualMarkup, OutsideReferencesInWrittenSvgAreRefused) {
  // The href sits in a CSS comment, where rewriting element attributes does not reach it. The
  // check on the written-out text still sees it and refuses the whole document, unlike the image
  // address above, which is blanked and the rest kept.
  auto styled = prepare_markup("<svg><style>a { } /* href=\"https://example.com/x\" */</style></svg>", markup_options());
  ASSERT_FALSE(styled.has_value());
  EXPECT_EQ(styled.error().message, "the visual's svg refers to something outside it");

  struct Case {
    const char* markup;
    bool local;
  } cases[] = {
      {"<a href=\"#x\"/>", true},       {"<a href=''/>", true},
      {"<a xlink:href=\"#x\"/>", true}, {"<a href=\"#a/b\"/>", false},
      {"<a href=\"#a&b\"/>", false},    {"<a href=\"http://x\"/>", false},
      {"<a href=#x/>", false},          {"<a href = 'x'/>", false},
      {"<a data-href=\"x\"/>", true},   {"<a href=\"#x/>", false},
      {"<p>href</p>", true},            {"<a\thref=\"\\\\\"/>", false},
  };
  // The check is strict about form as well as target: an unquoted #x is refused although it is a
  // fragment, and so is a value with no closing quote. A name that merely ends in href, such as
  // data-href, and the bare word in text do not count.
  for (const auto& c : cases) EXPECT_EQ(hrefs_are_local(c.markup), c.local) << c.markup;
}

TEST(VisualMarkup, NestingDepthLimit) {
  // The text inside k nested divs has k + 3 ancestors: the document, html
  // and body above the divs.
  auto nested = [](int k) {
    std::string s;
    for (int i = 0; i < k; ++i) s += "<div>";
    s += "x";
    for (int i = 0; i < k; ++i) s += "</div>";
    return s;
  };
  // 253 divs give the text 253 + 3 = 256 ancestors, exactly kMaxAncestors, which is still allowed;
  // one more div makes 257.
  EXPECT_TRUE(prepare_markup(nested(253), markup_options()).has_value());
  auto deep = prepare_markup(nested(254), markup_options());
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "the visual's markup is nested too deeply");
  // Far deeper than any layout could take, refused without recursion.
  EXPECT_FALSE(prepare_markup(nested(12000), markup_options()).has_value());
}

TEST(VisualCss, ColorSchemeMedia) {
  // The rules are named a to g so that the expected strings show which survive: a plain rule, both
  // schemes alone, a list, a combination with another feature, a negation, and a query without any
  // scheme.
  const std::string css =
      "a{x:1}@media (prefers-color-scheme: dark){b{x:2}}@media (prefers-color-scheme: light){c{x:3}}"
      "@media screen and (prefers-color-scheme: dark), print{d{x:4}}@media (min-width: 100px) and "
      "(prefers-color-scheme:dark){e{x:5}}@media not (prefers-color-scheme: light){f{x:6}}@media print{g{x:7}}";
  // A scheme test that holds is removed from its query, and the @media wrapper goes too when
  // nothing else is left, as for b, d and f. The min-width condition on e remains, and the print
  // query is copied untouched.
  EXPECT_EQ(apply_color_scheme(css, ColorScheme::dark),
            "a{x:1}b{x:2}d{x:4}@media (min-width: 100px) {e{x:5}}f{x:6}@media print{g{x:7}}");
  // In the list, the screen part is false under light, so it is dropped and print alone still
  // guards d. The rule e disappears, because a false scheme makes its whole condition false.
  EXPECT_EQ(apply_color_scheme(css, ColorScheme::light), "a{x:1}c{x:3}@media print {d{x:4}}@media print{g{x:7}}");
  // Unwrapping also applies inside an unwrapped block. The doubled spaces in the result are those
  // just inside the two removed pairs of braces.
  EXPECT_EQ(apply_color_scheme("@media (prefers-color-scheme: dark) { @media (prefers-color-scheme: dark) { i{} } }",
                               ColorScheme::dark),
            "  i{}  ");
}

TEST(VisualCss, DisplayAndCustomProperties) {
  // Only a whole display value is replaced: spacing and !important are kept, while the longer word
  // flexible and the text inside a quoted string are left alone.
  EXPECT_EQ(blockify_display("div{display:flex}.a { display : inline-grid !important; } p{display:flexible;content:'display:grid'}"),
            "div{display:block}.a { display : inline-block !important; } p{display:flexible;content:'display:grid'}");

  CustomProperties props;
  props.collect(":root { --a: #123456; --b: var(--a) !important; --loop: var(--loop); }");
  // Collecting adds to what is already known, and takes bare declarations as well as a full style
  // sheet, so --c may refer to --b from the call before.
  props.collect("--c: 1px solid var(--b)");
  // Follow --c: it becomes 1px solid var(--b), then var(--a), then #123456, and the !important on
  // --b does not leak into the value. An unknown name without a fallback stays as written, and the
  // self-referring --loop gives way to its fallback, red.
  auto out = props.substitute("x{color:var(--b);border:var(--c);y:var(--none, var(--a));z:var(--none);w:var(--loop, red)}");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "x{color:#123456;border:1px solid #123456;y:#123456;z:var(--none);w:red}");

  // An ff alpha is simply cut off. Otherwise the digits become rgba(): #1234 means 11 22 33 44, so
  // 17, 34, 51 and 68/255 = 0.267. The same digits in a url() or a selector are names, not
  // colours, and must not change.
  EXPECT_EQ(expand_alpha_hex("a{color:#6ea8feff;b:#1234 solid;c:url(#abcdef12)} #abcdef12{x:#ffffff80}"),
            "a{color:#6ea8fe;b:rgba(17, 34, 51, 0.267) solid;c:url(#abcdef12)} #abcdef12{x:rgba(255, 255, 255, 0.502)}");

  // Properties that double each other run out of room instead of memory.
  CustomProperties bomb;
  std::string decls = "--p0: xxxxxxxxxxxxxxxx;";
  // Each property holds the previous one twice plus a space, so from 16 characters --p39 would
  // grow to 17 × 2^39 − 1, more than nine trillion, out of a source of a few kilobytes.
  for (int i = 1; i < 40; ++i) decls += "--p" + std::to_string(i) + ": var(--p" + std::to_string(i - 1) + ") var(--p" + std::to_string(i - 1) + ");";
  bomb.collect(decls);
  EXPECT_FALSE(bomb.substitute("a{b:var(--p39)}").has_value());
}

TEST(VisualRender, FlexAndGridFallBackToStackedBlocks) {
  auto v = draw(
      "<div style='display:flex'><div style='height:20px;background:#ff0000'></div>"
      "<div style='height:20px;background:#0000ff'></div></div>"
      "<style>.g{display:grid}</style><div class=g><div style='height:10px;background:#00ff00'></div></div>");
  ASSERT_TRUE(v.has_value()) << v.error().full();
  // Stacked heights add up to 20 + 20 + 10. The sum is exact because the theme's sheet sets the
  // body margin to 0 over the default 8px.
  EXPECT_EQ(v->image->frame(0).height(), 50);
  EXPECT_TRUE(near(pixel(*v, 5, 10), Rgba::hex(0xff0000)));
  // Near the right edge of the 720 pixels, which shows that the second block fills the full width
  // below the first.
  EXPECT_TRUE(near(pixel(*v, 700, 30), Rgba::hex(0x0000ff)));
  EXPECT_TRUE(near(pixel(*v, 5, 45), Rgba::hex(0x00ff00)));
}

TEST(VisualRender, VarResolvedAndDarkSchemeChosen) {
  const std::string html =
      "<style>:root{--box:#112233} .s{height:10px;background:#ff00ff}"
      "@media (prefers-color-scheme: dark){.s{background:#00ffff}}</style>"
      "<div style='height:10px;background:var(--accent)'></div>"
      "<div style='height:10px;background:var(--box)'></div>"
      "<div style='height:10px;background:var(--nothing, #00ff00)'></div><div class=s></div>";
  auto dark = draw(html);
  ASSERT_TRUE(dark.has_value()) << dark.error().full();
  // The four bars are 10 pixels high, so y = 5, 15, 25 and 35 fall in the middle of each: theme
  // variable, document variable, fallback and scheme.
  EXPECT_TRUE(near(pixel(*dark, 10, 5), Rgba::hex(0x6ea8fe)));
  EXPECT_TRUE(near(pixel(*dark, 10, 15), Rgba::hex(0x112233)));
  EXPECT_TRUE(near(pixel(*dark, 10, 25), Rgba::hex(0x00ff00)));
  EXPECT_TRUE(near(pixel(*dark, 10, 35), Rgba::hex(0x00ffff)));
  auto light = draw(html, params(light_theme()));
  ASSERT_TRUE(light.has_value());
  EXPECT_TRUE(near(pixel(*light, 10, 35), Rgba::hex(0xff00ff)));
}

TEST(VisualRender, SvgFillsWithTheTextColourAndTakesThemeVariables) {
  // The rect names no fill, so it inherits the currentColor set on the outermost svg, which
  // resolves to the theme's fg; the circle tests a variable in an attribute instead.
  auto v = draw(
      "<svg width='40' height='20' style='display:block'><rect width='20' height='20'/>"
      "<circle cx='30' cy='10' r='8' fill='var(--success)'/></svg>");
  ASSERT_TRUE(v.has_value()) << v.error().full();
  EXPECT_EQ(v->image->frame(0).height(), 20);
  EXPECT_TRUE(near(pixel(*v, 10, 10), Rgba::hex(0xcbcdd2)));  // fg through currentColor
  EXPECT_TRUE(near(pixel(*v, 30, 10), Rgba::hex(0x51cf66)));
  EXPECT_EQ(pixel(*v, 100, 10).a, 0);  // the rest stays clear
}

TEST(VisualRender, NothingIsFetched) {
  // A listening socket that any fetch would reach.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port asks the kernel for any free one; getsockname reads back which it chose, for
  // use in the addresses below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  // Covers the ways a document can ask for a resource: a linked sheet, an @import, CSS backgrounds
  // in a sheet and in an attribute, an img, and an image inside an svg. The drawing itself must
  // still succeed.
  auto v = draw("<link rel=stylesheet href='" + base + "a.css'><style>@import url(" + base +
                "b.css); body{background-image:url(" + base + "c.png)}</style><img src='" + base +
                "d.png' width=20 height=20><p style='background:url(" + base + "e.png)'>text</p>"
                "<svg width=10 height=10><image href='" + base + "f.png' width=10 height=10/></svg>");
  ASSERT_TRUE(v.has_value()) << v.error().full();
  // Leaves time for a connection started in the background to arrive before the socket is looked
  // at.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pollfd pfd{listener, POLLIN, 0};
  // A pending connection makes a listening socket readable without an accept, so a result of 0
  // with no waiting means that nobody connected.
  EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "something connected to " << base;
  ::close(listener);
}

TEST(VisualRender, SizesAndRefusals) {
  auto wide = draw("<p>x</p>", params(dark_theme(), 1.25f));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->image->frame(0).width(), 900);
  EXPECT_FLOAT_EQ(wide->aspect_ratio, 900.f / float(wide->image->frame(0).height()));

  // 3000 CSS pixels pass the extent limit but are 6000 device pixels at scale 2, so the picture is
  // cut at kMaxHeight rather than refused.
  auto tall = draw("<div style='height:3000px'></div>", params(dark_theme(), 2));
  ASSERT_TRUE(tall.has_value());
  EXPECT_EQ(tall->image->frame(0).height(), 4096);

  EXPECT_EQ(draw("").error().message, "the visual is empty");
  EXPECT_EQ(draw("<div style='width:20000px;height:1px'></div>").error().message, "the visual is larger than 16384 pixels");
  // A small box whose content reaches past the bound is refused as well.
  EXPECT_EQ(draw("<div style='width:100px;height:10px'><div style='margin-left:17000px;width:10px;height:10px'></div></div>")
                .error()
                .message,
            "the visual is larger than 16384 pixels");

  // 65,536 bytes are drawn, one more is not, on the render's own thread.
  std::string source = "<p>x</p><!--";
  // The 3 is the length of the closing comment mark: 12 bytes so far, 65521 of filler and 3 to
  // close make exactly 65536. The filler sits in a comment, so the size is tested without laying
  // out a long text.
  source += std::string(kMaxSource - source.size() - 3, 'y') + "-->";
  ASSERT_EQ(source.size(), kMaxSource);
  {
    // Each capture has a block of its own, so the events of one render are not counted with those
    // of the other.
    log::Capture events;
    EXPECT_TRUE(render_visual(source, params()).image);
    EXPECT_EQ(events.messages(), std::vector<std::string>{"drew a visual"});
  }
  {
    log::Capture events;
    EXPECT_FALSE(render_visual(source + " ", params()).image);
    EXPECT_TRUE(events.messages().empty());  // refused before any render, so no event
  }
  // A render past its time gives nothing.
  EXPECT_FALSE(render_visual("<p>x</p>", params(), std::chrono::milliseconds(0)).image);
}

TEST(VisualRender, RendersSideBySideAndOneAfterAnother) {
  // Called here because render_visual does not create the application, and before the threads
  // start so that it is made on the test's thread.
  start_app();
  // Text in sizes no other test uses, so its fonts are first made here;
  // the second round paints with what the first round's threads left.
  const std::string html = "<p style='font-size:31px'>alpha <b>beta</b> <i>gamma</i></p><svg width=20 height=20>"
                           "<text y='15' font-size='13'>s</text></svg>";
  for (int round = 0; round < 2; ++round) {
    std::vector<std::jthread> threads;
    std::atomic<int> drawn = 0;
    for (int i = 0; i < 4; ++i) {
      // Each of these threads waits on a further render thread that render_visual starts, so four
      // layouts may overlap while their painting queues for the single paint thread. Adding the
      // bool to the atomic counts the successes.
      threads.emplace_back([&] { drawn += render_visual(html, params()).image != nullptr; });
    }
    // Destroying the jthreads joins them, so all four results are in before the count is read.
    threads.clear();
    EXPECT_EQ(drawn.load(), 4) << "round " << round;
  }
}

void expect_golden(const Visual& v, const std::string& name) {
  auto matched = ui::testing::compare_with_golden(
      v.image->frame(0), std::filesystem::path(::velmoran::test_support::source_dir()) / "tests/fixtures/ui" / (name + ".png"));
  // The message after << is evaluated only when the expectation fails, so error() is not read on a
  // match.
  EXPECT_TRUE(matched.has_value()) << matched.error().full();
}

TEST(VisualGolden, HtmlDocument) {
  // Combines borders, rounded corners, tables, lists, inline tags and text decoration in one
  // picture, with theme colours taken through var().
  auto v = draw(R"html(
<style>
  .card { border: 1px solid var(--border); border-radius: 8px; background: var(--surface); padding: 12px; margin: 8px; }
  h2 { margin: 0 0 6px; color: var(--accent); }
  td, th { border-bottom: 1px solid var(--border); padding: 4px 8px; text-align: left; }
  .tag { display: inline-block; padding: 0 6px; border-radius: 4px; background: var(--success); color: #0e0f12; }
</style>
<div class=card>
  <h2>Build summary</h2>
  <p>All <b>42</b> tests passed in <code>3.1 s</code>; <span class=tag>green</span> <s>flaky</s> <u>fixed</u>.</p>
  <table><tr><th>step</th><th>time</th></tr><tr><td>compile</td><td>2.4 s</td></tr><tr><td>link</td><td>0.7 s</td></tr></table>
  <ul><li>first</li><li>second</li></ul>
  <ol><li>one</li><li>two</li></ol>
</div>)html");
  ASSERT_TRUE(v.has_value()) << v.error().full();
  expect_golden(*v, "visual_html");
}

TEST(VisualGolden, SvgChart) {
  // The svg has no width of its own, so it is laid out across the full 720 pixels. The named
  // delimiter is required: url(#fade) followed by a quote would end a plain raw string.
  auto v = draw(R"svg(
<svg viewBox="0 0 360 120">
  <defs><linearGradient id="fade" x1="0" x2="0" y1="0" y2="1">
    <stop offset="0" stop-color="var(--info)"/><stop offset="1" stop-color="var(--surface)"/></linearGradient></defs>
  <rect x="0" y="0" width="360" height="120" rx="10" fill="url(#fade)"/>
  <polyline points="10,100 70,60 130,80 190,30 250,50 350,20" fill="none" stroke="var(--warning)" stroke-width="3"/>
  <circle cx="190" cy="30" r="6" fill="var(--danger)"/>
  <text x="12" y="24" font-size="14">throughput</text>
</svg>)svg");
  ASSERT_TRUE(v.has_value()) << v.error().full();
  expect_golden(*v, "visual_svg");
}

}  // namespace
}  // namespace velmoran::ui::visual
