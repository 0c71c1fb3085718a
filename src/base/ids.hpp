#pragma once

// UUIDs in their lowercase hyphenated form (8-4-4-4-12 hexadecimal digits).

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::ids {

// Version 7 (time-ordered). One counter for the whole process keeps every
// id it makes greater than the one before, also within a millisecond and
// when the clock steps back.
std::string uuid_v7();
// Version 4 (random).
std::string uuid_v4();
// Random bytes for ids that must be unique, not secret: the kernel's source,
// or the standard library's when that fails.
void unique_random_bytes(std::span<unsigned char> out);
// 16 bytes that no other call in this process gives and, seeded once from
// unique_random_bytes, no other process gives either (but by chance): for
// ids made on a hot path, where drawing random bytes for each would cost
// more than the work the id names. Not secret: never for keys or tokens.
std::array<unsigned char, 16> process_unique_bytes();
// Random bytes for secrets (keys, key exchanges, sign-in states and
// verifiers): the kernel's source, or a failure when it cannot give them.
// Never falls back to a weaker one.
[[nodiscard]] Result<void> secret_random_bytes(std::span<unsigned char> out);
// The first `length` (at most 32) lower-case hex digits of a version 4 UUID.
std::string random_hex_id(std::size_t length);
// Whether the text is a UUID written exactly in lowercase hyphenated form;
// the version is not checked.
bool is_lowercase_uuid(std::string_view text);

}  // namespace velmoran::ids
