#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.hpp"

namespace velmoran::json {

namespace {

// 0: written as is; 1: short escape; 2: \u00xx.
constexpr auto kEscape = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['\b'] = t['\t'] = t['\n'] = t['\f'] = t['\r'] = 1;
  t['"'] = t['\\'] = 1;
  return t;
}();

char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return static_cast<char>(c);  // '"' and '\\'
  }
}

// Whether any of the 8 bytes in w must be escaped.
bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  std::uint64_t quote = w ^ (ones * '"');
  std::uint64_t slash = w ^ (ones * '\\');
  std::uint64_t control = (w - ones * 0x20) & ~w;
  return ((control | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & high) != 0;
}

#if defined(__SSE2__)
// One bit for each of the 16 bytes at p that must be escaped.
int escaped_bytes(const unsigned char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i escaped =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x));  // x <= 0x1f
  return _mm_movemask_epi8(escaped);
}
#endif

// Copies the bytes of in[0, n) up to the first that must be escaped into
// out (which has room for n); returns how many. Large strings (a Base64
// screenshot) are mostly plain, so the scan and the copy are one pass.
std::size_t copy_plain(const unsigned char* in, char* out, std::size_t n) {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16) {
    std::memcpy(out + k, in + k, 16);
    if (const int mask = escaped_bytes(in + k)) return k + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (std::uint64_t w; k + 8 <= n; k += 8) {
    std::memcpy(&w, in + k, 8);
    if (needs_escape(w)) break;
    std::memcpy(out + k, &w, 8);
  }
  for (; k < n && kEscape[in[k]] == 0; ++k) out[k] = static_cast<char>(in[k]);
  return k;
}

// Longest text of a double: sign, 17 digits, point, "e-324".
constexpr std::size_t kMaxF64 = 32;

// Writes the value's text at out, with the shortest digits of its own width
// (so a float keeps its short form); returns its length.
template <class F>
std::size_t float_chars(char* out, F v) {
  char* o = out;
  auto put = [&o](const char* p, std::size_t n) {
    std::memcpy(o, p, n);
    o += n;
  };
  if (!std::isfinite(v)) v = 0;
  if (v == 0) {
    if (std::signbit(v)) *o++ = '-';
    put("0.0", 3);
    return static_cast<std::size_t>(o - out);
  }
  // Shortest round-trip digits, then laid out: plain decimals for exponents
  // that keep the text short, d.ddde±x otherwise.
  char sci[kMaxF64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int len = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[len++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
  int kk = exp10 + 1;  // digits before the decimal point
  auto zeros = [&o](int n) {
    std::memset(o, '0', static_cast<std::size_t>(n));
    o += n;
  };
  if (kk >= len && kk <= 16) {
    put(digits, len);
    zeros(kk - len);
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    put(digits, kk);
    *o++ = '.';
    put(digits + kk, len - kk);
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    zeros(-kk);
    put(digits, len);
  } else {
    *o++ = digits[0];
    if (len > 1) {
      *o++ = '.';
      put(digits + 1, len - 1);
    }
    *o++ = 'e';
    o = std::to_chars(o, out + kMaxF64, kk - 1).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  Writer w(s.size() + 2);
  w.string(s);
  out += w.str();
}

std::size_t string_text_size(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size() + 2;
  std::size_t k = 0;
#if defined(__SSE2__)
  // Passes over 16 bytes at a time while none needs an escape.
  while (k + 16 <= s.size() && !escaped_bytes(u + k)) k += 16;
#endif
  while (k < s.size()) {
    // Passes over 8 bytes at a time while none needs an escape.
    if (std::uint64_t w; k + 8 <= s.size() && (std::memcpy(&w, u + k, 8), !needs_escape(w))) {
      k += 8;
      continue;
    }
    n += kEscape[u[k]] == 0 ? 0 : kEscape[u[k]] == 1 ? 1 : 5;
    ++k;
  }
  return n;
}

std::size_t f64_text_size(double v) {
  char buf[kMaxF64];
  return float_chars(buf, v);
}

void append_f64(std::string& out, double v) {
  char buf[kMaxF64];
  out.append(buf, float_chars(buf, v));
}

void append_f32(std::string& out, float v) {
  char buf[kMaxF64];
  out.append(buf, float_chars(buf, v));
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

void Writer::grow(std::size_t n) {
  // The room past len_ is always written before it is read: no need to clear it.
  out_.resize_and_overwrite(std::max({out_.size() * 2, len_ + n, std::size_t{256}}),
                            [](char*, std::size_t size) { return size; });
}

void Writer::put_string(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Room for the string as it is; each escape asks for more.
  char* o = room(n + 2);
  *o++ = '"';
  for (std::size_t k = 0;;) {
    const std::size_t run = copy_plain(u + k, o, n - k);
    k += run;
    o += run;
    if (k == n) break;
    len_ = static_cast<std::size_t>(o - out_.data());
    o = room(n - k + 6);  // the escape, the rest and the closing quote
    unsigned char c = u[k++];
    *o++ = '\\';
    if (kEscape[c] == 1) {
      *o++ = short_escape(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      const char tail[4] = {'0', '0', hex[c >> 4], hex[c & 15]};
      *o++ = 'u';
      std::memcpy(o, tail, 4);
      o += 4;
    }
  }
  *o++ = '"';
  len_ = static_cast<std::size_t>(o - out_.data());
}

void Writer::f64(double v) {
  if (non_finite_null_ && !std::isfinite(v)) return null();
  sep();
  len_ += float_chars(room(kMaxF64), v);
}

void Writer::f32(float v) {
  if (non_finite_null_ && !std::isfinite(v)) return null();
  sep();
  len_ += float_chars(room(kMaxF64), v);
}

void Writer::u64(std::uint64_t v) {
  sep();
  char* at = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at);
}

void Writer::i64(std::int64_t v) {
  sep();
  char* at = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at);
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); break;
    case boost::json::kind::bool_: boolean(v.get_bool()); break;
    case boost::json::kind::int64: i64(v.get_int64()); break;
    case boost::json::kind::uint64: u64(v.get_uint64()); break;
    case boost::json::kind::double_: f64(v.get_double()); break;
    case boost::json::kind::string: string(v.get_string()); break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) value(e);
      end_array();
      break;
    case boost::json::kind::object:
      begin_object();
      for (const auto& m : v.get_object()) {
        key(m.key());
        value(m.value());
      }
      end_object();
      break;
  }
}

