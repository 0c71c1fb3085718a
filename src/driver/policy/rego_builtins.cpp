/*
 * Implements the functions and operators that policies apply to Values. A function reads its
 * arguments by position, checks their kinds and answers with an optional, where an empty one means
 * the call has no result; wrong kinds, bad patterns and refused ranges end that way instead of
 * throwing. kBuiltins ties names and argument counts to the functions, and find_builtin searches
 * it. The folds and set functions go through the same arithmetic that is offered to callers, so
 * they share its overflow and type rules.
 */
#include "driver/policy/rego_builtins.hpp"

#include <re2/re2.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "driver/policy/numbers.hpp"

namespace quv::policy::rego {

namespace {

using K = Value::Kind;
using Out = std::optional<Value>;

// ---- values ----

bool is(const Value& v, K kind) { return v.kind() == kind; }

// Copies the pairs out, so callers may sort or change them without touching the value. The
// callback of each returns true to stop early, so returning false here visits the whole object.
std::vector<std::pair<Value, Value>> members(const Value& v) {
  std::vector<std::pair<Value, Value>> out;
  v.each([&](const Value& key, const Value& item) {
    out.emplace_back(key, item);
    return false;
  });
  return out;
}

// Objects are left out on purpose: the functions that accept an array or a set do not accept an
// object in its place.
bool collection(const Value& v) { return is(v, K::array) || is(v, K::set); }

// Strings of an array or set, or none when any member is no string.
std::optional<std::vector<std::string_view>> strings_of(const Value& v) {
  // A lone string counts as a list of one. Callers that must have a real collection, such as
  // concat and glob_match, rule strings out themselves. The views point into v, so v has to
  // outlive the result.
  if (is(v, K::string)) return std::vector<std::string_view>{v.as_string()};
  if (!collection(v)) return std::nullopt;
  std::vector<std::string_view> out;
  // Here each returns true when the callback stopped it, which happens at the first member that is
  // no string.
  const bool bad = v.each([&](const Value&, const Value& item) {
    if (!is(item, K::string)) return true;
    out.push_back(item.as_string());
    return false;
  });
  if (bad) return std::nullopt;
  return out;
}

Value text(std::string s) { return Value::string(std::move(s)); }

// A double as an integer where it is one and fits, else as itself.
Out number_of(double d) {
  // Infinity and NaN give no result, so an overflowing product such as 1e308 * 10 is undefined
  // instead of infinite.
  if (!std::isfinite(d)) return std::nullopt;
  // The bound lies just under 2^53 (about 9.007e15), where a double still holds each whole number
  // exactly. So 1.5 + 1.5 comes back as the integer 3, while 2.5 stays a double.
  if (d == std::floor(d) && std::abs(d) < 9.0e15) return Value::integer(static_cast<std::int64_t>(d));
  return Value::number(d);
}

std::vector<char32_t> code_points_of(std::string_view s) {
  std::vector<char32_t> out;
  // The decoder advances i itself, which is why the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) out.push_back(velmoran::text::next_code_point(s, i));
  return out;
}

std::string utf8_of(std::span<const char32_t> cps) {
  std::string out;
  for (char32_t cp : cps) velmoran::text::append_utf8(out, cp);
  return out;
}

// Integral numbers as int64, for the functions that take whole numbers.
std::optional<std::int64_t> whole(const Value& v) {
  if (!is(v, K::number)) return std::nullopt;
  if (v.is_integer()) return v.as_integer();
  const double d = v.as_double();
  // 3.0 gives 3 and 3.5 gives nothing. The limit stays below 2^63 (about 9.22e18), since
  // converting a larger double to int64 is undefined behaviour. NaN differs from its own floor and
  // is refused too.
  if (d != std::floor(d) || std::abs(d) > 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// ---- JSON ----

std::optional<boost::json::value> to_json(const Value& v) {
  // JSON has no sets, so a set is written as an array. One member that cannot be converted makes
  // the whole value fail, not just that member.
  switch (v.kind()) {
    case K::null: return boost::json::value(nullptr);
    case K::boolean: return boost::json::value(v.as_bool());
    case K::number:
      if (v.is_integer()) return boost::json::value(v.as_integer());
      return boost::json::value(v.as_double());
    case K::string: return boost::json::value(v.as_string());
    case K::array:
    case K::set: {
      boost::json::array out;
      for (const Value& item : elements(v)) {
        auto j = to_json(item);
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
      }
      return boost::json::value(std::move(out));
    }
    case K::object: {
      auto sorted = members(v);
      // Sorting makes the text independent of the order in which the object hands out its members.
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      boost::json::object out;
      for (const auto& [key, item] : sorted) {
        // Rego objects may have keys of any kind, JSON only strings. The number key in {1: "a"}
        // therefore makes the conversion fail.
        if (!is(key, K::string)) return std::nullopt;
        auto j = to_json(item);
        if (!j) return std::nullopt;
        out.emplace(key.as_string(), std::move(*j));
      }
      return boost::json::value(std::move(out));
    }
  }
  return std::nullopt;
}

// A value that owns everything in it: the parsed text does not outlive it.
Value owned(const boost::json::value& j) {
  // Containers are rebuilt and strings copied, level by level. Only null, booleans and numbers
  // reach the last line, and those carry nothing that points into j.
  if (j.is_array()) {
    std::vector<Value> items;
    for (const auto& item : j.get_array()) items.push_back(owned(item));
    return Value::array(std::move(items));
  }
  if (j.is_object()) {
    std::vector<std::pair<Value, Value>> out;
    for (const auto& m : j.get_object()) out.emplace_back(text(std::string(m.key())), owned(m.value()));
    return Value::object(std::move(out));
  }
  if (j.is_string()) return text(std::string(j.get_string()));
  return Value::json(j);
}

Out parse_json(std::string_view s) {
  // The document is local and dies on return, so its content has to pass through owned before it
  // leaves.
  auto doc = velmoran::json::Document::parse(std::string(s));
  if (!doc) return std::nullopt;
  return owned(velmoran::json::to_value(doc->root()));
}

// ---- regular expressions ----

std::unique_ptr<re2::RE2> regex(std::string_view pattern) {
  re2::RE2::Options options;
  // Patterns come from policies and may be wrong. The caller learns of that from the null result,
  // so RE2 need not write to the log as well.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

std::size_t after_code_point(std::string_view s, std::size_t i) {
  // At the end of the text this steps past it, which is what ends the loop in matches after an
  // empty match there.
  if (i >= s.size()) return i + 1;
  velmoran::text::next_code_point(s, i);
  return i;
}

// Every match as offsets and groups, at most `limit` (all when negative); an
// empty match right after the one before does not count.
std::vector<std::vector<re2::StringPiece>> matches(const re2::RE2& re, std::string_view s, std::int64_t limit) {
  // With a* on "baac" the loop records an empty match at 0, then "aa" from 1 to 3. The empty match
  // at 3 touches the end of "aa" and is skipped, and a last empty one is found at 4. The result is
  // "", "aa", "".
  std::vector<std::vector<re2::StringPiece>> out;
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups));
  const re2::StringPiece whole(s.data(), s.size());
  std::size_t pos = 0;
  // No match can end at -1, so an empty match at the very start is still counted.
  std::ptrdiff_t previous_end = -1;
  while (pos <= s.size() && (limit < 0 || static_cast<std::int64_t>(out.size()) < limit)) {
    // The whole text is passed along with a position, not a cut-off tail, so that ^ and \b see
    // what really precedes the position. With ^a on "aa" only the first letter matches.
    if (!re.Match(whole, pos, s.size(), re2::RE2::UNANCHORED, found.data(), groups)) break;
    const std::ptrdiff_t start = found[0].data() - s.data();
    const std::ptrdiff_t end = start + static_cast<std::ptrdiff_t>(found[0].size());
    if (start == end && start == previous_end) {
      // The position must move by a whole character. Staying put would loop forever, and moving
      // one byte could land inside a multi-byte character.
      pos = after_code_point(s, static_cast<std::size_t>(start));
      continue;
    }
    out.push_back(found);
    previous_end = end;
    pos = start == end ? after_code_point(s, static_cast<std::size_t>(end)) : static_cast<std::size_t>(end);
  }
  return out;
}

// A group that took no part in the match has a null pointer and reads as empty text.
std::string piece(const re2::StringPiece& p) { return p.data() ? std::string(p.data(), p.size()) : std::string(); }

// "$1" and "${name}" in a replacement become the groups they name.
std::string expand(std::string_view rewrite, const re2::RE2& re, const std::vector<re2::StringPiece>& groups) {
  std::string out;
  for (std::size_t i = 0; i < rewrite.size(); ++i) {
    // A dollar sign at the very end has nothing to name and is copied.
    if (rewrite[i] != '$' || i + 1 == rewrite.size()) {
      out += rewrite[i];
      continue;
    }
    // "$$" writes one dollar sign and uses up both characters.
    if (rewrite[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string name;
    std::size_t j = i + 1;
    if (rewrite[j] == '{') {
      const std::size_t close = rewrite.find('}', j);
      // Without a closing brace only the dollar sign is copied here. The brace and what follows go
      // through the loop as ordinary text.
      if (close == std::string_view::npos) {
        out += rewrite[i];
        continue;
      }
      name = rewrite.substr(j + 1, close - j - 1);
      j = close + 1;
    } else {
      // An unbraced name runs as far as it can: "$1x" asks for a group called 1x, not group 1
      // followed by x. Writing "${1}x" separates the two.
      while (j < rewrite.size() && (std::isalnum(static_cast<unsigned char>(rewrite[j])) || rewrite[j] == '_')) {
        name += rewrite[j++];
      }
    }
    if (name.empty()) {
      out += rewrite[i];
      continue;
    }
    int index = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      // Five digits are ample for a group number, and the cap keeps std::stoi from throwing on a
      // huge one.
      index = name.size() < 6 ? std::stoi(name) : -1;
    } else if (auto named = re.NamedCapturingGroups().find(name); named != re.NamedCapturingGroups().end()) {
      index = named->second;
    }
    // An unknown name or a number beyond the last group adds nothing, and the reference itself
    // disappears from the output.
    if (index >= 0 && static_cast<std::size_t>(index) < groups.size()) out += piece(groups[static_cast<std::size_t>(index)]);
    // The loop adds one to i, so it is left on the last character of the reference.
    i = j - 1;
  }
  return out;
}

// ---- globs ----

void quote_into(std::string& out, char32_t cp) {
  // Quoting happens per character, so whatever a glob or a separator contains is taken literally
  // by RE2.
  std::string ch;
  velmoran::text::append_utf8(ch, cp);
  out += re2::RE2::QuoteMeta(ch);
}

// A glob as an anchored expression: `*` any run within a part, `**` any
// run, `?` one character within a part, `[…]` and `[!…]` one of or none of,
// `{a,b}` either, `\` the next character as it is. Matched by RE2, so in
// time linear in the text.
std::optional<std::string> glob_expression(std::string_view glob, const std::vector<std::string_view>& separators) {
  // The expression for one character within a part. Each character of each separator goes into one
  // negated class, so a separator of several characters blocks * at any of them. Without
  // separators nothing blocks it, newlines included.
  std::string not_separator;
  if (separators.empty()) {
    not_separator = "(?s:.)";
  } else {
    not_separator = "[^";
    for (auto sep : separators) {
      for (char32_t cp : code_points_of(sep)) quote_into(not_separator, cp);
    }
    not_separator += "]";
  }
  const auto cps = code_points_of(glob);
  // With "." as separator, a*{b,c} becomes ^(?s:a[^\.]*(?:b|c))$. That matches "axxb" but not
  // "a.b".
  std::string out = "^(?s:";
  int alternatives = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == '\\') {
      // A backslash with nothing after it makes the glob invalid.
      if (++i == cps.size()) return std::nullopt;
      quote_into(out, cps[i]);
    } else if (c == '*') {
      // The pair has to be looked for before the single star, or ** would be read as two stars
      // that both stop at separators.
      if (i + 1 < cps.size() && cps[i + 1] == '*') {
        out += "(?s:.)*";
        ++i;
      } else {
        out += not_separator + "*";
      }
    } else if (c == '?') {
      out += not_separator;
    } else if (c == '[') {
      std::size_t j = i + 1;
      std::string cls = "[";
      if (j < cps.size() && cps[j] == '!') {
        cls += '^';
        ++j;
      }
      bool closed = false;
      for (; j < cps.size(); ++j) {
        if (cps[j] == ']') {
          closed = true;
          break;
        }
        // A dash is a range only between two members, as in [a-z]. First, as in [-a], or last, as
        // in [a-], it falls through and is quoted as itself.
        if (cps[j] == '-' && cls.size() > 1 && cls.back() != '^' && j + 1 < cps.size() && cps[j + 1] != ']') {
          cls += '-';
          continue;
        }
        quote_into(cls, cps[j]);
      }
      // An unclosed or empty class is refused here, before it can spill over into the rest of the
      // expression.
      if (!closed || cls == "[" || cls == "[^") return std::nullopt;
      out += cls + "]";
      // Leaves i on the closing bracket, which the loop then passes.
      i = j;
    } else if (c == '{') {
      // The counter allows braces to nest. Commas and closing braces have their special meaning
      // only while it is above zero; elsewhere they are plain characters.
      out += "(?:";
      ++alternatives;
    } else if (c == '}' && alternatives > 0) {
      out += ")";
      --alternatives;
    } else if (c == ',' && alternatives > 0) {
      out += "|";
    } else {
      quote_into(out, c);
    }
  }
  if (alternatives != 0) return std::nullopt;
  return out + ")$";
}

// ---- formatting ----

std::string number_text(const Value& v) {
  // Integers are printed from their int64, so large ones do not lose digits by a detour through
  // double.
  return v.is_integer() ? std::to_string(v.as_integer()) : plain_decimal(v.as_double());
}

std::string plain_text(const Value& v) {
  switch (v.kind()) {
    case K::string: return std::string(v.as_string());
    case K::number: return number_text(v);
    case K::boolean: return v.as_bool() ? "true" : "false";
    case K::null: return "null";
    // The limit is lifted so that a formatted collection is written out in full.
    default: return render(v, std::numeric_limits<std::size_t>::max());
  }
}

std::string printf_double(const char* spec, double d) {
  // The longest case fits: 1e308 with %f has 309 digits, and the precision is capped at 100 by
  // format. Should a text be longer, snprintf returns the length it wanted, so the count is
  // clamped to what the buffer holds.
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, spec, d);
  return n < 0 ? std::string() : std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string hex_of(std::int64_t n, bool upper) {
  if (n == 0) return "0";
  const bool negative = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose positive counterpart
  // does not fit. For example, -255 gives 255, then "ff", then "-ff".
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  for (; u; u /= 16) out.insert(out.begin(), (upper ? "0123456789ABCDEF" : "0123456789abcdef")[u % 16]);
  return negative ? "-" + out : out;
}

// The verbs %v %s %d %f %e %g %q %x %X %t %% with flags, width and
// precision; an argument missing is "%!v(MISSING)".
std::string format(std::string_view spec, const std::vector<Value>& args) {
  std::string out;
  // Moves on only when a verb takes an argument. Arguments left over at the end are ignored.
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (spec[i] != '%') {
      out += spec[i];
      continue;
    }
    std::size_t j = i + 1;
    bool left = false, plus = false, zero = false;
    // Flags may come in any order and repeat. A space and # are accepted but change nothing.
    for (; j < spec.size() && std::string_view("-+# 0").find(spec[j]) != std::string_view::npos; ++j) {
      left = left || spec[j] == '-';
      plus = plus || spec[j] == '+';
      zero = zero || spec[j] == '0';
    }
    std::size_t width = 0;
    for (; j < spec.size() && std::isdigit(static_cast<unsigned char>(spec[j])); ++j) {
      // Clamping at each digit keeps the sum from overflowing and the padding bounded: "%99999d"
      // pads to 1000 characters.
      width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(spec[j] - '0'), 1000);
    }
    int precision = -1;
    if (j < spec.size() && spec[j] == '.') {
      // A dot without digits means precision zero, which differs from -1, the mark for none given.
      precision = 0;
      for (++j; j < spec.size() && std::isdigit(static_cast<unsigned char>(spec[j])); ++j) {
        precision = std::min(precision * 10 + (spec[j] - '0'), 100);
      }
    }
    if (j == spec.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = spec[j];
    i = j;
    // Handled before an argument is fetched, so a percent sign does not use one up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next_arg == args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& a = args[next_arg++];
    std::string piece_text;
    switch (verb) {
      case 'd':
        piece_text = is(a, K::number) ? number_text(a) : plain_text(a);
        if (plus && is(a, K::number) && a.as_double() >= 0) piece_text = "+" + piece_text;
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        if (is(a, K::number)) {
          // A fresh spec is built for snprintf from the sign, the precision and a fixed set of
          // verbs, so no policy text reaches it. The width is left out because padding is done
          // below for all verbs alike.
          std::string c = "%";
          if (plus) c += '+';
          if (precision >= 0) c += "." + std::to_string(precision);
          c += verb == 'F' ? 'f' : verb;
          piece_text = printf_double(c.c_str(), a.as_double());
        } else {
          piece_text = plain_text(a);
        }
        break;
      case 'q':
        piece_text = is(a, K::string) ? velmoran::json::serialize(boost::json::value(a.as_string())) : plain_text(a);
        break;
      case 'x':
      case 'X':
        // Whole numbers print in base 16, so 255 gives "ff". Strings print the hex of their bytes,
        // and anything else falls back to its plain text.
        if (auto n = whole(a)) {
          piece_text = hex_of(*n, verb == 'X');
        } else if (is(a, K::string)) {
          piece_text = velmoran::digest::hex(a.as_string());
          if (verb == 'X') std::transform(piece_text.begin(), piece_text.end(), piece_text.begin(), ::toupper);
        } else {
          piece_text = plain_text(a);
        }
        break;
      default:
        piece_text = plain_text(a);
        if (verb == 's' && precision >= 0) {
          // The precision counts characters, not bytes: "%.2s" of "héllo" gives "hé".
          auto cps = code_points_of(piece_text);
          if (cps.size() > static_cast<std::size_t>(precision)) {
            piece_text = utf8_of(std::span(cps).first(static_cast<std::size_t>(precision)));
          }
        }
        break;
    }
    // Measured in code points, so text with accents gets the same padding as plain text.
    const std::size_t length = velmoran::text::code_points(piece_text);
    if (length < width) {
      const std::size_t pad = width - length;
      // The left flag wins over zero, since zeros added on the right would change the number.
      if (left) {
        piece_text.append(pad, ' ');
      } else if (zero && is(a, K::number)) {
        // Zeros go after the sign: "%05d" of -42 needs two more characters and becomes "-0042".
        const std::size_t sign = !piece_text.empty() && (piece_text[0] == '-' || piece_text[0] == '+') ? 1 : 0;
        piece_text.insert(sign, pad, '0');
      } else {
        piece_text.insert(0, pad, ' ');
      }
    }
    out += piece_text;
  }
  return out;
}

// ---- the functions ----

using Args = BuiltinArgs;

// There is no bounds check here. A function may only read positions below the argument count given
// for it in kBuiltins.
const Value& at(Args a, std::size_t i) { return *a[i]; }
bool strings(Args a, std::initializer_list<std::size_t> which) {
  return std::all_of(which.begin(), which.end(), [&](std::size_t i) { return is(at(a, i), K::string); });
}
// Call this only after the argument is known to be a string. The view points into the argument.
std::string_view s(Args a, std::size_t i) { return at(a, i).as_string(); }

Out count(Args a) {
  const Value& v = at(a, 0);
  // Strings count characters, not bytes, so "é" counts as 1.
  if (is(v, K::string)) return Value::integer(static_cast<std::int64_t>(velmoran::text::code_points(v.as_string())));
  if (collection(v) || is(v, K::object)) return Value::integer(static_cast<std::int64_t>(v.size()));
  return std::nullopt;
}

Out starts_with(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  return Value::boolean(s(a, 0).starts_with(s(a, 1)));
}
Out ends_with(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  return Value::boolean(s(a, 0).ends_with(s(a, 1)));
}
Out contains(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  return Value::boolean(s(a, 0).find(s(a, 1)) != std::string_view::npos);
}

Out case_of(Args a, bool lower) {
  if (!strings(a, {0})) return std::nullopt;
  const std::string_view v = s(a, 0);
  // ASCII already in its case is its own answer, without a copy.
  if (std::all_of(v.begin(), v.end(), [&](char c) {
        return static_cast<unsigned char>(c) < 0x80 && !(lower ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z'));
      })) {
    return at(a, 0);
  }
  // Any byte outside ASCII sends the whole string here, because the other case of such a letter
  // may need other bytes.
  return text(lower ? velmoran::text::unicode_lower(v) : velmoran::text::unicode_upper(v));
}
Out lower(Args a) { return case_of(a, true); }
Out upper(Args a) { return case_of(a, false); }

Out concat(Args a) {
  // strings_of would accept a bare string as a list of one, so the second argument is checked to
  // be a collection first.
  if (!is(at(a, 0), K::string) || !collection(at(a, 1))) return std::nullopt;
  auto parts = strings_of(at(a, 1));
  if (!parts) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (i) out += s(a, 0);
    out += (*parts)[i];
  }
  return text(std::move(out));
}

Out format_int(Args a) {
  if (!is(at(a, 0), K::number)) return std::nullopt;
  auto base = whole(at(a, 1));
  if (!base || (*base != 2 && *base != 8 && *base != 10 && *base != 16)) return std::nullopt;
  // Rounds down, not towards zero: 7.9 is formatted as 7 and -1.5 as -2.
  const double d = std::floor(at(a, 0).as_double());
  if (std::abs(d) > 9.0e18) return std::nullopt;
  auto n = static_cast<std::int64_t>(d);
  const bool negative = n < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  // The body runs at least once, so zero gives "0" and not an empty string. For 10 in base 2 the
  // digits 0, 1, 0, 1 are each put in front, giving "1010".
  do {
    out.insert(out.begin(), "0123456789abcdef"[u % static_cast<std::uint64_t>(*base)]);
    u /= static_cast<std::uint64_t>(*base);
  } while (u);
  return text(negative ? "-" + out : out);
}

// Code point offsets of the needle in the haystack, each place it begins.
std::vector<std::int64_t> offsets_of(std::string_view haystack, std::string_view needle, bool first_only) {
  // The search moves one character at a time, so overlapping places count: "aa" in "aaaa" is found
  // at 0, 1 and 2. The offset i is in bytes and index in characters. An empty needle is found at
  // each character and once more at the end.
  std::vector<std::int64_t> out;
  std::int64_t index = 0;
  for (std::size_t i = 0; i <= haystack.size();) {
    if (haystack.substr(i).starts_with(needle)) {
      out.push_back(index);
      if (first_only) break;
    }
    if (i == haystack.size()) break;
    velmoran::text::next_code_point(haystack, i);
    ++index;
  }
  return out;
}

Out indexof(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  auto found = offsets_of(s(a, 0), s(a, 1), true);
  // The -1 for a missing needle is a result, unlike the empty answer for arguments of the wrong
  // kind.
  return Value::integer(found.empty() ? -1 : found[0]);
}
Out indexof_n(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  std::vector<Value> out;
  for (auto i : offsets_of(s(a, 0), s(a, 1), false)) out.push_back(Value::integer(i));
  return Value::array(std::move(out));
}

Out replace(Args a) {
  if (!strings(a, {0, 1, 2})) return std::nullopt;
  const std::string_view v = s(a, 0), old = s(a, 1), with = s(a, 2);
  std::string out;
  // An empty string is found at once without moving on, so the loop below would never end with it.
  // Replacing it in "ab" with "-" gives "-a-b-".
  if (old.empty()) {
    // Between every character, and at both ends.
    out += with;
    for (std::size_t i = 0; i < v.size();) {
      const std::size_t start = i;
      velmoran::text::next_code_point(v, i);
      out += v.substr(start, i - start);
      out += with;
    }
    return text(std::move(out));
  }
  std::size_t from = 0;
  for (std::size_t at_ = v.find(old); at_ != std::string_view::npos; at_ = v.find(old, from)) {
    out += v.substr(from, at_ - from);
    out += with;
    // The search goes on behind the text just replaced in v, so matches do not overlap and
    // inserted text is not searched again.
    from = at_ + old.size();
  }
  out += v.substr(from);
  return text(std::move(out));
}

Out split(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  const std::string_view v = s(a, 0), sep = s(a, 1);
  std::vector<Value> out;
  // An empty separator splits into characters. It needs its own branch because find would keep
  // returning the same place.
  if (sep.empty()) {
    for (char32_t cp : code_points_of(v)) out.push_back(text(utf8_of(std::span(&cp, 1))));
    return Value::array(std::move(out));
  }
  std::size_t from = 0;
  for (std::size_t at_ = v.find(sep); at_ != std::string_view::npos; at_ = v.find(sep, from)) {
    out.push_back(text(std::string(v.substr(from, at_ - from))));
    from = at_ + sep.size();
  }
  // The rest is added even when empty, so "a," gives "a" and "", and an empty input gives one
  // empty string.
  out.push_back(text(std::string(v.substr(from))));
  return Value::array(std::move(out));
}

Out sprintf_(Args a) {
  if (!is(at(a, 0), K::string) || !is(at(a, 1), K::array)) return std::nullopt;
  return text(format(s(a, 0), elements(at(a, 1))));
}

Out replace_n(Args a) {
  if (!is(at(a, 0), K::object) || !is(at(a, 1), K::string)) return std::nullopt;
  auto pairs = members(at(a, 0));
  // Fixes which replacement wins when several begin at the same place: the first in key order, not
  // the longest and not the first written.
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // All pairs are checked before any text is built, so a wrong pair fails the call even if it
  // would never have matched.
  for (const auto& [from, to] : pairs) {
    if (!is(from, K::string) || !is(to, K::string)) return std::nullopt;
  }
  const std::string_view v = s(a, 1);
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    const auto hit = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) {
      // An empty key would match everywhere and move nothing forward, so it is passed over.
      return !p.first.as_string().empty() && v.substr(i).starts_with(p.first.as_string());
    });
    if (hit == pairs.end()) {
      out += v[i++];
      continue;
    }
    out += hit->second.as_string();
    // Steps over the old text only. The inserted text is not looked at again, so one replacement
    // cannot feed another.
    i += hit->first.as_string().size();
  }
  return text(std::move(out));
}

