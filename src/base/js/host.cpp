#include "base/js/host.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::js {

// The runtime's memory. An engine makes and frees dozens of small blocks for
// every promise a script awaits, a quarter of a script's cost when each
// went to the system allocator; blocks of up to kSmall bytes come from free
// lists of their size instead. Only the engine's one thread uses it. The
// lists hold at most kPooled bytes, so memory the script freed is reused
// for its size only up to that much beyond the heap limit.
class Engine::Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (void* chunk : chunks_) std::free(chunk);
  }

  static const JSMallocFunctions functions;

 private:
  static constexpr std::size_t kHeader = 16;  // keeps blocks 16-byte aligned
  static constexpr std::size_t kSmall = 512;
  static constexpr std::size_t kClasses = kSmall / 16;
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kPooled = 4 * 1024 * 1024;
  // What the engine sees as the block's size accounts for the header too,
  // as the system allocator's own overhead is.
  static constexpr std::size_t kOverhead = 8;

  struct Header {
    std::size_t usable;
    std::size_t pooled;  // 1 when the block belongs to a free list
  };
  struct Free {
    Free* next;
  };

  static Header* header_of(const void* ptr) {
    return reinterpret_cast<Header*>(static_cast<char*>(const_cast<void*>(ptr)) - kHeader);
  }

  void* take(std::size_t size) {
    if (size <= kSmall) {
      const std::size_t usable = (size + 15) & ~std::size_t{15};
      Free*& list = free_[usable / 16 - 1];
      char* block = nullptr;
      if (list) {
        block = reinterpret_cast<char*>(list) - kHeader;
        list = list->next;
      } else if (const std::size_t need = kHeader + usable; left_ >= need) {
        block = next_;
        next_ += need;
        left_ -= need;
      } else if (pooled_ + kChunk <= kPooled) {
        if (char* chunk = static_cast<char*>(std::malloc(kChunk))) {
          chunks_.push_back(chunk);
          pooled_ += kChunk;
          block = chunk;
          next_ = chunk + need;
          left_ = kChunk - need;
        }
      }
      if (block) {
        *reinterpret_cast<Header*>(block) = {usable, 1};
        return block + kHeader;
      }
    }
    char* block = static_cast<char*>(std::malloc(kHeader + size));
    if (!block) return nullptr;
    *reinterpret_cast<Header*>(block) = {size, 0};
    return block + kHeader;
  }

  void give_back(void* ptr) {
    Header* header = header_of(ptr);
    if (!header->pooled) {
      std::free(header);
      return;
    }
    Free* block = static_cast<Free*>(ptr);
    Free*& list = free_[header->usable / 16 - 1];
    block->next = list;
    list = block;
  }

  static std::size_t usable_size(const void* ptr) { return header_of(ptr)->usable; }

  static void* js_malloc(JSMallocState* s, std::size_t size) {
    if (s->malloc_size + size > s->malloc_limit) return nullptr;
    void* ptr = static_cast<Pool*>(s->opaque)->take(size);
    if (!ptr) return nullptr;
    s->malloc_count++;
    s->malloc_size += usable_size(ptr) + kOverhead;
    return ptr;
  }

  static void js_free(JSMallocState* s, void* ptr) {
    if (!ptr) return;
    s->malloc_count--;
    s->malloc_size -= usable_size(ptr) + kOverhead;
    static_cast<Pool*>(s->opaque)->give_back(ptr);
  }

  static void* js_realloc(JSMallocState* s, void* ptr, std::size_t size) {
    if (!ptr) return size == 0 ? nullptr : js_malloc(s, size);
    if (size == 0) {
      js_free(s, ptr);
      return nullptr;
    }
    const std::size_t old_size = usable_size(ptr);
    if (size <= old_size && (header_of(ptr)->pooled || size + kSmall > old_size)) return ptr;
    if (s->malloc_size + size - old_size > s->malloc_limit) return nullptr;
    auto* pool = static_cast<Pool*>(s->opaque);
    void* moved = pool->take(size);
    if (!moved) return nullptr;
    std::memcpy(moved, ptr, std::min(old_size, size));
    s->malloc_size = s->malloc_size - old_size + usable_size(moved);
    pool->give_back(ptr);
    return moved;
  }

  Free* free_[kClasses] = {};
  std::vector<void*> chunks_;
  std::size_t pooled_ = 0;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

