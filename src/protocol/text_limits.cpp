/*
 * Measures the texts of a record against the limit that goes with their key, to refuse a client's
 * request or to shorten what a host sent. each_text walks the record recursively and hands each
 * text, with its field's key, to an op: FindOverLong keeps the first refusal, CutOverLong shortens
 * in place. Both get the kind from text_kind and the length to keep from fitting_start, so
 * refusing and cutting agree on what fits.
 */
#include "protocol/text_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/text.hpp"

namespace velmoran::protocol {
namespace {

// Keys are matched whole and by case. One that is in no table and has no _id or _ids ending counts
// as text, so a new short key must be added here to get a tighter limit.
constexpr std::array<std::string_view, 3> kNameKeys = {"name", "title", "host_name"};
constexpr std::array<std::string_view, 2> kDataKeys = {"data", "signature"};
constexpr std::array<std::string_view, 28> kLabelKeys = {
    "id",     "ids",    "model",  "effort",  "efforts", "reasoning", "provider",       "mime_type",  "mime",
    "blob",   "blobs",  "owner",  "version", "running", "latest",    "branch",         "refs",       "base",
    "parent", "account", "limit", "tool",    "tools",   "action",    "management_key", "first_kept", "key",
    "pinned_entries"};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

// Calls `op(key, text)` for every text a value holds, under the key of the
// field that holds it; texts inside free JSON take that field's key too.
template <class Op, class T>
void each_text(Op& op, std::string_view key, T& value) {
  using U = std::remove_const_t<T>;
  // The const is stripped for these tests so that one walk serves both a const request and a
  // message to be cut. A type that matches no branch, such as a number, is skipped silently; a new
  // container type needs its own branch or its texts go unmeasured.
  if constexpr (std::is_same_v<U, std::string>) {
    op(key, value);
  } else if constexpr (std::is_same_v<U, boost::json::value>) {
    if (auto* s = value.if_string()) {
      op(key, *s);
    } else if (auto* array = value.if_array()) {
      for (auto& item : *array) each_text(op, key, item);
    } else if (auto* object = value.if_object()) {
      // Member names are neither measured nor used as keys: a long value at config.env.A is judged
      // and reported as `config`.
      for (auto& member : *object) each_text(op, key, member.value());
    }
  } else if constexpr (IsOptional<U>::value) {
    if (value) each_text(op, key, *value);
  } else if constexpr (IsVector<U>::value) {
    for (auto& item : value) each_text(op, key, item);
  } else if constexpr (IsMap<U>::value) {
    for (auto& [name, item] : value) each_text(op, key, item);
  } else if constexpr (requires { U::json_fields; }) {
    // The fold visits fields in the order of json_fields, which settles which refusal comes first
    // and the order of the cut keys.
    std::apply([&](const auto&... field) { (each_text(op, field.key, value.*(field.member)), ...); }, U::json_fields);
    // json_extra brings no key of its own, so its texts go under the key that led to this record.
    if constexpr (requires { U::json_extra; }) each_text(op, key, value.*(U::json_extra));
  } else if constexpr (requires { typename U::variant; }) {
    using Variant = std::conditional_t<std::is_const_v<T>, const typename U::variant, typename U::variant>;
    std::visit([&](auto& alternative) { each_text(op, key, alternative); }, static_cast<Variant&>(value));
  }
}

// The first value past its limit.
struct FindOverLong {
  std::optional<std::string> refusal;
  void operator()(std::string_view key, std::string_view value) {
    if (refusal) return;
    const TextKind kind = text_kind(key);
    if (fitting_start(kind, value).size() == value.size()) return;
    if (kind == TextKind::name) {
      refusal = fmt::format("a {} can't be longer than {} characters", key, kMaxNameChars);
    } else {
      // Data never gets here, as fitting_start returns it whole, so two byte limits are enough.
      refusal = fmt::format("`{}` can't be longer than {} bytes", key,
                            kind == TextKind::label ? kMaxLabelBytes : kMaxTextBytes);
    }
  }
};

struct CutOverLong {
  // The keys are views into the records' static json_fields, not into the message, so they stay
  // valid after it is gone.
  Cuts cuts;
  template <class String>
  void operator()(std::string_view key, String& value) {
    const std::size_t keep = fitting_start(text_kind(key), std::string_view(value.data(), value.size())).size();
    if (keep == value.size()) return;
    value.resize(keep);
    // What was cut goes: a MiB kept of 50 is not 50 held.
    value.shrink_to_fit();
    if (std::ranges::find(cuts.keys, key) == cuts.keys.end()) cuts.keys.push_back(key);
  }
};

template <class T>
Cuts cut(T& value) {
  CutOverLong op;
  // The walk starts with an empty key, which text_kind takes as text, until a field supplies its
  // own.
  each_text(op, {}, value);
  return std::move(op.cuts);
}

bool listed(auto keys, std::string_view key) { return std::ranges::find(keys, key) != keys.end(); }

}  // namespace

TextKind text_kind(std::string_view key) {
  if (listed(kNameKeys, key)) return TextKind::name;
  if (listed(kDataKeys, key)) return TextKind::data;
  if (listed(kLabelKeys, key) || key.ends_with("_id") || key.ends_with("_ids")) return TextKind::label;
  return TextKind::text;
}

std::string_view fitting_start(TextKind kind, std::string_view value) {
  switch (kind) {
    case TextKind::name:
      // No more characters than bytes: a short text is counted no further.
      return value.size() <= kMaxNameChars ? value : text::first_chars(value, kMaxNameChars);
    case TextKind::label:
      return value.size() <= kMaxLabelBytes ? value : text::first_bytes(value, kMaxLabelBytes);
    case TextKind::text:
      return value.size() <= kMaxTextBytes ? value : text::first_bytes(value, kMaxTextBytes);
    case TextKind::data:
      break;
  }
  return value;
}

std::optional<std::string> over_long_text(const ClientMessage& request) {
  FindOverLong op;
  each_text(op, {}, request);
  return std::move(op.refusal);
}

Cuts cut_over_long_texts(ServerMessage& message) { return cut(message); }
Cuts cut_over_long_texts(Project& project) { return cut(project); }
Cuts cut_over_long_texts(ThreadSummary& thread) { return cut(thread); }
Cuts cut_over_long_texts(ModelInfo& model) { return cut(model); }
Cuts cut_over_long_texts(Entry& entry) { return cut(entry); }

}  // namespace velmoran::protocol
