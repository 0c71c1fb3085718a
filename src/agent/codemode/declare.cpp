/*
 * Turns the JSON Schemas of tools into TypeScript-like declarations and builds from them the text
 * that describes codemode to a model. A listing goes from `codemode_description` through
 * `declare_tool` into `declare_schema`, which recurses through the array and object helpers and
 * back into itself. One `DeclareContext` travels with a rendering: it holds the root schema for
 * references, the references being followed, their running count, and whether comments and
 * annotations are wanted. Two limits keep the text short: a character cap on a tool's arguments,
 * and a budget shared by all groups of the listing. What can't be expressed comes out as
 * `unknown`.
 */
#include "agent/codemode/declare.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ranges>

#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::agent::codemode {

namespace bj = boost::json;

const std::string_view kDescriptionText =
    "Run JavaScript that calls other tools. `code` is raw JavaScript (no code fence), run as the body of an async "
    "function in a QuickJS sandbox: top-level `await` and `return` work. No Node, file system, network, or timers.\n"
    "- `await tools.<name>({ ...args })` resolves to a string, or to what the tool's declaration says, and rejects "
    "with an Error on failure. A tool whose declaration returns an object resolves on failure too when it returned "
    "that object; check its fields. A tool that gave an image resolves to an image block `{ type: \"image\", data, "
    "mimeType, note }`, which `image()` shows. Calls run side by side (`Promise.all`, `Promise.allSettled`); those "
    "still running when the script ends are cancelled.\n"
    "- Only what the script puts out reaches you: filter and cut large results down in the script.\n"
    "- Optional first line: `// @options: {\"max_output_tokens\": 10000, \"timeout_ms\": 60000}`. Output longer than "
    "`max_output_tokens` (default 10000) keeps its start and end, and the full text is written to a file. "
    "`timeout_ms` is a deadline for the whole script; there is none by default.\n"
    "\n"
    "Globals:\n"
    "- `text(value)`, `image(dataUrlOrImageBlock)`, `console.log(...)`, and top-level `return` add output; `exit()` "
    "ends the script. With several text items, each starts with a `==> text N/M <==` line, and `console` lines "
    "follow the other output in one `<console_output>` block. `image()` also saves the image to a temp file and the "
    "result names its path.\n"
    "- `store(key, value)` and `load(key)` keep small JSON values across codemode calls, when the script succeeds.\n"
    "- `ALL_TOOLS` (every tool as `{ name, description }`), `await searchTools(query, { limit?, namespace? })` (the "
    "best matches among them), `await describeTool(name)` (a tool's description and declaration), `await "
    "describeNamespace(name)` (an MCP server's `{ name, description?, instructions?, tools }`, `tools` being its "
    "tools' names): find the tools that are not listed here, such as MCP tools.";

