#pragma once

// How records and tagged records read and write their fields: the parts
// behind the entry points of base/json_record.hpp.

#include "base/json_codecs.hpp"

namespace velmoran::json {

// ---- records and tagged records ----

template <class T>
bool read_fields(const Source& src, T& out, std::string& err);
template <class Out, class T>
void write_fields(Out& w, const T& v);

namespace detail {

// Where a record that reports positions met its failure, for read_text to
// turn into a line and column with the text at hand. Set once, by the
// innermost such record; read_text clears it before reading.
struct FailureSite {
  const Node* node;
  Stop stop;
};
inline thread_local std::optional<FailureSite> failure_site;

template <class R>
bool failed_at(View v, Stop stop) {
  if constexpr (rules_of<R>().positions) {
    if (!failure_site) failure_site = FailureSite{&v.node(), stop};
  }
  return false;
}

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(R::json_fields)>>;

template <class R, std::size_t K>
constexpr bool has_reader() {
  return std::get<K>(R::json_fields).reader != nullptr;
}

template <class R, std::size_t K>
bool read_field(View v, R& out, std::string& err) {
  const auto& f = std::get<K>(R::json_fields);
  if constexpr (has_reader<R, K>()) {
    return f.reader(v, out.*(f.member), err);
  } else {
    return read_value(v, out.*(f.member), err);
  }
}

template <class R>
constexpr bool keeps_extra = requires { R::json_extra; };

// Whether the record may come as an array of its field values.
template <class R>
constexpr bool has_array_form = !keeps_extra<R>;

template <class R, std::size_t... K>
constexpr auto field_readers(std::index_sequence<K...>) {
  return std::array<bool (*)(View, R&, std::string&), sizeof...(K)>{&read_field<R, K>...};
}

template <class R, std::size_t... K>
constexpr auto field_keys(std::index_sequence<K...>) {
  return std::array<std::string_view, sizeof...(K)>{std::get<K>(R::json_fields).key...};
}

template <class R>
constexpr std::string_view record_name() {
  if constexpr (requires { R::json_name; }) {
    return R::json_name;
  } else {
    return R::json_tag;  // an alternative of a tagged record
  }
}

template <class R>
std::string record_expected() {
  return "struct " + std::string(record_name<R>()) + " with " + std::to_string(field_count<R>) +
         (field_count<R> == 1 ? " element" : " elements");
}

inline std::string seq_expected(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

template <class R>
std::string too_long_expected() {
  if constexpr (rules_of<R>().fewer_elements) {
    return "fewer elements in array";
  } else {
    return seq_expected(field_count<R>);
  }
}

template <class R>
std::string unknown_field(std::string_view key) {
  constexpr std::size_t n = field_count<R>;
  std::string out = std::string("unknown field `").append(key).append("`");
  if constexpr (n == 0) {
    return out + ", there are no fields";
  } else {
    static constexpr auto keys = field_keys<R>(std::make_index_sequence<n>{});
    return out + ", expected " + one_of(std::vector<std::string_view>(keys.begin(), keys.end()));
  }
}

// A missing field: none, its default, or the failure.
template <class F, class R>
bool fill_missing(const F& f, R& out, std::string& err) {
  switch (f.presence) {
    case Presence::required:
      err = missing_field(f.key);
      return false;
    case Presence::optional:
    case Presence::omittable:
      out.*(f.member) = {};
      return true;
    case Presence::defaulted:
      out.*(f.member) = f.make_default();
      return true;
  }
  return true;
}

template <class R>
bool read_record_fields(const Source& src, R& out, std::string& err) {
  constexpr std::size_t n = field_count<R>;
  constexpr auto seq = std::make_index_sequence<n>{};
  static constexpr auto readers = field_readers<R>(seq);
  static constexpr auto keys = field_keys<R>(seq);
  std::array<bool, n + 1> seen{};
  if (src.v.is_object()) {
    std::size_t hint = 0;
    for (View m : src.v) {
      std::string_view key = m.key();
      if (src.skipped(key)) continue;
      std::size_t k = n;
      for (std::size_t j = 0; j < n; ++j) {
        std::size_t at = hint + j < n ? hint + j : hint + j - n;  // no % n: n may be 0
        if (keys[at] == key) {
          k = at;
          break;
        }
      }
      if (k == n) {
        if constexpr (keeps_extra<R>) {
          (out.*R::json_extra).insert_or_assign(std::string(key), to_value(m));
        } else if constexpr (rules_of<R>().refuse_unknown) {
          err = unknown_field<R>(key);
          return failed_at<R>(m, Stop::key);
        }
        continue;
      }
      if (seen[k]) {
        err = duplicate_field(key);
        return failed_at<R>(m, Stop::key);
      }
      seen[k] = true;
      hint = k + 1;
      if (!readers[k](m, out, err)) return failed_at<R>(m, Stop::value);
    }
    bool ok = true;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      ((ok = ok && (seen[K] || fill_missing(std::get<K>(R::json_fields), out, err))), ...);
    }(seq);
    return ok || failed_at<R>(src.v, Stop::close);
  }
  // Array form: the values in declared order; the array may stop early only
  // past its required prefix, where every remaining field has a default.
  std::size_t have = src.v.size() > src.start ? src.v.size() - src.start : 0;
  bool ok = true;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (
        [&] {
          if (!ok) return;
          const auto& f = std::get<K>(R::json_fields);
          if (K < have) {
            ok = readers[K](src.v[src.start + K], out, err) || failed_at<R>(src.v[src.start + K], Stop::value);
          } else if (!rules_of<R>().whole_array && K >= rules_of<R>().array_prefix &&
                     (f.presence == Presence::defaulted || f.presence == Presence::omittable)) {
            ok = fill_missing(f, out, err);
          } else {
            err = invalid_length(K, record_expected<R>());
            ok = failed_at<R>(src.v, Stop::close);
          }
        }(),
        ...);
  }(seq);
  if (ok && have > n) {
    err = invalid_length(have, too_long_expected<R>());
    ok = failed_at<R>(src.v, Stop::close);
  }
  return ok;
}

template <class V, std::size_t... K>
constexpr auto tag_names(std::index_sequence<K...>) {
  return std::array<std::string_view, sizeof...(K)>{
      std::variant_alternative_t<K, typename V::variant>::json_tag...};
}

template <class V>
constexpr std::size_t alt_count = std::variant_size_v<typename V::variant>;

template <class V, std::size_t K>
bool read_alt(const Source& src, V& out, std::string& err) {
  std::variant_alternative_t<K, typename V::variant> alt{};
  if (!read_fields(src, alt, err)) return false;
  out = V(std::move(alt));
  return true;
}

template <class V, std::size_t... K>
constexpr auto alt_readers(std::index_sequence<K...>) {
  return std::array<bool (*)(const Source&, V&, std::string&), sizeof...(K)>{&read_alt<V, K>...};
}

template <class V>
std::string tag_expected() {
  static const std::string text = [] {
    constexpr auto names = tag_names<V>(std::make_index_sequence<alt_count<V>>{});
    return one_of(std::vector<std::string_view>(names.begin(), names.end()));
  }();
  return text;
}

// Which alternative a tag value names: a string, or (in a value parsed
// whole) an index in declared order.
template <class V>
bool pick_alt(View tag, std::size_t& alt, std::string& err) {
  constexpr std::size_t n = alt_count<V>;
  static constexpr auto names = tag_names<V>(std::make_index_sequence<n>{});
  if (tag.is_string()) {
    for (std::size_t k = 0; k < n; ++k) {
      if (names[k] == tag.text()) {
        alt = k;
        return true;
      }
    }
    if constexpr (V::json_catch_all) {
      alt = n - 1;
      return true;
    }
    err = unknown_variant(tag.text(), tag_expected<V>());
    return false;
  }
  if (tag.type() == Type::u64 && !rules_of<V>().tag_names_only) {
    if (tag.as_u64() < n) {
      alt = static_cast<std::size_t>(tag.as_u64());
      return true;
    }
    if constexpr (V::json_catch_all) {
      alt = n - 1;
      return true;
    }
    err = invalid_value(describe_u64(tag.as_u64()),
                        "variant index 0 <= i < " + std::to_string(n));
    return false;
  }
  err = invalid_type(describe(tag), "variant identifier");
  return false;
}

// A tagged record that reports positions is placed as a reader that takes
// the whole value in before it reads the alternative: failures of the tag
// where the tag was read, every failure of the alternative's fields, however
// deep, where the container around the value stopped.
template <class V>
bool failed_late(View v) {
  if constexpr (rules_of<V>().positions) failure_site = FailureSite{&v.node(), Stop::enclosing};
  return false;
}

template <class V>
bool read_tagged_fields(const Source& src, V& out, std::string& err) {
  constexpr auto key = V::json_tag_key;
  static constexpr auto readers = alt_readers<V>(std::make_index_sequence<alt_count<V>>{});
  std::size_t alt = 0;
  if (src.v.is_object()) {
    bool found = false;
    for (View m : src.v) {
      if (m.key() != key || src.skipped(m.key())) continue;
      if (found) {
        err = duplicate_field(key);
        return failed_at<V>(m, Stop::key);
      }
      found = true;
      if (!pick_alt<V>(m, alt, err)) return failed_at<V>(m, Stop::value);
    }
    if (!found) {
      err = missing_field(key);
      return failed_at<V>(src.v, Stop::close);
    }
    return readers[alt](src.without(key), out, err) || failed_late<V>(src.v);
  }
  if (src.v.size() <= src.start) {
    err = missing_field(key);
    return failed_at<V>(src.v, Stop::close);
  }
  if (!pick_alt<V>(src.v[src.start], alt, err)) return failed_at<V>(src.v[src.start], Stop::value);
  Source rest = src;
  rest.start += 1;
  return readers[alt](rest, out, err) || failed_late<V>(src.v);
}

}  // namespace detail

