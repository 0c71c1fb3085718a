#include "agent/agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "agent/session/session_test_support.hpp"
#include "base/log.hpp"
#include "service/storage/database.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::agent {
namespace {

using namespace session::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// The fixture's sessions made through the agent's own registry.
class AgentRegistryTest : public AgentTest {
 protected:
  std::shared_ptr<session::Session> load(std::string thread_id = "t1", std::vector<protocol::Entry> entries = {},
                                         std::optional<std::string> model = "m1") override {
    return agent_->create_session(
        {std::move(thread_id), (dir_.path() / "work").string(), std::move(entries), {}, std::move(model), {}});
  }
  std::shared_ptr<Agent> agent_ = Agent::new_agent(setup());
};

TEST_F(AgentRegistryTest, SessionsAreCreatedOnceFoundAndUnloaded) {
  auto first = load("t1");
  EXPECT_EQ(load("t1", {protocol::Entry{0, "x", std::nullopt, 1, protocol::Body::User{}}}), first);
  EXPECT_TRUE(first->lock_state()->context.empty());  // the second init was dropped
  EXPECT_EQ(agent_->find_session("t1"), first);
  EXPECT_EQ(agent_->find_session("t2"), nullptr);

  agent_->unload_session("t2");
  agent_->unload_session("t1");
  settle();
  EXPECT_EQ(agent_->find_session("t1"), nullptr);
  EXPECT_TRUE(first->closed());
  EXPECT_NE(load("t1"), first);  // loaded afresh
}

TEST_F(AgentRegistryTest, ASessionsToolsComeInTheirFixedOrderWithTheComputerLast) {
  host_->thread_tools_ = {std::make_shared<NamedTool>("velmoran"), std::make_shared<NamedTool>("extra")};
  std::vector<std::string> names;
  for (const auto& [name, tool] : load()->tools()) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("read", "bash", "edit", "write", "async_bash", "ask_user", "codemode", "velmoran",
                                 "extra", "computer"));
}

TEST_F(AgentRegistryTest, OnlySessionsThatAreNotBusyAndIdleLongEnoughAreUnloaded) {
  auto old = load("old");
  auto running = load("running");
  ASSERT_TRUE(prompt(running, "go"));
  auto taking = load("taking");
  taking->intakes().set(1);
  clock_->advance(1000s);
  auto fresh = load("fresh");
  clock_->advance(800s);

  EXPECT_THAT(agent_->unload_idle_sessions(1800s), ElementsAre("old"));
  EXPECT_THAT(agent_->unload_idle_sessions(1800s), IsEmpty());
  EXPECT_THAT(agent_->unload_idle_sessions(0s), ElementsAre("fresh"));
  EXPECT_NE(agent_->find_session("running"), nullptr);
  EXPECT_NE(agent_->find_session("taking"), nullptr);
  EXPECT_TRUE(old->closed());
  EXPECT_TRUE(fresh->closed());
  EXPECT_FALSE(running->closed());
}

