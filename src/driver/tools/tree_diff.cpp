#include "driver/tools/tree_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <semaphore>

#include "base/text.hpp"

namespace quv::tools {

namespace {

constexpr auto kLifetime = std::chrono::seconds(900);
constexpr std::size_t kPerWindow = 8;
constexpr std::size_t kTotal = 32;

bool usable(std::chrono::steady_clock::time_point read_at, std::chrono::steady_clock::time_point now) {
  return now - read_at <= kLifetime;
}

// Bytes of the white space at the start of `s`, however many characters.
std::size_t leading_space(std::string_view s) {
  std::size_t n = 0;
  while (std::size_t w = velmoran::text::leading_white_space(s.substr(n))) n += w;
  return n;
}

// The first white space of `s`: its position and length, or npos.
std::pair<std::size_t, std::size_t> first_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::size_t w = velmoran::text::leading_white_space(s.substr(i))) return {i, w};
  }
  return {std::string_view::npos, 0};
}

std::string name_of(std::string_view row_text) {
  if (const std::size_t id = row_text.find("id="); id != std::string_view::npos) {
    std::string_view rest = row_text.substr(id + 3);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ']' && velmoran::text::leading_white_space(rest.substr(end)) == 0) ++end;
    return std::string(rest.substr(0, end));
  }
  const auto [at, width] = first_space(row_text);
  if (at == std::string_view::npos) return {};
  std::string_view rest = row_text.substr(at + width);
  rest.remove_prefix(leading_space(rest));
  if (!rest.starts_with('"')) return {};
  rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find('"')));
}

// The first word, past any white space the row text starts with.
std::string role_of(std::string_view row_text) {
  row_text.remove_prefix(leading_space(row_text));
  return std::string(row_text.substr(0, first_space(row_text).first));
}

}  // namespace

std::vector<TreeRow> parse_tree_rows(std::string_view text) {
  std::vector<TreeRow> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t indent = leading_space(line);
    std::string_view body = line.substr(indent);
    if (body.size() >= 2 && body.starts_with("- ")) {
      body.remove_prefix(2);
      TreeRow row;
      row.indent = indent;
      row.display = std::string(body);
      std::string_view row_text = body;
      if (body.starts_with('[')) {
        const std::size_t close = body.find(']');
        if (close != std::string_view::npos && close > 1) {
          if (auto n = velmoran::text::plus_decimal(body.substr(1, close - 1))) {
            row.index = n;
            row_text = body.substr(close + 1);
            row_text.remove_prefix(leading_space(row_text));
          }
        }
      }
      row.row_text = std::string(row_text);
      row.key = fmt::format("{}|{}|{}", indent, role_of(row.row_text), name_of(row.row_text));
      rows.push_back(std::move(row));
    } else if (!velmoran::text::is_blank(line) && !rows.empty()) {
      rows.back().row_text += '\n';
      rows.back().row_text += line;
      rows.back().display += '\n';
      rows.back().display += line;
    }
  }
  return rows;
}

std::optional<std::uint64_t> max_row_index(const std::vector<TreeRow>& rows) {
  std::optional<std::uint64_t> most;
  for (const auto& r : rows) {
    if (r.index && (!most || *r.index > *most)) most = r.index;
  }
  return most;
}

