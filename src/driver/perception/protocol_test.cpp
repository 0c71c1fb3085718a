// The framed protocol against the reply table: lengths, early ends, the
// envelope's checks and the worker's own errors.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "driver/perception/journal.hpp"
#include "driver/perception/protocol.hpp"
#include "base/test_paths.hpp"

namespace quv::perception {
namespace {

namespace asio = boost::asio;
using velmoran::proc::Fd;

// The frame table against a Node worker that answers one health request
// with the case's bytes.
TEST(WorkerFrames, RepliesAreCheckedInOrder) {
  // The limit goes both to the peer on its command line and to the driver's config, so the two
  // sides agree on where a frame becomes too long. With 400, the over-limit row expects the detail
  // 401.
  constexpr std::uint64_t L = 400;
  struct Case {
    std::string name;
    std::string message;  // empty: accepted
    std::optional<std::string> detail;
    // Turned off where the detail is the JSON reader's own text, so that the row pins the message
    // and the code but not that wording.
    bool check_detail = true;
    Code code = Code::invalid_frame;
  };
  // Each refused row expects the first check that fails: wrong_protocol_and_id must be reported as
  // a protocol error with the version found as its detail, not as a request_id mismatch. The names
  // are also arguments to the peer, so a row renamed here must be renamed there.
  const Case cases[] = {
      {"length_zero", "perception worker returned an invalid frame length", "0"},
      {"length_limit", ""},
      {"length_over_limit", "perception worker returned an invalid frame length", std::to_string(L + 1)},
      {"eof_in_header", "perception worker exited before completing its response", "early eof", true,
       Code::worker_crashed},
      {"eof_in_body", "perception worker exited before completing its response", "early eof", true,
       Code::worker_crashed},
      {"trailing_line_feed", ""},
      {"trailing_x", "perception worker returned invalid JSON", std::nullopt, false},
      {"status_upper", "perception worker returned an unknown status", "OK"},
      {"status_twice", "perception worker returned invalid JSON", "duplicate field `status`"},
      {"wrong_protocol_and_id", "perception worker returned an incompatible protocol version", "quv-perception/2",
       true, Code::incompatible_protocol},
      {"ready_as_text", "perception worker health response is incompatible", std::nullopt, true,
       Code::incompatible_protocol},
      {"empty_health", "perception worker health response is incompatible", std::nullopt, true,
       Code::incompatible_protocol},
      {"id_form", ""},
  };
  const std::string peer = ::velmoran::test_support::source_dir() + "/tests/peers/perception_frames.mjs";
  for (const auto& c : cases) {
    velmoran::proc::SpawnOptions options;
    options.pipe_input = true;
    options.pipe_output = true;
    // Every row gets a fresh worker, since the peer answers a single request and the leftovers of
    // a broken reply must not reach the next row.
    auto node = velmoran::proc::Child::spawn({"node", peer, c.name, std::to_string(L)}, options);
    ASSERT_TRUE(node) << node.error().full();
    asio::io_context io;
    // The pipes are named from the driver's side: requests feeds the child's input and responses
    // drains its output.
    WorkerPipe requests(io.get_executor(), node->take_input());
    WorkerPipe responses(io.get_executor(), node->take_output());
    PerceptionWorkerLaunch config;
    config.frame_limit = L;
    std::optional<ParseResult<WorkerValue>> got;
    // The lambda is passed uncalled so that co_spawn keeps it, and with it the captured
    // references, alive while the coroutine runs. Nothing happens until io.run(), which returns
    // once no work is left, so the locals outlive the exchange.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      got.emplace(co_await exchange_health_request(requests, responses, config));
    }, asio::detached);
    io.run();
    // There are two layers here: the optional says whether the exchange came to its end, and the
    // result inside it says whether the reply was accepted.
    ASSERT_TRUE(got) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(*got) << c.name << ": " << (*got ? "" : error_text(got->error()));
      continue;
    }
    // This must stop the test, because reading error() of a result that holds a value is
    // undefined.
    ASSERT_FALSE(*got) << c.name;
    EXPECT_EQ(got->error().message, c.message) << c.name;
    if (c.check_detail) {
      EXPECT_EQ(got->error().detail, c.detail) << c.name;
    }
    EXPECT_EQ(got->error().code, c.code) << c.name;
    // Among the refused rows only the two early ends may be retried. Bad lengths, JSON, statuses
    // and protocol versions are expected to be final.
    EXPECT_EQ(got->error().retryable, c.message.starts_with("perception worker exited")) << c.name;
  }
}

