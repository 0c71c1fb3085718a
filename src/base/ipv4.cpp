/*
 * Turns a host such as 0x7f.1 into a 32-bit address and an address back into a dotted quad. Both
 * readers split the host with parts_of, but ends_in_a_number looks only at the form of the last
 * part while read_host converts them all. They can therefore differ: 08.1 ends in a number yet has
 * no address.
 */
#include "base/ipv4.hpp"

#include <algorithm>
#include <vector>

namespace velmoran::ipv4 {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values past 2^40 are kept at 2^40, which fails any range check.
std::optional<std::uint64_t> number(std::string_view part) {
  // An empty part in the middle, as in 1..2, makes the whole host unreadable.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits, so the loop is skipped and the part reads as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : part) {
    const int d = hex_digit(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Capping after each digit keeps the next product far below 64 bits, so no length of input can
    // wrap round to a small value.
    n = std::min<std::uint64_t>(n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                std::uint64_t{1} << 40);
  }
  return n;
}

// The dotted parts, a trailing empty one (from a final dot) dropped.
std::vector<std::string_view> parts_of(std::string_view host) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t dot = host.find('.', at);
    if (dot == std::string_view::npos) {
      out.push_back(host.substr(at));
      break;
    }
    out.push_back(host.substr(at, dot - at));
    at = dot + 1;
  }
  // At least one part is kept, so back() is valid even for an empty host; of two final dots only
  // one is forgiven.
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

bool ends_in_a_number(std::string_view host) {
  const auto parts = parts_of(host);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  if (std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_digit(c) >= 0; });
}

std::optional<std::uint32_t> read_host(std::string_view host) {
  const auto parts = parts_of(host);
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = number(parts[i]);
    const bool last = i + 1 == parts.size();
    // With two parts the last has room for 1 << 24, so 127.1 becomes (127 << 24) + 1. The limit of
    // four parts above keeps this shift at 8 or more, and the sum fits 32 bits.
    const std::uint64_t room = last ? std::uint64_t{1} << (8 * (5 - parts.size())) : 256;
    if (!n || *n >= room) return std::nullopt;
    address += last ? *n : *n << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace velmoran::ipv4