Out reverse_string(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  auto cps = code_points_of(s(a, 0));
  std::reverse(cps.begin(), cps.end());
  return text(utf8_of(cps));
}

Out substring(Args a) {
  auto offset = whole(at(a, 1));
  auto length = whole(at(a, 2));
  if (!strings(a, {0}) || !offset || !length || *offset < 0) return std::nullopt;
  auto cps = code_points_of(s(a, 0));
  // An offset beyond the end is pulled back to the end and gives an empty string. A negative one
  // has already been refused.
  const auto start = static_cast<std::size_t>(std::min<std::int64_t>(*offset, static_cast<std::int64_t>(cps.size())));
  std::size_t end = cps.size();
  // A negative length means up to the end. The length is cut down before the addition, so a huge
  // one cannot wrap the sum. For "héllo" with offset 1 and length 3, start is 1 and end is 4,
  // giving "éll".
  if (*length >= 0) end = std::min(end, start + static_cast<std::size_t>(std::min<std::int64_t>(*length, 1LL << 40)));
  return text(utf8_of(std::span(cps).subspan(start, end - start)));
}

// Trims the characters of `cutset` from one side or both.
Out trim_chars(Args a, bool from_left, bool from_right) {
  if (!strings(a, {0, 1})) return std::nullopt;
  auto cps = code_points_of(s(a, 0));
  const auto cut = code_points_of(s(a, 1));
  auto in_cut = [&](char32_t c) { return std::find(cut.begin(), cut.end(), c) != cut.end(); };
  // Both scans stop where they meet, so a string made only of trimmed characters ends with begin
  // equal to end and gives "".
  std::size_t begin = 0, end = cps.size();
  while (from_left && begin < end && in_cut(cps[begin])) ++begin;
  while (from_right && end > begin && in_cut(cps[end - 1])) --end;
  return text(utf8_of(std::span(cps).subspan(begin, end - begin)));
}
Out trim(Args a) { return trim_chars(a, true, true); }
Out trim_left(Args a) { return trim_chars(a, true, false); }
Out trim_right(Args a) { return trim_chars(a, false, true); }
Out trim_prefix(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  const std::string_view v = s(a, 0);
  // Removes the prefix once: "aab" without "a" is "ab". A string that lacks it is returned as it
  // is.
  return v.starts_with(s(a, 1)) ? text(std::string(v.substr(s(a, 1).size()))) : at(a, 0);
}
Out trim_suffix(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  const std::string_view v = s(a, 0);
  return v.ends_with(s(a, 1)) ? text(std::string(v.substr(0, v.size() - s(a, 1).size()))) : at(a, 0);
}
Out trim_space(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  return text(std::string(velmoran::text::trim(s(a, 0))));
}