// Puts one request pipe through two failures in order: a health request after the worker's end is
// gone, then a parse request after the driver has closed its own end. The messages must tell the
// two apart.
TEST(WorkerFrames, ClosedPipesFailTheExchange) {
  asio::io_context io;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]);
  WorkerPipe requests(io.get_executor(), Fd(ends[1]));
  // Reading /dev/null gives the end of the stream at once, so an exchange that went on to wait for
  // a reply would not hang the test.
  WorkerPipe responses(io.get_executor(), Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  reader.reset();  // the worker is gone
  PerceptionWorkerLaunch config;
  std::optional<ParseResult<WorkerValue>> health, parse;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    health.emplace(co_await exchange_health_request(requests, responses, config));
    // Without this the parse request would meet the same missing reader as the health request, and
    // the check for an already closed pipe would go untested.
    requests.close();
    const unsigned char png[] = {1};
    parse.emplace(co_await exchange_parse_request(requests, responses, config, "c", png, 1, 1));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(health && !*health);
  EXPECT_EQ(health->error().message, "perception worker IPC failed");
  EXPECT_TRUE(health->error().retryable);
  ASSERT_TRUE(parse && !*parse);
  EXPECT_EQ(parse->error().message, "the perception worker request pipe was already closed");
}

// Runs reply bodies through decoding and the envelope check alone, without a pipe or a worker, and
// always against the request id r.
TEST(WorkerFrames, EnvelopeFormsAndLimits) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // empty: accepted
    // Left out, it means that the error must carry no detail. Rows that expect invalid JSON are
    // the exception, as their detail is not compared.
    std::optional<std::string> detail;
  };
  // Nesting is bounded only by the reader's own depth.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Left open after the result member, so a row adds the value and the closing brace. The object
  // counts as one more level: 100 bracket pairs make a document 101 levels deep, which is
  // accepted, and 200 make one of 201, which is not.
  const std::string envelope = R"({"protocol":"quv-perception/1","request_id":"r","status":"ok","result":)";
  // In the array form the values stand in the order protocol, status, request_id, error, result,
  // so null is the error and done is the result. With status ok, an error beside the result does
  // not matter, nor does an unknown member, but a null result counts as omitted.
  const Case cases[] = {
      {"array form", R"(["quv-perception/1","ok","r",null,"done"])", ""},
      {"no request id", R"({"protocol":"quv-perception/1","status":"ok","result":1})",
       "perception worker response request_id did not match"},
      {"another request's id", R"({"protocol":"quv-perception/1","request_id":"q","status":"ok","result":1})",
       "perception worker response request_id did not match", "q"},
      {"status in title case", R"({"protocol":"quv-perception/1","request_id":"r","status":"Error"})",
       "perception worker returned an unknown status", "Error"},
      {"details null", R"({"protocol":"quv-perception/1","request_id":"r","status":"error","error":{"code":"invalid_request","message":"no","details":null}})",
       "no"},
      {"ok without result", R"({"protocol":"quv-perception/1","request_id":"r","status":"ok","result":null})",
       "perception worker success omitted its result"},
      {"error without payload", R"({"protocol":"quv-perception/1","request_id":"r","status":"error","error":null})",
       "perception worker error omitted its payload"},
      {"ok with an error too", R"({"protocol":"quv-perception/1","request_id":"r","status":"ok","result":1,"error":{"code":"x","message":"y"},"extra":2})", ""},
      {"worker timeout", R"({"protocol":"quv-perception/1","request_id":"r","status":"error","error":{"code":"timeout","message":"slow"}})",
       "slow"},
      {"deep", envelope + nested(100) + "}", ""},
      {"past the reader's depth", envelope + nested(200) + "}", "perception worker returned invalid JSON"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_worker_response(c.body);
    // decoded has to stay a named variable, because the checked view points into its document. A
    // decoding error is carried over into the view's result type, so one set of expectations
    // serves both steps.
    auto checked = decoded ? check_worker_response(*decoded, "r") : ParseResult<velmoran::json::View>(std::unexpect, decoded.error());
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : error_text(checked.error()));
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.message) << c.name;
      if (c.message != "perception worker returned invalid JSON") {
        EXPECT_EQ(checked.error().detail, c.detail) << c.name;
      }
    }
  }
}

