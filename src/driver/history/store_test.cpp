/*
 * Exercises the history store against a real temporary folder, with secrets held in memory and a
 * clock that moves when a test advances it. A fixture opens stores over one root, one set of
 * secrets and one clock, so opening a second store acts as a restart of the daemon. Events go from
 * the recording calls through the writer thread into sealed chunk files, and tests read them back
 * through the store, the control operations, the tools or the chunk reader. Recording does not
 * wait for the disk, so a test must flush, disable or poll before it looks at files. A read that
 * returns events leaves an access event itself, so the order of reads decides the sequence numbers
 * later checks expect.
 */
#include "driver/history/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>

#include "base/json_tree.hpp"
#include "driver/authorization/manifest_test_support.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "base/platform.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "driver/contract/history_content.hpp"
#include "driver/history/control.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/history/root.hpp"
#include "driver/history/tools.hpp"

namespace quv::history {
namespace {

using boost::json::object;
using boost::json::value;
using velmoran::test_support::ManualClock;
using velmoran::test_support::TempDir;

// Member order matters here: root is computed from dir, so dir has to be declared first. The
// secrets and the clock are shared pointers handed to each store opened, so a key made by one
// store is found by the next, and a test can lock the secrets or move the time while a store runs.
struct Fixture {
  TempDir dir{"quv-history-XXXXXX"};
  stdfs::path root = dir.path() / "computer-history";
  std::shared_ptr<testing::MemorySecrets> secrets = std::make_shared<testing::MemorySecrets>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // Each call builds a new store on the same root and secrets and reads state.json afresh. Two
  // stores may exist together as long as just one needs the writer lock; a store whose history is
  // off starts no writer. An empty resolver is the default for tests that do not look at
  // application names.
  std::shared_ptr<HistoryStore> open(std::uint64_t quota = kDefaultQuota, ApplicationIdentityResolver resolver = {}) {
    auto o = testing::store_options(root, secrets, clock);
    o.quota_bytes = quota;
    o.resolver = std::move(resolver);
    return HistoryStore::open(std::move(o));
  }
  // A listing that fails counts as 0, the same as an empty folder. A check for 0 therefore says
  // that no chunk could be listed, while a check for 1 or more also proves the listing worked.
  [[nodiscard]] std::size_t chunk_count() const {
    auto files = list_chunk_files(root);
    return files ? files->size() : 0;
  }
  // One session's start and end in one chunk, the store closed after.
  void write_one_session() {
    // Leaves four events behind: the enable, the session's start, its end and the disable. The
    // disable waits for its own event to reach the disk and ends the writer, so the file is
    // complete and the lock free on return. The ASSERT macros return from this helper alone, which
    // is why it is void; a failure in here is recorded but the calling test carries on.
    auto store = open();
    ASSERT_TRUE(store->history_enable());
    store->record_session_event("s", true);
    store->record_session_event("s", false);
    ASSERT_TRUE(store->history_disable());
  }
};

// Cuts the common prefix by its length of 19 characters without comparing it, so
// "quv-driver.history.control.v0" becomes "control.v0". A type shorter than the prefix would make
// substr throw std::out_of_range.
std::vector<std::string> types_of(const std::vector<HistoryEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type.substr(std::string("quv-driver.history.").size()));
  return out;
}

TEST(HistoryEvent, TextReadsBackToTheSameBytesAndValidationHoldsItsLimits) {
  Fixture f;
  auto store = f.open();
  // Built on a store that was never enabled: making an event needs no writer and puts nothing on
  // disk. The payload is a completed action, so the cases below can reach its evidence list with
  // std::get.
  HistoryEvent e = store->new_history_event(event_type::action_completed, "action/" + std::string(32, 'a'),
                                            std::string(32, 'b'), std::string(32, 'a'), "input.pointer.click",
                                            ActionCompletedPayload{"partial", "global_input", "background", 2,
                                                                   {"window_change"}, "activate_target"});
  e.data.application = ApplicationIdentity{std::nullopt, "Files"};
  const std::string text = history_event_json(e);
  EXPECT_TRUE(text.starts_with(R"({"specversion":"1.0","id":")"));
  EXPECT_NE(text.find(R"("payload":{"kind":"action_completed","effect":"partial")"), std::string::npos);
  auto back = read_history_event(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(history_event_json(*back), text);
  EXPECT_TRUE(validate_history_event(e));

  struct Case {
    const char* what;
    void (*change)(HistoryEvent&);
    bool valid;
  };
  // Each case changes a copy of one valid event, so a refusal can come from that change alone. The
  // pairs fix the edges: a capability takes 1 to 128 bytes, a subject 0 to 160, a display name up
  // to 120 and the evidence list up to 16 kinds. The last case puts several members at their
  // limits together, which shows that the limits do not add up to a smaller total.
  const Case cases[] = {
      {"capability of 128 bytes", [](HistoryEvent& x) { x.data.capability = std::string(128, 'c'); }, true},
      {"capability of 129 bytes", [](HistoryEvent& x) { x.data.capability = std::string(129, 'c'); }, false},
      {"empty capability", [](HistoryEvent& x) { x.data.capability = ""; }, false},
      {"capability with a line feed", [](HistoryEvent& x) { x.data.capability = "a\nb"; }, false},
      {"subject of 161 bytes", [](HistoryEvent& x) { x.subject = std::string(161, 's'); }, false},
      {"empty subject", [](HistoryEvent& x) { x.subject.clear(); }, true},
      {"id with a g", [](HistoryEvent& x) { x.id[0] = 'g'; }, false},
      {"uppercase id", [](HistoryEvent& x) { x.id = std::string(32, 'A'); }, true},
      {"sequence 0", [](HistoryEvent& x) { x.data.sequence = 0; }, false},
      {"time of 300 bytes", [](HistoryEvent& x) { x.time = std::string(300, '1'); }, false},
      {"display name of 121 bytes",
       [](HistoryEvent& x) { x.data.application = ApplicationIdentity{std::nullopt, std::string(121, 'd')}; }, false},
      {"17 evidence kinds",
       [](HistoryEvent& x) {
         std::get<ActionCompletedPayload>(x.data.payload).evidence_kinds.assign(17, "window_change");
       },
       false},
      {"phase under the wrong type", [](HistoryEvent& x) { x.type = std::string(event_type::session_ended); }, false},
      {"every member at its limit",
       [](HistoryEvent& x) {
         x.subject = std::string(160, 's');
         x.data.capability = std::string(128, 'c');
         x.data.application = ApplicationIdentity{std::string(160, 'b'), std::string(120, 'd')};
         std::get<ActionCompletedPayload>(x.data.payload).evidence_kinds.assign(16, "window_change");
       },
       true},
  };
  for (const auto& c : cases) {
    HistoryEvent x = e;
    c.change(x);
    EXPECT_EQ(validate_history_event(x).has_value(), c.valid) << c.what;
    // What validation lets through never trips the shared content rule.
    if (c.valid) {
      EXPECT_FALSE(contract::history_content_found(history_event_value(x))) << c.what;
    }
  }
  // The reader is strict about members.
  EXPECT_FALSE(read_history_event(text.substr(0, text.size() - 1) + R"(,"extra":1})"));
  // The member is cut together with its trailing comma, so what remains is still well-formed JSON.
  // The refusal then comes from the missing member and not from a syntax error.
  std::string no_kind = text;
  no_kind.erase(no_kind.find(R"("kind":"action_completed",)"), std::string(R"("kind":"action_completed",)").size());
  EXPECT_FALSE(read_history_event(no_kind));
}

TEST(HistoryTime, FormatsTicksAndParsesTheReadFiltersForms) {
  EXPECT_EQ(format_history_time(0), "1970-01-01T00:00:00Z");
  // A tick is 100 nanoseconds: 17,000,000,001,234,500 ticks are 1,700,000,000.12345 seconds after
  // 1970. The fraction is written without its trailing zeros, and the whole-second case above has
  // no fraction at all.
  EXPECT_EQ(format_history_time(17'000'000'001'234'500), "2023-11-14T22:13:20.12345Z");
  const auto utc = parse_history_time("2026-12-27T10:00:00Z");
  ASSERT_TRUE(utc);
  // An offset is applied before comparing: 11:00 at +01:00 is 10:00 UTC. A space is accepted in
  // place of the T between date and time.
  EXPECT_EQ(parse_history_time("2026-12-27 11:00:00+01:00"), utc);
  EXPECT_FALSE(parse_history_time("2026-02-30T10:00:00Z"));
  EXPECT_FALSE(parse_history_time("2026-12-27T10:60:00Z"));
  // Second 60 is accepted as a leap second when the time is 23:59 in UTC. The next line has the
  // same clock reading at +01:00, which is 22:59:60 in UTC, so it is refused: the test has to be
  // made after the offset is applied.
  EXPECT_TRUE(parse_history_time("2016-12-31T23:59:60Z"));
  EXPECT_FALSE(parse_history_time("2016-12-31T23:59:60+01:00"));
}

TEST(HistoryRoot, RefusesWhatItDidNotMake) {
  struct Case {
    const char* what;
    void (*plant)(const stdfs::path& root);
    bool accepted;
  };
  // In the marker case the right text is 20 bytes including its line feed, and one more line feed
  // makes 21, so the marker is compared whole and not by its beginning. In the last case the root
  // folder itself is real and empty, which alone would be adopted; only the link above it can
  // cause the refusal.
  const Case cases[] = {
      {"an empty root is adopted", [](const stdfs::path& r) { stdfs::create_directories(r); }, true},
      {"a stray file without the marker",
       [](const stdfs::path& r) {
         stdfs::create_directories(r);
         std::ofstream(r / "x.txt") << "x";
       },
       false},
      {"a marker of 21 bytes",
       [](const stdfs::path& r) {
         stdfs::create_directories(r);
         std::ofstream(r / ".quv-history-root-v1") << "quv-history-root-v1\n\n";
       },
       false},
      {"a symlinked ancestor",
       [](const stdfs::path& r) {
         const stdfs::path top = r.parent_path().parent_path();
         stdfs::create_directories(top / "real" / "inner");
         stdfs::create_directory_symlink(top / "real", top / "link");
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir("quv-history-root-XXXXXX");
    // The root is chosen by looking for the word "symlinked" in the case's name. Renaming that
    // case, or using the word in another one, changes which folder is tested. The chosen path goes
    // through dir/link, and the plant function climbs two levels from it to get back to dir.
    const stdfs::path root = std::string(c.what).find("symlinked") != std::string::npos
                                 ? dir.path() / "link" / "inner"
                                 : dir.path() / "computer-history";
    c.plant(root);
    EXPECT_EQ(history_root_marker(root).has_value(), c.accepted) << c.what;
  }

  // A marked root with one more entry: a file, or a folder for a name that
  // ends in a slash.
  const std::pair<std::string_view, bool> marked[] = {{"chunks/x.cborseq", true}, {"chunks/x.txt", false},
                                                      {"chunks/.cborseq", false}, {"chunks/old.cborseq/", false},
                                                      {"backup/", false}};
  for (const auto& [entry, accepted] : marked) {
    TempDir dir("quv-history-root-XXXXXX");
    const stdfs::path root = dir.path() / "computer-history";
    // Trailing slashes are cut for the path and then decide what is made: "chunks/old.cborseq/"
    // becomes a folder named old.cborseq, while "chunks/x.txt" becomes a file inside chunks. The
    // marker written afterwards is right in each case, so the one extra entry alone decides
    // whether the root is accepted.
    const stdfs::path path = root / std::string(entry.substr(0, entry.find_last_not_of('/') + 1));
    stdfs::create_directories(entry.ends_with('/') ? path : path.parent_path());
    if (!entry.ends_with('/')) std::ofstream(path) << "x";
    std::ofstream(root / ".quv-history-root-v1") << "quv-history-root-v1\n";
    EXPECT_EQ(history_root_marker(root).has_value(), accepted) << entry;
  }
}

// Both attempts come from this one process. A lock owned by the process as a whole, such as a
// POSIX fcntl record lock, would grant the second request too, so this holds the implementation to
// a lock that conflicts with itself. Two stores in one daemon or test depend on that.
TEST(HistoryRoot, TheWriterLockIsExclusiveWithinOneProcess) {
  Fixture f;
  auto first = acquire_writer_lock(f.root);
  ASSERT_TRUE(first);
  auto second = acquire_writer_lock(f.root);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), HealthCategory::writer_stopped);
  // Resets the lock inside the result, which gives it up without ending the result's own life. The
  // next acquire succeeds at once, so nothing left on disk keeps the root locked after release.
  first->reset();
  EXPECT_TRUE(acquire_writer_lock(f.root));
}

TEST(HistoryRoot, AdmissionIsTrueOnlyFromItsOwnSmallFile) {
  Fixture f;
  // The root has to be made and marked first, because the lines below write straight into it with
  // ofstream, which does not create folders.
  ASSERT_TRUE(history_root_marker(f.root));
  EXPECT_FALSE(history_admission(f.root)) << "no file";
  // A temporary left by a crash does not stand in the way of the next write.
  std::ofstream(f.root / "admission.json.tmp") << "partial";
  ASSERT_TRUE(write_history_admission(f.root, true));
  const std::string admitted = R"({"history_preview_admitted":true})";
  {
    std::ifstream in(f.root / "admission.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), admitted);
  }
  EXPECT_FALSE(stdfs::exists(f.root / "admission.json.tmp"));
  EXPECT_TRUE(history_admission(f.root));
  ASSERT_TRUE(write_history_admission(f.root, false));
  EXPECT_FALSE(history_admission(f.root));
  // The member must be the JSON value true: the text "true" does not count, nor does an array,
  // while an extra member is tolerated, unlike in state.json. The last two cases pad the same
  // valid text with spaces to 1024 and 1025 bytes, so the size limit alone separates them.
  const std::pair<std::string, bool> cases[] = {
      {admitted, true},
      {R"({"history_preview_admitted":true,"note":"x"})", true},
      {R"({"history_preview_admitted":"true"})", false},
      {"[true]", false},
      {"{}", false},
      {"{", false},
      {admitted + std::string(1024 - admitted.size(), ' '), true},
      {admitted + std::string(1025 - admitted.size(), ' '), false},
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(f.root / "admission.json", std::ios::trunc) << text;
    EXPECT_EQ(history_admission(f.root), expected) << text.size() << " bytes: " << text.substr(0, 60);
  }
  // The link points at a file whose content would admit the history, so being a link is the only
  // possible ground for refusal. Following it would let a file outside the root decide.
  stdfs::remove(f.root / "admission.json");
  std::ofstream(f.dir.path() / "elsewhere.json") << admitted;
  stdfs::create_symlink(f.dir.path() / "elsewhere.json", f.root / "admission.json");
  EXPECT_FALSE(history_admission(f.root)) << "a link is not the preference file";
  stdfs::remove(f.root / "admission.json");
  // Opening a FIFO to read normally blocks until something opens it to write, and nothing here
  // ever does. If the reader lost its protection against that, the test would hang here instead of
  // failing.
  ASSERT_EQ(::mkfifo((f.root / "admission.json").c_str(), 0600), 0);
  EXPECT_FALSE(history_admission(f.root)) << "a FIFO is not the preference file, and is not waited on";
  stdfs::remove(f.root / "admission.json");
  stdfs::create_directory(f.root / "admission.json");
  EXPECT_FALSE(history_admission(f.root)) << "a folder is not the preference file";
}

TEST(HistoryRoot, WhereTheHistoryLivesAndWhichProgramMayKeepIt) {
  TempDir dir("quv-history-home-XXXXXX");
  const stdfs::path home = dir.path();
  velmoran::test_support::ScopedEnv env;
  // An override set to an empty text counts as not set: with QUV_DRIVER_RS_HOME empty, the root
  // still falls to XDG_DATA_HOME and the package to the folder under HOME. The variables named
  // here are fixed before the first check, since values from the developer's own shell would
  // change the answers.
  env.set("HOME", home.string())
      .set("XDG_DATA_HOME", (home / "data").string())
      .set("QUV_DRIVER_RS_HOME", "")
      .unset("QUV_DRIVER_HOME")
      .unset("QUV_DRIVER_LOCAL_HOME");
  EXPECT_EQ(*history_root_dir("quv-driver"), home / "data/quv-driver/computer-history");
  EXPECT_EQ(*history_root_dir("quv-driver-local"), home / "data/quv-driver-local/computer-history");
  EXPECT_EQ(*installed_executable_path("quv-driver"), home / ".quv-driver/packages/current/quv-driver");
  env.set("QUV_DRIVER_RS_HOME", (home / "rs").string());
  // The override names the history's parent folder directly, without a product folder, so both
  // products get the same root while it is set. Under XDG_DATA_HOME each product had a folder of
  // its own.
  EXPECT_EQ(*history_root_dir("quv-driver"), home / "rs/computer-history");
  EXPECT_EQ(*history_root_dir("quv-driver-local"), home / "rs/computer-history");
  EXPECT_EQ(*installed_executable_path("quv-driver"), home / "rs/packages/current/quv-driver");
  env.set("QUV_DRIVER_HOME", (home / "driver").string());
  // With both overrides set, QUV_DRIVER_HOME wins over QUV_DRIVER_RS_HOME for the package path.
  // The earlier lines show the rest of the order: the older override next, then the folder under
  // HOME.
  EXPECT_EQ(*installed_executable_path("quv-driver"), home / "driver/packages/current/quv-driver");
  EXPECT_EQ(*installed_executable_path("quv-driver-local"),
            home / ".quv-driver-local/packages/current/quv-driver-local")
      << "the local build reads only its own override";
  // HOME is required even though QUV_DRIVER_HOME is set at this point and would be enough to build
  // the path. HOME is put back before the checks that follow, which need it again.
  env.unset("HOME");
  EXPECT_EQ(verify_installed_executable("quv-driver").error().message, "user home is unavailable");
  env.set("HOME", home.string());

  // The package's current pointer, a link to a folder, names this program.
  const stdfs::path self = velmoran::platform::program_path();
  // Builds an installed package out of links: packages/1.0/quv-driver leads to the running test
  // binary, and current leads to 1.0. Both sides are compared after links are resolved, so the
  // test program passes as the installed one without being copied.
  stdfs::create_directories(home / "driver/packages/1.0");
  stdfs::create_symlink(self, home / "driver/packages/1.0/quv-driver");
  stdfs::create_directory_symlink(home / "driver/packages/1.0", home / "driver/packages/current");
  EXPECT_TRUE(verify_installed_executable("quv-driver"));
  EXPECT_TRUE(verify_history_control_peer(self, "quv-driver"));
  EXPECT_EQ(verify_history_control_peer("/bin/sh", "quv-driver").error().message,
            "history control peer is not the exact installed Quv Driver helper");
  const std::string not_installed =
      "history admission requires the exact executable under the installed package's current pointer";
  EXPECT_EQ(verify_installed_executable("quv-driver-local").error().message, not_installed);
  stdfs::remove(home / "driver/packages/1.0/quv-driver");
  // The package now leads to another program, so the running one is no longer the installed one.
  // The peer check then answers with the message about the own executable, not the one about the
  // peer: the daemon must itself be the installed program before a peer is compared with it.
  stdfs::create_symlink("/bin/sh", home / "driver/packages/1.0/quv-driver");
  EXPECT_EQ(verify_installed_executable("quv-driver").error().message, not_installed);
  EXPECT_EQ(verify_history_control_peer(self, "quv-driver").error().message, not_installed);
  EXPECT_FALSE(same_canonical_path(home / "none", home / "none")) << "what does not exist matches nothing";
}

TEST(HistoryRoot, StateFileReadsSafeDefaults) {
  Fixture f;
  ASSERT_TRUE(history_root_marker(f.root));
  // A temporary left by an interrupted write goes first.
  std::ofstream(f.root / "state.json.tmp") << "{";
  ASSERT_TRUE(persist_history_state(f.root, true, false));
  EXPECT_FALSE(stdfs::exists(f.root / "state.json.tmp"));
  std::ifstream in(f.root / "state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"enabled":true,"paused":false})");
  // Valid text padded with JSON white space to exactly `size` bytes.
  const auto padded = [](std::size_t size) {
    const std::string text = R"({"enabled":true,"paused":true})";
    // One leading space, the text and line feeds up to the wanted size: the text is 30 bytes, so
    // 4096 takes 4065 line feeds. The size must be at least 31, or the unsigned subtraction wraps
    // round to a huge count.
    return " " + text + std::string(size - text.size() - 1, '\n');
  };
  // An object must have exactly the two members, once each, with boolean values and nothing after
  // the closing brace; an array of exactly two booleans is read by position as enabled, then
  // paused. Whatever breaks this reads as off, so a damaged file cannot switch recording on.
  const std::pair<std::string, bool> cases[] = {
      {R"({"enabled":true})", false},
      {R"({"enabled":true,"paused":false,"x":1})", false},
      {R"({"enabled":true,"enabled":true})", false},
      {R"({"enabled":true,"paused":false} x)", false},
      {"[true,false]", true},
      {"[true,false,false]", false},
      {R"({"enabled":"true","paused":false})", false},
      {padded(4096), true},
      {padded(4097), false}};
  for (const auto& [text, enabled] : cases) {
    std::ofstream(f.root / "state.json", std::ios::trunc) << text;
    EXPECT_EQ(read_persisted_state(f.root).enabled, enabled) << text.size() << ": " << text.substr(0, 40);
  }
  std::ofstream(f.root / "state.json", std::ios::trunc) << "[true,false]";
  EXPECT_FALSE(read_persisted_state(f.root).paused);
}

TEST(HistoryStore, StartsAsTheStateFileSaysAndKeepsItWhenTheWriterCannotStart) {
  {
    // Valid JSON, but past the 4096 bytes a state file may have.
    Fixture f;
    ASSERT_TRUE(persist_history_state(f.root, true, false));
    // The padding stands before the closing brace, so a reader that took just the first 4096 bytes
    // would find broken JSON and one that took all of them a valid "enabled". The outcome must be
    // a plain disabled store, not an error.
    std::ofstream(f.root / "state.json", std::ios::trunc)
        << R"({"enabled":true,"paused":false)" << std::string(5000, ' ') << "}";
    const auto s = f.open()->history_status_snapshot();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.health, HealthCategory::disabled);
  }
  {
    Fixture f;
    // The two switches are kept apart on disk: paused survives a restart while enabled is off, and
    // the health names the stronger of the two states, disabled.
    ASSERT_TRUE(persist_history_state(f.root, false, true));
    const auto s = f.open()->history_status_snapshot();
    EXPECT_FALSE(s.enabled);
    EXPECT_TRUE(s.paused);
    EXPECT_EQ(s.health, HealthCategory::disabled);
  }
  {
    // Enabled, but the key cannot be had: the store stays, disabled and
    // naming why, and the next start tries again.
    Fixture f;
    ASSERT_TRUE(persist_history_state(f.root, true, false));
    f.secrets->locked = true;
    // The store is a temporary and is destroyed at the end of this statement; just its status is
    // kept. That matters for the second open below, which needs the writer lock for itself.
    const auto s = f.open()->history_status_snapshot();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.health, HealthCategory::key_locked);
    // Memory and disk differ here on purpose: the running store says disabled, while the file
    // still says enabled. Writing the failure back would turn a keyring that was locked for a
    // moment at login into a history switched off for good.
    EXPECT_TRUE(read_persisted_state(f.root).enabled);
    f.secrets->locked = false;
    const auto again = f.open()->history_status_snapshot();
    EXPECT_TRUE(again.enabled);
    EXPECT_EQ(again.health, HealthCategory::ready);
  }
}

TEST(HistoryChunks, TamperedFilesReadAsCorrupt) {
  struct Case {
    const char* what;
    void (*tamper)(std::string& file, std::size_t header_length);
  };
  // Each change is made to the bytes of a file that reads well. The flipped byte lies 20 from the
  // end, inside the last record; the cut takes that record's last 3 bytes; 0x19 is 25 and
  // overwrites a byte of the header. All of them must end in the same category, so a caller needs
  // no cases for the kind of damage.
  const Case cases[] = {
      {"a flipped byte", [](std::string& b, std::size_t) { b[b.size() - 20] ^= 1; }},
      {"a cut tail", [](std::string& b, std::size_t) { b.resize(b.size() - 3); }},
      {"algorithm 25", [](std::string& b, std::size_t) { b[2] = 0x19; }},
      {"swapped records",
       [](std::string& b, std::size_t h) {
         // Three records of equal length: swap the first two.
         const std::size_t n = (b.size() - h) / 3;
         std::string first = b.substr(h, n);
         b.replace(h, n, b.substr(h + n, n));
         b.replace(h + n, n, first);
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.write_one_session();
    auto files = list_chunk_files(f.root);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    auto reopened = f.open();
    // Reads the file once before it is changed. Without this, a fixture that wrote an unreadable
    // chunk would make each tamper case pass for the wrong reason.
    ASSERT_TRUE(read_history_chunks(f.root, "quv-driver", *std::make_shared<HistoryKeyStore>(f.secrets), kDefaultQuota));
    auto bytes = read_chunk_file(files->front(), kDefaultQuota);
    ASSERT_TRUE(bytes);
    auto header = decode_chunk_header(*bytes);
    ASSERT_TRUE(header);
    c.tamper(*bytes, header->length);
    std::ofstream(files->front(), std::ios::binary | std::ios::trunc) << *bytes;
    HistoryKeyStore keys(f.secrets);
    auto read = read_history_chunks(f.root, "quv-driver", keys, kDefaultQuota);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), HealthCategory::storage_corrupt) << c.what;
  }
}


// A chunk written by hand: a fresh chunk id, then one record per event
// under the counter given for it.
stdfs::path write_chunk(const stdfs::path& root, ChunkHeader header, const SecretBytes& key,
                        const std::vector<HistoryEvent>& events, const std::vector<std::uint64_t>& counters) {
  // The header is passed by value, so the caller's copy keeps its own id and can be used for many
  // chunks. The nonce prefix stays as the caller gave it, which makes chunks from one header
  // differ in their id alone. The id also names the file, so two chunks never overwrite each
  // other.
  header.chunk_id = new_chunk_id();
  std::string bytes;
  encode_chunk_header(header, bytes);
  // The sealer is given the encoded header as well as the key, so bytes must hold the header and
  // nothing else at this point. Records are appended after it.
  auto sealer = chunk_record_sealer(key, header, bytes);
  EXPECT_TRUE(sealer);
  // counters needs at least one entry per event, since it is indexed without a check. A sealer
  // that could not be made is reported above by EXPECT, because ASSERT cannot be used in a
  // function that returns a value; the loop condition then skips the sealing.
  for (std::size_t i = 0; sealer && i < events.size(); ++i) {
    // Sealing works in place: the returned position marks where the record begins, the event's
    // plain JSON is appended after it, and the seal call turns that stretch into the finished
    // record. Nothing else may be appended between these steps.
    const std::size_t record = begin_chunk_record(bytes);
    bytes += history_event_json(events[i]);
    EXPECT_TRUE(seal_chunk_record(*sealer, header.nonce_prefix, counters[i], bytes, record));
  }
  const stdfs::path path = root / "chunks" / (header.chunk_id + ".cborseq");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Chunks that only a reader's own checks can refuse: each is sealed under
// the right key, so a check left out would let its events through.
TEST(HistoryChunks, ReadersRefuseHeadersAndCountersTheyDidNotWriteAndKeepOneOfEachEvent) {
  Fixture f;
  f.write_one_session();
  HistoryKeyStore keys(f.secrets);
  auto files = list_chunk_files(f.root);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  auto first = read_chunk_file(files->front(), kDefaultQuota);
  ASSERT_TRUE(first);
  // The header of a real chunk serves as the template for the planted ones. It carries a valid key
  // reference and versions, so a case that changes one field fails because of that field.
  auto decoded = decode_chunk_header(*first);
  ASSERT_TRUE(decoded);
  auto key = keys.load_history_key("quv-driver", decoded->header.key_reference);
  ASSERT_TRUE(key);
  auto stored = read_history_chunks(f.root, "quv-driver", keys, kDefaultQuota);
  ASSERT_TRUE(stored);
  ASSERT_GE(stored->size(), 3u);
  const std::vector<HistoryEvent> events = *stored;
  // A chunk's records are counted from 0 without gaps, whatever the sequence numbers of the events
  // inside. The case with counters 0 and 2 breaks that rule on two valid records, as if the one
  // between them had been taken out.
  std::vector<std::uint64_t> counters(events.size());
  for (std::size_t i = 0; i < counters.size(); ++i) counters[i] = i;

  struct Case {
    const char* what;
    std::function<void(const stdfs::path& root, ChunkHeader header)> plant;
    std::optional<HealthCategory> refused;  // else every event once
    // The limit differs in the last case alone, where 64 bytes are too few for the chunk planted
    // there. That must be reported as quota_reached and not as corruption, because the data itself
    // is intact.
    std::uint64_t limit = kDefaultQuota;
  };
  const SecretBytes& k = key->key;
  const SecretBytes other_key(std::string(kHistoryKeyBytes, 'x'));
  // The second case shows that equal events are merged: the same events in two chunks come back
  // once each, and a chunk with a header alone adds nothing and is no error. A rotation or a
  // restart can leave such an empty chunk, so it must not spoil the rest of the history.
  const Case cases[] = {
      {"the events rewritten", [&](const stdfs::path& r, ChunkHeader h) { write_chunk(r, h, k, events, counters); },
       std::nullopt},
      {"the same events in two chunks, and a chunk of no records",
       [&](const stdfs::path& r, ChunkHeader h) {
         write_chunk(r, h, k, events, counters);
         write_chunk(r, h, k, events, counters);
         write_chunk(r, h, k, {}, {});
       },
       std::nullopt},
      {"format version 2",
       [&](const stdfs::path& r, ChunkHeader h) {
         h.format_version = 2;
         write_chunk(r, h, k, events, counters);
       },
       HealthCategory::storage_corrupt},
      {"key version 0",
       [&](const stdfs::path& r, ChunkHeader h) {
         h.key_version = 0;
         write_chunk(r, h, k, events, counters);
       },
       HealthCategory::storage_corrupt},
      {"a key reference of 129 bytes",
       [&](const stdfs::path& r, ChunkHeader h) {
         h.key_reference = std::string(129, 'k');
         write_chunk(r, h, k, events, counters);
       },
       HealthCategory::storage_corrupt},
      {"a chunk sealed under another key",
       [&](const stdfs::path& r, ChunkHeader h) { write_chunk(r, h, other_key, events, counters); },
       HealthCategory::storage_corrupt},
      {"counters 0 and 2",
       [&](const stdfs::path& r, ChunkHeader h) { write_chunk(r, h, k, {events[0], events[1]}, {0, 2}); },
       HealthCategory::storage_corrupt},
      {"a record copied from another chunk",
       [&](const stdfs::path& r, ChunkHeader h) {
         // Both chunks share the key, the nonce prefix and the record counter 0, and differ in
         // their chunk id. Only a seal that covers the chunk's own header can refuse the moved
         // record; without it the read would succeed, since the two copies are the same event and
         // would be merged.
         const auto from = write_chunk(r, h, k, {events[0]}, {0});
         const auto into = write_chunk(r, h, k, {}, {});
         auto bytes = read_chunk_file(from, kDefaultQuota);
         ASSERT_TRUE(bytes);
         auto header = decode_chunk_header(*bytes);
         ASSERT_TRUE(header);
         std::ofstream(into, std::ios::binary | std::ios::app) << bytes->substr(header->length);
       },
       HealthCategory::storage_corrupt},
      {"another event on a stored sequence",
       [&](const stdfs::path& r, ChunkHeader h) {
         write_chunk(r, h, k, events, counters);
         HistoryEvent other = events[1];
         // Changes the last digit of the id to one it surely is not: '0' becomes '1' and anything
         // else becomes '0'. The sequence stays that of events[1], so two different events claim
         // one place. Merging is for equal events only, and this conflict has to be refused.
         other.id.back() = other.id.back() == '0' ? '1' : '0';
         write_chunk(r, h, k, {other}, {0});
       },
       HealthCategory::storage_corrupt},
      {"one chunk over the limit", [&](const stdfs::path& r, ChunkHeader h) { write_chunk(r, h, k, events, counters); },
       HealthCategory::quota_reached, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty chunk folder, so neither the fixture's own chunk nor those of
    // the case before take part. The folder itself stays, because write_chunk does not create it.
    for (const auto& entry : stdfs::directory_iterator(f.root / "chunks")) stdfs::remove(entry.path());
    c.plant(f.root, decoded->header);
    auto read = read_history_chunks(f.root, "quv-driver", keys, c.limit);
    if (c.refused) {
      // A read that succeeds turns into an empty optional, which never equals the expected
      // category, so a missing check shows up as a failure instead of reading an error that is not
      // there.
      EXPECT_EQ(read ? std::nullopt : std::optional(read.error()), c.refused);
      continue;
    }
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ((*read)[i].id, events[i].id);
  }
}

// Only regular files named "<stem>.cborseq" are chunks; without the folder
// the history is empty.
TEST(HistoryChunks, ListsOnlyRegularFilesOfTheExactExtension) {
  TempDir dir("quv-history-list-XXXXXX");
  const stdfs::path root = dir.path();
  EXPECT_EQ(list_chunk_files(root).value(), std::vector<stdfs::path>{});
  EXPECT_EQ(history_bytes_used(root), 0u);
  HistoryKeyStore keys(std::make_shared<testing::MemorySecrets>());
  EXPECT_EQ(read_history_chunks(root, "quv-driver", keys, kDefaultQuota).value().size(), 0u);

  const stdfs::path chunks = root / "chunks";
  stdfs::create_directories(chunks / "d.cborseq");
  // Of these names two qualify: "a.cborseq" and "x.y.cborseq", since the last extension counts. A
  // bare ".cborseq" has no stem, and the extension is compared with its case. Each file holds 3
  // bytes, so the 6 bytes checked at the end show that the usage counts the same two files and
  // nothing else.
  for (const char* name : {"a.cborseq", ".cborseq", "b.CBORSEQ", "c.cborseq.bak", "x.y.cborseq"}) {
    std::ofstream(chunks / name) << "abc";
  }
  stdfs::create_symlink(chunks / "a.cborseq", chunks / "e.cborseq");
  auto listed = list_chunk_files(root);
  ASSERT_TRUE(listed);
  // A directory gives its entries in no fixed order, so the list is sorted before it is compared.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<stdfs::path>{chunks / "a.cborseq", chunks / "x.y.cborseq"}));
  EXPECT_EQ(history_bytes_used(root), 6u);
}
TEST(HistoryWriter, FlushesAfterThirtySecondsAndRotatesAfterThreeThousandThreeHundred) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->history_enable());
  // Waits until the writer sleeps on a timer of the manual clock. Moving the clock earlier could
  // pass the moment before the writer has begun to measure from it.
  f.clock->wait_for_timers(1);
  // An expired chunk planted now is swept by the first maintenance.
  const stdfs::path old = f.root / "chunks" / (std::string(32, 'e') + ".cborseq");
  std::ofstream(old) << "x";
  // Sets the modification time to 8 days ago, one day beyond the default retention of 7, and
  // leaves the access time alone. The age comes from the file's own time in the real system clock,
  // so the manual clock, which moves less than an hour in this test, plays no part in expiring it.
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 8 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  f.clock->advance(std::chrono::seconds(29));
  // A flush passes through the writer and waits for its event to be on disk, so the check on the
  // next line cannot race with the writer thread. It does not restart the 30 seconds either: one
  // second later, at 30, the maintenance runs.
  ASSERT_TRUE(store->history_flush());
  EXPECT_TRUE(stdfs::exists(old)) << "no maintenance 29 s after the last flush";
  f.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->history_flush());
  EXPECT_FALSE(stdfs::exists(old)) << "maintenance 30 s after it";
  EXPECT_EQ(f.chunk_count(), 1u);
  // The clock stands at 30, so this brings the chunk's age to 3299 seconds, and the step after it
  // to 3300 exactly. The pair fixes the edge: at 3300 the chunk is already due.
  f.clock->advance(std::chrono::seconds(3299 - 30));
  ASSERT_TRUE(store->history_flush());
  EXPECT_EQ(f.chunk_count(), 1u) << "a chunk 3299 s old is kept";
  f.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->history_flush());
  EXPECT_EQ(f.chunk_count(), 2u) << "at 3300 s a new chunk starts";
  auto events = store->record_access_event({}, true);
  ASSERT_TRUE(events);
  // Five events: the enable and the four flushes, spread over two chunks and still in order. The
  // read's own access event is written after the events were collected, so it is not among them.
  EXPECT_EQ(types_of(*events), (std::vector<std::string>{"control.v0", "control.v0", "control.v0", "control.v0",
                                                         "control.v0"}));
}

// Idle maintenance waits for 30 seconds without a command, not 30 seconds
// after the last flush.
TEST(HistoryWriter, MaintainsWhenThirtySecondsPassWithoutACommand) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->history_enable());
  const stdfs::path old = f.root / "chunks" / (std::string(32, 'e') + ".cborseq");
  std::ofstream(old) << "x";
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 8 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  f.clock->advance(std::chrono::seconds(20));
  // Taken after the expired file was planted, so any growth comes from the session event alone.
  // Polling for that growth uses real time and must finish before the clock moves on; otherwise
  // the writer might take the event at a later time and the idle count would start from there.
  const std::uint64_t before = history_bytes_used(f.root);
  store->record_session_event("s", true);
  ASSERT_TRUE(velmoran::time::poll_until([&] { return history_bytes_used(f.root) > before; }, std::chrono::seconds(10)));
  // Each step ends once the writer waits again on its next timer.
  f.clock->advance(std::chrono::seconds(10));
  f.clock->wait_for_timers(1);
  EXPECT_TRUE(stdfs::exists(old)) << "30 s after the flush, 10 s after the event";
  f.clock->advance(std::chrono::seconds(20));
  f.clock->wait_for_timers(1);
  EXPECT_FALSE(stdfs::exists(old)) << "30 s after the event";
}

