/*
 * Polls a window until a list of predicates holds for enough samples in a row or time runs out,
 * then reports satisfied, unsatisfied or unknown. The tool's invoke hands over to
 * run_verify_state, which checks the limits and loops: WindowSampler reads the window and, if
 * needed, its elements, evaluate_sample judges the predicates against that one sample, and
 * sample_verdict folds the outcomes into one. Evidence that is incomplete, degraded or from web
 * content leads to unknown with a reason, not to a refutation.
 */
#include "driver/batch/verify_state.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/async.hpp"
#include "base/json_record.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"
#include "base/unicode/unicode.hpp"
#include "driver/batch/json_read.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"

namespace quv::batch {

namespace asio = boost::asio;
namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using contract::UnknownReason;
using contract::VerificationStatus;
using namespace std::chrono_literals;

namespace {

Evaluated unknown(UnknownReason reason, std::optional<value> observed = std::nullopt) {
  return {VerificationStatus::unknown, reason, std::move(observed)};
}
Evaluated unsatisfied(value observed) { return {VerificationStatus::unsatisfied, std::nullopt, std::move(observed)}; }
Evaluated satisfied(value observed) { return {VerificationStatus::satisfied, std::nullopt, std::move(observed)}; }

std::optional<double> number(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// `exists` is settled before `bounds`. An absent window satisfies a lone `exists: false`; if
// `bounds` is asked for as well, or by itself, the result is unknown, as there is nothing to
// compare.
Evaluated evaluate_window(const contract::WindowPredicate& p, const WindowSample& sample) {
  if (!p.exists && !p.bounds) return unknown(UnknownReason::invalid_predicate);
  const bool present = sample.window.has_value();
  if (p.exists && *p.exists != present) return unsatisfied(object{{"exists", present}});
  if (!present) {
    if (!p.exists || p.bounds) return unknown(UnknownReason::target_missing, object{{"exists", false}});
    return satisfied(object{{"exists", false}});
  }
  const value* bounds = sample.window->if_contains("bounds");
  // No bounds were asked for, so a present window is enough, even when the listing gave no bounds;
  // they are then shown as null.
  if (!p.bounds) return satisfied(object{{"bounds", bounds ? *bounds : value(nullptr)}, {"exists", true}});
  if (!bounds) return unknown(UnknownReason::unsupported_predicate, object{{"exists", true}});
  const object observed{{"bounds", *bounds}, {"exists", true}};
  const auto* b = bounds->if_object();
  std::optional<double> have[4];
  if (b) {
    have[0] = number(*b, "x");
    have[1] = number(*b, "y");
    have[2] = number(*b, "width");
    have[3] = number(*b, "height");
  }
  // Bounds that cannot be read as four numbers give unknown and not unsatisfied, since the window
  // may still be in the right place.
  if (!b || !have[0] || !have[1] || !have[2] || !have[3]) return unknown(UnknownReason::unsupported_predicate, observed);
  const double want[4] = {p.bounds->x, p.bounds->y, p.bounds->width, p.bounds->height};
  const double tolerance = p.bounds->tolerance_px.value_or(1.0);
  for (int k = 0; k < 4; ++k) {
    // The tolerance is inclusive and applies to each value by itself: with the default of 1.0, a
    // wanted x of 100 accepts 101 and rejects 101.5.
    if (std::fabs(*have[k] - want[k]) > tolerance) return unsatisfied(observed);
  }
  return satisfied(observed);
}

// The element must be an object, which matching_elements ensures for its results. Absent members
// are left out, not written as null.
value observed_element(const value& element) {
  object out;
  const auto& o = element.get_object();
  for (auto key : {"element_index", "role", "label", "value", "enabled", "selected", "display_only", "frame"}) {
    if (const value* v = o.if_contains(key)) out[key] = *v;
  }
  return out;
}

// Narrows the matches in steps: ordinary ones before display-only ones, then those outside web
// content. Properties are compared once a single element is left; a step that leaves too little to
// decide by gives unknown with its reason.
Evaluated evaluate_element(const contract::ElementPredicate& p, const WindowSample& sample) {
  const auto& sel = p.selector;
  const auto blank = [](const std::optional<std::string>& s) { return s && text::is_blank(*s); };
  // An unset `exists` differs from false and passes, so presence is implied and absence cannot be
  // asked for. Blank text is refused because an empty label is a substring of each label and would
  // match them all.
  if (p.exists == false || (!sel.role && !sel.label_contains) || blank(sel.role) || blank(sel.label_contains)) {
    return unknown(UnknownReason::invalid_predicate);
  }
  if (!sample.window) return unknown(UnknownReason::target_missing, object{{"window_exists", false}});
  if (!sample.elements || !sample.trusted) {
    return unknown(sample.trusted ? UnknownReason::observation_unavailable : UnknownReason::untrusted_source);
  }
  const array& elements = *sample.elements;
  std::vector<const value*> matched = matching_elements(elements, sel);
  std::vector<const value*> shown, others;
  for (const value* e : matched) {
    const value* d = member_of(*e, "display_only");
    (d && d->is_bool() && d->get_bool() ? shown : others).push_back(e);
  }
  // Display-only entries count just when no ordinary element matches, so a text shown beside a
  // matching button does not turn one match into two.
  const auto& candidates = others.empty() ? shown : others;
  const ElementsByIndex by_index = index_elements(elements);
  // Zero matches refute the predicate only if the list is complete and free of web content. One
  // web element is enough to make the result unknown, since the element looked for might be inside
  // that region.
  if (candidates.empty()) {
    for (const auto& e : elements) {
      if (is_in_web_content(e, by_index)) {
        return unknown(UnknownReason::untrusted_source,
                       object{{"contains_untrusted_region", true}, {"elements_complete", sample.exhaustive}, {"matches", 0}});
      }
    }
    if (sample.exhaustive) return unsatisfied(object{{"matches", 0}});
    return unknown(UnknownReason::observation_unavailable,
                   object{{"contains_untrusted_region", false}, {"elements_complete", false}, {"matches", 0}});
  }
  std::vector<const value*> trusted;
  for (const value* e : candidates) {
    if (!is_in_web_content(*e, by_index)) trusted.push_back(e);
  }
  if (trusted.empty()) return unknown(UnknownReason::untrusted_source, object{{"matches", candidates.size()}});
  const bool expectations = p.value_equals || p.enabled || p.selected;
  // Several matches still prove presence, but a property cannot be tied to one of them: two Save
  // buttons satisfy a bare selector and give multi_match once `enabled` is asked for, whether true
  // or false.
  if (trusted.size() > 1) {
    const object observed{{"matches", trusted.size()}};
    return expectations ? unknown(UnknownReason::multi_match, observed) : satisfied(observed);
  }
  const object& element = trusted[0]->get_object();
  value observed = observed_element(*trusted[0]);
  const std::pair<std::string_view, std::optional<value>> checks[] = {
      {"value", p.value_equals ? std::optional<value>(value(*p.value_equals)) : std::nullopt},
      {"enabled", p.enabled ? std::optional<value>(value(*p.enabled)) : std::nullopt},
      {"selected", p.selected ? std::optional<value>(value(*p.selected)) : std::nullopt}};
  // The order decides mixed cases. With a wrong value and no `enabled` member the result is
  // unsatisfied, as `value` comes first; with the right value it is unknown.
  for (const auto& [key, want] : checks) {
    if (!want) continue;
    const value* have = element.if_contains(key);
    if (!have) return unknown(UnknownReason::unsupported_predicate, std::move(observed));
    if (*have != *want) return unsatisfied(std::move(observed));
  }
  return satisfied(std::move(observed));
}

// One refuted predicate settles the sample whatever the others say, and unknown comes next. An
// empty list would come out satisfied, which run_verify_state rules out by refusing it.
contract::VerificationStatus sample_verdict(const std::vector<contract::PredicateOutcome>& outcomes) {
  bool any_unknown = false;
  for (const auto& o : outcomes) {
    if (o.status == VerificationStatus::unsatisfied) return VerificationStatus::unsatisfied;
    if (o.status == VerificationStatus::unknown) any_unknown = true;
  }
  return any_unknown ? VerificationStatus::unknown : VerificationStatus::satisfied;
}

}  // namespace

// `AXPushButton` becomes `axpushbutton`, loses its prefix and ends as `button`, the same as `push
// button`. The prefix must go before the synonyms are compared, or the two would stay apart.
std::string normalize_predicate_role(std::string_view role) {
  std::string out;
  for (char c : role) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  if (out.size() > 1 && out.starts_with("ax")) out.erase(0, 2);
  if (out == "pushbutton") return "button";
  if (out == "pagetab" || out == "tabitem") return "tab";
  return out;
}

// Both filters must hold when both are set, and an element without the member asked for does not
// match. Labels match by substring without regard to case, so `save` finds `Save As`. The results
// point into `elements`, so that array must outlive them and stay unchanged.
std::vector<const value*> matching_elements(const array& elements, const contract::ElementSelector& selector) {
  std::vector<const value*> out;
  const std::string want_role = selector.role ? normalize_predicate_role(*selector.role) : std::string();
  const std::string want_label = selector.label_contains ? text::unicode_full_lower(*selector.label_contains) : "";
  for (const auto& e : elements) {
    const auto* o = e.if_object();
    if (!o) continue;
    if (selector.role) {
      auto role = string_member(*o, "role");
      if (!role || normalize_predicate_role(*role) != want_role) continue;
    }
    if (selector.label_contains) {
      auto label = string_member(*o, "label");
      if (!label || text::unicode_full_lower(*label).find(want_label) == std::string::npos) continue;
    }
    out.push_back(&e);
  }
  return out;
}

// Of two entries with the same index the later one wins; entries without a usable index are left
// out and cannot serve as parents. The pointers refer into `elements`, which must outlive the map.
ElementsByIndex index_elements(const array& elements) {
  ElementsByIndex by_index;
  for (const auto& e : elements) {
    if (const value* index = member_of(e, "element_index")) {
      if (auto i = unsigned_of(*index)) by_index[*i] = &e;
    }
  }
  return by_index;
}

// Looks at the element itself, then at its ancestors by parent_index, until one marks web content
// or the chain ends. `by_index` must come from the same list, or parent numbers would lead to the
// wrong elements.
bool is_in_web_content(const value& element, const ElementsByIndex& by_index) {
  const value* current = &element;
  // The limit ends the walk when parents form a cycle, such as two elements naming each other. It
  // covers the element and up to 31 ancestors; beyond that the answer is false.
  for (int k = 0; k < 32; ++k) {
    const auto* o = current->if_object();
    if (!o) return false;
    if (const value* web = o->if_contains("in_web_content"); web && web->is_bool() && web->get_bool()) return true;
    if (auto role = string_member(*o, "role")) {
      std::string r;
      // Makes `Web Area` and `web_area` alike, so one search for `webarea` finds them and
      // `AXWebArea` too. `embedded` must be the whole role, while the other two may be part of a
      // longer one.
      for (char c : text::ascii_lower(*role)) {
        if (c != ' ' && c != '_') r += c;
      }
      if (r.find("webarea") != std::string::npos || r.find("document") != std::string::npos || r == "embedded") {
        return true;
      }
    }
    const value* parent = o->if_contains("parent_index");
    auto p = parent ? unsigned_of(*parent) : std::nullopt;
    if (!p) return false;
    auto it = by_index.find(*p);
    if (it == by_index.end()) return false;
    current = it->second;
  }
  return false;
}

// Text of up to 2000 bytes is kept whole; 2001 bytes are cut to at most 1997 plus three dots. Cut
// text is no longer valid JSON, so a reader must not count on parsing it.
std::string project_observed(const value& observed) {
  std::string out = velmoran::json::write_sorted(observed);
  if (out.size() <= 2000) return out;
  return std::string(text::first_bytes(out, 1997)) + "...";
}

Evaluated evaluate_predicate(const contract::StatePredicate& predicate, const WindowSample& sample) {
  // Comparing the two flags catches both bad shapes at once: neither part set, and both set.
  if (predicate.window.has_value() == predicate.element.has_value()) return unknown(UnknownReason::invalid_predicate);
  if (predicate.window) return evaluate_window(*predicate.window, sample);
  return evaluate_element(*predicate.element, sample);
}

namespace {

std::string first_text_or(const engine::ToolResult& r, std::string_view fallback) {
  for (const auto& item : r.content) {
    if (item.text) return *item.text;
  }
  return std::string(fallback);
}

// The window tools a verification samples through, called under the
// verification's own scope.
class WindowSampler {
 public:
  // Keeps a reference to the scope, which must outlive the sampler. Either lookup may give null;
  // sample_window reports that as a failure once it needs the tool.
  explicit WindowSampler(const engine::CallScope& scope)
      : scope_(scope),
        list_windows_(scope.runtime.registry().lookup("list_windows")),
        get_window_state_(scope.runtime.registry().lookup("get_window_state")) {}

