// The service program started as a user starts it: its folders, its log, its
// database, its listeners, and how it ends.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "service_harness.hpp"

namespace velmoran::e2e {
namespace {

// The UTC date `days` from today.
std::string utc_day(int days = 0) {
  // UTC days have no summer time shift, so adding 86400 seconds a day lands on the wanted date: 1
  // gives tomorrow.
  std::time_t now = std::time(nullptr) + std::time_t{days} * 86400;
  std::tm tm{};
  gmtime_r(&now, &tm);
  // A date such as 2000-01-31 takes 10 characters and the ending null, so 16 bytes are enough.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Masks off the file type bits, so a folder and a plain file can both be compared with a bare
// permission value such as 0700.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Naming VELMORAN_BIND keeps the service on loopback; the Tailnet tests leave it out to get the
// default addresses. Callers may add more variables to the result before they start the service.
EnvChanges local_only(int port) {
  return {{"VELMORAN_BIND", "127.0.0.1"}, {"VELMORAN_PORT", std::to_string(port)}};
}

TEST(ServiceStartup, ServesUntilToldToStopAndKeepsItsId) {
  Sandbox box;
  std::string id;
  // Both rounds use the same box, so the second service opens the database the first one made.
  // That is what lets the id be compared across a restart, besides checking that either signal
  // ends the service with status 0.
  for (int stop : {SIGINT, SIGTERM}) {
    int port = free_port();
    auto env = local_only(port);
    // The blanks are there to be trimmed: the log must say `host=box-1`.
    env["COMPUTERNAME"] = "  box-1 ";
    Process service(box.argv(), box.env(env));
    ASSERT_TRUE(service.wait_for("service started")) << service.err();
    EXPECT_NE(service.err().find("service started host=box-1 data=" + box.data().string() +
                                  " settings=" + box.config().string() + " version=0.0.12\n"),
              std::string::npos)
        << service.err();
    std::string listening = "INFO velmoran_service::server: listening on ws://127.0.0.1:" + std::to_string(port) + "/ws\n";
    auto at = service.err().find(listening);
    ASSERT_NE(at, std::string::npos) << service.err();
    // Whoever waits for `service started` can rely on the listener being up already, so the order
    // of the two lines matters.
    EXPECT_LT(at, service.err().find("service started"));
    service.signal(stop);
    EXPECT_EQ(service.wait(), 0) << service.err();
    EXPECT_NE(service.err().find("INFO velmoran_service: told to stop"), std::string::npos) << service.err();
    // Standard error is a pipe here: no colour.
    EXPECT_EQ(service.err().find('\x1b'), std::string::npos);

    // WAL mode is recorded in the database file itself, so a separate sqlite process still sees it
    // after the service has ended.
    EXPECT_EQ(sqlite(box.db(), "PRAGMA journal_mode"), "wal\n");
    auto now_id = sqlite(box.db(), "SELECT value FROM meta WHERE key = 'service_id'");
    EXPECT_TRUE(std::regex_match(now_id, std::regex("[0-9a-f]{32}\n"))) << now_id;
    // The first round stores the id, and the second must read the same one.
    if (id.empty()) id = now_id;
    EXPECT_EQ(now_id, id);
  }
  // Lists tables and named indexes. Automatic indexes have no sql text and drop out, as do the
  // full-text index's own tables; `entries_fts` itself stays, since the pattern needs at least one
  // more character. A table or index added to the schema must be added here, in name order.
  EXPECT_EQ(sqlite(box.db(), "SELECT name FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE "
                             "'entries_fts_%' ORDER BY name"),
            "api_keys\nasks\nblobs\nentries\nentries_counted\nentries_fts\nentries_uncounted\nmessage_pins\nmeta\n"
            "projects\nproxy_samples\nqueued_messages\nrunning_threads\nthreads\nthreads_updated\nusage\nusage_at\n");
  EXPECT_EQ(mode_of(box.data()), 0700u);
  EXPECT_EQ(mode_of(box.db()), 0600u);
  auto log = read_file(box.data() / "logs" / ("service." + utc_day() + ".log"));
  EXPECT_NE(log.find("told to stop"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// A stop that comes while start-up is still going abandons it and ends well,
// whichever step it meets.
TEST(ServiceStartup, StopsWhenToldDuringStartUp) {
  Sandbox box;
  // The same two steps are repeated because the signal lands a little after the line was seen, at
  // a point that differs from run to run. Only the first round can start without a database; later
  // ones meet what earlier rounds left in the box.
  for (const char* step : {"listening on", "service started", "listening on", "service started", "listening on",
                           "service started", "listening on", "service started"}) {
    Process service(box.argv(), box.env(local_only(free_port())));
    ASSERT_TRUE(service.wait_for(step)) << service.err();
    service.signal(SIGINT);
    ASSERT_EQ(service.wait(), 0) << service.err();
    EXPECT_NE(service.err().find("told to stop"), std::string::npos);
  }
}

TEST(ServiceStartup, RefusesAnOldDatabaseAndLeavesItAsItWas) {
  Sandbox box;
  std::filesystem::create_directories(box.data());
  // A `threads` table of this shape is enough for the service to take the file for an old one.
  sqlite(box.db(), "CREATE TABLE threads (id TEXT PRIMARY KEY, thinking_level TEXT); "
                   "INSERT INTO threads VALUES ('t1', 'high');");
  // The whole file is compared byte for byte, so even a switch to WAL mode, which changes the
  // header, would show.
  auto before = read_file(box.db());
  auto ran = run(box.argv(), box.env(local_only(free_port())));
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("ERROR velmoran_service: " + box.db().string() +
                         " is from Velmoran 0.0.9 or older: start Velmoran 0.0.10 on it once, which converts it\n"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find("service started"), std::string::npos);
  EXPECT_EQ(read_file(box.db()), before);
  // `delete` is SQLite's default journal mode, and `threads` alone shows that no new table was
  // added.
  EXPECT_EQ(sqlite(box.db(), "PRAGMA journal_mode; SELECT name FROM sqlite_schema WHERE type = 'table';"),
            "delete\nthreads\n");
}

// Failures before the database is opened: exit 1 and no service.db.
TEST(ServiceStartup, FailsBeforeOpeningTheDatabase) {
  // Lives outside the loop, so the port stays taken through all the cases.
  HeldPort held;
  std::string held_port = std::to_string(held.port());
  struct Case {
    const char* name;
    EnvChanges env;
    std::string service_toml;  // empty: none
    std::vector<std::string> expected;
  };
  // One free port serves several cases, since each run ends before the next begins.
  int free = free_port();
  // Each expected piece is looked for on its own, so the process name between `(by ` and `, pid`
  // is left open; the pid is this test's, which holds the port. With an empty bind, the missing
  // address is reported although the port is bad too. In `listen = "localhost:7443"` the opening
  // quote is the tenth character of the second line, hence column 10. The UTF-16 text needs its
  // length of 10 given, because a plain literal would end at its first null byte.
  const Case cases[] = {
      {"port held",
       local_only(held.port()),
       "",
       {"ERROR velmoran_service: bind 127.0.0.1:" + held_port + ": Address already in use (by ",
        ", pid " + std::to_string(::getpid()) + "): stop it, or choose another port with VELMORAN_PORT\n"}},
      {"no valid address",
       {{"VELMORAN_BIND", "nonsense, 1.2.3"}, {"VELMORAN_PORT", std::to_string(free)}},
       "",
       {"ERROR velmoran_service: no address to listen on\n"}},
      {"empty bind and a bad port",
       {{"VELMORAN_BIND", ""}, {"VELMORAN_PORT", "-1"}},
       "",
       {"ERROR velmoran_service: no address to listen on\n"}},
      {"public listen is a host name",
       local_only(free),
       "[public]\nlisten = \"localhost:7443\"\n",
       {"ERROR velmoran_service: parse CONFIG/service.toml: invalid socket address syntax (an IP address and port, "
        "such as 0.0.0.0:7788) at line 2 column 10\n"}},
      {"service.toml in UTF-16",
       local_only(free),
       std::string("\xff\xfe[\0p\0]\0\n\0", 10),
       {"ERROR velmoran_service: read CONFIG/service.toml: stream did not contain valid UTF-8\n"}},
      {"public port held",
       local_only(free),
       "[public]\nlisten = \"127.0.0.1:" + held_port + "\"\nurl = \"wss://h.example\"\n",
       {"INFO velmoran_service::server: listening on ws://127.0.0.1:" + std::to_string(free) + "/ws\n",
        "ERROR velmoran_service: bind 127.0.0.1:" + held_port + ": Address already in use (by ",
        "): choose another port in service.toml's [public] listen\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (!c.service_toml.empty()) write_file(box.config() / "service.toml", c.service_toml);
    auto ran = run(box.argv(), box.env(c.env));
    EXPECT_EQ(ran.status, 1);
    // A copy, because the box's config folder is known only now and takes the place of the 6
    // letters of CONFIG.
    for (std::string line : c.expected) {
      if (auto at = line.find("CONFIG"); at != std::string::npos) line.replace(at, 6, box.config().string());
      EXPECT_NE(ran.err.find(line), std::string::npos) << line << "in:\n" << ran.err;
    }
    EXPECT_FALSE(std::filesystem::exists(box.db()));
    // The public port is bound after the local one, so that case alone has a listening line before
    // it fails.
    if (std::string(c.name) != "public port held") {
      EXPECT_EQ(ran.err.find("listening on"), std::string::npos);
    }
  }
}

// Port 0 lets the system choose; the log names the port it chose.
TEST(ServiceStartup, PortZeroLogsThePortChosen) {
  Sandbox box;
  Process service(box.argv(), box.env(local_only(0)));
  ASSERT_TRUE(service.wait_for("service started")) << service.err();
  std::smatch found;
  // The match holds iterators into the searched text, so the text needs a name and must outlive
  // `found`.
  const std::string err = service.err();
  ASSERT_TRUE(std::regex_search(err, found, std::regex("listening on ws://127\\.0\\.0\\.1:(\\d+)/ws\n"))) << err;
  EXPECT_NE(found[1], "0");
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 0);
}

// A data folder is served by one service at a time, and one this user
// cannot write is named before anything listens.
TEST(ServiceStartup, OneServiceADataFolderAndItsProblemsComeFirst) {
  Sandbox box;
  Process first(box.argv(), box.env(local_only(free_port())));
  ASSERT_TRUE(first.wait_for("service started")) << first.err();
  // The second service gets a port of its own, so the data folder is the one thing the two can
  // clash over.
  auto second = run(box.argv(), box.env(local_only(free_port())));
  EXPECT_EQ(second.status, 1);
  // Compares the whole of standard error, so no log line may come before the refusal.
  EXPECT_EQ(second.err, "Error: another service (pid " + std::to_string(first.pid()) + ") is using the data folder " +
                            box.data().string() + "\n");
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);

  if (::geteuid() != 0) return;  // the rest needs another user
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char made[] = "/tmp/velmoran_e2e_shared_XXXXXX";
  const std::filesystem::path shared = ::mkdtemp(made);
  // mkdtemp makes the folder for its owner alone; others need read and search rights to reach the
  // two folders inside.
  std::filesystem::permissions(shared, std::filesystem::perms(0755));
  std::filesystem::create_directory(shared / "data");
  std::filesystem::create_directory(shared / "config");
  // The config folder is open to everyone, so that only the data folder, which root owns, can be
  // the reason for the refusal.
  std::filesystem::permissions(shared / "config", std::filesystem::perms(0777));
  // Changes user and group and clears the extra groups, so no right of root's groups is left to
  // the service.
  auto foreign = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", service_bin().string(),
                      "--data-dir", (shared / "data").string(), "--config-dir", (shared / "config").string()},
                     box.env(local_only(free_port())));
  // The checks below need only the text of the path, so the folder can go first.
  std::filesystem::remove_all(shared);
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err, "Error: data folder " + (shared / "data").string() +
                             " is not writable by you (owner root): choose another with --data-dir\n");
}

TEST(ServiceStartup, PublicListenerWithoutAGoodUrlTakesApiKeysOnly) {
  struct Case {
    std::string url_line;  // in [public]; empty: none
    std::string shown;     // the url the log names
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"", "?", "this service has no [public] url in service.toml"},
           {"url = \"https://h.example\"\n", "https://h.example",
            "this service's [public] url is invalid (unsupported scheme https://)"},
       }) {
    Sandbox box;
    int local = free_port();
    int pub = free_port();
    // The url line follows `listen` directly, which keeps it inside the `[public]` table.
    write_file(box.config() / "service.toml",
               "[public]\nlisten = \"127.0.0.1:" + std::to_string(pub) + "\"\n" + c.url_line);
    Process service(box.argv(), box.env(local_only(local)));
    ASSERT_TRUE(service.wait_for("service started")) << service.err();
    std::string p = std::to_string(pub);
    // The lines are looked for one by one, so their order is not fixed here.
    for (const std::string& line : std::vector<std::string>{
             "INFO velmoran_service: public listener on 127.0.0.1:" + p + " url=" + c.shown + "\n",
             "WARN velmoran_service: public listener: API keys only, no forge tokens: " + c.reason + "\n",
             "listening on ws://127.0.0.1:" + std::to_string(local) + "/ws\n",
             "listening on ws://127.0.0.1:" + p + "/ws (public: bearer token required)\n",
         }) {
      EXPECT_NE(service.err().find(line), std::string::npos) << line << "in:\n" << service.err();
    }
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(), 0);
  }
}

