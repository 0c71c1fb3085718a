/*
 * Turns the bytes of a YAML document into a tree of nodes and reads typed values out of it. The
 * bytes are first brought to UTF-8, then libfyaml's events are fed one by one to a builder that
 * links nodes by pointer, an alias being one more link to the node it names. The nodes belong to
 * the Document, which must outlive any reference to them. Scalars are kept as text and get a type
 * only when a read function asks, so the caller's choice of function decides what is accepted. The
 * first fault ends the work and comes back as an error, mostly with its position.
 */
#include "driver/policy/yaml_reader.hpp"

#include <libfyaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "base/text.hpp"
#include "driver/policy/numbers.hpp"

namespace quv::policy::yaml {

using velmoran::Error;
using velmoran::Result;

namespace {

// Aliases share nodes, so a small document can stand for a huge one; no
// policy or manifest comes near this.
constexpr std::uint64_t kMaxExpandedNodes = 1'000'000;

std::unexpected<Error> fail_at(const Node& node, std::string text) { return std::unexpected(error_at(node, std::move(text))); }

// ---- encodings ----

Result<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian) {
  // The byte order mark is already gone, so this counts the text alone. With an even size, each
  // even index below it has a whole unit to read.
  if (bytes.size() % 2) return velmoran::fail("the text is not valid UTF-16: it ends in half a character");
  auto unit = [&](std::size_t i) -> char32_t {
    // Without the casts a byte such as 0xD8 could be negative as a char, and its sign bits would
    // spill over the other half of the unit.
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    // The bound makes sure that a second unit exists before it is read.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        velmoran::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Steps over the low half, which the next round would otherwise refuse as a lone
        // surrogate.
        i += 2;
        continue;
      }
    }
    // Reached by a low half that comes first, and by a high half at the end or before anything but
    // a low half.
    if (u >= 0xD800 && u < 0xE000) return velmoran::fail("the text is not valid UTF-16: it holds a lone surrogate");
    velmoran::text::append_utf8(out, u);
  }
  return out;
}

// ---- events to nodes ----

struct Parser {
  fy_diag* diag = nullptr;
  fy_parser* parser = nullptr;
  // The parser was set up with the diag, so it is destroyed before the diag's reference is
  // dropped. The null checks serve the returns where start-up stopped halfway.
  ~Parser() {
    if (parser) fy_parser_destroy(parser);
    if (diag) fy_diag_unref(diag);
  }
};

// Frees the event at the end of each round of the parse loop, early returns included. Text and
// anchor names must be copied out before that, as the views from token_text point into its tokens.
struct Event {
  fy_parser* parser;
  fy_event* event;
  ~Event() { fy_parser_event_free(parser, event); }
};