namespace {

constexpr std::string_view kListingHeading = "Tools (declared to you as well: a script passes the same arguments):";
// Counted in code points, before line breaks are escaped. A longer annotation is left out whole,
// since a cut pattern or default would mislead.
constexpr std::size_t kMaxAnnotationChars = 80;

// Counts the bytes that do not continue a UTF-8 sequence (continuation bytes are 10xxxxxx), so a
// two-byte "é" counts as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The four line terminators of JavaScript. U+2028 and U+2029 matter as much as the usual two: any
// of them would end a `//` comment and leave the rest of its text as code.
bool is_line_break(char32_t cp) { return cp == U'\n' || cp == U'\r' || cp == U'\u2028' || cp == U'\u2029'; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Keeps the order of first appearance. The search is linear, which suits the short member lists of
// a schema.
void push_unique(std::vector<std::string>& texts, std::string text) {
  if (std::ranges::find(texts, text) == texts.end()) texts.push_back(std::move(text));
}

// Null means that the key is absent. A key that holds JSON null gives a pointer to that null
// value, so callers can tell the two apart.
const bj::value* member(const bj::object& object, std::string_view key) { return object.if_contains(key); }

const bj::array* array_member(const bj::object& object, std::string_view key) {
  const auto* v = member(object, key);
  return v ? v->if_array() : nullptr;
}

// Strict: an absent key, a number or a string is not true. The exclusive bounds depend on this, as
// they may be a number or a boolean.
bool is_true(const bj::value* v) { return v && v->is_bool() && v->get_bool(); }

// A union: duplicates dropped, and one member that says nothing makes the
// whole say nothing.
std::string union_of(const std::vector<std::string>& members) {
  // Callers drop the duplicates with `push_unique` before they come here. No members means that no
  // value fits, hence `never`. Only a member that is exactly `unknown` absorbs the others:
  // `Array<unknown> | string` stays as it is.
  if (members.empty()) return "never";
  if (std::ranges::find(members, "unknown") != members.end()) return "unknown";
  return join(members, " | ");
}

// Expects a number; another kind would make `get_double` throw.
std::string number_text(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  const double d = v.get_double();
  // Whole doubles lose their fraction, so 3.0 gives "3", and negative zero gives "0". From 1e21 on
  // JavaScript itself writes numbers with an exponent, so those are left to the general formatter,
  // as are fractions.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return d == 0 ? "0" : fmt::format("{:.0f}", d);
  return json::format_f64(d);
}

// Declared ahead because `declare_by_type` calls both, and both come back to it through
// `declare_schema`.
std::string declare_array(const bj::object& schema, DeclareContext& context);
std::string declare_object(const bj::object& schema, DeclareContext& context);

// The type comes apart from the schema so that a list of types can call this once per entry with
// the same schema. Without a type the shape is inferred from the keywords, those of objects before
// those of arrays.
std::string declare_by_type(const bj::object& schema, const bj::value* type, DeclareContext& context) {
  if (!type) {
    if (member(schema, "properties") || member(schema, "additionalProperties") || member(schema, "required")) {
      return declare_object(schema, context);
    }
    if (member(schema, "items") || member(schema, "prefixItems")) return declare_array(schema, context);
    return "unknown";
  }
  if (!type->is_string()) return "unknown";
  const std::string_view name = type->get_string();
  if (name == "string") return "string";
  if (name == "number" || name == "integer") return "number";
  if (name == "boolean") return "boolean";
  if (name == "null") return "null";
  if (name == "array") return declare_array(schema, context);
  if (name == "object") return declare_object(schema, context);
  return "unknown";
}

std::string declare_array(const bj::object& schema, DeclareContext& context) {
  const auto* items = member(schema, "items");
  // A single item schema, which may also be a boolean, settles the type here. Below, a tuple is
  // read from `prefixItems`, or else from an `items` array:
  // `[{"type":"string"},{"type":"integer"}]` gives `[string, number]`.
  if (items && !items->is_array()) return "Array<" + declare_schema(*items, context) + ">";
  const bj::array* tuple = array_member(schema, "prefixItems");
  if (!tuple && items) tuple = items->if_array();
  if (!tuple || tuple->empty()) return "unknown[]";
  std::vector<std::string> members;
  for (const auto& item : *tuple) members.push_back(declare_schema(item, context));
  return "[" + join(members, ", ") + "]";
}

std::string declare_object(const bj::object& schema, DeclareContext& context) {
  // The keys and values point into `schema`, which must outlive this call's work on them.
  std::vector<std::pair<std::string_view, const bj::value*>> properties;
  if (const auto* p = member(schema, "properties"); p && p->is_object()) {
    for (const auto& m : p->get_object()) properties.emplace_back(m.key(), &m.value());
  }
  // Sorting by key makes the declaration independent of the order in which the schema lists its
  // properties.
  std::ranges::stable_sort(properties, {}, &std::pair<std::string_view, const bj::value*>::first);
  std::vector<std::string_view> required;
  if (const auto* r = array_member(schema, "required")) {
    for (const auto& name : *r) {
      if (name.is_string()) required.push_back(name.get_string());
    }
  }

  std::vector<std::string> entries;
  std::vector<std::vector<std::string>> comments;
  bool commented = false;
  for (const auto& [key, property] : properties) {
    // A key that `js_identifier` would change is written as a quoted string instead: `a-b` becomes
    // `"a-b"`. The property keeps its real name, unlike a tool, whose name is rewritten.
    std::string name = js_identifier(key) == key ? std::string(key) : literal_type(bj::value(bj::string_view(key)));
    const bool optional = std::ranges::find(required, key) == required.end();
    entries.push_back(name + (optional ? "?" : "") + ": " + declare_schema(*property, context) + ";");
    if (context.comments) {
      // `comments[i]` belongs to `entries[i]`, so both must grow together in this loop. The index
      // signature added later has no counterpart, which is why the layout below checks the size of
      // `comments`.
      comments.push_back(schema_comment_lines(*property, context));
      commented = commented || !comments.back().empty();
    }
  }
  // An absent `additionalProperties` adds an index signature only when no property is declared:
  // `{"type":"object"}` gives `{ [key: string]: unknown; }`. An explicit false adds none, so
  // without properties the result is `{}`.
  const auto* additional = member(schema, "additionalProperties");
  if (!additional) {
    if (properties.empty()) entries.emplace_back("[key: string]: unknown;");
  } else if (is_true(additional)) {
    entries.emplace_back("[key: string]: unknown;");
  } else if (!(additional->is_bool() && !additional->get_bool())) {
    entries.push_back("[key: string]: " + declare_schema(*additional, context) + ";");
  }
  if (entries.empty()) return "{}";
  if (!commented) return "{ " + join(entries, " ") + " }";

  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i < comments.size()) {
      for (const auto& line : comments[i]) out += "\n  // " + line;
    }
    out += "\n  ";
    // A nested object may span lines of its own. Indenting after each of its breaks adds two
    // spaces per level of nesting.
    for (const char c : entries[i]) out += c == '\n' ? std::string_view("\n  ") : std::string_view(&c, 1);
  }
  return out + "\n}";
}

