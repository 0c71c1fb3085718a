// run_script on the real desktop: a script fills and confirms a zenity entry
// under Xvfb and openbox, each of its driver calls through the runtime's
// whole pipeline; zenity's own output is the independent witness.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "driver/desktop/testing/test_programs.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/runtime/direct_runtime.hpp"

namespace quv::runtime {
namespace {

using namespace std::chrono_literals;
using desktop::testing::X11Session;

TEST(ScriptDesktop, AScriptTypesIntoAZenityEntryAndConfirmsIt) {
  X11Session& session = X11Session::shared();
  DirectRuntimeOptions options;
  options.not_interactive_reason = [] { return std::optional<std::string>(); };
  options.desktop = desktop::x11::X11Desktop::connect(session.display());
  auto runtime = create_direct_runtime(std::move(options));
  ASSERT_TRUE(runtime) << runtime.error().message;
  auto entry = desktop::testing::start_program(
      session, {"zenity", "--entry", "--title", "Script entry", "--text", "Name"}, "Script entry", "Script entry");

  boost::json::object args{{"timeout_ms", 60000},
                           {"script",
                            "const app = await quv.getApp({pid: " + std::to_string(entry.pid) + "});\n"
                            "await app.waitFor({role: 'textfield', timeout_ms: 10000});\n"
                            "await app.typeText('from a script', {role: 'textfield'});\n"
                            "await app.click({role: 'button', name: 'OK'});\n"
                            "return quv.computer.target;"}};
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, engine::call_tool((*runtime)->engine(), "run_script", args, {}),
                                    boost::asio::use_future);
  io.run();
  auto result = done.get();
  ASSERT_TRUE(result);
  const std::string text = result->first_text() ? *result->first_text() : "";
  ASSERT_FALSE(result->error()) << text;
  EXPECT_EQ(result->structured->at("value"), "linux");
  EXPECT_EQ(result->structured->at("driver_calls"), 4) << text;
  // zenity prints what its entry held when OK is pressed.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return entry.said("from a script"); }, 20s))
      << desktop::testing::file_text(entry.output);
}

}  // namespace
}  // namespace quv::runtime
