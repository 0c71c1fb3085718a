#include "driver/policy/rego_program.hpp"

#include <algorithm>
#include <chrono>
#include <array>
#include <set>
#include <span>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/policy/pattern.hpp"

namespace quv::policy::rego {

using velmoran::Result;

namespace {

// The members of the input that references name most, looked up once per
// evaluation: a reference input.<part>... holds the part's index in `slot`.
constexpr std::string_view kInputParts[] = {"arguments", "server", "tool"};

// ---- built-in functions ----

enum Builtin : int {
  kCount,
  kStartsWith,
  kEndsWith,
  kContains,
  kLower,
  kUpper,
  kRegexMatch,
  kObjectGet,
  kIsString,
  kIsNumber,
  kIsBoolean,
  kIsArray,
  kIsObject,
  kIsSet,
  kIsNull,
};

struct BuiltinInfo {
  std::string_view name;
  std::size_t arity;
};

constexpr BuiltinInfo kBuiltins[] = {
    {"count", 1},     {"startswith", 2}, {"endswith", 2}, {"contains", 2},   {"lower", 1},
    {"upper", 1},     {"regex.match", 2}, {"object.get", 3}, {"is_string", 1}, {"is_number", 1},
    {"is_boolean", 1}, {"is_array", 1},  {"is_object", 1}, {"is_set", 1},    {"is_null", 1},
};

// A built-in's value; none for arguments of the wrong kind, as a policy's
// type slips leave its expression undefined rather than failing the call.
std::optional<Value> call_builtin(const Term& call, std::span<const Value* const> args) {
  auto a = [&](std::size_t i) -> const Value& { return *args[i]; };
  using K = Value::Kind;
  auto strings = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a(i).kind() != K::string) return false;
    }
    return true;
  };
  switch (call.builtin) {
    case kCount:
      if (a(0).kind() == K::string) {
        return Value::integer(static_cast<std::int64_t>(velmoran::text::code_points(a(0).as_string())));
      }
      if (a(0).kind() == K::array || a(0).kind() == K::object || a(0).kind() == K::set) {
        return Value::integer(static_cast<std::int64_t>(a(0).size()));
      }
      return std::nullopt;
    case kStartsWith:
      if (!strings(2)) return std::nullopt;
      return Value::boolean(a(0).as_string().starts_with(a(1).as_string()));
    case kEndsWith:
      if (!strings(2)) return std::nullopt;
      return Value::boolean(a(0).as_string().ends_with(a(1).as_string()));
    case kContains:
      if (!strings(2)) return std::nullopt;
      return Value::boolean(a(0).as_string().find(a(1).as_string()) != std::string_view::npos);
    case kLower:
    case kUpper: {
      if (!strings(1)) return std::nullopt;
      const std::string_view s = a(0).as_string();
      const bool lower = call.builtin == kLower;
      // ASCII already in its case is its own answer, without a copy.
      if (std::all_of(s.begin(), s.end(), [&](char c) {
            return static_cast<unsigned char>(c) < 0x80 && !(lower ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z'));
          })) {
        return a(0);
      }
      return Value::string(lower ? velmoran::text::unicode_lower(s) : velmoran::text::unicode_upper(s));
    }
    case kRegexMatch: {
      if (!strings(2)) return std::nullopt;
      if (call.pattern) return Value::boolean(call.pattern->found_in(a(1).as_string()));
      auto compiled = Pattern::compile(a(0).as_string());
      if (!compiled) return std::nullopt;
      return Value::boolean((*compiled)->found_in(a(1).as_string()));
    }
    case kObjectGet: {
      if (a(0).kind() != K::object) return std::nullopt;
      if (a(1).kind() != K::array) return a(0).get(a(1)).value_or(a(2));
      std::optional<Value> at = a(0);
      a(1).each([&](const Value&, const Value& key) {
        at = at->get(key);
        return !at;
      });
      return at.value_or(a(2));
    }
    case kIsString: return Value::boolean(a(0).kind() == K::string);
    case kIsNumber: return Value::boolean(a(0).kind() == K::number);
    case kIsBoolean: return Value::boolean(a(0).kind() == K::boolean);
    case kIsArray: return Value::boolean(a(0).kind() == K::array);
    case kIsObject: return Value::boolean(a(0).kind() == K::object);
    case kIsSet: return Value::boolean(a(0).kind() == K::set);
    case kIsNull: return Value::boolean(a(0).kind() == K::null);
    default: return std::nullopt;
  }
}

// ---- compiling ----

struct Fault {
  int line;
  std::string what;
};

[[noreturn]] void fail_at(int line, std::string what) { throw Fault{line, std::move(what)}; }

std::string loading(std::string_view path) { return "failed to load Rego policy " + std::string(path); }

std::string joined(const std::vector<std::string>& path) {
  std::string out = "data";
  for (const auto& p : path) out += "." + p;
  return out;
}

