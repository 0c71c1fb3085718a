#pragma once

// UUIDs in their lowercase hyphenated form (8-4-4-4-12 hexadecimal digits).

#include <span>
#include <string>
#include <string_view>

namespace velmoran::ids {

// Version 7 (time-ordered). One counter for the whole process keeps every
// id it makes greater than the one before, also within a millisecond and
// when the clock steps back.
std::string uuid_v7();
// Version 4 (random).
std::string uuid_v4();
// Random bytes for ids that must be unique, not secret (the system's source
// when OpenSSL's fails).
void unique_random_bytes(std::span<unsigned char> out);
// Random bytes that must stay secret (key exchanges): the kernel's source,
// or false when it cannot give them. Never falls back to a weaker one.
[[nodiscard]] bool secret_random_bytes(std::span<unsigned char> out);
// Whether the text is a UUID written exactly in lowercase hyphenated form;
// the version is not checked.
bool is_lowercase_uuid(std::string_view text);

}  // namespace velmoran::ids