std::string_view token_text(fy_token* token) {
  if (!token) return {};
  std::size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

// Builds the tree without recursion: `open_` is the stack of collections whose end has not come
// yet, innermost last. Nodes are linked by address, which works because growing a deque at its end
// does not move the elements already there.
class Builder {
 public:
  explicit Builder(std::deque<Node>& nodes) : nodes_(nodes) {}

  // One event: a scalar or an alias is hung into the collection open around
  // it, a collection's start opens it and its end hangs it in.
  Result<void> take(fy_event& e) {
    // libfyaml counts lines and columns from zero. An event without a usable mark leaves the last
    // position in force.
    const fy_mark* mark = fy_event_start_mark(&e);
    if (mark && mark->line >= 0) {
      line_ = mark->line + 1;
      column_ = mark->column + 1;
    }
    switch (e.type) {
      case FYET_SCALAR: {
        Node& n = fresh();
        // No token means that nothing was written, as after "tools:". A quoted "" has a token and
        // stays an empty string.
        n.empty = e.scalar.value == nullptr;
        n.text = token_text(e.scalar.value);
        n.plain = n.empty || fy_token_scalar_style(e.scalar.value) == FYSS_PLAIN;
        return finish(n, e.scalar.anchor, 1);
      }
      case FYET_ALIAS: {
        // An anchor is known only once its node is finished, so a collection cannot contain
        // itself: in "&a [*a]" the alias is an unknown anchor. The tree therefore has no cycles
        // and the recursive readers come to an end. A name used again stands for the newer node
        // from then on.
        std::string name(token_text(e.alias.anchor));
        auto found = anchors_.find(name);
        if (found == anchors_.end()) return velmoran::fail("unknown anchor `" + name + "` at " + where());
        return add(*found->second, weights_.at(found->second));
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        Node& n = fresh();
        n.kind = e.type == FYET_SEQUENCE_START ? Node::Kind::sequence : Node::Kind::mapping;
        open_.push_back({&n, std::string(token_text(e.type == FYET_SEQUENCE_START ? e.sequence_start.anchor
                                                                                  : e.mapping_start.anchor)),
                         1, nullptr});
        return {};
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        // Taken off the stack before finishing, since finish hangs the node into the last open
        // collection, which must now be the parent.
        Open done = std::move(open_.back());
        open_.pop_back();
        return finish(*done.node, nullptr, done.weight, done.anchor);
      }
      default: return {};
    }
  }

  [[nodiscard]] const Node* root() const { return root_; }

 private:
  struct Open {
    Node* node;
    std::string anchor;
    std::uint64_t weight;
    const Node* pending_key;
  };

  std::string where() const { return "line " + std::to_string(line_) + " column " + std::to_string(column_); }

  Node& fresh() {
    Node& n = nodes_.emplace_back();
    n.line = line_;
    n.column = column_;
    return n;
  }

  // The anchor comes as a token for a scalar and as the saved name for a collection, whose start
  // event is long freed by its end. The weight is stored for aliases that follow.
  Result<void> finish(Node& n, fy_token* anchor, std::uint64_t weight, std::string named = {}) {
    if (anchor) named = std::string(token_text(anchor));
    weights_[&n] = weight;
    if (!named.empty()) anchors_[named] = &n;
    return add(n, weight);
  }

  // Hangs a finished node into the collection open around it.
  Result<void> add(const Node& n, std::uint64_t weight) {
    if (open_.empty()) {
      root_ = &n;
      return {};
    }
    Open& parent = open_.back();
    // An alias adds the full weight of its target, so the sum counts nodes as a reader would visit
    // them. A sum of exactly kMaxExpandedNodes is accepted. One above ends the parse, so no
    // recorded weight exceeds the limit.
    parent.weight = std::min(kMaxExpandedNodes + 1, parent.weight + weight);
    if (parent.weight > kMaxExpandedNodes) {
      return velmoran::fail("the document is too large once its aliases are expanded");
    }
    if (parent.node->kind == Node::Kind::sequence) {
      parent.node->items.push_back(&n);
    } else if (!parent.pending_key) {
      // Keys and values arrive in turn, so a node with no key waiting is a key. It may be a
      // collection here; read_string refuses it later.
      parent.pending_key = &n;
    } else {
      parent.node->entries.emplace_back(parent.pending_key, &n);
      parent.pending_key = nullptr;
    }
    return {};
  }

  std::deque<Node>& nodes_;
  std::vector<Open> open_;
  std::map<std::string, const Node*> anchors_;
  std::map<const Node*, std::uint64_t> weights_;
  const Node* root_ = nullptr;
  int line_ = 1, column_ = 1;
};

// ---- scalars ----

struct Scalar {
  // The kind tells which member below holds the value. Integers written with a minus are signed,
  // "-0" among them, and the others unsigned, so readers of integers have to look at both.
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string };
  Kind kind = Kind::string;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Succeeds only if the number takes up the whole text and fits the type. from_chars skips no
// blanks and takes no leading "+", so callers strip that sign first.
template <class T>
bool parse_whole(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_whole(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A radix-prefixed integer ("0x1f", "+0o17", "-0b101").
std::optional<Scalar> prefixed_integer(std::string_view v) {
  static constexpr std::pair<std::string_view, int> kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};
  for (auto [prefix, base] : kPrefixes) {
    std::string_view rest = v;
    bool negative = false;
    if (rest.starts_with('+')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with('-')) {
      rest.remove_prefix(1);
      negative = true;
    }
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(2);
    Scalar s;
    if (!negative) {
      // Digits that do not fit the radix, as in "0b12", or none at all, as in "0x", give no
      // integer, and the scalar ends up a string.
      if (!parse_whole(rest, s.u, base)) return std::nullopt;
      s.kind = Scalar::Kind::unsigned_integer;
      return s;
    }
    std::uint64_t magnitude = 0;
    if (!parse_whole(rest, magnitude, base) || magnitude > std::uint64_t{1} << 63) return std::nullopt;
    s.kind = Scalar::Kind::signed_integer;
    // The smallest signed value has no positive counterpart, so it is set directly:
    // -0x8000000000000000 is accepted, and one further down is not.
    s.i = magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
    return s;
  }
  return std::nullopt;
}

// The core schema's reading of a plain scalar (null, booleans, integers in
// four radixes, floats with their infinities); anything else is a string.
Scalar resolve(const Node& node) {
  // Starts out as a string, so each bare `return s` below means that no other reading applied.
  Scalar s;
  if (node.empty) {
    s.kind = Scalar::Kind::null;
    return s;
  }
  if (!node.plain) return s;
  std::string_view v = node.text;
  if (v == "~" || v == "null") {
    s.kind = Scalar::Kind::null;
    return s;
  }
  if (v == "true" || v == "false") {
    s.kind = Scalar::Kind::boolean;
    s.boolean = v == "true";
    return s;
  }
  if (auto integer = prefixed_integer(v)) return *integer;
  // Leading zeros before digits make a string ("007").
  std::string_view unsigned_part = v;
  while (!unsigned_part.empty() && (unsigned_part.front() == '-' || unsigned_part.front() == '+')) {
    unsigned_part.remove_prefix(1);
  }
  // "0" and "-0" pass on as numbers because of the size check, and "0.5" because the point is no
  // digit.
  if (unsigned_part.size() > 1 && unsigned_part[0] == '0' &&
      unsigned_part.find_first_not_of("0123456789") == std::string_view::npos) {
    return s;
  }
  // One "+" may lead; a sign after it makes a string ("+-1").
  std::string_view body = v.starts_with('+') ? v.substr(1) : v;
  if (body.size() < v.size() && (body.starts_with('+') || body.starts_with('-'))) return s;
  // Unsigned is tried first, so 5 is unsigned and -5 signed. 18446744073709551616 fits neither and
  // goes on to the floating reading.
  if (!body.starts_with('-') && parse_whole(body, s.u)) {
    s.kind = Scalar::Kind::unsigned_integer;
    return s;
  }
  if (parse_whole(body, s.i)) {
    s.kind = Scalar::Kind::signed_integer;
    return s;
  }
  // Comparing the body lets "+.inf" through as well, while "+.nan" stays a string.
  if (body == ".inf" || body == ".Inf" || body == ".INF" || v == "-.inf" || v == "-.Inf" || v == "-.INF") {
    s.kind = Scalar::Kind::floating;
    s.f = v.starts_with('-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return s;
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    s.kind = Scalar::Kind::floating;
    s.f = std::numeric_limits<double>::quiet_NaN();
    return s;
  }
  // Decimals, with integers too long for 64 bits among them; the spelled-out
  // infinities and NaNs of the number reader stay strings.
  double f = 0;
  // The set of characters keeps out words such as "inf" that from_chars would accept. "1e999" is
  // out of range for a double and stays a string.
  if (body.find_first_not_of("0123456789.eE+-") == std::string_view::npos &&
      body.find_first_of("0123456789") != std::string_view::npos && parse_whole(body, f) && std::isfinite(f)) {
    s.kind = Scalar::Kind::floating;
    s.f = f;
  }
  return s;
}

// How a value shows in a type error: "integer `5`", "string \"x\"".
std::string unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::sequence: return "sequence";
    case Node::Kind::mapping: return "map";
    case Node::Kind::scalar: break;
  }
  Scalar s = resolve(node);
  switch (s.kind) {
    case Scalar::Kind::null: return "unit value";
    case Scalar::Kind::boolean: return std::string("boolean `") + (s.boolean ? "true" : "false") + "`";
    case Scalar::Kind::unsigned_integer: return "integer `" + std::to_string(s.u) + "`";
    case Scalar::Kind::signed_integer: return "integer `" + std::to_string(s.i) + "`";
    case Scalar::Kind::floating: return "floating point `" + plain_decimal(s.f) + "`";
    case Scalar::Kind::string: break;
  }
  std::string out = "string \"";
  for (std::size_t i = 0; i < node.text.size();) {
    // Moves i past the code point it returns, which is why the loop has no step of its own.
    const char32_t cp = velmoran::text::next_code_point(node.text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
          out += escaped;
        } else {
          velmoran::text::append_utf8(out, cp);
        }
    }
  }
  return out + "\"";
}

