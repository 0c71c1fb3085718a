// A forge access token checked with its key already held, against jose's
// jwtVerify in Node on the same token and key in the same run. Prints the
// ratio; the aim is at least 2x jose's speed.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "auth/jwt.hpp"
#include "auth/jwt_test_support.hpp"
#include "bench_support.hpp"
#include "base/test_paths.hpp"

namespace {

using namespace velmoran;

constexpr std::int64_t kNow = 1'800'000'000;
const auth::TokenExpectations kExpected{"https://forge.example", "wss://host.example/ws", "app", "u1"};

const std::string& token() {
  static const std::string t = auth::testing::Signer::shared().sign(
      R"({"alg":"RS256","typ":"at+jwt","kid":"k1"})",
      R"({"iss":"https://forge.example","sub":"u1","aud":"wss://host.example/ws","client_id":"app",)"
      R"("preferred_username":"ada","exp":1800000600})");
  return t;
}

std::string key_set() { return R"({"keys":[)" + auth::testing::Signer::shared().jwk("k1") + "]}"; }

void ours_verify(benchmark::State& state) {
  auth::ForgeKeys keys([]() -> Result<std::string> { return key_set(); });
  if (!auth::verify_forge_token(keys, token(), kExpected, kNow)) state.SkipWithError("the token did not verify");
  for (auto _ : state) benchmark::DoNotOptimize(auth::verify_forge_token(keys, token(), kExpected, kNow));
}
BENCHMARK(ours_verify)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Microseconds per jwtVerify, timed by the Node script; none when Node or
// jose is missing.
std::optional<double> jose_verify_us() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velmoran-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "token") << token();
  std::ofstream(dir / "jwk.json") << auth::testing::Signer::shared().jwk("k1");
  const std::string src = ::velmoran::test_support::source_dir();
  const std::string cmd = "node " + src + "/bench/forge_verify_jose.mjs " + src + "/tests/peers " +
                          (dir / "token").string() + " " + (dir / "jwk.json").string();
  auto us = velmoran::bench::number_printed_by(cmd);
  fs::remove_all(dir);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  const double ours = times["ours_verify"];
  if (auto jose = jose_verify_us(); jose && ours > 0) {
    std::printf("%-40s ours %.1f us, jose %.1f us: %.2fx (aim >= 2x)\n", "RS256 at+jwt, key held: speed over jose",
                ours, *jose, *jose / ours);
  } else {
    std::printf("verify: jose did not run (node and tests/peers/node_modules are needed)\n");
  }
}
