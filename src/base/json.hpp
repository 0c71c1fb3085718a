#pragma once

// Strict JSON text: a reader that keeps what the protocol needs (members in
// text order with duplicates, integer kinds, token text, positions) and a
// compact writer with the system's number and string forms.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::json {

enum class Type : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

// Where a container's children lie in the document.
struct Kids {
  std::uint32_t first;
  std::uint32_t count;
};

// One value of a parsed text. Children of an array or object lie side by side
// in the document; an object's children carry their member key.
struct Node {
  Type type = Type::null;
  bool boolean = false;
  bool repeated_keys = false;  // an object some of whose members share a key
  std::uint32_t line = 0;    // 1-based line of the value's first byte
  std::uint32_t column = 0;  // bytes of that line before the value
  std::uint32_t offset = 0;  // byte index of the value's first byte in the text
  union {
    std::uint64_t u64;
    std::int64_t i64;
    double f64;
    Kids kids;
  };
  std::string_view text;  // decoded string, or a number's token
  std::string_view key;   // member key when the parent is an object
  Node() : u64(0) {}
};

// A read-only handle on one node of a document.
class View {
 public:
  View() = default;
  View(const Node* base, const Node* node) : base_(base), node_(node) {}

  [[nodiscard]] Type type() const { return node_->type; }
  [[nodiscard]] bool is_null() const { return node_->type == Type::null; }
  [[nodiscard]] bool is_object() const { return node_->type == Type::object; }
  [[nodiscard]] bool is_array() const { return node_->type == Type::array; }
  [[nodiscard]] bool is_string() const { return node_->type == Type::string; }
  [[nodiscard]] bool as_bool() const { return node_->boolean; }
  [[nodiscard]] std::uint64_t as_u64() const { return node_->u64; }
  [[nodiscard]] std::int64_t as_i64() const { return node_->i64; }
  [[nodiscard]] double as_f64() const { return node_->f64; }
  [[nodiscard]] std::string_view text() const { return node_->text; }
  [[nodiscard]] std::string_view key() const { return node_->key; }
  [[nodiscard]] std::uint32_t line() const { return node_->line; }
  [[nodiscard]] std::uint32_t column() const { return node_->column; }
  [[nodiscard]] std::uint32_t offset() const { return node_->offset; }
  [[nodiscard]] const Node& node() const { return *node_; }

  // Elements of an array or members of an object, in text order.
  [[nodiscard]] std::size_t size() const {
    return is_array() || is_object() ? node_->kids.count : 0;
  }
  [[nodiscard]] View operator[](std::size_t i) const {
    return View(base_, base_ + node_->kids.first + i);
  }

  class Iterator {
   public:
    Iterator(const Node* base, const Node* at) : base_(base), at_(at) {}
    View operator*() const { return View(base_, at_); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const Node* base_;
    const Node* at_;
  };
  [[nodiscard]] Iterator begin() const { return {base_, base_ + first()}; }
  [[nodiscard]] Iterator end() const { return {base_, base_ + first() + size()}; }

  // The last member with this key, if any (the generic-value rule).
  [[nodiscard]] std::optional<View> find(std::string_view key) const;

 private:
  [[nodiscard]] std::size_t first() const { return size() ? node_->kids.first : 0; }
  const Node* base_ = nullptr;
  const Node* node_ = nullptr;
};

// How an envelope reader sees its tag while the text is being read: the
// member (or first array element) named `key` at the top level is checked the
// moment it is read, so an unknown tag fails before the rest of the text.
struct TagRule {
  std::string_view key;           // "type"
  std::string_view top_expected;  // e.g. "internally tagged enum ClientMessage"
  // Returns the unknown-variant text for a tag that names no variant.
  std::optional<std::string> (*check)(std::string_view tag) = nullptr;
  // When above 0, a non-negative integer below it names the variant at that
  // index too: for envelopes whose frame is parsed whole before it is read.
  std::size_t indices = 0;
  // Text after the value does not fail the parse but is kept as
  // Document::trailing(), for envelopes that report it only once the message
  // itself has been read.
  bool late_trailing = false;
};

// A read failure: its text and, for failures of the text itself, the byte
// index where reading stopped.
struct ReadError {
  std::string text;
  std::optional<std::size_t> index;  // absent for failures of a record's fields
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "<text> at line L column C", or the bare text when it has no position.
  [[nodiscard]] std::string message() const;
};

// Where reading stops at a value, for field failures that say where: past
// a scalar's text, or at the start of a container (value); at the colon
// after the member's key (key); past a container's closing bracket (close);
// where the container around the value stopped as it tried to close after
// it (enclosing), for failures found only once the value had been read
// whole: past that container's bracket when the value is its last, else
// before the comma after a member, past the comma after an element; none
// for the root.
enum class Stop : std::uint8_t { value, key, close, enclosing };

class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Reads one whole text: a value, surrounded only by white space.
  static std::expected<Document, ReadError> parse(std::string text,
                                                  const TagRule* tag = nullptr);
  // The document a value's text would read as, made without the text:
  // integers as the reader types them, floating numbers with their shortest
  // text, no positions. Fails as reading would on a string that is not
  // UTF-8 and past the reader's depth. The text is the compact one
  // (serialize), or with `sorted` the one of write_sorted: every object's
  // members in byte order of their keys, a non-finite number as null.
  static std::expected<Document, ReadError> of(const boost::json::value& value, bool sorted = false);
  // Reads another whole text into this document in place of the last one,
  // keeping the room that one took: for streams of many small texts, read
  // one after another without allocating. Views of the last text end here.
  std::optional<ReadError> read(std::string_view text, const TagRule* tag = nullptr);

