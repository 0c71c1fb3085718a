#include "service/forge/client.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "base/net/http.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "service/forge/settings.hpp"

namespace velmoran::service::forge {
namespace {

constexpr std::chrono::milliseconds kExchangeLimit{20000};
constexpr std::size_t kMaxReply = std::size_t{1} << 20;
constexpr std::size_t kShownBodyChars = 200;

using Form = std::vector<std::pair<std::string_view, std::string_view>>;

http::ClientSettings forge_agent() { return {fmt::format("Velmoran/{}", kVersion)}; }

ForgeError other(Error error) { return ForgeError{std::move(error)}; }

http::HttpResult<http::Fetched> exchange(http::Request request) {
  if (!http::secure_or_loopback(request.url)) {
    return std::unexpected(http::Fault{http::Fault::Kind::refused,
                                       Error("the forge's address must be https: set VELMORAN_FORGE_URL")});
  }
  return http::fetch_blocking(forge_agent(), std::move(request), kExchangeLimit, kMaxReply);
}

template <class T>
ForgeResult<T> post_form(const std::string& address, const Form& fields) {
  const std::string what = "POST " + address;
  auto got = exchange({"POST",
                       address,
                       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                       text::form_encode(fields)});
  if (!got) return std::unexpected(other(std::move(got.error().error).context(what)));
  if (got->status >= 200 && got->status <= 299) {
    auto record = json::read_text<T>(got->body);
    // A success body holds codes and tokens: it is never shown, only why it
    // did not read.
    if (!record) return std::unexpected(other(Error(record.error().message).context(what)));
    return std::move(*record);
  }
  if (auto refusal = json::read_text<Refusal>(got->body)) return std::unexpected(ForgeError{std::move(*refusal)});
  return std::unexpected(
      other(Error(fmt::format("{} {}", got->status, text::first_chars(got->body, kShownBodyChars))).context(what)));
}

// The three grants at the token endpoint; client_id goes last.
ForgeResult<Tokens> post_forge_form(Form fields) {
  fields.emplace_back("client_id", forge_settings().client_id);
  return post_form<Tokens>(forge_token_address(), fields);
}

}  // namespace

std::string ForgeError::text() const {
  if (const auto* r = refusal()) {
    if (!r->error_description.empty()) return "the forge said: " + r->error_description;
    return "the forge said " + r->error;
  }
  return std::get<Error>(why).full();
}

ForgeResult<Device> request_device_code() {
  const Form fields{{"client_id", forge_settings().client_id}, {"scope", "profile"}};
  return post_form<Device>(forge_settings().address + "/api/oauth/device", fields);
}

ForgeResult<Tokens> poll_device_token(std::string_view device_code) {
  return post_forge_form({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", device_code}});
}

ForgeResult<Tokens> refresh_forge_token(std::string_view refresh_token, std::string_view resource) {
  return post_forge_form({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"resource", resource}});
}

ForgeResult<Tokens> exchange_forge_code(std::string_view code, std::string_view verifier,
                                        std::string_view redirect_uri) {
  return post_forge_form({{"grant_type", "authorization_code"},
                          {"code", code},
                          {"code_verifier", verifier},
                          {"redirect_uri", redirect_uri}});
}

Result<UserInfo> fetch_user_info(std::string_view access_token) {
  const std::string address = forge_settings().address + "/api/oauth/userinfo";
  const std::string what = "GET " + address;
  auto got = exchange({"GET", address, {{"authorization", "Bearer " + std::string(access_token)}}, {}});
  if (!got) return fail(what + ": " + got.error().error.full());
  if (got->status >= 400) return fail(fmt::format("{}: the forge answered {}", what, got->status));
  auto info = json::read_text<UserInfo>(got->body);
  if (!info) return std::unexpected(Error(info.error().message).context(what + ": " + got->body));
  return std::move(*info);
}

}  // namespace velmoran::service::forge
