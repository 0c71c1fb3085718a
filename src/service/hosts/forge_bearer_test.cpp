#include "service/hosts/forge_bearer.hpp"

#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "service/forge/forge_test_support.hpp"
#include "service/forge/record.hpp"
#include "service/hosts/host_list.hpp"

namespace velmoran::service::hosts {
namespace {

TEST(ForgeBearer, AForgeHostsRowCarriesATokenOfThisHostsSignIn) {
  // Has to come before anything reads the forge settings, or the constructor throws.
  auto& forge = forge::testing::TestForge::shared();
  test_support::TempDir dir;
  const HostTable table{{"peer", {"wss://peer.example/ws", ForgeAuth{}}}};
  auto rows_of = [&] {
    std::vector<protocol::HostInfo> out;
    test_support::run([&](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
      HostListOptions options{io.get_executor(), kTunnelWait, dir.path()};
      out = co_await host_rows(table, std::move(options));
    });
    return out;
  };
  // The folder is still empty, so there is no sign-in to get a token from.
  EXPECT_EQ(rows_of().at(0).error,
            "not signed in to the forge (Settings \xE2\x80\xBA Forge providers, or the `login` command)");

  ASSERT_TRUE(forge::save_forge_file({forge.base(), forge::testing::kClientId, "u-1", "ada", "", "rt-1"},
                                     forge::forge_file_path(dir.path())));
  const int before = forge.count("POST /api/oauth/token");
  auto first = rows_of().at(0);
  ASSERT_TRUE(first.bearer) << first.error.value_or("");
  // Two dots separate the three parts of a signed JWT.
  EXPECT_EQ(std::count(first.bearer->begin(), first.bearer->end(), '.'), 2);
  // Listing again must reuse the token: two listings, one token request.
  EXPECT_EQ(rows_of().at(0).bearer, first.bearer);
  EXPECT_EQ(forge.count("POST /api/oauth/token"), before + 1);
}

}  // namespace
}  // namespace velmoran::service::hosts