// Either argument may be a single string or a collection of them. One matching pair is enough, and
// an empty collection on either side gives false.
Out any_affix_match(Args a, bool prefix) {
  auto search = strings_of(at(a, 0));
  auto base = strings_of(at(a, 1));
  if (!search || !base) return std::nullopt;
  for (auto x : *search) {
    for (auto b : *base) {
      if (prefix ? x.starts_with(b) : x.ends_with(b)) return Value::boolean(true);
    }
  }
  return Value::boolean(false);
}
Out any_prefix_match(Args a) { return any_affix_match(a, true); }
Out any_suffix_match(Args a) { return any_affix_match(a, false); }

Out count_substrings(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  const std::string_view v = s(a, 0), sub = s(a, 1);
  // An empty string occurs before each character and at the end, so "ab" gives 3. Searching for it
  // below would not stop.
  if (sub.empty()) return Value::integer(static_cast<std::int64_t>(velmoran::text::code_points(v) + 1));
  std::int64_t n = 0;
  // Goes on behind each hit, so "aa" occurs twice in "aaaa", where indexof_n lists three places.
  for (std::size_t at_ = v.find(sub); at_ != std::string_view::npos; at_ = v.find(sub, at_ + sub.size())) ++n;
  return Value::integer(n);
}

Out regex_match(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  auto re = regex(s(a, 0));
  if (!re) return std::nullopt;
  return Value::boolean(re2::RE2::PartialMatch(re2::StringPiece(s(a, 1).data(), s(a, 1).size()), *re));
}
// Answers false for an argument that is no string, where the other functions here would give no
// result.
Out regex_is_valid(Args a) { return Value::boolean(is(at(a, 0), K::string) && regex(s(a, 0)) != nullptr); }