TEST(HistoryWriter, ALoneEventReachesTheFileWithoutAFlushOrTheClockMoving) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->history_enable());
  // The enable has already put its own event on disk, so the size to beat is not 0. After the
  // session event nothing else is sent and the manual clock stands still; the writer has to write
  // on its own as soon as its queue is empty.
  const std::uint64_t before = history_bytes_used(f.root);
  store->record_session_event("s", true);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return history_bytes_used(f.root) > before; }, std::chrono::seconds(10)));
}

TEST(HistoryWriter, AFullQuotaFaultsTheWriterUntilItRestarts) {
  Fixture f;
  auto store = f.open(1200);
  ASSERT_TRUE(store->history_enable());
  // Twenty events do not fit into 1200 bytes together with the header and the enable event. The
  // writer stops at the quota and does not remove older events for new ones; what comes later is
  // dropped and counted. The calls return nothing, so the flush is the first place where the test
  // can learn of it.
  for (int i = 0; i < 20; ++i) store->record_session_event("s", true);
  auto flushed = store->history_flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), HealthCategory::quota_reached);
  const HistoryStatus status = store->history_status_snapshot();
  EXPECT_EQ(status.health, HealthCategory::quota_reached);
  EXPECT_GT(status.dropped_events, 0u);
  EXPECT_LE(status.bytes_used, 1200u);
  // A resume whose event finds no room leaves the state file as it found it,
  // so a restart finds the history running, not paused.
  auto resumed = store->history_resume();
  ASSERT_FALSE(resumed);
  EXPECT_FALSE(store->history_status_snapshot().paused);
  std::ifstream in(f.root / "state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"enabled":true,"paused":false})");
}

