#pragma once

// Every request this system makes to the forge, and the replies it reads.
// Each blocks the calling thread (20 seconds at most): run them where
// blocking is allowed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace velmoran::service::forge {

// A reply that does not read names where in the body reading stopped.
inline constexpr json::Rules kReplyRules{.positions = true};

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;

  static constexpr std::string_view json_name = "Tokens";
  static constexpr json::Rules json_rules = kReplyRules;
  static constexpr auto json_fields =
      std::tuple{json::required("access_token", &Tokens::access_token),
                 json::optional("refresh_token", &Tokens::refresh_token),
                 json::required("expires_in", &Tokens::expires_in)};
};

struct Device {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t interval = 0;
  std::uint64_t expires_in = 0;

  static constexpr std::string_view json_name = "Device";
  static constexpr json::Rules json_rules = kReplyRules;
  static constexpr auto json_fields =
      std::tuple{json::required("device_code", &Device::device_code), json::required("user_code", &Device::user_code),
                 json::required("verification_uri", &Device::verification_uri),
                 json::required("interval", &Device::interval), json::required("expires_in", &Device::expires_in)};
};

struct UserInfo {
  std::string sub;
  std::string preferred_username;
  std::string picture;

  static constexpr std::string_view json_name = "UserInfo";
  static constexpr json::Rules json_rules = kReplyRules;
  static constexpr auto json_fields =
      std::tuple{json::required("sub", &UserInfo::sub),
                 json::required("preferred_username", &UserInfo::preferred_username),
                 json::defaulted("picture", &UserInfo::picture)};
};

// The forge's OAuth error reply.
struct Refusal {
  std::string error;
  std::string error_description;

  static constexpr std::string_view json_name = "Refusal";
  static constexpr json::Rules json_rules = kReplyRules;
  static constexpr auto json_fields = std::tuple{json::required("error", &Refusal::error),
                                                 json::defaulted("error_description", &Refusal::error_description)};
};

// A failed forge request: the forge's refusal, or anything else.
struct ForgeError {
  std::variant<Refusal, Error> why;

  [[nodiscard]] const Refusal* refusal() const { return std::get_if<Refusal>(&why); }
  // "the forge said: <description>", "the forge said <code>", or the chain.
  [[nodiscard]] std::string text() const;
  // As an error of its own: a refusal's text, or the chain with its causes.
  [[nodiscard]] Error error() const {
    return refusal() ? Error(text()) : std::get<Error>(why);
  }
};
template <class T>
using ForgeResult = std::expected<T, ForgeError>;

ForgeResult<Device> request_device_code();
ForgeResult<Tokens> poll_device_token(std::string_view device_code);
ForgeResult<Tokens> refresh_forge_token(std::string_view refresh_token, std::string_view resource);
ForgeResult<Tokens> exchange_forge_code(std::string_view code, std::string_view verifier,
                                        std::string_view redirect_uri);
Result<UserInfo> fetch_user_info(std::string_view access_token);

}  // namespace velmoran::service::forge
