// The trusted-session methods' answers that need no session started, and the
// resume store's single use and deadlines.

#include "driver/daemon/trusted.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "driver/daemon/connection.hpp"

namespace quv::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

pipe::DaemonResponse ask(DaemonState& state, ConnectionSlots& slots, std::string method, std::string_view args) {
  pipe::DaemonRequest request;
  request.method = std::move(method);
  if (!args.empty()) request.args = boost::json::parse(args);
  asio::io_context io;
  auto answer = asio::co_spawn(io, answer_trusted_request(request, state, slots), asio::use_future);
  io.run();
  auto got = answer.get();
  if (!got) throw std::runtime_error("not a trusted-session method");
  return std::move(*got);
}

sdk::AbiTrustedSessionOptions options(std::uint64_t idle_ttl_seconds) {
  sdk::AbiTrustedSessionOptions o;
  o.public_session = "lab";
  o.idle_ttl_seconds = idle_ttl_seconds;
  o.transport_session = "trusted-t";
  return o;
}

std::string outcome(const pipe::DaemonResponse& r) {
  if (r.ok) return "ok " + boost::json::serialize(r.result.value_or(nullptr));
  return std::to_string(r.exit_code.value_or(-1)) + " " + r.error.value_or("");
}

// Answered without starting anything: who may begin, what a bound or an
// unbound connection gets, and credentials that bind nothing.
TEST(TrustedSessions, AnswersThatStartNoSession) {
  DaemonState state;
  state.trusted_resume.park("resume-used", options(10), std::chrono::steady_clock::now());
  ASSERT_TRUE(state.trusted_resume.take("resume-used"));
  // Parked last: a later parking would sweep it.
  state.trusted_resume.park("resume-old", options(10), std::chrono::steady_clock::now() - 11s);

  struct Case {
    bool embedded, bound;
    const char* method;
    const char* args;
    std::string want;
  };
  const std::string not_host =
      "77 trusted service sessions require the original authenticated embedded host connection";
  const Case cases[] = {
      {false, false, "trusted_session_begin", R"({"public_session":"lab"})", not_host},
      {false, false, "trusted_session_resume", R"({"resume_credential":"resume-x"})", not_host},
      {false, false, "trusted_session_end", "", R"(ok {"closed":true})"},
      {false, false, "trusted_session_call", R"({})", "77 this accepted connection has no trusted session binding"},
      {true, true, "trusted_session_begin", R"({"public_session":"lab"})",
       "65 this accepted connection already owns a trusted session"},
      {true, true, "trusted_session_resume", R"({"resume_credential":"resume-x"})",
       "65 this accepted connection already owns a trusted session"},
      {true, false, "trusted_session_begin", "", "77 trusted_session_begin omitted options"},
      {true, false, "trusted_session_begin", "[1]", "77 invalid trusted session options: *"},
      {true, false, "trusted_session_resume", "", "65 trusted_session_resume omitted resume credential"},
      {true, false, "trusted_session_resume", R"({"resume_credential":""})",
       "65 trusted_session_resume omitted resume credential"},
      {true, false, "trusted_session_resume", R"({"resume_credential":7})",
       "65 trusted_session_resume omitted resume credential"},
      {true, false, "trusted_session_resume", R"({"resume_credential":"resume-none"})",
       "77 trusted session resume credential is unavailable or already used"},
      {true, false, "trusted_session_resume", R"({"resume_credential":"resume-used"})",
       "77 trusted session resume credential is unavailable or already used"},
      {true, false, "trusted_session_resume", R"({"resume_credential":"resume-old"})",
       "77 trusted session resume credential expired"},
      // Taken out by the refusal above: it does not come back.
      {true, false, "trusted_session_resume", R"({"resume_credential":"resume-old"})",
       "77 trusted session resume credential is unavailable or already used"},
  };
  for (const auto& c : cases) {
    ConnectionSlots slots;
    slots.embedded_host = c.embedded;
    std::shared_ptr<TrustedBinding> binding;
    if (c.bound) {
      binding = std::make_shared<TrustedBinding>();
      binding->resume_credential = "resume-first";
      slots.trusted = binding;
    }
    const std::string got = outcome(ask(state, slots, c.method, c.args));
    const std::string label = std::string(c.method) + " " + c.args;
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << label << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << label;
    }
    // A refusal leaves whatever the connection held.
    EXPECT_EQ(slots.trusted, binding) << label;
  }
}

TEST(TrustedSessions, AParkedBindingWaitsItsIdleLifetimeAtLeastOneSecond) {
  TrustedResumeStore store;
  const auto now = std::chrono::steady_clock::now();
  store.park("resume-a", options(10), now);
  store.park("resume-b", options(0), now);
  auto a = store.take("resume-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->deadline, now + 10s);
  EXPECT_EQ(a->options.transport_session, "trusted-t");
  EXPECT_FALSE(store.take("resume-a"));  // once only
  // A later parking sweeps what is past its deadline.
  store.park("resume-c", options(10), now + 1s);
  EXPECT_FALSE(store.take("resume-b"));
  auto c = store.take("resume-c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->deadline, now + 11s);
}

}  // namespace
}  // namespace quv::daemon
