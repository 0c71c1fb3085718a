#include "driver/vnc/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "driver/vnc/crypto.hpp"

namespace quv::vnc {

namespace {

constexpr std::uint8_t kNone = 1;
constexpr std::uint8_t kVncPassword = 2;
constexpr std::uint8_t kAppleRemoteDesktop = 30;

// Digits only, after at most one "+", within 32 bits.
std::optional<std::uint32_t> decimal_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool offers(std::span<const std::uint8_t> offered, std::uint8_t type) {
  return std::find(offered.begin(), offered.end(), type) != offered.end();
}

// 4 + 4 + 16 + 4 bytes of the 32-bit little-endian true-colour format.
constexpr std::array<std::uint8_t, 20> kSetPixelFormat = {
    0, 0, 0, 0,                        // SetPixelFormat, padding
    32, 24, 0, 1,                      // bits per pixel, depth, little-endian, true colour
    0, 255, 0, 255, 0, 255,            // red, green, blue maxima
    16, 8, 0,                          // shifts
    0, 0, 0};                          // padding
constexpr std::array<std::uint8_t, 12> kSetEncodings = {
    2, 0, 0, 2,                        // SetEncodings, padding, two of them
    0, 0, 0, 0,                        // Raw
    0xFF, 0xFF, 0xFF, 0x21};           // DesktopSize (-223)

VncResult<void> authenticate(RfbStream& stream, std::uint8_t type, const VncCredentials& credentials) {
  if (type == kVncPassword) {
    std::array<std::uint8_t, 16> challenge{};
    if (auto ok = stream.read_exact(challenge); !ok) return ok;
    auto response = vnc_password_response(credentials.password->view(), challenge);
    if (!response) return failed(response.error());
    auto sent = stream.write_all(*response);
    wipe_bytes(response->data(), response->size());
    return sent;
  }
  if (type == kAppleRemoteDesktop) {
    auto generator = stream.read_u16();
    if (!generator) return failed(generator.error());
    auto length = stream.read_u16();
    if (!length) return failed(length.error());
    if (*length == 0 || *length > 1024) {
      return failed(VncError::protocol(fmt::format("Diffie-Hellman key length {}", *length)));
    }
    Bytes prime(*length);
    Bytes server_key(*length);
    if (auto ok = stream.read_exact(prime); !ok) return ok;
    if (auto ok = stream.read_exact(server_key); !ok) return ok;
    Bytes private_key(*length);
    if (!velmoran::ids::secret_random_bytes(private_key)) return failed(VncError::io(std::string(kNoRandomness)));
    auto response = ard_response(*generator, prime, server_key, private_key, credentials.user->view(),
                                 credentials.password->view());
    wipe_bytes(private_key.data(), private_key.size());
    if (!response) return failed(response.error());
    return stream.write_all(*response);
  }
  return {};  // None: nothing to exchange
}

// The server's reason for turning the client away, as a refusal.
VncError refusal(RfbStream& stream) {
  auto reason = stream.read_reason();
  if (!reason) return reason.error();
  return VncError::refused(std::move(*reason));
}

}  // namespace

std::optional<VncError> oversized_screen(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxScreenSide && height <= kMaxScreenSide) return std::nullopt;
  return VncError::protocol(
      fmt::format("the server's {}x{} screen is larger than {} pixels a side", width, height, kMaxScreenSide));
}

VncResult<int> negotiate_version(std::string_view sent) {
  auto not_vnc = [&] {
    std::string shown;
    if (velmoran::text::is_valid_utf8(sent)) {
      std::string_view rest = sent;
      while (std::size_t n = velmoran::text::trailing_white_space(rest)) rest.remove_suffix(n);
      shown = rest;
    }
    return failed(VncError::protocol(fmt::format("not a VNC server (it sent {})", shown)));
  };
  if (!velmoran::text::is_valid_utf8(sent) || !sent.starts_with("RFB ") || !sent.ends_with('\n')) return not_vnc();
  std::string_view numbers = sent.substr(4, sent.size() - 5);
  std::size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return not_vnc();
  auto major = decimal_u32(numbers.substr(0, dot));
  auto minor = decimal_u32(numbers.substr(dot + 1));
  if (!major || !minor) return not_vnc();
  if (*major >= 4 || (*major == 3 && *minor >= 8)) return 8;
  if (*major == 3 && *minor == 7) return 7;
  if (*major == 3 && *minor >= 3) return 3;
  return not_vnc();
}

