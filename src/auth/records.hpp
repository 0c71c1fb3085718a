#pragma once

// What the forge's signed tokens and its key set are made of, read by the
// rules of every forge record: unknown members skipped, a repeated one or a
// missing required one refused.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace velmoran::auth {

// A failure names where in the document reading stopped.
inline constexpr json::Rules kForgeRules{.positions = true};

// The first part of a token.
struct Header {
  std::string alg;
  std::string typ;
  std::string kid;

  static constexpr std::string_view json_name = "Header";
  static constexpr json::Rules json_rules = kForgeRules;
  static constexpr auto json_fields = std::tuple{
      json::required("alg", &Header::alg), json::defaulted("typ", &Header::typ), json::defaulted("kid", &Header::kid)};
};

// The server or servers a token is meant for: one text or a list.
using Audience = std::variant<std::string, std::vector<std::string>>;
bool read_audience(json::View v, Audience& out, std::string& err);
bool audience_contains(const Audience& audience, std::string_view text);

// The second part of a token.
struct Claims {
  std::string iss;
  std::string sub;
  Audience aud;
  std::string client_id;
  std::int64_t exp = 0;
  std::string preferred_username;

  static constexpr std::string_view json_name = "Claims";
  static constexpr json::Rules json_rules = kForgeRules;
  static constexpr auto json_fields =
      std::tuple{json::required("iss", &Claims::iss), json::required("sub", &Claims::sub),
                 json::required("aud", &Claims::aud).read_with(&read_audience),
                 json::required("client_id", &Claims::client_id), json::required("exp", &Claims::exp),
                 json::defaulted("preferred_username", &Claims::preferred_username)};
};

// One key of the forge's key set.
struct Jwk {
  std::string kty;
  std::string kid;
  std::string n;
  std::string e;
  std::optional<std::string> use;

  static constexpr std::string_view json_name = "Jwk";
  static constexpr json::Rules json_rules = kForgeRules;
  static constexpr auto json_fields =
      std::tuple{json::required("kty", &Jwk::kty), json::defaulted("kid", &Jwk::kid), json::defaulted("n", &Jwk::n),
                 json::defaulted("e", &Jwk::e), json::omittable("use", &Jwk::use)};
};

struct Jwks {
  std::vector<Jwk> keys;

  static constexpr std::string_view json_name = "Jwks";
  static constexpr json::Rules json_rules = kForgeRules;
  static constexpr auto json_fields = std::tuple{json::required("keys", &Jwks::keys)};
};

// One record from a whole document (a decoded token part, a reply body).
template <class T>
Result<T> read_record(std::string_view bytes) {
  return json::read_text<T>(std::string(bytes));
}

}  // namespace velmoran::auth