const JSMallocFunctions Engine::Pool::functions = {js_malloc, js_free, js_realloc, usable_size};

Engine::Engine(Limits limits, std::function<bool()> stop)
    : pool_(std::make_unique<Pool>()),
      stop_(std::move(stop)),
      rt_(JS_NewRuntime2(&Pool::functions, pool_.get())),
      ctx_(rt_ ? JS_NewContext(rt_) : nullptr) {
  if (!ctx_) return;
  JS_SetMemoryLimit(rt_, limits.memory);
  JS_SetMaxStackSize(rt_, limits.stack);
  JS_SetInterruptHandler(rt_, interrupt, this);
  JS_SetRuntimeOpaque(rt_, this);
  to_json_ = JS_NewAtom(ctx_, "toJSON");
}

Engine::~Engine() {
  if (to_json_ != JS_ATOM_NULL) JS_FreeAtom(ctx_, to_json_);
  if (ctx_) JS_FreeContext(ctx_);
  if (rt_) JS_FreeRuntime(rt_);
}

int Engine::interrupt(JSRuntime*, void* engine) { return static_cast<const Engine*>(engine)->stopped() ? 1 : 0; }

bool define_functions(JSContext* ctx, JSValueConst target, std::span<const Function> functions) {
  for (const auto& f : functions) {
    if (JS_SetPropertyStr(ctx, target, f.name, JS_NewCFunction(ctx, f.call, f.name, f.length)) < 0) return false;
  }
  return true;
}

bool run_jobs(JSRuntime* rt, const std::function<bool()>& stop, const std::function<bool(JSContext*)>& failed) {
  while (!stop || !stop()) {
    JSContext* job_ctx = nullptr;
    const int ran = JS_ExecutePendingJob(rt, &job_ctx);
    if (ran == 0) return true;
    if (ran < 0 && !failed(job_ctx)) return false;
  }
  return false;
}

std::optional<std::string> string_of(JSContext* ctx, JSValueConst value) {
  std::size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, value);
  if (!chars) return std::nullopt;
  std::string out(chars, length);
  JS_FreeCString(ctx, chars);
  return out;
}

namespace {

// Deeper values go through their text, where JSON.parse checks the engine's
// stack as it descends.
constexpr int kBuiltDepth = 256;

// The value built; JS_EXCEPTION when the engine refused, JS_UNINITIALIZED
// once a number JSON cannot write, or a level past kBuiltDepth, was met.
JSValue build(JSContext* ctx, const boost::json::value& value, int depth) {
  switch (value.kind()) {
    case boost::json::kind::null: return JS_NULL;
    case boost::json::kind::bool_: return JS_NewBool(ctx, value.get_bool());
    case boost::json::kind::int64: return JS_NewInt64(ctx, value.get_int64());
    case boost::json::kind::uint64: {
      const std::uint64_t u = value.get_uint64();
      return u <= INT64_MAX ? JS_NewInt64(ctx, static_cast<std::int64_t>(u)) : JS_NewFloat64(ctx, static_cast<double>(u));
    }
    case boost::json::kind::double_: {
      const double d = value.get_double();
      return std::isfinite(d) ? JS_NewFloat64(ctx, d) : JS_UNINITIALIZED;
    }
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      return JS_NewStringLen(ctx, s.data(), s.size());
    }
    case boost::json::kind::array: {
      if (depth == kBuiltDepth) return JS_UNINITIALIZED;
      JSValue out = JS_NewArray(ctx);
      if (JS_IsException(out)) return out;
      std::uint32_t index = 0;
      for (const auto& item : value.get_array()) {
        JSValue built = build(ctx, item, depth + 1);
        if (JS_IsException(built) || JS_IsUninitialized(built) ||
            JS_DefinePropertyValueUint32(ctx, out, index++, built, JS_PROP_C_W_E) < 0) {
          JS_FreeValue(ctx, out);
          return JS_IsUninitialized(built) ? built : JS_EXCEPTION;
        }
      }
      return out;
    }
    case boost::json::kind::object: {
      if (depth == kBuiltDepth) return JS_UNINITIALIZED;
      JSValue out = JS_NewObject(ctx);
      if (JS_IsException(out)) return out;
      for (const auto& member : value.get_object()) {
        const JSAtom key = JS_NewAtomLen(ctx, member.key().data(), member.key().size());
        JSValue built = key == JS_ATOM_NULL ? JS_EXCEPTION : build(ctx, member.value(), depth + 1);
        const bool kept = !JS_IsException(built) && !JS_IsUninitialized(built) &&
                          JS_DefinePropertyValue(ctx, out, key, built, JS_PROP_C_W_E) >= 0;
        if (key != JS_ATOM_NULL) JS_FreeAtom(ctx, key);
        if (!kept) {
          JS_FreeValue(ctx, out);
          return JS_IsUninitialized(built) ? built : JS_EXCEPTION;
        }
      }
      return out;
    }
  }
  return JS_NULL;
}

}  // namespace