Out regex_split(Args a) {
  if (!strings(a, {0, 1})) return std::nullopt;
  auto re = regex(s(a, 0));
  if (!re) return std::nullopt;
  const std::string_view v = s(a, 1);
  std::vector<Value> out;
  // Returns early, because with begin and end both zero the check after the loop would add
  // nothing, and the answer should be one empty string.
  if (v.empty()) return Value::array({text("")});
  std::size_t begin = 0, end = 0;
  for (const auto& m : matches(*re, v, -1)) {
    end = static_cast<std::size_t>(m[0].data() - v.data());
    const std::size_t match_end = end + m[0].size();
    // An empty match at the very start separates nothing and adds no piece. With an empty pattern,
    // "abc" splits into "a", "b" and "c".
    if (match_end != 0) out.push_back(text(std::string(v.substr(begin, end - begin))));
    begin = match_end;
  }
  // Here end is where the last match began. If that is the end of the text, the match was empty
  // and nothing is left. A match on a final comma began before the end, so "a," still gets its
  // empty last piece.
  if (end != v.size()) out.push_back(text(std::string(v.substr(begin))));
  return Value::array(std::move(out));
}

Out regex_find_n(Args a) {
  auto n = whole(at(a, 2));
  if (!strings(a, {0, 1}) || !n) return std::nullopt;
  auto re = regex(s(a, 0));
  if (!re) return std::nullopt;
  std::vector<Value> out;
  // A negative n asks for all matches and zero for none.
  for (const auto& m : matches(*re, s(a, 1), *n)) out.push_back(text(piece(m[0])));
  return Value::array(std::move(out));
}

