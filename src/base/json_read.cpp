// The strict reader. Its failures and their positions follow one model so
// that every reader of the system reports the same texts: a failure found
// while looking at the next byte points just past that byte, one found after
// consuming input points where reading stopped.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/value.hpp>

#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/text.hpp"

namespace velmoran::json {

namespace {

// Bytes that end a fast scan inside a string.
constexpr auto kStringStop = [] {
  // Control bytes, the quote and the backslash need handling of their own; bytes from 0x80 up stop
  // the scan so that utf8_sequence can check them. The index must be an unsigned byte, since a
  // plain char may be negative.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Takes either case. The -1 for any other byte must be tested before the result is shifted into a
// code unit, as hex4 does.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s (with n bytes left), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  std::size_t len;
  std::uint32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms and bytes above 0xF4 only values past U+10FFFF,
  // so the lead byte alone refuses them, along with a continuation byte that has no lead.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  // Well-formed bytes can still spell a forbidden value: E0 80 80 decodes to 0, an overlong form,
  // and ED A0 80 to the surrogate U+D800.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// Mixes the length with the first and last eight bytes, which overlap in keys shorter than
// sixteen. The middle of a longer key is not looked at, so equal hashes do not prove equal keys
// and repeats_key still compares the keys. The multiplication carries differences into the high
// bits, where repeats_key takes its slot number from.
std::uint64_t key_hash(std::string_view k) {
  std::uint64_t h = k.size();
  if (k.size() >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + k.size() - 8, 8);
    h ^= a ^ std::rotl(b, 29);
  } else {
    for (char c : k) h = (h << 8) ^ static_cast<unsigned char>(c);
  }
  return h * 0x9E3779B97F4A7C15ULL;
}

// Whether two of the members share a key: pairs compared for a tiny object,
// an open table for the usual small one, a sort (never quadratic) for a
// large one.
bool repeats_key(const Node* kids, std::size_t n) {
  constexpr int kBits = 7;
  if (n < 2) return false;
  if (n <= 8) {
    for (std::size_t k = 1; k < n; ++k) {
      for (std::size_t j = 0; j < k; ++j) {
        if (kids[j].key == kids[k].key) return true;
      }
    }
    return false;
  }
  // At most 64 keys go into 128 slots, so a probe is sure to meet an empty slot and stop. The
  // stored index plus one fits a byte and leaves 0 free to mean empty.
  if (n <= (1u << kBits) / 2) {
    std::array<std::uint8_t, 1u << kBits> slot{};  // member index + 1
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t at = key_hash(kids[k].key) >> (64 - kBits);
      for (; slot[at]; at = (at + 1) % slot.size()) {
        if (kids[slot[at] - 1].key == kids[k].key) return true;
      }
      slot[at] = static_cast<std::uint8_t>(k + 1);
    }
    return false;
  }
  // Sorts views of the keys and not the nodes, so the members keep their order in the document.
  // Equal keys end up side by side, where one pass finds them.
  std::vector<std::string_view> keys;
  keys.reserve(n);
  for (std::size_t k = 0; k < n; ++k) keys.push_back(kids[k].key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

// Nodes hold views into `source` or `arena` and name their children by index in `nodes`. The
// source must therefore stay unchanged, and the arena must not reallocate, for as long as the
// nodes are in use. `root` and `tag` are indices as well, because `nodes` may move while it grows.
struct Document::Storage {
  std::string source;
  std::string arena;  // strings with escapes, decoded; reserved so it never moves
  std::vector<Node> nodes;
  std::vector<Node> stack;  // the open containers' children while reading
  std::size_t root = 0;
  std::size_t tag = Document::kNone;
  std::optional<ReadError> trailing;
};

// What parse_with asks of the reads it makes on this thread.
thread_local ReadOptions current_options;

// Recursive descent over one text, with i_ at the next unread byte. A reading method that returns
// false has set err_, and its caller must return at once: i_, stack_ and remaining_ are left as
// they stood. Finished children wait on stack_ until their container closes, so that they can be
// moved to `nodes` as one run.
class Parser {
 public:
  // The thread's options are copied here, so parse_with has to set them before the parser is
  // built. depth_ keeps the starting value while remaining_ counts down; envelope_level compares
  // the two.
  Parser(Document::Storage& st, const TagRule* rule)
      : st_(st), s_(st.source.data()), n_(st.source.size()), depth_(current_options.depth),
        remaining_(current_options.depth), replace_lone_(current_options.replace_lone_surrogates), rule_(rule) {
    st_.nodes.reserve(n_ / 16 + 8);
    // One allocation for a small document rather than one per doubling.
    stack_.reserve(std::min<std::size_t>(n_ / 16 + 8, 256));
  }

  std::optional<ReadError> run() {
    Node root;
    if (!value(root)) return std::move(err_);
    // Tested after the whole value was read, so a syntax error in a scalar is reported ahead of
    // its wrong type.
    if (rule_ && root.type != Type::object && root.type != Type::array) {
      error(invalid_type(describe_node(root), rule_->top_expected));
      return std::move(err_);
    }
    skip_ws();
    if (i_ < n_) {
      peek_error("trailing characters");
      // With late_trailing the document still reads, and the error waits in trailing() for the
      // caller. Otherwise the extra bytes fail the read.
      if (!rule_ || !rule_->late_trailing) return std::move(err_);
      st_.trailing = std::move(err_);
      err_.reset();
    }
    // The root goes in last, behind all its descendants. For [1,[2,3]] `nodes` holds 2, 3, 1, the
    // inner array and then the root at index 4.
    st_.root = st_.nodes.size();
    st_.nodes.push_back(root);
    return std::nullopt;
  }

 private:
  // Counts lines afresh from the start of the text, because index may lie past i_, where line_
  // does not reach; only a failing read pays for it. The column is the number of bytes since the
  // last line break, so an index just past a break gives column 0. The result is false so that
  // callers can return the call itself.
  bool fail_at(std::string text, std::size_t index) {
    ReadError e;
    e.text = std::move(text);
    e.index = index;
    std::uint32_t line = 1;
    std::size_t start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    e.line = line;
    e.column = static_cast<std::uint32_t>(index - start);
    err_ = std::move(e);
    return false;
  }
  bool error(std::string text) { return fail_at(std::move(text), i_); }
  // Points past the byte being looked at; the minimum keeps a failure at the end of the text from
  // pointing beyond it.
  bool peek_error(std::string text) { return fail_at(std::move(text), std::min(n_, i_ + 1)); }

  void skip_ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        // Line tracking is needed only here: a raw line break inside a string is a control
        // character and fails the read.
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // Must be called after white space is skipped and before the value is consumed, since
  // Document::position later starts from this offset to find the value's first byte.
  void mark(Node& out) const {
    out.line = line_;
    out.column = static_cast<std::uint32_t>(i_ - line_start_);
    out.offset = static_cast<std::uint32_t>(i_);
  }

  bool value(Node& out) {
    skip_ws();
    if (i_ == n_) return peek_error("EOF while parsing a value");
    mark(out);
    switch (s_[i_]) {
      case 'n':
        ++i_;
        out.type = Type::null;
        return ident("ull");
      case 't':
        ++i_;
        out.type = Type::boolean;
        out.boolean = true;
        return ident("rue");
      case 'f':
        ++i_;
        out.type = Type::boolean;
        out.boolean = false;
        return ident("alse");
      case '-':
        ++i_;
        // The token begins at the minus, one byte back, so that out.text carries the sign into
        // to_double.
        return number(out, false, i_ - 1);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number(out, true, i_);
      case '"':
        ++i_;
        out.type = Type::string;
        return string(out.text);
      case '[':
        return array(out);
      case '{':
        return object(out);
      default:
        return peek_error("expected value");
    }
  }

  // The first letter is already taken. A mismatch is reported past the wrong byte, so `nulx` fails
  // at column 4, while `nul` fails at column 3 as the end of the text.
  bool ident(const char* rest) {
    for (const char* r = rest; *r; ++r) {
      if (i_ == n_) return error("EOF while parsing a value");
      if (s_[i_++] != *r) return error("expected ident");
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Entered at the first digit, with any minus already taken. Digits gather in sig while they fit
  // 64 bits; a fraction, an exponent or a longer integer makes the token a float, which to_double
  // reads from its text. That text stays in out.text for integers too.
  bool number(Node& out, bool positive, std::size_t start) {
    if (i_ == n_) return error("EOF while parsing a value");
    char c = s_[i_++];
    std::uint64_t sig = 0;
    bool is_float = false;
    if (c == '0') {
      // A leading zero must stand alone: `01` fails here rather than reading as 0 with trailing
      // characters.
      if (i_ < n_ && digit(s_[i_])) return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<std::uint64_t>(c - '0');
      while (i_ < n_ && digit(s_[i_])) {
        auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tested before multiplying, so sig cannot wrap. With sig 1844674407370955161 a next digit
        // of 5 still fits and gives UINT64_MAX; a 6 turns the number into a float.
        if (sig > (UINT64_MAX - d) / 10) {
          is_float = true;  // beyond 64 bits: a floating number
          while (i_ < n_ && digit(s_[i_])) ++i_;
          break;
        }
        sig = sig * 10 + d;
        ++i_;
      }
    } else {
      return error("invalid number");
    }
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      std::size_t digits = i_;
      while (i_ < n_ && digit(s_[i_])) ++i_;
      if (i_ == digits) {
        return peek_error(i_ < n_ ? "invalid number" : "EOF while parsing a value");
      }
      is_float = true;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      bool negative_exp = i_ < n_ && s_[i_] == '-';
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ == n_) return error("EOF while parsing a value");
      if (!digit(s_[i_])) {
        ++i_;
        return error("invalid number");
      }
      // An exponent past 32 bits is out of range as soon as it is met, unless
      // the number is zero or tiny.
      std::int64_t exp = 0;
      for (; i_ < n_ && digit(s_[i_]); ++i_) {
        // Past the limit exp stops growing, so it cannot overflow, but the digits are still
        // consumed: 0e99999999999 and 1e-99999999999 go on to to_double. 1e99999999999 fails just
        // past its tenth exponent digit, at column 12.
        if (exp > INT32_MAX) continue;
        exp = exp * 10 + (s_[i_] - '0');
        if (exp > INT32_MAX && !negative_exp && nonzero_digits(start, i_)) {
          ++i_;
          return error("number out of range");
        }
      }
      is_float = true;
    }
    out.text = std::string_view(s_ + start, i_ - start);
    if (!is_float) {
      if (positive) {
        out.type = Type::u64;
        out.u64 = sig;
        return true;
      }
      // The subtraction is done unsigned, where wrapping is defined. A sig of exactly 2^63 gives
      // the smallest int64, which could not be had by negating a signed value.
      if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
        out.type = Type::i64;
        out.i64 = static_cast<std::int64_t>(0 - sig);
        return true;
      }
      // -0 and integers below the signed range read as floating numbers.
    }
    out.type = Type::f64;
    return to_double(out);
  }

  // Whether the significand of the number token at [start, end) is not zero.
  bool nonzero_digits(std::size_t start, std::size_t end) const {
    for (std::size_t k = start; k < end && s_[k] != 'e' && s_[k] != 'E'; ++k) {
      if (s_[k] >= '1' && s_[k] <= '9') return true;
    }
    return false;
  }

  bool to_double(Node& out) {
    const char* b = out.text.data();
    const char* e = b + out.text.size();
    double d = 0;
    auto r = std::from_chars(b, e, d);
    // from_chars reports too large and too small alike, so strtod reads the token again to tell
    // them apart: 1e400 gives infinity and fails, 1e-400 gives 0. The copy supplies the
    // terminating null that strtod needs.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow fails; underflow is a zero (or the nearest subnormal).
      std::string token(out.text);
      d = std::strtod(token.c_str(), nullptr);
      if (std::isinf(d)) return error("number out of range");
    } else if (r.ec != std::errc() || r.ptr != e) {
      return error("invalid number");
    }
    out.f64 = d;
    return true;
  }