// Each session starts agent.toml's MCP server, a child that does not end
// when its input closes: closing it waits half a second, then kills it.
TEST_F(AgentRegistryTest, StoppingAllSessionsWaitsForTheirServersToClose) {
  std::filesystem::create_directories(dir_.path() / "config");
  std::ofstream(dir_.path() / "config" / "agent.toml")
      << "[mcp.stubborn]\ncommand = \"sh\"\nargs = [\"-c\", \"trap '' TERM; exec sleep 30\"]\n";
  auto a = load("a");
  auto b = load("b");
  ASSERT_TRUE(prompt(b, "go"));
  bool done = false;
  asio::co_spawn(io_, agent_->shutdown_all_sessions(), [&](std::exception_ptr) { done = true; });
  settle();
  EXPECT_FALSE(done);
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(b->closed());
  EXPECT_EQ(agent_->find_session("a"), nullptr);

  // The run b was in notices the stop once it is past its wait for the
  // servers, which a stop does not cut short.
  const auto ends = [&] { return done && !b->lock_state()->run; };
  for (auto end = std::chrono::steady_clock::now() + 10s; !ends() && std::chrono::steady_clock::now() < end;) {
    clock_->advance(500ms);
    settle();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(done);
  EXPECT_FALSE(b->lock_state()->run);
}

TEST_F(AgentRegistryTest, AHostFaultOverOneOutputDoesNotStopTheNext) {
  auto session = load();
  log::Capture capture;
  host_->throw_on_next();
  session->emit_warning("lost to the fault");
  session->emit_warning("delivered");
  auto updates = host_->settle(*session);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(std::get<protocol::event::Warning>(std::get<protocol::Event>(updates[0])).message, "delivered");
  const auto messages = capture.messages();
  const auto said = std::ranges::find(messages, "the host panicked over what came of a session: host fault");
  ASSERT_NE(said, messages.end());
  EXPECT_EQ(capture.field_names()[static_cast<std::size_t>(said - messages.begin())],
            std::vector<std::string>{"thread"});
}

TEST(NewAgent, ClearsLeftOverScreens) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "screens" / "old");
  asio::io_context io;
  auto agent = Agent::new_agent({dir.path(), dir.path(), std::make_shared<RecordingHost>(),
                                 std::make_shared<ScriptedModels>(), io.get_executor(), io.get_executor(), nullptr});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "screens"));
}

// The host keeps every entry in a real service.db, as the service does, and
// a second agent loads the thread back from it.
class StoredLogTest : public AgentTest {
 protected:
  StoredLogTest() {
    auto opened = service::storage::open_store(dir_.path() / "service.db");
    EXPECT_TRUE(opened) << opened.error().full();
    store_.emplace(std::move(*opened));
    EXPECT_TRUE(service::storage::insert_thread(*store_, "t1", "p", "/w", std::nullopt, std::nullopt, 1));
    host_->set_store([this](const std::string& thread, const session::SessionUpdate& update) {
      if (const auto* entry = std::get_if<protocol::Entry>(&update)) {
        auto stored = service::storage::append_entry(*store_, thread, *entry, 5);
        EXPECT_TRUE(stored) << stored.error().full();
      }
    });
  }
  // One exchange: the user's message, a reply the test writes, the run's end.
  void exchange(const std::shared_ptr<session::Session>& s, std::string text,
                std::optional<std::string> edit = std::nullopt) {
    ASSERT_TRUE(prompt(s, text, protocol::PromptMode::prompt, {}, std::move(edit)));
    {
      auto state = s->lock_state();
      protocol::Assistant reply;
      reply.content = {protocol::Block::Text{"re: " + text, {}}};
      s->push_entry(state, std::move(reply));
    }
    runs_.end_runs();
    settle();
  }
  static std::vector<std::string> texts(const std::vector<protocol::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      std::visit(
          [&](const auto& body) {
            using B = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<B, protocol::Body::User> || std::is_same_v<B, protocol::Assistant>) {
              out.push_back(protocol::content_text(body.content));
            }
          },
          static_cast<const protocol::Body::variant&>(e.body));
    }
    return out;
  }
  std::optional<service::storage::Store> store_;
};

TEST_F(StoredLogTest, AnEditedThreadReloadsWithItsLastBranchOnly) {
  auto s = load("t1");
  exchange(s, "one");
  exchange(s, "two");
  std::string two = s->lock_state()->context.at(2).id;
  exchange(s, "deux", two);
  host_->settle(*s);

  auto stored = service::storage::load_entries(*store_, "t1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_THAT(texts(**stored), ElementsAre("one", "re: one", "two", "re: two", "deux", "re: deux"));

  asio::io_context io;
  auto reloaded = Agent::new_agent({dir_.path() / "config", dir_.path() / "data", std::make_shared<RecordingHost>(),
                                    models_, io.get_executor(), io.get_executor(), clock_});
  auto again = reloaded->create_session({"t1", "/w", **stored, {}, "m1", {}});
  auto context = again->lock_state()->context;
  EXPECT_THAT(texts(context), ElementsAre("one", "re: one", "deux", "re: deux"));
  auto ids = [](const std::vector<protocol::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(context), ids(s->lock_state()->context));
}

}  // namespace
}  // namespace velmoran::agent
