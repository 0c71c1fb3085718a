/*
 * Finds the bindings a typed keystroke triggers on a focus path. A recursive-descent parser turns
 * predicate text into a tree of nodes that stay constant and are shared between copies of a
 * predicate. At lookup the keymap filters its bindings by keystroke, asks each remaining predicate
 * for its deepest depth on the path, and sorts by depth. A depth is the length of a leading part
 * of the path, which leaves 0 free for bindings without a predicate.
 */
#include "ui/key_map.hpp"

#include <algorithm>
#include <cctype>

namespace velmoran::ui {

namespace {

// The cast matters: std::isalnum is undefined for a negative char, which a byte of non-ASCII text
// can be.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// ---- contexts ----

Result<KeyContext> KeyContext::parse(std::string_view text) {
  KeyContext out;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
    std::size_t end = at;
    while (end < text.size() && word_char(text[end])) ++end;
    // Fails when no word starts here ("&&") and when a word runs into another character ("a-b"
    // stops at the dash). A newline fails too, since only space and tab separate words.
    if (end == at || (end < text.size() && text[end] != ' ' && text[end] != '\t')) {
      return fail("key context \"" + std::string(text) + "\" holds something other than words");
    }
    out.add(std::string(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

void KeyContext::add(std::string word) {
  // Keeps words unique in order of first addition. The defaulted equality compares that order, so
  // "a b" and "b a" differ.
  if (!contains(word)) words_.push_back(std::move(word));
}

bool KeyContext::contains(std::string_view word) const { return std::ranges::find(words_, word) != words_.end(); }

std::string KeyContext::text() const {
  std::string out;
  for (const auto& w : words_) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// ---- predicates ----

struct KeyBindingContextPredicate::Node {
  enum class Kind : std::uint8_t { Word, Not, And, Child } kind;
  std::string word;
  // Both are null for Word, and b is null for Not. For Child, a is the outer operand and b the
  // inner one.
  std::shared_ptr<const Node> a, b;

  // Whether the node holds at the innermost context of `at`, a leading
  // part of the whole path.
  [[nodiscard]] bool holds(std::span<const KeyContext> at, std::span<const KeyContext> whole) const {
    switch (kind) {
      case Kind::Word: return !at.empty() && at.back().contains(word);
      case Kind::Not:
        // Searches the whole path, not just the part up to here, so an inner context can rule out
        // an outer one: over Velmoran, Input, "Velmoran && !Input" fails at depth 1 because Input
        // holds at depth 2.
        for (std::size_t d = 1; d <= whole.size(); ++d) {
          if (a->holds(whole.first(d), whole)) return false;
        }
        return !at.empty();
      case Kind::And: return a->holds(at, whole) && b->holds(at, whole);
      case Kind::Child:
        if (!b->holds(at, whole)) return false;
        // Stops short of at.size(), because the outer operand must hold at a strictly shorter
        // part.
        for (std::size_t d = 1; d < at.size(); ++d) {
          if (a->holds(at.first(d), whole)) return true;
        }
        return false;
    }
    return false;
  }

  [[nodiscard]] std::string text() const {
    // Parentheses appear just where parsing the text again would otherwise change its meaning.
    auto wrapped = [](const Node& n, bool wrap) { return wrap ? "(" + n.text() + ")" : n.text(); };
    switch (kind) {
      case Kind::Word: return word;
      case Kind::Not: return "!" + wrapped(*a, a->kind == Kind::And || a->kind == Kind::Child);
      case Kind::And: return wrapped(*a, a->kind == Kind::Child) + " && " + wrapped(*b, b->kind == Kind::Child);
      // "a > (b > c)" wants a and b each somewhere outside c, while "a > b > c" also wants a
      // outside b, so a Child on the right keeps its parentheses.
      case Kind::Child: return a->text() + " > " + wrapped(*b, b->kind == Kind::Child);
    }
    return {};
  }
};

namespace {

using Node = KeyBindingContextPredicate::Node;
using NodePtr = std::shared_ptr<const Node>;

// child := and ('>' and)* ; and := unary ('&&' unary)* ; unary := '!' unary | '(' child ')' | word
class PredicateParser {
 public:
  // Keeps a view, so the text must outlive the parser. Words are copied into the nodes, and the
  // finished tree no longer needs it.
  explicit PredicateParser(std::string_view text) : text_(text) {}

  Result<NodePtr> parse() {
    auto root = child();
    if (!root) return root;
    skip_blanks();
    if (at_ < text_.size()) return error("unexpected \"" + std::string(1, text_[at_]) + "\"");
    return root;
  }

 private:
  Result<NodePtr> child() { return chain(&PredicateParser::conjunction, ">", Node::Kind::Child); }
  Result<NodePtr> conjunction() { return chain(&PredicateParser::unary, "&&", Node::Kind::And); }
  // operand (token operand)*, grouped to the left.
  Result<NodePtr> chain(Result<NodePtr> (PredicateParser::*operand)(), std::string_view token, Node::Kind kind) {
    auto left = (this->*operand)();
    // Each result becomes the next left operand, so "a > b > c" is built as (a > b) > c. A failed
    // first operand skips the loop and is returned as it is.
    while (left && take(token)) {
      auto right = (this->*operand)();
      if (!right) return right;
      left = make(kind, *left, *right);
    }
    return left;
  }
  Result<NodePtr> unary() {
    if (take("!")) {
      auto inner = unary();
      if (!inner) return inner;
      return make(Node::Kind::Not, *inner, nullptr);
    }
    if (take("(")) {
      auto inner = child();
      if (!inner) return inner;
      if (!take(")")) return error("a \"(\" is not closed");
      return inner;
    }
    skip_blanks();
    const std::size_t start = at_;
    while (at_ < text_.size() && word_char(text_[at_])) ++at_;
    if (at_ == start) return error(at_ < text_.size() ? "expected a word at \"" + std::string(text_.substr(at_)) + "\""
                                                      : "expected a word at the end");
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::Word;
    node->word = std::string(text_.substr(start, at_ - start));
    return NodePtr(std::move(node));
  }

  static NodePtr make(Node::Kind kind, NodePtr a, NodePtr b) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->a = std::move(a);
    node->b = std::move(b);
    return node;
  }
  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  // Blanks are skipped even when the token is absent; at_ moves past the token itself only on a
  // match.
  bool take(std::string_view token) {
    skip_blanks();
    if (!text_.substr(at_).starts_with(token)) return false;
    at_ += token.size();
    return true;
  }
  [[nodiscard]] std::unexpected<Error> error(const std::string& what) const {
    return fail("key context predicate \"" + std::string(text_) + "\": " + what);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

Result<KeyBindingContextPredicate> KeyBindingContextPredicate::parse(std::string_view text) {
  auto root = PredicateParser(text).parse();
  if (!root) return std::unexpected(root.error());
  return KeyBindingContextPredicate(std::move(*root));
}

std::optional<std::size_t> KeyBindingContextPredicate::depth_of(std::span<const KeyContext> path) const {
  // Walks from the innermost context outwards, so the first hit is the deepest. An empty path
  // gives none, even for a "!" predicate.
  for (std::size_t d = path.size(); d > 0; --d) {
    if (root_->holds(path.first(d), path)) return d;
  }
  return std::nullopt;
}

std::string KeyBindingContextPredicate::text() const { return root_->text(); }

// ---- bindings ----

Result<KeyBinding> KeyBinding::load(std::string_view keystroke, Action action, std::optional<std::string_view> context) {
  std::optional<KeyBindingContextPredicate> predicate;
  // A context of blanks alone is a parse error, unlike one left out. When context and keystroke
  // are both bad, the context's error is the one reported.
  if (context) {
    auto parsed = KeyBindingContextPredicate::parse(*context);
    if (!parsed) return std::unexpected(parsed.error());
    predicate = std::move(*parsed);
  }
  auto parsed = Keystroke::parse(keystroke);
  if (!parsed) return std::unexpected(parsed.error());
  return KeyBinding(std::move(*parsed), std::move(action), std::move(predicate));
}

void Keymap::add_bindings(std::vector<KeyBinding> bindings) {
  // Growing the vector can move its elements, so pointers and spans handed out earlier must not be
  // used after this call.
  for (auto& b : bindings) bindings_.push_back(std::move(b));
}

std::vector<const KeyBinding*> Keymap::bindings_for_input(const Keystroke& typed,
                                                          std::span<const KeyContext> path) const {
  struct Match {
    std::size_t depth, order;
    const KeyBinding* binding;
  };
  std::vector<Match> matches;
  for (std::size_t i = 0; i < bindings_.size(); ++i) {
    const KeyBinding& b = bindings_[i];
    if (!b.keystroke().matches(typed)) continue;
    std::size_t depth = 0;
    if (b.predicate()) {
      auto d = b.predicate()->depth_of(path);
      if (!d) continue;
      depth = *d;
    }
    matches.push_back({depth, i, &b});
  }
  // Orders are distinct, so no two matches tie and an unstable sort still gives one fixed result.
  std::ranges::sort(matches, [](const Match& x, const Match& y) {
    return x.depth != y.depth ? x.depth > y.depth : x.order > y.order;
  });
  std::vector<const KeyBinding*> out;
  out.reserve(matches.size());
  for (const auto& m : matches) out.push_back(m.binding);
  return out;
}

}  // namespace velmoran::ui