// A worker's timeout becomes a retryable inference failure, while a bad image is final, since
// sending the same image again would not change it. The details text is handed on unchanged as the
// error's detail.
TEST(WorkerFrames, WorkerErrorsMapToContractCodes) {
  auto timeout = map_worker_error({"timeout", "slow", std::nullopt});
  EXPECT_EQ(timeout.code, Code::inference_failed);
  EXPECT_TRUE(timeout.retryable);
  auto image = map_worker_error({"invalid_image", "bad", R"({"a":1,"b":2})"});
  EXPECT_EQ(image.code, Code::artifact_invalid);
  EXPECT_FALSE(image.retryable);
  EXPECT_EQ(image.detail, R"({"a":1,"b":2})");
  // Decoding is what makes details compact and sorted: z comes before a here, with a space between
  // them, and the expected text has a first and no space. The error's own members are out of order
  // too, which must not matter in the object form.
  auto decoded = decode_worker_response(
      R"({"protocol":"quv-perception/1","status":"error","request_id":"r","error":{"message":"m","code":"c","details":{"z":1, "a":[true]}}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->error->details, R"({"a":[true],"z":1})");
}

// A request one byte past the limit leaves the pipe untouched; at the
// limit it goes out whole.
TEST(WorkerFrames, ARequestOverTheLimitWritesNothing) {
  asio::io_context io;
  int ends[2];
  // The write end stays open during the read below, so a blocking read would wait forever if the
  // accepted frame were missing. Non-blocking, it returns an error and the test fails instead.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  Fd reader(ends[0]);
  WorkerPipe requests(io.get_executor(), Fd(ends[1]));
  // The limit counts the JSON body alone, so the four header bytes are taken off. Both writes
  // build the same request, which makes n exact for each.
  const std::uint64_t n = build_health_request("health-1").bytes.size() - 4;
  std::optional<ParseResult<void>> over, at;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The refused frame goes first, so any bytes it let through would stand ahead of the good
    // frame and spoil the count.
    over.emplace(co_await write_worker_frame(requests, build_health_request("health-1"), n - 1));
    at.emplace(co_await write_worker_frame(requests, build_health_request("health-1"), n));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(over && !*over);
  EXPECT_EQ(over->error().message, "perception request exceeds the framed IPC limit");
  // The detail gives the size of the body, n, and not the limit of n - 1 that it broke.
  EXPECT_EQ(over->error().detail, std::to_string(n));
  EXPECT_EQ(over->error().code, Code::resource_limit_exceeded);
  EXPECT_FALSE(over->error().retryable);
  ASSERT_TRUE(at && *at);
  // This is four bytes more than the good frame needs, so even a stray header from the refused
  // request would show up in the count instead of staying unread in the pipe.
  std::string got(n + 8, '\0');
  const auto read = ::read(reader.get(), got.data(), got.size());
  ASSERT_EQ(read, static_cast<ssize_t>(n + 4)) << "only the frame at the limit";
  // The header is left out of the comparison, because a frame that was only built still has zeros
  // there.
  EXPECT_EQ(got.substr(4, n), build_health_request("health-1").bytes.substr(4));
}

TEST(WorkerFrames, TheIdentityMustBeTheVerifiedOneExactly) {
  const ExpectedIdentity expected{"quv.perception", "1.2.3"};
  struct Case {
    std::string result;
    bool with_identity;
    bool passes;
  };
  // The version must match as a string: another version, a missing one, a number or an array in
  // place of the object all fail, and so does a result without an identity. With no expected
  // identity nothing is compared, so the last row passes.
  const Case cases[] = {
      {R"({"identity":{"extension":{"id":"quv.perception","version":"1.2.3"}}})", true, true},
      {R"({"identity":{"extension":{"id":"quv.perception","version":"1.2.4"}}})", true, false},
      {R"({"identity":{"extension":{"id":"quv.perception"}}})", true, false},
      {R"({"identity":{"extension":["quv.perception","1.2.3"]}})", true, false},
      {R"({"identity":{"extension":{"id":"quv.perception","version":123}}})", true, false},
      {R"({"ready":true})", true, false},
      {R"("quv.perception")", true, false},
      {R"({"ready":true})", false, true},
  };
  for (const auto& c : cases) {
    auto doc = velmoran::json::Document::parse(c.result);
    ASSERT_TRUE(doc) << c.result;
    const auto checked =
        check_worker_identity_binding(doc->root(), c.with_identity ? std::optional(expected) : std::nullopt);
    EXPECT_EQ(checked.has_value(), c.passes) << c.result;
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                "perception worker identity did not match the verified signed extension manifest");
      EXPECT_EQ(checked.error().code, Code::artifact_invalid);
    }
  }
}