void Writer::value(View v) {
  switch (v.type()) {
    case Type::null: null(); break;
    case Type::boolean: boolean(v.as_bool()); break;
    case Type::u64: u64(v.as_u64()); break;
    case Type::i64: i64(v.as_i64()); break;
    case Type::f64: f64(v.as_f64()); break;
    case Type::string: string(v.text()); break;
    case Type::array:
      begin_array();
      for (View e : v) value(e);
      end_array();
      break;
    case Type::object:
      begin_object();
      if (v.node().repeated_keys) {
        repeated_members(v);
      } else {
        for (View m : v) {
          key(m.key());
          value(m);
        }
      }
      end_object();
      break;
  }
}

// A key given twice keeps its first place and its last value.
void Writer::repeated_members(View v) {
  std::vector<std::uint32_t> order(v.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&v](std::uint32_t a, std::uint32_t b) { return v[a].key() < v[b].key(); });
  constexpr auto kNone = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> last(order.size(), kNone);  // at a key's first place
  for (std::size_t a = 0, b = 0; a < order.size(); a = b) {
    while (b < order.size() && v[order[b]].key() == v[order[a]].key()) ++b;
    last[order[a]] = order[b - 1];
  }
  for (std::uint32_t k = 0; k < last.size(); ++k) {
    if (last[k] == kNone) continue;
    key(v[k].key());
    value(v[last[k]]);
  }
}

std::string serialize(const boost::json::value& v) {
  Writer w;
  w.value(v);
  return std::move(w).str();
}

boost::json::value to_value(View v) {
  switch (v.type()) {
    case Type::null: return nullptr;
    case Type::boolean: return v.as_bool();
    case Type::u64: return v.as_u64();
    case Type::i64: return v.as_i64();
    case Type::f64: return v.as_f64();
    case Type::string: return boost::json::string(v.text());
    case Type::array: {
      boost::json::array a;
      a.reserve(v.size());
      for (View e : v) a.push_back(to_value(e));
      return a;
    }
    case Type::object: {
      boost::json::object o;
      o.reserve(v.size());
      for (View m : v) o.insert_or_assign(m.key(), to_value(m));
      return o;
    }
  }
  return nullptr;
}

}  // namespace velmoran::json