bool is_constant(const Term& t) {
  switch (t.kind) {
    case Term::Kind::scalar: return true;
    case Term::Kind::array:
    case Term::Kind::set:
    case Term::Kind::object:
      return std::all_of(t.args.begin(), t.args.end(), [](const TermPtr& a) { return is_constant(*a); });
    default: return false;
  }
}

void fold_body(Body& body);

// Literal arrays, sets and objects of constants become constants, built
// once here rather than on every evaluation.
void fold(Term& t) {
  for (auto& a : t.args) fold(*a);
  if (t.body) fold_body(*t.body);
  if (t.kind != Term::Kind::array && t.kind != Term::Kind::set && t.kind != Term::Kind::object) return;
  if (!std::all_of(t.args.begin(), t.args.end(), [](const TermPtr& a) { return a->kind == Term::Kind::scalar; })) return;
  if (t.kind == Term::Kind::object) {
    std::vector<std::pair<Value, Value>> members;
    for (std::size_t i = 0; i + 1 < t.args.size(); i += 2) members.emplace_back(t.args[i]->value, t.args[i + 1]->value);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (members[i].first == members[i - 1].first) fail_at(t.line, "object key " + render(members[i].first) + " is given twice");
    }
    t.value = Value::object(std::move(members));
  } else {
    std::vector<Value> items;
    for (const auto& a : t.args) items.push_back(a->value);
    t.value = t.kind == Term::Kind::array ? Value::array(std::move(items)) : Value::set(std::move(items));
  }
  t.kind = Term::Kind::scalar;
  t.args.clear();
}

void fold_body(Body& body) {
  for (auto& l : body.literals) {
    for (Term* t : {l.left.get(), l.right.get()}) {
      if (t) fold(*t);
    }
    if (l.body) fold_body(*l.body);
  }
}

// Names in a rule become slots of its frame; each body's literals are put in
// an order where every variable is bound before anything reads it.
class RuleCompiler {
 public:
  RuleCompiler(const Namespace& package, Rule& rule) : package_(package), rule_(rule) {}

  void compile() {
    if (rule_.body) fold_body(*rule_.body);
    if (rule_.value) fold(*rule_.value);
    Scope top;
    if (rule_.body) resolve_body(*rule_.body, top);
    if (rule_.value) resolve_terms(*rule_.value, top);
    std::vector<char> bound(static_cast<std::size_t>(slots_), 0);
    if (rule_.body) order(*rule_.body, bound);
    if (rule_.value) {
      Needs head;
      analyze(*rule_.value, bound, head, false);
      if (!head.needs.empty()) fail_at(rule_.line, "var " + names_[head.needs[0]] + " is unsafe");
    }
    rule_.frame_size = slots_;
  }

 private:
  struct Scope {
    std::map<std::string, int, std::less<>> vars;
    const Scope* parent = nullptr;
    std::vector<int> own;  // the slots of this body and those inside it
  };
  struct Needs {
    std::vector<int> needs, provides;
  };

  int fresh(std::string name) {
    names_.push_back(std::move(name));
    return slots_++;
  }

  static const Scope* declaring(const Scope& scope, std::string_view name) {
    for (const Scope* s = &scope; s; s = s->parent) {
      if (s->vars.contains(name)) return s;
    }
    return nullptr;
  }

  int declare(Scope& scope, const std::string& name, int line) {
    if (name == "input" || name == "data") fail_at(line, "`" + name + "` cannot be assigned");
    int slot = fresh(name);
    scope.vars[name] = slot;
    scope.own.push_back(slot);
    return slot;
  }

  // Declarations first (:= and some), then every other name of the body's
  // own literals that is no outer variable, rule, input or data becomes a
  // variable of this body, and only then the nested bodies, so that their
  // names find the variables around them.
  void resolve_body(Body& body, Scope& scope) {
    for (auto& l : body.literals) {
      if (l.kind == Literal::Kind::assign) {
        if (scope.vars.contains(l.left->name)) fail_at(l.line, "var " + l.left->name + " assigned above");
        declare(scope, l.left->name, l.line);
      } else if (l.kind == Literal::Kind::some || l.kind == Literal::Kind::some_in) {
        for (auto& v : l.vars) {
          if (v->name == "_") continue;
          if (scope.vars.contains(v->name)) fail_at(l.line, "var " + v->name + " declared above");
          declare(scope, v->name, l.line);
        }
      }
    }
    for (auto& l : body.literals) {
      for (Term* t : {l.left.get(), l.right.get()}) {
        if (t) declare_implicit(*t, scope);
      }
    }
    for (auto& l : body.literals) {
      for (Term* t : {l.left.get(), l.right.get()}) {
        if (t) resolve_terms(*t, scope);
      }
      if (l.kind == Literal::Kind::some || l.kind == Literal::Kind::some_in) {
        for (auto& v : l.vars) resolve_var(*v, scope);
      }
      if (l.kind == Literal::Kind::every) {
        Scope inner{.parent = &scope};
        for (auto& v : l.vars) {
          if (v->name != "_") declare(inner, v->name, l.line);
          resolve_var(*v, inner);
        }
        resolve_body(*l.body, inner);
        scope.own.insert(scope.own.end(), inner.own.begin(), inner.own.end());
        every_own_[l.body.get()] = inner.own;
      }
    }
  }