// A call's event that cannot be valid (more strong evidence than an event
// holds) is dropped and counted; the writer keeps what comes after it, and
// the next event it takes is preceded by the report of the loss.
TEST(HistoryWriter, AnEventThatCannotBeValidIsDroppedAndTheWriterGoesOn) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->history_enable());
  auto started = store->record_action_started("click", object{{"session", "s"}}, std::nullopt);
  ASSERT_TRUE(started);
  contract::ActionRecord outcome;
  // An event holds at most 16 evidence kinds, and 17 strong ones are one too many. Only strong
  // evidence is copied into the event, so the next line makes sure that the default kind is
  // strong; a weak one would leave a valid event and the test would prove nothing.
  outcome.evidence.assign(17, contract::Evidence{contract::EvidenceKind{}, "seen"});
  ASSERT_TRUE(contract::is_strong_evidence(outcome.evidence.front().kind));
  store->record_action_completed(*started, outcome, false);
  ASSERT_TRUE(store->history_flush());
  EXPECT_EQ(store->history_status_snapshot().health, HealthCategory::ready);
  EXPECT_EQ(store->history_status_snapshot().dropped_events, 1u);
  store->record_session_event("s", false);
  ASSERT_TRUE(store->history_flush());
  auto events = store->record_access_event({.limit = 20}, true);
  ASSERT_TRUE(events);
  // The drop is not reported ahead of the first flush, although it had happened by then: the third
  // event is that flush's control event, directly after the start of the action. The report comes
  // with the next event of a call, here the session's end, and stands just before it at index 3.
  EXPECT_EQ(types_of(*events), (std::vector<std::string>{"control.v0", "action_started.v0", "control.v0",
                                                         "health.v0", "session_ended.v0", "control.v0"}));
  const auto& health = events->at(3);
  EXPECT_EQ(std::get<HealthPayload>(health.data.payload).category, HealthCategory::events_dropped);
  EXPECT_EQ(std::get<HealthPayload>(health.data.payload).count, 1u);
}

