/*
 * Turns the text of one Rego module into a tree of rules, bodies, literals and terms, or into an
 * error. A lexer runs over the whole text first, and its finished token list goes to a
 * recursive-descent parser that works from rules through literals down to single terms. Inside the
 * parser a fault is thrown, and module() turns it into a result that names the line. How a token
 * is read depends on state carried along: whether line ends count, whether `|` is an operator, the
 * nesting depth and the imports read so far. Small scope objects set the first three and put them
 * back.
 */
#include "driver/policy/rego_syntax.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <map>

#include "base/json_escape.hpp"
#include "base/text.hpp"

namespace quv::policy::rego {

using velmoran::Result;

namespace {

// Terms nest no deeper than this, and a body or a computed collection holds
// no more than so many parts, so no module can exhaust the stack of the
// evaluation, which goes one level deeper for each.
constexpr int kMaxNesting = 64;
// The messages that report this limit spell out 1000, so they have to change together with it.
constexpr std::size_t kMaxParts = 1000;

// Strings and numbers leave `text` empty and fill `value`. The parser compares the kind as well as
// the text, so the string "in" is not taken for the word `in`.
struct Token {
  enum class Kind : std::uint8_t { ident, string, number, punct, newline, end };
  Kind kind = Kind::end;
  std::string text;  // identifiers and punctuation as written
  Value value;       // strings and numbers
  int line = 1;
};

// Thrown by the parser's methods from any depth and caught in module(). The lexer does not use it;
// its faults come back as results.
struct Fault {
  int line;
  std::string what;
};

// Holds a view of the text, which has to stay alive until tokens() has returned. The tokens keep
// their own copies of what they need.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // A list that is returned ends with one `end` token, so it is never empty. The parser relies on
  // that: it takes size() - 1 as its last index without a check.
  Result<std::vector<Token>> tokens() {
    std::vector<Token> out;
    while (true) {
      skip_blanks();
      Token t;
      // Noted before the token is read, because a raw string moves line_ on. A token that spans
      // lines carries the number of its first.
      t.line = line_;
      if (at_end()) {
        out.push_back(std::move(t));
        return out;
      }
      const char c = text_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        // A run of line ends gives one token, also across blank lines and comments: "a\n\n# x\nb"
        // becomes a, newline, b, end.
        if (out.empty() || out.back().kind != Token::Kind::newline) {
          t.kind = Token::Kind::newline;
          out.push_back(std::move(t));
        }
        continue;
      }
      // The cast matters: bytes of non-ASCII characters can be negative as plain char, and isalpha
      // is undefined for those.
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t start = i_;
        while (!at_end() && (std::isalnum(static_cast<unsigned char>(text_[i_])) || text_[i_] == '_')) ++i_;
        t.kind = Token::Kind::ident;
        t.text = text_.substr(start, i_ - start);
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        auto number = read_number();
        if (!number) return std::unexpected(number.error());
        t.kind = Token::Kind::number;
        t.value = std::move(*number);
      } else if (c == '"' || c == '`') {
        auto s = c == '"' ? read_string() : read_raw_string();
        if (!s) return std::unexpected(s.error());
        t.kind = Token::Kind::string;
        t.value = Value::string(std::move(*s));
      } else {
        static constexpr std::string_view kTwo[] = {":=", "==", "!=", "<=", ">="};
        static constexpr std::string_view kOne = ".,;:[]{}()|<>=+-*/%&!";
        t.kind = Token::Kind::punct;
        // Pairs are tried before single characters, so `<=` is one token and not `<` followed by
        // `=`. A match here leaves `text` filled, which skips the lookup in kOne.
        for (auto two : kTwo) {
          if (text_.substr(i_).starts_with(two)) t.text = two;
        }
        if (t.text.empty() && kOne.find(c) != std::string_view::npos) t.text = std::string(1, c);
        if (t.text.empty()) return fault("unexpected character " + shown_character());
        i_ += t.text.size();
      }
      out.push_back(std::move(t));
    }
  }

 private:
  bool at_end() const { return i_ >= text_.size(); }

  std::unexpected<velmoran::Error> fault(std::string what) const {
    return velmoran::fail("line " + std::to_string(line_) + ": " + std::move(what));
  }

  // Decodes a whole code point, so the message shows the character and not just its first byte. It
  // advances a copy of the position and leaves the lexer where it was.
  std::string shown_character() const {
    std::size_t j = i_;
    char32_t cp = velmoran::text::next_code_point(text_, j);
    std::string out = "`";
    velmoran::text::append_utf8(out, cp);
    return out + "`";
  }

  void skip_blanks() {
    while (!at_end()) {
      const char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (!at_end() && text_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  // A sign is not part of the number. `-5` arrives as two tokens, which primary() puts together.
  Result<Value> read_number() {
    const std::size_t start = i_;
    auto digits = [&] {
      while (!at_end() && std::isdigit(static_cast<unsigned char>(text_[i_]))) ++i_;
    };
    digits();
    bool integral = true;
    // The point belongs to the number only when a digit follows, so in `1.x` the number is 1 and
    // the point becomes a token of its own.
    if (!at_end() && text_[i_] == '.' && i_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i_ + 1]))) {
      integral = false;
      ++i_;
      digits();
    }
    if (!at_end() && (text_[i_] == 'e' || text_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      const std::size_t exponent = i_;
      digits();
      if (i_ == exponent) return fault("a number's exponent has no digits");
    }
    std::string_view s = text_.substr(start, i_ - start);
    // A whole number that does not fit 64 bits falls through to the floating-point path:
    // 9223372036854775807 stays an integer, 9223372036854775808 becomes a double. `1.0` and `1e3`
    // skip this branch because of how they are written, not because of their value.
    if (integral) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec == std::errc() && end == s.data() + s.size()) return Value::integer(n);
    }
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || !std::isfinite(d)) return fault("the number " + std::string(s) + " is out of range");
    return Value::number(d);
  }

  Result<std::string> read_string() {
    ++i_;
    std::string out;
    while (true) {
      if (at_end() || text_[i_] == '\n') return fault("a string is not closed on its line");
      const char c = text_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // i_ already stands behind the backslash, so i_ - 1 gives the decoder the start of the
      // escape. On success reading goes on at the end it reports.
      const auto escape = velmoran::json::decode_escape(text_, i_ - 1, out, velmoran::json::LoneSurrogate::refuse);
      switch (escape.fault) {
        case velmoran::json::EscapeFault::none: i_ = escape.end; break;
        case velmoran::json::EscapeFault::end: return fault("a string is not closed on its line");
        case velmoran::json::EscapeFault::unknown:
          return fault(std::string("a string holds the unknown escape \\") + text_[i_]);
        case velmoran::json::EscapeFault::hex: return fault("a \\u escape needs four hexadecimal digits");
        case velmoran::json::EscapeFault::lone_surrogate: return fault("a string holds a lone surrogate");
      }
    }
  }

  Result<std::string> read_raw_string() {
    // line_ counts on through the string, so the opening line is kept for the message. Otherwise
    // an unclosed string would be reported at the end of the module.
    const int opened = line_;
    const std::size_t start = ++i_;
    while (!at_end() && text_[i_] != '`') {
      if (text_[i_] == '\n') ++line_;
      ++i_;
    }
    if (at_end()) return velmoran::fail("line " + std::to_string(opened) + ": a raw string is not closed");
    // The length is taken before i_ steps over the closing backtick, so neither quote is in the
    // result. Backslashes stay as written, as no escape is decoded here.
    return std::string(text_.substr(start, i_++ - start));
  }

  std::string_view text_;
  std::size_t i_ = 0;
  int line_ = 1;
};

