#pragma once

// The profile journal beside the worker's lease. Where a containment keeps
// profiles that outlive a crash, a profile's name is written here before
// the profile is made and retired only once it is gone; whoever takes the
// lease next replays it. Three file states, each reached by one rename:
// pending (being written), committed (a profile may exist), cleared (the
// profile is gone, only the file is left).

#include <filesystem>
#include <string>
#include <string_view>

#include "driver/perception/errors.hpp"

namespace quv::perception {

inline constexpr std::string_view kProfilePrefix = "com.norvane.perception.worker";
inline constexpr std::string_view kLegacyProfilePrefix = "com.norvane.quv-driver.perception.worker";

// Worker profiles that persist on the system: none where nothing outlives
// a worker.
class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  virtual ParseResult<void> create(const std::string& name) = 0;
  // A profile already gone counts as deleted.
  virtual ParseResult<void> remove(const std::string& name) = 0;
};

struct CommittedJournal {
  std::filesystem::path path;
  bool removal_committed = false;
};

std::filesystem::path appcontainer_journal_path(const std::filesystem::path& lease_path);
std::filesystem::path pending_journal_path(const std::filesystem::path& journal);
std::filesystem::path cleared_journal_path(const std::filesystem::path& journal);

// The prefix, a full stop and 32 hexadecimal digits of either case.
bool matches_profile_name(std::string_view name, std::string_view prefix);
bool is_legacy_profile_name(std::string_view name);
ParseResult<void> validate_profile_name(std::string_view name);
// The current prefix and a fresh random suffix.
std::string fresh_profile_name();

// Existence tests read the path itself, never following a final link; any
// failure counts as absent.
bool journal_state_exists(const std::filesystem::path& path);

ParseResult<CommittedJournal> write_appcontainer_journal(std::filesystem::path journal, std::string_view profile);
// `profiles` deletes what a committed or cleared journal names; none where
// there is nothing to delete.
ParseResult<void> replay_appcontainer_journal(const std::filesystem::path& journal, ProfileStore* profiles);
ParseResult<void> commit_journal_removal(const std::filesystem::path& source, const std::filesystem::path& journal);
ParseResult<void> remove_cleared_journal(const std::filesystem::path& journal);

}  // namespace quv::perception