// What a keyword of `schema` reports for the annotations, keeping the older
// boolean form of the exclusive bounds readable.
const bj::value* bound_value(const bj::object& schema, std::string_view keyword) {
  // With `{"minimum":5,"exclusiveMinimum":true}` the keyword `minimum` reports nothing and
  // `exclusiveMinimum` reports 5, so the bound appears once, as `@exclusiveMinimum 5`. When both
  // are numbers, each reports its own.
  const auto* own = member(schema, keyword);
  if (keyword == "minimum" && is_true(member(schema, "exclusiveMinimum"))) return nullptr;
  if (keyword == "maximum" && is_true(member(schema, "exclusiveMaximum"))) return nullptr;
  if (keyword == "exclusiveMinimum" && is_true(own)) return member(schema, "minimum");
  if (keyword == "exclusiveMaximum" && is_true(own)) return member(schema, "maximum");
  return own;
}

// The declared type is `number` for integers too, so the annotation built from this is what keeps
// the difference visible.
bool says_integer(const bj::object& schema) {
  const auto* type = member(schema, "type");
  if (!type) return false;
  if (type->is_string()) return type->get_string() == "integer";
  if (type->is_array()) {
    return std::ranges::any_of(type->get_array(), [](const bj::value& t) { return t.is_string() && t.get_string() == "integer"; });
  }
  return false;
}

// The one member of a nullable union ("anyOf" or "oneOf" of a type and null).
const bj::object* nullable_member(const bj::object& schema) {
  // Null unless exactly one option remains once those of type null are skipped, and that option is
  // an object. `[{"type":"integer","minimum":1},{"type":"null"}]` gives the first option, and
  // `annotations_of` can then report its minimum.
  const bj::array* options = array_member(schema, "anyOf");
  if (!options) options = array_member(schema, "oneOf");
  if (!options) return nullptr;
  const bj::value* found = nullptr;
  std::size_t count = 0;
  for (const auto& option : *options) {
    const auto* object = option.if_object();
    const auto* type = object ? member(*object, "type") : nullptr;
    if (type && type->is_string() && type->get_string() == "null") continue;
    found = &option;
    ++count;
  }
  return count == 1 ? found->if_object() : nullptr;
}

