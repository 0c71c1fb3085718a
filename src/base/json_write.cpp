#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    std::uint8_t e = kEscape[u[k]];
    if (e == 0) continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    if (e == 1) {
      out += '\\';
      out += short_escape(u[k]);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', hex[u[k] >> 4], hex[u[k] & 15]};
      out.append(buf, 6);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

// Shortest digits of the value's own width, so a float keeps its short form.
template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "0.0";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, then laid out: plain decimals for exponents
  // that keep the text short, d.ddde±x otherwise.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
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
  if (kk >= len && kk <= 16) {
    out.append(digits, len);
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, len - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, len);
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, len - 1);
    }
    out += 'e';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v); }
void append_f32(std::string& out, float v) { append_float(out, v); }

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

void Writer::u64(std::uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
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
    case Type::object: {
      // A key given twice keeps its first place and its last value.
      begin_object();
      for (std::size_t k = 0; k < v.size(); ++k) {
        View m = v[k];
        bool earlier = false;
        for (std::size_t j = 0; j < k && !earlier; ++j) earlier = v[j].key() == m.key();
        if (earlier) continue;
        key(m.key());
        value(*v.find(m.key()));
      }
      end_object();
      break;
    }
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
