#pragma once

// How threads come and go: their ids, how deep sub-agents nest, whether a
// tree still works, and the deletion that also undoes a creation that
// failed half-way.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// A fresh version 7 UUID, or the requested one when it is already written
// as a lowercase hyphenated UUID.
Result<std::string> new_thread_id(const std::optional<std::string>& requested);
// Ancestors through parent_id: 0 for a top-level or unknown thread; 65 once
// 64 steps found no top.
Result<std::uint32_t> ancestor_count(storage::Store& store, const std::string& thread_id);
// Whether any of the threads runs or has running background jobs.
bool subtree_working(ServiceState& state, const std::vector<std::string>& thread_ids);
// The folder of the thread's background job logs.
std::filesystem::path jobs_dir(const std::filesystem::path& data_dir, const std::string& thread_id);

// Session, workspace, rows and jobs folder of the thread, then the thread
// list. A workspace that cannot be removed is logged and left; a jobs
// folder that cannot be removed is left unsaid. Only storage fails it.
boost::asio::awaitable<Result<void>> purge_thread(ServiceState& state, std::string thread_id);
// Undoes a thread whose creation failed and hands back the failure.
boost::asio::awaitable<Error> abandon_new_thread(ServiceState& state, std::string thread_id, Error error);

}  // namespace velmoran::service
