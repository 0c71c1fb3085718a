#pragma once

// The two logins the client can answer besides None: the VNC password's
// DES challenge and the Diffie-Hellman exchange of a Mac's screen sharing
// (AES-128 over the account's name and password). Pure computations over
// the bytes the handshake read.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "driver/vnc/error.hpp"

namespace quv::vnc {

using Bytes = std::vector<std::uint8_t>;

// The 16-byte answer to a VNC challenge: DES under the password's first
// eight bytes (zero-filled), each byte's bits mirrored. Fails only when the
// system's crypto library has no DES.
VncResult<std::array<std::uint8_t, 16>> vnc_password_response(std::string_view password,
                                                              std::span<const std::uint8_t, 16> challenge);

// 128 bytes of encrypted credentials, then the client's public key as
// prime.size() bytes. `prime`, `server_key` and `private_key` are
// big-endian and of one length.
VncResult<Bytes> ard_response(std::uint16_t generator, std::span<const std::uint8_t> prime,
                              std::span<const std::uint8_t> server_key, std::span<const std::uint8_t> private_key,
                              std::string_view user, std::string_view password);

// Miller-Rabin with 16 witnesses from the system's random source; an error
// when that source fails. `n` is big-endian.
VncResult<bool> is_probable_prime(std::span<const std::uint8_t> n);
// Whether 1 < v < p - 1 (both big-endian).
bool dh_value_in_range(std::span<const std::uint8_t> v, std::span<const std::uint8_t> p);
// Zero bytes in front up to `length`; a longer input as it is.
Bytes pad_to_length(std::span<const std::uint8_t> bytes, std::size_t length);

inline constexpr std::string_view kNoRandomness = "no system randomness for the key exchange";

}  // namespace quv::vnc
