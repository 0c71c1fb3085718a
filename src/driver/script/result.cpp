#include "driver/script/result.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>

#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace quv::script {

using boost::json::array;
using boost::json::object;
using boost::json::value;

std::string truncate_chars(std::string_view text, std::size_t n) {
  bool cut = false;
  std::string out(velmoran::text::first_chars(text, n, &cut));
  if (cut) out += "\xE2\x80\xA6";
  return out;
}

namespace {

// The compact text the wire writes for `v` (numbers as the driver writes
// them, not Boost's "1.5E0"), stopped once at least `limit` bytes are down.
void append_bounded(std::string& out, const value& v, std::size_t limit) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_:
      if (std::isfinite(v.get_double())) velmoran::json::append_f64(out, v.get_double());
      else out += "null";
      return;
    case boost::json::kind::string: {
      // Escapes never shrink a text: four bytes past the limit are enough to
      // pass it with whole characters.
      const std::string_view s = v.get_string();
      velmoran::json::append_string(out, s.substr(0, limit - std::min(limit, out.size()) + 4));
      return;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (out.size() >= limit) return;
        if (!first) out += ',';
        first = false;
        append_bounded(out, e, limit);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (out.size() >= limit) return;
        if (!first) out += ',';
        first = false;
        velmoran::json::append_string(out, m.key());
        out += ':';
        append_bounded(out, m.value(), limit);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string truncate_json(const value& v, std::size_t n) {
  // A character takes at most four bytes: past this many bytes the text has
  // more than `n` characters, so it is cut.
  std::string text;
  append_bounded(text, v, (n + 1) * 4);
  return truncate_chars(text, n);
}

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

char* put(char* at, std::string_view text) { return std::copy(text.begin(), text.end(), at); }
template <std::integral N>
char* put(char* at, N n) {
  return std::to_chars(at, at + 20, n).ptr;
}

// A call's line of the text, "\n  N. line L op ok (M ms): detail", written
// in one go: a log of up to 500 calls took eight appends a line.
void append_call_line(std::string& text, const CallRecord& r) {
  bool cut = false;
  const std::string_view detail = velmoran::text::first_chars(r.detail, 160, &cut);
  // The numbers take at most 20 digits each; the words and marks 40 bytes.
  const std::size_t most = 3 * 20 + 40 + r.op.size() + detail.size();
  const std::size_t at = text.size();
  text.resize_and_overwrite(at + most, [&](char* out, std::size_t) {
    char* p = put(out + at, "\n  ");
    p = put(p, r.call);
    p = put(p, ". ");
    if (r.line != 0) {
      p = put(p, "line ");
      p = put(p, r.line);
      p = put(p, " ");
    }
    p = put(p, r.op);
    p = put(p, r.ok ? " ok (" : " ERROR (");
    p = put(p, r.elapsed.count());
    p = put(p, " ms)");
    if (!detail.empty()) {
      p = put(p, ": ");
      p = put(p, detail);
      if (cut) p = put(p, kEllipsis);
    }
    return static_cast<std::size_t>(p - out);
  });
}

value optional_json(const std::optional<std::string>& v) { return v ? value(*v) : value(nullptr); }
value optional_json(const std::optional<std::uint32_t>& v) { return v ? value(*v) : value(nullptr); }

}  // namespace

engine::ToolResult build_script_result(const std::optional<ScriptOutcome>& outcome,
                                       const std::vector<CallRecord>& calls,
                                       std::vector<engine::ContentItem> collected, std::chrono::milliseconds elapsed,
                                       std::uint32_t max_calls) {
  ScriptOutcome abandoned;
  abandoned.result = std::unexpected(ScriptFailure{FailureKind::timeout, std::string(kAbandoned)});
  abandoned.driver_calls = static_cast<std::uint32_t>(calls.size());
  const ScriptOutcome& run = outcome ? *outcome : abandoned;
  const auto ms = elapsed.count();

  // The text, line by line: a log of up to 500 calls is written into it in
  // place rather than as a line each and a join.
  std::string text;
  text.reserve(256 + 64 * calls.size());
  const auto add_line = [&text](std::string_view l) {
    if (!text.empty()) text += '\n';
    text += l;
  };
  // The value, or the error, as a member of the structured result.
  value outcome_member;
  if (run.result) {
    value shown = *run.result;
    velmoran::json::sort_keys(shown);
    add_line("run_script: ok in " + std::to_string(ms) + " ms, " + std::to_string(run.driver_calls) +
                    " driver call(s)");
    add_line("return value: " + truncate_json(shown, 8000));
    outcome_member = std::move(shown);
  } else {
    const ScriptFailure& failure = run.result.error();
    const CallRecord* record = nullptr;
    if (failure.call) {
      for (const auto& r : calls) {
        if (r.call == *failure.call) record = &r;
      }
    }
    std::optional<std::uint32_t> line = failure.line;
    if (!line && record && record->line != 0) line = record->line;
    std::vector<std::string> parts;
    if (line) parts.push_back("line " + std::to_string(*line));
    if (record) parts.push_back("call " + std::to_string(record->call) + " (" + record->op + ")");
    else if (failure.op) parts.push_back("call to " + *failure.op);
    std::string where;
    for (const auto& part : parts) where += (where.empty() ? " at " : ", ") + part;
    add_line("run_script: ERROR (" + std::string(failure_kind_name(failure.kind)) + ")" + where + ": " +
                    failure.message);
    add_line("after " + std::to_string(ms) + " ms and " + std::to_string(run.driver_calls) +
                    " driver call(s); calls before the error took effect");
    outcome_member = object{{"call", optional_json(failure.call)},
                                 {"code", optional_json(failure.code)},
                                 {"kind", failure_kind_name(failure.kind)},
                                 {"line", optional_json(line)},
                                 {"message", failure.message},
                                 {"op", optional_json(failure.op)}};
  }
  if (!run.console.empty()) {
    add_line("console (" + std::to_string(run.console.size()) + " line(s)" +
                    (run.console_truncated ? ", truncated" : "") + "):");
    for (const auto& l : run.console) {
      text += "\n  ";
      text += l;
    }
  }
  // One arena for the structured result, freed with it: a log of up to 500
  // calls made eight allocations a call and as many frees.
  const boost::json::storage_ptr arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  array call_log(arena);
  if (!calls.empty()) add_line("calls:");
  call_log.reserve(calls.size());
  // Every entry has the same keys, in key order: each is a copy of this one
  // with its values set in place, which looks no key up.
  object shape(arena);
  shape.reserve(6);
  for (auto key : {"call", "detail", "line", "ms", "ok", "op"}) shape.emplace(key, nullptr);
  for (const auto& r : calls) {
    append_call_line(text, r);
    auto* member = call_log.emplace_back(shape).get_object().begin();
    member[0].value() = r.call;
    // In place: assigning a text makes a value of it and swaps it in.
    member[1].value().emplace_string() = r.detail;
    if (r.line != 0) member[2].value() = r.line;
    member[3].value() = r.elapsed.count();
    member[4].value() = r.ok;
    member[5].value().emplace_string() = r.op;
  }
  array console(arena);
  for (const auto& l : run.console) console.emplace_back(l);
  // Written in key order, as every result's keys are: only the script's own
  // value needed sorting.
  object structured(arena);
  structured.reserve(9);
  structured.emplace("calls", std::move(call_log));
  structured.emplace("console", std::move(console));
  structured.emplace("console_truncated", run.console_truncated);
  structured.emplace("driver_calls", run.driver_calls);
  structured.emplace("elapsed_ms", ms);
  if (!run.result) structured.emplace("error", std::move(outcome_member));
  structured.emplace("max_calls", max_calls);
  structured.emplace("ok", run.result.has_value());
  if (run.result) structured.emplace("value", std::move(outcome_member));

  engine::ToolResult result;
  result.content.push_back(engine::ContentItem::of_text(std::move(text)));
  for (auto& item : collected) result.content.push_back(std::move(item));
  result.structured = std::move(structured);
  if (!run.result) result.is_error = true;
  return result;
}

}  // namespace quv::script