// On a terminal whatever NO_COLOR says: the service does not read it.
TEST(ServiceStartup, ColourOnlyOnATerminal) {
  Sandbox box;
  // An empty VELMORAN_BIND makes the service end by itself with an error, so there is a coloured
  // line to look for and no signal to send.
  std::string command = "env -u VELMORAN_PORT HOME=" + box.root().string() + " NO_COLOR=1 VELMORAN_BIND= " +
                        service_bin().string() + " --data-dir " + box.data().string();
  // `script` runs the command on a pseudo-terminal and, with `-e`, passes on its exit status. What
  // the service writes to standard error arrives in `ran.out`, because the terminal is a single
  // stream.
  auto ran = run({"script", "-qec", command, "/dev/null"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.out.find("\x1b[31mERROR"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("no address to listen on"), std::string::npos) << ran.out;
  auto log = read_file(box.data() / "logs" / ("service." + utc_day() + ".log"));
  EXPECT_NE(log.find("ERROR velmoran_service: no address to listen on"), std::string::npos) << log;
  // Colour is decided for each output: the same error is plain in the log file.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(ServiceStartup, LogsToStandardErrorAloneWhenTheLogFolderCannotBeMade) {
  Sandbox box;
  // A plain file under this name stops the folder from being made, and the service must start all
  // the same.
  write_file(box.data() / "logs", "a file where the folder goes\n");
  // VELMORAN_LOG adds to the default filter: here it quiets one target.
  auto env = local_only(free_port());
  env["VELMORAN_LOG"] = "velmoran_service::server=warn";
  Process service(box.argv(), box.env(env));
  ASSERT_TRUE(service.wait_for("service started")) << service.err();
  EXPECT_NE(service.err().find("WARN velmoran_service::logging: logging to stderr only: create " +
                               (box.data() / "logs").string() + ": not a folder\n"),
            std::string::npos)
      << service.err();
  // The listening line is INFO from the quieted target, so it is gone, while `service started`
  // from another target was still seen above.
  EXPECT_EQ(service.err().find("listening on"), std::string::npos) << service.err();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 0);
}

TEST(ServiceStartup, KeepsTheThirtyNewestLogFiles) {
  Sandbox box;
  auto logs = box.data() / "logs";
  // The day is padded to two digits, so that name order is date order.
  for (int day = 1; day <= 31; ++day) {
    write_file(logs / ("service.2000-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".log"), "old\n");
  }
  // Not a service log, so it must be neither counted nor deleted.
  write_file(logs / "notes.txt", "mine\n");
  // With no address to listen on the run ends by itself; old logs are cleared even when start-up
  // fails.
  auto ran = run(box.argv(), box.env({{"VELMORAN_BIND", ""}}));
  EXPECT_EQ(ran.status, 1);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logs)) names.push_back(e.path().filename().string());
  // A directory is read in no fixed order, and the checks below go by position.
  std::sort(names.begin(), names.end());
  // The 31 old files and today's make 32, so the two oldest go: 3 to 31 January are 29 files, and
  // today's is the thirtieth. Stops here on a mismatch, because `names[1]` must exist.
  ASSERT_EQ(names.size(), 31u);  // 30 service files and notes.txt
  EXPECT_EQ(names.front(), "notes.txt");
  EXPECT_EQ(names[1], "service.2000-01-03.log");
  EXPECT_EQ(names.back(), "service." + utc_day() + ".log");
}

TEST(ServiceStartup, AFailedLogFileWriteIsDroppedWithANote) {
  Sandbox box;
  auto logs = box.data() / "logs";
  std::filesystem::create_directories(logs);
  // Today's file, and tomorrow's should the day roll over meanwhile, on a full device.
  for (int day : {0, 1}) std::filesystem::create_symlink("/dev/full", logs / ("service." + utc_day(day) + ".log"));
  // Opening `/dev/full` works but writing to it fails, so the service meets the error only when it
  // logs, and must keep running.
  Process service(box.argv(), box.env(local_only(free_port())));
  ASSERT_TRUE(service.wait_for("service started")) << service.err();
  // Waited for separately, since the note may come later than the start line.
  ASSERT_TRUE(service.wait_for("No space left on device\n")) << service.err();
  // The path is cut before the date, because either day's file may be the one that failed.
  EXPECT_NE(service.err().find("log file write dropped: write " + logs.string() + "/service."), std::string::npos)
      << service.err();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 0) << service.err();
}

