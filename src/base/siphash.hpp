#pragma once

// SipHash-1-3 with an all-zero key: a fast 64-bit hash for telling contents
// apart (tree revisions, repeated pictures), not for secrets.

#include <cstdint>
#include <string_view>

namespace velmoran::digest {

std::uint64_t siphash13(std::string_view bytes);

}  // namespace velmoran::digest