std::optional<TreeDiff> diff_tree_rows(const std::vector<TreeRow>& old_rows, const std::vector<TreeRow>& new_rows) {
  std::size_t prefix = 0;
  while (prefix < old_rows.size() && prefix < new_rows.size() && old_rows[prefix].same_row(new_rows[prefix])) ++prefix;
  std::size_t suffix = 0;
  while (suffix < old_rows.size() - prefix && suffix < new_rows.size() - prefix &&
         old_rows[old_rows.size() - 1 - suffix].same_row(new_rows[new_rows.size() - 1 - suffix])) {
    ++suffix;
  }
  const std::size_t m = old_rows.size() - prefix - suffix;
  const std::size_t n = new_rows.size() - prefix - suffix;
  if (m != 0 && n > kMaxDiffCells / m) return std::nullopt;
  if (static_cast<std::uint64_t>(m) * n > kMaxDiffCells) return std::nullopt;

  const auto& o = [&](std::size_t i) -> const TreeRow& { return old_rows[prefix + i]; };
  const auto& w = [&](std::size_t j) -> const TreeRow& { return new_rows[prefix + j]; };
  // At most two tables of up to 24 MB are held at once, whatever the
  // number of reads diffing.
  static std::counting_semaphore<2> tables(2);
  tables.acquire();
  struct Release {
    ~Release() { tables.release(); }
  } release;
  const std::size_t width = n + 1;
  std::vector<std::uint32_t> lcs((m + 1) * width, 0);
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = n; j-- > 0;) {
      lcs[i * width + j] = o(i).same_row(w(j)) ? lcs[(i + 1) * width + j + 1] + 1
                                               : std::max(lcs[(i + 1) * width + j], lcs[i * width + j + 1]);
    }
  }

  TreeDiff diff;
  std::vector<const TreeRow*> deleted;
  std::vector<const TreeRow*> inserted;
  const auto pair_changed_rows = [&] {
    std::vector<bool> taken(deleted.size(), false);
    for (const TreeRow* ins : inserted) {
      bool paired = false;
      for (std::size_t d = 0; d < deleted.size(); ++d) {
        if (!taken[d] && deleted[d]->key == ins->key) {
          taken[d] = true;
          paired = true;
          break;
        }
      }
      (paired ? diff.changed : diff.added).push_back(*ins);
    }
    for (std::size_t d = 0; d < deleted.size(); ++d) {
      if (!taken[d]) diff.removed.push_back(*deleted[d]);
    }
    deleted.clear();
    inserted.clear();
  };
  std::optional<ReindexRange> run;
  const auto keep = [&](const TreeRow& old_row, const TreeRow& new_row) {
    pair_changed_rows();
    if (!old_row.index || !new_row.index) return;
    const auto shift = static_cast<std::int64_t>(*new_row.index - *old_row.index);
    if (run && run->shift == shift) {
      run->last = *old_row.index;
      return;
    }
    if (run) diff.reindexed.push_back(*run);
    run.reset();
    if (shift != 0) run = ReindexRange{*old_row.index, *old_row.index, shift};
  };

  for (std::size_t k = 0; k < prefix; ++k) keep(old_rows[k], new_rows[k]);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < m && j < n) {
    if (o(i).same_row(w(j))) {
      keep(o(i), w(j));
      ++i;
      ++j;
    } else if (lcs[(i + 1) * width + j] < lcs[i * width + j + 1]) {
      inserted.push_back(&w(j++));
    } else {
      deleted.push_back(&o(i++));
    }
  }
  while (i < m) deleted.push_back(&o(i++));
  while (j < n) inserted.push_back(&w(j++));
  for (std::size_t k = 0; k < suffix; ++k) {
    keep(old_rows[old_rows.size() - suffix + k], new_rows[new_rows.size() - suffix + k]);
  }
  pair_changed_rows();
  if (run) diff.reindexed.push_back(*run);
  return diff;
}

std::string diff_text(const TreeDiff& diff, std::string_view since_id, std::string_view new_id) {
  if (diff.added.empty() && diff.changed.empty() && diff.removed.empty()) {
    return fmt::format("no change since {}. Rows and indices are as before; use snapshot_id {} in element_tokens "
                       "({}:N).",
                       since_id, new_id, new_id);
  }
  std::string out = fmt::format(
      "since {}: {} added, {} changed, {} removed. Use element_tokens {}:N for + and ~ rows and unchanged rows; - ids "
      "are from {}.\n",
      since_id, diff.added.size(), diff.changed.size(), diff.removed.size(), new_id, since_id);
  for (const auto& r : diff.added) out += "+ " + r.display + "\n";
  for (const auto& r : diff.changed) out += "~ " + r.display + "\n";
  for (const auto& r : diff.removed) out += "- " + r.display + "\n";
  constexpr std::size_t kRuns = 20;
  for (std::size_t k = 0; k < diff.reindexed.size() && k < kRuns; ++k) {
    const auto& r = diff.reindexed[k];
    out += fmt::format("reindexed: [{}-{}] -> [{}-{}]\n", r.first, r.last, static_cast<std::int64_t>(r.first) + r.shift,
                       static_cast<std::int64_t>(r.last) + r.shift);
  }
  if (diff.reindexed.size() > kRuns) {
    out += "reindexed: more shifted ranges not listed; pass full_output or omit since for a fresh index.\n";
  }
  while (std::size_t n = velmoran::text::trailing_white_space(out)) out.resize(out.size() - n);
  return out;
}