template <class T>
bool read_fields(const Source& src, T& out, std::string& err) {
  if constexpr (JsonTagged<T>) {
    return detail::read_tagged_fields(src, out, err);
  } else {
    return detail::read_record_fields(src, out, err);
  }
}

// The tag of the alternative a tagged record holds.
template <JsonTagged T>
std::string_view tag_of(const T& v) {
  return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::json_tag; },
                    static_cast<const typename T::variant&>(v));
}

namespace detail {

// The fields of R in ascending byte order of their keys.
template <class R>
constexpr auto byte_order() {
  constexpr std::size_t n = field_count<R>;
  constexpr auto keys = field_keys<R>(std::make_index_sequence<n>{});
  std::array<std::size_t, n> order{};
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  for (std::size_t k = 1; k < n; ++k) {  // insertion sort: the tables are short
    for (std::size_t j = k; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

template <class T>
bool non_finite(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(v);
  } else {
    return false;
  }
}
template <class T>
bool non_finite(const std::optional<T>& v) {
  return v && non_finite(*v);
}

template <class Out, class F, class R>
void write_member(Out& w, const F& f, const R& v) {
  const auto& m = v.*(f.member);
  if (f.left_out && f.left_out(m)) return;
  w.key(f.key);
  if (non_finite(m)) {
    w.null();
    return;
  }
  write_value(w, m);
}

// A free value, written with its objects' keys in byte order where the
// writer is the text writer (a value writer builds a tree, which has none).
template <class Out>
void write_free(Out& w, const boost::json::value& v) {
  if constexpr (std::is_same_v<Out, Writer>) {
    write_sorted(w, v);
  } else {
    w.value(v);
  }
}

template <class R>
bool declared(std::string_view key) {
  static constexpr auto keys = field_keys<R>(std::make_index_sequence<field_count<R>>{});
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Writes a record's extra members in key order, those before `bound` (all
// that are left when there is none); a key that names a field is the
// field's, never written twice.
template <class R>
class ExtraCursor {
 public:
  explicit ExtraCursor(const R& v) {
    if constexpr (keeps_extra<R>) {
      at_ = (v.*R::json_extra).begin();
      end_ = (v.*R::json_extra).end();
    }
  }
  template <class Out>
  void write_before(Out& w, std::optional<std::string_view> bound) {
    if constexpr (keeps_extra<R>) {
      for (; at_ != end_ && (!bound || std::string_view(at_->first) < *bound); ++at_) {
        if (declared<R>(at_->first)) continue;
        w.key(at_->first);
        write_free(w, at_->second);
      }
    }
  }

 private:
  using Map = std::map<std::string, boost::json::value>;
  Map::const_iterator at_{}, end_{};
};

// The fields in byte order, with the tag key of the record around them (when
// there is one) and the record's extra members in their places among them.
template <class Out, class R>
void write_byte_ordered(Out& w, const R& v, std::string_view tag_key, std::string_view tag) {
  [[maybe_unused]] static constexpr auto order = byte_order<R>();
  ExtraCursor<R> extra(v);
  bool tag_due = !tag_key.empty();
  auto put_tag = [&] {
    extra.write_before(w, tag_key);
    w.key(tag_key);
    w.string(tag);
    tag_due = false;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& f = std::get<order[I]>(R::json_fields);
          if (tag_due && tag_key < f.key) put_tag();
          extra.write_before(w, f.key);
          write_member(w, f, v);
        }(),
        ...);
  }(std::make_index_sequence<field_count<R>>{});
  if (tag_due) put_tag();
  extra.write_before(w, std::nullopt);
}

}  // namespace detail

// A tagged alternative that is itself tagged (a notice inside a body) writes
// its own tag key right after the outer one.
template <class Out, class T>
void write_fields(Out& w, const T& v) {
  if constexpr (JsonTagged<T> && rules_of<T>().byte_ordered) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          detail::write_byte_ordered(w, alt, T::json_tag_key, A::json_tag);
        },
        static_cast<const typename T::variant&>(v));
  } else if constexpr (rules_of<T>().byte_ordered) {
    detail::write_byte_ordered(w, v, {}, {});
  } else if constexpr (JsonTagged<T>) {
    w.key(T::json_tag_key);
    w.string(tag_of(v));
    std::visit([&](const auto& alt) { write_fields(w, alt); },
               static_cast<const typename T::variant&>(v));
  } else {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.left_out && f.left_out(m)) return;
                w.key(f.key);
                write_value(w, m);
              }(),
              ...);
        },
        T::json_fields);
    detail::ExtraCursor<T>(v).write_before(w, std::nullopt);
  }
}

template <class T>
  requires(JsonRecord<T> || JsonTagged<T>)
struct Codec<T> {
  static bool read(View v, T& out, std::string& err) {
    constexpr bool array_form = [] {
      if constexpr (JsonTagged<T>) {
        return true;
      } else {
        return detail::has_array_form<T>;
      }
    }();
    if (!v.is_object() && !(array_form && v.is_array())) {
      if constexpr (JsonTagged<T>) {
        err = invalid_type(describe(v), "internally tagged enum " + std::string(T::json_name));
      } else {
        err = invalid_type(describe(v), "struct " + std::string(T::json_name));
      }
      return detail::failed_at<T>(v, Stop::value);
    }
    return read_fields(Source{v}, out, err);
  }
  template <class Out>
  static void write(Out& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

}  // namespace velmoran::json