VncResult<std::uint8_t> choose_security_type(std::span<const std::uint8_t> offered,
                                             const VncCredentials& credentials) {
  const bool user = credentials.has_user();
  const bool password = credentials.has_password();
  if (offers(offered, kAppleRemoteDesktop) && user && password) return kAppleRemoteDesktop;
  if (offers(offered, kVncPassword) && !user && password) return kVncPassword;
  if (offers(offered, kNone)) return kNone;
  std::string hint;
  if (offers(offered, kAppleRemoteDesktop)) {
    hint = "set QUV_VNC_USER and QUV_VNC_PASSWORD to a macOS account on that Mac";
  } else if (offers(offered, kVncPassword) && user) {
    hint = "the server takes only a VNC password, so it is not sent your macOS account password; unset "
           "QUV_VNC_USER and set QUV_VNC_PASSWORD to the VNC password";
  } else if (offers(offered, kVncPassword)) {
    hint = "set QUV_VNC_PASSWORD to the server's VNC password";
  } else {
    hint = "this client speaks None (1), VNC password (2) and Apple Remote Desktop (30)";
  }
  return failed(VncError::unsupported_security({offered.begin(), offered.end()}, std::move(hint)));
}

VncResult<VncConnection> rfb_handshake(RfbStream stream, const VncCredentials& credentials) {
  std::array<std::uint8_t, 12> version{};
  if (auto ok = stream.read_exact(version); !ok) return failed(ok.error());
  auto minor = negotiate_version({reinterpret_cast<const char*>(version.data()), version.size()});
  if (!minor) return failed(minor.error());
  const std::string answer = fmt::format("RFB 003.{:03}\n", *minor);
  if (auto ok = stream.write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()}); !ok) {
    return failed(ok.error());
  }

  std::uint8_t type = 0;
  if (*minor == 3) {
    auto chosen = stream.read_u32();
    if (!chosen) return failed(chosen.error());
    if (*chosen == 0) return failed(refusal(stream));
    if (*chosen != kNone && *chosen != kVncPassword) {
      return failed(
          VncError::unsupported_security({static_cast<std::uint8_t>(std::min<std::uint32_t>(*chosen, 255))},
                                         "this client speaks None, VNC password and Apple Remote Desktop (30)"));
    }
    const std::array<std::uint8_t, 1> only{static_cast<std::uint8_t>(*chosen)};
    auto agreed = choose_security_type(only, credentials);
    if (!agreed) return failed(agreed.error());
    type = *agreed;
  } else {
    auto count = stream.read_u8();
    if (!count) return failed(count.error());
    if (*count == 0) return failed(refusal(stream));
    Bytes offered(*count);
    if (auto ok = stream.read_exact(offered); !ok) return failed(ok.error());
    auto agreed = choose_security_type(offered, credentials);
    if (!agreed) return failed(agreed.error());
    type = *agreed;
    if (auto ok = stream.write_all(std::array<std::uint8_t, 1>{type}); !ok) return failed(ok.error());
  }

  if (auto ok = authenticate(stream, type, credentials); !ok) return failed(ok.error());
  if (type != kNone || *minor == 8) {
    auto result = stream.read_u32();
    if (!result) return failed(result.error());
    if (*result != 0) {
      if (*minor != 8) return failed(VncError::refused("authentication failed"));
      return failed(refusal(stream));
    }
  }

  if (auto ok = stream.write_all(std::array<std::uint8_t, 1>{1}); !ok) return failed(ok.error());  // shared
  auto width = stream.read_u16();
  if (!width) return failed(width.error());
  auto height = stream.read_u16();
  if (!height) return failed(height.error());
  std::array<std::uint8_t, 16> server_format{};
  if (auto ok = stream.read_exact(server_format); !ok) return failed(ok.error());
  auto name_length = stream.read_u32();
  if (!name_length) return failed(name_length.error());
  if (auto ok = stream.skip_bytes(*name_length); !ok) return failed(ok.error());
  if (auto too_large = oversized_screen(*width, *height)) return failed(std::move(*too_large));
  if (auto ok = stream.write_all(kSetPixelFormat); !ok) return failed(ok.error());
  if (auto ok = stream.write_all(kSetEncodings); !ok) return failed(ok.error());
  return VncConnection{std::move(stream), *width, *height};
}

}  // namespace quv::vnc