// A rotation that cannot make its new chunk leaves the writer on the open
// one: what it seals next still reads back, under the open chunk's header.
TEST(HistoryWriter, ARotationThatFailsKeepsTheOpenChunk) {
  Fixture f;
  HistoryKeyStore keys(f.secrets);
  auto writer = open_history_chunk(f.root, "quv-driver", std::string(32, 'a'), kDefaultQuota, keys, {}, *f.clock);
  ASSERT_TRUE(writer);
  const EventOrigin origin{std::string(kSourcePrefix) + std::string(32, 'e'), "linux"};
  // Builds events that differ in id and sequence, both taken from n. n must be at least 1, because
  // a sequence of 0 is refused by validation, and must not repeat, or the reader would see one
  // event twice.
  auto event = [&](unsigned char n) {
    IdBytes id{};
    id.fill(n);
    HistoryEvent e = make_history_event(origin, event_type::session_started, id, history_time_now(), "session",
                                        std::nullopt, std::nullopt, std::nullopt, SessionPayload{"started"});
    e.data.sequence = n;
    return e;
  };
  ASSERT_TRUE(seal_history_event(*writer, event(1)));
  const stdfs::path open_chunk = writer->chunk_path;
  // No new file can be made while the chunk folder's name is a plain file.
  const stdfs::path chunks = f.root / "chunks", away = f.root / "chunks.away";
  // The writer's file stays open across the rename, while any new path under chunks now fails
  // because chunks is a plain file. That makes the creation of the new chunk fail without touching
  // the open one, and it works even for a user whom file permissions do not stop.
  stdfs::rename(chunks, away);
  std::ofstream(chunks) << "";
  // A retention of 0 makes a rotation due as soon as the open chunk has a record, so no time has
  // to pass. The folder is put back before the first ASSERT, so the later reads find the real
  // chunks.
  auto rotated = maintain_chunk(*writer, 0, *f.clock);
  stdfs::remove(chunks);
  stdfs::rename(away, chunks);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error(), HealthCategory::storage_unavailable);
  EXPECT_EQ(writer->chunk_path, open_chunk);

  // Had the failed rotation already switched the header or reset the counter, this record would be
  // sealed for a chunk that does not exist, and reading it back from the old file would fail as
  // corrupt. Two events in one chunk show that path, header and counter stayed together.
  ASSERT_TRUE(seal_history_event(*writer, event(2)));
  ASSERT_TRUE(flush_chunk(*writer));
  auto read = read_history_chunks(f.root, "quv-driver", keys, kDefaultQuota);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->back().data.sequence, 2u);
  EXPECT_EQ(f.chunk_count(), 1u);
}

