#include "ui/visual/render.hpp"

#include <boost/asio/post.hpp>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/threads.hpp"
#include "ui/scene_painter.hpp"
#include "ui/visual/container.hpp"

namespace velmoran::ui::visual {
namespace {

constexpr std::size_t kStack = 32u << 20;

// The engine's own style sheet for HTML elements, under every document.
constexpr std::string_view kDefaultCss = R"css(
html, body, div, p, address, blockquote, center, dl, dd, dt, fieldset, form, figure, figcaption,
h1, h2, h3, h4, h5, h6, header, footer, main, nav, section, article, aside, hr, pre, ul, ol, menu,
details, summary, legend { display: block; }
head, style, script, title, meta, link, template, noscript, base { display: none; }
li { display: list-item; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
caption { display: table-caption; text-align: center; }
thead { display: table-header-group; } tbody { display: table-row-group; }
tfoot { display: table-footer-group; } tr { display: table-row; }
col { display: table-column; } colgroup { display: table-column-group; }
td, th { display: table-cell; padding: 1px; vertical-align: middle; }
th { font-weight: bold; text-align: center; }
body { margin: 8px; }
h1 { font-size: 2em; margin: 0.67em 0; font-weight: bold; }
h2 { font-size: 1.5em; margin: 0.83em 0; font-weight: bold; }
h3 { font-size: 1.17em; margin: 1em 0; font-weight: bold; }
h4 { margin: 1.33em 0; font-weight: bold; }
h5 { font-size: 0.83em; margin: 1.67em 0; font-weight: bold; }
h6 { font-size: 0.67em; margin: 2.33em 0; font-weight: bold; }
p, dl, pre, figure, blockquote, ul, ol, menu { margin-top: 1em; margin-bottom: 1em; }
blockquote, figure { margin-left: 40px; margin-right: 40px; }
dd { margin-left: 40px; }
ul, ol, menu { padding-left: 40px; }
ul, menu { list-style-type: disc; } ol { list-style-type: decimal; }
ul ul, ol ul { list-style-type: circle; } ul ul ul, ol ul ul { list-style-type: square; }
li ul, li ol { margin-top: 0; margin-bottom: 0; }
b, strong { font-weight: bold; } i, em, cite, dfn, var, address { font-style: italic; }
pre, code, kbd, samp, tt { font-family: monospace; } pre { white-space: pre; }
u, ins, a:link { text-decoration: underline; } s, strike, del { text-decoration: line-through; }
small, sub, sup { font-size: smaller; } big { font-size: larger; }
sub { vertical-align: sub; } sup { vertical-align: super; }
center { text-align: center; }
hr { border: 1px inset; margin: 0.5em 0; }
img, svg { display: inline-block; }
)css";

// One layout context, its default sheet parsed once for every render.
litehtml::context& engine() {
  static litehtml::context* ctx = [] {
    auto* c = new litehtml::context;
    c->load_master_stylesheet(std::string(kDefaultCss).c_str());
    return c;
  }();
  return *ctx;
}

// The fonts of every visual: the system's, the built-in Lilex faces, and
// the name of the default sans-serif family. Safe to share; built once.
struct VisualFonts {
  text::TextSystem system;
  std::optional<std::string> default_sans;
};
VisualFonts& visual_fonts() {
  static VisualFonts* fonts = [] {
    auto* f = new VisualFonts;
    (void)f->system.fonts().add_embedded_faces();  // without them the system's faces stand in
    f->default_sans = f->system.fonts().installed_family("sans-serif");
    return f;
  }();
  return *fonts;
}

// Painting happens on one long-lived thread. Qt's font engines keep their
// FreeType faces per thread and free them when the thread ends, and their
// glyph caches are not safe to fill from two threads at once; the render
// threads come and go, so none of them may touch a font engine. This runs f
// on the paint thread and waits for it; what f throws is thrown here.
void on_paint_thread(const std::function<void()>& f) {
  static auto* paint = new async::LoopPool(1);  // lives as long as the process
  std::packaged_task<void()> task([&f] { f(); });
  auto done = task.get_future();
  boost::asio::post(paint->next(), [&task] { task(); });
  done.get();
}

std::string hex(Rgba c) {
  char buf[10];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.r, c.g, c.b, c.a);
  return buf;
}

std::uint32_t luma(Rgba c) { return 299u * c.r + 587u * c.g + 114u * c.b; }

std::uint32_t width_for(float scale) {
  const double w = std::round(double(scale) * kWidth);  // halves away from zero
  if (!(w > 0)) return 0;
  if (w >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return std::uint32_t(w);
}

std::string theme_style_sheet(const VisualParams& p) {
  const auto vars = theme_css_variables(p.theme);
  const std::string indent = "\n            ";
  return ":root { " + css_declarations(vars) + " color: var(--fg); font: 14px/22px \"" + p.text_font +
         "\", sans-serif; }" + indent + "body { margin: 0; }" + indent + "pre, code, kbd, samp { font-family: \"" +
         p.code_font + "\", monospace; }" + indent + ":link { color: var(--accent); }" + indent +
         "table { border-collapse: separate !important; border-spacing: 0; }";
}

// No element, nor what it holds, larger than kMaxExtent either way. Gives
// the subtree's right and bottom edges.
bool within_extent(const litehtml::element::ptr& el, int& right, int& bottom) {
  const litehtml::position p = el->get_placement();
  if (p.width > kMaxExtent || p.height > kMaxExtent) return false;
  right = p.x + p.width;
  bottom = p.y + p.height;
  for (std::size_t i = 0; i < el->get_children_count(); ++i) {
    int r = 0, b = 0;
    if (!within_extent(el->get_child(int(i)), r, b)) return false;
    right = std::max(right, r);
    bottom = std::max(bottom, b);
  }
  return right - p.x <= kMaxExtent && bottom - p.y <= kMaxExtent;
}

// Premultiplied to straight alpha, in place: colour ÷ (alpha ÷ 255),
// clamped and truncated; fully clear pixels keep their bytes.
void unpremultiply(QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    std::uint8_t* px = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x, px += 4) {
      const unsigned a = px[3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) px[c] = std::uint8_t(std::min(255u, px[c] * 255u / a));
    }
  }
}

}  // namespace

