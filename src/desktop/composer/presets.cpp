/*
 * Reads and writes the saved model and effort pairs, orders them for display, and fits a wanted
 * effort or a search text to the models a host offers. It keeps no state: the functions work on
 * what their callers pass in. A position in the list read is the index that remove_preset_at takes
 * and preset_order returns, so sorting for display leaves the stored list alone.
 */
#include "desktop/composer/presets.hpp"

#include <algorithm>
#include <tuple>

#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::desktop::composer {
namespace {

std::optional<Preset> read_preset(json::View v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !(v[1].is_string() || v[1].is_null())) return std::nullopt;
    Preset p{std::string(v[0].text()), std::nullopt};
    if (v[1].is_string()) p.effort = std::string(v[1].text());
    return p;
  }
  // The loop below would keep the last value of a repeated key, so such an object is refused
  // before it is walked.
  if (!v.is_object() || v.node().repeated_keys) return std::nullopt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  for (const json::View member : v) {
    if (member.key() == "model") {
      if (!member.is_string()) return std::nullopt;
      model = std::string(member.text());
    } else if (member.key() == "effort") {
      if (member.is_string()) effort = std::string(member.text());
      else if (!member.is_null()) return std::nullopt;
    }
  }
  // Checked only after the walk, as the keys come in any order and "model" may be the last.
  if (!model) return std::nullopt;
  return Preset{std::move(*model), std::move(effort)};
}

}  // namespace

Result<std::vector<Preset>> read_preset_list(std::string_view text) {
  auto doc = json::Document::parse(std::string(text));
  if (!doc) return fail(doc.error().message());
  if (!doc->root().is_array()) return fail("the saved presets are not a list; save a preset again");
  std::vector<Preset> out;
  for (const json::View v : doc->root()) {
    auto preset = read_preset(v);
    // One bad entry drops those already read, so the caller gets the full list or an error, and
    // stored positions never shift.
    if (!preset) return fail("a saved preset lacks its model or has a wrong member; save it again");
    out.push_back(std::move(*preset));
  }
  return out;
}

std::string write_presets_json(const std::vector<Preset>& presets) {
  json::Writer w;
  w.begin_array();
  for (const auto& p : presets) {
    w.begin_object();
    w.key("model");
    w.string(p.model);
    w.key("effort");
    if (p.effort) w.string(*p.effort);
    else w.null();
    w.end_object();
  }
  w.end_array();
  return std::move(w).str();
}

bool add_preset(std::vector<Preset>& presets, Preset preset) {
  if (std::ranges::find(presets, preset) != presets.end()) return false;
  presets.push_back(std::move(preset));
  return true;
}

bool remove_preset_at(std::vector<Preset>& presets, std::size_t index) {
  if (index >= presets.size()) return false;
  presets.erase(presets.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

namespace {
// The result points into the caller's vector and holds only while that vector is unchanged.
const protocol::ModelInfo* find_model(std::string_view id, const std::vector<protocol::ModelInfo>* models) {
  if (!models) return nullptr;
  const auto it = std::ranges::find(*models, id, &protocol::ModelInfo::id);
  return it == models->end() ? nullptr : &*it;
}
}  // namespace

std::string model_display_label(std::string_view model, const std::vector<protocol::ModelInfo>* models) {
  const auto* info = find_model(model, models);
  return info ? info->name : std::string(model);
}

std::vector<std::size_t> preset_order(const std::vector<Preset>& presets,
                                      const std::vector<protocol::ModelInfo>* models) {
  using Key = std::tuple<std::string, std::string, std::optional<std::size_t>, std::optional<std::string>>;
  std::vector<Key> keys;
  keys.reserve(presets.size());
  for (const auto& p : presets) {
    std::optional<std::size_t> place;
    // The place stays empty without a host's list, for an unlisted model, and for a missing or
    // unlisted effort. With the efforts low, high the places are 0 and 1, so low sorts first,
    // where the names alone would put high first.
    if (const auto* info = find_model(p.model, models); info && p.effort) {
      if (auto it = std::ranges::find(info->efforts, *p.effort); it != info->efforts.end()) {
        place = static_cast<std::size_t>(it - info->efforts.begin());
      }
    }
    keys.emplace_back(text::unicode_lower(model_display_label(p.model, models)), p.model, place, p.effort);
  }
  std::vector<std::size_t> order(presets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::optional orders none before any value, as the picker wants.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

std::optional<std::string> fit_effort(const std::optional<std::string>& wanted, const std::vector<std::string>& offered) {
  // Must come before the fallbacks, as front() and back() need at least one effort.
  if (offered.empty()) return std::nullopt;
  if (!wanted) return std::nullopt;
  // An exact match wins over the special names below, so "off" stays "off" where the model offers
  // it.
  if (std::ranges::find(offered, *wanted) != offered.end()) return wanted;
  if (*wanted == "minimal" || *wanted == "off") return offered.front();
  if (std::ranges::find(offered, "high") != offered.end()) return "high";
  return offered.back();
}

std::vector<const protocol::ModelInfo*> matching_models(std::string_view search,
                                                        const std::vector<protocol::ModelInfo>& models) {
  std::vector<std::string> words;
  const std::string lower = text::unicode_lower(search);
  std::string_view rest = lower;
  while (true) {
    while (std::size_t n = text::leading_white_space(rest)) rest.remove_prefix(n);
    if (rest.empty()) break;
    std::size_t len = 0;
    while (len < rest.size() && text::leading_white_space(rest.substr(len)) == 0) ++len;
    words.emplace_back(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  std::vector<const protocol::ModelInfo*> out;
  for (const auto& m : models) {
    // The words hold no white space, so the space between name and id keeps a word from matching
    // across the two.
    const std::string hay = text::unicode_lower(m.name + " " + m.id);
    // A blank search leaves no words, for which all_of is true, so every model passes, in its
    // given order.
    if (std::ranges::all_of(words, [&](const std::string& w) { return hay.find(w) != std::string::npos; })) {
      out.push_back(&m);
    }
  }
  return out;
}

}  // namespace velmoran::desktop::composer