std::unexpected<Error> invalid_type(const Node& node, std::string_view expected) {
  return fail_at(node, "invalid type: " + unexpected(node) + ", expected " + std::string(expected));
}

// The phrase depends on the number of fields. The tests compare it word for word with the
// reference reader's, so changing it breaks them.
std::string expected_fields(std::initializer_list<Field> fields) {
  if (fields.size() == 0) return "there are no fields";
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back("`" + std::string(f.name) + "`");
  if (names.size() == 1) return "expected " + names[0];
  if (names.size() == 2) return "expected " + names[0] + " or " + names[1];
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

}  // namespace

Result<std::string> decode_text(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), false);
  // Without this the mark would become part of the text. UTF-8 is the reading for input with
  // neither UTF-16 mark, and it is checked before libfyaml sees it.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!velmoran::text::is_valid_utf8(bytes)) return velmoran::fail("stream did not contain valid UTF-8");
  return std::string(bytes);
}

Result<Document> parse_document(std::string_view text) {
  Parser p;
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  // Swallows the messages libfyaml would print; they are collected instead and fetched after the
  // loop.
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  p.diag = fy_diag_create(&diag_cfg);
  if (!p.diag) return velmoran::fail("the YAML reader could not start");
  fy_diag_set_collect_errors(p.diag, true);
  fy_parse_cfg cfg{};
  // Repeated keys are let through here so that read_map and read_record can refuse them in their
  // own words, at the position of the second key.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                              FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = p.diag;
  p.parser = fy_parser_create(&cfg);
  if (!p.parser || fy_parser_set_string(p.parser, text.data(), text.size()) != 0) {
    return velmoran::fail("the YAML reader could not start");
  }
  Document doc;
  Builder builder(doc.nodes_);
  int documents = 0;
  while (fy_event* raw = fy_parser_parse(p.parser)) {
    Event e{p.parser, raw};
    // The second start is enough to refuse the text, whatever follows it.
    if (raw->type == FYET_DOCUMENT_START && ++documents > 1) {
      return velmoran::fail("deserializing from YAML containing more than one document is not supported");
    }
    if (auto taken = builder.take(*raw); !taken) return std::unexpected(taken.error());
  }
  // The loop ends on a null event both at the end of the text and on a syntax error, and this
  // tells them apart. Only the first collected error is reported.
  if (fy_parser_get_stream_error(p.parser)) {
    void* it = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(p.diag, &it)) {
      return velmoran::fail(std::string(e->msg ? e->msg : "invalid YAML") + " at line " + std::to_string(e->line) +
                            " column " + std::to_string(e->column));
    }
    return velmoran::fail("invalid YAML");
  }
  // Empty text or comments alone yield no node. A bare "---" does yield one, an empty scalar, and
  // is accepted.
  if (!builder.root()) return velmoran::fail("EOF while parsing a value");
  // The root points into the Document's own deque. Moving a deque hands over its storage, so the
  // links hold when the Document is returned.
  doc.root_ = builder.root();
  return doc;
}