  void declare_implicit(const Term& t, Scope& scope) {
    if (t.kind == Term::Kind::var) {
      if (t.name != "_" && t.name != "input" && t.name != "data" && !declaring(scope, t.name) &&
          !package_.rules.contains(t.name)) {
        declare(scope, t.name, t.line);
      }
      return;
    }
    if (t.body) return;  // a comprehension: its own scope
    for (const auto& a : t.args) declare_implicit(*a, scope);
  }

  void resolve_var(Term& t, Scope& scope) {
    t.role = Term::Role::local;
    if (t.name == "_") {
      t.slot = fresh("_");
      scope.own.push_back(t.slot);
      return;
    }
    if (const Scope* s = declaring(scope, t.name)) {
      t.slot = s->vars.at(t.name);
      return;
    }
    if (t.name == "input") {
      t.role = Term::Role::input;
    } else if (t.name == "data") {
      t.role = Term::Role::data;
    } else if (auto rule = package_.rules.find(t.name); rule != package_.rules.end()) {
      t.role = Term::Role::rule;
      t.rule = rule->second;
    } else {
      t.slot = declare(scope, t.name, t.line);
    }
  }

  void resolve_terms(Term& t, Scope& scope) {
    switch (t.kind) {
      case Term::Kind::scalar: return;
      case Term::Kind::var: resolve_var(t, scope); return;
      case Term::Kind::call: {
        const auto found = std::find_if(std::begin(kBuiltins), std::end(kBuiltins),
                                        [&](const BuiltinInfo& b) { return b.name == t.name; });
        if (found == std::end(kBuiltins)) fail_at(t.line, "the function `" + t.name + "` is not supported");
        if (t.args.size() != found->arity) {
          fail_at(t.line, "`" + t.name + "` takes " + std::to_string(found->arity) +
                              (found->arity == 1 ? " argument" : " arguments"));
        }
        t.builtin = static_cast<int>(found - std::begin(kBuiltins));
        if (t.builtin == kRegexMatch && t.args[0]->kind == Term::Kind::scalar &&
            t.args[0]->value.kind() == Value::Kind::string) {
          auto compiled = Pattern::compile(t.args[0]->value.as_string());
          if (!compiled) fail_at(t.line, "invalid regex pattern: " + compiled.error().message);
          t.pattern = std::move(*compiled);
        }
        break;
      }
      case Term::Kind::array_compr:
      case Term::Kind::set_compr:
      case Term::Kind::object_compr: {
        Scope inner{.parent = &scope};
        resolve_body(*t.body, inner);
        for (auto& a : t.args) resolve_terms(*a, inner);
        scope.own.insert(scope.own.end(), inner.own.begin(), inner.own.end());
        compr_own_[&t] = inner.own;
        return;
      }
      default: break;
    }
    for (auto& a : t.args) resolve_terms(*a, scope);
    if (t.kind == Term::Kind::ref && t.args[0]->role == Term::Role::input && t.args[1]->kind == Term::Kind::scalar &&
        t.args[1]->value.kind() == Value::Kind::string) {
      for (std::size_t i = 0; i < std::size(kInputParts); ++i) {
        if (t.args[1]->value.as_string() == kInputParts[i]) t.slot = static_cast<int>(i);
      }
    }
  }

  // The variables a term reads before they are bound (needs) and those
  // it binds by iterating a reference (provides).
  void analyze(const Term& t, const std::vector<char>& bound, Needs& out, bool output) {
    switch (t.kind) {
      case Term::Kind::scalar: return;
      case Term::Kind::var:
        if (t.role != Term::Role::local || bound[static_cast<std::size_t>(t.slot)]) return;
        (output ? out.provides : out.needs).push_back(t.slot);
        return;
      case Term::Kind::ref:
        analyze(*t.args[0], bound, out, false);
        for (std::size_t i = 1; i < t.args.size(); ++i) analyze(*t.args[i], bound, out, t.args[i]->kind == Term::Kind::var);
        return;
      case Term::Kind::array_compr:
      case Term::Kind::set_compr:
      case Term::Kind::object_compr: {
        closure_needs(*t.body, compr_own_.at(&t), bound, out);
        for (const auto& a : t.args) closure_term_needs(*a, compr_own_.at(&t), bound, out);
        std::vector<char> inner = bound;
        for (std::size_t s = 0; s < inner.size(); ++s) inner[s] = 1;
        for (int own : compr_own_.at(&t)) inner[static_cast<std::size_t>(own)] = 0;
        order(*t.body, inner);
        Needs head;
        for (const auto& a : t.args) analyze(*a, inner, head, false);
        if (!head.needs.empty()) fail_at(t.line, "var " + names_[head.needs[0]] + " is unsafe");
        return;
      }
      default:
        for (const auto& a : t.args) analyze(*a, bound, out, false);
        return;
    }
  }