JSValue value_of(JSContext* ctx, const boost::json::value& value) {
  JSValue built = build(ctx, value, 0);
  if (!JS_IsUninitialized(built)) return built;
  // JSON.parse of the text as a script's string holds it.
  const std::string text = boost::json::serialize(value);
  JSValue held = JS_NewStringLen(ctx, text.data(), text.size());
  if (JS_IsException(held)) return held;
  std::size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, held);
  JS_FreeValue(ctx, held);
  if (!chars) return JS_EXCEPTION;
  JSValue parsed = JS_ParseJSON(ctx, chars, length, "<input>");
  JS_FreeCString(ctx, chars);
  return parsed;
}

namespace {

// Shallower than boost::json::parse's own limit, so that what is built here
// never meets a refusal its text would.
constexpr int kReadDepth = 16;
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// A read that gave up; whatever the engine threw is taken out.
std::nullopt_t gave_up(JSContext* ctx) {
  JS_FreeValue(ctx, JS_GetException(ctx));
  return std::nullopt;
}

// The text of a string value, when it is UTF-8 as JSON reads it: a lone
// surrogate is written as an escape that the text's reader refuses.
std::optional<boost::json::string> text_of(JSContext* ctx, JSValueConst value) {
  std::size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, value);
  if (!chars) return gave_up(ctx);
  std::optional<boost::json::string> out;
  if (velmoran::text::is_valid_utf8(std::string_view(chars, length))) out.emplace(std::string_view(chars, length));
  JS_FreeCString(ctx, chars);
  return out;
}

// What a read builds: the value boost::json::parse makes of JSON.stringify's
// text. Containers are filled in place and handed up as they are done.
struct ValueOut {
  using Item = boost::json::value;
  using Object = boost::json::object;
  using Array = boost::json::array;
  static Item null() { return Item(nullptr); }
  static Item boolean(bool b) { return Item(b); }
  static Item integer(std::int64_t i) { return Item(i); }
  // A number that is not a whole one, as the engine converts it to text.
  static std::optional<Item> number(std::string_view text) {
    boost::system::error_code ec;
    Item out = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    return out;
  }
  static Item string(boost::json::string s) { return Item(std::move(s)); }
  static Object begin_object(std::size_t count) {
    Object out;
    out.reserve(count);
    return out;
  }
  static void key(Object&, const boost::json::string&) {}
  static void member(Object& o, boost::json::string key, Item item) { o.emplace(key, std::move(item)); }
  static Item end_object(Object o) { return Item(std::move(o)); }
  static Array begin_array(std::size_t count) {
    Array out;
    out.reserve(count);
    return out;
  }
  static void element(Array& a, Item item) { a.push_back(std::move(item)); }
  static Item end_array(Array a) { return Item(std::move(a)); }
};

// What a read writes: JSON.stringify's text, byte for byte, as it goes. The
// engine escapes what the writer escapes once a string is UTF-8.
class TextOut {
 public:
  struct Item {};
  using Object = Item;
  using Array = Item;
  Item null() {
    out_.null();
    return {};
  }
  Item boolean(bool b) {
    out_.boolean(b);
    return {};
  }
  Item integer(std::int64_t i) {
    out_.i64(i);
    return {};
  }
  std::optional<Item> number(std::string_view text) {
    out_.raw(text);
    return Item{};
  }
  Item string(const boost::json::string& s) {
    out_.string(std::string_view(s));
    return {};
  }
  Object begin_object(std::size_t) {
    out_.begin_object();
    return {};
  }
  void key(Object&, const boost::json::string& k) { out_.key(std::string_view(k)); }
  static void member(Object&, const boost::json::string&, Item) {}
  Item end_object(Object) {
    out_.end_object();
    return {};
  }
  Array begin_array(std::size_t) {
    out_.begin_array();
    return {};
  }
  static void element(Array&, Item) {}
  Item end_array(Array) {
    out_.end_array();
    return {};
  }
  std::string take() { return std::move(out_).str(); }

