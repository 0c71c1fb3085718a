#include "driver/batch/locate.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/unicode/unicode.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/engine/batch_support.hpp"

namespace quv::batch {

namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;
using boost::json::value;

bool is_retryable_locate_code(std::string_view code) {
  return code == "not_found" || code == "still_present" || code == "unexpected_state" || code == "app_not_found" ||
         code == "window_not_found";
}

velmoran::Result<std::optional<std::string>> read_optional_text(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (v->is_string()) {
    std::string_view trimmed = text::trim(v->get_string());
    if (!trimmed.empty()) return std::optional<std::string>(std::string(trimmed));
  }
  return velmoran::fail("`" + std::string(key) + "` must be a non-empty string");
}

velmoran::Result<std::optional<bool>> read_optional_flag(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (v->is_bool()) return std::optional<bool>(v->get_bool());
  return velmoran::fail("`" + std::string(key) + "` must be true or false");
}

velmoran::Result<ElementLocator> parse_element_locator(const object& o) {
  ElementLocator out;
  auto name = read_optional_text(o, "name");
  if (!name) return std::unexpected(name.error());
  auto label = read_optional_text(o, "label");
  if (!label) return std::unexpected(label.error());
  if (*name && *label) return velmoran::fail("give `name` or `label`, not both");
  out.name = *name ? *name : *label;
  if (const value* nth = o.if_contains("nth"); nth && !nth->is_null()) {
    auto n = unsigned_of(*nth);
    if (!n) return velmoran::fail("`nth` must be a non-negative integer (0 is the first match)");
    out.nth = *n;
  }
  auto role = read_optional_text(o, "role");
  if (!role) return std::unexpected(role.error());
  out.role = *role;
  auto t = read_optional_text(o, "text");
  if (!t) return std::unexpected(t.error());
  out.text = *t;
  return out;
}

velmoran::Result<WindowSelector> parse_window_selector(const object& o) {
  WindowSelector out;
  if (const value* pid = o.if_contains("pid"); pid && !pid->is_null()) {
    auto p = signed_of(*pid);
    if (!p) return velmoran::fail("`pid` must be an integer");
    out.pid = *p;
  }
  if (const value* id = o.if_contains("window_id"); id && !id->is_null()) {
    auto w = unsigned_of(*id);
    if (!w) return velmoran::fail("`window_id` must be a non-negative integer");
    out.window_id = *w;
  }
  auto app = read_optional_text(o, "app");
  if (!app) return std::unexpected(app.error());
  out.app = *app;
  auto window = read_optional_text(o, "window");
  if (!window) return std::unexpected(window.error());
  out.window = *window;
  return out;
}

std::string describe_locator(const ElementLocator& locator) {
  std::string out = locator.role ? *locator.role : "element";
  if (locator.name) out += " \"" + *locator.name + "\"";
  if (locator.text) out += " with text \"" + *locator.text + "\"";
  if (locator.nth) out += " (nth " + std::to_string(*locator.nth) + ")";
  return out;
}

std::string format_locate_scope(const WindowSelector& selector) {
  std::vector<std::string> parts;
  if (selector.app) parts.push_back("app \"" + *selector.app + "\"");
  if (selector.window) parts.push_back("window \"" + *selector.window + "\"");
  if (selector.pid) parts.push_back("pid " + std::to_string(*selector.pid));
  if (selector.window_id) parts.push_back("window_id " + std::to_string(*selector.window_id));
  if (parts.empty()) return "no window";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string describe_window(const FoundWindow& window) {
  std::string out;
  // list_windows names a process it has no entry for "": no name to show.
  if (window.app && !window.app->empty()) out += *window.app + " ";
  out += "window " + std::to_string(window.window_id);
  if (window.title && !window.title->empty()) out += " \"" + text::single_line_preview(*window.title, 60) + "\"";
  return out;
}

object window_json(const FoundWindow& window) {
  object o;
  o["app"] = window.app ? value(*window.app) : value(nullptr);
  o["pid"] = window.pid;
  o["title"] = window.title ? value(*window.title) : value(nullptr);
  o["window_id"] = window.window_id;
  return o;
}

void attach_window_context(LocateFailure& failure, const FoundWindow& window) { failure.context = window; }

std::string element_summary(const value& row) {
  const auto* o = row.if_object();
  if (!o) return "element";
  std::string out;
  if (const value* index = o->if_contains("element_index")) {
    if (auto i = unsigned_of(*index)) out += "[" + std::to_string(*i) + "] ";
  }
  auto role = string_member(*o, "role");
  out += role ? std::string(*role) : "element";
  auto label = string_member(*o, "label");
  const bool has_label = label && !text::is_blank(*label);
  if (has_label) out += " \"" + text::single_line_preview(*label, 60) + "\"";
  if (auto v = string_member(*o, "value"); v && !(has_label && *v == *label)) {
    out += " value=\"" + text::single_line_preview(*v, 60) + "\"";
  }
  if (const value* e = o->if_contains("enabled"); e && e->is_bool() && !e->get_bool()) out += " disabled";
  if (const value* s = o->if_contains("selected"); s && s->is_bool() && s->get_bool()) out += " selected";
  return out;
}

std::optional<std::string_view> next_word(std::string_view s, std::size_t& at) {
  while (at < s.size()) {
    const std::size_t start = at;
    std::size_t chars = 0;
    std::size_t end = at;
    while (end < s.size()) {
      std::size_t next = end;
      if (!text::unicode_alphanumeric(text::next_code_point(s, next))) break;
      end = next;
      ++chars;
    }
    if (end == start) {
      (void)text::next_code_point(s, at);  // a separator
      continue;
    }
    at = end;
    if (chars >= 2) return s.substr(start, end - start);
  }
  return std::nullopt;
}

namespace {

constexpr std::array<std::string_view, 15> kCheckKeys = {
    "role", "name", "label", "text", "nth", "app", "window", "pid", "window_id", "gone",
    "value", "value_contains", "enabled", "selected", "timeout_ms"};

}  // namespace

velmoran::Result<CheckSpec> parse_check_spec(const value& v, std::chrono::milliseconds default_timeout) {
  const auto* o = v.if_object();
  if (!o) return velmoran::fail(R"(must be an object such as {"role":"button","name":"Save"})");
  for (const auto* m : velmoran::json::members_by_key(*o)) {
    if (std::ranges::find(kCheckKeys, std::string_view(m->key())) != kCheckKeys.end()) continue;
    std::string keys;
    for (auto k : kCheckKeys) keys += (keys.empty() ? "" : ", ") + std::string(k);
    return velmoran::fail("unknown field `" + std::string(m->key()) + "`; a check takes " + keys);
  }
  CheckSpec out;
  auto locator = parse_element_locator(*o);
  if (!locator) return std::unexpected(locator.error());
  out.locator = std::move(*locator);
  if (!out.locator.names_element()) return velmoran::fail("needs `role`, `name` or `text` to say which element");
  auto window = parse_window_selector(*o);
  if (!window) return std::unexpected(window.error());
  out.window = std::move(*window);
  auto gone = read_optional_flag(*o, "gone");
  if (!gone) return std::unexpected(gone.error());
  out.gone = gone->value_or(false);
  auto val = read_optional_text(*o, "value");
  if (!val) return std::unexpected(val.error());
  out.value = *val;
  auto contains = read_optional_text(*o, "value_contains");
  if (!contains) return std::unexpected(contains.error());
  out.value_contains = *contains;
  auto enabled = read_optional_flag(*o, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  out.enabled = *enabled;
  auto selected = read_optional_flag(*o, "selected");
  if (!selected) return std::unexpected(selected.error());
  out.selected = *selected;
  if (out.gone && out.has_state()) return velmoran::fail("`gone:true` cannot be combined with value/enabled/selected");
  if (!out.locator.role && !out.locator.name && out.has_state()) {
    return velmoran::fail("value/enabled/selected need `role` or `name`; `text` alone only checks that the text is shown");
  }
  out.timeout = default_timeout;
  if (const value* t = o->if_contains("timeout_ms"); t && !t->is_null()) {
    auto ms = unsigned_of(*t);
    if (!ms || *ms > 10000) return velmoran::fail("`timeout_ms` must be an integer 0 to 10000");
    out.timeout = std::chrono::milliseconds(*ms);
  }
  return out;
}

std::string describe_check(const CheckSpec& check) {
  std::string out = describe_locator(check.locator) + (check.gone ? " is gone" : " is shown");
  if (check.value) out += ", value \"" + *check.value + "\"";
  if (check.value_contains) out += ", value contains \"" + *check.value_contains + "\"";
  if (check.enabled) out += *check.enabled ? ", enabled" : ", disabled";
  if (check.selected) out += *check.selected ? ", selected" : ", not selected";
  return out;
}

velmoran::Result<std::pair<WindowSelector, ElementLocator>> read_step_target(object& arguments) {
  object moved;
  for (auto key : {"role", "name", "label", "nth", "app", "window"}) {
    if (auto it = arguments.find(key); it != arguments.end()) {
      moved[key] = it->value();
      arguments.erase(it);
    }
  }
  auto locator = parse_element_locator(moved);
  if (!locator) return std::unexpected(locator.error());
  auto window = parse_window_selector(moved);
  if (!window) return std::unexpected(window.error());
  if (const value* pid = arguments.if_contains("pid")) window->pid = signed_of(*pid);
  if (const value* id = arguments.if_contains("window_id")) window->window_id = unsigned_of(*id);
  locator->text.reset();
  return std::pair{std::move(*window), std::move(*locator)};
}

std::string role_key(std::string_view role) {
  std::string out;
  for (char c : role) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  if (out.size() >= 2 && out.starts_with("ax")) out.erase(0, 2);
  return out;
}

std::string normalize_locator_role(std::string_view role) {
  static const std::map<std::string_view, std::string_view> synonyms = [] {
    std::map<std::string_view, std::string_view> m;
    const std::pair<std::string_view, std::vector<std::string_view>> table[] = {
        {"button", {"button", "pushbutton", "togglebutton"}},
        {"textfield",
         {"edit", "text", "entry", "input", "textbox", "textarea", "textfield", "searchfield", "passwordtext",
          "securetextfield"}},
        {"statictext", {"label", "static", "statictext"}},
        {"checkbox", {"check", "checkbox", "checkbutton"}},
        {"radiobutton", {"radio", "radiobutton"}},
        {"popupbutton", {"select", "combobox", "dropdown", "menubutton", "popupbutton"}},
        {"menuitem", {"menuitem", "menuitemradio", "menuitemcheckbox"}},
        {"link", {"link", "hyperlink"}},
        {"image", {"img", "icon", "image"}},
        {"row", {"row", "listitem", "tablerow", "outlinerow"}},
        {"cell", {"cell", "gridcell", "tablecell"}},
        {"tab", {"tab", "pagetab", "tabitem"}},
    };
    for (const auto& [canonical, words] : table) {
      for (auto w : words) m.emplace(w, canonical);
    }
    return m;
  }();
  std::string key = role_key(role);
  if (auto it = synonyms.find(key); it != synonyms.end()) return std::string(it->second);
  return key;
}

bool roles_equal(std::string_view a, std::string_view b) {
  return normalize_locator_role(a) == normalize_locator_role(b);
}

std::string folded(std::string_view t) { return text::unicode_full_lower(text::trim(t)); }

namespace {

// The code point that ends just before byte `at`.
char32_t code_point_before(std::string_view s, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && at - start < 4) --start;
  std::size_t i = start;
  return text::next_code_point(s.substr(0, at), i);
}

// Lines of a tree text, each trimmed.
std::vector<std::string_view> tree_lines(std::string_view tree) {
  std::vector<std::string_view> out = tree_text_lines(tree);
  for (auto& line : out) line = text::trim(line);
  return out;
}

std::string_view first_word(std::string_view s) {
  std::size_t lead = 0;
  while (lead < s.size()) {
    std::size_t n = text::leading_white_space(s.substr(lead));
    if (n == 0) break;
    lead += n;
  }
  s.remove_prefix(lead);
  std::size_t end = 0;
  while (end < s.size() && text::leading_white_space(s.substr(end)) == 0) {
    std::size_t i = end;
    text::next_code_point(s, i);
    end = i;
  }
  return s.substr(0, end);
}

bool is_display_only(const value& row) {
  const auto* o = row.if_object();
  const value* d = o ? o->if_contains("display_only") : nullptr;
  return d && d->is_bool() && d->get_bool();
}

std::optional<std::string> nonblank_label(const value& row) {
  const auto* o = row.if_object();
  auto label = o ? string_member(*o, "label") : std::nullopt;
  if (!label || text::is_blank(*label)) return std::nullopt;
  return std::string(*label);
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (auto word = next_word(s, at)) out.emplace_back(*word);
  return out;
}

}  // namespace

bool contains_at_word_start(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    if (at == 0 || !text::unicode_alphanumeric(code_point_before(haystack, at))) return true;
  }
  return false;
}

Rows match_elements(const array& rows, const ElementLocator& locator) {
  Rows candidates;
  for (const auto& row : rows) {
    if (is_display_only(row)) continue;
    if (locator.role) {
      const auto* o = row.if_object();
      auto role = o ? string_member(*o, "role") : std::nullopt;
      if (!role || !roles_equal(*role, *locator.role)) continue;
    }
    candidates.push_back(&row);
  }
  if (locator.name) {
    const std::string n = folded(*locator.name);
    Rows exact, word_start;
    for (const value* row : candidates) {
      auto label = nonblank_label(*row);
      if (!label) continue;
      const std::string l = folded(*label);
      if (l == n) exact.push_back(row);
      else if (contains_at_word_start(l, n)) word_start.push_back(row);
    }
    candidates = exact.empty() ? std::move(word_start) : std::move(exact);
  }
  const Rows shown = engine::skip_zero_size_frames(rows);
  Rows visible;
  for (const value* row : candidates) {
    if (std::ranges::find(shown, row) != shown.end()) visible.push_back(row);
  }
  return visible.empty() ? candidates : visible;
}

std::optional<Rows> narrow_matches(const Rows& rows, const std::function<bool(const value&)>& keep) {
  Rows kept;
  for (const value* row : rows) {
    if (keep(*row)) kept.push_back(row);
  }
  if (kept.empty() || kept.size() == rows.size()) return std::nullopt;
  return kept;
}

std::vector<std::string> matching_tree_lines(std::string_view tree, const std::optional<std::string>& role,
                                             const std::optional<std::string>& name,
                                             const std::optional<std::string>& text_wanted) {
  std::vector<std::string> out;
  if (!text_wanted && !name) return out;
  const std::string want_text = text_wanted ? folded(*text_wanted) : std::string();
  const std::string want_name = name ? folded(*name) : std::string();
  for (std::string_view line : tree_lines(tree)) {
    if (!line.starts_with("- ")) continue;
    const std::string lowered = folded(line);
    if (text_wanted && lowered.find(want_text) == std::string::npos) continue;
    if (name && !contains_at_word_start(lowered, want_name)) continue;
    if (role) {
      std::string_view rest = line.substr(2);
      std::size_t skip = rest.find_first_not_of("0123456789[]");
      rest.remove_prefix(skip == std::string_view::npos ? rest.size() : skip);
      if (!roles_equal(first_word(rest), *role)) continue;
    }
    out.emplace_back(line);
  }
  return out;
}

array display_only_rows(std::string_view tree, const ElementLocator& locator) {
  array out;
  if (!locator.names_element()) return out;
  for (std::string_view line : tree_lines(tree)) {
    if (!line.starts_with("- ")) continue;
    std::string_view rest = line.substr(2);
    if (rest.starts_with('[')) continue;
    std::string_view role = first_word(rest);
    if (role.empty()) continue;
    std::string_view after = rest.substr(rest.find(role) + role.size());
    while (std::size_t n = text::leading_white_space(after)) after.remove_prefix(n);
    value label = nullptr;
    if (after.starts_with('"') && after.find('"', 1) != std::string_view::npos) {
      label = after.substr(1, after.find('"', 1) - 1);
    } else if (after.find('(') != std::string_view::npos && after.ends_with(')')) {
      std::size_t open = after.rfind('(');
      label = after.substr(open + 1, after.size() - open - 2);
    }
    value val = nullptr;
    if (std::size_t eq = after.find("= "); eq != std::string_view::npos && eq + 2 < after.size() &&
                                           after[eq + 2] == '"') {
      std::size_t close = after.find('"', eq + 3);
      if (close != std::string_view::npos) val = after.substr(eq + 3, close - eq - 3);
    }
    const std::string lowered = folded(rest);
    if (locator.role && !roles_equal(role, *locator.role)) continue;
    if (locator.name && !contains_at_word_start(lowered, folded(*locator.name))) continue;
    if (locator.text && lowered.find(folded(*locator.text)) == std::string::npos) continue;
    out.push_back(object{{"display_only", true}, {"label", label}, {"role", role}, {"text", rest}, {"value", val}});
  }
  return out;
}

std::size_t label_word_overlap(const value& row, const ElementLocator& locator) {
  if (!locator.name) return 0;
  auto label = nonblank_label(row);
  if (!label) return 0;
  const auto name_words = split_words(folded(*locator.name));
  const auto label_words = split_words(folded(*label));
  std::size_t n = 0;
  for (const auto& w : name_words) {
    if (std::ranges::find(label_words, w) != label_words.end()) ++n;
  }
  return n;
}

std::string nearest_hint(const array& rows, const ElementLocator& locator) {
  std::vector<std::pair<std::size_t, const value*>> pool;
  auto in_pool = [&](const value* row) {
    return std::ranges::any_of(pool, [&](const auto& p) { return p.second == row; });
  };
  if (locator.role) {
    ElementLocator role_only;
    role_only.role = locator.role;
    for (const value* row : match_elements(rows, role_only)) {
      if (nonblank_label(*row)) pool.emplace_back(label_word_overlap(*row, locator), row);
    }
    if (locator.name) {
      for (const auto& row : rows) {
        if (is_display_only(row) || !nonblank_label(row) || in_pool(&row)) continue;
        if (auto score = label_word_overlap(row, locator); score > 0) pool.emplace_back(score, &row);
      }
    }
  } else if (locator.name) {
    for (const auto& row : rows) {
      if (is_display_only(row) || !nonblank_label(row)) continue;
      if (auto score = label_word_overlap(row, locator); score > 0) pool.emplace_back(score, &row);
    }
  }
  if (pool.empty()) return rows.empty() ? "; the window has no readable elements" : "";
  std::ranges::stable_sort(pool, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out = "; nearest: ";
  for (std::size_t k = 0; k < pool.size() && k < 5; ++k) {
    if (k > 0) out += "; ";
    out += element_summary(*pool[k].second);
  }
  return out;
}

std::vector<std::string_view> tree_text_lines(std::string_view tree) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= tree.size()) {
    std::size_t end = tree.find('\n', start);
    std::string_view line = tree.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quv::batch
