#include "driver/browser/cdp/emulation.hpp"

#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"

namespace quv::browser::cdp {
namespace {

namespace asio = boost::asio;
using testing::FakeBrowser;
using velmoran::test_support::run;

// What a set or a clear leaves of the key's record, and how it fails.
TEST(ReducedMotion, TheKeysRecordFollowsTheOutcome) {
  FakeBrowser fake;
  struct Case {
    const char* session;
    bool clear;
    const char* recorded;  // the key's session before the call
    const char* error;     // "" for none
    bool missing;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"S1", false, "S0", "", false, "S0"},
      {"S1", true, "S1", "", false, std::nullopt},
      {"S1", true, "S2", "", false, "S2"},
      {"gone", false, "gone", "CDP Emulation.setEmulatedMedia failed (-32001): Session with given id not found.", true,
       std::nullopt},
      {"gone", true, "gone", "CDP Emulation.setEmulatedMedia failed (-32001): Session with given id not found.", true,
       std::nullopt},
      {"gone", true, "S2", "CDP Emulation.setEmulatedMedia failed (-32001): Session with given id not found.", true,
       "S2"},
      {"emulation-fails", true, "emulation-fails", "CDP Emulation.setEmulatedMedia failed (-32000): emulation refused",
       false, "emulation-fails"},
  };
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open_cdp_socket(fake.url());
    CDP_CO_ASSERT(socket, socket.error().message);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.session) + (c.clear ? " clear" : " reduce") + " over " + c.recorded);
      record_emulated_media(**socket, "tab", c.recorded);
      auto outcome = co_await set_reduced_motion_emulation(c.session, *socket, "tab", c.clear);
      EXPECT_EQ(outcome.error ? outcome.error->message : "", c.error);
      EXPECT_EQ(outcome.session_missing, c.missing);
      EXPECT_EQ(emulated_media_session(**socket, "tab"), c.after);
    }
  });
}

TEST(ReducedMotion, TheUsersOwnProfileRefusesItBeforeTheBrowserSeesIt) {
  FakeBrowser fake;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    auto socket = co_await open_cdp_socket(fake.url());
    CDP_CO_ASSERT(socket, socket.error().message);
    mark_existing_profile_socket(**socket);
    record_emulated_media(**socket, "tab", "gone");
    auto outcome = co_await set_reduced_motion_emulation("gone", *socket, "tab", true);
    EXPECT_EQ(outcome.error ? outcome.error->message : "",
              "existing-profile CDP policy refused method Emulation.setEmulatedMedia; the reviewed personal-profile "
              "command set cannot be bypassed");
    EXPECT_FALSE(outcome.session_missing);
    EXPECT_EQ(emulated_media_session(**socket, "tab"), "gone");
  });
}

}  // namespace
}  // namespace quv::browser::cdp