  // Entered just past the opening quote. A string without escapes comes out as a view into the
  // source and copies nothing. From the first escape on, its text is gathered in the arena run by
  // run, with `start` marking the first source byte not yet copied.
  bool string(std::string_view& out) {
    std::size_t start = i_;
    bool copied = false;
    bool bad_utf8 = false;
    std::size_t arena_begin = 0;
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time: a signed compare below 0x20 also catches
      // every byte from 0x80 up.
      while (i_ + 16 <= n_) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i_));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                    _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        // The lowest set bit of the mask is the first stopping byte of the sixteen, so i_ lands
        // right on it.
        if (int mask = _mm_movemask_epi8(stop)) {
          i_ += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
          break;
        }
        i_ += 16;
      }
#endif
      while (i_ + 8 <= n_) {
        std::uint64_t w;
        std::memcpy(&w, s_ + i_, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        std::uint64_t quote = w ^ (ones * '"');
        std::uint64_t slash = w ^ (ones * '\\');
        // Sets the top bit of a byte that is below 0x20, a quote, a backslash, or 0x80 and up. A
        // borrow can also flag a more significant byte next to a real stop. That does no harm,
        // because only the presence of a hit is used and the byte loop below finds the exact
        // place.
        std::uint64_t hit = ((w - ones * 0x20) | ((quote - ones) & ~quote) |
                             ((slash - ones) & ~slash) | w) &
                            high;
        if (hit) break;
        i_ += 8;
      }
      while (i_ < n_ && !kStringStop[u[i_]]) ++i_;
      if (i_ == n_) return error("EOF while parsing a string");
      unsigned char c = u[i_];
      if (c == '"') {
        if (copied) {
          st_.arena.append(s_ + start, i_ - start);
          out = std::string_view(st_.arena.data() + arena_begin, st_.arena.size() - arena_begin);
        } else {
          out = std::string_view(s_ + start, i_ - start);
        }
        ++i_;
        if (bad_utf8) return error("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        if (!copied) {
          copied = true;
          if (st_.arena.capacity() < n_) st_.arena.reserve(n_);
          arena_begin = st_.arena.size();
        }
        st_.arena.append(s_ + start, i_ - start);
        ++i_;
        if (!escape()) return false;
        start = i_;
        continue;
      }
      if (c >= 0x80) {
        std::size_t len = utf8_sequence(u + i_, n_ - i_);
        if (len == 0) {
          // Noted but not reported yet: the scan goes on a byte at a time to the closing quote,
          // and the error points past that. A bad escape, a control character or the end of the
          // text met on the way is reported instead.
          bad_utf8 = true;
          len = 1;
        }
        i_ += len;
        continue;
      }
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool hex4(std::uint32_t& v) {
    // Fewer than four bytes left counts as the end of the text, even if one of them is no hex
    // digit.
    if (i_ + 4 > n_) {
      i_ = n_;
      return error("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(s_[i_]));
      ++i_;
      if (h < 0) return error("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // Entered just past the backslash; appends the decoded character to the arena, where string()
  // has already put the text before it.
  bool escape() {
    if (i_ == n_) return error("EOF while parsing a string");
    std::string& a = st_.arena;
    switch (s_[i_++]) {
      case '"': a += '"'; return true;
      case '\\': a += '\\'; return true;
      case '/': a += '/'; return true;
      case 'b': a += '\b'; return true;
      case 'f': a += '\f'; return true;
      case 'n': a += '\n'; return true;
      case 'r': a += '\r'; return true;
      case 't': a += '\t'; return true;
      case 'u': break;
      default: return error("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // Under the lenient option both halves go to surrogate(), so the refusals below apply to
    // strict reading alone.
    if (replace_lone_ && cp >= 0xD800 && cp <= 0xDFFF) return surrogate(cp);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (i_ == n_) return error("EOF while parsing a string");
        if (s_[i_] != want) return peek_error("unexpected end of hex escape");
        ++i_;
      }
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
      cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    }
    text::append_utf8(a, static_cast<char32_t>(cp));
    return true;
  }

  // A surrogate escape read leniently: with its low half after it, the pair's
  // character; alone, U+FFFD.
  bool surrogate(std::uint32_t cp) {
    std::string& a = st_.arena;
    // Only a high half can open a pair. Asking for six more bytes keeps hex4 from meeting the end
    // of the text; a shorter tail is left for string() to read next. Bad digits in a full-length
    // second escape still fail the text.
    const bool pair_follows = cp <= 0xDBFF && i_ + 6 <= n_ && s_[i_] == '\\' && s_[i_ + 1] == 'u';
    if (pair_follows) {
      const std::size_t at = i_;
      i_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(a, static_cast<char32_t>((((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000));
        return true;
      }
      i_ = at;  // the next escape reads as its own
    }
    text::append_utf8(a, U'\uFFFD');
    return true;
  }

  // The container that opens at the top level of an envelope text.
  [[nodiscard]] bool envelope_level() const { return rule_ && remaining_ == depth_ - 1; }

  // The level that brings remaining_ to 0 is refused at its opening bracket, so a depth of 128
  // admits 127 nested containers and fails the next. close() gives the level back.
  bool enter() {
    if (--remaining_ == 0) return peek_error("recursion limit exceeded");
    ++i_;
    return true;
  }

  // Moves the children above `mark` from the stack to the end of `nodes`, where first and count
  // can name them. Inner containers close earlier, so their children are already in place, and
  // moving a container's node leaves its indices true.
  void close(Node& out, Type type, std::size_t mark) {
    out.type = type;
    out.kids.first = static_cast<std::uint32_t>(st_.nodes.size());
    out.kids.count = static_cast<std::uint32_t>(stack_.size() - mark);
    st_.nodes.insert(st_.nodes.end(), std::make_move_iterator(stack_.begin() + mark),
                     std::make_move_iterator(stack_.end()));
    stack_.resize(mark);
    ++remaining_;
  }

  // A missing tag is reported once the container is closed.
  bool missing_tag(char closer) {
    skip_ws();
    // Taking the bracket first puts the error past it: `{}` fails at column 2.
    if (i_ < n_ && s_[i_] == closer) ++i_;
    return error(missing_field(rule_->key));
  }

  bool array(Node& out) {
    if (!enter()) return false;
    bool top = envelope_level();
    std::size_t mark = stack_.size();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ == n_) return peek_error("EOF while parsing a list");
      char c = s_[i_];
      if (c == ']') {
        if (top && first) return missing_tag(']');
        ++i_;
        break;
      }
      if (!first) {
        if (c != ',') return peek_error("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (i_ < n_ && s_[i_] == ']') return peek_error("trailing comma");
      }
      Node child;
      // In an envelope's array form the first element is the tag, and the later ones read as
      // ordinary values.
      if (top && first) {
        if (!tag_value(child)) return false;
        // The place among this container's children. The index in `nodes` is known only once
        // close() has set kids.first, to which this is added.
        tag_slot_ = stack_.size() - mark;
      } else if (!value(child)) {
        return false;
      }
      stack_.push_back(child);
    }
    close(out, Type::array, mark);
    if (top) st_.tag = out.kids.first + tag_slot_;
    return true;
  }

  bool object(Node& out) {
    if (!enter()) return false;
    bool top = envelope_level();
    bool tag_seen = false;
    std::size_t mark = stack_.size();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ == n_) return peek_error("EOF while parsing an object");
      char c = s_[i_];
      if (c == '}') {
        if (top && !tag_seen) return missing_tag('}');
        ++i_;
        break;
      }
      if (!first) {
        if (c != ',') return peek_error("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (i_ == n_) return peek_error("EOF while parsing a value");
        c = s_[i_];
        if (c == '}') return peek_error("trailing comma");
      }
      if (c != '"') return peek_error("key must be a string");
      ++i_;
      std::string_view key;
      if (!string(key)) return false;
      // The key is compared as decoded, so a tag key spelled with escapes counts too.
      bool is_tag = top && key == rule_->key;
      // A second tag fails before its value is read. Other repeated keys are let through and only
      // noted in repeated_keys.
      if (is_tag && tag_seen) {
        skip_ws();
        return error(duplicate_field(rule_->key));
      }
      skip_ws();
      if (i_ == n_) return peek_error("EOF while parsing an object");
      if (s_[i_] != ':') return peek_error("expected `:`");
      ++i_;
      Node child;
      if (is_tag) {
        if (!tag_value(child)) return false;
        tag_seen = true;
        tag_slot_ = stack_.size() - mark;
      } else if (!value(child)) {
        return false;
      }
      child.key = key;
      stack_.push_back(child);
    }
    // Has to run before close(), which takes the members off the stack.
    out.repeated_keys = repeats_key(stack_.data() + mark, stack_.size() - mark);
    close(out, Type::object, mark);
    if (top) st_.tag = out.kids.first + tag_slot_;
    return true;
  }

  // The tag must be a string naming a variant (or, where the rule allows it,
  // a variant's index); anything else fails where reading stopped: after the
  // tag, or before a container in its place.
  bool tag_value(Node& out) {
    skip_ws();
    if (i_ == n_) return peek_error("EOF while parsing a value");
    mark(out);
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      out.type = Type::string;
      if (!string(out.text)) return false;
      if (auto unknown = rule_->check(out.text)) return error(std::move(*unknown));
      return true;
    }
    std::string found;
    if (c == '[') {
      found = "sequence";
    } else if (c == '{') {
      found = "map";
    } else if (c == 'n' || c == 't' || c == 'f' || c == '-' || digit(c)) {
      if (!value(out)) return false;
      // With indices at 3, a tag of 2 passes and 3 fails as an invalid value. With indices at 0 no
      // number is taken, and the tag fails by its type.
      if (rule_->indices > 0 && out.type == Type::u64) {
        if (out.u64 < rule_->indices) return true;
        return error(invalid_value(describe_node(out),
                                   "variant index 0 <= i < " + std::to_string(rule_->indices)));
      }
      found = describe_node(out);
    } else {
      return peek_error("expected value");
    }
    return error(invalid_type(found, "variant identifier"));
  }

  // The node may not be in `nodes` yet, so its own address stands in for the array's base. Its
  // children cannot be reached through such a view.
  static std::string describe_node(const Node& n) { return describe(View(&n, &n)); }

  Document::Storage& st_;
  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  int depth_;
  int remaining_;
  bool replace_lone_;
  const TagRule* rule_;
  std::size_t tag_slot_ = 0;
  std::vector<Node>& stack_ = st_.stack;
  std::optional<ReadError> err_;
};

// The storage is on the heap, so moving a Document leaves the views in its nodes valid, even those
// into a short string kept inside the string object. A moved-from Document has no storage and must
// be assigned before it is used again.
Document::Document() : st_(std::make_unique<Storage>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

View Document::root() const { return View(st_->nodes.data(), &st_->nodes[st_->root]); }

std::optional<View> Document::tag() const {
  if (st_->tag == kNone) return std::nullopt;
  return View(st_->nodes.data(), &st_->nodes[st_->tag]);
}

const std::string& Document::source() const { return st_->source; }

const std::optional<ReadError>& Document::trailing() const { return st_->trailing; }

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string that opens at `i`.
std::size_t past_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped byte, so that `\"` does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Past the value that starts at `i` of a text that read whole.
std::size_t past_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return past_string(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !is_json_space(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
    return i;
  }
  // Both kinds of bracket share one counter, which is enough for a text already known to be well
  // formed. Strings are skipped whole, so brackets inside them do not count.
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = past_string(s, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
  return s.size();
}

}  // namespace

// Works the stopping place out again from the source and the node's offset. In {"a": 1} the 1 is
// at offset 6: Stop::value gives column 7, Stop::key 4, at the colon, and Stop::enclosing 8, past
// the brace.
std::string Document::position(const Node& node, Stop stop) const {
  const std::string_view s = st_->source;
  std::size_t at = std::min<std::size_t>(node.offset, s.size());
  const bool container = node.type == Type::object || node.type == Type::array;
  switch (stop) {
    case Stop::value:
      if (!container) at = past_value(s, at);
      break;
    case Stop::key:
      // Back over the white space before the value to the colon.
      while (at > 0 && is_json_space(s[at - 1])) --at;
      if (at > 0 && s[at - 1] == ':') --at;
      break;
    case Stop::close: at = past_value(s, at); break;
    case Stop::enclosing: {
      std::size_t before = at;
      while (before > 0 && is_json_space(s[before - 1])) --before;
      if (before == 0) return "";  // the root: nothing encloses it
      const bool member = s[before - 1] == ':';
      at = past_value(s, at);
      while (at < s.size() && is_json_space(s[at])) ++at;
      if (at == s.size()) break;
      // A closing bracket is taken; a comma only by an array's reader,
      // with the white space after it.
      if (s[at] != ',') {
        ++at;
      } else if (!member) {
        // In [1, 2] the enclosing stop for the 1 is column 4, at the 2. After a member's value the
        // position stays at the comma.
        ++at;
        while (at < s.size() && is_json_space(s[at])) ++at;
      }
      break;
    }
  }
  std::uint32_t line = 1;
  std::size_t start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (s[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(at - start);
}

// The options reach the Parser through the thread's current_options, set for this one call.
// Putting the outer ones back keeps later reads on the thread from taking them over.
std::expected<Document, ReadError> parse_with(std::string text, const TagRule* tag, ReadOptions options) {
  const ReadOptions outer = std::exchange(current_options, options);
  auto doc = Document::parse(std::move(text), tag);
  current_options = outer;
  return doc;
}

std::expected<Document, ReadError> Document::parse(std::string text, const TagRule* tag) {
  Document doc;
  // Must come before the Parser is built, which takes the pointer and length of the source once
  // and keeps them.
  doc.st_->source = std::move(text);
  {
    Parser parser(*doc.st_, tag);
    if (auto err = parser.run()) return std::unexpected(std::move(*err));
  }
  doc.st_->stack = {};  // only a document read again keeps its room
  return doc;
}

namespace {

// Lays a value's nodes out as the reader does: a container's children side
// by side, each one's own children after them.
class ValueLayout {
 public:
  ValueLayout(Document::Storage& st, bool by_key) : st_(st), by_key_(by_key) {}

  // count() must allow for at least as much as keep() will append, or the arena would move under
  // earlier views. The root takes index 0, where Storage::root already points, unlike in the
  // Parser, where it comes last.
  std::optional<ReadError> run(const boost::json::value& root) {
    std::size_t room = 0;
    count(root, room);
    st_.arena.reserve(room);  // views point into it: it never moves
    st_.nodes.emplace_back();
    return fill(root, 0, kDepth);
  }

 private:
  static constexpr int kDepth = 128;

  static void count(const boost::json::value& v, std::size_t& room) {
    if (v.is_string()) {
      room += v.get_string().size();
    } else if (v.is_number()) {
      room += 32;
    } else if (v.is_array()) {
      for (const auto& e : v.get_array()) count(e, room);
    } else if (v.is_object()) {
      for (const auto& m : v.get_object()) {
        room += m.key().size();
        count(m.value(), room);
      }
    }
  }

  std::string_view keep(std::string_view text) {
    const std::size_t at = st_.arena.size();
    st_.arena.append(text);
    return std::string_view(st_.arena.data() + at, text.size());
  }

  std::optional<ReadError> text_of(std::string_view text, std::string_view& out) {
    // The error has no index, since there is no text to point into, and message() then leaves the
    // position off.
    if (!text::is_valid_utf8(text)) return ReadError{"invalid unicode code point", std::nullopt};
    out = keep(text);
    return std::nullopt;
  }

  // Fills the slot at `at`, which the parent has appended with its key. The node is built in a
  // local and stored by index at the end, because appending children can move `nodes` and leave a
  // reference dangling.
  std::optional<ReadError> fill(const boost::json::value& v, std::size_t at, int depth) {
    Node node;
    node.key = st_.nodes[at].key;
    switch (v.kind()) {
      case boost::json::kind::null: break;
      case boost::json::kind::bool_:
        node.type = Type::boolean;
        node.boolean = v.get_bool();
        break;
      case boost::json::kind::int64:
        // A non-negative integer becomes u64 whichever way the tree stores it, as the Parser does
        // for a number without a minus.
        if (v.get_int64() >= 0) {
          node.type = Type::u64;
          node.u64 = static_cast<std::uint64_t>(v.get_int64());
        } else {
          node.type = Type::i64;
          node.i64 = v.get_int64();
        }
        node.text = keep(std::to_string(v.get_int64()));
        break;
      case boost::json::kind::uint64:
        node.type = Type::u64;
        node.u64 = v.get_uint64();
        node.text = keep(std::to_string(v.get_uint64()));
        break;
      case boost::json::kind::double_: {
        // As the text writer puts it, so as a reader of the text reads it.
        if (by_key_ && !std::isfinite(v.get_double())) break;
        // A non-finite number gets here only when by_key_ is off, and then reads as 0; with
        // by_key_ on it has already been left as null.
        const double d = std::isfinite(v.get_double()) ? v.get_double() : 0.0;
        node.type = Type::f64;
        node.f64 = d;
        node.text = keep(format_f64(d));
        break;
      }
      case boost::json::kind::string:
        node.type = Type::string;
        if (auto err = text_of(v.get_string(), node.text)) return err;
        break;
      case boost::json::kind::array:
      case boost::json::kind::object: {
        // Refuses the 128th nested container, empty or not, which is where the Parser's default
        // depth fails too.
        if (depth == 1) return ReadError{"recursion limit exceeded", std::nullopt};
        const bool object = v.is_object();
        node.type = object ? Type::object : Type::array;
        const std::size_t first = st_.nodes.size();
        std::vector<const boost::json::value*> kids;
        if (object) {
          std::vector<const boost::json::key_value_pair*> members;
          for (const auto& m : v.get_object()) members.push_back(&m);
          if (by_key_) {
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->key() < b->key(); });
          }
          for (const auto* m : members) {
            Node child;
            if (auto err = text_of(m->key(), child.key)) return err;
            st_.nodes.push_back(child);
            kids.push_back(&m->value());
          }
        } else {
          for (const auto& e : v.get_array()) {
            st_.nodes.emplace_back();
            kids.push_back(&e);
          }
        }
        node.kids = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(kids.size())};
        // Runs only once all the children have their slots, so they stay side by side with their
        // own children behind them. For [1,[2,3]] the root is 0, the 1 and the inner array are 1
        // and 2, and the 2 and 3 are 3 and 4.
        for (std::size_t k = 0; k < kids.size(); ++k) {
          if (auto err = fill(*kids[k], first + k, depth - 1)) return err;
        }
        break;
      }
    }
    st_.nodes[at] = node;
    return std::nullopt;
  }

  Document::Storage& st_;
  bool by_key_;
};

}  // namespace

std::expected<Document, ReadError> Document::of(const boost::json::value& value, bool sorted) {
  Document doc;
  if (auto err = ValueLayout(*doc.st_, sorted).run(value)) return std::unexpected(std::move(*err));
  return doc;
}

std::optional<ReadError> Document::read(std::string_view text, const TagRule* tag) {
  Storage& st = *st_;
  // Overwriting the source ends the use of every view taken from the document's previous read.
  st.source.assign(text);
  st.arena.clear();
  st.nodes.clear();
  st.stack.clear();
  st.root = 0;
  st.tag = kNone;
  st.trailing.reset();
  Parser parser(st, tag);
  auto err = parser.run();
  if (err) {
    st.nodes.clear();
    st.nodes.emplace_back();  // a failed read leaves a null root behind
  }
  return err;
}

std::string ReadError::message() const {
  if (!index) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::optional<View> View::find(std::string_view k) const {
  if (!is_object()) return std::nullopt;
  // From the end: the last member with the key is the one that counts.
  for (std::size_t i = size(); i-- > 0;) {
    // With {"a":1,"a":2} a search for a gives the 2. The search is linear, so each lookup costs up
    // to the number of members.
    if (View m = (*this)[i]; m.key() == k) return m;
  }
  return std::nullopt;
}

}  // namespace velmoran::json