// With no retention, every maintenance that finds records starts a new
// chunk and sweeps all the others, however young; an empty open chunk is
// kept as it is.
TEST(HistoryWriter, NoRetentionRotatesEachChunkWithRecordsAndKeepsOnlyTheOpenOne) {
  Fixture f;
  HistoryKeyStore keys(f.secrets);
  auto writer = open_history_chunk(f.root, "quv-driver", std::string(32, 'a'), kDefaultQuota, keys, {}, *f.clock);
  ASSERT_TRUE(writer);
  const EventOrigin origin{std::string(kSourcePrefix) + std::string(32, 'e'), "linux"};
  IdBytes id{};
  id.fill(1);
  const HistoryEvent event = make_history_event(origin, event_type::session_started, id, history_time_now(), "session",
                                                std::nullopt, std::nullopt, std::nullopt, SessionPayload{"started"});
  std::ofstream(f.root / "chunks" / (std::string(32, 'b') + ".cborseq")) << "x";
  const stdfs::path empty_chunk = writer->chunk_path;
  // The planted file is seconds old and still goes, since a retention of 0 keeps nothing but the
  // open chunk. The writer's own chunk has no records yet, so it is kept; otherwise an idle writer
  // would make a new file at each maintenance.
  ASSERT_TRUE(maintain_chunk(*writer, 0, *f.clock));
  EXPECT_EQ(writer->chunk_path, empty_chunk) << "nothing sealed: no new chunk";
  EXPECT_EQ(f.chunk_count(), 1u);

  ASSERT_TRUE(seal_history_event(*writer, event));
  const auto prefix = writer->header.nonce_prefix;
  ASSERT_TRUE(maintain_chunk(*writer, 0, *f.clock));
  EXPECT_NE(writer->chunk_path, empty_chunk);
  // The counter starts again at 0 in the new chunk while the key stays the same. A nonce is built
  // from the prefix and the counter, so keeping the old prefix would use a nonce twice under one
  // key, which breaks authenticated encryption.
  EXPECT_NE(writer->header.nonce_prefix, prefix);
  EXPECT_EQ(writer->counter, 0u);
  EXPECT_EQ(f.chunk_count(), 1u);
  EXPECT_TRUE(stdfs::exists(writer->chunk_path));
}

TEST(HistoryWriter, AStalledWriterMakesCallsDropAndCountNeverWait) {
  Fixture f;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open_gate = false;
  std::atomic<bool> stalled = false;
  // The resolver runs on the writer's thread, not in the recording call, so blocking here stalls
  // the writer alone. The lambda refers to the gate variables by reference; they are declared
  // before the store and so outlive it and its thread.
  auto store = f.open(kDefaultQuota, [&](std::optional<std::int64_t>, std::optional<std::uint64_t>) {
    stalled = true;
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open_gate; });
    return std::optional<ApplicationIdentity>(ApplicationIdentity{"org.example.files", "  Files  "});
  });
  ASSERT_TRUE(store->history_enable());
  const value click = object{{"pid", 42}};
  // The writer holds the first click before the others fill its queue.
  ASSERT_TRUE(store->record_action_started("click", click, std::nullopt));
  ASSERT_TRUE(velmoran::time::poll_until([&] { return stalled.load(); }, std::chrono::seconds(10)));
  for (int i = 1; i < 600; ++i) {
    auto started = store->record_action_started("click", click, std::nullopt);
    // The call still gets its start record back when the event was dropped: a full queue must not
    // be visible to the tool call. One click is held and at most kWriterQueueSize wait, so of the
    // 600 at least 600 - kWriterQueueSize - 1 are lost.
    ASSERT_TRUE(started);
  }
  EXPECT_GE(store->history_status_snapshot().dropped_events, 600u - kWriterQueueSize - 1);
  {
    std::lock_guard lock(gate_mutex);
    open_gate = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(store->history_flush());  // the queue drained
  store->record_session_event("s", true);
  ASSERT_TRUE(store->history_flush());
  auto events = store->record_access_event({.limit = 200}, true);
  ASSERT_TRUE(events);
  // Counted from the end the events are: the second flush, the session start, the report of the
  // drops, the first flush and, fifth from the end, a click that was queued in time. Its
  // application name came back from the resolver with spaces round it and is stored trimmed, as
  // "Files".
  const auto& health = events->at(events->size() - 3);
  ASSERT_EQ(health.type, event_type::health);
  EXPECT_EQ(std::get<HealthPayload>(health.data.payload).count, store->history_status_snapshot().dropped_events);
  EXPECT_EQ(events->at(events->size() - 2).type, event_type::session_started);
  const auto& first_click = events->at(events->size() - 5);
  ASSERT_TRUE(first_click.data.application);
  EXPECT_EQ(first_click.data.application->display_name, "Files");
}

// The relaunch state is a record: its keys come in field order, an absent
// text as null, and only the local command line on a verified peer reads it.
TEST(HistoryControl, RelaunchStateIsTheLaunchRecordInFieldOrder) {
  // The launch state belongs to the process and not to a store, so it is set here and put back to
  // an empty record at the end; other tests in the same program would otherwise see these values.
  record_daemon_launch_state({"bounded", false, std::nullopt, true, false, true, {"apps", "files"}});
  const auto reply = history_relaunch_state(true, true);
  ASSERT_TRUE(reply.result) << reply.error;
  EXPECT_EQ(boost::json::serialize(*reply.result),
            R"({"permission_mode":"bounded","dangerously_bypass_approvals":false,"capability_manifest":null,)"
            R"("approve_capability_manifest":true,"no_permissions_gate":false,"no_automation_prompts":true,)"
            R"("grants":["apps","files"]})");
  for (const auto& [local_cli, verified] : {std::pair{false, true}, std::pair{true, false}}) {
    const auto refused = history_relaunch_state(local_cli, verified);
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.error, "history_relaunch_state_requires_local_cli");
    EXPECT_EQ(refused.exit_code, kExitNotEntitled);
  }
  record_daemon_launch_state({});
}

// Who may ask comes first, then whether there is a store, then the word; an
// argument of the wrong shape falls back instead of failing.
TEST(HistoryControl, RefusalsAndDefaultsComeBeforeTheStoreIsAsked) {
  // Puts the error word and the exit code into one text, so both are checked at once:
  // "history_disabled 1" for a refusal, and " 0", with nothing before the space, for success.
  const auto code = [](const ControlReply& r) { return r.error + " " + std::to_string(r.exit_code); };
  // The caller is refused although there is no store either, which shows that the check of who
  // asks comes first. In the loop below even the unknown word "purge" gets the answer about
  // admission, so a process without a store does not reveal which words it knows.
  EXPECT_EQ(code(history_control(object{}, false, true, nullptr)), "history_control_requires_local_cli 77");
  const auto reduced = history_control(value(nullptr), true, true, nullptr);
  ASSERT_TRUE(reduced.result) << reduced.error;
  EXPECT_EQ(boost::json::serialize(*reduced.result),
            R"({"admitted":false,"enabled":false,"encrypted":true,"health":"not_admitted","paused":false,"supported":true})");
  for (const char* operation : {"list", "purge"}) {
    EXPECT_EQ(code(history_control(object{{"operation", operation}}, true, true, nullptr)),
              "history_preview_not_admitted 77")
        << operation;
  }

  Fixture f;
  auto store = f.open();
  auto control = [&](value args) { return history_control(args, true, true, store); };
  EXPECT_EQ(code(control(object{{"operation", "pause"}})), "history_disabled 1");
  for (const char* operation : {"Status", "purge"}) {
    EXPECT_EQ(code(control(object{{"operation", operation}})), "unknown_history_operation 64") << operation;
  }
  // An empty object, an array and an operation that is a number all read as a request for the
  // status. A text that is simply unknown does not fall back, as the loop above shows: "Status"
  // with a capital is an error with exit code 64. The profile member appears in a store's full
  // status and not in the reduced answer.
  for (const value& args : {value(object{}), value(boost::json::array{"enable"}), value(object{{"operation", 5}})}) {
    const auto status = control(args);
    ASSERT_TRUE(status.result) << boost::json::serialize(args);
    EXPECT_EQ(status.result->at("profile"), value(kHistoryProfile)) << boost::json::serialize(args);
  }

  const auto enabled = control(object{{"operation", "enable"}});
  ASSERT_TRUE(enabled.result) << enabled.error;
  const auto again = control(object{{"operation", "enable"}});
  ASSERT_TRUE(again.result) << again.error;
  EXPECT_EQ(*again.result, *enabled.result) << "a second enable writes nothing";
  EXPECT_EQ(code(control(object{{"operation", "resume"}})), " 0") << "resuming a running history is allowed";
  // A sequence that cannot be one reads as the newest event alone.
  const auto shown = control(object{{"operation", "show"}, {"sequence", -1}});
  ASSERT_TRUE(shown.result) << shown.error;
  const auto listed = control(object{{"operation", "list"}});
  ASSERT_TRUE(listed.result) << listed.error;
  const auto& all = listed.result->at("events").as_array();
  ASSERT_EQ(all.size(), 3u) << "enable, resume and the show's access";
  ASSERT_EQ(shown.result->at("events").as_array().size(), 1u);
  EXPECT_EQ(shown.result->at("events").at(0), all[1]);
  EXPECT_EQ(all[1].at("data").at("payload").at("operation"), "resume");
}