Out regex_submatches(Args a) {
  auto n = whole(at(a, 2));
  if (!strings(a, {0, 1}) || !n) return std::nullopt;
  auto re = regex(s(a, 0));
  if (!re) return std::nullopt;
  std::vector<Value> out;
  for (const auto& m : matches(*re, s(a, 1), *n)) {
    std::vector<Value> groups;
    // The first entry is the whole match, followed by its groups in order. A group that did not
    // take part is "", so positions stay fixed.
    for (const auto& g : m) groups.push_back(text(piece(g)));
    out.push_back(Value::array(std::move(groups)));
  }
  return Value::array(std::move(out));
}

Out regex_replace(Args a) {
  if (!strings(a, {0, 1, 2})) return std::nullopt;
  auto re = regex(s(a, 1));
  if (!re) return std::nullopt;
  const std::string_view v = s(a, 0);
  std::string out;
  std::size_t from = 0;
  // Matches come in order and do not overlap, so the output is the text between them with each
  // match replaced by its expansion.
  for (const auto& m : matches(*re, v, -1)) {
    const auto start = static_cast<std::size_t>(m[0].data() - v.data());
    out += v.substr(from, start - from);
    out += expand(s(a, 2), *re, m);
    from = start + m[0].size();
  }
  out += v.substr(from);
  return text(std::move(out));
}

Out glob_match(Args a) {
  if (!strings(a, {0, 2})) return std::nullopt;
  std::vector<std::string_view> separators;
  const Value& given = at(a, 1);
  if (!is(given, K::null)) {
    auto listed = strings_of(given);
    // strings_of takes a bare string as a list of one, so that form is refused here. Separators
    // must be a collection or null.
    if (!listed || is(given, K::string)) return std::nullopt;
    // Null leaves the list empty, and * then crosses everything. An empty collection means the
    // default separator instead: a*c matches "a.c" with null but not with [].
    separators = listed->empty() ? std::vector<std::string_view>{"."} : *listed;
  }
  auto expression = glob_expression(s(a, 0), separators);
  if (!expression) return std::nullopt;
  auto re = regex(*expression);
  if (!re) return std::nullopt;
  return Value::boolean(re2::RE2::FullMatch(re2::StringPiece(s(a, 2).data(), s(a, 2).size()), *re));
}