 private:
  json::Writer out_;
};

// The engine's toJSON atom, or a new one in a context no Engine made; the
// caller frees it either way.
JSAtom to_json_atom(JSContext* ctx) {
  const auto* engine = static_cast<const Engine*>(JS_GetRuntimeOpaque(JS_GetRuntime(ctx)));
  if (engine && engine->to_json_atom() != JS_ATOM_NULL) return JS_DupAtom(ctx, engine->to_json_atom());
  return JS_NewAtom(ctx, "toJSON");
}

template <class Out>
class Reader {
 public:
  using Item = typename Out::Item;
  Reader(JSContext* ctx, Out& out) : ctx_(ctx), out_(out), to_json_(to_json_atom(ctx)) {}
  ~Reader() {
    if (to_json_ != JS_ATOM_NULL) JS_FreeAtom(ctx_, to_json_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  [[nodiscard]] bool ready() const { return to_json_ != JS_ATOM_NULL; }

  // The value's reading; none where it gives up. What JSON.stringify leaves
  // out (undefined, a symbol) is the caller's to leave out.
  std::optional<Item> read(JSValueConst v, int depth) {
    switch (JS_VALUE_GET_TAG(v)) {
      case JS_TAG_NULL: return out_.null();
      case JS_TAG_BOOL: return out_.boolean(JS_VALUE_GET_BOOL(v) != 0);
      case JS_TAG_INT: return out_.integer(JS_VALUE_GET_INT(v));
      case JS_TAG_FLOAT64: return number(v);
      case JS_TAG_STRING: {
        auto s = text_of(ctx_, v);
        if (!s) return std::nullopt;
        return out_.string(std::move(*s));
      }
      case JS_TAG_OBJECT: {
        if (depth == kReadDepth || !without_to_json(v)) return std::nullopt;
        const int kind = JS_GetDataKind(v);
        if (kind == 1) return object(v, depth);
        if (kind == 2) return array(v, depth);
        return std::nullopt;
      }
      default: return std::nullopt;
    }
  }

  // What JSON.stringify leaves out of an object and writes as null in an array.
  static bool left_out(JSValueConst v) {
    return JS_VALUE_GET_TAG(v) == JS_TAG_UNDEFINED || JS_VALUE_GET_TAG(v) == JS_TAG_SYMBOL;
  }

 private:
  // JSON.stringify writes a number as the engine converts it, and writes
  // null for one that is not finite.
  std::optional<Item> number(JSValueConst v) {
    const double d = JS_VALUE_GET_FLOAT64(v);
    if (!std::isfinite(d)) return out_.null();
    if (std::trunc(d) == d && std::fabs(d) <= kExactIntegers) {
      return out_.integer(static_cast<std::int64_t>(d));  // -0 is written "0"
    }
    auto text = text_of(ctx_, v);
    if (!text) return std::nullopt;
    return out_.number(std::string_view(*text));
  }

  // Neither the object nor anything it inherits from has a toJSON, each of
  // them read without running script code.
  bool without_to_json(JSValueConst v) {
    JSValue at = JS_DupValue(ctx_, v);
    for (;;) {
      const int own = JS_GetDataKind(at) == 0 ? 1 : JS_GetOwnProperty(ctx_, nullptr, at, to_json_);
      JSValue next = own == 0 ? JS_GetPrototype(ctx_, at) : JS_UNDEFINED;
      JS_FreeValue(ctx_, at);
      if (own < 0 || JS_IsException(next)) gave_up(ctx_);
      if (own != 0 || JS_IsException(next)) return false;
      if (JS_IsNull(next)) return true;
      at = next;
    }
  }

  std::optional<Item> object(JSValueConst v, int depth) {
    JSPropertyEnum* names = nullptr;
    std::uint32_t count = 0;
    if (JS_GetOwnPropertyNames(ctx_, &names, &count, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
      return gave_up(ctx_);
    }
    auto out = out_.begin_object(count);
    bool read_all = true;
    for (std::uint32_t i = 0; i < count && read_all; ++i) read_all = member(v, names[i].atom, depth, out);
    for (std::uint32_t i = 0; i < count; ++i) JS_FreeAtom(ctx_, names[i].atom);
    js_free(ctx_, names);
    if (!read_all) return std::nullopt;
    return out_.end_object(std::move(out));
  }

  // One own data property into `out`, or left out as JSON.stringify leaves
  // it out; false where the read gives up (an accessor among them).
  bool member(JSValueConst v, JSAtom name, int depth, typename Out::Object& out) {
    JSPropertyDescriptor desc;
    const int own = JS_GetOwnProperty(ctx_, &desc, v, name);
    if (own < 0) gave_up(ctx_);
    if (own <= 0) return false;
    JS_FreeValue(ctx_, desc.getter);
    JS_FreeValue(ctx_, desc.setter);
    bool read_member = false;
    if (desc.flags & JS_PROP_GETSET) {
      read_member = false;
    } else if (left_out(desc.value)) {
      read_member = true;
    } else if (auto key = key_of(name)) {
      out_.key(out, *key);
      auto item = read(desc.value, depth + 1);
      if (item) out_.member(out, std::move(*key), std::move(*item));
      read_member = item.has_value();
    }
    JS_FreeValue(ctx_, desc.value);
    return read_member;
  }

  std::optional<boost::json::string> key_of(JSAtom name) {
    JSValue key = JS_AtomToString(ctx_, name);
    if (JS_IsException(key)) return gave_up(ctx_);
    auto out = text_of(ctx_, key);
    JS_FreeValue(ctx_, key);
    return out;
  }

  std::optional<Item> array(JSValueConst v, int depth) {
    JSValue length_value = JS_GetPropertyStr(ctx_, v, "length");
    std::uint32_t length = 0;
    const bool counted = JS_ToUint32(ctx_, &length, length_value) == 0;
    JS_FreeValue(ctx_, length_value);
    if (!counted) return gave_up(ctx_);
    auto out = out_.begin_array(length);
    for (std::uint32_t i = 0; i < length; ++i) {
      JSValue element = JS_GetPropertyUint32(ctx_, v, i);
      if (JS_IsException(element)) return gave_up(ctx_);
      auto item = left_out(element) ? std::optional<Item>(out_.null()) : read(element, depth + 1);
      JS_FreeValue(ctx_, element);
      if (!item) return std::nullopt;
      out_.element(out, std::move(*item));
    }
    return out_.end_array(std::move(out));
  }

  JSContext* ctx_;
  Out& out_;
  JSAtom to_json_;
};

// The value read through `out`; none, with nothing thrown, where the read
// gives up.
template <class Out>
std::optional<typename Out::Item> read_through(JSContext* ctx, JSValueConst value, Out& out) {
  Reader<Out> reader(ctx, out);
  if (!reader.ready()) return gave_up(ctx);
  if (Reader<Out>::left_out(value)) return std::nullopt;
  return reader.read(value, 0);
}

}  // namespace

std::optional<boost::json::value> json_of(JSContext* ctx, JSValueConst value) {
  ValueOut out;
  return read_through(ctx, value, out);
}

std::optional<std::string> json_text_of(JSContext* ctx, JSValueConst value) {
  TextOut out;
  if (!read_through(ctx, value, out)) return std::nullopt;
  return out.take();
}

Compiled::Compiled(std::string_view source, const char* name, int flags)
    : source_(source), name_(name), flags_(flags) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = rt ? JS_NewContext(rt) : nullptr;
  if (ctx) {
    JSValue compiled = JS_Eval(ctx, source.data(), source.size(), name, flags | JS_EVAL_FLAG_COMPILE_ONLY);
    if (!JS_IsException(compiled)) {
      std::size_t size = 0;
      if (std::uint8_t* bytes = JS_WriteObject(ctx, &size, compiled, JS_WRITE_OBJ_BYTECODE)) {
        bytecode_.assign(reinterpret_cast<const char*>(bytes), size);
        js_free(ctx, bytes);
      }
    }
    JS_FreeValue(ctx, compiled);
    JS_FreeContext(ctx);
  }
  if (rt) JS_FreeRuntime(rt);
}

JSValue Compiled::load(JSContext* ctx) const {
  if (bytecode_.empty()) return JS_Eval(ctx, source_.data(), source_.size(), name_, flags_ | JS_EVAL_FLAG_COMPILE_ONLY);
  return JS_ReadObject(ctx, reinterpret_cast<const std::uint8_t*>(bytecode_.data()), bytecode_.size(),
                       JS_READ_OBJ_BYTECODE);
}

}  // namespace velmoran::js