Result<Document> read_document(std::string_view bytes) {
  auto text = decode_text(bytes);
  if (!text) return std::unexpected(text.error());
  return parse_document(*text);
}

Error error_at(const Node& node, std::string text) {
  return Error(std::move(text) + " at line " + std::to_string(node.line) + " column " + std::to_string(node.column));
}

// True for nothing written, `~` and `null`, but not for a quoted "null".
bool absent(const Node& node) { return node.kind == Node::Kind::scalar && resolve(node).kind == Scalar::Kind::null; }

Result<std::string> read_string(const Node& node) {
  // Refuses what resolves to another type: 5 and true fail, while '5' and 007 pass.
  if (node.kind != Node::Kind::scalar || resolve(node).kind != Scalar::Kind::string) return invalid_type(node, "a string");
  return node.text;
}

// Takes a scalar as it is written whatever its type, so 5 gives "5" and an empty value gives "".
Result<std::string> read_text(const Node& node) {
  if (node.kind != Node::Kind::scalar) return invalid_type(node, "a string");
  return node.text;
}

Result<bool> read_bool(const Node& node) {
  Scalar s = node.kind == Node::Kind::scalar ? resolve(node) : Scalar{};
  if (node.kind != Node::Kind::scalar || s.kind != Scalar::Kind::boolean) return invalid_type(node, "a boolean");
  return s.boolean;
}

