/*
 * Parses HTML into a tree of its own, changes that tree in passes, and writes it back as HTML plus
 * one XML text for each svg that is drawn. SVG attributes take the theme first; then all styles
 * are gathered before any is rewritten, as a late declaration can change an early var(). In the
 * HTML an svg is left as an empty element whose src carries the index of its XML. Most passes
 * recurse, so the depth check has to come before them.
 */
#include "ui/visual/markup.hpp"
#include "base/text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace velmoran::ui::visual {
namespace {

// gumbo hands over the namespace and the local name apart, so xlink:href arrives as "href".
// Searches use the local name and the writers use qualified().
struct Attribute {
  GumboAttributeNamespaceEnum ns = GUMBO_ATTR_NAMESPACE_NONE;
  std::string name;  // local name
  std::string value;
  [[nodiscard]] std::string qualified() const {
    switch (ns) {
      case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink:" + name;
      case GUMBO_ATTR_NAMESPACE_XML: return "xml:" + name;
      // The plain "xmlns" attribute is itself in this namespace and must not become "xmlns:xmlns".
      case GUMBO_ATTR_NAMESPACE_XMLNS: return name == "xmlns" ? name : "xmlns:" + name;
      default: return name;
    }
  }
};

// The parsed document as our own tree, whose attributes the passes change.
struct Node {
  enum class Kind : std::uint8_t { element, text, other } kind = Kind::other;
  std::string name;  // elements: the local name, SVG names in their own case
  bool svg_namespace = false;
  std::vector<Attribute> attributes;
  std::string text;
  // Held by value, so a node owns its subtree, and adding or removing children invalidates
  // pointers to their siblings.
  std::vector<Node> children;
  bool dropped = false;  // a style sheet whose media never match

  // Ignores the namespace and returns the first match, or null. The pointer holds until an
  // attribute is added or removed.
  Attribute* attribute(std::string_view local) {
    for (auto& a : attributes) {
      if (a.name == local) return &a;
    }
    return nullptr;
  }
  // The cast is sound because the other overload changes nothing.
  const Attribute* attribute(std::string_view local) const { return const_cast<Node*>(this)->attribute(local); }
};

// The default options serve here although parsing used a copy: the copy differs in max_errors
// alone, so the allocator is the same.
struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

// Null for nodes that cannot have children. A template keeps its children in the element member of
// the union, like an ordinary element.
const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

// Whether some node has more than kMaxAncestors ancestors. Iterative: the
// tree is not yet known to be shallow.
bool too_deep(const GumboNode* root) {
  // Each entry carries its count of ancestors, 0 for the root, so a node at exactly kMaxAncestors
  // still passes.
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxAncestors) return true;
    if (const GumboVector* kids = children_of(n)) {
      for (unsigned i = 0; i < kids->length; ++i) stack.emplace_back(static_cast<const GumboNode*>(kids->data[i]), depth + 1);
    }
  }
  return false;
}

// gumbo's tag table gives no name for unknown tags and loses the case of SVG ones, so for those
// the name is read from the source text. Elements the parser inserted have no source text and use
// the table.
std::string element_name(const GumboElement& e) {
  const bool svg = e.tag_namespace == GUMBO_NAMESPACE_SVG;
  if ((svg || e.tag == GUMBO_TAG_UNKNOWN) && e.original_tag.length > 0) {
    GumboStringPiece piece = e.original_tag;
    // Narrows the piece in place from the whole tag to the name in it.
    gumbo_tag_from_original_text(&piece);
    if (svg) {
      // Answers for names with capitals, such as "linearGradient", and returns null for others,
      // which are then lowered: "PATH" becomes "path".
      if (const char* fixed = gumbo_normalize_svg_tagname(&piece)) return fixed;
    }
    return velmoran::text::ascii_lower(std::string_view(piece.data, piece.length));
  }
  return gumbo_normalized_tagname(e.tag);
}