// For comparing only. Integers beyond 2^53 may round to the same double; the printed bound still
// comes from the original value.
double as_number(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Collects keywords from the schema and, for a nullable union, from its one real member, because
// the constraints may sit on either. The order of the output follows the table, not the schema.
std::vector<std::string> annotations_of(const bj::object& schema) {
  // Where both sources set a bound the tighter one is shown: the greatest of the lower bounds, the
  // least of the upper ones. With minimum 1 outside and 3 inside, the result is `@minimum 3`.
  // Keywords that have no tighter value list each distinct one.
  enum class Mode { greatest, least, each };
  static constexpr std::pair<std::string_view, Mode> kKeywords[] = {
      {"minimum", Mode::greatest},   {"exclusiveMinimum", Mode::greatest}, {"maximum", Mode::least},
      {"exclusiveMaximum", Mode::least}, {"multipleOf", Mode::each},       {"minLength", Mode::greatest},
      {"maxLength", Mode::least},    {"pattern", Mode::each},              {"format", Mode::each},
      {"minItems", Mode::greatest},  {"maxItems", Mode::least}};
  const bj::object* inner = nullable_member(schema);
  std::vector<const bj::object*> sources{&schema};
  if (inner) sources.push_back(inner);

  std::vector<std::string> out;
  if (std::ranges::any_of(sources, [](const bj::object* s) { return says_integer(*s); })) out.emplace_back("@integer");
  for (const auto& [keyword, mode] : kKeywords) {
    std::vector<const bj::value*> values;
    for (const auto* source : sources) {
      if (const auto* v = bound_value(*source, keyword)) values.push_back(v);
    }
    const std::string at = "@" + std::string(keyword) + " ";
    if (mode == Mode::each) {
      std::vector<const bj::value*> seen;
      for (const auto* v : values) {
        if (!v->is_number() && !v->is_string()) continue;
        if (std::ranges::any_of(seen, [&](const bj::value* s) { return *s == *v; })) continue;
        seen.push_back(v);
        out.push_back(at + (v->is_string() ? std::string(v->get_string()) : number_text(*v)));
      }
      continue;
    }
    const bj::value* best = nullptr;
    for (const auto* v : values) {
      if (!v->is_number()) continue;
      // The comparison is strict, so on a tie the value of the outer schema, which comes first in
      // `sources`, stays.
      if (!best || (mode == Mode::greatest ? as_number(*v) > as_number(*best) : as_number(*v) < as_number(*best))) {
        best = v;
      }
    }
    if (best) out.push_back(at + number_text(*best));
  }
  if (std::ranges::any_of(sources, [](const bj::object* s) { return is_true(member(*s, "uniqueItems")); })) {
    out.emplace_back("@uniqueItems");
  }
  // Read from the outer schema alone. A null default is not reported.
  if (const auto* d = member(schema, "default"); d && !d->is_null()) out.push_back("@default " + literal_type(*d));
  if (is_true(member(schema, "deprecated"))) out.emplace_back("@deprecated");
  return out;
}

// An annotation with its line breaks written as escapes.
std::string escaped_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(text, i);
    if (is_line_break(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

// Replaces each code point that does not fit with one underscore, however many bytes it has:
// `get-item` gives `get_item`, and `2fa` gives `_fa` because a digit can't come first. Callers
// also compare the result with the name to learn whether it was an identifier already.
std::string js_identifier(std::string_view name) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = text::next_code_point(name, i);
    const bool letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
    const bool digit = cp >= '0' && cp <= '9';
    out += letter || (digit && !first) ? static_cast<char>(cp) : '_';
    first = false;
  }
  return out.empty() ? "_" : out;
}

// Recurses by hand through arrays and objects, so that nested numbers are written by `number_text`
// as well: `[1.0,"a"]` gives `[1,"a"]`. Strings, booleans and null are the same in JSON and
// TypeScript, so the serializer writes them.
std::string literal_type(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return number_text(value);
    case bj::kind::array: {
      std::vector<std::string> members;
      for (const auto& v : value.get_array()) members.push_back(literal_type(v));
      return "[" + join(members, ",") + "]";
    }
    case bj::kind::object: {
      std::vector<std::string> members;
      for (const auto& m : value.get_object()) {
        std::string key;
        json::append_string(key, m.key());
        members.push_back(key + ":" + literal_type(m.value()));
      }
      return "{" + join(members, ",") + "}";
    }
    default:
      return json::serialize(value);
  }
}

