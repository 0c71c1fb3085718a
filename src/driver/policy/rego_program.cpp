/*
 * Turns parsed Rego modules into a Program and answers queries such as `data.a.allow` against it.
 * Compiling registers the rules of the modules under their packages first, and then RuleCompiler
 * folds constants, gives variables slots and orders the literals of each body. Evaluation then
 * searches by callbacks: a term hands its values to a `yield`, a literal calls `next` for each way
 * it holds, and true coming back stops the search. Rule values, variable slots and `with`
 * overrides are shared by the whole evaluation, so steps that change them put them back before
 * returning. Compile faults and evaluation errors travel as exceptions inside and leave as failed
 * Results, while an undefined value is an ordinary empty optional.
 */
#include "driver/policy/rego_program.hpp"

#include <algorithm>
#include <chrono>
#include <array>
#include <set>
#include <span>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/policy/pattern.hpp"
#include "driver/policy/rego_builtins.hpp"

namespace quv::policy::rego {

using velmoran::Result;

namespace {

// The members of the input that references name most, looked up once per
// evaluation: a reference input.<part>... holds the part's index in `slot`.
constexpr std::string_view kInputParts[] = {"arguments", "server", "tool"};

// ---- compiling ----

struct Fault {
  // Thrown while a rule is compiled; Program::compile catches it and adds the line and the
  // module's path to the message.
  int line;
  std::string what;
};

[[noreturn]] void fail_at(int line, std::string what) { throw Fault{line, std::move(what)}; }

std::string loading(std::string_view path) { return "failed to load Rego policy " + std::string(path); }

// The path {"a", "b"} gives "data.a.b", and an empty path gives "data".
std::string joined(const std::vector<std::string>& path) {
  std::string out = "data";
  for (const auto& p : path) out += "." + p;
  return out;
}

// An object's args alternate key and value, so both are tested. It must work on unfolded literals
// too, because Program::compile checks defaults with it before any rule is folded.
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
  // Children go first: in [1, [2, 3]] the inner array has become a scalar by the time the outer
  // one is tested, so the whole literal folds in one pass.
  for (auto& a : t.args) fold(*a);
  if (t.body) fold_body(*t.body);
  // Calls, references and comprehensions keep their kind, since their value depends on the
  // evaluation; just the parts inside them have been folded by now.
  if (t.kind != Term::Kind::array && t.kind != Term::Kind::set && t.kind != Term::Kind::object) return;
  if (!std::all_of(t.args.begin(), t.args.end(), [](const TermPtr& a) { return a->kind == Term::Kind::scalar; })) return;
  if (t.kind == Term::Kind::object) {
    std::vector<std::pair<Value, Value>> members;
    for (std::size_t i = 0; i + 1 < t.args.size(); i += 2) members.emplace_back(t.args[i]->value, t.args[i + 1]->value);
    // Sorting puts equal keys next to each other, so one pass over neighbours finds a repeat.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < members.size(); ++i) {
      // A repeated key is refused here even if both values agree, whereas object_of, which builds
      // objects during evaluation, accepts a repeat with an equal value.
      if (members[i].first == members[i - 1].first) fail_at(t.line, "object key " + render(members[i].first) + " is given twice");
    }
    t.value = Value::object(std::move(members));
  } else {
    std::vector<Value> items;
    for (const auto& a : t.args) items.push_back(a->value);
    t.value = t.kind == Term::Kind::array ? Value::array(std::move(items)) : Value::set(std::move(items));
  }
  // The kind changes last because the choice between array and set above still reads it. From here
  // on evaluation yields `value` directly and the parts are no longer needed.
  t.kind = Term::Kind::scalar;
  t.args.clear();
}

// Which of left, right and body a literal has depends on its kind, so each is tested for null
// before it is folded.
void fold_body(Body& body) {
  for (auto& l : body.literals) {
    for (Term* t : {l.left.get(), l.right.get()}) {
      if (t) fold(*t);
    }
    for (auto& w : l.withs) fold(*w.value);
    if (l.body) fold_body(*l.body);
  }
}

// The most arguments a function of a policy takes.
constexpr std::size_t kMaxParams = 16;

// Names in a rule become slots of its frame; each body's literals are put in
// an order where every variable is bound before anything reads it.
class RuleCompiler {
 public:
  // Resolving names looks them up in the program's rule table and the package, so the rules of all
  // modules must be registered before the first RuleCompiler runs.
  RuleCompiler(const Program& program, const Namespace& package, Rule& rule)
      : program_(program), package_(package), rule_(rule) {}

  // A function's parameters are bound on entry; each clause of the rule
  // (its body, then each `else`) has a scope of its own below them.
  void compile() {
    // Parameters are folded before they are declared, so a constant array arrives as a scalar,
    // which declare_pattern accepts. They are declared before they are resolved, so a parameter
    // hides a rule of the same name.
    Scope top;
    for (auto& p : rule_.params) {
      fold(*p);
      declare_pattern(*p, top);
      resolve_terms(*p, top);
    }
    std::vector<Rule*> clauses;
    for (Rule* c = &rule_; c; c = c->otherwise.get()) clauses.push_back(c);
    std::vector<std::unique_ptr<Scope>> scopes;
    // The body is resolved before the key and the value, because the head may name variables the
    // body introduces. The other way round, a head variable would get a slot first and a later
    // `:=` in the body would be taken for a second assignment.
    for (Rule* c : clauses) {
      scopes.push_back(std::make_unique<Scope>(Scope{.parent = &top}));
      Scope& scope = *scopes.back();
      if (c->body) fold_body(*c->body);
      if (c->value) fold(*c->value);
      if (c->key) fold(*c->key);
      if (c->body) resolve_body(*c->body, scope);
      if (c->key) resolve_terms(*c->key, scope);
      if (c->value) resolve_terms(*c->value, scope);
    }
    // One flag per slot, set for what the parameters bind, wildcards among them. These are the
    // variables a clause can read before its first literal runs.
    std::vector<char> entry(static_cast<std::size_t>(slots_), 0);
    for (int slot : top.own) entry[static_cast<std::size_t>(slot)] = 1;
    for (Rule* c : clauses) {
      // Each clause starts again from the parameters alone: an `else` runs after the body before
      // it has failed, so nothing that body bound is left.
      std::vector<char> bound = entry;
      bound.resize(static_cast<std::size_t>(slots_), 0);
      if (c->body) order(*c->body, bound);
      // order() has marked what the body binds in `bound`, so a variable the head still needs has
      // no value. A variable used as the index of a reference, as in input.xs[i], is no such need,
      // since the reference iterates over it.
      Needs head;
      if (c->key) analyze(*c->key, bound, head, false);
      if (c->value) analyze(*c->value, bound, head, false);
      if (!head.needs.empty()) fail_at(c->line, "var " + names_[head.needs[0]] + " is unsafe");
    }
    // The clauses share one frame, with separate slots for their variables, so the size is the sum
    // over the parameters and all clauses.
    rule_.frame_size = slots_;
  }

