#pragma once

// `quv-driver history purge-offline --yes`: with no daemon writing, the
// history key is destroyed and every sealed chunk, state and admission
// file deleted, so nothing recorded before can be read again.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "driver/history/event.hpp"
#include "driver/history/key_store.hpp"

namespace quv::history {

struct PurgeResult {
  std::uint64_t keys_destroyed = 0;
  std::uint64_t files_removed = 0;
};

// Stops at the first failure; what was destroyed stays destroyed.
HistoryResult<PurgeResult> purge_offline_history(const std::filesystem::path& root, std::string_view product,
                                                 HistoryKeyStore& keys);

// The command at the program's entry: checks that this is the installed
// program, then purges; the exit status.
int run_offline_history_purge(std::ostream& out, std::ostream& err);

}  // namespace quv::history