TEST(HistoryStore, ActionsLeaveSealedEventsThatControlReadsPausesAndDeletes) {
  Fixture f;
  auto store = f.open();
  auto control = [&](value args) { return history_control(args, true, true, store); };
  ASSERT_EQ(control(object{{"operation", "enable"}}).exit_code, 0);
  // The same call twice gives two pairs of events. A pair shares one action id and the two pairs
  // differ in it, while the session id is the same in all, because it depends on the label alone.
  // With the enable that makes 5 events.
  for (int i = 0; i < 2; ++i) {
    auto started = store->record_action_started("click", object{{"session", "agent-1"}, {"window_id", 0}},
                                                std::string("direct"));
    ASSERT_TRUE(started);
    // Without an outcome and without a failure the effect is recorded as "unverifiable": the
    // history does not claim a success that no one reported.
    store->record_action_completed(*started, std::nullopt, false);
  }
  // A tool that only looks is no action, so there is no start record and nothing is written. The
  // list of 5 events below would show it otherwise.
  EXPECT_FALSE(store->record_action_started("get_window_state", object{}, std::nullopt));

  auto listed = control(object{{"operation", "list"}});
  ASSERT_EQ(listed.exit_code, 0) << listed.error;
  const auto& events = listed.result->at("events").as_array();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].at("data").at("payload").at("operation"), "enable");
  EXPECT_EQ(events[1].at("data").at("action_id"), events[2].at("data").at("action_id"));
  EXPECT_NE(events[1].at("data").at("action_id"), events[3].at("data").at("action_id"));
  EXPECT_EQ(events[2].at("data").at("payload").at("effect"), "unverifiable");
  EXPECT_EQ(events[1].at("data").at("capability"), "input.pointer.click");
  EXPECT_EQ(events[1].at("data").at("session_id"), events[3].at("data").at("session_id"));
  EXPECT_EQ(listed.result->at("metadata_only"), true);

  // The tool reads too; the list left its access event, the last one read.
  auto query = read_history_query(object{{"limit", 1}, {"_session_id", "x"}});
  ASSERT_TRUE(query);
  auto newest = store->record_access_event(*query, false);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(std::get<AccessPayload>(newest->front().data.payload).returned_events, 5u);

  EXPECT_EQ(control(object{{"operation", "pause"}}).result->at("health"), "paused");
  // A paused history gives no start record, so a caller has nothing to complete later. The history
  // stays enabled meanwhile, and the writer goes on taking control events such as the resume.
  EXPECT_FALSE(store->record_action_started("click", object{}, std::nullopt));
  EXPECT_EQ(control(object{{"operation", "resume"}}).result->at("health"), "ready");
  EXPECT_EQ(control(object{{"operation", "flush"}}).exit_code, 0);
  EXPECT_EQ(control(object{{"operation", "Status"}}).exit_code, kExitUnknownOperation);
  EXPECT_EQ(history_control(object{}, true, false, store).error, "history_control_requires_local_cli");
  EXPECT_EQ(history_control(object{{"operation", "list"}}, true, true, nullptr).exit_code, kExitNotEntitled);
  EXPECT_EQ(control(object{{"operation", 5}}).result->at("enabled"), true);

  auto deleted = control(object{{"operation", "delete"}});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.error;
  EXPECT_EQ(deleted.result->at("health"), "disabled");
  // The key is gone along with the files, so a copy of a chunk kept elsewhere can no longer be
  // opened. The enable that follows makes a new key and starts again at sequence 1, which the show
  // of sequence 1 confirms by finding that enable.
  EXPECT_FALSE(f.secrets->holds(history_key_service("quv-driver")));
  EXPECT_EQ(f.chunk_count(), 0u);
  ASSERT_EQ(control(object{{"operation", "enable"}}).exit_code, 0);
  auto again = control(object{{"operation", "show"}, {"sequence", 1}});
  ASSERT_EQ(again.exit_code, 0) << again.error;
  EXPECT_EQ(again.result->at("events").at(0).at("data").at("payload").at("operation"), "enable");
}

TEST(HistoryStore, AnActionTakesItsTargetAndSessionFromItsArgumentsAndCompletesOnceStarted) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->history_enable());
  const auto agent = store->history_session_id("agent-1");
  ASSERT_TRUE(agent);
  // A pid has to be a positive whole number that fits a signed 64-bit integer; 9223372036854775808
  // is one too large and is left out, not clamped. A window id may be 0 and use all 64 bits. A
  // value of the wrong kind counts as absent and never fails the call. A session that is not a
  // text falls back to the resolved label, and so do arguments that are no object.
  struct Case {
    const char* args;
    std::optional<std::string> resolved;
    std::optional<std::int64_t> pid;
    std::optional<std::uint64_t> window_id;
    bool agent_session;
  } cases[] = {
      {R"({"pid":42,"window_id":0,"session":"agent-1"})", "other", 42, 0, true},
      {R"({"pid":0,"window_id":-1,"session":5})", "agent-1", std::nullopt, std::nullopt, true},
      {R"({"pid":-3,"window_id":1.0})", std::nullopt, std::nullopt, std::nullopt, false},
      // An empty label is none: it does not fall back to the resolved one.
      {R"({"pid":1.5,"session":""})", "agent-1", std::nullopt, std::nullopt, false},
      {R"({"pid":9223372036854775807,"window_id":18446744073709551615})", std::nullopt,
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(), false},
      {R"({"pid":9223372036854775808})", std::nullopt, std::nullopt, std::nullopt, false},
      {"[1,2]", "agent-1", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto started = store->record_action_started("click", boost::json::parse(c.args), c.resolved);
    ASSERT_TRUE(started) << c.args;
    EXPECT_EQ(started->pid, c.pid) << c.args;
    EXPECT_EQ(started->window_id, c.window_id) << c.args;
    // The start record keeps the session id as 16 raw bytes, while history_session_id answers in
    // hex. Converting here compares the same value in one form, and checks that both ways of
    // asking derive the same id.
    EXPECT_EQ(started->session_id ? std::optional(hex16(started->session_id->data())) : std::nullopt,
              c.agent_session ? agent : std::nullopt)
        << c.args;
  }

  // Started before a pause, completed after it; a failure without an
  // outcome reads as failed on an unknown route.
  auto started = store->record_action_started("type_text", object{}, std::nullopt);
  ASSERT_TRUE(started);
  ASSERT_TRUE(store->history_pause());
  // The completion is taken while the history is paused, because its start was recorded before.
  // Dropping it would leave an action without an end. The click on the next line starts during the
  // pause and is refused.
  store->record_action_completed(*started, std::nullopt, true);
  EXPECT_FALSE(store->record_action_started("click", object{}, std::nullopt));
  ASSERT_TRUE(store->history_resume());
  auto listed = history_control(object{{"operation", "list"}}, true, true, store);
  ASSERT_EQ(listed.exit_code, 0) << listed.error;
  std::vector<value> actions;
  for (const auto& e : listed.result->at("events").as_array()) {
    if (e.at("type").as_string().starts_with("quv-driver.history.action_")) actions.push_back(e);
  }
  // Seven starts from the table, then the start of type_text and its completion, make 9. The
  // refused click adds nothing. The last two belong together, so the completion's subject is
  // "action/" followed by the id found in the event before it.
  ASSERT_EQ(actions.size(), std::size(cases) + 2);
  const auto& last = actions.back();
  EXPECT_EQ(last.at("type"), "quv-driver.history.action_completed.v0");
  EXPECT_EQ(std::string(last.at("subject").as_string()), "action/" + std::string(actions[actions.size() - 2].at("data").at("action_id").as_string()));
  EXPECT_EQ(boost::json::serialize(last.at("data").at("payload")),
            R"({"effect":"failed","evidence_kinds":[],"kind":"action_completed","route":"unknown"})");
}

TEST(HistoryKeyStore, CreatesTheKeyOnceAndOnlyWhereAsked) {
  auto secrets = std::make_shared<testing::MemorySecrets>();
  HistoryKeyStore keys(secrets);
  // A product name is 1 to 64 characters and may not contain a dot. It becomes part of the name
  // the secret is stored under, so it is checked before the secrets are touched, and no entry is
  // left behind for a bad one.
  for (const std::string& bad : {std::string(65, 'a'), std::string("quv.driver"), std::string()}) {
    auto refused = keys.history_key_entry(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), HealthCategory::key_unavailable) << bad;
    EXPECT_FALSE(secrets->holds(history_key_service(bad))) << bad;
  }
  EXPECT_TRUE(keys.history_key_entry(std::string(64, 'a')));

  const std::string service = history_key_service("quv-driver");
  // Loading never creates. A reader that finds no key must say so; making a fresh one would hide
  // the loss and leave the old chunks unreadable under a key that looks valid.
  auto absent = keys.load_history_key("quv-driver", service);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), HealthCategory::key_unavailable);
  EXPECT_FALSE(secrets->holds(service));
  EXPECT_TRUE(keys.list_history_key_ids("quv-driver")->empty());

  auto first = keys.history_key_entry("quv-driver");
  auto second = keys.history_key_entry("quv-driver");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key.size(), kHistoryKeyBytes);
  EXPECT_TRUE(first->key == second->key);
  EXPECT_EQ(first->key_id, service);
  EXPECT_EQ(keys.list_history_key_ids("quv-driver").value(), std::vector<std::string>{service});
  EXPECT_TRUE(keys.load_history_key("quv-driver", service)->key == first->key);
  EXPECT_EQ(keys.load_history_key("quv-driver", service + "x").error(), HealthCategory::key_unavailable);

  // A stored key of the wrong length is reported as corrupt by both ways of asking and is not
  // replaced. Overwriting it would destroy whatever chance remained of restoring the right one.
  secrets->put(service, std::string(16, 'k'));
  EXPECT_EQ(keys.history_key_entry("quv-driver").error(), HealthCategory::key_corrupt);
  EXPECT_EQ(keys.load_history_key("quv-driver", service).error(), HealthCategory::key_corrupt);
}

