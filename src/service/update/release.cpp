/*
 * Asks the feed for a release and keeps the day of the last counted check in a file. check_release
 * reads that day, lets count_kind choose what to count, and writes today before the request goes
 * out. If the feed can't be reached or answers with a failing status, the earlier day is put back.
 * Nothing is held in memory between checks.
 */
#include "service/update/release.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "service/update/fetch.hpp"

namespace velmoran::service::update {
namespace {

constexpr std::string_view kTarget = "velmoran_service::update";
constexpr std::size_t kFeedLimit = 10u << 20;

std::int64_t week_start(std::int64_t day) {
  // Adding 3 makes Mondays multiples of 7: day 4 gives offset 0 and day 10 gives 13 % 7 = 6, so
  // both weeks start on day 4.
  auto offset = (day + 3) % 7;
  // The remainder takes the sign of a negative day: day -4 gives -1, corrected to 6, so its week
  // starts on day -10.
  if (offset < 0) offset += 7;
  return day - offset;
}

std::optional<std::int64_t> read_count_day(const std::filesystem::path& count_file) {
  auto text = fs::read_file(count_file);
  // A failed read and an absent file both count as no record.
  if (!text || !*text) return std::nullopt;
  auto digits = text::trim(**text);
  // One sign at most: "+-5" is no number.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  std::int64_t day = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
  // from_chars stops at the first character that is no digit, so comparing `end` turns down "3 4";
  // a number too large for the type sets `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return day;
}

}  // namespace

std::string_view release_arch() { return "linux-x86_64"; }

std::string user_agent(bool service) {
  return "Velmoran/" + std::string(kVersion) + " (" + std::string(release_arch()) + (service ? "; service)" : ")");
}

std::int64_t day_number(std::chrono::system_clock::time_point at) {
  auto secs = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  return secs < 0 ? 0 : secs / 86400;
}

std::int64_t days_since_epoch() { return day_number(std::chrono::system_clock::now()); }

std::optional<std::string_view> count_kind(std::optional<std::int64_t> recorded, std::int64_t today) {
  if (!recorded) return "week";
  if (*recorded == today) return std::nullopt;
  // A recorded day later than today, after a clock was set back, still counts: recorded 10 and
  // today 4 give "day".
  return week_start(*recorded) == week_start(today) ? "day" : "week";
}

std::optional<Updater> new_updater(const std::filesystem::path& data_dir, std::string_view folder,
                                   std::string agent) {
  std::string base(kDefaultFeed);
  // An unset variable or one that isn't UTF-8 leaves the default feed in place; only a set but
  // empty one turns updates off.
  if (const char* set = std::getenv("VELMORAN_UPDATE_URL"); set && text::is_valid_utf8(set)) {
    if (!*set) return std::nullopt;
    base = set;
  }
  while (base.ends_with('/')) base.pop_back();
  // The count file lies beside the installers' folder, not in it, so emptying the folder leaves
  // the count alone.
  return Updater{std::move(base), data_dir / folder, data_dir / (std::string(folder) + ".counted"), {}, std::move(agent)};
}

bool save_count_day(const std::filesystem::path& count_file, std::optional<std::int64_t> day) {
  auto saved = day ? fs::write_file_atomically(count_file, std::to_string(*day)) : fs::remove_file(count_file);
  if (saved) return true;
  log::warn(kTarget, "save " + count_file.string() + ": " + saved.error().innermost());
  return false;
}

void clean_updates(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    // Paths are compared as written, without resolving them, so `keep` must begin with `folder`
    // spelled the same way.
    if (keep && entry.path() == *keep) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

Result<std::optional<Release>> check_release(const Updater& updater) {
  const auto today = days_since_epoch();
  const auto recorded = read_count_day(updater.count_file);
  auto count = count_kind(recorded, today);
  // A check that could not be recorded is never counted.
  if (count && !save_count_day(updater.count_file, today)) count.reset();

  auto feed = updater.base + "/" + std::string(release_arch());
  if (count) feed += "?count=" + std::string(*count);
  // The status as soon as the head is in: a body that then fails is the
  // feed's answer failing, not the feed going unreached.
  std::optional<unsigned> status;
  http::FetchLimits limits{.limit = kAnswerTime, .max_body = kFeedLimit};
  limits.on_head = [&status](const http::Fetched& head) { status = head.status; };
  auto answer = get(feed, std::move(limits), updater.agent);
  if (answer) status = answer->status;
  // Tested before any error, so a 404 whose body failed still means no release, and the check
  // stays counted.
  if (status == 404) return std::optional<Release>{};
  // Judged by the status alone. Without a status no head came in, so the fetch's own error is the
  // reason.
  Result<void> reached = status ? succeeded(http::Fetched{*status, {}, {}}) : std::unexpected(answer.error());
  // A release answer whose body could not be read: the check was made, and
  // stays counted.
  if (reached && !answer) return std::unexpected(std::move(answer.error()));
  if (!reached) {
    // With no earlier day this removes the file, so the next check is a first one again.
    if (count) save_count_day(updater.count_file, recorded);
    return std::unexpected(std::move(reached.error()).context("GET " + feed));
  }
  auto release = json::read_text<Release>(std::move(answer->body));
  if (!release) return std::unexpected(std::move(release.error()).context(feed + ": not a release"));
  auto version = parse_version(release->version);
  if (!version) return std::unexpected(std::move(version.error()));
  // An equal version is not newer. kVersion itself must be a semantic version, as its parse result
  // is used unchecked.
  if (compare(*version, *parse_version(kVersion)) > 0) return std::optional<Release>(std::move(*release));
  clean_updates(updater.folder);
  return std::optional<Release>{};
}

}  // namespace velmoran::service::update
