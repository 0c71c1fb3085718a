#pragma once

// verify_state: one to eight predicates about one exact window, sampled
// until they hold on consecutive samples or the bounded wait runs out. A
// predicate is satisfied only when a sample proves it: absence needs an
// exhaustive walk without web content, web content is never trusted, a
// property of several matches is ambiguous; everything else is unknown
// with its reason.

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "driver/contract/verification.hpp"
#include "driver/engine/tool.hpp"

namespace quv::batch {

// What one sample of the window holds.
struct WindowSample {
  std::optional<boost::json::object> window;     // its list_windows entry
  std::optional<boost::json::array> elements;    // rows, then observations marked display-only
  std::vector<engine::ContentItem> images;
  bool trusted = false;
  bool exhaustive = false;
};

// The outcome, its `observed` value still a JSON value.
struct Evaluated {
  contract::VerificationStatus status = contract::VerificationStatus::unknown;
  std::optional<contract::UnknownReason> reason;
  std::optional<boost::json::value> observed;
};
Evaluated evaluate_predicate(const contract::StatePredicate& predicate, const WindowSample& sample);

std::string normalize_predicate_role(std::string_view role);
std::vector<const boost::json::value*> matching_elements(const boost::json::array& elements,
                                                         const contract::ElementSelector& selector);
// The elements by their element_index, for walking up to parents; built once
// per sample, as every element may be asked about.
using ElementsByIndex = std::map<std::uint64_t, const boost::json::value*>;
ElementsByIndex index_elements(const boost::json::array& elements);
bool is_in_web_content(const boost::json::value& element, const ElementsByIndex& by_index);
// Compact, keys in byte order, at most 2000 bytes ("..." when cut).
std::string project_observed(const boost::json::value& observed);

struct VerifyStateParts {
  std::shared_ptr<velmoran::time::Clock> clock;
};
std::unique_ptr<engine::DriverTool> make_verify_state_tool(VerifyStateParts parts);

}  // namespace quv::batch
