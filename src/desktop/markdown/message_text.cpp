/*
 * Finds links in plain text, sorts link targets and rewrites image destinations, working on bytes
 * throughout. find_bare_urls looks for "://" and grows each hit both ways, back to the scheme and
 * forward with url_end, then trims the end. resolve_image_refs lets the markdown events tell which
 * images are real and copies the text piecewise around their destinations. The functions share no
 * state, and their results own their strings.
 */
#include "desktop/markdown/message_text.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "protocol/images.hpp"
#include "ui/markdown/events.hpp"

namespace velmoran::desktop::markdown {
namespace {

// Compared whole and in lower case, so neither "xhttp" nor "HTTP" is taken.
constexpr std::array<std::string_view, 3> kSchemes{"http", "https", "velmoran"};

// The start of the code point that ends at `end`.
std::size_t previous_code_point(std::string_view text, std::size_t end) {
  // `end` must be above 0, or this wraps. The loop steps back over at most three continuation
  // bytes, so malformed UTF-8 cannot send it far. For "é" at the start of a text and end = 2 it
  // begins at 1 and returns 0.
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Where a bare URL that starts its scan at `from` ends: before white space,
// '"', '<' or '>'.
std::size_t url_end(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '<' || c == '>') break;
    // ASCII is settled by comparison; only bytes from 0x80 up need the Unicode test, which ends a
    // URL at U+00A0, for example.
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) break;
    } else if (text::leading_white_space(text.substr(at)) > 0) {
      break;
    }
    ++at;
  }
  return at;
}

}  // namespace

// The last character is taken as the closing one whatever it is, so the caller passes the opener
// that pairs with it. With '(', "a(b))" counts two against one and gives true, "a(b)" gives false.
bool has_unmatched_close(std::string_view url, char open) {
  if (url.empty()) return false;
  const char close = url.back();
  return std::ranges::count(url, close) > std::ranges::count(url, open);
}

std::vector<FoundLink> find_bare_urls(std::string_view t) {
  std::vector<FoundLink> found;
  std::size_t f = 0;
  while (true) {
    const std::size_t p = t.find("://", f);
    if (p == std::string_view::npos) break;
    // Moved on before the scheme is checked, so a refused hit still makes progress.
    f = p + 3;
    std::size_t start = p;
    while (start > 0) {
      const std::size_t prev = previous_code_point(t, start);
      std::size_t i = prev;
      if (!text::unicode_alnum(text::next_code_point(t, i))) break;
      start = prev;
    }
    if (std::ranges::find(kSchemes, t.substr(start, p - start)) == kSchemes.end()) continue;
    std::size_t end = url_end(t, f);
    // Brackets are counted once; each dropped character updates the counts,
    // so a long run of ")" costs one pass.
    const std::string_view url = t.substr(start, end - start);
    std::ptrdiff_t round_open = std::ranges::count(url, '('), round_close = std::ranges::count(url, ')');
    std::ptrdiff_t square_open = std::ranges::count(url, '['), square_close = std::ranges::count(url, ']');
    while (end > start) {
      const char c = t[end - 1];
      bool drop = std::string_view("!',.:;?").find(c) != std::string_view::npos;
      if (c == ')') drop = round_close > round_open;
      if (c == ']') drop = square_close > square_open;
      if (!drop) break;
      if (c == ')') --round_close;
      if (c == ']') --square_close;
      if (c == '(') --round_open;
      if (c == '[') --square_open;
      --end;
    }
    if (end > f) {
      found.push_back({start, end, std::string(t.substr(start, end - start))});
      f = end;
    }
  }
  return found;
}

std::optional<LinkTarget> classify_link_target(std::string_view target, std::optional<std::string_view> base_dir) {
  // The image and thread forms must be tested before the general scheme check, which would take
  // them for URLs.
  if (target.starts_with("velmoran://image/")) return std::nullopt;
  if (target.starts_with("velmoran://thread/")) {
    return link::Thread{std::string(target.substr(std::string_view("velmoran://thread/").size()))};
  }
  // "C:\src" has its colon at 1 and goes on to the path rules. "src/a.cpp:12" has it at 9, but "/"
  // is no scheme character, so it does too.
  if (const std::size_t colon = target.find(':'); colon != std::string_view::npos && colon >= 2) {
    const auto scheme_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
             c == '-';
    };
    const char first = target[0];
    if (((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) &&
        std::ranges::all_of(target.substr(0, colon), scheme_char)) {
      return link::Url{std::string(target)};
    }
  }
  std::string_view path = target.substr(0, target.find('#'));
  while (true) {
    std::size_t digits = 0;
    while (digits < path.size() && path[path.size() - 1 - digits] >= '0' && path[path.size() - 1 - digits] <= '9') {
      ++digits;
    }
    // Each round cuts one number with its colon: "a/b.c:12:7" loses ":7", then ":12". The middle
    // test keeps the index in range when the path is all digits.
    if (digits == 0 || digits == path.size() || path[path.size() - 1 - digits] != ':') break;
    path.remove_suffix(digits + 1);
  }
  const bool absolute = path.starts_with('/') || path.starts_with('\\') || path.starts_with('~') ||
                        (path.size() >= 2 && path[1] == ':');
  if (absolute || !base_dir) return link::Path{std::string(path)};
  // Closing separators go because one "/" is added below. A base of "/" becomes empty, and "a"
  // still gives "/a".
  std::string_view base = *base_dir;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  while (path.starts_with("./")) path.remove_prefix(2);
  return link::Path{std::string(base) + "/" + std::string(path)};
}