// The first keyword that applies decides, in this order: `$ref`, `const`, `enum`, `anyOf` or
// `oneOf`, `allOf`, `type`. Moving a check changes the result for schemas that combine them.
std::string declare_schema(const bj::value& schema, DeclareContext& context) {
  if (schema.is_bool()) return schema.get_bool() ? "unknown" : "never";
  const auto* object = schema.if_object();
  if (!object || object->empty()) return "unknown";

  if (const auto* ref = member(*object, "$ref"); ref && ref->is_string()) {
    const std::string reference(ref->get_string());
    // `refs` holds the references open at this moment and stops cycles: a node whose optional
    // `next` refers to the node itself gives `{ next?: unknown; }`. `followed` is not lowered
    // again, so it also bounds schemas that have no cycle but fan out widely.
    if (std::ranges::find(context.refs, reference) != context.refs.end() || context.followed >= kMaxReferences) {
      return "unknown";
    }
    const auto* target = context.root ? tools::resolve_json_pointer(reference, *context.root) : nullptr;
    if (!target) return "unknown";
    ++context.followed;
    context.refs.push_back(reference);
    std::string out = declare_schema(*target, context);
    // Taken off again so that a sibling may use the same reference; only a reference inside its
    // own target counts as a cycle.
    context.refs.pop_back();
    return out;
  }
  if (const auto* constant = member(*object, "const")) return literal_type(*constant);
  if (const auto* values = array_member(*object, "enum")) {
    std::vector<std::string> members;
    // Duplicates are found by their text, so 1 and 1.0 give a single `1`.
    for (const auto& v : *values) push_unique(members, literal_type(v));
    return members.empty() ? "never" : join(members, " | ");
  }
  const bj::array* options = array_member(*object, "anyOf");
  if (!options) options = array_member(*object, "oneOf");
  if (options) {
    std::vector<std::string> members;
    for (const auto& option : *options) push_unique(members, declare_schema(option, context));
    return union_of(members);
  }
  if (const auto* all = array_member(*object, "allOf")) {
    std::vector<std::string> members;
    for (const auto& part : *all) {
      std::string text = declare_schema(part, context);
      // Adds nothing to an intersection, so it is dropped, the opposite of what it does in a
      // union.
      if (text == "unknown") continue;
      // `&` binds tighter than `|`, so a union needs parentheses here. The search also matches a
      // union deep inside an object, where the extra parentheses change nothing.
      members.push_back(text.find(" | ") == std::string::npos ? std::move(text) : "(" + text + ")");
    }
    return members.empty() ? "unknown" : join(members, " & ");
  }
  const auto* type = member(*object, "type");
  if (type && type->is_array()) {
    std::vector<std::string> members;
    // The members may coincide once rendered: `["integer","number","null"]` gives `number | null`.
    for (const auto& t : type->get_array()) push_unique(members, declare_by_type(*object, &t, context));
    return union_of(members);
  }
  return declare_by_type(*object, type, context);
}

// Gives the lines without their `//`, which `declare_object` adds. The description comes first,
// one entry per line that isn't blank, then all annotations on a single line.
std::vector<std::string> schema_comment_lines(const bj::value& schema, const DeclareContext& context) {
  std::vector<std::string> lines;
  const auto* object = schema.if_object();
  if (!object) return lines;
  if (const auto* d = member(*object, "description"); d && d->is_string()) {
    const std::string_view description = d->get_string();
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
      if (const auto line = text::trim(description.substr(start, end - start)); !line.empty()) lines.emplace_back(line);
    };
    for (std::size_t i = 0; i < description.size();) {
      const std::size_t at = i;
      // `at` is the offset of the break and `i` the one just after it, so the break is in neither
      // line. A CR LF pair yields an empty piece between its two characters, which `take` drops.
      if (is_line_break(text::next_code_point(description, i))) {
        take(at);
        start = i;
      }
    }
    take(description.size());
  }
  if (!context.annotations) return lines;
  std::vector<std::string> kept;
  for (const auto& annotation : annotations_of(*object)) {
    if (char_count(annotation) <= kMaxAnnotationChars) kept.push_back(escaped_breaks(annotation));
  }
  if (!kept.empty()) lines.push_back(join(kept, " "));
  return lines;
}

std::string declare_tool(const tools::ToolDefinition& tool, bool comments) {
  // Each attempt starts with a fresh context, so references followed in one do not count against
  // the next.
  const auto render = [&](bool annotations) {
    DeclareContext context{&tool.input_schema, {}, 0, comments, annotations};
    return declare_schema(tool.input_schema, context);
  };
  std::string args = render(comments);
  // Shortens in steps: first the annotations go and the descriptions stay, then the whole argument
  // type becomes `unknown`. Without comments the first rendering had no annotations either, so a
  // second would be the same.
  if (char_count(args) > kMaxArgumentChars) {
    args = comments ? render(false) : args;
    if (char_count(args) > kMaxArgumentChars) args = "unknown";
  }
  return js_identifier(tool.name) + "(args: " + args + "): Promise<" + tool.output_type.value_or("string") + ">;";
}

std::string describe_tool_text(const tools::ToolDefinition& tool) {
  std::vector<std::string> guidelines;
  for (const auto& line : tool.guidelines) {
    if (const auto trimmed = text::trim(line); !trimmed.empty()) guidelines.emplace_back(trimmed);
  }
  std::string head = tool.description;
  // Trimming the description first leaves exactly one blank line before the guidelines. If the
  // description is empty, the trim below removes that blank line again.
  if (!guidelines.empty()) head = std::string(text::trim(tool.description)) + "\n\n" + join(guidelines, "\n");
  return std::string(text::trim(head)) + "\n\ncodemode tool declaration:\n```ts\ndeclare const tools: { " +
         declare_tool(tool, true) + " };\n```";
}

