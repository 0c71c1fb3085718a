#include "driver/policy/rego_syntax.hpp"

#include <charconv>
#include <cmath>

#include "base/json_escape.hpp"
#include "base/text.hpp"

namespace quv::policy::rego {

using velmoran::Result;

namespace {

// Terms nest no deeper than this, and a body or a computed collection holds
// no more than so many parts, so no module can exhaust the stack of the
// evaluation, which goes one level deeper for each.
constexpr int kMaxNesting = 64;
constexpr std::size_t kMaxParts = 1000;

struct Token {
  enum class Kind : std::uint8_t { ident, string, number, punct, newline, end };
  Kind kind = Kind::end;
  std::string text;  // identifiers and punctuation as written
  Value value;       // strings and numbers
  int line = 1;
};

struct Fault {
  int line;
  std::string what;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> tokens() {
    std::vector<Token> out;
    while (true) {
      skip_blanks();
      Token t;
      t.line = line_;
      if (at_end()) {
        out.push_back(std::move(t));
        return out;
      }
      const char c = text_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        if (out.empty() || out.back().kind != Token::Kind::newline) {
          t.kind = Token::Kind::newline;
          out.push_back(std::move(t));
        }
        continue;
      }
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

  Result<Value> read_number() {
    const std::size_t start = i_;
    auto digits = [&] {
      while (!at_end() && std::isdigit(static_cast<unsigned char>(text_[i_]))) ++i_;
    };
    digits();
    bool integral = true;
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
    const int opened = line_;
    const std::size_t start = ++i_;
    while (!at_end() && text_[i_] != '`') {
      if (text_[i_] == '\n') ++line_;
      ++i_;
    }
    if (at_end()) return velmoran::fail("line " + std::to_string(opened) + ": a raw string is not closed");
    return std::string(text_.substr(start, i_++ - start));
  }

  std::string_view text_;
  std::size_t i_ = 0;
  int line_ = 1;
};

bool is_keyword(std::string_view word) {
  static constexpr std::string_view kWords[] = {"package", "import", "default", "if",   "not",  "some", "in",
                                                "every",   "else",   "with",    "as",   "contains"};
  for (auto w : kWords) {
    if (w == word) return true;
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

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
    Newlines(Parser& parser, bool matter) : p(parser) { p.newlines_matter_.push_back(matter); }
    ~Newlines() { p.newlines_matter_.pop_back(); }
  };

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
        next();
        if (peek().kind != Token::Kind::string) unexpected("a string");
        path.emplace_back(next().value.as_string());
        expect("]");
      } else {
        return path;
      }
    }
  }

  void import_line() {
    const int line = next().line;
    std::string path = name();
    while (punct(".")) {
      next();
      if (peek().kind != Token::Kind::ident) unexpected("a name");
      path += "." + next().text;
    }
    if (ident("as")) fail("import aliases are not supported");
    static constexpr std::string_view kAllowed[] = {"rego.v1",
                                                    "future.keywords",
                                                    "future.keywords.in",
                                                    "future.keywords.if",
                                                    "future.keywords.every",
                                                    "future.keywords.contains"};
    bool allowed = false;
    for (auto a : kAllowed) allowed = allowed || a == path;
    if (!allowed) throw Fault{line, "import of `" + path + "` is not supported; only rego.v1 and future.keywords are"};
    end_statement();
  }