std::string resolve_image_refs(std::string_view text, const std::map<std::string, std::string, std::less<>>& images) {
  if (images.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // The text before c is already in `out`; c only moves forward, so the rest can be appended at
  // the end.
  std::size_t c = 0;
  ui::markdown::EventStream events(text);
  while (auto e = events.next()) {
    if (e->kind != ui::markdown::EventKind::Start || e->tag != ui::markdown::Tag::Image) continue;
    // The parser's inline ranges go wrong on continuation lines (lazy quote
    // lines, indented list lines, tabs): a range is trusted only where it
    // starts the image; otherwise the nearest "![" on the image's line
    // whose destination is the image's own, and not copied yet, stands in.
    std::optional<std::pair<std::size_t, std::size_t>> dest;
    const std::size_t at = std::min(e->range.start, text.size());
    if (text.substr(at).starts_with("![")) {
      const auto refs = protocol::markdown_image_refs(events.source(e->range));
      if (!refs.empty()) dest = std::pair(at + refs[0].first, at + refs[0].second);
    } else {
      // Without a newline before it, rfind gives npos, and adding 1 wraps to 0, the start of the
      // text.
      const std::size_t line_start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
      std::size_t line_end = text.find('\n', at);
      if (line_end == std::string_view::npos) line_end = text.size();
      std::optional<std::size_t> best_distance;
      for (std::size_t bang = text.find("![", std::max(line_start, c)); bang != std::string_view::npos && bang < line_end;
           bang = text.find("![", bang + 1)) {
        const auto refs = protocol::markdown_image_refs(text.substr(bang, line_end - bang));
        if (refs.empty()) continue;
        const std::size_t s = bang + refs[0].first, t = bang + refs[0].second;
        if (text.substr(s, t - s) != e->text) continue;
        const std::size_t distance = bang > at ? bang - at : at - bang;
        // On equal distance the earlier image stays chosen.
        if (!best_distance || distance < *best_distance) {
          best_distance = distance;
          dest = std::pair(s, t);
        }
      }
    }
    // A destination before c lies in text already copied, and the length dest->first - c below
    // would wrap.
    if (!dest || dest->first < c) continue;
    const auto found = images.find(text.substr(dest->first, dest->second - dest->first));
    if (found == images.end()) continue;
    out.append(text.substr(c, dest->first - c));
    out += "blob:";
    out += found->second;
    c = dest->second;
  }
  out.append(text.substr(c));
  return out;
}

std::optional<std::string> blob_id_after(std::string_view text, std::size_t after) {
  if (after > text.size()) return std::nullopt;
  const std::string_view r = text.substr(after);
  // Counting may reach 65, one more than wanted, so that a longer run of digits is told from an
  // exact one and refused.
  std::size_t n = 0;
  while (n < r.size() && n <= 64 && std::isxdigit(static_cast<unsigned char>(r[n]))) ++n;
  if (n != 64) return std::nullopt;
  return std::string(r.substr(0, 64));
}

bool opens_with_code_block(const ui::markdown::ParsedText& parsed) {
  using ui::markdown::EventKind;
  using ui::markdown::Tag;
  for (const auto& e : parsed.events()) {
    // Containers are passed over, and the first other event decides. "> ```" gives a quote, then a
    // code block: true. A text without events gives false.
    if (e.kind == EventKind::Start && (e.tag == Tag::BlockQuote || e.tag == Tag::List || e.tag == Tag::Item)) continue;
    return e.kind == EventKind::Html ||
           (e.kind == EventKind::Start && (e.tag == Tag::CodeBlock || e.tag == Tag::HtmlBlock));
  }
  return false;
}

}  // namespace velmoran::desktop::markdown
