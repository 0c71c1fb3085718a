#pragma once

// Single columns of one thread row: setters and readers. "Checked" setters
// fail with "no such thread" when the id matches no row; the others succeed
// whether or not a row changed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "protocol/prompt_enums.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

// Checked.
Result<void> set_thread_pinned(Store& store, const std::string& id, bool pinned);
// Snoozing keeps the current updated_at: the thread wakes by itself once
// its log moves past it. Checked.
Result<void> set_thread_snoozed(Store& store, const std::string& id, bool snoozed);
// Checked.
Result<void> set_thread_archived(Store& store, const std::string& id, bool archived, std::int64_t now);
// True when the thread was archived.
Result<bool> unarchive_thread(Store& store, const std::string& id);
// Checked.
Result<void> set_thread_workspace(Store& store, const std::string& id, const std::string& cwd,
                                  const std::optional<std::string>& workspace);
// A user's rename; automatic names no longer apply afterwards. Checked.
Result<void> rename_thread(Store& store, const std::string& id, const std::string& name);
// An automatic title, unless the user renamed the thread.
Result<void> set_auto_thread_name(Store& store, const std::string& id, const std::string& name);
// A name from the prompt's text, only while the thread has none.
Result<void> set_default_thread_name(Store& store, const std::string& id, std::string_view prompt);
// Absent values clear the stored ones.
Result<void> set_thread_model(Store& store, const std::string& id, const std::optional<std::string>& model,
                              const std::optional<std::string>& effort);
// Absent values keep the stored ones.
Result<void> mark_prompted(Store& store, const std::string& id, std::int64_t now,
                           const std::optional<std::string>& model, const std::optional<std::string>& effort);
Result<void> set_thread_tools(Store& store, const std::string& id, const std::vector<std::string>& tools);
Result<void> set_thread_report_notify(Store& store, const std::string& id, bool report_done,
                                      bool notify_when_idle);
Result<void> set_thread_last_run(Store& store, const std::string& id, std::int64_t duration_ms);
// The seen mark only moves forward; true when it moved.
Result<bool> mark_thread_seen(Store& store, const std::string& id, std::int64_t at);

// None when there is no such thread; also the test whether a thread exists.
Result<std::optional<std::string>> thread_cwd(Store& store, const std::string& id);
Result<std::optional<std::string>> thread_workspace(Store& store, const std::string& id);
Result<std::optional<std::string>> thread_parent(Store& store, const std::string& id);
// False when there is no such thread.
Result<bool> thread_locked(Store& store, const std::string& id);

struct ModelEffort {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  friend bool operator==(const ModelEffort&, const ModelEffort&) = default;
};
Result<ModelEffort> thread_model_effort(Store& store, const std::string& id);

// Empty when there is no such thread or the column is not a JSON array of
// strings.
Result<std::vector<std::string>> thread_tools(Store& store, const std::string& id);

struct ReportNotify {
  protocol::ReportKind report = protocol::ReportKind::reply;
  protocol::ReportWhen notify = protocol::ReportWhen::asap;
  friend bool operator==(const ReportNotify&, const ReportNotify&) = default;
};
// Unset or unknown texts read as the defaults; no such thread is an error.
Result<ReportNotify> thread_report_notify(Store& store, const std::string& id);

// The path of the thread's project, also when the project was removed.
Result<std::optional<std::string>> thread_project_path(Store& store, const std::string& id);

}  // namespace velmoran::service::storage
