/*
 * Runs the start-up moves on real folders under the system's temporary directory and checks what
 * is left in the files and the log. The fixture keeps the folders in use apart from the default
 * ones. File texts are compared whole, so an unwanted rewrite shows even when the settings would
 * mean the same. Running the migration again stands for the next start, which must finish what
 * failed and not repeat what was done. Log messages add up within a test, so later counts include
 * earlier steps.
 */
#include "agent/proxy/migrate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace velmoran::agent::proxy {
namespace {

namespace stdfs = std::filesystem;
using settings::agent_file_path;
using settings::proxy_file_path;

const std::string kAgentToml =
    "# mine\nmodel = \"m\"\n\n[proxy]\nurl = \"http://old\"\nkey = \"sk-old\"\n\n# servers\n[mcp.a]\ncommand = \"x\"\n";
// Only the table's header and its two keys go; the blank lines before and after it both stay,
// hence two in a row.
const std::string kAgentTomlRest = "# mine\nmodel = \"m\"\n\n\n# servers\n[mcp.a]\ncommand = \"x\"\n";

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side out of each other's
    // folders.
    root_ = stdfs::temp_directory_path() /
            ("velmoran-migrate-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    dirs_ = {root_ / "config", root_ / "data"};
    defaults_ = {root_ / "home" / "config", root_ / "home" / "data"};
  }
  void TearDown() override { stdfs::remove_all(root_); }

  static void put(const stdfs::path& path, const std::string& text) {
    // A failed assertion here ends only this helper, not the test that called it.
    ASSERT_TRUE(fs::write_file_atomically(path, text));
  }
  static std::string text(const stdfs::path& path) { return fs::read_file(path)->value_or("<none>"); }
  void migrate() { migrate_proxy_settings(dirs_, defaults_); }

  stdfs::path root_;
  Directories dirs_;
  Directories defaults_;
  log::Capture logged_;
};