// Events carry HMAC-SHA256 of the session label keyed with HKDF-SHA256 of the
// history key (no salt, the profile's label); the ids were computed apart
// from this code.
TEST(HistoryStore, SessionIdsFollowFromTheHistoryKeyAlone) {
  Fixture f;
  std::string key(kHistoryKeyBytes, '\0');
  // A fixed key of the bytes 0, 1, 2 and so on makes the ids below constants. A change to the
  // derivation would break them, and with it the link between a session's events already on disk
  // and its new ones. The second label is hashed as its UTF-8 bytes.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
  f.secrets->put(history_key_service("quv-driver"), key);
  auto store = f.open();
  EXPECT_EQ(store->history_session_id("agent-1"), "1531e4553c0d1d428e9f114f91a34905");
  EXPECT_EQ(store->history_session_id("sessi\xc3\xb3n"), "38f2979511e68eb1fbac8a78dc202107");
  // A second store derives the same id from the stored key, so nothing about the ids has to be
  // saved. Both stores can be open because neither is enabled and holds the writer lock.
  EXPECT_EQ(f.open()->history_session_id("agent-1"), "1531e4553c0d1d428e9f114f91a34905");

  // The first id ever asked for makes the history key.
  Fixture g;
  EXPECT_TRUE(g.open()->history_session_id("agent-1"));
  EXPECT_TRUE(g.secrets->holds(history_key_service("quv-driver")));
}

TEST(HistoryStore, KeyFailuresAndARefusedDestroyAreReported) {
  Fixture f;
  f.secrets->put(history_key_service("quv-driver"), std::string(16, 'k'));
  auto store = f.open();
  // The cause goes to the caller as the error, while the status keeps saying disabled. This
  // differs from opening a store whose state file says enabled: there no caller waits for an
  // answer, so the cause is put into the health.
  auto enabled = store->history_enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), HealthCategory::key_corrupt);
  EXPECT_FALSE(store->history_status_snapshot().enabled);
  EXPECT_EQ(store->history_status_snapshot().health, HealthCategory::disabled) << "a writer that never started leaves the cell as it was";

  Fixture g;
  // The secrets now refuse to erase, so the delete fails after the history was running. Here the
  // health does keep the cause, because the key still exists and a status of plain disabled would
  // suggest that it had been destroyed.
  g.secrets->refuse_erase = true;
  auto other = g.open();
  ASSERT_TRUE(other->history_enable());
  auto erased = other->history_delete();
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error(), HealthCategory::key_destroy_failed);
  EXPECT_EQ(other->history_status_snapshot().health, HealthCategory::key_destroy_failed);

  Fixture h;
  h.secrets->locked = true;
  auto locked = h.open();
  auto refused = locked->history_enable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HealthCategory::key_locked);
  EXPECT_EQ(locked->history_status_snapshot().health, HealthCategory::disabled);
}

// The switches a store refuses, and those it takes without a writer:
// state.json changes only where an operation succeeds.
TEST(HistoryStore, RefusedSwitchesLeaveTheStateFileAndOnlySuccessWritesIt) {
  const auto state_text = [](const stdfs::path& root) {
    std::ifstream in(root / "state.json");
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(none)");
  };
  {
    Fixture f;
    auto o = testing::store_options(f.root, f.secrets, f.clock);
    o.admitted = false;
    auto outside = HistoryStore::open(std::move(o));
    // Goes through the operations as pointers to members; they share one signature, so one loop
    // can check that each is refused in the same way. None of them may have written state.json,
    // which is read once after the loop.
    for (auto op : {&HistoryStore::history_enable, &HistoryStore::history_pause, &HistoryStore::history_resume,
                    &HistoryStore::history_flush}) {
      auto refused = ((*outside).*op)();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), HealthCategory::not_admitted);
    }
    EXPECT_EQ(state_text(f.root), "(none)");
    // Switching off needs no admission.
    ASSERT_TRUE(outside->history_disable());
    EXPECT_EQ(state_text(f.root), R"({"enabled":false,"paused":false})");
  }
  Fixture f;
  auto store = f.open();
  for (auto op : {&HistoryStore::history_pause, &HistoryStore::history_resume, &HistoryStore::history_flush}) {
    auto refused = ((*store).*op)();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HealthCategory::disabled);
  }
  // Puts a paused state on disk behind the store's back. The disable succeeds although the history
  // was never on, and writes both switches as false, so a later enable does not start out paused.
  // It leaves no control event: the words at the end begin with "enable".
  ASSERT_TRUE(persist_history_state(f.root, false, true));
  auto off = store->history_disable();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->health, HealthCategory::disabled);
  EXPECT_EQ(state_text(f.root), R"({"enabled":false,"paused":false})");

  // A second enable is the status alone: no event, no chunk.
  ASSERT_TRUE(store->history_enable());
  const std::size_t chunks = f.chunk_count();
  ASSERT_TRUE(store->history_enable());
  ASSERT_TRUE(store->history_resume());  // resuming a running history is recorded too
  EXPECT_EQ(f.chunk_count(), chunks);
  // A paused history still takes a flush; a resume writes the state back.
  ASSERT_TRUE(store->history_pause());
  EXPECT_EQ(state_text(f.root), R"({"enabled":true,"paused":true})");
  // The flush goes through the running writer although calls are refused during a pause, and it
  // does not lift the pause: the health in its answer is still "paused".
  auto flushed = store->history_flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->health, HealthCategory::paused);
  ASSERT_TRUE(store->history_resume());
  EXPECT_EQ(state_text(f.root), R"({"enabled":true,"paused":false})");
  ASSERT_TRUE(store->history_disable());
  auto events = store->record_access_event({}, true);
  ASSERT_TRUE(events);
  std::vector<std::string> words;
  for (const auto& e : *events) {
    if (const auto* c = std::get_if<ControlPayload>(&e.data.payload)) {
      words.emplace_back(control_operation_value(c->operation));
    }
  }
  // The list shows which operations leave an event. The second enable is missing, as it changed
  // nothing, while the resume of a running history is there. The disable is the last word, so its
  // event is written before the writer stops.
  EXPECT_EQ(words, (std::vector<std::string>{"enable", "resume", "pause", "flush", "resume", "disable"}));
}

TEST(HistoryStore, EnabledStateStartsTheWriterAgainOnOpen) {
  Fixture f;
  {
    auto store = f.open();
    ASSERT_TRUE(store->history_enable());
    // No flush follows: the store is destroyed at the end of the block, and that alone has to
    // bring the queued event to disk and release the lock, or the second store could neither count
    // it nor start its writer.
    store->record_session_event("s", true);
  }
  auto store = f.open();
  EXPECT_TRUE(store->history_status_snapshot().enabled);
  EXPECT_EQ(store->history_status_snapshot().health, HealthCategory::ready);
  store->record_session_event("s", false);
  auto events = store->record_access_event({}, true);
  ASSERT_TRUE(events);
  // The enable, the session's start and its end. Starting from the state file leaves no control
  // event, and the numbering goes on after the highest stored sequence, so the event after the
  // restart is number 3 and not 1.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(events->back().data.sequence, 3u);
}

// Reads of a disabled history take the writer lock themselves: each that
// returns events leaves one new chunk holding its access event, one that
// returns none leaves nothing.
TEST(HistoryStore, ReadsKeepTheNewestWithinTheirBoundsAndLeaveOneAccessEventEach) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->history_enable());  // 1
  for (int i = 0; i < 250; ++i) store->record_session_event("agent-1", true);  // 2 to 251
  ASSERT_TRUE(store->history_flush());                                                // 252
  ASSERT_TRUE(store->history_disable());                                              // 253
  // The 250 events are sent without waiting. If the queue had overflowed, the numbers below would
  // all be off, so this check makes such a failure name its cause.
  ASSERT_EQ(store->history_status_snapshot().dropped_events, 0u);
  // Uses the first and last element, so it must not be called with an empty list; the loop below
  // asks for it only where events are expected.
  const auto sequences = [](const std::vector<HistoryEvent>& events) {
    return std::pair{events.front().data.sequence, events.back().data.sequence};
  };
  const std::string own = *store->history_session_id("agent-1");
  struct Case {
    HistoryQuery query;
    std::size_t returned;
    // The cases depend on their order, since each read that returns events adds one. The history
    // ends at 253, so the first read gives the 50 from 204 to 253 and leaves 254. The second reads
    // just that one and leaves 255, and the third gives the 200 from 56 to 255. A limit counts
    // from the newest end, while the result runs from old to new.
    std::pair<std::uint64_t, std::uint64_t> first_and_last;  // of what was returned
  } cases[] = {
      {{}, 50, {204, 253}},
      {{.limit = 0}, 1, {254, 254}},  // the access event of the read before
      {{.limit = 1000}, 200, {56, 255}},
      {{.since_sequence = 5, .until_sequence = 4}, 0, {}},
      {{.session_id = "agent-1", .until_sequence = 3}, 2, {2, 3}},
      {{.session_id = own, .since_sequence = 250, .until_sequence = 260}, 2, {250, 251}},
      // Control and access events carry no session: no filter finds them.
      {{.session_id = "agent-2"}, 0, {}},
  };
  for (const auto& c : cases) {
    const std::size_t chunks = f.chunk_count();
    // The session filter takes the plain label or the derived id: the table uses "agent-1" once
    // and the hex id once, and both find the session's events. The bounds include both ends, so
    // 250 to 260 finds 250 and 251, where the session's events stop.
    auto events = store->record_access_event(c.query, false);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), c.returned);
    EXPECT_EQ(f.chunk_count(), chunks + (c.returned ? 1 : 0));
    if (c.returned) {
      EXPECT_EQ(sequences(*events), c.first_and_last);
    }
  }
  auto newest = store->record_access_event({.limit = 1}, true);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->front().type, event_type::access);
  const auto& access = std::get<AccessPayload>(newest->front().data.payload);
  EXPECT_EQ(access.operation, "agent_query");
  // The newest event belongs to the last read that returned something, the one with 2 events; the
  // search for "agent-2" came later but found nothing and left no trace. It is named "agent_query"
  // because the reads in the loop pass false for from_cli.
  EXPECT_EQ(access.returned_events, 2u);
  EXPECT_FALSE(store->history_status_snapshot().enabled);
}