 private:
  // `vars` finds a variable by name, while `own` also lists wildcards, which have a slot but no
  // entry under a name, and the slots of nested bodies.
  struct Scope {
    std::map<std::string, int, std::less<>> vars;
    const Scope* parent = nullptr;
    std::vector<int> own;  // the slots of this body and those inside it
  };
  // Slots, not names. A term or literal can run once `needs` is empty, and after that the slots in
  // `provides` count as bound.
  struct Needs {
    std::vector<int> needs, provides;
  };

  // The position in names_ is the slot number, so an error can name the variable behind a slot.
  // Both must grow together.
  int fresh(std::string name) {
    names_.push_back(std::move(name));
    return slots_++;
  }

  // Goes from the inside out, so the nearest declaration wins and an inner variable hides an outer
  // one.
  static const Scope* declaring(const Scope& scope, std::string_view name) {
    for (const Scope* s = &scope; s; s = s->parent) {
      if (s->vars.contains(name)) return s;
    }
    return nullptr;
  }

  // Does not look for an earlier declaration in the scope: a second call for a name would redirect
  // it to a new slot. Callers test for that first.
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
        // Looks in this scope alone, so `:=` in a nested body may reuse an outer name, while a
        // second one in the same body is a fault.
        if (scope.vars.contains(l.left->name)) fail_at(l.line, "var " + l.left->name + " assigned above");
        declare(scope, l.left->name, l.line);
      } else if (l.kind == Literal::Kind::some || l.kind == Literal::Kind::some_in ||
                 (l.kind == Literal::Kind::unify && !l.vars.empty())) {
        for (auto& v : l.vars) {
          // A wildcard is not declared by name; resolve_var gives each occurrence a slot.
          if (v->name == "_") continue;
          if (scope.vars.contains(v->name)) {
            fail_at(l.line, "var " + v->name + (l.kind == Literal::Kind::unify ? " assigned above" : " declared above"));
          }
          declare(scope, v->name, l.line);
        }
      }
    }
    // Runs over the whole body before anything is resolved. In `count([y | y := x]) > 0; x = 1`
    // the x of the second literal is declared here, so the comprehension finds it. Otherwise the
    // comprehension would make an x of its own and never see the 1.
    for (auto& l : body.literals) {
      for (Term* t : {l.left.get(), l.right.get()}) {
        if (t) declare_implicit(*t, scope);
      }
      for (auto& w : l.withs) declare_implicit(*w.value, scope);
    }
    for (auto& l : body.literals) {
      for (Term* t : {l.left.get(), l.right.get()}) {
        if (t) resolve_terms(*t, scope);
      }
      for (auto& w : l.withs) resolve_terms(*w.value, scope);
      if (l.kind == Literal::Kind::some || l.kind == Literal::Kind::some_in) {
        for (auto& v : l.vars) resolve_var(*v, scope);
      }
      if (l.kind == Literal::Kind::every) {
        // The collection was resolved in the outer scope just above, so it cannot name the loop's
        // own variables; those live in this inner scope with the body.
        Scope inner{.parent = &scope};
        for (auto& v : l.vars) {
          if (v->name != "_") declare(inner, v->name, l.line);
          resolve_var(*v, inner);
        }
        resolve_body(*l.body, inner);
        // The enclosing body owns these slots too, so that when it is itself nested, its list
        // still separates its own variables from the ones around it.
        scope.own.insert(scope.own.end(), inner.own.begin(), inner.own.end());
        // Keyed by address. order() moves literals about, but the body stays where its pointer
        // holds it, so the key remains valid.
        every_own_[l.body.get()] = inner.own;
      }
    }
  }

  // Skips names of the package's rules, which are references to those rules. A misspelt rule name
  // becomes a variable here, and since nothing binds it, order() later reports it as unsafe.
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

  // A parameter's variables, each once.
  void declare_pattern(const Term& t, Scope& scope) {
    if (t.kind == Term::Kind::var) {
      // In f(x, x) both places share one slot, so on a call the first binds it and the second
      // compares with it.
      if (t.name != "_" && !scope.vars.contains(t.name)) declare(scope, t.name, t.line);
      return;
    }
    if (t.kind != Term::Kind::array && t.kind != Term::Kind::object && t.kind != Term::Kind::scalar) {
      fail_at(t.line, "a function's parameters are variables, constants, or arrays and objects of them");
    }
    for (std::size_t i = 0; i < t.args.size(); ++i) {
      // An object's args alternate key and value. Keys are read to find a member, so a variable is
      // declared from the value positions alone.
      if (t.kind == Term::Kind::object && i % 2 == 0) continue;
      declare_pattern(*t.args[i], scope);
    }
  }

  void resolve_var(Term& t, Scope& scope) {
    t.role = Term::Role::local;
    if (t.name == "_") {
      // A slot for each `_`, so that two wildcards in one body need not have the same value.
      t.slot = fresh("_");
      scope.own.push_back(t.slot);
      return;
    }
    // Declared variables are looked up before input, data and rules, which is what lets a local
    // name hide a rule.
    if (const Scope* s = declaring(scope, t.name)) {
      t.slot = s->vars.at(t.name);
      return;
    }
    if (t.name == "input") {
      t.role = Term::Role::input;
    } else if (t.name == "data") {
      t.role = Term::Role::data;
    } else if (auto rule = package_.rules.find(t.name); rule != package_.rules.end()) {
      // Relies on the rule's kind being known already, whichever module or line defines the
      // function.
      if (program_.rules()[static_cast<std::size_t>(rule->second)].kind == Rule::Kind::function) {
        fail_at(t.line, "function " + t.name + " is used without its arguments");
      }
      t.role = Term::Role::rule;
      t.rule = rule->second;
    } else {
      // Reached by a name no earlier step declared, such as one found just in a rule's head. It
      // gets a slot so that the analysis can report it by name if nothing binds it.
      t.slot = declare(scope, t.name, t.line);
    }
  }

  void resolve_terms(Term& t, Scope& scope) {
    switch (t.kind) {
      case Term::Kind::scalar: return;
      case Term::Kind::var: resolve_var(t, scope); return;
      case Term::Kind::call: {
        // Functions of the policy are tried before the built-ins, so a policy function takes the
        // place of a built-in with the same name.
        if (const int fn = function_named(t.name); fn >= 0) {
          const RuleSet& f = program_.rules()[static_cast<std::size_t>(fn)];
          if (t.args.size() != f.arity) {
            fail_at(t.line, "function " + t.name + " takes " + std::to_string(f.arity) +
                                (f.arity == 1 ? " argument" : " arguments"));
          }
          t.rule = fn;
          break;
        }
        const Builtin* found = find_builtin(t.name);
        if (!found) fail_at(t.line, "the function `" + t.name + "` is not defined");
        if (t.args.size() != found->arity) {
          fail_at(t.line, "`" + t.name + "` takes " + std::to_string(found->arity) +
                              (found->arity == 1 ? " argument" : " arguments"));
        }
        t.function = found;
        // A literal pattern is compiled once here, and an invalid one fails the loading of the
        // policy. A pattern computed during evaluation goes through the built-in's own call
        // instead.
        if (is_regex_match(*found) && t.args[0]->kind == Term::Kind::scalar &&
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
        // Body before head, since the head names the variables the body binds. The args are
        // resolved in the inner scope, which is why this case returns rather than reaching the
        // loop below.
        resolve_body(*t.body, inner);
        for (auto& a : t.args) resolve_terms(*a, inner);
        scope.own.insert(scope.own.end(), inner.own.begin(), inner.own.end());
        compr_own_[&t] = inner.own;
        return;
      }
      default: break;
    }
    for (auto& a : t.args) resolve_terms(*a, scope);
    // For input.tool.name the slot becomes 2, the place of "tool" in kInputParts, and reference()
    // then starts from that part directly. A reference to another member keeps its slot unset and
    // goes by the whole input.
    if (t.kind == Term::Kind::ref && t.args[0]->role == Term::Role::input && t.args[1]->kind == Term::Kind::scalar &&
        t.args[1]->value.kind() == Value::Kind::string) {
      for (std::size_t i = 0; i < std::size(kInputParts); ++i) {
        if (t.args[1]->value.as_string() == kInputParts[i]) t.slot = static_cast<int>(i);
      }
    }
  }

  // A function of the package by its name, or of any package by its path
  // under data; -1 for none.
  int function_named(std::string_view name) const {
    const Namespace* ns = &package_;
    std::string_view rest = name;
    if (name.starts_with("data.")) {
      ns = &program_.data();
      rest = name.substr(5);
      // For "data.a.b.f" the loop steps through packages a and b and leaves "f" in `rest`. A
      // package missing on the way gives -1.
      for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
        auto child = ns->packages.find(rest.substr(0, dot));
        if (child == ns->packages.end()) return -1;
        ns = child->second.get();
        rest = rest.substr(dot + 1);
      }
    }
    auto found = ns->rules.find(rest);
    // A rule that is no function also gives -1, so a call by its name goes on to the built-ins.
    if (found == ns->rules.end() || program_.rules()[static_cast<std::size_t>(found->second)].kind != Rule::Kind::function) {
      return -1;
    }
    return found->second;
  }

  // The variables a term reads before they are bound (needs) and those
  // it binds by iterating a reference (provides).
  void analyze(const Term& t, const std::vector<char>& bound, Needs& out, bool output) {
    switch (t.kind) {
      case Term::Kind::scalar: return;
      case Term::Kind::var:
        // `output` says whether an unbound variable at this place can be bound by iterating. It is
        // true just for a variable standing as an index of a reference.
        if (t.role != Term::Role::local || bound[static_cast<std::size_t>(t.slot)]) return;
        (output ? out.provides : out.needs).push_back(t.slot);
        return;
      case Term::Kind::ref:
        // The head has to be known before there is anything to iterate over. Among the indexes,
        // xs[i] can bind i, but xs[i + 1] must read i and so needs it bound.
        analyze(*t.args[0], bound, out, false);
        for (std::size_t i = 1; i < t.args.size(); ++i) analyze(*t.args[i], bound, out, t.args[i]->kind == Term::Kind::var);
        return;
      case Term::Kind::array_compr:
      case Term::Kind::set_compr:
      case Term::Kind::object_compr: {
        // First the outer variables the comprehension reads, which the literal around it has to
        // wait for.
        closure_needs(*t.body, compr_own_.at(&t), bound, out);
        for (const auto& a : t.args) closure_term_needs(*a, compr_own_.at(&t), bound, out);
        std::vector<char> inner = bound;
        // Outer slots count as bound while the inner body is ordered, because their absence is
        // reported through `out` above. The comprehension's own slots start unbound. order() may
        // analyse a waiting literal several times, and each time the inner body is ordered again
        // from where the last pass left it.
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
    // An outer variable counts as needed here even as an index: in [y | y := ys[i]] with i
    // belonging to the outer body, the comprehension waits for i and does not iterate over it.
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
      for (const auto& w : l.withs) closure_term_needs(*w.value, own, bound, out);
      if (l.body) closure_needs(*l.body, own, bound, out);
    }
  }

  // Also fixes how a unification will run, by what is bound at this point. order() places a
  // literal right after the call that finds it ready, so the choice stored in it matches its final
  // position.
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
        // What the negated term would bind is dropped: evaluation calls the rest of the body after
        // that term has finished, when its bindings are gone.
        n.needs = std::move(inner.needs);
        break;
      }
      case Literal::Kind::assign:
        // The right side is analysed before the left is bound, so `x := x + 1` needs its own x and
        // is reported as unsafe.
        analyze(*l.right, bound, n, false);
        n.provides.push_back(l.left->slot);
        break;
      case Literal::Kind::unify:
        // A lone unbound variable is the simplest case and is tried first, then a pattern against
        // a side that is ready. With unbound variables inside both sides, as in [a, 2] = [1, b],
        // neither side is ready, so it ends as a comparison that needs a and b.
        if (unbound_var(*l.left)) {
          l.unify = Literal::Unify::bind_left;
          analyze(*l.right, bound, n, false);
          n.provides.push_back(l.left->slot);
        } else if (unbound_var(*l.right)) {
          l.unify = Literal::Unify::bind_right;
          analyze(*l.left, bound, n, false);
          n.provides.push_back(l.right->slot);
        } else if (Needs side; open_pattern(*l.left, bound, side) && ready(*l.right, bound)) {
          l.unify = Literal::Unify::match_left;
          analyze(*l.right, bound, n, false);
          // The keys of an object pattern are read to find its members, so their variables must be
          // bound before the literal can be placed.
          n.needs.insert(n.needs.end(), side.needs.begin(), side.needs.end());
          n.provides = std::move(side.provides);
        } else if (Needs other; open_pattern(*l.right, bound, other) && ready(*l.left, bound)) {
          l.unify = Literal::Unify::match_right;
          analyze(*l.left, bound, n, false);
          n.needs.insert(n.needs.end(), other.needs.begin(), other.needs.end());
          n.provides = std::move(other.provides);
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
        // Everything outside counts as bound, since closure_needs has already reported it, and the
        // body's own variables do not. The key and value variables are then set, because
        // evaluation binds them before the body runs. Nothing bound in the body is provided to
        // later literals.
        for (int slot : own) inner[static_cast<std::size_t>(slot)] = 0;
        for (const auto& v : l.vars) inner[static_cast<std::size_t>(v->slot)] = 1;
        order(*l.body, inner);
        break;
      }
    }
    for (const auto& w : l.withs) analyze(*w.value, bound, n, false);
    return n;
  }

  bool ready(const Term& t, const std::vector<char>& bound) {
    Needs n;
    analyze(t, bound, n, false);
    return n.needs.empty();
  }

  // An array or object whose variables, at any depth, are matched against
  // a value: the unbound ones it binds (provides), what its keys and other
  // parts read (needs). Whether it is such a pattern with some unbound.
  bool open_pattern(const Term& t, const std::vector<char>& bound, Needs& out) {
    // False also for a pattern whose variables are all bound; that is left to a plain comparison.
    // `out` may have been filled by then, so callers pass a fresh Needs for each side.
    if (t.kind != Term::Kind::array && t.kind != Term::Kind::object) return false;
    pattern_parts(t, bound, out);
    return !out.provides.empty();
  }

  void pattern_parts(const Term& t, const std::vector<char>& bound, Needs& out) {
    switch (t.kind) {
      case Term::Kind::var:
        if (t.role == Term::Role::local && !bound[static_cast<std::size_t>(t.slot)]) out.provides.push_back(t.slot);
        return;
      case Term::Kind::array:
        for (const auto& a : t.args) pattern_parts(*a, bound, out);
        return;
      case Term::Kind::object:
        for (std::size_t i = 0; i < t.args.size(); ++i) {
          // Even positions hold keys, which must be known in order to look up the member that the
          // next pattern is matched with.
          if (i % 2 == 0) {
            analyze(*t.args[i], bound, out, false);
          } else {
            pattern_parts(*t.args[i], bound, out);
          }
        }
        return;
      // Anything else inside a pattern, such as a call, is evaluated and compared, so its
      // variables are needs.
      default: analyze(t, bound, out, false); return;
    }
  }

  // Picks, again and again, the first literal whose variables are all
  // bound; the order as written wherever that is safe.
  void order(Body& body, std::vector<char>& bound) {
    // For `y := x + 1; x := 2` the first scan passes over y, which needs x, and places x; the next
    // scan starts from the front again and places y.
    std::vector<Literal> pending = std::move(body.literals);
    body.literals.clear();
    while (!pending.empty()) {
      bool placed = false;
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        Needs n = analyze(*it, bound);
        if (!n.needs.empty()) continue;
        // `bound` belongs to the caller, so the head checked after the body sees what the body has
        // bound.
        for (int slot : n.provides) bound[static_cast<std::size_t>(slot)] = 1;
        body.literals.push_back(std::move(*it));
        pending.erase(it);
        placed = true;
        break;
      }
      if (!placed) {
        // Nothing left can run, so the first remaining literal has at least one need, and that
        // variable is the one named.
        Needs n = analyze(pending.front(), bound);
        fail_at(pending.front().line, "var " + names_[n.needs.front()] + " is unsafe");
      }
    }
  }

  const Program& program_;
  const Namespace& package_;
  Rule& rule_;
  int slots_ = 0;
  std::vector<std::string> names_;
  // Terms are held by pointer, so their addresses outlast the moving of literals in order(), and
  // these maps stay usable through the analysis.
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
  // Stores the callable's address and does not own it: the callable must live as long as this
  // object is used, as a lambda passed as an argument does for the length of the call. The
  // constraint keeps a copy of a FnRef from wrapping the original instead of copying it.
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