// A VELMORAN_LOG that is not UTF-8 is ignored whole, the directive before the bad byte too.
TEST(ServiceStartup, AVelmoranLogThatIsNotUtf8AddsNothing) {
  // Each pair holds a filter and whether it should hide the listening line. The byte `\xff` never
  // occurs in UTF-8, so the second value is invalid though its first directive is the same.
  for (const auto& [value, quiet] : {std::pair<std::string, bool>{"velmoran_service::server=error", true},
                                     std::pair<std::string, bool>{"velmoran_service::server=error,\xff", false}}) {
    Sandbox box;
    auto env = local_only(free_port());
    env["VELMORAN_LOG"] = value;
    Process service(box.argv(), box.env(env));
    ASSERT_TRUE(service.wait_for("service started")) << service.err();
    // The comparison is true when the line is absent: the first value hides it, and the second,
    // ignored whole, leaves it in.
    EXPECT_EQ(service.err().find("INFO velmoran_service::server: listening on") == std::string::npos, quiet)
        << value << "\n" << service.err();
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(), 0) << service.err();
  }
}

// GoogleTest builds a new fixture object for each test, so no test sees another's box or stub.
class Tailnet : public ::testing::Test {
 protected:
  // A stand-in `tailscale` on PATH that runs `script`.
  EnvChanges with_tailscale(const std::string& script, int port) {
    auto stub = box_.root() / "bin" / "tailscale";
    write_file(stub, "#!/bin/sh\n" + script);
    // A newly written file is not executable, and the service could not run the stub without this.
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    // The stub's folder comes first, so it is found before an installed client, and the system
    // folders stay for commands such as `sleep` that the scripts call. VELMORAN_BIND is left out
    // on purpose: setting it would replace the default addresses under test.
    return {{"PATH", (box_.root() / "bin").string() + ":/usr/bin:/bin"}, {"VELMORAN_PORT", std::to_string(port)}};
  }
  Sandbox box_;
};