// Integers beyond 2^53 may be rounded, and the infinities and NaN pass through, so bounds on the
// result are the caller's to check.
Result<double> read_f64(const Node& node) {
  if (node.kind == Node::Kind::scalar) {
    Scalar s = resolve(node);
    switch (s.kind) {
      case Scalar::Kind::unsigned_integer: return static_cast<double>(s.u);
      case Scalar::Kind::signed_integer: return static_cast<double>(s.i);
      case Scalar::Kind::floating: return s.f;
      default: break;
    }
  }
  return invalid_type(node, "f64");
}

Result<std::uint64_t> read_u64(const Node& node) {
  if (node.kind == Node::Kind::scalar) {
    Scalar s = resolve(node);
    if (s.kind == Scalar::Kind::unsigned_integer) return s.u;
    // A negative integer has the right type but a wrong value, hence the other wording. "-0" ends
    // here too, while 3.0 is an invalid type.
    if (s.kind == Scalar::Kind::signed_integer) {
      return fail_at(node, "invalid value: integer `" + std::to_string(s.i) + "`, expected u64");
    }
  }
  return invalid_type(node, "u64");
}

Result<std::uint32_t> read_u32(const Node& node) {
  if (node.kind == Node::Kind::scalar) {
    Scalar s = resolve(node);
    if (s.kind == Scalar::Kind::unsigned_integer && s.u <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(s.u);
    }
    if (s.kind == Scalar::Kind::unsigned_integer || s.kind == Scalar::Kind::signed_integer) {
      return fail_at(node, "invalid value: integer `" +
                               (s.kind == Scalar::Kind::unsigned_integer ? std::to_string(s.u) : std::to_string(s.i)) +
                               "`, expected u32");
    }
  }
  return invalid_type(node, "u32");
}

