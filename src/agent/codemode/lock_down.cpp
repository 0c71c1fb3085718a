#include "agent/codemode/lock_down.hpp"

#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace velmoran::agent::codemode {

namespace {

// Properties that ordinary code assigns on instances. Frozen as data
// properties they would block that assignment (the "override mistake"), so
// they become accessors whose setter defines the instance's own property.
constexpr std::array<const char*, 7> kOverridable = {"constructor", "name",    "message", "toString",
                                                     "toLocaleString", "valueOf", "toJSON"};

// data: the value.
JSValue overridable_get(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  return JS_DupValue(ctx, data[0]);
}

// data: the built-in that owns the property, and its key.
JSValue overridable_set(JSContext* ctx, JSValueConst self, int, JSValueConst* argv, int, JSValue* data) {
  if (!JS_IsObject(self)) return JS_UNDEFINED;
  if (JS_VALUE_GET_PTR(self) == JS_VALUE_GET_PTR(data[0])) {
    const char* key = JS_ToCString(ctx, data[1]);
    if (!key) return JS_EXCEPTION;
    JSValue error = JS_ThrowTypeError(ctx, "Cannot assign to read only property '%s' of a built-in", key);
    JS_FreeCString(ctx, key);
    return error;
  }
  const JSAtom key = JS_ValueToAtom(ctx, data[1]);
  if (key == JS_ATOM_NULL) return JS_EXCEPTION;
  // As Reflect.defineProperty: a refusal is not an error.
  const int defined = JS_DefineProperty(ctx, self, key, argv[0], JS_UNDEFINED, JS_UNDEFINED,
                                        JS_PROP_HAS_VALUE | JS_PROP_HAS_WRITABLE | JS_PROP_HAS_ENUMERABLE |
                                            JS_PROP_HAS_CONFIGURABLE | JS_PROP_C_W_E);
  JS_FreeAtom(ctx, key);
  return defined < 0 ? JS_EXCEPTION : JS_UNDEFINED;
}

class Walk {
 public:
  explicit Walk(JSContext* ctx) : ctx_(ctx) {
    for (std::size_t i = 0; i < kOverridable.size(); ++i) overridable_[i] = JS_NewAtom(ctx, kOverridable[i]);
  }
  ~Walk() {
    for (JSAtom atom : overridable_) JS_FreeAtom(ctx_, atom);
    for (JSValue value : work_) JS_FreeValue(ctx_, value);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void mark_seen(JSValueConst value) { seen_.insert(JS_VALUE_GET_PTR(value)); }
  void add(JSValueConst value) {
    if (JS_IsObject(value) && seen_.insert(JS_VALUE_GET_PTR(value)).second) work_.push_back(JS_DupValue(ctx_, value));
  }

  // The global object is not frozen: its configurable data properties
  // become read-only and permanent, and what they hold is walked.
  bool seal_globals(JSValueConst global) {
    return each_property(global, [&](JSAtom key, const JSPropertyDescriptor& d) {
      add_described(d);
      if ((d.flags & (JS_PROP_GETSET | JS_PROP_CONFIGURABLE)) != JS_PROP_CONFIGURABLE) return true;
      return JS_DefineProperty(ctx_, global, key, d.value, JS_UNDEFINED, JS_UNDEFINED,
                               JS_PROP_HAS_VALUE | JS_PROP_HAS_WRITABLE | JS_PROP_HAS_ENUMERABLE |
                                   JS_PROP_HAS_CONFIGURABLE | (d.flags & JS_PROP_ENUMERABLE) | JS_PROP_THROW) >= 0;
    });
  }

  bool freeze_all(JSValueConst object_prototype) {
    while (!work_.empty()) {
      JSValue object = work_.back();
      work_.pop_back();
      const bool ok = freeze(object, object_prototype);
      JS_FreeValue(ctx_, object);
      if (!ok) return false;
    }
    return true;
  }

 private:
  void add_described(const JSPropertyDescriptor& d) {
    if (d.flags & JS_PROP_GETSET) {
      add(d.getter);
      add(d.setter);
    } else {
      add(d.value);
    }
  }

  bool is_overridable(JSAtom key) const {
    for (JSAtom atom : overridable_) {
      if (atom == key) return true;
    }
    return false;
  }

  // Calls `visit` with each own property, strings and symbols; false when
  // reading one, or `visit`, failed.
  template <class Visit>
  bool each_property(JSValueConst object, Visit visit) {
    JSPropertyEnum* keys = nullptr;
    std::uint32_t count = 0;
    if (JS_GetOwnPropertyNames(ctx_, &keys, &count, object, JS_GPN_STRING_MASK | JS_GPN_SYMBOL_MASK) < 0) return false;
    bool ok = true;
    for (std::uint32_t i = 0; i < count && ok; ++i) {
      JSPropertyDescriptor d;
      const int found = JS_GetOwnProperty(ctx_, &d, object, keys[i].atom);
      if (found < 0) {
        ok = false;
      } else if (found > 0) {
        ok = visit(keys[i].atom, d);
        JS_FreeValue(ctx_, d.value);
        JS_FreeValue(ctx_, d.getter);
        JS_FreeValue(ctx_, d.setter);
      }
    }
    for (std::uint32_t i = 0; i < count; ++i) JS_FreeAtom(ctx_, keys[i].atom);
    js_free(ctx_, keys);
    return ok;
  }

  bool make_overridable(JSValueConst object, JSAtom key, const JSPropertyDescriptor& d) {
    JSValue value = d.value;
    JSValue get = JS_NewCFunctionData(ctx_, overridable_get, 0, 0, 1, &value);
    JSValue key_value = JS_AtomToValue(ctx_, key);
    JSValue owner_and_key[] = {JS_DupValue(ctx_, object), key_value};
    JSValue set = JS_NewCFunctionData(ctx_, overridable_set, 1, 0, 2, owner_and_key);
    JS_FreeValue(ctx_, owner_and_key[0]);
    JS_FreeValue(ctx_, key_value);
    bool ok = !JS_IsException(get) && !JS_IsException(set) &&
              JS_DefineProperty(ctx_, object, key, JS_UNDEFINED, get, set,
                                JS_PROP_HAS_GET | JS_PROP_HAS_SET | JS_PROP_HAS_ENUMERABLE | JS_PROP_HAS_CONFIGURABLE |
                                    (d.flags & JS_PROP_ENUMERABLE) | JS_PROP_THROW) >= 0;
    if (ok) {
      add(get);
      add(set);
    }
    JS_FreeValue(ctx_, get);
    JS_FreeValue(ctx_, set);
    return ok;
  }

  // Object.freeze after the walk's conversions, in one pass over the
  // properties: each is converted, or made permanent (and read-only when it
  // holds data), then the object stops taking new ones. Two passes read
  // every property twice, most of the lock-down's cost.
  bool freeze(JSValueConst object, JSValueConst object_prototype) {
    JSValue prototype = JS_GetPrototype(ctx_, object);
    if (JS_IsException(prototype)) return false;
    add(prototype);
    JS_FreeValue(ctx_, prototype);
    const bool is_object_prototype = JS_VALUE_GET_PTR(object) == JS_VALUE_GET_PTR(object_prototype);
    const bool walked = each_property(object, [&](JSAtom key, const JSPropertyDescriptor& d) {
      add_described(d);
      const bool accessor = (d.flags & JS_PROP_GETSET) != 0;
      const bool writable = !accessor && (d.flags & JS_PROP_WRITABLE);
      if (writable && (d.flags & JS_PROP_CONFIGURABLE) && (is_object_prototype || is_overridable(key))) {
        return make_overridable(object, key, d);
      }
      if (!(d.flags & JS_PROP_CONFIGURABLE) && !writable) return true;
      const int permanent = accessor ? JS_PROP_HAS_CONFIGURABLE : JS_PROP_HAS_CONFIGURABLE | JS_PROP_HAS_WRITABLE;
      return JS_DefineProperty(ctx_, object, key, JS_UNDEFINED, JS_UNDEFINED, JS_UNDEFINED,
                               permanent | JS_PROP_THROW) >= 0;
    });
    if (!walked) return false;
    const int stopped = JS_PreventExtensions(ctx_, object);
    if (stopped < 0) return false;
    if (stopped == 0) {
      JS_ThrowTypeError(ctx_, "a built-in cannot be frozen");
      return false;
    }
    return true;
  }

  JSContext* ctx_;
  std::array<JSAtom, kOverridable.size()> overridable_{};
  // Identity of what was queued; everything in it stays reachable from the
  // built-ins for the walk's length, so no address is reused meanwhile.
  std::unordered_set<void*> seen_;
  std::vector<JSValue> work_;
};

}  // namespace

JSValue lock_down_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) return JS_ThrowTypeError(ctx, "host.lockDown takes 1 argument");
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue object_class = JS_GetPropertyStr(ctx, global, "Object");
  JSValue object_prototype = JS_GetPropertyStr(ctx, object_class, "prototype");
  bool ok = !JS_IsException(object_class) && !JS_IsException(object_prototype);
  {
    Walk walk(ctx);
    walk.mark_seen(global);
    ok = ok && walk.seal_globals(global);
    JSValue length = ok ? JS_GetPropertyStr(ctx, argv[0], "length") : JS_UNDEFINED;
    std::uint32_t roots = 0;
    ok = ok && !JS_IsException(length) && JS_ToUint32(ctx, &roots, length) == 0;
    JS_FreeValue(ctx, length);
    for (std::uint32_t i = 0; ok && i < roots; ++i) {
      JSValue root = JS_GetPropertyUint32(ctx, argv[0], i);
      ok = !JS_IsException(root);
      walk.add(root);
      JS_FreeValue(ctx, root);
    }
    ok = ok && walk.freeze_all(object_prototype);
  }
  JS_FreeValue(ctx, object_prototype);
  JS_FreeValue(ctx, object_class);
  JS_FreeValue(ctx, global);
  return ok ? JS_UNDEFINED : JS_EXCEPTION;
}

}  // namespace velmoran::agent::codemode
