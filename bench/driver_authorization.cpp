// The authorization work every tool call does before its tool runs (its
// risk profile, its protected classes, the reviewed-tool gate and the
// admission of its routine classes), for a click with typical arguments,
// against parsing those arguments from JSON text, in the same run (aim at
// most 1x). And a consent request's digest (the canonical document written
// and hashed) against SHA-256 of the already written bytes (aim at most 2x).

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdio>

#include "base/digest.hpp"
#include "bench_support.hpp"
#include "driver/authorization/admission.hpp"
#include "driver/authorization/classification.hpp"
#include "driver/authorization/consent_request.hpp"

namespace {

using namespace quv::authorization;

constexpr std::string_view kClick =
    R"({"pid":4242,"window_id":88,"x":640,"y":360,"button":"left","click_count":1,"delivery_mode":"background"})";

void click_authorization(benchmark::State& state) {
  const boost::json::value arguments = boost::json::parse(kClick);
  const boost::json::value scope = boost::json::object{{"kind", "window_input"}, {"pid", 4242}, {"window_id", 88}};
  AuthorizationContext context;
  std::size_t refused = 0;
  for (auto _ : state) {
    const CallRiskProfile profile = call_risk_profile("click", arguments);
    refused += profile.risk_class == RiskClass::unclassified;
    for (const auto* row : classify_protected_operation("click", arguments)) {
      // The pipeline settles the security-prompt class itself.
      if (row->id == "os_security_prompt") continue;
      auto admitted = admit_without_consent(row->id, scope, context);
      refused += !admitted || !*admitted;
    }
  }
  if (refused) state.SkipWithError("a routine class was refused");
}

void parse_arguments(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(kClick));
}

ProtectedConsentRequest typical_request() {
  const ConsentContext context = make_consent_context(nullptr);
  AuthorizationContext authorization;
  authorization.runtime_id = "0123456789abcdef0123456789abcdef";
  authorization.managed_policy_sha256 = std::string(64, 'a');
  boost::json::value resource = boost::json::parse(
      R"({"daemon_generation":"0123456789abcdef0123456789abcdef","kind":"computer_history","operation":"query",)"
      R"("permission_mode":"standard","public_session":"research","managed_policy_sha256":null,)"
      R"("user_policy_sha256":null})");
  return make_consent_request(context, authorization,
                              {"computer_history", RiskClass::r2, std::move(resource),
                               "Allow Quv to read the computer history's query in this session", "research"});
}

void request_digest(benchmark::State& state) {
  const ProtectedConsentRequest request = typical_request();
  for (auto _ : state) benchmark::DoNotOptimize(build_consent_request(request));
}

void written_sha256(benchmark::State& state) {
  const std::string written = canonical_consent_request(typical_request());
  for (auto _ : state) benchmark::DoNotOptimize(velmoran::digest::sha256_hex(written));
}

BENCHMARK(click_authorization)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(parse_arguments)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(request_digest)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(written_sha256)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (auto r = times.ratio("click_authorization", "parse_arguments")) {
    std::printf("%-52s %.2fx (aim <= 1x)\n", "click: authorization / parsing its arguments", *r);
  }
  if (auto r = times.ratio("request_digest", "written_sha256")) {
    std::printf("%-52s %.2fx (aim <= 2x)\n", "consent request: digest / SHA-256 of its bytes", *r);
  }
}