// Copies every string, so the result does not depend on gumbo's tree and that can be freed.
Node convert(const GumboNode* n) {
  Node out;
  switch (n->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = n->v.element;
      out.kind = Node::Kind::element;
      out.name = element_name(e);
      out.svg_namespace = e.tag_namespace == GUMBO_NAMESPACE_SVG;
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        out.attributes.push_back({a->attr_namespace, a->name, a->value});
      }
      break;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    // White space is kept as text because it separates inline elements in the layout.
    case GUMBO_NODE_WHITESPACE:
      out.kind = Node::Kind::text;
      out.text = n->v.text.text;
      break;
    // The document and comments stay `other`. The HTML writer passes through such a node to its
    // children, so a comment, having none, vanishes.
    default: break;
  }
  if (const GumboVector* kids = children_of(n)) {
    out.children.reserve(kids->length);
    for (unsigned i = 0; i < kids->length; ++i) out.children.push_back(convert(static_cast<const GumboNode*>(kids->data[i])));
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Goes on after the inserted text, so a replacement that contains `from` does not loop. `from`
  // must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// SVG elements take the theme: hrefs only to fragments of the document,
// var(--name) of the theme's variables written out, the outermost <svg>
// filling with the text colour, and fonts falling back to the theme's.
void rewrite_svg(Node& n, bool inside_svg, const MarkupOptions& o) {
  const bool is_svg = n.kind == Node::Kind::element && n.name == "svg";
  if (n.kind == Node::Kind::element && (is_svg || inside_svg)) {
    const bool outermost = is_svg && !inside_svg;
    for (Attribute& a : n.attributes) {
      // The local name covers both href and xlink:href.
      if (a.name == "href") {
        const std::string_view v = a.value;
        const bool local = !v.empty() && v[0] == '#' && v.find_first_of("&/\\") == std::string_view::npos;
        if (!local) {
          // Emptied and not removed; hrefs_are_local accepts an empty value. "#grad" stays as it
          // is, while "#a/b" becomes empty.
          a.value.clear();
          continue;
        }
      }
      if (a.value.find("var(--") != std::string::npos) {
        // Matches the exact spelling alone; a var() with a fallback or inner spaces is not touched
        // here.
        for (const auto& [name, value] : o.variables) replace_all(a.value, "var(" + std::string(name) + ")", value);
      }
    }
    // Added after the loop, because push_back may move the attributes it refers to. Inner elements
    // inherit the fill, and an svg with its own keeps it.
    if (outermost && !n.attribute("fill")) n.attributes.push_back({GUMBO_ATTR_NAMESPACE_NONE, "fill", "currentColor"});
    if (o.svg_font_family) {
      // Appending makes the theme's fonts the last resort behind those the element names.
      if (Attribute* family = n.attribute("font-family")) family->value += ", " + *o.svg_font_family;
      else if (outermost) n.attributes.push_back({GUMBO_ATTR_NAMESPACE_NONE, "font-family", *o.svg_font_family});
    }
  }
  for (Node& child : n.children) rewrite_svg(child, inside_svg || is_svg, o);
}

std::string text_of(const Node& n) {
  std::string s;
  for (const Node& c : n.children) {
    if (c.kind == Node::Kind::text) s += c.text;
  }
  return s;
}

// The style sheets and style attributes: media on the colour scheme
// settled, custom properties gathered, then var() and display rewritten.
class StylePass {
 public:
  // Keeps a reference, so the options must outlive the pass.
  StylePass(const MarkupOptions& o) : o_(o) {}

  // Must cover the whole tree before rewrite() starts. Custom properties from sheets and style
  // attributes land in one shared scope, in document order.
  void gather(Node& n) {
    check_deadline(o_.deadline);
    if (n.kind == Node::Kind::element && n.name == "style") {
      if (Attribute* media = n.attribute("media"); media && mentions_color_scheme(media->value)) {
        const SchemeMatch m = match_color_scheme(media->value, o_.scheme);
        n.dropped = m.kind == SchemeMatch::Kind::never;
        // The scheme part is settled, so what remains is the other conditions, or "all" when there
        // are none.
        media->value = m.kind == SchemeMatch::Kind::conditional ? m.rest : "all";
      }
      Node sheet;
      sheet.kind = Node::Kind::text;
      sheet.text = n.dropped ? std::string() : apply_color_scheme(text_of(n), o_.scheme);
      // Leaves each style element with exactly one text child, empty if dropped; rewrite() works
      // on that child.
      n.children.assign(1, std::move(sheet));
      properties_.collect(n.children[0].text);
    }
    // Read for every element, including those inside an svg.
    if (Attribute* style = n.attribute("style")) properties_.collect(style->value);
    for (Node& c : n.children) gather(c);
  }

  Result<void> rewrite(Node& n) {
    if (n.kind == Node::Kind::element && n.name == "style" && !n.children.empty()) {
      auto css = rewrite_css(n.children[0].text);
      if (!css) return std::unexpected(css.error());
      n.children[0].text = *css;
      // Joins the sheets in document order behind the theme's, which the caller puts in first.
      sheets_ += *css + "\n";
    }
    if (Attribute* style = n.attribute("style")) {
      auto css = rewrite_css(style->value);
      if (!css) return std::unexpected(css.error());
      style->value = std::move(*css);
    }
    for (Node& c : n.children) {
      if (auto r = rewrite(c); !r) return r;
    }
    return {};
  }

  Result<std::string> rewrite_css(std::string_view css) {
    auto substituted = properties_.substitute(css);
    if (!substituted) return substituted;
    // var() has to be replaced first: a display keyword or a hex colour may come out of a custom
    // property, and the other two rewrites would miss it.
    return expand_alpha_hex(blockify_display(*substituted));
  }

  CustomProperties& properties() { return properties_; }
  std::string& sheets() { return sheets_; }

 private:
  const MarkupOptions& o_;
  CustomProperties properties_;
  std::string sheets_;
};

// Quotes need escaping in attribute values, which are written between double quotes; in text they
// stay as they are.
void escape(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
}

// HTML accepts names that XML does not, and one bad name would make the whole SVG unreadable to an
// XML parser. The colon is allowed for names like "xlink:href".
bool xml_name(std::string_view s) {
  if (s.empty() || !(std::isalpha((unsigned char)s[0]) || s[0] == '_' || (unsigned char)s[0] >= 0x80)) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.' || c == ':' || (unsigned char)c >= 0x80;
  });
}