Result<std::int64_t> read_i64(const Node& node) {
  if (node.kind == Node::Kind::scalar) {
    Scalar s = resolve(node);
    if (s.kind == Scalar::Kind::signed_integer) return s.i;
    if (s.kind == Scalar::Kind::unsigned_integer) {
      if (s.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(s.u);
      return fail_at(node, "invalid value: integer `" + std::to_string(s.u) + "`, expected i64");
    }
  }
  return invalid_type(node, "i64");
}

// Recurses once per level of nesting. A node shared by aliases is copied at each use, which is
// where the builder's limit on expanded nodes bounds the result.
Result<boost::json::value> read_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::sequence: {
      auto items = read_list(node, read_json);
      if (!items) return std::unexpected(items.error());
      return boost::json::array(std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
    }
    case Node::Kind::mapping: {
      boost::json::object out;
      auto read = read_map(node, [&](std::string key, const Node& value) -> Result<void> {
        auto v = read_json(value);
        if (!v) return std::unexpected(v.error());
        // Cannot overwrite an earlier member, since read_map has refused repeated keys.
        out[key] = std::move(*v);
        return {};
      });
      if (!read) return std::unexpected(read.error());
      return out;
    }
    case Node::Kind::scalar: break;
  }
  Scalar s = resolve(node);
  switch (s.kind) {
    case Scalar::Kind::null: return nullptr;
    case Scalar::Kind::boolean: return s.boolean;
    case Scalar::Kind::unsigned_integer: return s.u;
    case Scalar::Kind::signed_integer: return s.i;
    case Scalar::Kind::floating: return s.f;
    case Scalar::Kind::string: break;
  }
  return boost::json::value(node.text);
}

Result<void> read_sequence(const Node& node, const std::function<Result<void>(const Node&)>& each) {
  // Nothing written counts as an empty sequence, but an explicit `~` or `null` is refused as a
  // unit value.
  if (node.kind == Node::Kind::scalar && node.empty) return {};
  if (node.kind != Node::Kind::sequence) return invalid_type(node, "a sequence");
  for (const Node* item : node.items) {
    if (auto read = each(*item); !read) return read;
  }
  return {};
}

// Hands over entries in document order and stops at the first fault, by which time earlier ones
// have reached `each`; callers should drop what they gathered. Keys are compared without their
// quotes, so a and "a" are duplicates, and a key such as 5 is refused.
Result<void> read_map(const Node& node, const std::function<Result<void>(std::string key, const Node&)>& each) {
  if (node.kind == Node::Kind::scalar && node.empty) return {};
  if (node.kind != Node::Kind::mapping) return invalid_type(node, "a map");
  std::set<std::string, std::less<>> seen;
  for (const auto& [k, v] : node.entries) {
    auto key = read_string(*k);
    if (!key) return std::unexpected(key.error());
    if (!seen.insert(*key).second) return fail_at(*k, "duplicate entry with key \"" + *key + "\"");
    if (auto read = each(std::move(*key), *v); !read) return read;
  }
  return {};
}

Result<void> read_record(const Node& node, std::string_view name, std::initializer_list<Field> fields) {
  const std::string expected = "struct " + std::string(name);
  // An empty scalar passes both checks. It has no entries, so it reads as a record without fields
  // and fails only if one is required.
  if (node.kind == Node::Kind::scalar && !node.empty) return invalid_type(node, expected);
  if (node.kind == Node::Kind::sequence) return invalid_type(node, expected);
  std::vector<bool> seen(fields.size());
  for (const auto& [k, v] : node.entries) {
    auto key = read_string(*k);
    if (!key) return std::unexpected(key.error());
    std::size_t index = 0;
    for (const auto& f : fields) {
      if (f.name == *key) break;
      ++index;
    }
    if (index == fields.size()) return fail_at(*k, "unknown field `" + *key + "`, " + expected_fields(fields));
    if (seen[index]) return fail_at(*k, "duplicate field `" + *key + "`");
    seen[index] = true;
    // Fields are read in the order of the document, not of the list, so a `read` must not rely on
    // another field having been read.
    if (auto read = fields.begin()[index].read(*v); !read) return read;
  }
  // Comes after all entries, so a fault in a present field is reported before a missing one. A
  // missing field has no place of its own and gets the record's position.
  std::size_t index = 0;
  for (const auto& f : fields) {
    if (f.required && !seen[index]) return fail_at(node, "missing field `" + std::string(f.name) + "`");
    ++index;
  }
  return {};
}

}  // namespace quv::policy::yaml