std::string codemode_description(const std::vector<tools::ToolDefinition>& tools, const NamespaceLookup& lookup) {
  struct Entry {
    std::string line;
    std::size_t cost = 0;
    bool selected = false;
  };
  // The group without a namespace sorts first, as the empty key.
  std::map<std::optional<std::string>, std::vector<Entry>> groups;
  for (const auto& tool : tools) {
    // Such tools stay out of the listing, and a namespace that has no others gets no heading
    // either.
    if (tool.codemode_only) continue;
    std::string line = "  " + declare_tool(tool, false);
    // The declaration shows the rewritten name, so the real one follows as a comment:
    // `get_item(...) // get-item`. A line break in the name becomes a space, or the rest would
    // fall out of the comment.
    if (js_identifier(tool.name) != tool.name) {
      line += " // ";
      for (std::size_t i = 0; i < tool.name.size();) {
        const std::size_t start = i;
        const char32_t cp = text::next_code_point(tool.name, i);
        line += is_line_break(cp) ? std::string_view(" ") : std::string_view(tool.name).substr(start, i - start);
      }
    }
    // One unit for every four bytes begun: a line of 10 bytes costs 3. Computed before the line is
    // moved into its group.
    const std::size_t cost = (line.size() + 3) / 4;
    groups[tool.namespace_].push_back({std::move(line), cost});
  }
  if (groups.empty()) return std::string(kDescriptionText);

  // Each group offers its cheapest declaration in turn, until one does not fit.
  struct Queue {
    std::vector<Entry*> order;
    std::size_t next = 0;
  };
  std::vector<Queue> queues;
  for (auto& [name, entries] : groups) {
    Queue queue;
    // These pointers lead into the vectors in `groups`, which must not grow or be reordered from
    // here on. Only the queue is sorted, so the groups keep the order of `tools`.
    for (auto& entry : entries) queue.order.push_back(&entry);
    std::ranges::stable_sort(queue.order, {}, &Entry::cost);
    queues.push_back(std::move(queue));
  }
  std::vector<Queue*> active;
  // Taken once `queues` is complete, since a growing vector would move the elements pointed to.
  for (auto& queue : queues) active.push_back(&queue);
  std::size_t budget = kListingBudget;
  while (!active.empty()) {
    // Each pass takes at most one entry per group, so a large namespace can't use up the budget
    // before the others have had a turn. With a budget of 10 and costs of 3 and 4 against 5, the
    // first pass takes 3 and 5; the 2 left are too few for the 4.
    std::erase_if(active, [&](Queue* queue) {
      // A group that doesn't fit leaves for good: its later entries cost at least as much and the
      // budget only shrinks. The check also keeps the subtraction below from wrapping around.
      if (queue->next == queue->order.size() || queue->order[queue->next]->cost > budget) return true;
      Entry* entry = queue->order[queue->next++];
      entry->selected = true;
      budget -= entry->cost;
      return false;
    });
  }

  std::vector<std::string> parts{std::string(kDescriptionText), std::string(kListingHeading)};
  for (const auto& [name, entries] : groups) {
    const auto selected = std::ranges::count_if(entries, &Entry::selected);
    if (name) {
      std::string heading = "## " + *name;
      if (selected == 0) {
        heading += " (tools not listed)";
      } else if (static_cast<std::size_t>(selected) < entries.size()) {
        heading += " (some tools not listed)";
      }
      // `lookup` may be empty; the heading then goes without a description.
      if (const auto info = lookup ? lookup(*name) : std::nullopt; info && info->description) {
        if (const auto description = text::trim(*info->description); !description.empty()) {
          heading += "\n" + std::string(description);
        }
      }
      parts.push_back(std::move(heading));
    }
    // A namespace with nothing selected still keeps its heading, so the reader learns that it
    // exists and can ask for its tools.
    if (selected == 0) continue;
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
      if (entry.selected) lines.push_back(entry.line);
    }
    parts.push_back("```ts\ndeclare const tools: {\n" + join(lines, "\n") + "\n};\n```");
  }
  return join(parts, "\n\n");
}

}  // namespace velmoran::agent::codemode
