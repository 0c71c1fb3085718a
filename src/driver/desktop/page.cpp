#include "driver/desktop/page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/tree.hpp"

namespace quv::desktop {

namespace {

using velmoran::fail;
using namespace std::string_view_literals;

// The control-type names a tag or a role stands for.
constexpr std::array<std::string_view, 1> kLink{"Hyperlink"};
constexpr std::array<std::string_view, 3> kTextTypes{"Paragraph", "Text", "Static"};
constexpr std::array<std::string_view, 2> kHeading{"Heading", "Header"};
constexpr std::array<std::string_view, 1> kListItem{"ListItem"};
constexpr std::array<std::string_view, 1> kImage{"Image"};
constexpr std::array<std::string_view, 1> kEdit{"Edit"};
constexpr std::array<std::string_view, 1> kButton{"Button"};
constexpr std::array<std::string_view, 1> kCombo{"ComboBox"};

std::vector<std::string_view> types_of(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

std::optional<std::vector<std::string_view>> tag_types(std::string_view tag) {
  if (tag == "a") return types_of(kLink);
  if (tag == "p" || tag == "span") return types_of(kTextTypes);
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return types_of(kHeading);
  if (tag == "li") return types_of(kListItem);
  if (tag == "img") return types_of(kImage);
  if (tag == "input" || tag == "textarea") return types_of(kEdit);
  if (tag == "button") return types_of(kButton);
  if (tag == "select") return types_of(kCombo);
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> role_types(std::string_view role) {
  if (role == "img" || role == "image") return types_of(kImage);
  if (role == "link") return types_of(kLink);
  if (role == "button") return types_of(kButton);
  if (role == "textbox" || role == "searchbox") return types_of(kEdit);
  if (role == "heading") return types_of(kHeading);
  if (role == "listitem") return types_of(kListItem);
  return std::nullopt;
}

// A page's document; an editable text of many lines shares the control
// type but is no page.
bool is_document(const ElementProps& p) {
  return (p.control_type == "Document" && !(p.patterns & kValue)) || p.control_type == "DocumentText";
}

// The window's element and, when the window holds one, its first document
// in document order.
struct PageRoot {
  std::unique_ptr<TreeReader> reader;
  TreeNode window;
  std::optional<TreeNode> document;
};

// Every node of the subtree in document order, the root first.
std::vector<TreeNode> subtree(TreeReader& reader, const TreeNode& root) {
  std::vector<TreeNode> out;
  std::vector<TreeNode> stack{root};
  while (!stack.empty()) {
    TreeNode node = std::move(stack.back());
    stack.pop_back();
    std::vector<TreeNode> kids;
    if (node.props.has_children) {
      if (auto children = reader.children(node)) {
        for (auto& child : *children) {
          if (child) kids.push_back(std::move(*child));
        }
      }
    }
    out.push_back(std::move(node));
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

Result<PageRoot> page_root(DesktopPort& port, WindowId window) {
  auto reader = port.open_tree_reader();
  if (!reader) return std::unexpected(reader.error());
  auto element = (*reader)->window_element(window);
  if (!element) return std::unexpected(element.error());
  auto node = (*reader)->read(*element);
  if (!node) return std::unexpected(node.error());
  PageRoot root{std::move(*reader), std::move(*node), std::nullopt};
  // The document is near the top: look level by level. A browser keeps
  // other documents beside the page's (side panels, tab strips), some of
  // them empty and nearer the top: the page's is the one the window's title
  // begins with, else the first with content, else the first.
  const std::string title = root.window.props.name.value_or("");
  const auto names_window = [&](const ElementProps& p) {
    return p.name && !p.name->empty() && title.starts_with(*p.name);
  };
  std::optional<TreeNode> with_content;
  std::vector<TreeNode> level{root.window};
  for (int depth = 0; depth < 32 && !level.empty(); ++depth) {
    std::vector<TreeNode> next;
    for (auto& n : level) {
      if (is_document(n.props)) {
        if (names_window(n.props)) {
          root.document = std::move(n);
          return root;
        }
        if (n.props.has_children && !with_content) with_content = n;
        if (!root.document) root.document = std::move(n);
        continue;
      }
      if (!n.props.has_children) continue;
      if (auto children = root.reader->children(n)) {
        for (auto& child : *children) {
          if (child) next.push_back(std::move(*child));
        }
      }
    }
    level = std::move(next);
  }
  if (with_content) root.document = std::move(with_content);
  return root;
}

// The monotonic clock of a page read's look-ahead budget.
class SteadyClock final : public velmoran::time::Clock {
 public:
  [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<void> call_after(Duration, std::function<void()>) override { return nullptr; }
};

// Reads the subtree under `node` a level at a time before it is walked.
void read_ahead(TreeReader& reader, const TreeNode& node) {
  static SteadyClock clock;
  reader.read_ahead(node, {64, 200000, clock.now() + std::chrono::seconds(20), &clock});
}

// The accessible id: the port's own, else the web content's "id" attribute.
std::string element_id(DesktopPort& port, const TreeNode& node) {
  if (node.props.automation_id) return *node.props.automation_id;
  auto attribute = port.element_attribute(node.element, "id");
  return attribute && *attribute ? **attribute : std::string();
}

// Web content keeps each child object out of its parent's text and puts
// U+FFFC where it stands: the text with each of those replaced, in order,
// by the matching child's own text (its name when it offers none). A
// browser that lists its runs of text among the children as well
// (Chromium's Static leaves) keeps their text in the parent's: only the
// other children stand for a U+FFFC then.
constexpr std::string_view kEmbedded = "\xEF\xBF\xBC";

// The kinds a page runs inside a line of text; every other embedded object
// (a heading, a paragraph, a button, a list) is a block of lines of its own.
constexpr std::array<std::string_view, 9> kInlineTypes{
    "Hyperlink", "Image", "Static", "Text", "Superscript", "Subscript", "Mark", "ContentDeletion", "ContentInsertion"};

void end_line(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// A read of the element that failed because its application did not
// answer: the page's text would come back with holes.
std::optional<Error> unanswered_read(DesktopPort& port, const ElementRef& element, const Error& error) {
  if (!port.element_unanswered(element)) return std::nullopt;
  return Error(error.full())
      .context(fmt::format("the browser did not answer its {} calls in time (it may be stopped or busy), so the "
                           "page's text is not whole; read it again once the browser answers",
                           port.words().ax));
}

Result<std::string> expanded_text(DesktopPort& port, TreeReader& reader, const TreeNode& node, int depth) {
  auto text = port.element_text(node.element);
  if (!text || text->find(kEmbedded) == std::string::npos || depth > 64) return text;
  auto children = reader.children(node);
  if (!children) return std::unexpected(std::move(children.error()).context("the page's elements could not be listed"));
  std::size_t markers = 0;
  for (std::size_t at = 0; (at = text->find(kEmbedded, at)) != std::string::npos; at += kEmbedded.size()) ++markers;
  std::vector<std::optional<TreeNode>> kids = std::move(*children);
  if (markers < kids.size()) {
    std::erase_if(kids, [](const std::optional<TreeNode>& kid) { return kid && kid->props.control_type == "Static"; });
  }
  std::string out;
  std::size_t next = 0, at = 0;
  for (std::size_t hit; (hit = text->find(kEmbedded, at)) != std::string::npos; at = hit + kEmbedded.size()) {
    out.append(*text, at, hit - at);
    if (next >= kids.size()) continue;
    const std::optional<TreeNode>& kid = kids[next++];
    // A child that could not be read: gone since the listing, unless its
    // application stopped answering.
    if (!kid) {
      const Error lost("a child element could not be read");
      if (auto unanswered = unanswered_read(port, node.element, lost)) return std::unexpected(std::move(*unanswered));
      continue;
    }
    auto inner = expanded_text(port, reader, *kid, depth + 1);
    if (!inner) {
      if (auto unanswered = unanswered_read(port, kid->element, inner.error())) {
        return std::unexpected(std::move(*unanswered));
      }
    }
    const std::string piece = inner ? *inner : kid->props.name.value_or("");
    if (std::ranges::find(kInlineTypes, kid->props.control_type) != kInlineTypes.end()) {
      out += piece;
    } else if (!piece.empty()) {
      end_line(out);
      out += piece;
      end_line(out);
    }
  }
  out.append(*text, at);
  return out;
}

// A browser shows a page's document before it has built its tree (of a
// very large page it may never build one) as a nameless document with
// nothing in it; an empty page without a title looks the same, so the
// answer names both.
bool unbuilt_document(const TreeNode& document) {
  return !document.props.has_children && document.props.name.value_or("").empty();
}

Error unbuilt_document_error(const DesktopWords& words) {
  return Error(fmt::format("the page's document shows nothing through {} yet: the browser has not built its "
                           "accessibility tree (of a very large page it may never build one), or the page is empty. "
                           "Read the tab with get_browser_state (format dom_refs_v1 for a very large page), or look "
                           "at the window with get_window_state",
                           words.ax));
}

}  // namespace

std::variant<PageSelector, std::string> parse_page_selector(std::string_view selector, const DesktopWords& words) {
  const std::string_view s = velmoran::text::trim(selector);
  if (s.empty() || s == "*") return PageSelector{};
  if (s.find("[data-") != std::string_view::npos) {
    return fmt::format("`[data-*]` selectors are not reachable via {}. Use get_browser_state and the browser_* tools "
                       "for full DOM access.",
                       words.page_route);
  }
  const auto bracket = s.find('[');
  const std::string_view head = s.substr(0, bracket);
  const std::string_view brackets = bracket == std::string_view::npos ? std::string_view() : s.substr(bracket);
  if (head.find('.') != std::string_view::npos) {
    return fmt::format("`.class` selectors are not supported by {}. Use a simple tag (a, button, input, textarea, "
                       "h1-h6, img, li, p, span, select), a `tag#id` selector, an `[attr=value]` selector including "
                       "`[role=…]`, or get_browser_state and the browser_* tools for full DOM access.",
                       words.page_backend);
  }
  const auto hash = head.find('#');
  const std::string tag = velmoran::text::ascii_lower(head.substr(0, hash));
  const std::string id = hash == std::string_view::npos ? std::string() : std::string(head.substr(hash + 1));
  if (!tag.empty()) {
    if (auto types = tag_types(tag)) return PageSelector{std::move(*types), id};
  }
  if (brackets.size() >= 6 && brackets.starts_with("[role=")) {
    std::string_view role = brackets.substr(6);
    while (role.ends_with(']')) role.remove_suffix(1);
    while (!role.empty() && (role.front() == '\'' || role.front() == '"')) role.remove_prefix(1);
    while (!role.empty() && (role.back() == '\'' || role.back() == '"')) role.remove_suffix(1);
    if (!role.empty()) {
      if (auto types = role_types(velmoran::text::ascii_lower(role))) return PageSelector{std::move(*types), id};
    }
  }
  if (!id.empty()) return PageSelector{{}, id};
  if (tag.empty() || tag == "*") return PageSelector{};
  return fmt::format("Selector '{}' is not supported by {}. Use a simple tag (a, button, input, textarea, h1-h6, img, "
                     "li, p, span, select), a `tag#id` selector, `[role=…]`, or get_browser_state and the browser_* "
                     "tools for full DOM access.",
                     selector, words.page_backend);
}

Result<std::string> read_page_text(DesktopPort& port, WindowId window) {
  auto root = page_root(port, window);
  if (!root) return std::unexpected(root.error());
  if (root->document) {
    auto text = expanded_text(port, *root->reader, *root->document, 0);
    if (text && text->empty() && unbuilt_document(*root->document)) {
      return std::unexpected(unbuilt_document_error(port.words()));
    }
    return text;
  }
  if (root->window.props.patterns & kText) {
    if (auto text = expanded_text(port, *root->reader, root->window, 0)) return text;
  }
  // The names, the window's own first and again as the subtree's first.
  std::string out;
  const auto add = [&](const std::optional<std::string>& name) {
    if (name && !velmoran::text::trim(*name).empty()) out += *name + "\n";
  };
  add(root->window.props.name);
  read_ahead(*root->reader, root->window);
  for (const auto& node : subtree(*root->reader, root->window)) add(node.props.name);
  return out;
}

Result<std::string> query_page(DesktopPort& port, WindowId window, std::string_view selector,
                               const std::vector<std::string>& attributes) {
  auto parsed = parse_page_selector(selector, port.words());
  if (auto* refused = std::get_if<std::string>(&parsed)) return fail(std::move(*refused));
  const auto& sel = std::get<PageSelector>(parsed);
  auto root = page_root(port, window);
  if (!root) return std::unexpected(root.error());
  if (root->document && unbuilt_document(*root->document)) return std::unexpected(unbuilt_document_error(port.words()));
  const bool wants_id = std::ranges::find(attributes, "id"sv) != attributes.end();
  std::vector<std::string> lines;
  std::size_t left_out = 0;
  const TreeNode& search = root->document ? *root->document : root->window;
  read_ahead(*root->reader, search);
  for (const auto& node : subtree(*root->reader, search)) {
    const auto& p = node.props;
    if (!sel.control_types.empty() && std::ranges::find(sel.control_types, p.control_type) == sel.control_types.end()) {
      continue;
    }
    std::string id;
    if (!sel.id.empty() || wants_id) id = element_id(port, node);
    if (!sel.id.empty() && id != sel.id) continue;
    if (lines.size() == kPageQueryLimit) {
      ++left_out;
      continue;
    }
    const std::string name = p.name.value_or("");
    std::vector<std::string> shown;
    for (const auto& a : attributes) {
      if (a == "id") {
        if (!id.empty()) shown.push_back("id=" + quoted_text(id));
      } else if (a == "name" || a == "text" || a == "textContent") {
        shown.push_back(a + "=" + quoted_text(name));
      } else if ((a == "href" || a == "value") && p.value) {
        shown.push_back(a + "=" + quoted_text(*p.value));
      }
    }
    std::string line = fmt::format("- {} {}", p.control_type, quoted_text(name));
    if (!shown.empty()) line += fmt::format(" [{}]", fmt::join(shown, " "));
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return std::string("No elements found.");
  if (left_out > 0) {
    lines.push_back(fmt::format("({} more matching elements were left out: query_dom lists at most {}. Narrow the "
                                "selector.)",
                                left_out, kPageQueryLimit));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace quv::desktop