// `true`, `false`, `null` and `set` are not listed, since primary() recognises them itself. `data`
// and `input` are ordinary names here.
bool is_keyword(std::string_view word) {
  static constexpr std::string_view kWords[] = {"package", "import", "default", "if",   "not",  "some", "in",
                                                "every",   "else",   "with",    "as",   "contains"};
  for (auto w : kWords) {
    if (w == word) return true;
  }
  return false;
}

// Made for one module. tokens_ does not change after construction, so references returned by
// peek() and next() stay valid while further tokens are read.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Imports and rules may come in any order, but an import acts only on what is parsed after it,
  // because names are replaced while the terms are being read.
  Result<Module> module() {
    try {
      Module m;
      skip_newlines();
      if (!ident("package")) fail("a module begins with `package`");
      next();
      m.package = package_path();
      end_statement();
      while (true) {
        skip_newlines();
        if (peek().kind == Token::Kind::end) break;
        if (ident("import")) {
          import_line();
          continue;
        }
        m.rules.push_back(rule());
      }
      return m;
    } catch (const Fault& f) {
      return velmoran::fail("line " + std::to_string(f.line) + ": " + f.what);
    }
  }

 private:
  // ---- tokens ----

  // Inside brackets and parentheses line ends are only blanks; bodies,
  // comprehensions' too, end their literals at line ends.
  struct Newlines {
    Parser& p;
    // Scopes stack up and the innermost one decides. A comprehension pushes false for its brackets
    // and then true for its body. The destructor also runs when a Fault unwinds, so the stack
    // stays balanced.
    Newlines(Parser& parser, bool matter) : p(parser) { p.newlines_matter_.push_back(matter); }
    ~Newlines() { p.newlines_matter_.pop_back(); }
  };

  // Finds the token that lies `ahead` places on, not counting line ends where they are blanks.
  // Inside parentheses, with "a", newline, "(" left to read, peek(1) gives "(". The index stops at
  // the `end` token however far ahead is asked.
  std::size_t index_of(std::size_t ahead) const {
    const std::size_t last = tokens_.size() - 1;
    const bool skip = !newlines_matter_.back();
    std::size_t i = pos_;
    auto blanks = [&] {
      while (skip && i < last && tokens_[i].kind == Token::Kind::newline) ++i;
    };
    blanks();
    for (std::size_t n = 0; n < ahead; ++n) {
      if (i < last) ++i;
      blanks();
    }
    return i;
  }
  const Token& peek(std::size_t ahead = 0) const { return tokens_[index_of(ahead)]; }
  const Token& next() {
    const std::size_t i = index_of(0);
    // The position stops directly behind the token taken and skips no line end in advance. After a
    // closing bracket the line end is therefore still there, and it counts again once the
    // bracket's Newlines scope is gone. At the `end` token it stays put.
    pos_ = std::min(i + 1, tokens_.size() - 1);
    return tokens_[i];
  }
  bool ident(std::string_view word, std::size_t ahead = 0) const {
    return peek(ahead).kind == Token::Kind::ident && peek(ahead).text == word;
  }
  bool punct(std::string_view p, std::size_t ahead = 0) const {
    return peek(ahead).kind == Token::Kind::punct && peek(ahead).text == p;
  }
  bool line_ends() const {
    return peek().kind == Token::Kind::newline || peek().kind == Token::Kind::end;
  }
  void skip_newlines() {
    while (peek().kind == Token::Kind::newline) next();
  }

  // Blames the line of the next unread token. Code that has already read past the faulty place
  // throws a Fault with a line it saved.
  [[noreturn]] void fail(std::string what) const { throw Fault{peek().line, std::move(what)}; }

  static std::string described(const Token& t) {
    switch (t.kind) {
      case Token::Kind::ident:
      case Token::Kind::punct: return "`" + t.text + "`";
      case Token::Kind::string: return "a string";
      case Token::Kind::number: return "a number";
      case Token::Kind::newline: return "the end of the line";
      case Token::Kind::end: return "the end of the module";
    }
    return "something";
  }
  [[noreturn]] void unexpected(std::string_view wanted = {}) const {
    std::string what = "unexpected " + described(peek());
    if (!wanted.empty()) what += "; expected " + std::string(wanted);
    fail(std::move(what));
  }

  void expect(std::string_view p) {
    if (!punct(p)) unexpected("`" + std::string(p) + "`");
    next();
  }

  void end_statement() {
    if (!line_ends()) unexpected("the end of the line");
  }

  // Refuses keywords, unlike name_or_keyword(), so this one serves where a name is being
  // introduced.
  std::string name() {
    if (peek().kind != Token::Kind::ident || is_keyword(peek().text)) unexpected("a name");
    return next().text;
  }

  // ---- module level ----

  std::vector<std::string> package_path() {
    std::vector<std::string> path{name()};
    while (true) {
      if (punct(".")) {
        next();
        path.push_back(name());
      } else if (punct("[")) {
        // Brackets allow a segment that is no identifier: `package a["b-c"]` gives {"a", "b-c"}.
        next();
        if (peek().kind != Token::Kind::string) unexpected("a string");
        path.emplace_back(next().value.as_string());
        expect("]");
      } else {
        return path;
      }
    }
  }

  // `import rego.v1` and `future.keywords` change nothing here but what a
  // bare `p[x]` head means; `import data.a.b [as c]` and `import input.a
  // [as b]` make a name for that reference.
  void import_line() {
    const int line = next().line;
    // Keywords are allowed in the path, as in `import future.keywords.in`, where name() would
    // refuse the last word.
    std::vector<std::string> path{name_or_keyword()};
    while (punct(".")) {
      next();
      path.push_back(name_or_keyword());
    }
    std::string dotted = path[0];
    for (std::size_t i = 1; i < path.size(); ++i) dotted += "." + path[i];
    std::string alias;
    if (ident("as")) {
      next();
      alias = name();
    }
    if (path[0] == "data" || path[0] == "input") {
      // Without `as` the last segment is the name: `import data.quv.net` makes `net`.
      if (alias.empty()) alias = path.back();
      // An alias called `data` or `input` would redirect every later use of that document, so it
      // is refused. A bare `import input` fails for the same reason, since its last segment is
      // `input`.
      if (alias == "data" || alias == "input") throw Fault{line, "import of `" + dotted + "` needs a name of its own"};
      // A second import under the same alias replaces the first for the rules that follow.
      imports_[alias] = std::move(path);
    } else if (dotted == "rego.v1") {
      if (!alias.empty()) throw Fault{line, "rego.v1 cannot be imported under another name"};
      v1_ = true;
    } else if (dotted == "future.keywords" || dotted.starts_with("future.keywords.")) {
      if (!alias.empty()) throw Fault{line, "future.keywords cannot be imported under another name"};
    } else {
      throw Fault{line, "import of `" + dotted + "` is not supported; imports name data, input, rego.v1 or future.keywords"};
    }
    end_statement();
  }

  std::string name_or_keyword() {
    if (peek().kind != Token::Kind::ident) unexpected("a name");
    return next().text;
  }

  // Reads the head first, which settles the kind, then the value, the body and the `else` clauses.
  // The kind has to be known before the value, because a partial set takes none.
  Rule rule() {
    Rule r;
    r.line = peek().line;
    if (ident("else")) fail("`else` follows a rule's body");
    if (ident("default")) {
      next();
      r.is_default = true;
      r.name = name();
      if (punct("(") || punct("[") || ident("contains")) fail("only complete rules have a default");
      if (!punct(":=") && !punct("=")) unexpected("`:=` or `=`");
      next();
      r.value = expr();
      end_statement();
      return r;
    }
    if (peek().kind == Token::Kind::ident && !is_keyword(peek().text)) {
      r.name = next().text;
    } else {
      unexpected("a rule");
    }
    if (punct(".")) fail("rule names with dots are not supported");
    if (punct("(")) {
      r.kind = Rule::Kind::function;
      Newlines blank(*this, false);
      next();
      r.params = elements(")");
      expect(")");
      if (r.params.empty()) fail("a function takes at least one argument");
    } else if (punct("[")) {
      {
        // The inner block ends this scope right behind the `]`, so that a `:=` or `=` looked for
        // next has to stand on the same line.
        Newlines blank(*this, false);
        next();
        r.key = expr();
        expect("]");
      }
      if (punct(":=") || punct("=")) {
        r.kind = Rule::Kind::partial_object;
      } else if (v1_) {
        // p[x] if … is p[x] := true in this version of the language.
        r.kind = Rule::Kind::partial_object;
        r.value = scalar_term(Value::boolean(true), r.line);
      } else {
        r.kind = Rule::Kind::partial_set;
      }
    } else if (ident("contains")) {
      next();
      r.kind = Rule::Kind::partial_set;
      r.key = expr();
    }
    if (r.kind != Rule::Kind::partial_set && (punct(":=") || punct("="))) {
      next();
      r.value = expr();
    }
    // Without a value, complete rules, functions and partial objects need a body to say anything,
    // while `p contains 1` may stand alone. The flag comes second in the test below, so that
    // rule_body() runs in either case.
    const bool needs_body = !r.value && r.kind != Rule::Kind::partial_set;
    if (!rule_body(r) && needs_body) unexpected("`if`, `{` or `:=`");
    Rule* last = &r;
    while (true) {
      // `else` may begin the next line.
      std::size_t at = pos_;
      skip_newlines();
      if (!ident("else")) {
        pos_ = at;
        break;
      }
      if (r.kind != Rule::Kind::complete && r.kind != Rule::Kind::function) fail("only complete rules and functions have `else`");
      // The clauses form a chain through `otherwise`, in the order written. A clause repeats the
      // rule's kind and name but not its parameters; those are found on the first rule alone.
      auto clause = std::make_unique<Rule>();
      clause->line = next().line;
      clause->kind = r.kind;
      clause->name = r.name;
      if (punct(":=") || punct("=")) {
        next();
        clause->value = expr();
      }
      rule_body(*clause);
      last->otherwise = std::move(clause);
      last = last->otherwise.get();
    }
    if (punct("{")) fail("rules with more than one body are not supported");
    end_statement();
    return r;
  }

  // `if { … }`, `if literal`, or a bare `{ … }`; whether there was one.
  bool rule_body(Rule& r) {
    if (ident("if")) {
      next();
      // After `if` a `{` is read as the start of a block, so a single condition that begins with a
      // set or an object has to be put in parentheses.
      if (punct("{")) {
        r.body = block();
      } else {
        // The condition must begin on the line of its `if`; a literal on the next line is not
        // picked up.
        if (line_ends()) unexpected("a condition");
        r.body = std::make_unique<Body>();
        r.body->literals.push_back(literal());
      }
      return true;
    }
    if (punct("{")) {
      r.body = block();
      return true;
    }
    return false;
  }

  static TermPtr scalar_term(Value v, int line) {
    auto t = std::make_unique<Term>();
    t->value = std::move(v);
    t->line = line;
    return t;
  }

  std::unique_ptr<Body> block() {
    expect("{");
    auto body = literals_until("}");
    expect("}");
    return body;
  }

  // Literals separated by ";" or line ends, up to the closing `close`.
  std::unique_ptr<Body> literals_until(std::string_view close) {
    // Needed because a comprehension's body sits in brackets, where line ends are blanks. With
    // this scope each line there can end a literal. The closing token is left for the caller, who
    // reads it after the scope is over.
    Newlines matter(*this, true);
    auto body = std::make_unique<Body>();
    skip_newlines();
    while (!punct(close)) {
      if (body->literals.size() == kMaxParts) fail("a body holds more than 1000 expressions");
      body->literals.push_back(literal());
      if (punct(";")) {
        next();
      } else if (!punct(close)) {
        // The line end is only checked here and consumed below, so several blank lines or a `;`
        // followed by a line end work as one separator.
        if (peek().kind != Token::Kind::newline) unexpected("the end of the line");
      }
      skip_newlines();
    }
    if (body->literals.empty()) fail("a body holds nothing");
    return body;
  }

  // ---- literals ----

  TermPtr var_named(std::string n, int line) {
    auto t = std::make_unique<Term>();
    t->kind = Term::Kind::var;
    t->name = std::move(n);
    t->line = line;
    return t;
  }

  // "k, v in" or "v in": the variables of some and every.
  std::vector<TermPtr> loop_vars() {
    std::vector<TermPtr> vars;
    while (true) {
      const int line = peek().line;
      vars.push_back(var_named(name(), line));
      if (!punct(",")) break;
      next();
    }
    return vars;
  }

  // Reads one literal with the `with` clauses behind it, which may follow any of the kinds.
  Literal literal() {
    Literal l;
    l.line = peek().line;
    if (ident("some")) {
      next();
      l.vars = loop_vars();
      if (ident("in")) {
        next();
        if (l.vars.size() > 2) fail("`some` takes a key and a value at most");
        l.kind = Literal::Kind::some_in;
        // A postfix term, not a full expression: in `some x in a + b` the `+` is left over and
        // refused, while `some x in (a + b)` works. The same goes for `every`.
        l.right = postfix();
      } else {
        l.kind = Literal::Kind::some;
      }
    } else if (ident("every")) {
      next();
      l.kind = Literal::Kind::every;
      l.vars = loop_vars();
      if (l.vars.size() > 2) fail("`every` takes a key and a value at most");
      if (!ident("in")) unexpected("`in`");
      next();
      l.right = postfix();
      l.body = block();
    } else if (ident("not")) {
      next();
      l.kind = Literal::Kind::negated;
      l.left = expr();
    } else {
      l.left = expr();
      if (punct(":=") || punct("=")) {
        const bool assign = next().text == ":=";
        // assignable() accepts scalars so that they can stand inside a pattern, as in `[x, 1] :=
        // y`. A scalar alone binds nothing and is ruled out here.
        if (assign && (l.left->kind == Term::Kind::scalar || !assignable(*l.left))) fail("only variables, and arrays and objects of them, can be assigned with `:=`");
        // `x := 1` stays an assignment, `[a, b] := y` becomes a unification that declares a and b,
        // and `[a, b] = y` becomes one that declares nothing.
        l.kind = assign && l.left->kind == Term::Kind::var ? Literal::Kind::assign : Literal::Kind::unify;
        l.right = expr();
        // Other patterns are unified, their variables declared here.
        if (assign && l.kind == Literal::Kind::unify) collect_vars(*l.left, l.vars);
      }
    }
    while (ident("with")) {
      With w;
      w.line = next().line;
      w.target = postfix();
      // The head of a plain `input` is the term itself; that of `input.user.name` is the first
      // argument of the reference, and the rest becomes the path {"user", "name"}.
      const Term* head = w.target->kind == Term::Kind::ref ? w.target->args[0].get() : w.target.get();
      if (head->kind != Term::Kind::var || (head->name != "input" && head->name != "data")) {
        fail("`with` replaces input or data, or a reference into them");
      }
      w.data = head->name == "data";
      if (w.target->kind == Term::Kind::ref) {
        for (std::size_t i = 1; i < w.target->args.size(); ++i) {
          const Term& segment = *w.target->args[i];
          if (segment.kind != Term::Kind::scalar || segment.value.kind() != Value::Kind::string) {
            fail("a `with` target names its path with constant strings");
          }
          w.path.emplace_back(segment.value.as_string());
        }
      }
      if (w.data && w.path.empty()) fail("`with data as` must name a path under data");
      if (!ident("as")) unexpected("`as`");
      next();
      w.value = expr();
      l.withs.push_back(std::move(w));
    }
    return l;
  }

  static bool assignable(const Term& t) {
    switch (t.kind) {
      case Term::Kind::var: return true;
      case Term::Kind::scalar: return true;
      case Term::Kind::array:
        return std::all_of(t.args.begin(), t.args.end(), [](const TermPtr& a) { return assignable(*a); });
      case Term::Kind::object:
        // An object's arguments alternate key, value, key, value, so the odd ones are the values.
        // Keys are not looked at, as a pattern binds nothing through them.
        for (std::size_t i = 1; i < t.args.size(); i += 2) {
          if (!assignable(*t.args[i])) return false;
        }
        return true;
      default: return false;
    }
  }

  // Gathers the variables a pattern declares, from left to right. `_` is left out, and so are
  // object keys: `{"k": [a, _]}` gives just a.
  void collect_vars(const Term& t, std::vector<TermPtr>& out) {
    if (t.kind == Term::Kind::var) {
      if (t.name != "_") out.push_back(var_named(t.name, t.line));
      return;
    }
    for (std::size_t i = 0; i < t.args.size(); ++i) {
      if (t.kind == Term::Kind::object && i % 2 == 0) continue;
      collect_vars(*t.args[i], out);
    }
  }

  // ---- terms ----

  // From the loosest: membership, comparison, `|`, `&`, `+ -`, `* / %`.
  TermPtr expr() {
    // Binds to the left: `a in b in c` is `(a in b) in c`.
    TermPtr left = relation();
    while (ident("in")) {
      const int line = next().line;
      left = binary(Term::Kind::member, "in", line, std::move(left), relation());
    }
    if (punct("!")) unexpected();
    return left;
  }

  TermPtr relation() {
    TermPtr left = union_term();
    static constexpr std::string_view kCompare[] = {"==", "!=", "<", "<=", ">", ">="};
    for (std::size_t op = 0; op < std::size(kCompare); ++op) {
      if (!punct(kCompare[op])) continue;
      // The operator is consumed in a statement of its own, because the order in which a call's
      // arguments are evaluated is unspecified and the right operand must be read after it.
      const int line = next().line;
      auto t = binary(Term::Kind::compare, kCompare[op], line, std::move(left), union_term());
      // Stores the operator's position in kCompare, 0 for `==` up to 5 for `>=`, so reordering
      // that array changes what the terms carry.
      t->builtin = static_cast<int>(op);
      for (auto other : kCompare) {
        if (punct(other)) fail("comparisons do not chain; join them with `;` or a new line");
      }
      return t;
    }
    return left;
  }

  // `|` begins a comprehension's body after the first term of a collection,
  // so it is no operator there.
  TermPtr union_term() {
    // In `[a | b]` the `|` is left for primary(), which reads a comprehension. Parentheses make it
    // an operator again, as in `[(a | b), c]`; later elements need none, as in `[c, a | b]`.
    if (head_of_collection_) return intersection();
    return infix({"|"}, [this] { return intersection(); });
  }

  struct FirstOfCollection {
    bool& flag;
    bool saved;
    // Saves the old value instead of assuming false, because these scopes nest. In `[f(a) == b |
    // …]` the call's parentheses clear the flag, and it has to be true again before b is read, or
    // the `|` would be taken for a union.
    FirstOfCollection(Parser& p, bool first) : flag(p.head_of_collection_), saved(flag) { flag = first; }
    ~FirstOfCollection() { flag = saved; }
  };

  TermPtr collection_head() {
    FirstOfCollection head(*this, true);
    return expr();
  }
  TermPtr intersection() { return infix({"&"}, [this] { return sum(); }); }
  TermPtr sum() { return infix({"+", "-"}, [this] { return product(); }); }
  TermPtr product() { return infix({"*", "/", "%"}, [this] { return unary(); }); }

  // Parses one level of operators that bind to the left: `10 - 4 - 3` becomes `(10 - 4) - 3`,
  // which is 3. Outside brackets an operator has to stand on the line of its left operand, and its
  // right operand on that line too.
  template <class Operand>
  TermPtr infix(std::initializer_list<std::string_view> ops, Operand operand) {
    TermPtr left = operand();
    while (true) {
      const auto op = std::find_if(ops.begin(), ops.end(), [&](std::string_view o) { return punct(o); });
      if (op == ops.end()) return left;
      const int line = next().line;
      left = binary(Term::Kind::arith, *op, line, std::move(left), operand());
    }
  }

  static TermPtr binary(Term::Kind kind, std::string_view op, int line, TermPtr left, TermPtr right) {
    auto t = std::make_unique<Term>();
    t->kind = kind;
    t->line = line;
    t->name = op;
    t->args.push_back(std::move(left));
    t->args.push_back(std::move(right));
    return t;
  }

  TermPtr unary() {
    // A minus directly before a number goes down to primary() and becomes a negative constant.
    // Before anything else it becomes a subtraction from zero, so `-x` is `0 - x`.
    if (!punct("-") || peek(1).kind == Token::Kind::number) return postfix();
    const int line = next().line;
    // Each further minus sign calls unary() again, so a long row of them counts towards the
    // nesting limit.
    Depth guard(*this);
    return binary(Term::Kind::arith, "-", line, scalar_term(Value::integer(0), line), unary());
  }

  // "regex.match" for a reference made of names alone.
  static std::optional<std::string> function_name(const Term& t) {
    // A reference such as `regex.match` gives its segments joined by dots, and `a["b"]` gives
    // "a.b" likewise. A segment that is not a constant string means there is no name, and the
    // caller refuses the call.
    if (t.kind == Term::Kind::var) return t.name;
    if (t.kind != Term::Kind::ref || t.args[0]->kind != Term::Kind::var) return std::nullopt;
    std::string out = t.args[0]->name;
    for (std::size_t i = 1; i < t.args.size(); ++i) {
      if (t.args[i]->kind != Term::Kind::scalar || t.args[i]->value.kind() != Value::Kind::string) return std::nullopt;
      out += "." + std::string(t.args[i]->value.as_string());
    }
    return out;
  }

  TermPtr postfix() {
    TermPtr t = primary();
    while (true) {
      // Any identifier may follow the point, keywords included, so `input.default` is a valid
      // reference.
      if (punct(".") && peek(1).kind == Token::Kind::ident) {
        next();
        auto segment = std::make_unique<Term>();
        segment->line = peek().line;
        segment->value = Value::string(next().text);
        t = extend(std::move(t), std::move(segment));
      } else if (punct("[")) {
        Newlines blank(*this, false);
        FirstOfCollection inside(*this, false);
        next();
        TermPtr segment = expr();
        expect("]");
        t = extend(std::move(t), std::move(segment));
      } else if (punct("(")) {
        auto called = function_name(*t);
        if (!called) fail("only functions can be called");
        auto call = std::make_unique<Term>();
        call->kind = Term::Kind::call;
        call->line = t->line;
        call->name = *called;
        Newlines blank(*this, false);
        FirstOfCollection inside(*this, false);
        next();
        call->args = elements(")");
        expect(")");
        t = std::move(call);
      } else {
        return t;
      }
    }
  }

  // Keeps references flat: `a.b[c].d` is one reference with the four arguments a, "b", c and "d".
  // The head comes first and is wrapped once, when the first segment is added.
  static TermPtr extend(TermPtr t, TermPtr segment) {
    if (t->kind != Term::Kind::ref) {
      auto ref = std::make_unique<Term>();
      ref->kind = Term::Kind::ref;
      ref->line = t->line;
      ref->args.push_back(std::move(t));
      t = std::move(ref);
    }
    t->args.push_back(std::move(segment));
    return t;
  }

  // Comma-separated terms up to `close` (left for the caller), a trailing
  // comma allowed.
  std::vector<TermPtr> elements(std::string_view close) {
    std::vector<TermPtr> out;
    skip_newlines();
    while (!punct(close)) {
      if (out.size() == kMaxParts) fail("a collection or call holds more than 1000 terms");
      out.push_back(expr());
      skip_newlines();
      // A missing comma just ends the list. In `f(a b)` the caller's expect() then reports the b
      // and the missing parenthesis.
      if (!punct(",")) break;
      next();
      skip_newlines();
    }
    return out;
  }

  struct Depth {
    int& depth;
    explicit Depth(Parser& p) : depth(p.depth_) {
      // Counts the calls of primary() and the minus signs now open. 63 parentheses around x make
      // 64 and pass; one more pair makes 65 and is refused. A throw here leaves the count raised,
      // but the fault ends the parse anyway.
      if (++depth > kMaxNesting) p.fail("terms nest too deeply");
    }
    ~Depth() { --depth; }
  };

  TermPtr primary() {
    Depth guard(*this);
    auto t = std::make_unique<Term>();
    t->line = peek().line;
    const Token& token = peek();
    switch (token.kind) {
      case Token::Kind::number:
      case Token::Kind::string: t->value = next().value; return t;
      case Token::Kind::ident: {
        if (token.text == "true" || token.text == "false") {
          t->value = Value::boolean(next().text == "true");
          return t;
        }
        if (token.text == "null") {
          next();
          return t;
        }
        // `{}` is an empty object, so the empty set has its own spelling. Without the two
        // parentheses directly behind it, `set` is an ordinary name.
        if (token.text == "set" && punct("(", 1) && punct(")", 2)) {
          next(), next(), next();
          t->kind = Term::Kind::set;
          return t;
        }
        // `contains` heads partial set rules, and is a function too.
        if (is_keyword(token.text) && !(token.text == "contains" && punct("(", 1))) unexpected();
        t->kind = Term::Kind::var;
        t->name = next().text;
        // Aliases disappear here. After `import data.lib.net as n`, `n.ok` yields the same
        // reference as `data.lib.net.ok`, and an assignment to n is refused, since a reference is
        // not assignable.
        if (auto alias = imports_.find(t->name); alias != imports_.end()) return imported(alias->second, t->line);
        return t;
      }
      case Token::Kind::punct: break;
      default: unexpected("a term");
    }
    if (punct("-") && peek(1).kind == Token::Kind::number) {
      next();
      const Value& n = next().value;
      // Negating the integer cannot overflow: the lexer makes only non-negative ones, up to the
      // 64-bit maximum, and larger numbers are already doubles.
      t->value = n.is_integer() ? Value::integer(-n.as_integer()) : Value::number(-n.as_double());
      return t;
    }
    // Both scopes last until the method returns and so cover everything between the brackets.
    // collection_head() and literals_until() set their own values on top where a part needs the
    // opposite.
    Newlines blank(*this, false);
    FirstOfCollection inside(*this, false);
    if (punct("(")) {
      next();
      TermPtr inner = expr();
      expect(")");
      return inner;
    }
    if (punct("[")) {
      next();
      skip_newlines();
      if (punct("]")) {
        next();
        t->kind = Term::Kind::array;
        return t;
      }
      TermPtr first = collection_head();
      skip_newlines();
      if (punct("|")) {
        next();
        t->kind = Term::Kind::array_compr;
        t->args.push_back(std::move(first));
        t->body = literals_until("]");
        expect("]");
        return t;
      }
      t->kind = Term::Kind::array;
      t->args.push_back(std::move(first));
      if (punct(",")) {
        next();
        for (auto& e : elements("]")) t->args.push_back(std::move(e));
      }
      expect("]");
      return t;
    }
    if (punct("{")) {
      next();
      skip_newlines();
      if (punct("}")) {
        next();
        t->kind = Term::Kind::object;
        return t;
      }
      TermPtr first = collection_head();
      skip_newlines();
      // Only the token behind the first term tells the three apart: `:` makes an object or an
      // object comprehension, `|` a set comprehension, and anything else a set.
      if (punct(":")) {
        next();
        skip_newlines();
        // The first value may be followed by a `|` too, as in `{k: v | …}`, so it is read like the
        // first term. Later pairs cannot begin a comprehension and use expr().
        TermPtr value = collection_head();
        skip_newlines();
        if (punct("|")) {
          next();
          t->kind = Term::Kind::object_compr;
          t->args.push_back(std::move(first));
          t->args.push_back(std::move(value));
          t->body = literals_until("}");
          expect("}");
          return t;
        }
        t->kind = Term::Kind::object;
        t->args.push_back(std::move(first));
        t->args.push_back(std::move(value));
        while (punct(",")) {
          next();
          skip_newlines();
          // A `}` straight after a comma ends the object, which allows a trailing comma.
          if (punct("}")) break;
          t->args.push_back(expr());
          skip_newlines();
          expect(":");
          skip_newlines();
          t->args.push_back(expr());
          skip_newlines();
        }
        expect("}");
        return t;
      }
      if (punct("|")) {
        next();
        t->kind = Term::Kind::set_compr;
        t->args.push_back(std::move(first));
        t->body = literals_until("}");
        expect("}");
        return t;
      }
      t->kind = Term::Kind::set;
      t->args.push_back(std::move(first));
      if (punct(",")) {
        next();
        for (auto& e : elements("}")) t->args.push_back(std::move(e));
      }
      expect("}");
      return t;
    }
    unexpected("a term");
  }

  // The reference an imported name stands for.
  static TermPtr imported(const std::vector<std::string>& path, int line) {
    auto ref = std::make_unique<Term>();
    ref->kind = Term::Kind::ref;
    ref->line = line;
    auto head = std::make_unique<Term>();
    head->kind = Term::Kind::var;
    head->name = path[0];
    head->line = line;
    ref->args.push_back(std::move(head));
    for (std::size_t i = 1; i < path.size(); ++i) ref->args.push_back(scalar_term(Value::string(path[i]), line));
    // An alias for a whole document, as in `import input as i`, stands for the plain variable, not
    // for a reference without segments.
    if (ref->args.size() == 1) return std::move(ref->args[0]);
    return ref;
  }

  std::map<std::string, std::vector<std::string>, std::less<>> imports_;
  bool v1_ = false;
  bool head_of_collection_ = false;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // The bottom entry is for the module level, where statements end with their line. index_of()
  // reads the last entry unchecked, so this one has to remain.
  std::vector<bool> newlines_matter_{true};
};

}  // namespace

// The phrases carry their article, ready to be set into a message. They are literals, so the
// returned view stays valid.
std::string_view rule_kind_name(Rule::Kind kind) {
  switch (kind) {
    case Rule::Kind::complete: return "a complete rule";
    case Rule::Kind::partial_set: return "a partial set rule";
    case Rule::Kind::partial_object: return "a partial object rule";
    case Rule::Kind::function: return "a function";
  }
  return "a rule";
}

Result<Module> parse_module(std::string_view text) {
  // Comes before the lexer, which copies string bytes as they are and decodes a code point for its
  // messages. This error names no line.
  if (!velmoran::text::is_valid_utf8(text)) return velmoran::fail("the module is not valid UTF-8");
  // The whole text is split before any of it is parsed, so a bad character near the end is
  // reported ahead of a syntax fault further up.
  auto tokens = Lexer(text).tokens();
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens)).module();
}

}  // namespace quv::policy::rego