  // A nested body reads the outer variables it names: they must be bound
  // before it runs.
  void closure_term_needs(const Term& t, const std::vector<int>& own, const std::vector<char>& bound, Needs& out) {
    if (t.kind == Term::Kind::var && t.role == Term::Role::local && !bound[static_cast<std::size_t>(t.slot)] &&
        std::find(own.begin(), own.end(), t.slot) == own.end()) {
      out.needs.push_back(t.slot);
    }
    for (const auto& a : t.args) closure_term_needs(*a, own, bound, out);
    if (t.body) closure_needs(*t.body, own, bound, out);
  }

  void closure_needs(const Body& body, const std::vector<int>& own, const std::vector<char>& bound, Needs& out) {
    for (const auto& l : body.literals) {
      for (const Term* t : {l.left.get(), l.right.get()}) {
        if (t) closure_term_needs(*t, own, bound, out);
      }
      if (l.body) closure_needs(*l.body, own, bound, out);
    }
  }

  Needs analyze(Literal& l, const std::vector<char>& bound) {
    Needs n;
    auto unbound_var = [&](const Term& t) {
      return t.kind == Term::Kind::var && t.role == Term::Role::local && !bound[static_cast<std::size_t>(t.slot)];
    };
    switch (l.kind) {
      case Literal::Kind::expr: analyze(*l.left, bound, n, false); break;
      case Literal::Kind::negated: {
        Needs inner;
        analyze(*l.left, bound, inner, false);
        n.needs = std::move(inner.needs);
        break;
      }
      case Literal::Kind::assign:
        analyze(*l.right, bound, n, false);
        n.provides.push_back(l.left->slot);
        break;
      case Literal::Kind::unify:
        if (unbound_var(*l.left)) {
          l.unify = Literal::Unify::bind_left;
          analyze(*l.right, bound, n, false);
          n.provides.push_back(l.left->slot);
        } else if (unbound_var(*l.right)) {
          l.unify = Literal::Unify::bind_right;
          analyze(*l.left, bound, n, false);
          n.provides.push_back(l.right->slot);
        } else {
          l.unify = Literal::Unify::compare;
          analyze(*l.left, bound, n, false);
          analyze(*l.right, bound, n, false);
        }
        break;
      case Literal::Kind::some: break;
      case Literal::Kind::some_in:
        analyze(*l.right, bound, n, false);
        for (const auto& v : l.vars) n.provides.push_back(v->slot);
        break;
      case Literal::Kind::every: {
        analyze(*l.right, bound, n, false);
        const auto& own = every_own_.at(l.body.get());
        closure_needs(*l.body, own, bound, n);
        std::vector<char> inner(bound.size(), 1);
        for (int slot : own) inner[static_cast<std::size_t>(slot)] = 0;
        for (const auto& v : l.vars) inner[static_cast<std::size_t>(v->slot)] = 1;
        order(*l.body, inner);
        break;
      }
    }
    return n;
  }

  // Picks, again and again, the first literal whose variables are all
  // bound; the order as written wherever that is safe.
  void order(Body& body, std::vector<char>& bound) {
    std::vector<Literal> pending = std::move(body.literals);
    body.literals.clear();
    while (!pending.empty()) {
      bool placed = false;
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        Needs n = analyze(*it, bound);
        if (!n.needs.empty()) continue;
        for (int slot : n.provides) bound[static_cast<std::size_t>(slot)] = 1;
        body.literals.push_back(std::move(*it));
        pending.erase(it);
        placed = true;
        break;
      }
      if (!placed) {
        Needs n = analyze(pending.front(), bound);
        fail_at(pending.front().line, "var " + names_[n.needs.front()] + " is unsafe");
      }
    }
  }

  const Namespace& package_;
  Rule& rule_;
  int slots_ = 0;
  std::vector<std::string> names_;
  std::map<const Term*, std::vector<int>> compr_own_;
  std::map<const Body*, std::vector<int>> every_own_;
};

// ---- evaluating ----

// A callable passed down the evaluation without allocating.
template <class>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FnRef>)
  FnRef(F&& f)  // NOLINT: converts from any callable
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

struct EvalError {
  std::string what;
};

// Nested rule evaluations; deeper chains than this are faults of the policy.
constexpr int kMaxRuleDepth = 64;

class Evaluation {
 public:
  Evaluation(const Program& program, Program::InputMembers input, const RegoBudget& budget)
      : program_(program),
        input_(input),
        budget_(budget),
        cache_(program.rules().size()),
        slots_(static_cast<std::size_t>(program.slots())) {
    deadline_ = now() + budget.time;
    for (const auto& [name, value] : input) {
      for (std::size_t i = 0; i < std::size(kInputParts); ++i) {
        if (name == kInputParts[i]) input_parts_[i] = value;
      }
    }
  }

