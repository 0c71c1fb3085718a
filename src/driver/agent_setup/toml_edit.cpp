// TOML: read through toml++, edited as text. The edit finds the statements
// (table headers, key/value lines) by their byte ranges, so it rewrites only
// the entry's own lines and leaves every other byte where it was.

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <cmath>
#include <sstream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/toml.hpp"
#include "driver/agent_setup/config_edit.hpp"

namespace quv::agent_setup {

namespace {

boost::json::value to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    boost::json::object o;
    for (const auto& [k, v] : *t) o[std::string(k.str())] = to_json(v);
    return o;
  }
  if (const auto* a = node.as_array()) {
    boost::json::array out;
    for (const auto& e : *a) out.push_back(to_json(e));
    return out;
  }
  if (const auto* s = node.as_string()) return boost::json::string(s->get());
  if (const auto* i = node.as_integer()) {
    const std::int64_t v = i->get();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return v;
  }
  if (const auto* b = node.as_boolean()) return b->get();
  if (const auto* f = node.as_floating_point()) {
    if (!std::isfinite(f->get())) return nullptr;
    return f->get();
  }
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  if (const auto* t = node.as_time()) text << t->get();
  if (const auto* dt = node.as_date_time()) text << dt->get();
  return boost::json::string(text.str());
}

bool bare(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string key_text(std::string_view key) { return bare(key) ? std::string(key) : velmoran::toml_text::quoted(key); }

std::string dotted(const std::vector<std::string>& keys, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < keys.size(); ++i) {
    if (i > from) out += '.';
    out += key_text(keys[i]);
  }
  return out;
}

void value_text(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "\"\""; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64:
      if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out += std::to_string(v.get_uint64());
      } else {
        value_text(out, static_cast<double>(v.get_uint64()));
      }
      break;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        std::string f = velmoran::json::format_f64(d);
        if (f.find_first_of(".eE") == std::string::npos) f += ".0";
        out += f;
      }
      break;
    }
    case boost::json::kind::string: out += velmoran::toml_text::quoted(v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        value_text(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      std::vector<const boost::json::key_value_pair*> ms;
      for (const auto& m : o) ms.push_back(&m);
      std::sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "{ ";
      bool first = true;
      for (const auto* m : ms) {
        if (!first) out += ", ";
        first = false;
        out += key_text(m->key());
        out += " = ";
        value_text(out, m->value());
      }
      out += " }";
      break;
    }
  }
}

std::string inline_entry(const Entry& entry) {
  if (entry.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : entry) {
    if (!first) out += ", ";
    first = false;
    out += key_text(k) + " = ";
    value_text(out, v);
  }
  return out + " }";
}

