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
constexpr std::chrono::seconds kFeedTime{60};

std::int64_t week_start(std::int64_t day) {
  auto offset = (day + 3) % 7;
  if (offset < 0) offset += 7;
  return day - offset;
}

std::optional<std::int64_t> read_count_day(const std::filesystem::path& count_file) {
  auto text = fs::read_file(count_file);
  if (!text || !*text) return std::nullopt;
  auto digits = text::trim(**text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t day = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return day;
}

bool is_numeric(std::string_view id) {
  return std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::uint64_t> read_number(std::string_view text, std::string_view version) {
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || !is_numeric(text) || ec != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text[0] == '0')) {
    return fail("\"" + std::string(version) + "\" is not a semantic version (major.minor.patch)");
  }
  return out;
}

bool valid_identifiers(std::string_view part, bool numbers_without_zeros) {
  if (part.empty()) return false;
  for (std::size_t start = 0;;) {
    auto dot = part.find('.', start);
    auto id = part.substr(start, dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (numbers_without_zeros && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) return a.size() != b.size() ? a.size() <=> b.size() : a <=> b;
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::string user_agent() {
  return "Velmoran/" + std::string(kVersion) + " (" + std::string(kReleaseTarget) + "; service)";
}

std::int64_t today_day_number() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : secs / 86400;
}

UsagePeriod usage_period(std::optional<std::int64_t> stored, std::int64_t today) {
  if (!stored) return UsagePeriod::other_week;
  if (*stored == today) return UsagePeriod::same_day;
  return week_start(*stored) == week_start(today) ? UsagePeriod::same_week : UsagePeriod::other_week;
}

std::optional<Updater> new_updater(const std::filesystem::path& data_dir) {
  std::string base(kDefaultFeed);
  if (const char* set = std::getenv("VELMORAN_UPDATE_URL"); set && text::is_valid_utf8(set)) {
    if (!*set) return std::nullopt;
    base = set;
  }
  while (base.ends_with('/')) base.pop_back();
  return Updater{std::move(base), data_dir / kUpdatesFolder, data_dir / (std::string(kUpdatesFolder) + ".counted")};
}

Result<Version> parse_version(std::string_view text) {
  Version v;
  auto core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) {
      return fail("\"" + std::string(text) + "\" is not a semantic version (bad build metadata)");
    }
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) {
      return fail("\"" + std::string(text) + "\" is not a semantic version (bad pre-release)");
    }
    for (std::size_t start = 0;;) {
      auto dot = pre.find('.', start);
      v.pre.emplace_back(pre.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    core = core.substr(0, dash);
  }
  std::uint64_t* numbers[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return fail("\"" + std::string(text) + "\" is not a semantic version (major.minor.patch)");
    }
    auto number = read_number(core.substr(0, dot), text);
    if (!number) return std::unexpected(std::move(number.error()));
    *numbers[i] = *number;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (auto c = a.pre.size() <=> b.pre.size(); c != 0) return c;
  return a.build <=> b.build;
}

bool save_count_day(const std::filesystem::path& count_file, std::optional<std::int64_t> day) {
  auto saved = day ? fs::write_file_atomically(count_file, std::to_string(*day)) : fs::remove_file(count_file);
  if (saved) return true;
  log::warn(kTarget, "save " + count_file.string() + ": " + saved.error().full());
  return false;
}

void clean_updates(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    if (keep && entry.path() == *keep) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

Result<std::optional<Release>> check_release(const Updater& updater) {
  const auto today = today_day_number();
  const auto recorded = read_count_day(updater.count_file);
  std::optional<std::string_view> count;
  switch (usage_period(recorded, today)) {
    case UsagePeriod::same_day: break;
    case UsagePeriod::same_week: count = "day"; break;
    case UsagePeriod::other_week: count = "week"; break;
  }
  // A check that could not be recorded is never counted.
  if (count && !save_count_day(updater.count_file, today)) count.reset();

  auto feed = updater.base + "/" + std::string(kReleaseTarget);
  if (count) feed += "?count=" + std::string(*count);
  auto answer = get(feed, {.limit = kFeedTime, .max_body = kFeedLimit});
  if (answer && answer->status == 404) return std::optional<Release>{};
  Result<void> reached = answer ? succeeded(*answer) : std::unexpected(answer.error());
  if (!reached) {
    if (count) save_count_day(updater.count_file, recorded);
    return std::unexpected(std::move(reached.error()).context("GET " + feed));
  }
  auto release = json::read_text<Release>(std::move(answer->body));
  if (!release) return std::unexpected(std::move(release.error()).context(feed + ": not a release"));
  auto version = parse_version(release->version);
  if (!version) return std::unexpected(std::move(version.error()));
  if (compare(*version, *parse_version(kVersion)) > 0) return std::optional<Release>(std::move(*release));
  clean_updates(updater.folder);
  return std::optional<Release>{};
}

}  // namespace velmoran::service::update
