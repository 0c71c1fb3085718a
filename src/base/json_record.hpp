#pragma once

// Records as JSON: one field table per record drives both its reader and its
// writer, so the two cannot drift.
//
// A record declares
//   static constexpr std::string_view json_name = "ImageAttachment";
//   static constexpr auto json_fields = std::tuple{
//       json::required("mime_type", &ImageAttachment::mime_type), ...};
// A tagged record derives from std::variant of records that each declare
// `json_tag`, and declares `json_name`, `json_tag_key` ("type") and
// `json_catch_all` (whether its last alternative takes unknown tags).
// An enumeration gets `json_enum(E)` found by argument-dependent lookup,
// returning an EnumSpec.
//
// Reading follows one set of rules: members in any order, unknown keys
// skipped, a known key given twice refused, the first failing member
// reported, then the first missing required field; records may also come
// as an array of their field values in declared order. Writing puts every
// field in declared order, an absent optional as null, an omittable one
// not at all when it holds nothing.
//
// A record may also declare `static constexpr json::Rules json_rules` to
// read and write by another set of rules (the driver's contract: keys
// written in byte order, unknown keys refused where it says so, ...); and a
// field may carry a description and a schema of its own for the schema
// generator of base/json_schema.hpp, so that one table also drives the
// published JSON Schema.
//
// A record that keeps the members it does not know declares
//   static constexpr auto json_extra = &DesktopState::extra;
// naming a std::map<std::string, boost::json::value>: unknown keys are read
// into it and written back among the fields. Such a record has no array
// form.
//
// The parts: base/json_fields.hpp (fields and rules), base/json_codecs.hpp
// (the codecs of values), base/json_record_detail.hpp (records).

#include "base/json_record_detail.hpp"

namespace velmoran::json {

// ---- entry points ----

// Reads a value of T from a parsed value.
template <class T>
Result<T> read(View v) {
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return fail(std::move(err));
  return out;
}

namespace detail {

// A tag read while the text is read must be a string: index tags are only
// taken from values parsed whole.
template <class V>
const TagRule& text_tag_rule() {
  static const std::string expected = "internally tagged enum " + std::string(V::json_name);
  static const TagRule rule{
      V::json_tag_key, expected, +[](std::string_view tag) -> std::optional<std::string> {
        if constexpr (V::json_catch_all) {
          return std::nullopt;
        } else {
          static constexpr auto names = tag_names<V>(std::make_index_sequence<alt_count<V>>{});
          for (auto name : names) {
            if (name == tag) return std::nullopt;
          }
          return unknown_variant(tag, tag_expected<V>());
        }
      }};
  return rule;
}

}  // namespace detail

// Reads a value of T from a whole text (only white space may follow).
template <class T>
Result<T> read_text(std::string text) {
  const TagRule* rule = nullptr;
  if constexpr (JsonTagged<T>) rule = &detail::text_tag_rule<T>();
  auto doc = Document::parse(std::move(text), rule);
  if (!doc) return fail(doc.error().message());
  detail::failure_site.reset();
  auto out = read<T>(doc->root());
  if (!out && detail::failure_site) {
    out.error().message += doc->position(*detail::failure_site->node, detail::failure_site->stop);
  }
  detail::failure_site.reset();
  return out;
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string write(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return std::move(w).str();
}

// The generic value of a record: the same JSON as its text.
template <class T>
boost::json::value to_value_of(const T& v) {
  ValueWriter w;
  Codec<T>::write(w, v);
  return std::move(w).take();
}

}  // namespace velmoran::json