  std::optional<Value> query(std::string_view path) {
    std::vector<std::string_view> segments;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t dot = path.find('.', start);
      if (dot == std::string_view::npos) dot = path.size();
      segments.push_back(path.substr(start, dot - start));
      start = dot + 1;
    }
    if (segments.empty() || segments[0] != "data") return std::nullopt;
    const Namespace* ns = &program_.data();
    for (std::size_t i = 1; i < segments.size(); ++i) {
      if (auto rule = ns->rules.find(segments[i]); rule != ns->rules.end()) {
        std::optional<Value> v = rule_value(rule->second);
        for (std::size_t j = i + 1; v && j < segments.size(); ++j) v = v->get(Value::view(segments[j]));
        return v;
      }
      auto child = ns->packages.find(segments[i]);
      if (child == ns->packages.end()) return std::nullopt;
      ns = child->second.get();
    }
    return namespace_value(*ns);
  }

 private:
  using Yield = FnRef<bool(const Value&)>;
  using Next = FnRef<bool()>;

  // A variable points at its value, which outlives the binding: bindings
  // last only while the evaluation below them runs.
  struct Slot {
    const Value* value = nullptr;
    [[nodiscard]] bool bound() const { return value != nullptr; }
  };
  // A rule's variables: its window of the evaluation's slots. Each rule is
  // evaluated once, so the windows never overlap.
  struct Frame {
    Slot* slots;
  };

  // A call's arguments, pointing at values that live while it runs;
  // built-ins take three at most.
  struct Arguments {
    std::array<const Value*, 3> values{};
    std::size_t size = 0;
    void push_back(const Value& v) { values[size++] = &v; }
    void pop_back() { --size; }
  };

  struct Cached {
    enum class State : std::uint8_t { fresh, running, done } state = State::fresh;
    std::optional<Value> value;
  };

  static std::chrono::steady_clock::time_point now_of(const velmoran::time::Clock* clock) {
    return clock ? clock->now() : std::chrono::steady_clock::now();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return now_of(budget_.clock); }

  void tick() {
    if (++steps_ > budget_.steps || (steps_ & 255) == 0) check_budget();
  }

  [[gnu::noinline]] void check_budget() const {
    if (steps_ > budget_.steps) {
      throw EvalError{"the Rego policy took more than " + std::to_string(budget_.steps) + " evaluation steps"};
    }
    if (now() > deadline_) {
      throw EvalError{"the Rego policy took longer than " + std::to_string(budget_.time.count()) + " ms to evaluate"};
    }
  }

  template <class F>
  bool bound_to(Frame& f, int slot, const Value& v, F&& next) {
    const auto s = static_cast<std::size_t>(slot);
    f.slots[s].value = &v;
    const bool stop = next();
    f.slots[s].value = nullptr;
    return stop;
  }

  // ---- rules and data ----

  // The rule's value, computed once per evaluation and kept in its cache.
  const std::optional<Value>& rule_value(int index) {
    Cached& c = cache_[static_cast<std::size_t>(index)];
    const RuleSet& rules = program_.rules()[static_cast<std::size_t>(index)];
    if (c.state == Cached::State::done) return c.value;
    if (c.state == Cached::State::running) throw EvalError{"rule " + rules.path + " depends on itself"};
    if (++depth_ > kMaxRuleDepth) throw EvalError{"rules depend on each other more than 64 deep"};
    c.state = Cached::State::running;
    std::optional<Value> result;
    for (const Rule* def : rules.definitions) {
      const bool constant = !def->value || is_constant(*def->value);
      if (result && constant && (def->value ? constant_of(*def->value) : Value::boolean(true)) == *result) continue;
      Frame frame{slots_.data() + def->frame_offset};
      auto head = [&]() -> bool {
        auto record = [&](const Value& v) -> bool {
          if (!result) {
            result = v;
          } else if (!(*result == v)) {
            throw EvalError{"complete rule " + rules.path + " produced more than one value"};
          }
          return constant;
        };
        if (!def->value) return record(Value::boolean(true));
        return term(*def->value, frame, record);
      };
      if (def->body) {
        body(*def->body, 0, frame, head);
      } else {
        head();
      }
    }
    if (!result && rules.fallback) result = constant_of(*rules.fallback->value);
    --depth_;
    c.state = Cached::State::done;
    c.value = std::move(result);
    return c.value;
  }

  Value constant_of(const Term& t) {
    Frame none{nullptr};
    std::optional<Value> out;
    term(t, none, [&](const Value& v) {
      out = v;
      return true;
    });
    return out.value_or(Value());
  }

  Value namespace_value(const Namespace& ns) {
    std::vector<std::pair<Value, Value>> members;
    for (const auto& [name, child] : ns.packages) members.emplace_back(Value::string(name), namespace_value(*child));
    for (const auto& [name, index] : ns.rules) {
      if (const auto& v = rule_value(index)) members.emplace_back(Value::string(name), *v);
    }
    return Value::object(std::move(members));
  }

  // ---- terms ----

  // Constants and bound variables, most terms, without the full dispatch.
  bool term(const Term& t, Frame& f, Yield yield) {
    if (t.kind == Term::Kind::scalar) return yield(t.value);
    if (t.kind == Term::Kind::var && t.role == Term::Role::local && f.slots[t.slot].bound()) {
      return yield(*f.slots[t.slot].value);
    }
    return compound(t, f, yield);
  }

  // Each kind in a function of its own: a small frame for the common ones.
  bool compound(const Term& t, Frame& f, Yield yield) {
    switch (t.kind) {
      case Term::Kind::scalar: return yield(t.value);
      case Term::Kind::var: return var(t, f, yield);
      case Term::Kind::ref: return reference(t, f, yield);
      case Term::Kind::call: return call(t, f, yield);
      case Term::Kind::array:
      case Term::Kind::set:
      case Term::Kind::object: return composite(t, f, yield);
      case Term::Kind::array_compr:
      case Term::Kind::set_compr:
      case Term::Kind::object_compr: return comprehension(t, f, yield);
      case Term::Kind::compare: return comparison(t, f, yield);
      case Term::Kind::member: return membership(t, f, yield);
    }
    return false;
  }

  bool reference(const Term& t, Frame& f, Yield yield) {
    const Term& head = *t.args[0];
    if (head.kind == Term::Kind::var && head.role == Term::Role::data) return walk_data(t, 1, program_.data(), f, yield);
    if (t.slot >= 0) {
      const auto& part = input_parts_[static_cast<std::size_t>(t.slot)];
      return part ? walk(t, 2, *part, f, yield) : false;
    }
    return term(head, f, [&](const Value& v) { return walk(t, 1, v, f, yield); });
  }

  bool call(const Term& t, Frame& f, Yield yield) {
    Arguments args;
    return each_of<Arguments>(t.args, 0, args, f, [&](Arguments& a) {
      tick();
      auto v = call_builtin(t, std::span<const Value* const>(a.values.data(), a.size));
      return v ? yield(*v) : false;
    });
  }

  bool composite(const Term& t, Frame& f, Yield yield) {
    std::vector<Value> items;
    items.reserve(t.args.size());
    return each_of<std::vector<Value>>(t.args, 0, items, f, [&](std::vector<Value>& values) {
      if (t.kind == Term::Kind::array) return yield(Value::array(values));
      if (t.kind == Term::Kind::set) return yield(Value::set(values));
      std::vector<std::pair<Value, Value>> members;
      for (std::size_t i = 0; i + 1 < values.size(); i += 2) members.emplace_back(values[i], values[i + 1]);
      return yield(object_of(std::move(members), t.line));
    });
  }

  bool comprehension(const Term& t, Frame& f, Yield yield) {
    if (t.kind == Term::Kind::object_compr) {
      std::vector<std::pair<Value, Value>> members;
      body(*t.body, 0, f, [&]() {
        std::vector<Value> pair;
        each_of<std::vector<Value>>(t.args, 0, pair, f, [&](std::vector<Value>& kv) {
          members.emplace_back(kv[0], kv[1]);
          return false;
        });
        return false;
      });
      return yield(object_of(std::move(members), t.line));
    }
    std::vector<Value> items;
    body(*t.body, 0, f, [&]() {
      term(*t.args[0], f, [&](const Value& v) {
        items.push_back(v);
        return false;
      });
      return false;
    });
    return yield(t.kind == Term::Kind::array_compr ? Value::array(std::move(items)) : Value::set(std::move(items)));
  }

  bool comparison(const Term& t, Frame& f, Yield yield) {
    return term(*t.args[0], f, [&](const Value& a) {
      return term(*t.args[1], f, [&](const Value& b) {
        const int c = compare(a, b);
        const bool holds[] = {c == 0, c != 0, c < 0, c <= 0, c > 0, c >= 0};
        return yield(Value::boolean(holds[t.builtin]));
      });
    });
  }

  bool membership(const Term& t, Frame& f, Yield yield) {
    return term(*t.args[0], f, [&](const Value& x) {
      return term(*t.args[1], f, [&](const Value& xs) {
        tick();
        if (xs.kind() == Value::Kind::set) return yield(Value::boolean(xs.has(x)));
        bool found = false;
        xs.each([&](const Value&, const Value& v) {
          found = v == x;
          return found;
        });
        return yield(Value::boolean(found));
      });
    });
  }

  // An object of distinct keys; one key given two values is a fault.
  Value object_of(std::vector<std::pair<Value, Value>> members, int line) {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!(members[i].first == members[i - 1].first)) continue;
      if (!(members[i].second == members[i - 1].second)) {
        throw EvalError{"line " + std::to_string(line) + ": object key " + render(members[i].first) +
                        " has more than one value"};
      }
    }
    members.erase(std::unique(members.begin(), members.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  members.end());
    return Value::object(std::move(members));
  }

  bool var(const Term& t, Frame& f, Yield yield) {
    switch (t.role) {
      case Term::Role::input: {
        if (!whole_input_) {
          std::vector<std::pair<Value, Value>> members;
          for (const auto& [name, value] : input_) members.emplace_back(Value::view(name), value);
          whole_input_ = Value::object(std::move(members));
        }
        return yield(*whole_input_);
      }
      case Term::Role::data: return yield(namespace_value(program_.data()));
      case Term::Role::rule: {
        const auto& v = rule_value(t.rule);
        return v ? yield(*v) : false;
      }
      default: break;
    }
    const auto s = static_cast<std::size_t>(t.slot);
    if (!f.slots[s].bound()) throw EvalError{"line " + std::to_string(t.line) + ": var " + t.name + " is unsafe"};
    return yield(*f.slots[s].value);
  }

  // Each combination of the terms' values, in order.
  template <class Values>
  bool each_of(const std::vector<TermPtr>& terms, std::size_t i, Values& acc, Frame& f, FnRef<bool(Values&)> yield) {
    if (i == terms.size()) return yield(acc);
    return term(*terms[i], f, [&](const Value& v) {
      acc.push_back(v);
      const bool stop = each_of<Values>(terms, i + 1, acc, f, yield);
      acc.pop_back();
      return stop;
    });
  }

  bool unbound_local(const Term& t, const Frame& f) const {
    return t.kind == Term::Kind::var && t.role == Term::Role::local && !f.slots[static_cast<std::size_t>(t.slot)].bound();
  }

  bool walk(const Term& ref, std::size_t i, const Value& from, Frame& f, Yield yield) {
    // Constant and bound segments lead one way: follow them in a loop.
    const Value* at = &from;
    std::optional<Value> held;
    for (; i < ref.args.size(); ++i) {
      const Term& segment = *ref.args[i];
      const Value* key = segment.kind == Term::Kind::scalar ? &segment.value
                         : segment.kind == Term::Kind::var && segment.role == Term::Role::local &&
                                 f.slots[segment.slot].bound()
                             ? f.slots[segment.slot].value
                             : nullptr;
      if (!key) break;
      tick();
      auto next = at->get(*key);
      if (!next) return false;
      held = std::move(next);
      at = &*held;
    }
    if (i == ref.args.size()) return yield(*at);
    const Value& v = *at;
    const Term& segment = *ref.args[i];
    if (unbound_local(segment, f)) {
      return v.each([&](const Value& key, const Value& member) {
        tick();
        return bound_to(f, segment.slot, key, [&] { return walk(ref, i + 1, member, f, yield); });
      });
    }
    return term(segment, f, [&](const Value& key) {
      tick();
      auto member = v.get(key);
      return member ? walk(ref, i + 1, *member, f, yield) : false;
    });
  }

  bool walk_data(const Term& ref, std::size_t i, const Namespace& ns, Frame& f, Yield yield) {
    if (i == ref.args.size()) return yield(namespace_value(ns));
    const Term& segment = *ref.args[i];
    auto step = [&](std::string_view name) -> bool {
      tick();
      if (auto rule = ns.rules.find(name); rule != ns.rules.end()) {
        const auto& v = rule_value(rule->second);
        return v ? walk(ref, i + 1, *v, f, yield) : false;
      }
      if (auto child = ns.packages.find(name); child != ns.packages.end()) {
        return walk_data(ref, i + 1, *child->second, f, yield);
      }
      return false;
    };
    if (unbound_local(segment, f)) {
      std::vector<std::string_view> names;
      for (const auto& [name, _] : ns.packages) names.push_back(name);
      for (const auto& [name, _] : ns.rules) names.push_back(name);
      for (auto name : names) {
        if (bound_to(f, segment.slot, Value::string(std::string(name)), [&] { return step(name); })) return true;
      }
      return false;
    }
    return term(segment, f, [&](const Value& key) {
      return key.kind() == Value::Kind::string ? step(key.as_string()) : false;
    });
  }

  // ---- bodies ----

  bool body(const Body& b, std::size_t i, Frame& f, Next next) {
    if (i == b.literals.size()) return next();
    tick();
    return literal(b.literals[i], f, [&] { return body(b, i + 1, f, next); });
  }

  bool literal(const Literal& l, Frame& f, Next next) {
    switch (l.kind) {
      case Literal::Kind::expr:
        return term(*l.left, f, [&](const Value& v) { return v.is_false() ? false : next(); });
      case Literal::Kind::negated: {
        bool holds = false;
        term(*l.left, f, [&](const Value& v) {
          holds = !v.is_false();
          return holds;
        });
        return holds ? false : next();
      }
      case Literal::Kind::assign:
        return term(*l.right, f, [&](const Value& v) { return bound_to(f, l.left->slot, v, next); });
      case Literal::Kind::unify:
        switch (l.unify) {
          case Literal::Unify::bind_left:
            return term(*l.right, f, [&](const Value& v) { return bound_to(f, l.left->slot, v, next); });
          case Literal::Unify::bind_right:
            return term(*l.left, f, [&](const Value& v) { return bound_to(f, l.right->slot, v, next); });
          case Literal::Unify::compare:
            return term(*l.left, f, [&](const Value& a) {
              return term(*l.right, f, [&](const Value& b) { return a == b ? next() : false; });
            });
        }
        return false;
      case Literal::Kind::some: return next();
      case Literal::Kind::some_in:
        return term(*l.right, f, [&](const Value& xs) {
          return xs.each([&](const Value& key, const Value& v) {
            tick();
            if (l.vars.size() == 1) return bound_to(f, l.vars[0]->slot, v, next);
            return bound_to(f, l.vars[0]->slot, key, [&] { return bound_to(f, l.vars[1]->slot, v, next); });
          });
        });
      case Literal::Kind::every:
        return term(*l.right, f, [&](const Value& xs) {
          const bool some_fails = xs.each([&](const Value& key, const Value& v) {
            tick();
            auto holds = [&] {
              bool found = false;
              body(*l.body, 0, f, [&] {
                found = true;
                return true;
              });
              return !found;  // true stops: this element fails
            };
            if (l.vars.size() == 1) return bound_to(f, l.vars[0]->slot, v, holds);
            return bound_to(f, l.vars[0]->slot, key, [&] { return bound_to(f, l.vars[1]->slot, v, holds); });
          });
          return some_fails ? false : next();
        });
    }
    return false;
  }

  const Program& program_;
  Program::InputMembers input_;
  std::optional<Value> whole_input_;
  const RegoBudget& budget_;
  std::vector<Cached> cache_;
  std::vector<Slot> slots_;
  std::array<std::optional<Value>, std::size(kInputParts)> input_parts_;
  std::uint64_t steps_ = 0;
  int depth_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