TEST_F(MigrateTest, MovesTheTableIntoProxyJsonAndCutsItFromAgentToml) {
  struct Case {
    std::string name;
    std::optional<std::string> proxy_json;
    std::string after;
  };
  // In the last row api_key still stands before url afterwards, which shows that proxy.json was
  // not written again.
  const std::vector<Case> cases{
      {"no proxy.json", std::nullopt, "{\n  \"url\": \"http://old\",\n  \"api_key\": \"sk-old\"\n}"},
      {"same url keeps the management key", "{\"url\": \"http://old\", \"management_key\": \"mk\"}",
       "{\n  \"url\": \"http://old\",\n  \"api_key\": \"sk-old\",\n  \"management_key\": \"mk\"\n}"},
      {"another url drops it", "{\"url\": \"http://new\", \"management_key\": \"mk\"}",
       "{\n  \"url\": \"http://old\",\n  \"api_key\": \"sk-old\"\n}"},
      {"an api_key there wins", "{\"api_key\": \"sk-new\", \"url\": \"http://new\"}",
       "{\"api_key\": \"sk-new\", \"url\": \"http://new\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before has already cut its table, so each row starts from empty folders.
    stdfs::remove_all(root_);
    put(agent_file_path(dirs_), kAgentToml);
    ::chmod(agent_file_path(dirs_).c_str(), 0640);
    if (c.proxy_json) put(proxy_file_path(dirs_), *c.proxy_json);

    auto moved = move_proxy_out_of_agent_toml_locked(dirs_);
    ASSERT_TRUE(moved) << moved.error().full();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(text(proxy_file_path(dirs_)), c.after);
    EXPECT_EQ(text(agent_file_path(dirs_)), kAgentTomlRest);
    struct stat st {};
    ASSERT_EQ(::stat(agent_file_path(dirs_).c_str(), &st), 0);
    // The rewrite puts a new file in place, so the 0640 set above has to be carried over.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A proxy.json that the move creates is open to its owner alone, as it holds a key.
    if (!c.proxy_json) {
      ASSERT_EQ(::stat(proxy_file_path(dirs_).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(MigrateTest, NothingToMoveWritesNothing) {
  EXPECT_FALSE(*move_proxy_out_of_agent_toml(dirs_));
  // This proxy is a key inside the mcp table, not a table at the top level, so it is not moved.
  put(agent_file_path(dirs_), "[mcp]\nproxy = 1\n");
  migrate();
  EXPECT_EQ(text(agent_file_path(dirs_)), "[mcp]\nproxy = 1\n");
  EXPECT_FALSE(stdfs::exists(proxy_file_path(dirs_)));
  EXPECT_TRUE(logged_.messages().empty());

  put(agent_file_path(dirs_), "[proxy]\nurl = 1\n");
  auto refused = move_proxy_out_of_agent_toml(dirs_);
  ASSERT_FALSE(refused);
  // Column 7 is where the value starts in url = 1, after three letters, a space, the equals sign
  // and a space.
  EXPECT_EQ(refused.error().full(),
            agent_file_path(dirs_).string() + ": line 2, column 7: invalid type for proxy.url, expected a string");
}

TEST_F(MigrateTest, AFailedStepKeepsTheAddressSomewhereAndTheNextStartFinishes) {
  put(agent_file_path(dirs_), kAgentToml);
  const std::string warning = "agent.toml still has the proxy (the next start, or a save of it, tries again): ";

  // proxy.json cannot be written: agent.toml keeps its table.
  put(root_ / "not-a-folder", "");
  // A plain file stands where the data folder should be, so nothing can be written below it.
  migrate_proxy_settings({dirs_.config, root_ / "not-a-folder"}, defaults_);
  EXPECT_EQ(text(agent_file_path(dirs_)), kAgentToml);
  ASSERT_EQ(logged_.messages().size(), 1u);
  EXPECT_TRUE(logged_.messages()[0].starts_with(warning + "write " + (root_ / "not-a-folder").string()))
      << logged_.messages()[0];

  // proxy.json is saved but agent.toml cannot be replaced (it leads to a
  // file whose name leaves no room for a temporary's): both hold the address.
  const auto longest = dirs_.config / std::string(250, 'a');
  // File names are commonly limited to 255 bytes, so 250 leaves five for what a temporary name
  // adds.
  stdfs::rename(agent_file_path(dirs_), longest);
  stdfs::create_symlink(longest.filename(), agent_file_path(dirs_));
  migrate();
  EXPECT_EQ(text(longest), kAgentToml);
  EXPECT_EQ(load_proxy_settings(dirs_)->api_key, "sk-old");
  ASSERT_EQ(logged_.messages().size(), 2u);
  EXPECT_TRUE(logged_.messages()[1].starts_with(warning + "write ")) << logged_.messages()[1];

  // The next start finds the api_key in place and only rewrites agent.toml.
  stdfs::remove(agent_file_path(dirs_));
  stdfs::rename(longest, agent_file_path(dirs_));
  // This key differs from the table's sk-old, so the unchanged text below shows that proxy.json
  // was left alone.
  put(proxy_file_path(dirs_), "{\"url\": \"http://old\", \"api_key\": \"sk-newer\"}");
  migrate();
  EXPECT_EQ(text(agent_file_path(dirs_)), kAgentTomlRest);
  EXPECT_EQ(text(proxy_file_path(dirs_)), "{\"url\": \"http://old\", \"api_key\": \"sk-newer\"}");
  ASSERT_EQ(logged_.messages().size(), 3u);
  EXPECT_EQ(logged_.messages()[2], "the proxy moved out of agent.toml");
}

TEST_F(MigrateTest, CopiesTheAgentsFilesFromTheDefaultFolderOnce) {
  put(defaults_.config / "AGENTS.md", "be brief");
  put(defaults_.config / "skills" / "git" / "SKILL.md", "skill");
  put(defaults_.config / "agent.toml", kAgentToml);
  put(defaults_.data / "proxy.json", "{\"url\": \"http://home\", \"api_key\": \"sk-home\", \"management_key\": \"mk\"}");
  // With a skills folder already in use, the default one that has git must not be merged into it.
  put(dirs_.config / "skills" / "mine.md", "mine");
  stdfs::create_directories(dirs_.config);

  migrate();
  EXPECT_EQ(text(dirs_.config / "AGENTS.md"), "be brief");
  EXPECT_FALSE(stdfs::exists(dirs_.config / "skills" / "git"));
  // The copied agent.toml's table then moves, over the copied settings' key.
  EXPECT_EQ(text(agent_file_path(dirs_)), kAgentTomlRest);
  EXPECT_EQ(*load_proxy_settings(dirs_), (ProxySettings{"http://home", "sk-home", ""}));
  EXPECT_EQ(logged_.messages(),
            (std::vector<std::string>{"the agent's files copied", "the proxy moved out of agent.toml"}));

  // Once agent.toml is there nothing is copied again.
  stdfs::remove(dirs_.config / "AGENTS.md");
  // A copied file that the user deletes later must not come back.
  migrate();
  EXPECT_FALSE(stdfs::exists(dirs_.config / "AGENTS.md"));
  EXPECT_EQ(logged_.messages().size(), 2u);
}

TEST_F(MigrateTest, TheProxyCopyKeepsSettingsInUseThatHaveAnAddress) {
  put(defaults_.config / "agent.toml", "");
  put(defaults_.data / "proxy.json", "{\"url\": \"http://home\", \"api_key\": \"sk-home\"}");
  struct Case {
    std::string in_use;
    ProxySettings after;
  };
  // An address in use wins and does not take on the default key. A damaged file, or one without an
  // address, is replaced whole, so mk is gone in the last row.
  const std::vector<Case> cases{
      {"{\"url\": \"http://here\"}", {"http://here", "", ""}},
      {"{\"url\": ", {"http://home", "sk-home", ""}},
      {"{\"management_key\": \"mk\"}", {"http://home", "sk-home", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_use);
    // Takes away the agent.toml that the previous row copied, which would keep this row from
    // copying.
    stdfs::remove_all(dirs_.config);
    put(proxy_file_path(dirs_), c.in_use);
    migrate();
    EXPECT_EQ(*load_proxy_settings(dirs_), c.after);
  }

  // Valid JSON but no object, so the default settings are refused, yet the agent's files are still
  // copied.
  put(defaults_.data / "proxy.json", "[]");
  stdfs::remove_all(dirs_.config);
  migrate();
  auto messages = logged_.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_TRUE(messages[messages.size() - 2].starts_with("the proxy not copied: " +
                                                        (defaults_.data / "proxy.json").string() + ": not read"))
      << messages[messages.size() - 2];
  EXPECT_EQ(messages.back(), "the agent's files copied");
}

TEST_F(MigrateTest, TheProxyCopyNeverRemovesOrThinsTheFileInUse) {
  put(defaults_.config / "agent.toml", "");
  // Nothing to copy: a damaged file in use is left for the user to mend.
  put(proxy_file_path(dirs_), "{\"url\": ");
  migrate();
  EXPECT_EQ(text(proxy_file_path(dirs_)), "{\"url\": ");

  // One data folder for both: its management key stays.
  stdfs::remove_all(dirs_.config);
  // Without the check for one shared folder the file would be its own source: having no url, it
  // would be saved again with its api_key but without mk.
  const std::string keys = "{\"api_key\": \"sk\", \"management_key\": \"mk\"}";
  put(proxy_file_path(defaults_), keys);
  migrate_proxy_settings({dirs_.config, defaults_.data}, defaults_);
  EXPECT_EQ(text(proxy_file_path(defaults_)), keys);
  EXPECT_TRUE(stdfs::exists(agent_file_path(dirs_)));
}

TEST_F(MigrateTest, AFailedCopyRemovesItsPartAndStops) {
  put(defaults_.config / "AGENTS.md", "be brief");
  put(defaults_.config / "skills" / "a.md", "a");
  // The dangling link cannot be copied, so copying skills fails after its folder was made.
  stdfs::create_symlink(root_ / "nowhere", defaults_.config / "skills" / "broken");
  put(defaults_.config / "agent.toml", "");
  // A dangling link in use counts as a file that is there.
  stdfs::create_directories(dirs_.config);
  stdfs::create_symlink(root_ / "nowhere", dirs_.config / "AGENTS.md");

  migrate();
  EXPECT_TRUE(stdfs::is_symlink(dirs_.config / "AGENTS.md"));
  // symlink_status would also see a dangling link, so this shows that nothing is left under the
  // name.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dirs_.config / "skills")));
  // agent.toml comes after skills and was not reached, so the next start will copy again.
  EXPECT_FALSE(stdfs::exists(dirs_.config / "agent.toml"));
  ASSERT_EQ(logged_.messages().size(), 1u);
  EXPECT_TRUE(logged_.messages()[0].starts_with("the agent's files not copied (the next start tries again): copy "))
      << logged_.messages()[0];
}

TEST_F(MigrateTest, CopyTreeFollowsLinksAndNeverReplaces) {
  put(root_ / "src" / "dir" / "f", "f");
  put(root_ / "elsewhere" / "g", "g");
  stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "src" / "linked");
  ASSERT_TRUE(copy_tree(root_ / "src", root_ / "dst"));
  EXPECT_EQ(text(root_ / "dst" / "dir" / "f"), "f");
  EXPECT_EQ(text(root_ / "dst" / "linked" / "g"), "g");
  // The copy holds the linked folder's files themselves and no longer depends on elsewhere.
  EXPECT_FALSE(stdfs::is_symlink(root_ / "dst" / "linked"));

  // For a directory the refusal comes from mkdir, and for the single file below from copy_file.
  EXPECT_FALSE(copy_tree(root_ / "src", root_ / "dst"));
  EXPECT_FALSE(copy_tree(root_ / "src" / "dir" / "f", root_ / "dst" / "dir" / "f"));
  EXPECT_EQ(text(root_ / "dst" / "dir" / "f"), "f");
}

}  // namespace
}  // namespace velmoran::agent::proxy