// Ends the whole evaluation, unlike an undefined term, which just yields nothing. Because of that,
// code that throws need not restore slots, depth or swapped overrides.
struct EvalError {
  std::string what;
};

// Nested rule evaluations; deeper chains than this are faults of the policy.
constexpr int kMaxRuleDepth = 64;

// State of a single query. A callback that returns false asks for the next alternative, and true
// stops the search and is passed up through the calls. Searches that must see all solutions return
// false throughout.
class Evaluation {
 public:
  // The program and the budget are held by reference and must outlive the evaluation. The cache
  // has an entry per rule set, and the slots cover the frames of all rules laid end to end.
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
    // The loop also runs for start equal to the size, so "data.a." ends with an empty segment and
    // an empty path gives one empty segment, which the check below turns into undefined.
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t dot = path.find('.', start);
      if (dot == std::string_view::npos) dot = path.size();
      segments.push_back(path.substr(start, dot - start));
      start = dot + 1;
    }
    if (segments.empty() || segments[0] != "data") return std::nullopt;
    const Namespace* ns = &program_.data();
    for (std::size_t i = 1; i < segments.size(); ++i) {
      // A rule is tried before a package of the same name. Segments after the rule look inside its
      // value: data.a.verdict.reason takes the rule `verdict` and then its member "reason".
      if (auto rule = ns->rules.find(segments[i]); rule != ns->rules.end()) {
        std::optional<Value> v = rule_value(rule->second);
        for (std::size_t j = i + 1; v && j < segments.size(); ++j) v = v->get(Value::view(segments[j]));
        return v;
      }
      auto child = ns->packages.find(segments[i]);
      if (child == ns->packages.end()) return std::nullopt;
      ns = child->second.get();
    }
    // The path ended at a package, so the answer is an object of what it contains.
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
  // A rule's variables: its window of the evaluation's slots. A rule or a
  // function is evaluated whole before its value is used, and none depends
  // on itself, so no window is in use twice at once.
  struct Frame {
    Slot* slots;
  };

  // A call's arguments, pointing at values that live while it runs.
  struct Arguments {
    // push_back does not check the room left. A policy function's call has as many arguments as
    // its arity, and Program::compile refuses more than kMaxParams. The two methods have a
    // vector's names so that each_of works with either.
    std::array<const Value*, kMaxParams> values;  // the first `size` are set
    std::size_t size = 0;
    void push_back(const Value& v) { values[size++] = &v; }
    void pop_back() { --size; }
  };

  // `done` with an empty value means the rule was computed and is undefined, which is cached like
  // any other outcome. `running` is how a cycle is noticed.
  struct Cached {
    enum class State : std::uint8_t { fresh, running, done } state = State::fresh;
    std::optional<Value> value;
  };

  static std::chrono::steady_clock::time_point now_of(const velmoran::time::Clock* clock) {
    return clock ? clock->now() : std::chrono::steady_clock::now();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return now_of(budget_.clock); }

  [[gnu::always_inline]] void tick() {
    // The step limit is tested on every step, but the clock is read just when the count is a
    // multiple of 256. With a limit of 1000, step 1000 passes and step 1001 throws.
    if (++steps_ > budget_.steps || (steps_ & 255) == 0) check_budget();
  }

  // Kept out of line so that building messages and reading the clock do not burden tick(). Time is
  // looked at between steps, so a long built-in call is noticed after it returns.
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
    // `v` must live until next() returns, as the slot just points at it. The slot is cleared
    // afterwards rather than restored, so it has to be unbound on entry; clearing it lets the next
    // alternative bind it again.
    f.slots[s].value = &v;
    const bool stop = next();
    f.slots[s].value = nullptr;
    return stop;
  }

  // ---- rules and data ----

  // The rule's value, computed once per evaluation and kept in its cache.
  const std::optional<Value>& rule_value(int index) {
    // A `with` inside the rule swaps cache_ for another vector, but swapping vectors leaves their
    // elements in place, so `c` and the returned reference still refer to the same entry.
    Cached& c = cache_[static_cast<std::size_t>(index)];
    const RuleSet& rules = program_.rules()[static_cast<std::size_t>(index)];
    if (c.state == Cached::State::done) return c.value;
    // The rule was reached again from its own evaluation. Going on would recurse without end and
    // use the rule's frame twice at once.
    if (c.state == Cached::State::running) throw EvalError{"rule " + rules.path + " depends on itself"};
    if (rules.kind == Rule::Kind::function) throw EvalError{"function " + rules.path + " is used without its arguments"};
    if (++depth_ > kMaxRuleDepth) throw EvalError{"rules depend on each other more than 64 deep"};
    c.state = Cached::State::running;
    // Nothing reads the value while the rule runs: it is built in place.
    if (data_overrides_.empty()) {
      computed(rules, c.value);
    } else {
      c.value = overridden(rules);
    }
    --depth_;
    c.state = Cached::State::done;
    return c.value;
  }

  void computed(const RuleSet& rules, std::optional<Value>& result) {
    switch (rules.kind) {
      case Rule::Kind::complete: {
        for (const Rule* def : rules.definitions) {
          // A constant definition that agrees with the value found adds nothing.
          const bool constant = !def->otherwise && (!def->value || is_constant(*def->value));
          // Once one definition has given true, another that could just give true is not run. It
          // still runs if its constant differs, because then its body decides whether there is a
          // conflict, and if it has an `else`, which might give another value.
          if (result && constant && (def->value ? constant_of(*def->value) : Value::boolean(true)) == *result) continue;
          Frame frame{slots_.data() + def->frame_offset};
          clauses(*def, frame, result, rules);
        }
        // The default applies when no definition gave a value, so it never conflicts with one.
        if (!result && rules.fallback) result = constant_of(*rules.fallback->value);
        return;
      }
      case Rule::Kind::partial_set: {
        std::vector<Value> items;
        for (const Rule* def : rules.definitions) {
          Frame frame{slots_.data() + def->frame_offset};
          // The callbacks return false so that all solutions are gathered. If none is found the
          // rule is an empty set, not undefined.
          holds(*def, frame, [&] {
            return term(*def->key, frame, [&](const Value& v) {
              tick();
              items.push_back(v);
              return false;
            });
          });
        }
        result = Value::set(std::move(items));
        return;
      }
      case Rule::Kind::partial_object: {
        std::vector<std::pair<Value, Value>> members;
        for (const Rule* def : rules.definitions) {
          Frame frame{slots_.data() + def->frame_offset};
          holds(*def, frame, [&] {
            return term(*def->key, frame, [&](const Value& key) {
              auto record = [&](const Value& v) {
                tick();
                members.emplace_back(key, v);
                return false;
              };
              return def->value ? term(*def->value, frame, record) : record(Value::boolean(true));
            });
          });
        }
        // After sorting, equal keys are neighbours, so comparing each pair of neighbours is enough
        // to find two different values for a key. Giving "a" the value 1 twice leaves one member,
        // while 1 and 2 is an error.
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < members.size(); ++i) {
          if (members[i].first == members[i - 1].first && !(members[i].second == members[i - 1].second)) {
            throw EvalError{"partial object rule " + rules.path + " produced more than one value for key " +
                            render(members[i].first)};
          }
        }
        members.erase(std::unique(members.begin(), members.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      members.end());
        result = Value::object(std::move(members));
        return;
      }
      // Functions have no value without arguments: rule_value refuses them before this point and
      // call_function evaluates them.
      case Rule::Kind::function: return;
    }
  }

  // Runs `head` for each way the definition's body holds (once for none).
  bool holds(const Rule& def, Frame& frame, Next head) {
    return def.body ? body(*def.body, 0, frame, head) : head();
  }

  // The values of the first of a definition's clauses (its body, then each
  // `else`) that holds, added to `result`; a different value is a fault.
  void clauses(const Rule& def, Frame& frame, std::optional<Value>& result, const RuleSet& rules) {
    // `result` is shared by all definitions of the rule, so a conflict is noticed between
    // definitions as well as between solutions of one body.
    for (const Rule* clause = &def; clause; clause = clause->otherwise.get()) {
      bool held = false;
      const bool constant = !clause->value || is_constant(*clause->value);
      auto record = [&](const Value& v) -> bool {
        held = true;
        if (!result) {
          result = v;
        } else if (!(*result == v)) {
          throw EvalError{rules.kind == Rule::Kind::function
                              ? "function " + rules.path + " produced more than one value for the same arguments"
                              : "complete rule " + rules.path + " produced more than one value"};
        }
        // A constant is the same for all solutions, so the first one ends the search. Otherwise
        // the search goes on, to find a solution that gives a different value.
        return constant;
      };
      holds(*clause, frame, [&] { return clause->value ? term(*clause->value, frame, record) : record(Value::boolean(true)); });
      // `held` is set when a value is produced. A body that holds with an undefined value
      // therefore lets the next `else` have its turn.
      if (held) return;
    }
  }

  std::optional<Value> call_function(int index, const Arguments& args) {
    Cached& c = cache_[static_cast<std::size_t>(index)];
    const RuleSet& fn = program_.rules()[static_cast<std::size_t>(index)];
    // Recursion is refused even with other arguments, because a nested call would use the same
    // frame of slots.
    if (c.state == Cached::State::running) throw EvalError{"function " + fn.path + " depends on itself"};
    if (++depth_ > kMaxRuleDepth) throw EvalError{"rules depend on each other more than 64 deep"};
    c.state = Cached::State::running;
    std::optional<Value> result;
    for (const Rule* def : fn.definitions) {
      Frame frame{slots_.data() + def->frame_offset};
      // All definitions and all ways their parameters match are tried; returning false keeps the
      // search going, so two that disagree are found.
      match_params(*def, 0, args, frame, [&] {
        clauses(*def, frame, result, fn);
        return false;
      });
    }
    --depth_;
    // Back to `fresh`, not `done`: the result depends on the arguments and is computed anew on the
    // next call.
    c.state = Cached::State::fresh;
    return result;
  }

  bool match_params(const Rule& def, std::size_t i, const Arguments& args, Frame& f, Next next) {
    if (i == def.params.size()) return next();
    // The rest is matched inside the callback, so what earlier parameters bound is still bound
    // while later ones and the function's body run.
    return match(*def.params[i], *args.values[i], f, [&] { return match_params(def, i + 1, args, f, next); });
  }

  // Unifies a pattern with a value: its unbound variables take the parts
  // they stand at, everything else must equal its part.
  bool match(const Term& p, const Value& v, Frame& f, Next next) {
    tick();
    switch (p.kind) {
      case Term::Kind::var:
        // A variable that is already bound falls through to the comparison below. For f(x, x)
        // called with 1 and 2, the first x takes 1 and the second finds that 1 is not 2, so the
        // call does not match.
        if (unbound_local(p, f)) return bound_to(f, p.slot, v, next);
        break;
      case Term::Kind::array:
        // Sizes must agree exactly: [a, b] does not match [1, 2, 3], and {"k": v} does not match
        // an object with a second member. An object pattern has two args per member, hence the
        // halving below.
        if (v.kind() != Value::Kind::array || v.size() != p.args.size()) return false;
        return match_items(p, 0, v, f, next);
      case Term::Kind::object:
        if (v.kind() != Value::Kind::object || v.size() != p.args.size() / 2) return false;
        return match_members(p, 0, v, f, next);
      default: break;
    }
    return term(p, f, [&](const Value& x) { return x == v ? next() : false; });
  }

  bool match_items(const Term& p, std::size_t i, const Value& v, Frame& f, Next next) {
    if (i == p.args.size()) return next();
    // The local keeps the item alive while variables bound to it are in use in the recursion. The
    // size check in match() means the index is within the array.
    const std::optional<Value> item = v.get(Value::integer(static_cast<std::int64_t>(i)));
    return match(*p.args[i], *item, f, [&] { return match_items(p, i + 1, v, f, next); });
  }

  bool match_members(const Term& p, std::size_t i, const Value& v, Frame& f, Next next) {
    if (i == p.args.size()) return next();
    return term(*p.args[i], f, [&](const Value& key) {
      // A key the value lacks makes this alternative fail, and the search goes on with the key's
      // next value, if there is one.
      const std::optional<Value> member = v.get(key);
      return member ? match(*p.args[i + 1], *member, f, [&] { return match_members(p, i + 2, v, f, next); }) : false;
    });
  }

  // ---- with ----

  using DataOverride = std::pair<std::vector<std::string>, Value>;

  // What a `with` changes, swapped in while its literal runs and out while
  // the rest of the body does. Rules are computed afresh under it.
  struct Overlay {
    std::optional<Value> input;
    std::vector<DataOverride> data;
    std::vector<Cached> cache;
  };

  // A plain exchange, so a second call with the same overlay undoes the first.
  void swap_in(Overlay& o) {
    std::swap(input_override_, o.input);
    std::swap(data_overrides_, o.data);
    std::swap(cache_, o.cache);
  }

  bool with_literal(const Literal& l, Frame& f, Next next) {
    // Starts from the overrides in force, so a `with` reached inside another adds to it. The cache
    // starts empty because values computed without the new overrides may no longer be right.
    Overlay overlay{input_override_, data_overrides_, std::vector<Cached>(cache_.size())};
    // A rule running outside still runs: reaching it again is its own cycle.
    for (std::size_t i = 0; i < cache_.size(); ++i) {
      if (cache_[i].state == Cached::State::running) overlay.cache[i].state = Cached::State::running;
    }
    for (const auto& w : l.withs) {
      std::optional<Value> v;
      // The replacement is evaluated before the overlay is swapped in, so it sees the state
      // outside this literal, and its first value is the one used.
      term(*w.value, f, [&](const Value& x) {
        v = x;
        return true;
      });
      // An undefined replacement makes the literal fail, whatever the literal itself says.
      if (!v) return false;
      if (w.data) {
        overlay.data.emplace_back(w.path, std::move(*v));
      } else {
        // Several `with input...` on one literal build on each other: each patches the result of
        // the one before.
        overlay.input = with_path(overlay.input ? *overlay.input : whole_input(), w.path, *v);
      }
    }
    swap_in(overlay);
    const bool stop = plain_literal(l, f, [&] {
      // The rest of the body must not see the overrides, so they are taken out around next(). They
      // are put back afterwards because the literal may go on to look for further solutions under
      // them.
      swap_in(overlay);
      const bool s = next();
      swap_in(overlay);
      return s;
    });
    swap_in(overlay);
    return stop;
  }

  static bool is_prefix(std::span<const std::string> prefix, std::span<const std::string> path) {
    // A path counts as a prefix of itself, so overriding exactly a rule's path replaces the rule.
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
  }

  // What the overrides make of the document at `path` under data: none when
  // none of them reaches it, else the value they give (perhaps undefined).
  std::optional<std::optional<Value>> overrides_at(std::span<const std::string> path, bool has_own) {
    // Two levels of optional: the outer one empty means no override applies here, the inner one
    // empty means an override leaves this path undefined.
    std::optional<std::optional<Value>> out;
    for (const auto& [at_path, v] : data_overrides_) {
      if (!is_prefix(at_path, path)) continue;
      std::optional<Value> here = v;
      // With `a` overridden by {"b": 1}, the path a.b gives 1 and a.c is undefined. If several
      // overrides stand at or above the path, the last one in the list decides.
      for (std::size_t i = at_path.size(); here && i < path.size(); ++i) here = here->get(Value::string(path[i]));
      out = std::move(here);
    }
    // Overrides below a rule or package that exists are left to it: overridden() patches the
    // rule's value, and walk_data meets them further down.
    if (!out && has_own) return std::nullopt;
    std::optional<Value> base = out ? std::move(*out) : std::nullopt;
    bool deeper = false;
    for (const auto& [at_path, v] : data_overrides_) {
      if (at_path.size() <= path.size() || !is_prefix(path, at_path)) continue;
      // Overrides below the path are patched into what is there. With a.x.y set to 1 and nothing
      // at a.x, the path a.x gives {"y": 1}.
      base = with_path(base.value_or(Value::object({})), std::span(at_path).subspan(path.size()), v);
      deeper = true;
    }
    if (!out && !deeper) return std::nullopt;
    return base;
  }

  // An override at the rule or above it stands for the rule; those below
  // it patch what it computes.
  std::optional<Value> overridden(const RuleSet& rules) {
    if (std::any_of(data_overrides_.begin(), data_overrides_.end(),
                    [&](const DataOverride& o) { return is_prefix(o.first, rules.segments); })) {
      // The outer optional cannot be empty here, since the test above found an override at the
      // rule or above it.
      return *overrides_at(rules.segments, false);
    }
    std::optional<Value> value;
    computed(rules, value);
    for (const auto& [at_path, v] : data_overrides_) {
      if (at_path.size() <= rules.segments.size() || !is_prefix(rules.segments, at_path)) continue;
      // An undefined rule counts as an empty object here, so an override below it gives it a
      // value.
      value = with_path(value.value_or(Value::object({})), std::span(at_path).subspan(rules.segments.size()), v);
    }
    return value;
  }

  const Value& whole_input() {
    if (input_override_) return *input_override_;
    // Built on first use and then kept, since references to the parts in kInputParts do not come
    // this way unless the input is overridden.
    if (!whole_input_) {
      std::vector<std::pair<Value, Value>> members;
      for (const auto& [name, value] : input_) members.emplace_back(Value::view(name), value);
      whole_input_ = Value::object(std::move(members));
    }
    return *whole_input_;
  }

  // For constants alone: the frame has no slots, so a variable in the term would read through a
  // null pointer. After folding the term is a scalar, which term() yields at once.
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
      // A rule that is undefined is left out of the object. Asking for a package therefore
      // evaluates the rules in it and in the packages below.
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
      case Term::Kind::arith: return arithmetic_of(t, f, yield);
    }
    return false;
  }

  bool arithmetic_of(const Term& t, Frame& f, Yield yield) {
    // Each value of the left side is combined with each value of the right. An undefined result
    // yields nothing, and the search moves on to the next pair.
    return term(*t.args[0], f, [&](const Value& a) {
      return term(*t.args[1], f, [&](const Value& b) {
        tick();
        auto v = arithmetic(t.name, a, b);
        return v ? yield(*v) : false;
      });
    });
  }

  bool reference(const Term& t, Frame& f, Yield yield) {
    const Term& head = *t.args[0];
    // Goes down the packages by name, so data.a.b computes rule b without building an object of
    // everything under data.
    if (head.kind == Term::Kind::var && head.role == Term::Role::data) return walk_data(t, 1, program_.data(), f, yield);
    // The first two args, `input` and the part's name, are already dealt with, so the walk starts
    // at the third. Under an override the stored parts would be stale, and the reference goes
    // through whole_input() instead.
    if (t.slot >= 0 && !input_override_) {
      const auto& part = input_parts_[static_cast<std::size_t>(t.slot)];
      return part ? walk(t, 2, *part, f, yield) : false;
    }
    return term(head, f, [&](const Value& v) { return walk(t, 1, v, f, yield); });
  }

  bool call(const Term& t, Frame& f, Yield yield) {
    Arguments args;
    return each_of<Arguments>(t.args, 0, args, f, [&](Arguments& a) {
      tick();
      std::optional<Value> v;
      if (t.rule >= 0) {
        v = call_function(t.rule, a);
      } else if (t.pattern) {
        // With a text that is not a string, `v` stays empty and the call is undefined.
        if (a.values[1]->kind() == Value::Kind::string) v = Value::boolean(t.pattern->found_in(a.values[1]->as_string()));
      } else {
        v = t.function->call(std::span<const Value* const>(a.values.data(), a.size));
      }
      return v ? yield(*v) : false;
    });
  }

  bool composite(const Term& t, Frame& f, Yield yield) {
    std::vector<Value> items;
    items.reserve(t.args.size());
    return each_of<std::vector<Value>>(t.args, 0, items, f, [&](std::vector<Value>& values) {
      // `values` is copied, not moved, because each_of goes on using it for the next combination:
      // [1, xs[_]] with xs = [7, 8] yields [1, 7] and then [1, 8].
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
      // Yields exactly once, after the body has been searched to the end, so a body that never
      // holds gives an empty collection and not an undefined term.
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
        // The term's `builtin` number is an index into this table, so the order ==, !=, <, <=, >,
        // >= must agree with the numbers the terms carry.
        const bool holds[] = {c == 0, c != 0, c < 0, c <= 0, c > 0, c >= 0};
        return yield(Value::boolean(holds[t.builtin]));
      });
    });
  }

  bool membership(const Term& t, Frame& f, Yield yield) {
    return term(*t.args[0], f, [&](const Value& x) {
      return term(*t.args[1], f, [&](const Value& xs) {
        tick();
        // A set can be asked directly. Other collections are scanned, and the scan stops at the
        // first equal member; for an object the values are compared, not the keys.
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
      // A key repeated with an equal value is accepted and reduced to one member below. Equal keys
      // are neighbours after the sort, so a differing value always shows up in some pair.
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
      case Term::Role::input: return yield(whole_input());
      case Term::Role::data: return yield(namespace_value(program_.data()));
      case Term::Role::rule: {
        const auto& v = rule_value(t.rule);
        return v ? yield(*v) : false;
      }
      default: break;
    }
    const auto s = static_cast<std::size_t>(t.slot);
    // term() handles bound variables before coming here. This check turns an unbound slot into an
    // error with a line number instead of a null read.
    if (!f.slots[s].bound()) throw EvalError{"line " + std::to_string(t.line) + ": var " + t.name + " is unsafe"};
    return yield(*f.slots[s].value);
  }

  // Each combination of the terms' values, in order.
  template <class Values>
  bool each_of(const std::vector<TermPtr>& terms, std::size_t i, Values& acc, Frame& f, FnRef<bool(Values&)> yield) {
    // The last term varies fastest. Each value is removed again after the recursion, so one
    // accumulator serves all combinations and `yield` must not keep a reference to it.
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
      // A constant or bound segment has one key. A null key means the segment is unbound or has to
      // be evaluated, which may give several values, and the code after the loop takes over.
      const Value* key = segment.kind == Term::Kind::scalar ? &segment.value
                         : segment.kind == Term::Kind::var && segment.role == Term::Role::local &&
                                 f.slots[segment.slot].bound()
                             ? f.slots[segment.slot].value
                             : nullptr;
      if (!key) break;
      tick();
      auto next = at->get(*key);
      if (!next) return false;
      // `at` may point into `held`, so the lookup is finished before `held` is overwritten, and
      // `at` is set again right after.
      held = std::move(next);
      at = &*held;
    }
    if (i == ref.args.size()) return yield(*at);
    const Value& v = *at;
    const Term& segment = *ref.args[i];
    if (unbound_local(segment, f)) {
      // An unbound index visits all members and is bound to each key in turn, so for xs[i] the
      // rest of the body runs once per member.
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
      auto rule = ns.rules.find(name);
      auto child = ns.packages.find(name);
      if (!data_overrides_.empty()) {
        std::vector<std::string> path = ns.segments;
        path.emplace_back(name);
        const bool rule_there = rule != ns.rules.end();
        // With a rule at this name, rule_value applies the overrides itself. Elsewhere a value
        // found here stands in for the package or for the missing name.
        if (auto v = overrides_at(path, rule_there || child != ns.packages.end()); v && !rule_there) {
          return *v ? walk(ref, i + 1, **v, f, yield) : false;
        }
      }
      if (rule != ns.rules.end()) {
        const auto& v = rule_value(rule->second);
        return v ? walk(ref, i + 1, *v, f, yield) : false;
      }
      if (child != ns.packages.end()) return walk_data(ref, i + 1, *child->second, f, yield);
      return false;
    };
    if (unbound_local(segment, f)) {
      std::vector<std::string_view> names;
      for (const auto& [name, _] : ns.packages) names.push_back(name);
      for (const auto& [name, _] : ns.rules) names.push_back(name);
      for (auto name : names) {
        // The temporary string lives until bound_to returns, which covers the time the variable
        // points at it.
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
    // The remaining literals run inside this one's callback, so its bindings are live for them.
    // When they fail, control returns here and the literal tries its next solution.
    return literal(b.literals[i], f, [&] { return body(b, i + 1, f, next); });
  }

  bool literal(const Literal& l, Frame& f, Next next) {
    return l.withs.empty() ? plain_literal(l, f, next) : with_literal(l, f, next);
  }

  bool plain_literal(const Literal& l, Frame& f, Next next) {
    switch (l.kind) {
      case Literal::Kind::expr:
        // An undefined term never calls back, so it fails the literal just as false does.
        return term(*l.left, f, [&](const Value& v) { return v.is_false() ? false : next(); });
      case Literal::Kind::negated: {
        bool holds = false;
        term(*l.left, f, [&](const Value& v) {
          holds = !v.is_false();
          return holds;
        });
        // next() runs after the search, not inside it, so the body goes on once however many
        // values the term has. A term that yields nothing leaves `holds` false, so its negation
        // succeeds.
        return holds ? false : next();
      }
      case Literal::Kind::assign:
        return term(*l.right, f, [&](const Value& v) { return bound_to(f, l.left->slot, v, next); });
      case Literal::Kind::unify:
        // The analysis picked the way by which variables are bound at this point of the body, so
        // no test of the slots is needed here.
        switch (l.unify) {
          case Literal::Unify::bind_left:
            return term(*l.right, f, [&](const Value& v) { return bound_to(f, l.left->slot, v, next); });
          case Literal::Unify::bind_right:
            return term(*l.left, f, [&](const Value& v) { return bound_to(f, l.right->slot, v, next); });
          case Literal::Unify::compare:
            return term(*l.left, f, [&](const Value& a) {
              return term(*l.right, f, [&](const Value& b) { return a == b ? next() : false; });
            });
          case Literal::Unify::match_left:
            return term(*l.right, f, [&](const Value& v) { return match(*l.left, v, f, next); });
          case Literal::Unify::match_right:
            return term(*l.left, f, [&](const Value& v) { return match(*l.right, v, f, next); });
        }
        return false;
      // Its variables were declared during compiling, and they are bound by the literals that use
      // them.
      case Literal::Kind::some: return next();
      case Literal::Kind::some_in:
        return term(*l.right, f, [&](const Value& xs) {
          return xs.each([&](const Value& key, const Value& v) {
            tick();
            // One variable takes the member; two take the key and the member. `some i, v in ["a",
            // "b"]` gives 0 and "a", then 1 and "b".
            if (l.vars.size() == 1) return bound_to(f, l.vars[0]->slot, v, next);
            return bound_to(f, l.vars[0]->slot, key, [&] { return bound_to(f, l.vars[1]->slot, v, next); });
          });
        });
      case Literal::Kind::every:
        return term(*l.right, f, [&](const Value& xs) {
          // Looks for an element that fails, and each() returns true when it finds one. An empty
          // collection has none, so `every` holds for it. For each element the body's first
          // solution is enough.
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
  std::optional<Value> input_override_;
  std::vector<DataOverride> data_overrides_;
  const RegoBudget& budget_;
  std::vector<Cached> cache_;
  // Must not change size during an evaluation, as frames hold pointers into it.
  std::vector<Slot> slots_;
  std::array<std::optional<Value>, std::size(kInputParts)> input_parts_;
  // Counts over the whole evaluation, including rules computed again under a `with`.
  std::uint64_t steps_ = 0;
  int depth_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

// Three passes: parse the modules, register their rules under their packages, then compile each
// rule. The first problem found ends the work with an error that names the module's path.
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
      // Modules with the same package path meet in one Namespace, so their rules see each other by
      // name and their definitions are combined.
      auto& child = ns->packages[p];
      if (!child) {
        child = std::make_unique<Namespace>();
        child->segments = ns->segments;
        child->segments.push_back(p);
      }
      ns = child.get();
    }
    for (auto& rule : module.rules) {
      auto fault = [&](std::string what) {
        return std::unexpected(velmoran::Error("line " + std::to_string(rule.line) + ": " + std::move(what))
                                   .context(loading(sources[m].path)));
      };
      // Definitions with the same name in a package share one RuleSet. The first one met fixes its
      // kind and its number of parameters, and later ones are checked against it.
      auto [it, added] = ns->rules.emplace(rule.name, static_cast<int>(program->rules_.size()));
      if (added) {
        std::vector<std::string> segments = module.package;
        segments.push_back(rule.name);
        program->rules_.push_back({joined(module.package) + "." + rule.name, std::move(segments), rule.kind,
                                   rule.params.size(), {}, nullptr});
      }
      // This reference lasts for the current rule; adding a rule set may move the others.
      RuleSet& set = program->rules_[static_cast<std::size_t>(it->second)];
      if (set.kind != rule.kind) {
        return fault(set.path + " is defined both as " + std::string(rule_kind_name(set.kind)) + " and as " +
                     std::string(rule_kind_name(rule.kind)));
      }
      if (rule.kind == Rule::Kind::function && rule.params.size() != set.arity) {
        return fault("function " + set.path + " is defined with " + std::to_string(set.arity) + " and with " +
                     std::to_string(rule.params.size()) + " arguments");
      }
      // Calls pass their arguments in an array of fixed size, so more could not be held.
      if (rule.params.size() > kMaxParams) return fault("a function takes at most 16 arguments");
      if (!rule.is_default) {
        // Points into the module's own rules. All modules were parsed and stored before this loop,
        // so nothing moves them afterwards.
        set.definitions.push_back(&rule);
        continue;
      }
      if (set.fallback) return fault("rule " + set.path + " has more than one default");
      if (!is_constant(*rule.value)) return fault("the default of " + set.path + " must be a constant");
      // Kept apart from the definitions, so the default is not compared with their values and
      // serves when none of them holds.
      set.fallback = &rule;
    }
  }
  for (std::size_t m = 0; m < program->modules_.size(); ++m) {
    Module& module = program->modules_[m];
    const Namespace* ns = &program->root_;
    for (const auto& p : module.package) ns = ns->packages.at(p).get();
    for (auto& rule : module.rules) {
      try {
        RuleCompiler(*program, *ns, rule).compile();
        // Frames are laid end to end: sizes 3, 2 and 4 give offsets 0, 3 and 5 and a total of 9
        // slots. A rule can therefore evaluate another without their variables colliding.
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
    // Changing state lives in this Evaluation, so the program stays as compiled and can be queried
    // again.
    return Evaluation(*this, input, budget).query(path);
  } catch (const EvalError& e) {
    // A policy that cannot be evaluated is a failed Result, whereas an undefined answer is a
    // success with an empty optional. Callers have to tell the two apart.
    return velmoran::fail(e.what);
  }
}

}  // namespace quv::policy::rego