std::string ReadHistory::find_latest_read(const ViewKey& key, const std::optional<std::string>& snapshot_id,
                                          Instant now) const {
  for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
    if (r->key.pid == key.pid && r->key.window_id == key.window_id && r->key.same_view(key) &&
        (!snapshot_id || r->snapshot_id != *snapshot_id) && usable(r->read_at, now)) {
      return r->snapshot_id;
    }
  }
  return {};
}

ReadHistory& ReadHistory::process() {
  static ReadHistory history;
  return history;
}

DiffOutcome ReadHistory::compare_with_earlier_read(std::string_view since, const ViewKey& key,
                                                   const std::optional<std::string>& snapshot_id,
                                                   std::string_view tree_markdown) {
  DiffOutcome out;
  const Instant now = now_();
  if (velmoran::text::ascii_lower(since) == "latest" && since.size() == 6) {
    {
      std::lock_guard lock(mutex_);
      out.since_id = find_latest_read(key, snapshot_id, now);
    }
    if (out.since_id.empty()) {
      out.status = "no_baseline";
      return out;
    }
  } else {
    out.since_id = std::string(since);
  }
  if (!snapshot_id) {
    out.status = "no_snapshot";
    return out;
  }
  std::optional<Record> found;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [&](const Record& r) { return !usable(r.read_at, now); });
    for (const auto& r : records_) {
      if (r.snapshot_id == out.since_id) found = r;
    }
  }
  if (!found) {
    out.status = "unknown_snapshot";
    return out;
  }
  if (found->key.pid != key.pid || found->key.window_id != key.window_id) {
    out.status = "other_window";
    return out;
  }
  if (!found->key.same_view(key)) {
    out.status = "view_changed";
    return out;
  }
  auto diff = diff_tree_rows(parse_tree_rows(found->tree_markdown), parse_tree_rows(tree_markdown));
  if (!diff) {
    out.status = "diff_too_large";
    return out;
  }
  std::uint64_t size = 0;
  for (const auto* list : {&diff->added, &diff->changed, &diff->removed}) {
    for (const auto& r : *list) size += r.display.size() + 3;
  }
  if (100 * size > 60 * static_cast<std::uint64_t>(tree_markdown.size())) {
    out.status = "too_much_changed";
    return out;
  }
  const bool none = diff->added.empty() && diff->changed.empty() && diff->removed.empty();
  out.status = none ? "no_change" : "diff";
  out.text = diff_text(*diff, out.since_id, *snapshot_id);
  out.diff = std::move(*diff);
  return out;
}

void ReadHistory::record_read(const ViewKey& key, const std::string& snapshot_id, std::string tree_markdown) {
  std::lock_guard lock(mutex_);
  const auto same_id = [&](const Record& r) { return r.snapshot_id == snapshot_id; };
  if (velmoran::text::is_blank(tree_markdown) && std::ranges::any_of(records_, same_id)) return;
  std::erase_if(records_, same_id);
  records_.push_back({key, snapshot_id, std::move(tree_markdown), now_()});
  const auto of_window = [&](const Record& r) { return r.key.pid == key.pid && r.key.window_id == key.window_id; };
  while (std::ranges::count_if(records_, of_window) > static_cast<std::ptrdiff_t>(kPerWindow)) {
    records_.erase(std::ranges::find_if(records_, of_window));
  }
  while (records_.size() > kTotal) records_.erase(records_.begin());
}

std::optional<ReadHistory::Found> ReadHistory::find_snapshot(std::string_view snapshot_id, bool prune) {
  std::lock_guard lock(mutex_);
  const Instant now = now_();
  const auto stale = [&](const Record& r) { return !usable(r.read_at, now); };
  if (prune) std::erase_if(records_, stale);
  for (const auto& r : records_) {
    if (r.snapshot_id == snapshot_id && !stale(r)) return Found{r.tree_markdown, r.key.pid, r.key.window_id};
  }
  return std::nullopt;
}

std::size_t ReadHistory::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace quv::tools