Out glob_quote_meta(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  std::string out;
  for (char c : s(a, 0)) {
    // Escapes the characters that glob_expression gives a meaning. The comma, the dash and ! need
    // no escape, as they are special only inside braces or brackets, which are escaped.
    if (std::string_view("*?\\[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return text(std::move(out));
}

// ---- numbers ----

Out abs_(Args a) {
  if (!is(at(a, 0), K::number)) return std::nullopt;
  const Value& v = at(a, 0);
  // The smallest int64 has no positive counterpart in int64, so it takes the way through double.
  if (v.is_integer() && v.as_integer() != std::numeric_limits<std::int64_t>::min()) {
    return Value::integer(std::abs(v.as_integer()));
  }
  return number_of(std::abs(v.as_double()));
}
Out rounded(Args a, double (*f)(double)) {
  if (!is(at(a, 0), K::number)) return std::nullopt;
  // Integers are returned untouched, which also spares large ones the loss of digits in a double.
  if (at(a, 0).is_integer()) return at(a, 0);
  return number_of(f(at(a, 0).as_double()));
}
Out ceil_(Args a) { return rounded(a, [](double d) { return std::ceil(d); }); }
Out floor_(Args a) { return rounded(a, [](double d) { return std::floor(d); }); }
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
Out round_(Args a) { return rounded(a, [](double d) { return std::round(d); }); }

// The most numbers a range makes, so no policy can fill the memory.
constexpr std::int64_t kMaxRange = 1'000'000;

Out range_of(std::int64_t from, std::int64_t to, std::int64_t step) {
  // The step is a size, not a direction, so it has to be positive for falling ranges as well.
  if (step <= 0) return std::nullopt;
  const std::int64_t span = from <= to ? to - from : from - to;
  // Both ends belong to the range. From 0 to 999999 makes exactly a million numbers and passes;
  // from 0 to 1000000 is refused. The check comes before anything is allocated.
  if (span / step >= kMaxRange) return std::nullopt;
  std::vector<Value> out;
  if (from <= to) {
    for (std::int64_t i = from; i <= to; i += step) out.push_back(Value::integer(i));
  } else {
    // A falling range counts down by the same step: from 10 to 0 by 4 gives 10, 6, 2.
    for (std::int64_t i = from; i >= to; i -= step) out.push_back(Value::integer(i));
  }
  return Value::array(std::move(out));
}
Out numbers_range(Args a) {
  auto from = whole(at(a, 0));
  auto to = whole(at(a, 1));
  if (!from || !to) return std::nullopt;
  return range_of(*from, *to, 1);
}
Out numbers_range_step(Args a) {
  auto from = whole(at(a, 0));
  auto to = whole(at(a, 1));
  auto step = whole(at(a, 2));
  if (!from || !to || !step) return std::nullopt;
  return range_of(*from, *to, *step);
}

Out to_number(Args a) {
  const Value& v = at(a, 0);
  switch (v.kind()) {
    case K::null: return Value::integer(0);
    case K::boolean: return Value::integer(v.as_bool() ? 1 : 0);
    case K::number: return v;
    case K::string: {
      // The JSON parser decides what a number looks like. Text that parses to another kind, such
      // as "true", gives no result.
      auto parsed = parse_json(v.as_string());
      if (!parsed || !is(*parsed, K::number)) return std::nullopt;
      return parsed;
    }
    default: return std::nullopt;
  }
}

Out fold_numbers(Args a, bool product) {
  if (!collection(at(a, 0))) return std::nullopt;
  // The starting value is also the answer for an empty collection: 0 for a sum, 1 for a product.
  Value total = Value::integer(product ? 1 : 0);
  for (const Value& item : elements(at(a, 0))) {
    auto next = arithmetic(product ? "*" : "+", total, item);
    // arithmetic refuses an item that is no number, and that ends the whole fold.
    if (!next) return std::nullopt;
    total = *next;
  }
  return total;
}
Out sum(Args a) { return fold_numbers(a, false); }
Out product(Args a) { return fold_numbers(a, true); }

Out extreme(Args a, bool largest) {
  if (!collection(at(a, 0))) return std::nullopt;
  auto items = elements(at(a, 0));
  // An empty collection has no largest or smallest member, and dereferencing the end iterator
  // would be undefined behaviour.
  if (items.empty()) return std::nullopt;
  return largest ? *std::max_element(items.begin(), items.end()) : *std::min_element(items.begin(), items.end());
}
Out max_(Args a) { return extreme(a, true); }
Out min_(Args a) { return extreme(a, false); }

Out sort(Args a) {
  if (!collection(at(a, 0))) return std::nullopt;
  auto items = elements(at(a, 0));
  std::sort(items.begin(), items.end());
  return Value::array(std::move(items));
}

Out truth(Args a, bool every) {
  const Value& v = at(a, 0);
  if (!collection(v)) return std::nullopt;
  const bool stopped = v.each([&](const Value&, const Value& item) {
    // A member that is not a boolean counts as not true. The visit stops at the first false for
    // every, or at the first true otherwise, so an empty collection gives true for all and false
    // for any.
    const bool yes = is(item, K::boolean) && item.as_bool();
    return every ? !yes : yes;
  });
  return Value::boolean(every ? !stopped : stopped);
}
Out any_(Args a) { return truth(a, false); }
Out all_(Args a) { return truth(a, true); }

// ---- arrays ----

Out array_concat(Args a) {
  if (!is(at(a, 0), K::array) || !is(at(a, 1), K::array)) return std::nullopt;
  auto items = elements(at(a, 0));
  for (auto& item : elements(at(a, 1))) items.push_back(std::move(item));
  return Value::array(std::move(items));
}
Out array_slice(Args a) {
  auto start = whole(at(a, 1));
  auto stop = whole(at(a, 2));
  if (!is(at(a, 0), K::array) || !start || !stop) return std::nullopt;
  auto items = elements(at(a, 0));
  const auto size = static_cast<std::int64_t>(items.size());
  // Both ends are clamped into the array, so positions outside it are no error: [1, 2, 3] from -1
  // to 2 gives [1, 2].
  const std::int64_t from = std::clamp<std::int64_t>(*start, 0, size);
  const std::int64_t to = std::clamp<std::int64_t>(*stop, 0, size);
  // Returns before the iterators are formed, since a start behind the stop would be an invalid
  // range.
  if (from >= to) return Value::array({});
  return Value::array(std::vector<Value>(items.begin() + from, items.begin() + to));
}
Out array_reverse(Args a) {
  if (!is(at(a, 0), K::array)) return std::nullopt;
  auto items = elements(at(a, 0));
  std::reverse(items.begin(), items.end());
  return Value::array(std::move(items));
}

// ---- objects ----

Out object_get(Args a) {
  if (!is(at(a, 0), K::object)) return std::nullopt;
  // Any other kind than an array is a single key. An array is taken as a path, so it cannot itself
  // be looked up as a key.
  if (!is(at(a, 1), K::array)) return at(a, 0).get(at(a, 1)).value_or(at(a, 2));
  std::optional<Value> here = at(a, 0);
  at(a, 1).each([&](const Value&, const Value& key) {
    // Follows the path one key at a time. In {"a": {"b": 1}} the path ["a", "b"] goes to {"b": 1}
    // and then to 1. An empty path gives the object itself.
    here = here->get(key);
    // Stops at the first missing key; the next step would otherwise read an empty optional. The
    // default is returned instead.
    return !here;
  });
  return here.value_or(at(a, 2));
}

Out object_keys(Args a) {
  if (!is(at(a, 0), K::object)) return std::nullopt;
  std::vector<Value> keys;
  for (auto& [key, _] : members(at(a, 0))) keys.push_back(key);
  return Value::set(std::move(keys));
}

// The keys an array, set or object names.
std::optional<std::vector<Value>> keys_named(const Value& v) {
  if (collection(v)) return elements(v);
  if (is(v, K::object)) {
    std::vector<Value> keys;
    for (auto& [key, _] : members(v)) keys.push_back(key);
    return keys;
  }
  return std::nullopt;
}

Out keep_keys(Args a, bool keep) {
  if (!is(at(a, 0), K::object)) return std::nullopt;
  auto keys = keys_named(at(a, 1));
  if (!keys) return std::nullopt;
  // The keys may come from an array in any order, and binary_search needs them sorted.
  std::sort(keys->begin(), keys->end());
  std::vector<std::pair<Value, Value>> out;
  for (auto& [key, item] : members(at(a, 0))) {
    // One comparison serves both functions: filter keeps the members that are found, remove those
    // that are not.
    if (std::binary_search(keys->begin(), keys->end(), key) == keep) out.emplace_back(key, item);
  }
  return Value::object(std::move(out));
}
Out object_filter(Args a) { return keep_keys(a, true); }
Out object_remove(Args a) { return keep_keys(a, false); }

// b over a; where both hold objects at a key, merged the same way.
Value merged(const Value& a, const Value& b) {
  // Where either side is no object there is nothing to merge and b wins, even if a held an object.
  if (!is(a, K::object) || !is(b, K::object)) return b;
  auto out = members(a);
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [key, item] : members(b)) {
    auto found = std::lower_bound(out.begin(), out.end(), key, [](const auto& m, const Value& k) { return m.first < k; });
    if (found != out.end() && found->first == key) {
      found->second = merged(found->second, item);
    } else {
      // Inserting at the found place keeps the list sorted, which the next lower_bound relies on.
      // Merging {"a": {"x": 1}} with {"a": {"y": 2}} keeps both x and y under a.
      out.insert(found, {key, item});
    }
  }
  return Value::object(std::move(out));
}
Out object_union(Args a) {
  if (!is(at(a, 0), K::object) || !is(at(a, 1), K::object)) return std::nullopt;
  return merged(at(a, 0), at(a, 1));
}
Out object_union_n(Args a) {
  if (!is(at(a, 0), K::array)) return std::nullopt;
  // Starts empty, so an empty array gives an empty object. Later objects win over earlier ones.
  Value out = Value::object({});
  for (const Value& item : elements(at(a, 0))) {
    if (!is(item, K::object)) return std::nullopt;
    out = merged(out, item);
  }
  return out;
}

// ---- sets ----

Out sets_of(Args a, bool intersect) {
  if (!is(at(a, 0), K::set)) return std::nullopt;
  auto sets = elements(at(a, 0));
  // Checked up front, so that arithmetic below only meets sets.
  if (std::any_of(sets.begin(), sets.end(), [](const Value& v) { return !is(v, K::set); })) return std::nullopt;
  // No sets at all give the empty set, for the intersection as well as for the union.
  if (sets.empty()) return Value::set({});
  Value out = sets[0];
  for (std::size_t i = 1; i < sets.size(); ++i) {
    if (auto next = arithmetic(intersect ? "&" : "|", out, sets[i])) out = *next;
  }
  return out;
}
Out intersection(Args a) { return sets_of(a, true); }
Out union_(Args a) { return sets_of(a, false); }

// ---- types ----

template <K kind>
Out is_kind(Args a) {
  // The kind is a template parameter so that each check is a plain function, which is what the
  // table stores.
  return Value::boolean(is(at(a, 0), kind));
}
Out type_name(Args a) { return text(std::string(kind_name(at(a, 0).kind()))); }

// ---- encodings ----

Out json_marshal(Args a) {
  auto j = to_json(at(a, 0));
  if (!j) return std::nullopt;
  return text(velmoran::json::serialize(*j));
}
Out json_unmarshal(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  return parse_json(s(a, 0));
}
Out json_is_valid(Args a) { return Value::boolean(is(at(a, 0), K::string) && parse_json(s(a, 0)).has_value()); }

std::span<const unsigned char> bytes_of(std::string_view v) {
  return {reinterpret_cast<const unsigned char*>(v.data()), v.size()};
}

Out base64_encode(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  return text(velmoran::text::base64_encode(s(a, 0)));
}
Out base64_decode(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  auto decoded = velmoran::text::base64_decode(s(a, 0));
  if (!decoded) return std::nullopt;
  return text(std::move(*decoded));
}
Out base64_is_valid(Args a) {
  return Value::boolean(is(at(a, 0), K::string) && velmoran::text::base64_decode(s(a, 0)).has_value());
}
Out base64url_encode_no_pad(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  return text(velmoran::text::base64url_encode(bytes_of(s(a, 0))));
}
Out base64url_encode(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  std::string out = velmoran::text::base64url_encode(bytes_of(s(a, 0)));
  // Fills up to a multiple of four: length 6 has remainder 2 and gets two signs, length 7 gets
  // one. The outer remainder turns 4 into 0 when the length already fits.
  out.append((4 - out.size() % 4) % 4, '=');
  return text(std::move(out));
}
Out base64url_decode(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  std::string_view v = s(a, 0);
  // Padding is taken off only when the total length is a multiple of four, as proper padding makes
  // it. "YQ==" becomes "YQ"; other lengths are passed on as they are.
  if (v.size() % 4 == 0) {
    while (v.ends_with('=')) v.remove_suffix(1);
  }
  auto decoded = velmoran::text::base64url_decode(v);
  if (!decoded) return std::nullopt;
  return text(std::move(*decoded));
}

Out hex_encode(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  return text(velmoran::digest::hex(s(a, 0)));
}
Out hex_decode(Args a) {
  // A byte takes two digits, so an odd length is refused. This also makes reading position i + 1
  // in the loop valid.
  if (!strings(a, {0}) || s(a, 0).size() % 2) return std::nullopt;
  std::string out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const std::string_view v = s(a, 0);
  for (std::size_t i = 0; i < v.size(); i += 2) {
    const int hi = digit(v[i]), lo = digit(v[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4a" this is 4 * 16 + 10 = 74, the letter J.
    out += static_cast<char>(hi * 16 + lo);
  }
  return text(std::move(out));
}

std::string query_escape(std::string_view v) {
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and the shift below has
  // to give an index from 0 to 15. A multi-byte character is escaped byte by byte, so "é" becomes
  // "%C3%A9".
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}
Out urlquery_encode(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  return text(query_escape(s(a, 0)));
}
Out urlquery_decode(Args a) {
  if (!strings(a, {0})) return std::nullopt;
  const std::string_view v = s(a, 0);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      // Both digits are checked before std::stoi sees them, because it would accept a sign or a
      // space and throws on text without digits. An escape cut short, as in "%4", gives no result.
      if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return text(std::move(out));
}
Out urlquery_encode_object(Args a) {
  if (!is(at(a, 0), K::object)) return std::nullopt;
  std::string out;
  for (auto& [key, item] : members(at(a, 0))) {
    if (!is(key, K::string)) return std::nullopt;
    auto values = strings_of(item);
    if (!values) return std::nullopt;
    // A list repeats its key: {"a": ["1", "2"]} becomes "a=1&a=2". An empty list leaves no trace
    // of its key.
    for (auto v : *values) {
      if (!out.empty()) out += '&';
      out += query_escape(key.as_string()) + "=" + query_escape(v);
    }
  }
  return text(std::move(out));
}

// Each row holds the name used in policies, the number of arguments and the function. The
// functions read their arguments without checking how many there are, so the number must cover
// each position the function reads.
constexpr Builtin kBuiltins[] = {
    // aggregates
    {"count", 1, count},
    {"sum", 1, sum},
    {"product", 1, product},
    {"max", 1, max_},
    {"min", 1, min_},
    {"sort", 1, sort},
    {"any", 1, any_},
    {"all", 1, all_},
    // strings
    {"concat", 2, concat},
    {"contains", 2, contains},
    {"startswith", 2, starts_with},
    {"endswith", 2, ends_with},
    {"format_int", 2, format_int},
    {"indexof", 2, indexof},
    {"indexof_n", 2, indexof_n},
    {"lower", 1, lower},
    {"upper", 1, upper},
    {"replace", 3, replace},
    {"split", 2, split},
    {"sprintf", 2, sprintf_},
    {"substring", 3, substring},
    {"trim", 2, trim},
    {"trim_left", 2, trim_left},
    {"trim_right", 2, trim_right},
    {"trim_prefix", 2, trim_prefix},
    {"trim_suffix", 2, trim_suffix},
    {"trim_space", 1, trim_space},
    {"strings.replace_n", 2, replace_n},
    {"strings.reverse", 1, reverse_string},
    {"strings.any_prefix_match", 2, any_prefix_match},
    {"strings.any_suffix_match", 2, any_suffix_match},
    {"strings.count", 2, count_substrings},
    // regular expressions and globs
    {"regex.match", 2, regex_match},
    {"regex.is_valid", 1, regex_is_valid},
    {"regex.split", 2, regex_split},
    {"regex.find_n", 3, regex_find_n},
    {"regex.find_all_string_submatch_n", 3, regex_submatches},
    {"regex.replace", 3, regex_replace},
    {"glob.match", 3, glob_match},
    {"glob.quote_meta", 1, glob_quote_meta},
    // numbers
    {"abs", 1, abs_},
    {"ceil", 1, ceil_},
    {"floor", 1, floor_},
    {"round", 1, round_},
    {"numbers.range", 2, numbers_range},
    {"numbers.range_step", 3, numbers_range_step},
    {"to_number", 1, to_number},
    // arrays, objects and sets
    {"array.concat", 2, array_concat},
    {"array.slice", 3, array_slice},
    {"array.reverse", 1, array_reverse},
    {"object.get", 3, object_get},
    {"object.keys", 1, object_keys},
    {"object.remove", 2, object_remove},
    {"object.filter", 2, object_filter},
    {"object.union", 2, object_union},
    {"object.union_n", 1, object_union_n},
    {"intersection", 1, intersection},
    {"union", 1, union_},
    // types
    {"is_string", 1, is_kind<K::string>},
    {"is_number", 1, is_kind<K::number>},
    {"is_boolean", 1, is_kind<K::boolean>},
    {"is_array", 1, is_kind<K::array>},
    {"is_object", 1, is_kind<K::object>},
    {"is_set", 1, is_kind<K::set>},
    {"is_null", 1, is_kind<K::null>},
    {"type_name", 1, type_name},
    // encodings
    {"json.marshal", 1, json_marshal},
    {"json.unmarshal", 1, json_unmarshal},
    {"json.is_valid", 1, json_is_valid},
    {"base64.encode", 1, base64_encode},
    {"base64.decode", 1, base64_decode},
    {"base64.is_valid", 1, base64_is_valid},
    {"base64url.encode", 1, base64url_encode},
    {"base64url.encode_no_pad", 1, base64url_encode_no_pad},
    {"base64url.decode", 1, base64url_decode},
    {"hex.encode", 1, hex_encode},
    {"hex.decode", 1, hex_decode},
    {"urlquery.encode", 1, urlquery_encode},
    {"urlquery.decode", 1, urlquery_decode},
    {"urlquery.encode_object", 1, urlquery_encode_object},
};

// Sums and products of whole numbers stay whole while they fit.
Out whole_arithmetic(char op, std::int64_t x, std::int64_t y) {
  // The overflow builtins return true when the result does not fit. Such a case leaves the switch
  // and is computed again in double, so the result is rounded instead of wrapped.
  std::int64_t r = 0;
  switch (op) {
    case '+':
      if (!__builtin_add_overflow(x, y, &r)) return Value::integer(r);
      break;
    case '-':
      if (!__builtin_sub_overflow(x, y, &r)) return Value::integer(r);
      break;
    case '*':
      if (!__builtin_mul_overflow(x, y, &r)) return Value::integer(r);
      break;
    case '/':
      if (y == 0) return std::nullopt;
      // Division stays whole only without a remainder: 6 / 3 is 2, while 7 / 2 goes on to the
      // doubles and gives 3.5.
      if (x % y == 0 && !(x == std::numeric_limits<std::int64_t>::min() && y == -1)) return Value::integer(x / y);
      break;
    case '%':
      if (y == 0) return std::nullopt;
      // The remainder by -1 is 0 for any number, and asking the processor for it would overflow
      // with the smallest int64. Otherwise the sign follows the left side: -7 % 3 is -1.
      return Value::integer(y == -1 ? 0 : x % y);
    default: return std::nullopt;
  }
  const auto dx = static_cast<double>(x), dy = static_cast<double>(y);
  switch (op) {
    case '+': return number_of(dx + dy);
    case '-': return number_of(dx - dy);
    case '*': return number_of(dx * dy);
    default: return number_of(dx / dy);
  }
}

}  // namespace

const Builtin* find_builtin(std::string_view name) {
  for (const auto& b : kBuiltins) {
    // The pointer leads into the constant table, so it stays valid for the whole run. An unknown
    // name gives null.
    if (b.name == name) return &b;
  }
  return nullptr;
}

// Compares the function and not the name, so it holds for any Builtin that calls regex_match.
bool is_regex_match(const Builtin& builtin) { return builtin.call == regex_match; }

Out arithmetic(std::string_view op, const Value& a, const Value& b) {
  if (is(a, K::set) && is(b, K::set)) {
    // The standard set algorithms need both inputs sorted by the same order, so the elements of a
    // set have to come in the order of operator<.
    auto x = elements(a), y = elements(b);
    std::vector<Value> out;
    if (op == "|") {
      std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
    } else if (op == "&") {
      std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
    } else if (op == "-") {
      std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
    } else {
      // The arithmetic signs other than minus have no meaning for sets.
      return std::nullopt;
    }
    return Value::set(std::move(out));
  }
  // A set combined with a number ends here and gives no result. So does an operator longer than
  // one character, as only the first is looked at below.
  if (!is(a, K::number) || !is(b, K::number) || op.size() != 1) return std::nullopt;
  const char c = op[0];
  // Two integers take the exact way. As soon as one side is a double, both are computed as
  // doubles.
  if (a.is_integer() && b.is_integer()) return whole_arithmetic(c, a.as_integer(), b.as_integer());
  const double x = a.as_double(), y = b.as_double();
  switch (c) {
    case '+': return number_of(x + y);
    case '-': return number_of(x - y);
    case '*': return number_of(x * y);
    case '/': return y == 0 ? std::nullopt : number_of(x / y);
    case '%': {
      // Only whole numbers have a remainder.
      auto wx = whole(a), wy = whole(b);
      if (!wx || !wy) return std::nullopt;
      return whole_arithmetic('%', *wx, *wy);
    }
    default: return std::nullopt;
  }
}

// Returns a copy of base with v placed at the path; base itself is not changed. Setting ["a", "c"]
// to 2 in {"a": {"b": 1}} gives {"a": {"b": 1, "c": 2}}. An empty path replaces the whole value.
Value with_path(const Value& base, std::span<const std::string> path, const Value& v) {
  if (path.empty()) return v;
  std::vector<std::pair<Value, Value>> out;
  // A base of another kind is dropped and an object takes its place, so the path can always be
  // built.
  if (is(base, K::object)) out = members(base);
  const Value key = Value::string(path[0]);
  for (auto& [k, item] : out) {
    if (k == key) {
      item = with_path(item, path.subspan(1), v);
      return Value::object(std::move(out));
    }
  }
  // The key is new, so the rest of the path is built from empty objects down to v.
  out.emplace_back(key, with_path(Value::object({}), path.subspan(1), v));
  return Value::object(std::move(out));
}

}  // namespace quv::policy::rego
