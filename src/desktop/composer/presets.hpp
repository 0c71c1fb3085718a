#pragma once

// Saved model and effort pairs, as the model picker lists them and the
// cache keeps them under "presets"; the lookups of the host's models the
// picker and the chips share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/service_records.hpp"

namespace velmoran::desktop::composer {

struct Preset {
  std::string model;
  std::optional<std::string> effort;
  friend bool operator==(const Preset&, const Preset&) = default;
};

// An array of presets, each an object (keys in any order, unknown keys
// skipped, "effort" missing or null for none) or a [model, effort] pair.
// Anything else, a repeated key or text after the array among it, fails
// the whole list.
Result<std::vector<Preset>> read_preset_list(std::string_view text);
// Compact, "model" first, null for no effort.
std::string write_presets_json(const std::vector<Preset>& presets);

// Appends the preset unless an equal one is stored; whether it did.
bool add_preset(std::vector<Preset>& presets, Preset preset);
// Removes the preset at a stored index; whether there was one.
bool remove_preset_at(std::vector<Preset>& presets, std::size_t index);

// The name of the host's model with that id, else the id.
std::string model_display_label(std::string_view model, const std::vector<protocol::ModelInfo>* models);
// The stored indices in the order the picker shows them: by lower-cased
// label, id, the effort's place in the model's list (unknown first), and
// the effort's name; equal keys keep their stored order.
std::vector<std::size_t> preset_order(const std::vector<Preset>& presets,
                                      const std::vector<protocol::ModelInfo>* models);

// The effort a model takes for a wanted one: the same when offered; for
// "minimal" or "off" the model's first; else "high" when offered, else the
// model's last; none when it offers none.
std::optional<std::string> fit_effort(const std::optional<std::string>& wanted, const std::vector<std::string>& offered);

// The models whose lower-cased "name id" holds every word of the search.
std::vector<const protocol::ModelInfo*> matching_models(std::string_view search,
                                                        const std::vector<protocol::ModelInfo>& models);

}  // namespace velmoran::desktop::composer