std::array<CssVariable, 9> theme_css_variables(const VisualTheme& t) {
  return {{{"--fg", hex(t.fg)},
           {"--muted", hex(t.fg_1)},
           {"--border", hex(t.line)},
           {"--surface", hex(t.raised)},
           {"--accent", hex(t.accent_ink)},
           {"--info", hex(t.working)},
           {"--success", hex(t.done)},
           {"--warning", hex(t.warn)},
           {"--danger", hex(t.error)}}};
}

std::string css_declarations(std::span<const CssVariable> variables) {
  std::string out;
  for (const auto& v : variables) out += std::string(v.name) + ": " + v.value + ";";
  return out;
}

Result<Visual> draw_visual(std::string_view source, const VisualParams& params, Clock::time_point deadline) {
  if (source.size() > kMaxSource) return fail("the visual is larger than 64 KiB");
  const std::uint32_t width_px = width_for(params.scale);
  if (width_px == 0 || width_px > std::uint32_t(kMaxExtent)) return fail("the visual's scale gives no usable width");
  try {
    VisualFonts& fonts = visual_fonts();
    MarkupOptions options;
    options.theme_css = theme_style_sheet(params);
    options.scheme = luma(params.theme.fg) > luma(params.theme.canvas) ? ColorScheme::dark : ColorScheme::light;
    const auto vars = theme_css_variables(params.theme);
    for (std::size_t i = 0; i < vars.size(); ++i) options.variables[i] = {vars[i].name, vars[i].value};
    if (fonts.default_sans) options.svg_font_family = "'" + params.text_font + "', '" + *fonts.default_sans + "'";
    options.deadline = deadline;
    auto markup = prepare_markup(source, options);
    if (!markup) return std::unexpected(markup.error());

    const int css_width = std::max(1, int(std::lround(width_px / params.scale)));
    VisualContainer container(fonts.system, *markup, params.text_font, css_width, params.scale, deadline);
    auto doc = litehtml::document::createFromUTF8(markup->html.c_str(), &container, &engine());
    if (!doc || !doc->root()) return fail("the visual's markup could not be laid out");
    doc->render(css_width);
    int right = 0, bottom = 0;
    if (!within_extent(doc->root(), right, bottom) || doc->width() > kMaxExtent || doc->height() > kMaxExtent) {
      return fail("the visual is larger than 16384 pixels");
    }
    const int height_px = std::min(kMaxHeight, std::max(0, int(std::ceil(doc->height() * params.scale))));
    if (height_px == 0) return fail("the visual is empty");

    QImage image(int(width_px), height_px, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return fail("the visual's picture could not be allocated");
    image.fill(Qt::transparent);
    on_paint_thread([&] {
      check_deadline(deadline);
      const litehtml::position clip(0, 0, css_width, int(std::ceil(height_px / params.scale)));
      doc->draw(0, 0, 0, &clip);
      QPainter painter(&image);
      ScenePainter().paint(container.scene(), painter, params.scale);
    });
    unpremultiply(image);
    image.reinterpretAsFormat(QImage::Format_ARGB32);
    auto picture = std::make_shared<RenderImage>(std::vector<QImage>{std::move(image)});
    return Visual{picture, float(width_px) / float(height_px)};
  } catch (const OutOfTime&) {
    return fail("the visual took too long to draw");
  } catch (const std::exception& e) {
    return fail(std::string("the visual could not be drawn: ") + e.what());
  }
}

namespace {

struct Job {
  std::string source;
  VisualParams params;
  Clock::time_point deadline;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Visual result;
};

void run_job(Job& job) {
  Visual result;
  try {
    if (auto drawn = draw_visual(job.source, job.params, job.deadline)) result = std::move(*drawn);
  } catch (...) {
    // Whatever failed, the caller gets no image.
  }
  std::lock_guard lock(job.mutex);
  job.result = std::move(result);
  job.done = true;
  job.done_cv.notify_all();
}

}  // namespace

Visual render_visual(std::string_view source, const VisualParams& params, std::chrono::milliseconds limit) {
  if (source.size() > kMaxSource) return {};
  visual_fonts();  // built once, outside any render's time
  const auto start = Clock::now();
  auto job = std::make_shared<Job>();
  job->source = std::string(source);
  job->params = params;
  job->deadline = start + limit;
  // A thread of its own, with a stack deep enough for the layout's
  // recursion; it is left to finish alone if it overruns the limit.
  const bool started = threads::start_detached("visual", [job] { run_job(*job); }, kStack).has_value();
  Visual result;
  if (started) {
    std::unique_lock lock(job->mutex);
    // A little past the deadline: the render notices it at its next check.
    if (job->done_cv.wait_until(lock, job->deadline + std::chrono::milliseconds(250), [&] { return job->done; })) {
      result = std::move(job->result);
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::write(log::Level::debug, "velmoran_desktop::visual", "drew a visual",
             {{"ms", std::to_string(ms)}, {"drawn", result.image ? "true" : "false"}});
  return result;
}

}  // namespace velmoran::ui::visual