// Pins the body byte for byte, with members sorted at each level and no spaces. The first three
// image bytes encode as iVBO and the last as Rw==, so byte_length is 4, the size of the image and
// not of its text.
TEST(WorkerFrames, ParseRequestCarriesTheImageInOneBuffer) {
  const unsigned char png[] = {0x89, 'P', 'N', 'G'};
  auto request = build_parse_request("parse-1", "cap", png, 2, 3);
  EXPECT_EQ(request.bytes.substr(4),
            R"({"method":"parse","params":{"capture_id":"cap","image":{"byte_length":4,"data_base64":"iVBORw==","height":3,"media_type":"image/png","width":2}},"protocol":"quv-perception/1","request_id":"parse-1"})");
}

// Takes one journal path through its states in a temporary folder. The steps share the path and
// the store, so a step that leaves a file behind changes what the next one sees.
TEST(ProfileJournal, ReplayRetiresEachState) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/quv-journal-test-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const auto journal = appcontainer_journal_path(dir / "quv-perception.runtime-acl.lock");
  const std::string name = fresh_profile_name();
  // Keeps the names it is asked to remove and touches no real profile, so the test can tell
  // exactly what a replay would have deleted.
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
  // The child leaves through _exit, so that the exit handlers and buffered output it inherited
  // from the test runner do not run twice.
  if (child == 0) {
    ::_exit(write_appcontainer_journal(journal, name) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // A committed journal blocks the next one. Overwriting it would lose the name of a profile that
  // still has to be removed.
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
  // A pending file is replayed even though x is no profile name, while a committed one must hold a
  // valid name ended by a plain line feed. The legacy prefix with uppercase digits still counts as
  // valid here.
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
    // Clears the path for the next row whether or not the replay did, as remove does not fail on a
    // missing file. Two files left together would be refused for a different reason.
    std::filesystem::remove(c.file);
  }
  // A write the system refuses fails with its own error and leaves no
  // pending file; the limit lives in a child of its own.
  pid_t writer = ::fork();
  // With SIGXFSZ ignored, a write beyond the zero size limit returns EFBIG instead of killing the
  // process. The child sums up its checks in the exit status, since a test failure recorded in it
  // would not reach the parent.
  if (writer == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto refused = write_appcontainer_journal(journal, name);
    const bool as_told = !refused && refused.error().message ==
                                         "failed to persist the perception AppContainer recovery journal" &&
                         refused.error().detail == "os error " + std::to_string(EFBIG) &&
                         !journal_state_exists(pending_journal_path(journal)) && !journal_state_exists(journal);
    ::_exit(as_told ? 0 : 1);
  }
  ::waitpid(writer, &status, 0);
  // WIFEXITED comes first, because the exit status means nothing for a child that was ended by a
  // signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The link's target is a regular file, so this refusal can only come from looking at the link
  // itself and not at what it points to.
  std::filesystem::create_symlink("/etc/passwd", journal);
  auto link = replay_appcontainer_journal(journal, &profiles);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "the perception AppContainer recovery journal is not a regular file");
  std::filesystem::remove(journal);

  // Only the first 256 bytes count: a name followed by more lines is no
  // journal, and nothing is deleted for it.
  profiles.names.clear();
  { std::ofstream(journal) << name << "\n" << std::string(300, 'x') << "\n"; }
  auto long_one = replay_appcontainer_journal(journal, &profiles);
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error().message, "the perception AppContainer recovery journal is malformed");
  EXPECT_TRUE(profiles.names.empty());
  // Two states at once are left alone for a person to look at.
  { std::ofstream(cleared_journal_path(journal)) << name << "\n"; }
  // The overlong journal from the step before is still in place, so the cleared file added above
  // makes two states.
  auto both = replay_appcontainer_journal(journal, &profiles);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "multiple perception AppContainer recovery journal states exist");
  EXPECT_TRUE(journal_state_exists(journal) && journal_state_exists(cleared_journal_path(journal)));
  std::filesystem::remove(journal);
  std::filesystem::remove(cleared_journal_path(journal));
  // A folder in the journal's place does not open, and stays.
  std::filesystem::create_directory(journal);
  auto folder = replay_appcontainer_journal(journal, &profiles);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "failed to open the perception AppContainer recovery journal");
  EXPECT_TRUE(std::filesystem::is_directory(journal));
  // The list was last emptied before the overlong journal, so this covers all three refusals since
  // then.
  EXPECT_TRUE(profiles.names.empty());
  std::filesystem::remove_all(dir);
}

