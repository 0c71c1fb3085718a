#include "driver/sdk/executor.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/test_support.hpp"

namespace quv::sdk {
namespace {

using namespace std::chrono_literals;

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(AbiExecutor, ThreadsAreNamedAndTakeWork) {
  auto executor = abi_executor();
  ASSERT_TRUE(executor) << executor.error().message;
  EXPECT_EQ(abi_executor().value(), *executor);
  EXPECT_FALSE((*executor)->failure());
  // The two workers and the blocking thread that ran the start's task.
  EXPECT_GE(std::ranges::count(thread_names(), "quv-driver-abi"), 3);
  for (auto run_on : {(*executor)->io(), (*executor)->blocking()}) {
    std::promise<std::string> name;
    boost::asio::post(run_on, [&] {
      std::ifstream comm("/proc/thread-self/comm");
      std::string n;
      std::getline(comm, n);
      name.set_value(n);
    });
    EXPECT_EQ(name.get_future().get(), "quv-driver-abi");
  }
}

TEST(AbiExecutor, AStalledStartFailsForGood) {
  std::atomic<int> starts{0};
  auto hooks = std::make_shared<std::atomic<int>>(0);
  auto never = std::make_shared<std::promise<void>>();
  AbiExecutorSlot slot([&] {
    ++starts;
    return start_abi_executors(
        [hooks, stall = never->get_future().share()]() -> velmoran::Result<void> {
          if (++*hooks == 2) stall.wait_for(6s);  // the second worker does not report in time
          return {};
        },
        {1000ms});
  });
  const std::string want = "create Quv Driver ABI executor: start Quv Driver ABI async worker: timed out waiting on channel";
  for (int i = 0; i < 2; ++i) {
    auto got = slot.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 3);
    EXPECT_EQ(got.error().message, want);
  }
  EXPECT_EQ(starts.load(), 1);
}

TEST(AbiExecutor, ThreadFailuresAndThrowingStarts) {
  // A start that threw is tried again; one that failed is not.
  int starts = 0;
  AbiExecutorSlot retried([&]() -> velmoran::Result<std::unique_ptr<AbiExecutor>> {
    if (++starts == 1) throw std::runtime_error("no threads today");
    return start_abi_executors();
  });
  EXPECT_THROW((void)retried.get(), std::runtime_error);
  EXPECT_TRUE(retried.get());
  EXPECT_TRUE(retried.get());
  EXPECT_EQ(starts, 2);

  AbiExecutorSlot refused([] {
    return start_abi_executors([]() -> velmoran::Result<void> { return velmoran::fail("no pixels"); });
  });
  auto got = refused.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "create Quv Driver ABI executor: initialize Windows physical-pixel context for Quv Driver ABI threads: "
            "no pixels");
}

TEST(AbiExecutor, ConcurrentFirstCallersShareOneStart) {
  std::atomic<int> starts{0};
  AbiExecutorSlot slot([&] {
    ++starts;
    return start_abi_executors();
  });
  std::vector<std::future<AbiExecutor*>> got;
  for (int i = 0; i < 8; ++i) {
    got.push_back(std::async(std::launch::async, [&] { return slot.get().value_or(nullptr); }));
  }
  AbiExecutor* first = got.front().get();
  ASSERT_NE(first, nullptr);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].get(), first);
  EXPECT_EQ(starts.load(), 1);
}

TEST(AbiExecutor, NoProgramExportsTheEntryPoints) {
  for (const char* name : {"quv-driver", "quv-driver-full"}) {
    const std::string program = ::velmoran::test_support::binary_dir() + "/src/" + name;
    if (!std::filesystem::exists(program)) GTEST_SKIP() << name << " is not built";
    int status = 0;
    const std::string symbols = velmoran::test_support::run_with_input("nm -D " + program, "", status);
    EXPECT_EQ(status, 0) << name;
    EXPECT_EQ(symbols.find("quv_driver_"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quv::sdk
