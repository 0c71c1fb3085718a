#pragma once

// A 64-bit hash of what decides a picture or a layout, built up field by
// field: frames compare it with the last frame's to keep what did not change.

#include <bit>
#include <cstdint>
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
  ContentHash& add(const void* p) { return add(std::uint64_t(reinterpret_cast<std::uintptr_t>(p))); }
  ContentHash& add(std::string_view s) {
    add(std::uint64_t(s.size()));
    for (unsigned char c : s) value = (value ^ c) * 0x100000001b3ull;
    return *this;
  }
  ContentHash& add(Point p) { return add(p.x).add(p.y); }
  ContentHash& add(const Bounds& b) { return add(b.origin).add(b.size.width).add(b.size.height); }
  ContentHash& add(const Corners& c) { return add(c.top_left).add(c.top_right).add(c.bottom_right).add(c.bottom_left); }
  ContentHash& add(Rgba c) {
    return add(std::uint64_t(c.r) << 24 | std::uint64_t(c.g) << 16 | std::uint64_t(c.b) << 8 | c.a);
  }
  ContentHash& add(Length l) { return add(std::uint64_t(l.kind)).add(l.value); }
  template <class T>
  ContentHash& add(const Edges<T>& e) {
    return add(e.top).add(e.right).add(e.bottom).add(e.left);
  }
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