// A writer that cannot start leaves no chunk behind it: the lock is held
// elsewhere, or the quota has no room for a chunk's header.
TEST(HistoryStore, AWriterThatCannotStartMakesNoChunk) {
  Fixture held;
  // The test holds the lock itself and plays the part of another daemon on the same root. It keeps
  // it to the end of the test, so both the enable and the delete below run into it.
  auto lock = acquire_writer_lock(held.root);
  ASSERT_TRUE(lock);
  auto refused = held.open()->history_enable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HealthCategory::writer_stopped);
  EXPECT_EQ(held.chunk_count(), 0u);
  EXPECT_FALSE(stdfs::exists(held.root / "state.json")) << "disk stays where memory is: off";
  // Nor does a delete go on without the lock; nothing was destroyed, so
  // the cell still says what history is: off.
  held.secrets->put(history_key_service("quv-driver"), std::string(32, 'k'));
  auto deleting = held.open();
  auto erased = deleting->history_delete();
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error(), HealthCategory::writer_stopped);
  EXPECT_EQ(deleting->history_status_snapshot().health, HealthCategory::disabled);
  EXPECT_TRUE(held.secrets->holds(history_key_service("quv-driver"))) << "the key outlives a refused delete";

  Fixture full;
  // A quota of 16 bytes is too small even for a chunk's header. The room is checked before a file
  // is left behind; otherwise each failed enable would add an empty chunk to a folder that is
  // already full.
  auto store = full.open(16);
  auto over = store->history_enable();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), HealthCategory::quota_reached);
  EXPECT_EQ(full.chunk_count(), 0u);
  EXPECT_FALSE(store->history_status_snapshot().enabled);
  EXPECT_EQ(store->history_status_snapshot().health, HealthCategory::disabled);
}

// A bounded runtime with the two tools over `store`, whose manifest holds
// both operations: no one is asked.
std::shared_ptr<engine::SessionRuntime> history_tools_runtime(std::shared_ptr<HistoryStore> store) {
  constexpr std::int64_t now = 1'800'000'000'000;
  auto manifest = std::make_shared<authorization::CapabilityManifest>();
  manifest->allowed_tools = {"history_query", "history_status"};
  manifest->history_operations = {"query", "status"};
  // The manifest's lifetime begins at the same fixed moment that the runtime's wall clock returns
  // below. Both have to agree, or the manifest could count as expired or not yet valid when a tool
  // is called.
  authorization::testing::start_lifetime(*manifest, authorization::testing::fixed_clocks(now), 3600, 3600);
  // The lambda refers to the store parameter by reference, so the tools have to be registered
  // before this function returns. The build below takes place inside it.
  engine::RuntimeOptions options = engine::testing::test_options([&](engine::ToolRegistry& registry) {
    registry.register_tool(make_history_status_tool(store));
    registry.register_tool(make_history_query_tool(store));
  });
  options.authorization->mode = policy::PermissionMode::bounded;
  options.authorization->manifest = manifest;
  options.wall_clock = [] { return now; };
  auto runtime = engine::build_session_runtime(std::move(options));
  // A runtime that cannot be built becomes a null pointer. Callers check for it with ASSERT before
  // they call a tool.
  return runtime ? std::move(*runtime) : nullptr;
}

std::optional<engine::ToolResult> call_history_tool(const std::shared_ptr<engine::SessionRuntime>& runtime,
                                                    std::string tool, value args) {
  std::optional<engine::ToolResult> out;
  engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    // The coroutine runs to its end on an event loop inside run, so the references it captures
    // stay valid. If the call never finished, out would stay empty, and the callers check for that
    // before they use the result.
    out = co_await engine::call_tool(runtime, std::move(tool), std::move(args), {});
  });
  return out;
}

std::string first_text(const engine::ToolResult& r) { return r.content.empty() ? "" : r.content[0].text.value_or(""); }

// The two tools through the call pipeline: each refusal is a plain result
// with its stable code, and a query keeps the newest events within 1 to 200.
TEST(HistoryTools, AnswerThroughThePipelineWithTheirCodes) {
  Fixture f;
  auto store = f.open();
  ASSERT_TRUE(store->history_enable());
  for (int i = 0; i < 240; ++i) store->record_session_event("s", i % 2 == 0);
  ASSERT_TRUE(store->history_flush());
  auto runtime = history_tools_runtime(store);
  ASSERT_TRUE(runtime);
  const auto call = [&](std::string tool, value args) { return call_history_tool(runtime, std::move(tool), std::move(args)); };
  const auto text = first_text;
  struct Case {
    const char* args;
    std::string text;
    std::optional<std::size_t> events;  // none: refused with `code`
    const char* code;
  };
  const std::string invalid = "history_query arguments are invalid";
  // A limit outside 1 to 200 is treated in two ways: 0 and 1000 are moved to the nearest bound,
  // whereas -1 and 2.5 are no unsigned whole number and are refused. Equal bounds are a valid
  // range of one event. A session that does not exist gives an empty list and no error. The
  // queries add access events as they go, but no expected count depends on them.
  const Case cases[] = {
      {"{}", "Returned 50 encrypted Computer History metadata event(s).", 50, nullptr},
      {R"({"limit":1000})", "Returned 200 encrypted Computer History metadata event(s).", 200, nullptr},
      {R"({"limit":0})", "Returned 1 encrypted Computer History metadata event(s).", 1, nullptr},
      {R"({"since_sequence":10,"until_sequence":10})", "Returned 1 encrypted Computer History metadata event(s).", 1,
       nullptr},
      {R"({"session_id":"none"})", "Returned 0 encrypted Computer History metadata event(s).", 0, nullptr},
      {R"({"limit":-1})", invalid, std::nullopt, "invalid_history_query"},
      {R"({"limit":2.5})", invalid, std::nullopt, "invalid_history_query"},
      {R"({"session_id":7})", invalid, std::nullopt, "invalid_history_query"},
      {R"({"since_sequence":10,"until_sequence":9})", "since_sequence must not exceed until_sequence", std::nullopt,
       "invalid_history_query_range"},
  };
  for (const auto& c : cases) {
    auto r = call("history_query", boost::json::parse(c.args));
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(text(*r), c.text) << c.args;
    ASSERT_TRUE(r->structured) << c.args;
    if (c.events) {
      EXPECT_FALSE(r->error()) << c.args;
      EXPECT_EQ(r->structured->at("events").as_array().size(), *c.events) << c.args;
      EXPECT_EQ(r->structured->at("metadata_only"), true) << c.args;
      EXPECT_EQ(r->structured->at("model_context_disclosure"), true) << c.args;
    } else {
      EXPECT_TRUE(r->error()) << c.args;
      EXPECT_EQ(r->structured->at("code"), c.code) << c.args;
    }
  }
  // The pipeline hands a tool only objects; the reader also takes the four
  // members by position.
  const auto positional = read_history_query(boost::json::parse("[5,null,3,8]"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->limit, 5u);
  EXPECT_FALSE(positional->session_id);
  EXPECT_EQ(positional->since_sequence, 3u);
  EXPECT_EQ(positional->until_sequence, 8u);
  EXPECT_FALSE(read_history_query(boost::json::parse("[1,null,1,1,1]")));
  // A member the schema does not name the pipeline refuses first; the reader
  // refuses it too.
  EXPECT_FALSE(read_history_query(boost::json::parse(R"({"other":1})")));

  auto status = call("history_status", object{});
  ASSERT_TRUE(status);
  EXPECT_EQ(text(*status), "Computer History status returned as structured metadata.");
  EXPECT_EQ(status->structured->at("encrypted"), true);
  EXPECT_EQ(status->structured->at("enabled"), true);
}

// Before admission the status still answers, and a query is refused with
// the store's code.
TEST(HistoryTools, AStoreNotAdmittedAnswersItsStatusAndRefusesQueries) {
  Fixture f;
  auto o = testing::store_options(f.root, f.secrets, f.clock);
  // The store is open and has its root, but admission is missing. That is another case than having
  // no store at all: the status comes from the store and says so in its "admitted" member, while a
  // query ends in an error result with a stable code.
  o.admitted = false;
  auto runtime = history_tools_runtime(HistoryStore::open(std::move(o)));
  ASSERT_TRUE(runtime);
  auto refused = call_history_tool(runtime, "history_query", object{});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->error());
  EXPECT_EQ(first_text(*refused), "Computer History query refused: history_preview_not_admitted");
  EXPECT_EQ(velmoran::json::write_sorted(*refused->structured), R"({"code":"history_preview_not_admitted"})");
  auto status = call_history_tool(runtime, "history_status", object{});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->error());
  EXPECT_EQ(first_text(*status), "Computer History status returned as structured metadata.");
  EXPECT_EQ(status->structured->at("admitted"), false);
  EXPECT_EQ(status->structured->at("encrypted"), true);
}

// What the two tools publish, byte for byte: the query's bounds and the
// closed, empty status input.
TEST(HistoryTools, PublishTheirInputSchemas) {
  // A plain array is needed because the pairs hold unique pointers: they are built in place here,
  // whereas a vector filled from a braced list would have to copy them. Both tools are made
  // without a store, which is enough as long as only their descriptors are read.
  const std::pair<std::unique_ptr<engine::DriverTool>, std::string> cases[] = {
      {make_history_query_tool(nullptr),
       R"({"additionalProperties":false,"properties":{"limit":{"maximum":200,"minimum":1,"type":"integer"},)"
       R"("session_id":{"maxLength":128,"minLength":1,"type":"string"},)"
       R"("since_sequence":{"minimum":1,"type":"integer"},"until_sequence":{"minimum":1,"type":"integer"}},)"
       R"("type":"object"})"},
      {make_history_status_tool(nullptr), R"({"additionalProperties":false,"properties":{},"type":"object"})"},
  };
  for (const auto& [tool, schema] : cases) {
    // The keys are sorted when written, so the comparison does not depend on the order in which
    // the schema was put together. The text is what clients see, so any change to a bound or a
    // member shows up here as a difference.
    EXPECT_EQ(velmoran::json::write_sorted(tool->descriptor().input_schema), schema) << tool->descriptor().name;
  }
}

}  // namespace
}  // namespace quv::history