Result<std::shared_ptr<const Program>> Program::compile(const std::vector<RegoModuleText>& sources) {
  auto program = std::make_shared<Program>();
  program->modules_.reserve(sources.size());
  for (const auto& source : sources) {
    auto parsed = parse_module(source.text);
    if (!parsed) return std::unexpected(std::move(parsed.error()).context(loading(source.path)));
    program->modules_.push_back(std::move(*parsed));
  }
  // Rules first, so a body may name a rule of its package defined anywhere.
  for (std::size_t m = 0; m < program->modules_.size(); ++m) {
    Module& module = program->modules_[m];
    Namespace* ns = &program->root_;
    for (const auto& p : module.package) {
      auto& child = ns->packages[p];
      if (!child) child = std::make_unique<Namespace>();
      ns = child.get();
    }
    for (auto& rule : module.rules) {
      auto [it, added] = ns->rules.emplace(rule.name, static_cast<int>(program->rules_.size()));
      if (added) program->rules_.push_back({joined(module.package) + "." + rule.name, {}, nullptr});
      RuleSet& set = program->rules_[static_cast<std::size_t>(it->second)];
      if (!rule.is_default) {
        set.definitions.push_back(&rule);
        continue;
      }
      auto fault = [&](std::string what) {
        return std::unexpected(velmoran::Error("line " + std::to_string(rule.line) + ": " + std::move(what))
                                   .context(loading(sources[m].path)));
      };
      if (set.fallback) return fault("rule " + set.path + " has more than one default");
      if (!is_constant(*rule.value)) return fault("the default of " + set.path + " must be a constant");
      set.fallback = &rule;
    }
  }
  for (std::size_t m = 0; m < program->modules_.size(); ++m) {
    Module& module = program->modules_[m];
    const Namespace* ns = &program->root_;
    for (const auto& p : module.package) ns = ns->packages.at(p).get();
    for (auto& rule : module.rules) {
      try {
        RuleCompiler(*ns, rule).compile();
        rule.frame_offset = program->slots_;
        program->slots_ += rule.frame_size;
      } catch (const Fault& f) {
        return std::unexpected(
            velmoran::Error("line " + std::to_string(f.line) + ": " + f.what).context(loading(sources[m].path)));
      }
    }
  }
  return std::shared_ptr<const Program>(std::move(program));
}

Result<std::optional<Value>> Program::evaluate(std::string_view path, InputMembers input,
                                               const RegoBudget& budget) const {
  try {
    return Evaluation(*this, input, budget).query(path);
  } catch (const EvalError& e) {
    return velmoran::fail(e.what);
  }
}

}  // namespace quv::policy::rego