  Rule rule() {
    Rule r;
    r.line = peek().line;
    if (ident("else")) fail("`else` is not supported");
    if (ident("default")) {
      next();
      r.is_default = true;
      r.name = name();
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
    if (punct("(")) fail("functions are not supported");
    if (punct("[")) fail("partial rules (`" + r.name + "[...]`) are not supported");
    if (punct(".")) fail("rule names with dots are not supported");
    if (ident("contains")) fail("partial set rules (`contains`) are not supported");
    if (punct(":=") || punct("=")) {
      next();
      r.value = expr();
    }
    if (ident("if")) {
      next();
      if (punct("{")) {
        r.body = block();
      } else {
        if (line_ends()) unexpected("a condition");
        r.body = std::make_unique<Body>();
        r.body->literals.push_back(literal());
      }
    } else if (punct("{")) {
      r.body = block();
    } else if (!r.value) {
      unexpected("`if`, `{` or `:=`");
    }
    if (ident("else")) fail("`else` is not supported");
    if (punct("{")) fail("rules with more than one body are not supported");
    end_statement();
    return r;
  }

  std::unique_ptr<Body> block() {
    expect("{");
    auto body = literals_until("}");
    expect("}");
    return body;
  }

  // Literals separated by ";" or line ends, up to the closing `close`.
  std::unique_ptr<Body> literals_until(std::string_view close) {
    Newlines matter(*this, true);
    auto body = std::make_unique<Body>();
    skip_newlines();
    while (!punct(close)) {
      if (body->literals.size() == kMaxParts) fail("a body holds more than 1000 expressions");
      body->literals.push_back(literal());
      if (punct(";")) {
        next();
      } else if (!punct(close)) {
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
        if (assign && l.left->kind != Term::Kind::var) fail("only a variable can be assigned with `:=`");
        l.kind = assign ? Literal::Kind::assign : Literal::Kind::unify;
        l.right = expr();
      }
    }
    if (ident("with")) fail("`with` is not supported");
    return l;
  }

  // ---- terms ----

  TermPtr expr() {
    TermPtr left = membership();
    static constexpr std::string_view kCompare[] = {"==", "!=", "<", "<=", ">", ">="};
    for (std::size_t op = 0; op < std::size(kCompare); ++op) {
      if (!punct(kCompare[op])) continue;
      auto t = std::make_unique<Term>();
      t->kind = Term::Kind::compare;
      t->line = next().line;
      t->name = kCompare[op];
      t->builtin = static_cast<int>(op);
      t->args.push_back(std::move(left));
      t->args.push_back(membership());
      refuse_operators();
      return t;
    }
    refuse_operators();
    return left;
  }

  void refuse_operators() {
    for (std::string_view op : {"+", "-", "*", "/", "%", "&"}) {
      if (punct(op)) fail("the operator `" + std::string(op) + "` is not supported");
    }
    if (punct("!")) unexpected();
  }

  TermPtr membership() {
    TermPtr left = postfix();
    if (!ident("in")) return left;
    auto t = std::make_unique<Term>();
    t->kind = Term::Kind::member;
    t->line = next().line;
    t->args.push_back(std::move(left));
    t->args.push_back(postfix());
    return t;
  }

  // "regex.match" for a reference made of names alone.
  static std::optional<std::string> function_name(const Term& t) {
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
      if (punct(".") && peek(1).kind == Token::Kind::ident) {
        next();
        auto segment = std::make_unique<Term>();
        segment->line = peek().line;
        segment->value = Value::string(next().text);
        t = extend(std::move(t), std::move(segment));
      } else if (punct("[")) {
        Newlines blank(*this, false);
        next();
        TermPtr segment = expr();
        expect("]");
        t = extend(std::move(t), std::move(segment));
      } else if (punct("(")) {
        auto called = function_name(*t);
        if (!called) fail("only built-in functions can be called");
        auto call = std::make_unique<Term>();
        call->kind = Term::Kind::call;
        call->line = t->line;
        call->name = *called;
        Newlines blank(*this, false);
        next();
        call->args = elements(")");
        expect(")");
        t = std::move(call);
      } else {
        return t;
      }
    }
  }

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
      if (!punct(",")) break;
      next();
      skip_newlines();
    }
    return out;
  }

  struct Depth {
    int& depth;
    explicit Depth(Parser& p) : depth(p.depth_) {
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
        if (token.text == "set" && punct("(", 1) && punct(")", 2)) {
          next(), next(), next();
          t->kind = Term::Kind::set;
          return t;
        }
        // `contains` heads partial set rules, and is a function too.
        if (is_keyword(token.text) && !(token.text == "contains" && punct("(", 1))) unexpected();
        t->kind = Term::Kind::var;
        t->name = next().text;
        return t;
      }
      case Token::Kind::punct: break;
      default: unexpected("a term");
    }
    if (punct("-") && peek(1).kind == Token::Kind::number) {
      next();
      const Value& n = next().value;
      t->value = n.is_integer() ? Value::integer(-n.as_integer()) : Value::number(-n.as_double());
      return t;
    }
    Newlines blank(*this, false);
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
      TermPtr first = expr();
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
      TermPtr first = expr();
      skip_newlines();
      if (punct(":")) {
        next();
        skip_newlines();
        TermPtr value = expr();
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

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> newlines_matter_{true};
};

}  // namespace

Result<Module> parse_module(std::string_view text) {
  if (!velmoran::text::is_valid_utf8(text)) return velmoran::fail("the module is not valid UTF-8");
  auto tokens = Lexer(text).tokens();
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens)).module();
}

}  // namespace quv::policy::rego