  [[nodiscard]] View root() const;
  // With a tag rule: the tag's node (a member of the root object, or the
  // root array's first element).
  [[nodiscard]] std::optional<View> tag() const;
  [[nodiscard]] const std::string& source() const;
  // " at line L column C" for that place at a node of this document, the
  // column counting the bytes of the line before it; "" where it has none.
  [[nodiscard]] std::string position(const Node& node, Stop stop) const;
  // With a rule that asks for it: the failure of text after the value.
  [[nodiscard]] const std::optional<ReadError>& trailing() const;

  struct Storage;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  friend class Parser;
  std::unique_ptr<Storage> st_;
};

// ---- error texts shared by every reader ----

// How a value is named in "invalid type" texts: `string "x"`, `integer `5``,
// `floating point `3.0``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(View v);
std::string describe_string(std::string_view s);
std::string describe_u64(std::uint64_t v);
std::string describe_i64(std::int64_t v);
std::string describe_f64(double v);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view got, std::string_view expected);
std::string invalid_length(std::size_t got, std::string_view expected);
// "one of `a`, `b`, `c`" (or "`a` or `b`" for two, "`a`" for one).
std::string one_of(const std::vector<std::string_view>& names);

// ---- writing ----

// Shortest text that reads back to the same double, always with a fraction
// or an exponent ("0.0", "1e21", "5e-324"). A non-finite value gives "0.0":
// readers refuse anything else in its place.
void append_f64(std::string& out, double v);
// The same for a 32-bit float: the shortest text that reads back to it.
void append_f32(std::string& out, float v);
std::string format_f64(double v);
void append_string(std::string& out, std::string_view s);
// How many bytes append_string writes for `s`, quotes included.
std::size_t string_text_size(std::string_view s);
// How many bytes append_f64 writes for `v`, counted without a string.
std::size_t f64_text_size(double v);

// Compact JSON text, no white space between tokens.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { grow(reserve); }

  // A non-finite number as null (for a peer that reads null as "no
  // number") instead of the "0.0" that records read back.
  void non_finite_as_null() { non_finite_null_ = true; }

  void null() {
    sep();
    put("null");
  }
  void boolean(bool b) {
    sep();
    put(b ? std::string_view("true") : std::string_view("false"));
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) {
    sep();
    put_string(s);
  }
  void key(std::string_view k) {
    sep();
    put_string(k);
    put(':');
    comma_ = false;
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A complete JSON text written as it is.
  void raw(std::string_view json) {
    sep();
    put(json);
  }
  void value(const boost::json::value& v);
  void value(View v);

  [[nodiscard]] const std::string& str() const& {
    out_.resize(len_);
    return out_;
  }
  [[nodiscard]] std::string str() && {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

 private:
  // The text is written into spare room: out_ holds it in its first len_
  // bytes, so that each small write is a copy, not a call.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void put_string(std::string_view s);
  void repeated_members(View v);
  void sep() {
    if (comma_) put(',');
    comma_ = true;
  }
  void open(char c) {
    sep();
    put(c);
    comma_ = false;
  }
  void close(char c) {
    put(c);
    comma_ = true;
  }
  mutable std::string out_;
  std::size_t len_ = 0;
  bool comma_ = false;
  bool non_finite_null_ = false;
};

std::string serialize(const boost::json::value& v);

// A parsed value as a generic value; a key given twice keeps its first place
// and takes the later value.
boost::json::value to_value(View v);

}  // namespace velmoran::json