// One statement of the document at the top level.
struct Statement {
  enum class Kind { header, array_header, keyval } kind;
  std::size_t begin = 0, end = 0;  // whole lines, terminators included
  std::vector<std::string> key;    // the header's key, or the key/value's full key
  std::size_t table_keys = 0;      // keyval: how many of `key` the enclosing header gave
  std::size_t value_begin = 0, value_end = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Every header and key/value, in order; the text has been read by toml++
  // already, so it is well formed.
  std::vector<Statement> statements() {
    std::vector<Statement> out;
    std::vector<std::string> table;
    while (i_ < t_.size()) {
      const std::size_t line_begin = i_;
      skip_blank();
      if (i_ >= t_.size()) break;
      const char c = t_[i_];
      if (c == '\n' || c == '\r' || c == '#') {
        to_line_end();
        continue;
      }
      Statement s;
      s.begin = line_begin;
      if (c == '[') {
        const bool array = i_ + 1 < t_.size() && t_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        s.kind = array ? Statement::Kind::array_header : Statement::Kind::header;
        s.key = keys();
        skip_blank();
        i_ += array ? 2 : 1;
        table = s.key;
      } else {
        s.kind = Statement::Kind::keyval;
        s.key = table;
        s.table_keys = table.size();
        auto own = keys();
        s.key.insert(s.key.end(), own.begin(), own.end());
        skip_blank();
        ++i_;  // '='
        skip_blank();
        s.value_begin = i_;
        skip_value();
        s.value_end = i_;
      }
      to_line_end();
      s.end = i_;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Members of the inline table whose '{' is at `at`: key parts, key start,
  // value range; `close` gets the position of its '}'.
  struct Member {
    std::vector<std::string> key;
    std::size_t key_begin, value_begin, value_end;
  };
  std::vector<Member> inline_members(std::size_t at, std::size_t& close) {
    std::vector<Member> out;
    i_ = at + 1;
    while (true) {
      skip_space();
      if (t_[i_] == '}') break;
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      Member m;
      m.key_begin = i_;
      m.key = keys();
      skip_space();
      ++i_;  // '='
      skip_space();
      m.value_begin = i_;
      skip_value();
      m.value_end = i_;
      out.push_back(std::move(m));
    }
    close = i_;
    return out;
  }

 private:
  void skip_blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  // Also line breaks and comments, as inside arrays.
  void skip_space() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }
  void to_line_end() {
    const auto nl = t_.find('\n', i_);
    i_ = nl == std::string_view::npos ? t_.size() : nl + 1;
  }

  std::string string_token() {
    std::string out;
    const char q = t_[i_];
    const bool multi = t_.substr(i_, 3) == std::string(3, q);
    if (multi) {
      const auto close = t_.find(std::string(3, q), i_ + 3);
      std::size_t end = close + 3;
      while (end < t_.size() && t_[end] == q && end < close + 5) ++end;  // quotes right before the closing ones
      i_ = end;
      return out;
    }
    ++i_;
    while (i_ < t_.size() && t_[i_] != q) {
      if (q == '"' && t_[i_] == '\\') {
        const char e = t_[i_ + 1];
        i_ += 2;
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'e': out += '\x1b'; break;
          case 'u':
          case 'U': {
            const std::size_t n = e == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            for (std::size_t k = 0; k < n && i_ < t_.size(); ++k, ++i_) {
              const char h = t_[i_];
              cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            velmoran::text::append_utf8(out, cp);
            break;
          }
          case 'x': {
            std::uint32_t cp = 0;
            for (int k = 0; k < 2 && i_ < t_.size(); ++k, ++i_) {
              const char h = t_[i_];
              cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            velmoran::text::append_utf8(out, cp);
            break;
          }
          default: out += e; break;
        }
      } else {
        out += t_[i_++];
      }
    }
    ++i_;
    return out;
  }

  std::vector<std::string> keys() {
    std::vector<std::string> out;
    while (true) {
      skip_blank();
      if (t_[i_] == '"' || t_[i_] == '\'') {
        out.push_back(string_token());
      } else {
        const std::size_t from = i_;
        while (i_ < t_.size() && bare(t_.substr(i_, 1))) ++i_;
        out.emplace_back(t_.substr(from, i_ - from));
      }
      skip_blank();
      if (i_ < t_.size() && t_[i_] == '.') {
        ++i_;
        continue;
      }
      return out;
    }
  }

  void skip_value() {
    const char c = t_[i_];
    if (c == '"' || c == '\'') {
      string_token();
      return;
    }
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++i_;
      while (true) {
        skip_space();
        if (t_[i_] == close) {
          ++i_;
          return;
        }
        if (t_[i_] == ',') {
          ++i_;
          continue;
        }
        if (c == '{') {
          keys();
          skip_space();
          ++i_;  // '='
          skip_space();
        }
        skip_value();
      }
    }
    while (i_ < t_.size()) {
      const char d = t_[i_];
      if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r') break;
      if (d == ' ' || d == '\t') {
        // A date and a time may stand apart by one space.
        if (i_ + 1 < t_.size() && t_[i_ + 1] >= '0' && t_[i_ + 1] <= '9' && i_ > 0 && t_[i_ - 1] >= '0' &&
            t_[i_ - 1] <= '9' && d == ' ') {
          ++i_;
          continue;
        }
        break;
      }
      ++i_;
    }
    // Trailing blanks are not part of the value.
    while (i_ > 0 && (t_[i_ - 1] == ' ' || t_[i_ - 1] == '\t')) --i_;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Inside the inline table at `open`, the entry at the remaining keys.
std::string edit_inline(std::string_view text, std::size_t open, const std::vector<std::string>& rest,
                        const Entry& entry) {
  Scanner scanner(text);
  std::size_t close = 0;
  const auto members = scanner.inline_members(open, close);
  std::string out(text);
  // The member that is the entry, or an inline table on the way to it.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == rest) {
      out.replace(it->value_begin, it->value_end - it->value_begin, inline_entry(entry));
      return out;
    }
    if (starts_with(rest, it->key) && text[it->value_begin] == '{') {
      return edit_inline(text, it->value_begin,
                         std::vector<std::string>(rest.begin() + static_cast<std::ptrdiff_t>(it->key.size()), rest.end()),
                         entry);
    }
  }
  std::size_t at = close;
  while (at > open + 1 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  const std::string member = dotted(rest) + " = " + inline_entry(entry);
  out.insert(at, members.empty() ? " " + member + " " : ", " + member + (at == close ? "" : ""));
  return out;
}

}  // namespace

SetupResult<boost::json::object> parse_toml_config(const stdfs::path& path, std::string_view text) {
  auto doc = velmoran::toml_text::parse(text);
  if (!doc) {
    return refuse(SetupError::unchanged(path, "TOML parse error: " + std::string(velmoran::text::trim(doc.error().full()))));
  }
  return to_json(*doc).get_object();
}

SetupResult<std::string> set_toml_entry(const stdfs::path& path, std::string_view text, const KeyPath& key_path,
                                        std::string_view name, const Entry& entry) {
  auto root = parse_toml_config(path, text);
  if (!root) return std::unexpected(root.error());
  // Kinds along the way: a value or an array of tables there is refused.
  {
    const boost::json::object* at = &*root;
    for (std::size_t i = 0; i < key_path.size() && at; ++i) {
      const auto* v = at->if_contains(key_path[i]);
      if (!v) break;
      if (!v->is_object()) {
        std::string prefix;
        for (std::size_t k = 0; k <= i; ++k) prefix += (k ? "." : "") + key_path[k];
        return refuse(SetupError::unchanged(path, "\"" + prefix + "\" is not a table"));
      }
      at = &v->get_object();
    }
  }
  std::vector<std::string> target(key_path.begin(), key_path.end());
  target.emplace_back(name);
  const std::string newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  Scanner scanner(text);
  const auto statements = scanner.statements();

  // Reached through an inline table (or the entry is one key/value).
  for (const auto& s : statements) {
    if (s.kind != Statement::Kind::keyval || !starts_with(target, s.key)) continue;
    std::string out(text);
    if (s.key == target) {
      out.replace(s.value_begin, s.value_end - s.value_begin, inline_entry(entry));
      return out;
    }
    if (text[s.value_begin] == '{') {
      return edit_inline(text, s.value_begin,
                         std::vector<std::string>(target.begin() + static_cast<std::ptrdiff_t>(s.key.size()), target.end()),
                         entry);
    }
  }

  // The entry's own statements: its headers with their bodies, dotted keys below it.
  std::vector<std::pair<std::size_t, std::size_t>> owned;
  std::optional<std::size_t> first;
  bool first_is_header = false;
  std::size_t first_table_keys = 0;
  for (std::size_t k = 0; k < statements.size(); ++k) {
    const auto& s = statements[k];
    if (s.kind != Statement::Kind::keyval && starts_with(s.key, target)) {
      std::size_t end = s.end;
      std::size_t j = k + 1;
      while (j < statements.size() && statements[j].kind == Statement::Kind::keyval) end = statements[j++].end;
      if (!first) {
        first = s.begin;
        first_is_header = true;
      }
      owned.emplace_back(s.begin, end);
      k = j - 1;
    } else if (s.kind == Statement::Kind::keyval && s.table_keys < target.size() && starts_with(s.key, target)) {
      if (!first) {
        first = s.begin;
        first_table_keys = s.table_keys;
      }
      owned.emplace_back(s.begin, s.end);
    }
  }
  std::string section = "[" + dotted(target) + "]" + newline;
  for (const auto& [k, v] : entry) {
    section += key_text(k) + " = ";
    value_text(section, v);
    section += newline;
  }
  std::string out;
  out.reserve(text.size() + 256);
  if (!first) {
    out = text;
    if (!out.empty() && !out.ends_with('\n')) out += newline;
    if (!out.empty() && velmoran::text::trim(out).size() > 0) out += newline;
    out += section;
    return out;
  }
  const std::string replacement =
      first_is_header ? section : dotted(target, first_table_keys) + " = " + inline_entry(entry) + newline;
  std::size_t from = 0;
  for (const auto& [b, e] : owned) {
    out.append(text.substr(from, b - from));
    if (b == *first) out += replacement;
    from = e;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace quv::agent_setup