TEST_F(Tailnet, ListensOnLoopbackThenTheTailnetAddresses) {
  int port = free_port();
  // The stub writes down its arguments, so the test can see that it was called with the single
  // word `ip`, and then prints two addresses with a line between them that is not one.
  auto env = with_tailscale("echo \"$@\" > " + (box_.root() / "args").string() +
                                "\nprintf '192.0.2.7\\nnot an address\\n2001:db8::7\\n'\n",
                            port);
  auto ran = run(box_.argv(), box_.env(env));
  // The documentation address is not on this machine: the bind after the
  // loopback one fails, which shows the order.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(read_file(box_.root() / "args"), "ip\n");
  std::string p = std::to_string(port);
  auto loopback = ran.err.find("listening on ws://127.0.0.1:" + p + "/ws");
  auto tailnet = ran.err.find("ERROR velmoran_service: bind 192.0.2.7:" + p + ": Cannot assign requested address");
  ASSERT_NE(loopback, std::string::npos) << ran.err;
  ASSERT_NE(tailnet, std::string::npos) << ran.err;
  EXPECT_LT(loopback, tailnet);
  // Listeners are bound before the database is opened, so a failed bind leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(box_.db()));
}

TEST_F(Tailnet, AFailingClientLeavesLoopbackOnly) {
  int port = free_port();
  Process service(box_.argv(), box_.env(with_tailscale("echo 192.0.2.7\nexit 1\n", port)));
  ASSERT_TRUE(service.wait_for("service started")) << service.err();
  EXPECT_EQ(service.err().find("192.0.2.7"), std::string::npos) << service.err();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 0);
}