TEST(ProfileJournal, ProfileNamesAreCheckedByTheirLengthFirst) {
  const std::string hex(32, 'a');
  const std::string limit = "the perception AppContainer profile name exceeds the Windows limit";
  const std::string malformed = "the perception AppContainer recovery journal is malformed";
  struct Case {
    std::string name;
    std::string message;  // empty: accepted
  };
  // Length is counted in UTF-16 units, and 64 are allowed. 62 letters and two euro signs take 68
  // bytes but only 64 units, so that name gets past the length and fails on its form. A legacy
  // name is too long for this check, although a journal may still hold one.
  const Case cases[] = {
      {std::string(kProfilePrefix) + "." + hex, ""},
      {std::string(kProfilePrefix) + "." + std::string(32, 'F'), ""},
      {std::string(kProfilePrefix) + "." + hex.substr(1), malformed},
      {std::string(kProfilePrefix) + "." + hex.substr(1) + "g", malformed},
      {std::string(kProfilePrefix) + "-" + hex, malformed},
      {std::string(65, 'a'), limit},
      // 63 units and one character outside the basic plane: 65 units.
      {std::string(63, 'a') + "\xF0\x9F\x98\x80", limit},
      {std::string(62, 'a') + "\xE2\x82\xAC\xE2\x82\xAC", malformed},
      {std::string(kLegacyProfilePrefix) + "." + hex, limit},
  };
  for (const auto& c : cases) {
    auto checked = validate_profile_name(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.message) << c.name;
    }
  }
  // Legacy names have a test of their own, since validate_profile_name refuses them for their
  // length.
  EXPECT_TRUE(is_legacy_profile_name(std::string(kLegacyProfilePrefix) + "." + std::string(32, 'B')));
  EXPECT_FALSE(is_legacy_profile_name(std::string(kProfilePrefix) + "." + hex));
}

}  // namespace
}  // namespace quv::perception
