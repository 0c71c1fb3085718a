/*
 * Runs the sign-in commands. A login asks the forge for a device code, shows it to the user and
 * polls until tokens arrive, the forge refuses or the time runs out; the tokens then go through
 * finish_forge_sign_in, which writes the record that logout and whoami work from.
 */
#include "service/forge/sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/retry.hpp"
#include "service/forge/settings.hpp"

namespace velmoran::service::forge {
namespace {

constexpr std::string_view kTarget = "velmoran_service::forge";
constexpr const char* kEndedText =
    "Velmoran was revoked on the forge, or the sign-in went 90 days unused: sign in again";
// Far enough for any forge, near enough that adding it to a clock reading
// cannot overflow.
constexpr std::uint64_t kLongestWait = 10ull * 365 * 24 * 3600;

// Clamps before the cast, so a huge number from the forge becomes ten years (315360000 seconds)
// instead of a negative duration.
std::chrono::seconds seconds_of(std::uint64_t forge_number) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(forge_number, kLongestWait)));
}

Result<void> login(const std::filesystem::path& data_dir, const Terminal& t) {
  auto device = request_device_code();
  if (!device) return std::unexpected(device.error().error());
  fmt::print(t.err, "To sign in to the forge, open {}\nand enter the code {}\n", device->verification_uri,
             device->user_code);
  // The polling below can block for minutes, so the code has to reach the user now, not at the
  // flush that ends forge_login.
  std::fflush(t.err);
  const auto clock = t.clock ? t.clock : time::process_clock();
  // An interval of 0 still gives a pause of one second. The first poll waits too, as the user has
  // only just been shown the code.
  time::Retry polls(*clock, {.pause = std::max(seconds_of(device->interval), std::chrono::seconds(1)),
                             .limit = seconds_of(device->expires_in),
                             .pause_first = true});
  while (polls.next()) {
    auto tokens = poll_device_token(device->device_code);
    if (tokens) {
      auto account = finish_forge_sign_in(*tokens, data_dir);
      if (!account) return std::unexpected(std::move(account.error()));
      fmt::print(t.err, "Signed in as {}.\n", account->username);
      return {};
    }
    // A refusal is the forge's own answer and ends the login unless it is slow_down or
    // authorization_pending; other errors are logged and polling goes on until the limit.
    if (const Refusal* r = tokens.error().refusal()) {
      if (r->error == "slow_down") {
        const time::Clock::Duration longest = seconds_of(kLongestWait);
        // The longer pause stays for the rest of the login: from 5 seconds, one slow_down makes it
        // 10, a second 15.
        polls.set_pause(std::min(polls.pause() + std::chrono::seconds(5), longest));
      } else if (r->error == "access_denied") {
        return fail("the sign-in was turned down");
      } else if (r->error == "expired_token") {
        return fail("the code expired: start again");
      } else if (r->error != "authorization_pending") {
        return std::unexpected(tokens.error().error());
      }
    } else {
      log::warn(kTarget, "forge poll: " + tokens.error().text());
    }
  }
  return fail("the code expired: start again");
}

Result<void> logout(const std::filesystem::path& data_dir, const Terminal& t) {
  auto account = forge_sign_out(data_dir);
  if (!account) return std::unexpected(std::move(account.error()));
  // The outer result is known to hold a value, so this tests the optional inside: no usable record
  // was found.
  if (!*account) {
    fmt::print(t.err, "Not signed in.\n");
  } else {
    fmt::print(t.err, "Signed out {} here. To end the sign-in on the forge too, revoke Velmoran at {}\n",
               (*account)->username, forge_settings_page());
  }
  return {};
}

void whoami(const std::filesystem::path& data_dir, const Terminal& t) {
  auto status = forge_status(data_dir);
  switch (status.state) {
    case ForgeStatus::State::not_signed_in:
      fmt::print(t.out, "Not signed in to {}.\n", forge_settings().address);
      break;
    case ForgeStatus::State::signed_in:
      fmt::print(t.out, "{} ({})\n", status.account.username, status.account.sub);
      break;
    case ForgeStatus::State::ended:
      fmt::print(t.out, "{} ({}): {}\n", status.account.username, status.account.sub, kEndedText);
      break;
  }
}

}  // namespace

Result<SignedInAccount> finish_forge_sign_in(const Tokens& tokens, const std::filesystem::path& data_dir) {
  // Checked before anything is fetched or saved: a record without this token would read back as an
  // ended sign-in.
  if (!tokens.refresh_token) return fail("the forge gave no refresh token: is Velmoran registered as a public app?");
  auto info = fetch_user_info(tokens.access_token);
  if (!info) return std::unexpected(std::move(info.error()));
  const auto& settings = forge_settings();
  // Stamped with the same settings that load_forge_file compares against, so this process accepts
  // its own record.
  File file{settings.address, settings.client_id, info->sub, info->preferred_username, info->picture,
            tokens.refresh_token};
  if (auto saved = save_forge_file(file, forge_file_path(data_dir)); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  log::info(kTarget, "signed in to the forge", {{"user", info->preferred_username}});
  return SignedInAccount{info->sub, info->preferred_username, info->picture};
}

Result<void> forge_login(std::string_view word, const std::filesystem::path& data_dir, const Terminal& terminal) {
  // Starts out as success, which whoami leaves as it is, even when nobody is signed in.
  Result<void> done;
  if (word == "login") {
    done = login(data_dir, terminal);
  } else if (word == "logout") {
    done = logout(data_dir, terminal);
  } else if (word == "whoami") {
    whoami(data_dir, terminal);
  } else {
    return fail(fmt::format("usage: {}", kForgeWords));
  }
  std::fflush(terminal.out);
  std::fflush(terminal.err);
  return done;
}

}  // namespace velmoran::service::forge