  // Keeps two outcomes apart: a failure means the observation could not be made, while success
  // with an empty window means the listing did not show it. The difference matters because the
  // second can satisfy `exists: false`.
  asio::awaitable<velmoran::Result<WindowSample>> sample_window(std::int64_t pid, std::uint64_t window_id,
                                                                bool include_elements,
                                                                bool include_screenshot) const {
    if (!list_windows_) co_return velmoran::fail("list_windows failed");
    object list_args;
    list_args["pid"] = pid;
    // Windows off screen have to be listed too, or a hidden window would pass for a missing one.
    list_args["on_screen_only"] = false;
    auto listing_call = list_windows_->invoke(scope_, value(std::move(list_args)));
    engine::ToolResult listing = co_await std::move(listing_call);
    if (listing.error()) co_return velmoran::fail(first_text_or(listing, "list_windows failed"));
    WindowSample sample;
    const value* windows = listing.structured ? member_of(*listing.structured, "windows") : nullptr;
    if (windows && windows->is_array()) {
      for (const auto& w : windows->get_array()) {
        const auto* o = w.if_object();
        if (!o) continue;
        const value* id = o->if_contains("window_id");
        if (!id || unsigned_of(*id) != window_id) continue;
        const value* owner = o->if_contains("pid");
        // The id alone is not enough: a window with the same id under another pid is not the one
        // asked about.
        if (owner && signed_of(*owner) == pid) {
          sample.window = *o;
          break;
        }
      }
      // An id listed without an owner can be neither accepted nor ruled out, so the sample fails.
      // Passing it on as absent would let `exists: false` succeed for a window that may be there.
      if (!sample.window) {
        for (const auto& w : windows->get_array()) {
          const auto* o = w.if_object();
          const value* id = o ? o->if_contains("window_id") : nullptr;
          const value* owner = o ? o->if_contains("pid") : nullptr;
          if (id && unsigned_of(*id) == window_id && (!owner || owner->is_null())) {
            co_return velmoran::fail("window " + std::to_string(window_id) +
                                     " was listed without a trustworthy owning pid");
          }
        }
      }
    }
    if (!sample.window || (!include_elements && !include_screenshot)) co_return sample;
    if (!get_window_state_) co_return velmoran::fail("get_window_state failed");
    object read_args;
    read_args["pid"] = pid;
    read_args["window_id"] = window_id;
    read_args["include_accessibility_tree"] = include_elements;
    read_args["include_screenshot"] = include_screenshot;
    // The flag is set on a copy, so the caller's scope keeps its own setting. The copy lives in
    // the coroutine's frame and so outlasts the awaited call.
    engine::CallScope checking = scope_;
    checking.observation_only = true;
    auto reading = get_window_state_->invoke(checking, value(std::move(read_args)));
    engine::ToolResult read = co_await std::move(reading);
    if (read.error()) co_return velmoran::fail(first_text_or(read, "get_window_state failed"));
    for (auto& item : read.content) {
      if (!item.text) sample.images.push_back(std::move(item));
    }
    if (const auto* state = read.structured ? read.structured->if_object() : nullptr) {
      const value* observations = state->if_contains("observations");
      if (const value* elements = state->if_contains("elements"); elements && elements->is_array()) {
        // Observations join the elements in one list, marked display_only, so that
        // evaluate_element can search both and still prefer the ordinary ones. Without an
        // `elements` array the sample's list stays unset, which differs from empty: it gives
        // observation_unavailable.
        array all = elements->get_array();
        if (observations && observations->is_array()) {
          for (const auto& entry : observations->get_array()) {
            value copy = entry;
            if (auto* o = copy.if_object()) (*o)["display_only"] = true;
            all.push_back(std::move(copy));
          }
        }
        sample.elements = std::move(all);
      }
      const value* degraded = state->if_contains("degraded");
      sample.trusted = !(degraded && degraded->is_bool() && degraded->get_bool());
      const value* complete = state->if_contains("elements_complete");
      const value* truncated = state->if_contains("observations_truncated");
      // Completeness has to be stated, whereas an absent `degraded` above counts as not degraded.
      // If `elements_complete` is not true, `observations` is no array, or the observations were
      // truncated, zero matches stay unknown.
      sample.exhaustive = complete && complete->is_bool() && complete->get_bool() && observations &&
                          observations->is_array() && !(truncated && truncated->is_bool() && truncated->get_bool());
    } else {
      // There are no elements without a structured reply; marking the sample trusted makes the
      // reason observation_unavailable and not untrusted_source.
      sample.trusted = true;
    }
    co_return sample;
  }

