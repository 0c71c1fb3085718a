// The framed protocol against the reply table: lengths, early ends, the
// envelope's checks and the worker's own errors.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "driver/perception/journal.hpp"
#include "driver/perception/protocol.hpp"

namespace quv::perception {
namespace {

namespace asio = boost::asio;
using velmoran::proc::Fd;

std::string frame(std::uint64_t n, std::string_view body) {
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(body);
}

std::string framed(std::string_view body) { return frame(body.size(), body); }

// Reads one reply from a pipe that already holds `bytes`, then its end.
ParseResult<std::string> read_reply(const std::string& bytes, std::uint64_t limit, std::string_view id = "r") {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd writer(ends[1]);
  std::string copy = bytes;
  EXPECT_EQ(::write(writer.get(), copy.data(), copy.size()), static_cast<ssize_t>(copy.size()));
  writer.reset();
  asio::io_context io;
  WorkerPipe pipe(io.get_executor(), Fd(ends[0]));
  std::optional<ParseResult<std::string>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto response = co_await read_worker_response(pipe, limit);
    if (!response) {
      out = std::unexpected(response.error());
      co_return;
    }
    auto checked = check_worker_response(*response, id);
    if (!checked) {
      out = std::unexpected(checked.error());
      co_return;
    }
    out = std::string(checked->type() == velmoran::json::Type::string ? checked->text() : "value");
  }, asio::detached);
  io.run();
  return *out;
}

TEST(WorkerFrames, RepliesAreCheckedInOrder) {
  const std::string ok = R"({"protocol":"quv-perception/1","request_id":"r","status":"ok","result":"done"})";
  struct Case {
    std::string name;
    std::string bytes;
    std::uint64_t limit;
    std::string message;  // empty: accepted
    std::optional<std::string> detail;
  };
  const std::uint64_t L = ok.size();
  const Case cases[] = {
      {"length 0", frame(0, ""), L, "perception worker returned an invalid frame length", "0"},
      {"length L", frame(L, ok), L, "", std::nullopt},
      {"length L+1", frame(L + 1, ok + " "), L, "perception worker returned an invalid frame length", std::to_string(L + 1)},
      {"eof in header", frame(L, ok).substr(0, 2), L, "perception worker exited before completing its response", "early eof"},
      {"eof in body", frame(L, ok).substr(0, 10), L, "perception worker exited before completing its response", "early eof"},
      {"trailing line feed", frame(L + 1, ok + "\n"), L + 1, "", std::nullopt},
      {"trailing x", frame(L + 1, ok + "x"), L + 1, "perception worker returned invalid JSON", std::nullopt},
      {"status OK", framed(R"({"protocol":"quv-perception/1","request_id":"r","status":"OK","result":"done"})"), 100,
       "perception worker returned an unknown status", "OK"},
      {"status twice", framed(R"({"protocol":"quv-perception/1","request_id":"r","status":"ok","status":"ok","result":1})"),
       100, "perception worker returned invalid JSON", "duplicate field `status`"},
      {"wrong protocol and id", framed(R"({"protocol":"quv-perception/2","request_id":"x","status":"ok","result":"d"})"),
       100, "perception worker returned an incompatible protocol version", "quv-perception/2"},
      {"no request id", framed(R"({"protocol":"quv-perception/1","status":"ok","result":"done"})"), 100,
       "perception worker response request_id did not match", std::nullopt},
      {"array form", framed(R"(["quv-perception/1","ok","r",null,"done"])"), 100, "", std::nullopt},
      {"worker timeout", framed(R"({"protocol":"quv-perception/1","request_id":"r","status":"error","error":{"code":"timeout","message":"slow"}})"),
       200, "slow", std::nullopt},
      {"too deep", framed(R"({"protocol":"quv-perception/1","request_id":"r","status":"ok","result":)" +
                                  std::string(70, '[') + std::string(70, ']') + "}"),
       300, "perception worker returned invalid JSON", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_reply(c.bytes, c.limit);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : error_text(got.error()));
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    if (c.detail || c.message != "perception worker returned invalid JSON") {
      EXPECT_EQ(got.error().detail, c.detail) << c.name;
    }
  }
}

TEST(WorkerFrames, WorkerErrorsMapToContractCodes) {
  auto timeout = map_worker_error({"timeout", "slow", std::nullopt});
  EXPECT_EQ(timeout.code, Code::inference_failed);
  EXPECT_TRUE(timeout.retryable);
  auto image = map_worker_error({"invalid_image", "bad", R"({"a":1,"b":2})"});
  EXPECT_EQ(image.code, Code::artifact_invalid);
  EXPECT_FALSE(image.retryable);
  EXPECT_EQ(image.detail, R"({"a":1,"b":2})");
  auto decoded = decode_worker_response(
      R"({"protocol":"quv-perception/1","status":"error","request_id":"r","error":{"message":"m","code":"c","details":{"z":1, "a":[true]}}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->error->details, R"({"a":[true],"z":1})");
}

TEST(WorkerFrames, ParseRequestCarriesTheImageInOneBuffer) {
  const unsigned char png[] = {0x89, 'P', 'N', 'G'};
  auto request = build_parse_request("parse-1", "cap", png, 2, 3);
  EXPECT_EQ(request.bytes.substr(4),
            R"({"method":"parse","params":{"capture_id":"cap","image":{"byte_length":4,"data_base64":"iVBORw==","height":3,"media_type":"image/png","width":2}},"protocol":"quv-perception/1","request_id":"parse-1"})");
}

TEST(ProfileJournal, ReplayRetiresEachState) {
  char pattern[] = "/tmp/quv-journal-test-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const auto journal = appcontainer_journal_path(dir / "quv-perception.runtime-acl.lock");
  const std::string name = fresh_profile_name();
  struct Removed final : ProfileStore {
    std::vector<std::string> names;
    ParseResult<void> create(const std::string&) override { return {}; }
    ParseResult<void> remove(const std::string& n) override {
      names.push_back(n);
      return {};
    }
  } profiles;
  // A writer that dies right after committing leaves a committed journal.
  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(write_appcontainer_journal(journal, name) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto again = write_appcontainer_journal(journal, name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the perception AppContainer recovery journal already exists");
  ASSERT_TRUE(replay_appcontainer_journal(journal, &profiles));
  EXPECT_EQ(profiles.names, std::vector<std::string>{name});
  EXPECT_FALSE(journal_state_exists(journal));
  EXPECT_FALSE(journal_state_exists(cleared_journal_path(journal)));

  struct Case {
    std::filesystem::path file;
    std::string content;
    std::string message;  // empty: replayed
  };
  const Case cases[] = {
      {pending_journal_path(journal), "x\n", ""},
      {cleared_journal_path(journal), name + "\n", ""},
      {journal, name + "\r\n", "the perception AppContainer recovery journal is malformed"},
      {journal, "\n", "the perception AppContainer recovery journal is malformed"},
      {journal, std::string(kLegacyProfilePrefix) + "." + std::string(32, 'A') + "\n", ""},
  };
  for (const auto& c : cases) {
    { std::ofstream(c.file) << c.content; }
    auto replayed = replay_appcontainer_journal(journal, &profiles);
    if (c.message.empty()) {
      EXPECT_TRUE(replayed) << c.file;
    } else {
      ASSERT_FALSE(replayed);
      EXPECT_EQ(replayed.error().message, c.message);
    }
    std::filesystem::remove(c.file);
  }
  std::filesystem::create_symlink("/etc/passwd", journal);
  auto link = replay_appcontainer_journal(journal, &profiles);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "the perception AppContainer recovery journal is not a regular file");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quv::perception