// An SVG subtree as a standalone XML document for the SVG renderer.
void write_xml(std::string& out, const Node& n, bool root) {
  if (n.kind == Node::Kind::text) return escape(out, n.text, false);
  // An element whose name XML cannot hold goes together with its subtree, and comments go too.
  if (n.kind != Node::Kind::element || !xml_name(n.name)) return;
  out += "<" + n.name;
  // Declared once at the root, so the declarations found in the source are skipped below; the same
  // attribute twice is an error in XML.
  if (root) out += " xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
  for (const Attribute& a : n.attributes) {
    const std::string name = a.qualified();
    if (a.ns == GUMBO_ATTR_NAMESPACE_XMLNS || name == "xmlns" || !xml_name(name)) continue;
    out += " " + name + "=\"";
    escape(out, a.value, true);
    out += "\"";
  }
  if (n.children.empty()) {
    out += "/>";
    return;
  }
  out += ">";
  for (const Node& c : n.children) write_xml(out, c, false);
  out += "</" + n.name + ">";
}

// These get no end tag. It would not be harmless: an HTML parser reads "</br>" as another line
// break.
bool void_element(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                               "keygen", "meta", "param", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

class HtmlWriter {
 public:
  HtmlWriter(PreparedMarkup& out, const std::string& theme_css) : out_(out), theme_css_(theme_css) {}

  // raw_text is set for the children of a style element. HTML does not decode entities there, so
  // escaping would turn the selector "a > b" into "a &gt; b".
  void write(const Node& n, bool raw_text = false) {
    if (n.kind == Node::Kind::text) {
      if (!raw_text) return escape(out_.html, n.text, false);
      std::string sheet = n.text;
      // "</style>" becomes "<\/style>", which no longer closes the element, while inside a CSS
      // string the escaped slash still reads as a slash.
      replace_all(sheet, "</", "<\\/");  // a value from elsewhere must not end the sheet
      out_.html += sheet;
      return;
    }
    if (n.kind != Node::Kind::element) {
      for (const Node& c : n.children) write(c);  // the document
      return;
    }
    // Nothing runs, and nothing is fetched: scripts and links go.
    if (n.name == "script" || n.name == "template" || n.name == "link" || n.name == "noscript" || n.dropped) return;
    if (n.name == "svg") return write_svg_placeholder(n);
    out_.html += "<" + n.name;
    write_attributes(n.attributes);
    out_.html += ">";
    // Goes in at the start of the head, so the document's own sheets follow it and win at equal
    // specificity.
    if (n.name == "head") out_.html += "<style>" + theme_css_ + "</style>";
    if (void_element(n.name)) return;
    for (const Node& c : n.children) write(c, n.name == "style");
    out_.html += "</" + n.name + ">";
  }

 private:
  void write_attributes(const std::vector<Attribute>& attributes) {
    for (const Attribute& a : attributes) {
      out_.html += " " + a.qualified() + "=\"";
      escape(out_.html, a.value, true);
      out_.html += "\"";
    }
  }

  // The SVG is drawn by the SVG renderer into the box the layout gives
  // this empty element.
  void write_svg_placeholder(const Node& n) {
    std::string xml;
    write_xml(xml, n, true);
    // The source's src is left out because src is set below to find the XML again.
    std::vector<Attribute> attributes;
    for (const Attribute& a : n.attributes) {
      if (a.name != "src") attributes.push_back(a);
    }
    const Attribute* style = n.attribute("style");
    // Without a size of its own, an SVG with a view box fills the width,
    // as browsers draw it.
    if (!n.attribute("width") && !n.attribute("height") && n.attribute("viewBox") &&
        !(style && style->value.find("width") != std::string::npos)) {
      auto it = std::find_if(attributes.begin(), attributes.end(), [](const Attribute& a) { return a.name == "style"; });
      if (it == attributes.end()) attributes.push_back({GUMBO_ATTR_NAMESPACE_NONE, "style", "width:100%"});
      else it->value = "width:100%;" + it->value;
    }
    // Uses the size before the push below, so the first svg gets index 0 and matches svgs[0]. The
    // two lines must keep this order.
    attributes.push_back({GUMBO_ATTR_NAMESPACE_NONE, "src", std::string(kSvgSource) + std::to_string(out_.svgs.size())});
    out_.svgs.push_back(std::move(xml));
    out_.html += "<svg";
    write_attributes(attributes);
    out_.html += "></svg>";
  }

  PreparedMarkup& out_;
  const std::string& theme_css_;
};

// Does not descend into an svg, since its XML already contains the nested ones. The pointers are
// into the tree, which must stay unchanged while they are used. Svgs inside elements that the
// writer leaves out, such as template, are collected too.
void collect_outermost_svgs(const Node& n, std::vector<const Node*>& out) {
  if (n.kind != Node::Kind::element) {
    for (const Node& c : n.children) collect_outermost_svgs(c, out);
    return;
  }
  if (n.name == "svg") {
    out.push_back(&n);
    return;
  }
  for (const Node& c : n.children) collect_outermost_svgs(c, out);
}

}  // namespace