 private:
  const engine::CallScope& scope_;
  const engine::DriverTool* list_windows_;
  const engine::DriverTool* get_window_state_;
};

// One sample's outcomes in `expect` order; a failed observation leaves each
// unknown with its text.
std::vector<contract::PredicateOutcome> evaluate_sample(const std::vector<contract::StatePredicate>& expect,
                                                        const velmoran::Result<WindowSample>& sample) {
  std::vector<contract::PredicateOutcome> outcomes;
  for (std::size_t k = 0; k < expect.size(); ++k) {
    contract::PredicateOutcome o;
    o.index = k;
    // A failed sample still gives one outcome per predicate, so the output's list lines up with
    // `expect`.
    if (!sample) {
      o.unknown_reason = UnknownReason::observation_unavailable;
      o.observed_json = project_observed(object{{"error", sample.error().message}});
    } else {
      Evaluated e = evaluate_predicate(expect[k], *sample);
      o.status = e.status;
      o.unknown_reason = e.reason;
      if (e.observed) o.observed_json = project_observed(*e.observed);
    }
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

asio::awaitable<engine::ToolResult> run_verify_state(const engine::CallScope& scope, velmoran::time::Clock& clock,
                                                     value arguments) {
  auto input = velmoran::json::read_tree<contract::VerifyStateInput>(arguments);
  if (!input) co_return engine::invalid_arguments_result("verify_state", "invalid arguments: " + input.error().message,
                                                         input.error().message);
  if (input->pid <= 0) co_return engine::tool_error_result("verify_state requires pid > 0");
  if (input->expect.empty() || input->expect.size() > 8) {
    co_return engine::tool_error_result("verify_state requires between 1 and 8 predicates");
  }
  if (input->timeout_ms && *input->timeout_ms > 10000) {
    co_return engine::tool_error_result("verify_state timeout_ms must be between 0 and 10000");
  }
  if (input->stable_samples && (*input->stable_samples < 1 || *input->stable_samples > 5)) {
    co_return engine::tool_error_result("verify_state stable_samples must be between 1 and 5");
  }
  const std::uint64_t timeout_ms = input->timeout_ms.value_or(5000);
  std::uint64_t streak_needed = 1;
  // A timeout of 0 allows a single sample, so a streak of two or more could not be reached and is
  // refused. With time to poll, two satisfied samples in a row are needed by default.
  if (timeout_ms == 0) {
    if (input->stable_samples && *input->stable_samples >= 2) {
      co_return engine::tool_error_result(
          "verify_state timeout_ms=0 requires stable_samples=1 because only one sample is possible");
    }
  } else {
    streak_needed = input->stable_samples.value_or(2);
  }
  if (auto invalid = contract::validate_state_predicates(input->expect)) co_return engine::tool_error_result(*invalid);

  const WindowSampler sampler(scope);
  const bool needs_elements = std::ranges::any_of(input->expect, [](const auto& p) { return p.element.has_value(); });
  const auto start = clock.now();
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  std::uint64_t samples = 0, streak = 0;
  bool stable = false;
  std::vector<contract::PredicateOutcome> outcomes;
  // A sample is taken before the deadline is tested, so even a timeout of 0 yields one. With two
  // in a row needed, satisfied, unknown, satisfied, satisfied gives streaks of 1, 0, 1, 2 and
  // stops at the fourth sample.
  for (;;) {
    ++samples;
    auto sampling = sampler.sample_window(input->pid, input->window_id, needs_elements, false);
    outcomes = evaluate_sample(input->expect, co_await std::move(sampling));
    if (sample_verdict(outcomes) == VerificationStatus::satisfied) {
      if (++streak >= streak_needed) {
        stable = true;
        break;
      }
    } else {
      streak = 0;
    }
    const auto now = clock.now();
    if (timeout_ms == 0 || now >= deadline) break;
    // The wait is cut to the time left: with 30 ms to go it sleeps 30 ms, not 100, and a last
    // sample is taken around the deadline.
    co_await velmoran::async::sleep(clock, std::min<velmoran::time::Clock::Duration>(100ms, deadline - now));
  }
  // Time ran out with the last sample satisfied but the streak too short, for example one of two.
  // Rewriting the outcomes here makes the verdict computed below unknown; the observations are
  // kept.
  if (sample_verdict(outcomes) == VerificationStatus::satisfied && !stable) {
    for (auto& o : outcomes) {
      o.status = VerificationStatus::unknown;
      o.unknown_reason = UnknownReason::stability_unproven;
    }
  }
  contract::VerifyStateOutput output;
  output.status = sample_verdict(outcomes);
  output.stable = stable;
  // Held at 0 or more before the cast, because a negative span would wrap to a huge unsigned
  // number.
  output.elapsed_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count()));
  output.samples = samples;
  output.predicates = std::move(outcomes);
  const std::string_view status_word = output.status == VerificationStatus::satisfied     ? "satisfied"
                                       : output.status == VerificationStatus::unsatisfied ? "unsatisfied"
                                                                                          : "unknown";
  engine::ToolResult result = engine::text_tool_result("verify_state: " + std::string(status_word) + " after " +
                                                       std::to_string(samples) + " sample(s) in " +
                                                       std::to_string(output.elapsed_ms) + " ms");
  // Taken after the verdict and the time are fixed, so it adds to neither `samples` nor elapsed_ms
  // and may show a later state. If the capture fails, the result goes out without an image.
  if (input->include_screenshot.value_or(false)) {
    auto capturing = sampler.sample_window(input->pid, input->window_id, false, true);
    auto shot = co_await std::move(capturing);
    if (shot) {
      for (auto& item : shot->images) result.content.push_back(std::move(item));
    }
  }
  result.structured = velmoran::json::to_value_of(output);
  co_return result;
}

class VerifyStateTool final : public engine::DriverTool {
 public:
  explicit VerifyStateTool(VerifyStateParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    // Built on the first call and shared by later ones. A missing contract entry ends in
    // contract_stop, as there would be no schema or description to offer.
    static const engine::ToolDescriptor descriptor = [] {
      const auto* entry = contract::find_contract_tool("verify_state");
      if (!entry) contract::contract_stop("verify_state contract must be published");
      return engine::ToolDescriptor{entry->name, entry->description, entry->input_schema, entry->annotations};
    }();
    return descriptor;
  }

  asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    // Hands back the coroutine without awaiting it, so the scope and the clock behind parts_ must
    // live until it has finished; the arguments move into it.
    return run_verify_state(scope, *parts_.clock, std::move(arguments));
  }

 private:
  VerifyStateParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_verify_state_tool(VerifyStateParts parts) {
  return std::make_unique<VerifyStateTool>(std::move(parts));
}

}  // namespace quv::batch