// A VELMORAN_BIND that is not UTF-8 is as none: loopback and the tailnet.
TEST_F(Tailnet, ABindListThatIsNotUtf8IsAsNone) {
  int port = free_port();
  // The file shows that the client was asked at all, which happens only when the bind list is
  // taken as unset.
  auto env = with_tailscale("echo ran > " + (box_.root() / "ran").string() + "\nexit 1\n", port);
  env["VELMORAN_BIND"] = "127.0.0.2,\xff";
  Process service(box_.argv(), box_.env(env));
  ASSERT_TRUE(service.wait_for("service started")) << service.err();
  EXPECT_EQ(read_file(box_.root() / "ran"), "ran\n");
  EXPECT_NE(service.err().find("listening on ws://127.0.0.1:" + std::to_string(port) + "/ws"), std::string::npos)
      << service.err();
  EXPECT_EQ(service.err().find("127.0.0.2"), std::string::npos) << service.err();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 0);
}

TEST_F(Tailnet, AClientThatHangsIsKilledAfterFiveSeconds) {
  int port = free_port();
  auto pid_file = box_.root() / "pid";
  // `$$` is the shell's pid, and `exec` lets `sleep` take over that same process, so the file
  // names the very process that has to be killed.
  Process service(box_.argv(), box_.env(with_tailscale("echo $$ > " + pid_file.string() + "\nexec sleep 60\n", port)));
  // 30 seconds leave room for the five-second limit but are less than the stub's 60, so a start in
  // time shows that the service did not wait for the stub to end.
  ASSERT_TRUE(service.wait_for("service started", std::chrono::seconds(30))) << service.err();
  EXPECT_NE(service.err().find("listening on ws://127.0.0.1:" + std::to_string(port) + "/ws"), std::string::npos);
  pid_t stub = std::stoi(read_file(pid_file));
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that was not
  // yet reaped would still count as existing.
  EXPECT_NE(::kill(stub, 0), 0);  // killed and reaped
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 0);
}

}  // namespace
}  // namespace velmoran::e2e
