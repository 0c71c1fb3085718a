#pragma once

// The faces built into the program: Lilex at regular, medium and semibold
// weight, upright and italic, each in its script subsets as WOFF files.
// Their name tables call the heavier weights families of their own ("Lilex
// Medium"), so each comes declared as a stylesheet declares it.

#include <cstdint>
#include <span>
#include <string_view>

#include "ui/text/style.hpp"

namespace velmoran::ui::text {

inline constexpr std::string_view kEmbeddedFamily = "Lilex";

struct EmbeddedFace {
  std::span<const unsigned char> bytes;
  std::uint16_t weight;
  FontStyle style;
};

std::span<const EmbeddedFace> embedded_fonts();

}  // namespace velmoran::ui::text
