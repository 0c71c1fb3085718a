#pragma once

// A 64-bit hash of what decides a picture or a layout, built up field by
// field: frames compare it with the last frame's to keep what did not change.

#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ui/geometry.hpp"
#include "ui/style.hpp"

namespace velmoran::ui {

struct ContentHash {
  std::uint64_t value = 0;

  ContentHash& add(std::uint64_t v) {
    value ^= v + 0x9e3779b97f4a7c15ull + (value << 6) + (value >> 2);
    value *= 0xff51afd7ed558ccdull;
    return *this;
  }
  ContentHash& add(float v) { return add(std::uint64_t(std::bit_cast<std::uint32_t>(v))); }
  // Two floats make one word: half the mixing, which is most of the cost.
  ContentHash& add(float a, float b) {
    return add(std::uint64_t(std::bit_cast<std::uint32_t>(a)) << 32 | std::bit_cast<std::uint32_t>(b));
  }
  ContentHash& add(const void* p) { return add(std::uint64_t(reinterpret_cast<std::uintptr_t>(p))); }
  // Eight bytes a step: a long text is hashed every frame it is laid out.
  ContentHash& add(std::string_view s) {
    return add(std::uint64_t(s.size())).add(std::uint64_t(std::hash<std::string_view>{}(s)));
  }
  ContentHash& add(Point p) { return add(p.x, p.y); }
  ContentHash& add(const Bounds& b) { return add(b.origin).add(b.size.width, b.size.height); }
  ContentHash& add(const Corners& c) { return add(c.top_left, c.top_right).add(c.bottom_right, c.bottom_left); }
  ContentHash& add(Rgba c) {
    return add(std::uint64_t(c.r) << 24 | std::uint64_t(c.g) << 16 | std::uint64_t(c.b) << 8 | c.a);
  }
  ContentHash& add(Length l) {
    return add(std::uint64_t(l.kind) << 32 | std::bit_cast<std::uint32_t>(l.value));
  }
  ContentHash& add(const Edges<float>& e) { return add(e.top, e.right).add(e.bottom, e.left); }
  ContentHash& add(const Edges<Length>& e) { return add(e.top).add(e.right).add(e.bottom).add(e.left); }
  ContentHash& add(const Fill& f) {
    add(std::uint64_t(f.index()));
    if (const auto* c = std::get_if<Rgba>(&f)) return add(*c);
    const auto& g = std::get<LinearGradient>(f);
    add(g.angle);
    for (const auto& s : g.stops) add(s.at).add(s.color);
    return *this;
  }
};

}  // namespace velmoran::ui