// Judges the written XML as plain text, independently of what rewrite_svg did to the tree. It does
// not tell markup from text, so words in a text node that look like an href attribute count as
// well.
bool hrefs_are_local(std::string_view m) {
  for (std::size_t at = m.find("href"); at != std::string_view::npos; at = m.find("href", at + 4)) {
    // White space or a colon before it marks an attribute name: "xlink:href" is examined,
    // "data-href" is not.
    if (at == 0 || !(std::isspace((unsigned char)m[at - 1]) || m[at - 1] == ':')) continue;
    std::size_t i = at + 4;
    while (i < m.size() && std::isspace((unsigned char)m[i])) ++i;
    if (i >= m.size() || m[i] != '=') continue;
    ++i;
    while (i < m.size() && std::isspace((unsigned char)m[i])) ++i;
    // A value without quotes, or with an unclosed one, has no clear end and so counts as not
    // local.
    if (i >= m.size() || (m[i] != '"' && m[i] != '\'')) return false;
    const std::size_t close = m.find(m[i], i + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view value = m.substr(i + 1, close - i - 1);
    if (!value.empty() && (value[0] != '#' || value.find_first_of("&/\\") != std::string_view::npos)) return false;
  }
  return true;
}

Result<PreparedMarkup> prepare_markup(std::string_view source, const MarkupOptions& options) {
  GumboOptions gumbo = kGumboDefaultOptions;
  gumbo.max_errors = 0;  // the errors are of no use here, and cost memory
  std::unique_ptr<GumboOutput, GumboDeleter> parsed(gumbo_parse_with_options(&gumbo, source.data(), source.size()));
  if (!parsed) return fail("the visual's markup could not be parsed");
  // Must precede convert(), which recurses once per level, as do the later passes and the
  // destruction of the tree.
  if (too_deep(parsed->document)) return fail("the visual's markup is nested too deeply");
  check_deadline(options.deadline);
  Node document = convert(parsed->document);
  // Frees gumbo's tree early; the copy is all that is used from here on.
  parsed.reset();

  rewrite_svg(document, false, options);
  StylePass styles(options);
  // The theme goes first so that a property the document declares again replaces the theme's
  // value.
  styles.properties().collect(options.theme_css);
  styles.gather(document);
  // Runs after gather(), so the theme's own rules see the document's overrides as well.
  auto theme_css = styles.rewrite_css(options.theme_css);
  if (!theme_css) return std::unexpected(theme_css.error());
  // An assignment, so it has to come before rewrite(), which appends the document's sheets.
  styles.sheets() = *theme_css + "\n";
  if (auto r = styles.rewrite(document); !r) return std::unexpected(r.error());
  check_deadline(options.deadline);

  PreparedMarkup out;
  std::vector<const Node*> svgs;
  // Done after the last change to the tree, so the XML checked below is the same text that the
  // writer produces.
  collect_outermost_svgs(document, svgs);
  for (const Node* svg : svgs) {
    std::string xml;
    write_xml(xml, *svg, true);
    if (!hrefs_are_local(xml)) return fail("the visual's svg refers to something outside it");
  }
  out.css = std::move(styles.sheets());
  out.html = "<!DOCTYPE html>";
  HtmlWriter(out, *theme_css).write(document);
  return out;
}

}  // namespace velmoran::ui::visual
