/*
 * Turns hosts' usage rows, a leaderboard or proxy quota samples into one common series of equal
 * time buckets for the view to draw. Each of the three builders fixes a bucket width and count,
 * makes groups whose points are indexed by bucket, and hands them to finish_series, which sets
 * colours, hidden flags, totals and running sums. Groups must be in their final order before that
 * step, since a default colour depends on position. The functions keep no state between calls;
 * their inputs are read, and the results own their groups.
 */
#include "desktop/usage/usage_series.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "desktop/shell/host_entry.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::usage {

namespace {

// Besides being the upper limit, this value has every bit but the sign set, which total_order_key
// uses as a mask.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::uint32_t packed(ui::Rgba c) {
  // Red lands in the top byte and alpha in the lowest, so 0xD9, 0x77, 0x57 and 0xFF give
  // 0xD97757FF. Each channel is widened before its shift.
  return (std::uint32_t{c.r} << 24) | (std::uint32_t{c.g} << 16) | (std::uint32_t{c.b} << 8) | c.a;
}

std::size_t bucket_count(std::int64_t span, std::int64_t width) {
  if (span <= 0) return 1;
  // Rounds up, so a part bucket at the end counts: a span of 100 with width 30 gives 4. Adding the
  // remainder test avoids the overflow that adding width - 1 first could cause. The width must not
  // be zero.
  return static_cast<std::size_t>(std::max<std::int64_t>(1, span / width + (span % width != 0)));
}

// The level is left out on purpose of the sums: it is a state at a moment, so running totals in
// finish_series must not add it up.
void add_to(UsagePoint& p, std::uint64_t tokens_in, std::uint64_t output, std::uint64_t cached, double cost,
            std::uint64_t messages) {
  p.tokens_in += tokens_in;
  p.output += output;
  p.cached += cached;
  p.cost += cost;
  p.messages += messages;
}

void add_amounts(UsageGroup& g, std::size_t i, std::uint64_t input, std::uint64_t output, std::uint64_t cache_read,
                 std::uint64_t cache_write, double cost, std::uint64_t messages) {
  // Cached tokens are part of the input figure, not an extra to add to it. Input 10, cache read 5
  // and cache write 2 give tokens_in 17 and cached 5. The index must be below the point count,
  // which bucket_of ensures.
  const std::uint64_t in = input + cache_read + cache_write;
  add_to(g.points[i], in, output, cache_read, cost, messages);
  g.tokens_in += in;
  g.output += output;
  g.cached += cache_read;
  g.cost += cost;
  g.messages += messages;
}

// The key that orders doubles in IEEE total order.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // Flipping the value bits of a negative makes larger magnitudes sort lower. It also gives -0.0
  // the key -1, just under the 0 of +0.0, and gives NaN a fixed place, so the sorts keep a
  // consistent order where a plain comparison of doubles would not.
  return bits < 0 ? bits ^ kMax : bits;
}

}  // namespace

std::string_view metric_name(UsageMetric metric) {
  static constexpr std::array<std::string_view, 5> kNames{"cost", "tokens", "output tokens", "messages", "used"};
  // The enumerator's value is the index, so the names must stay in the enum's order. A value past
  // the end takes the last name.
  return kNames[std::min<std::size_t>(static_cast<std::size_t>(metric), 4)];
}

std::string_view grouping_name(UsageGrouping grouping) {
  static constexpr std::array<std::string_view, 3> kNames{"by model", "by provider", "everything"};
  return kNames[std::min<std::size_t>(static_cast<std::size_t>(grouping), 2)];
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Subtraction overflows upward when b is negative and downward when it is positive, so the sign
  // of b picks the limit: 0 minus the minimum gives the maximum.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

std::size_t bucket_of(std::int64_t t, std::int64_t start, std::int64_t width, std::size_t buckets) {
  // Whatever lies before the start clamps to bucket 0, so no rounding toward
  // negative infinity is needed: one division per row.
  const std::int64_t offset = saturating_sub(t, start);
  if (offset < 0) return 0;
  // Needs at least one bucket, or buckets - 1 would wrap around. With start 1000, width 100 and 5
  // buckets, 1250 falls in bucket 2 and 9999 is held to bucket 4, so late rows still count.
  return std::min(static_cast<std::size_t>(offset / std::max<std::int64_t>(width, 1)), buckets - 1);
}

UsageGroup new_group(std::string key, std::string label, std::string detail, std::size_t buckets) {
  UsageGroup g;
  g.key = std::move(key);
  g.label = std::move(label);
  g.detail = std::move(detail);
  // The points start at zero and their number is fixed here; the builders then write by bucket
  // index.
  g.points.resize(buckets);
  return g;
}

double metric_value(const UsagePoint& p, UsageMetric metric) {
  switch (metric) {
    case UsageMetric::cost: return p.cost;
    case UsageMetric::tokens: return static_cast<double>(p.tokens_in + p.output);
    case UsageMetric::output_tokens: return static_cast<double>(p.output);
    case UsageMetric::messages: return static_cast<double>(p.messages);
    case UsageMetric::used: return p.level;
  }
  return 0;
}

double group_total(const UsageGroup& g, UsageMetric metric) {
  // Quota levels are not summed over time: "used" orders nothing.
  if (metric == UsageMetric::used) return 0;
  // The group's totals are laid out as a point, in the order of the point's fields, so that totals
  // and single buckets share one definition of a metric.
  return metric_value({g.tokens_in, g.output, g.cached, g.cost, g.messages, 0}, metric);
}

bool total_order_greater(double a, double b) { return total_order_key(a) > total_order_key(b); }

// Larger totals come first and equal ones go by key. The key matters because your_usage_series
// gathers its groups from an unordered map, whose order could otherwise show through. For "used"
// all totals are 0, so the key alone decides.
void sort_groups(std::vector<UsageGroup>& groups, UsageMetric metric) {
  std::stable_sort(groups.begin(), groups.end(), [metric](const UsageGroup& a, const UsageGroup& b) {
    const std::int64_t ka = total_order_key(group_total(a, metric)), kb = total_order_key(group_total(b, metric));
    if (ka != kb) return ka > kb;
    return a.key < b.key;
  });
}

UsageSeries finish_series(std::int64_t start, std::int64_t width, std::size_t buckets, std::vector<UsageGroup> groups,
                          const SeriesOptions& options, bool end_labels) {
  const widgets::Theme theme = widgets::current_theme();
  const std::array<std::uint32_t, 6> palette{packed(theme.accent_ink), packed(theme.done), packed(theme.warn),
                                             0xB48EADFF, 0x6FB3C9FF, packed(theme.error)};
  UsageSeries s;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    UsageGroup& g = groups[i];
    // Zero means no colour was chosen. Hidden groups still use up their place in the palette, so
    // hiding one does not recolour the others. The seventh group starts again with the first
    // colour.
    if (g.colour == 0) g.colour = palette[i % palette.size()];
    g.hidden = !options.hidden.empty() && options.hidden.contains(g.key);
    // A hidden group stays in the series with its flag set, but adds nothing to the series totals.
    if (!g.hidden) {
      s.tokens_in += g.tokens_in;
      s.output += g.output;
      s.cached += g.cached;
      s.cost += g.cost;
      s.messages += g.messages;
    }
    if (options.cumulative) {
      // Starts at the second bucket and adds the one before, which is already a running sum: 2, 3,
      // 4 become 2, 5, 9. The group's own totals are not touched.
      for (std::size_t b = 1; b < g.points.size(); ++b) {
        const UsagePoint prev = g.points[b - 1];
        add_to(g.points[b], prev.tokens_in, prev.output, prev.cached, prev.cost, prev.messages);
      }
    }
  }
  s.groups = std::move(groups);
  s.start = start;
  s.bucket = width;
  s.buckets = buckets;
  // The count is capped before the multiplication so that the product fits, and the addition then
  // saturates. The end is a whole number of buckets from the start, so it can lie past the window
  // that was asked for.
  s.end = saturating_add(start, static_cast<std::int64_t>(std::min<std::size_t>(buckets, kMax / std::max<std::int64_t>(width, 1))) * width);
  s.cumulative = options.cumulative;
  s.end_labels = end_labels;
  s.metric = options.metric;
  return s;
}

UsageSeries your_usage_series(std::int64_t start, std::int64_t end,
                              const std::map<std::string, std::vector<protocol::UsageBucket>>& by_host,
                              UsageGrouping grouping, const SeriesOptions& options) {
  const std::int64_t span = saturating_sub(end, start);
  const auto width = static_cast<std::int64_t>(shell::usage_bucket_ms(start, end));
  const std::size_t buckets = bucket_count(span, width);
  std::unordered_map<std::string, UsageGroup> found;
  std::string key;
  for (const auto& [host, rows] : by_host) {
    for (const auto& r : rows) {
      switch (grouping) {
        // The host is no part of the key, so the same model used on two hosts makes one group.
        case UsageGrouping::by_model: key = r.provider + "/" + r.model; break;
        case UsageGrouping::by_provider: key = r.provider; break;
        case UsageGrouping::everything: key = "all"; break;
      }
      auto it = found.find(key);
      if (it == found.end()) {
        UsageGroup g = grouping == UsageGrouping::by_model      ? new_group(key, r.model, r.provider, buckets)
                       : grouping == UsageGrouping::by_provider ? new_group(key, r.provider, "", buckets)
                                                                : new_group(key, "everything", "", buckets);
        // Built with all its buckets at the first row that has this key; later rows just add to
        // it.
        it = found.emplace(key, std::move(g)).first;
      }
      add_amounts(it->second, bucket_of(r.start, start, width, buckets), r.input, r.output, r.cache_read,
                  r.cache_write, r.cost, r.messages);
    }
  }
  std::vector<UsageGroup> groups;
  groups.reserve(found.size());
  for (auto& [k, g] : found) groups.push_back(std::move(g));
  sort_groups(groups, options.metric);
  return finish_series(start, width, buckets, std::move(groups), options, false);
}

std::optional<std::string> board_fault(const services::Board& board) {
  const std::int64_t width = std::max<std::int64_t>(board.slot, 1);
  // This check comes before leaderboard_series subtracts the same two times, so that subtraction
  // cannot overflow. The slot limit bounds the points allocated for each player. An until before
  // since passes and is drawn as a single bucket.
  std::int64_t span;
  if (__builtin_sub_overflow(board.until, board.since, &span)) return "leaderboard: the board's window is out of range";
  if (span / width > kMaxBoardSlots) {
    return "leaderboard: the board's window holds more than 10000 slots";
  }
  return std::nullopt;
}

std::vector<UsageGroup> leaderboard_groups(const services::Board& board, std::int64_t width, std::size_t buckets,
                                           const PictureMap& pictures, const std::optional<std::string>& my_id) {
  std::vector<UsageGroup> groups;
  groups.reserve(board.players.size());
  for (const auto& p : board.players) {
    UsageGroup g = new_group(p.id, p.name, "", buckets);
    g.first_bucket = bucket_of(p.joined_at, board.since, width, buckets);
    // An address can be in the map with no image behind it; the group then keeps no picture.
    if (auto it = pictures.find(p.picture); it != pictures.end() && it->second) g.picture = it->second;
    g.is_me = my_id && *my_id == p.id;
    for (const auto& s : p.slots) {
      add_amounts(g, bucket_of(s.start, board.since, width, buckets), s.input, s.output, s.cache_read, s.cache_write,
                  s.cost, s.messages);
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

// The set drops duplicates. An address already in the map is left out even when its picture is
// null, so it is not asked for again.
std::set<std::string> unrequested_picture_urls(std::vector<std::string> candidates, const PictureMap& pictures) {
  std::set<std::string> out;
  for (auto& address : candidates) {
    // Byte for byte, so "https" passes and "HTTP" does not; fetch_picture
    // refuses what is neither http nor https.
    if (address.starts_with("http") && !pictures.contains(address)) out.insert(std::move(address));
  }
  return out;
}

UsageSeries leaderboard_series(const services::Board* board, std::int64_t now, const PictureMap& pictures,
                               const std::optional<std::string>& my_id, const SeriesOptions& options) {
  if (board == nullptr || board_fault(*board)) {
    // With no usable board the chart is an empty day of 24 hourly buckets ending now. Raising now
    // to at least 0 keeps the subtraction from overflowing.
    return finish_series(std::max<std::int64_t>(now, 0) - 86'400'000, 3'600'000, 24, {}, options, true);
  }
  const std::int64_t width = std::max<std::int64_t>(board->slot, 1);
  // The division rounds down here, unlike bucket_count: a window of 100 with slots of 30 has 3
  // buckets, and a row 95 after the start goes into the last of them.
  const auto buckets =
      static_cast<std::size_t>(std::max<std::int64_t>((board->until - board->since) / width, 1));
  auto groups = leaderboard_groups(*board, width, buckets, pictures, my_id);
  sort_groups(groups, options.metric);
  return finish_series(board->since, width, buckets, std::move(groups), options, true);
}

std::vector<std::string> limit_names(const ProxyMap& proxies) {
  std::set<std::string> names;
  for (const auto& [host, proxy] : proxies) {
    for (const auto& a : proxy.accounts) {
      for (const auto& l : a.limits) names.insert(l.name);
    }
  }
  return {names.begin(), names.end()};
}

std::string proxy_account_key(std::string_view host, std::string_view id) {
  std::string key(host);
  key += '/';
  key += id;
  return key;
}

std::map<std::string, const protocol::ProxyAccount*, std::less<>> proxy_account_index(const ProxyMap& proxies) {
  std::map<std::string, const protocol::ProxyAccount*, std::less<>> index;
  for (const auto& [host, proxy] : proxies) {
    // The pointers reach into the given map, so the index is good only while that map stays
    // unchanged. If a host lists an id twice, the first account is kept.
    for (const auto& a : proxy.accounts) index.emplace(proxy_account_key(host, a.id), &a);
  }
  return index;
}

std::string chosen_limit(const ProxyMap& proxies, const std::string& selected) {
  const auto names = limit_names(proxies);
  // With no limits known the selection is returned as it is, so it survives until a proxy answers.
  // Otherwise an unknown name gives way to the first in sorted order: "month" among "5h" and
  // "week" becomes "5h".
  if (names.empty() || std::ranges::find(names, selected) != names.end()) return selected;
  return names.front();
}

std::uint32_t provider_hue(std::string_view provider) {
  // This is the 32-bit FNV-1a hash, whose multiplication wraps by design. It depends on the bytes
  // alone, so a provider keeps its hue from run to run.
  std::uint32_t h = 2'166'136'261u;
  for (unsigned char c : provider) {
    h ^= c;
    h *= 16'777'619u;
  }
  return h % 360;
}

std::uint32_t provider_colour(std::string_view provider, std::uint32_t fg) {
  if (provider == "claude" || provider == "anthropic") return 0xD97757FF;
  if (provider == "codex" || provider == "openai") return fg;
  const double h = provider_hue(provider) / 360.0, s = 0.55, l = 0.65;
  // The usual HSL conversion. Saturation 0.55 and lightness 0.65 give q = 0.8425 and p = 0.4575,
  // so channels run from 117 to 215; hue 0 comes out as 0xD77575FF.
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
  const auto channel = [&](double t) {
    // The red and blue offsets of a third can leave the 0 to 1 range, so the hue is wrapped round
    // first.
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    double v = p;
    if (t < 1.0 / 6) {
      v = p + (q - p) * 6 * t;
    } else if (t < 0.5) {
      v = q;
    } else if (t < 2.0 / 3) {
      v = p + (q - p) * (2.0 / 3 - t) * 6;
    }
    return static_cast<std::uint32_t>(std::lround(v * 255));
  };
  return (channel(h + 1.0 / 3) << 24) | (channel(h) << 16) | (channel(h - 1.0 / 3) << 8) | 0xFF;
}

std::vector<std::string> proxy_error_lines(const ProxyMap& proxies) {
  std::vector<std::string> lines;
  for (const auto& [host, proxy] : proxies) {
    if (proxy.error) lines.push_back(host + ": " + *proxy.error);
  }
  std::ranges::sort(lines);
  return lines;
}

std::vector<AccountLevel> member_levels(const std::vector<const UsageGroup*>& members, const AccountLevels& levels) {
  std::vector<AccountLevel> out;
  out.reserve(members.size());
  // at throws for a key without a level, so the map must hold every member; proxy_series stores a
  // level for each account before it calls this.
  for (const UsageGroup* m : members) out.push_back(levels.at(m->key));
  return out;
}

std::vector<ResetStep> pending_resets(const std::vector<AccountLevel>& levels, bool live) {
  std::vector<ResetStep> steps;
  double remaining = 0;
  for (const auto& l : levels) {
    remaining += l.level;
    if (live && l.level > 0 && l.resetting) steps.push_back({l.resets_at, l.level});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  // A step's level first holds what the reset frees and is then replaced by what is left after it.
  // Levels 0.5 resetting at 200, 0.3 at 100 and 0.2 with no reset give 0.7 at 100 and 0.2 at 200.
  // The floor at 0 absorbs rounding.
  for (auto& step : steps) {
    remaining = std::max(remaining - step.level, 0.0);
    step.level = remaining;
  }
  return steps;
}

std::vector<std::pair<const UsageGroup*, double>> moved_members(const UsageSeries& series, const UsageGroup& group,
                                                                std::size_t i) {
  std::vector<std::pair<const UsageGroup*, double>> moved;
  if (i == 0) return moved;
  for (const auto& m : series.members) {
    if (m.hidden || m.link != group.key || i >= m.points.size()) continue;
    const double change = m.points[i].level - m.points[i - 1].level;
    // Changes under half a percentage point are left out. The largest change comes first, whether
    // up or down.
    if (std::abs(change) >= 0.005) moved.emplace_back(&m, change);
  }
  std::stable_sort(moved.begin(), moved.end(),
                   [](const auto& x, const auto& y) { return std::abs(x.second) > std::abs(y.second); });
  return moved;
}

UsageSeries proxy_series(std::int64_t start, std::int64_t end, std::int64_t now, const ProxyMap& proxies,
                         const std::string& selected_limit, const SeriesOptions& options) {
  const auto width = static_cast<std::int64_t>(shell::usage_bucket_ms(start, end));
  now = std::max<std::int64_t>(now, 0);
  const bool live = start <= now && now < end;
  // A live window is charted up to the present, and the extra millisecond keeps now inside the
  // last bucket. From 0 with width 100, now at 300 needs 4 buckets; without it there would be 3.
  const std::size_t buckets = bucket_count(saturating_sub(live ? saturating_add(now, 1) : end, start), width);
  const std::string limit = chosen_limit(proxies, selected_limit);
  std::size_t hosts_with_accounts = 0;
  for (const auto& [host, proxy] : proxies) hosts_with_accounts += !proxy.accounts.empty();
  const bool several = hosts_with_accounts >= 2;
  const std::uint32_t fg = packed(widgets::current_theme().fg);

  AccountLevels levels;
  std::vector<UsageGroup> accounts;
  for (const auto& [host, proxy] : proxies) {
    for (const auto& a : proxy.accounts) {
      UsageGroup g = new_group(proxy_account_key(host, a.id), a.name, several ? a.provider + " · " + host : a.provider, buckets);
      // An empty optional marks a bucket without a sample, which differs from a sampled level of
      // 0.
      std::vector<std::optional<double>> sampled(buckets);
      for (const auto& s : proxy.samples) {
        if (s.account != a.id || s.limit != limit) continue;
        auto& slot = sampled[bucket_of(s.start, start, width, buckets)];
        // The highest sample in a bucket wins. A stored NaN is replaced explicitly, because no
        // comparison with it would ever be true.
        if (!slot || std::isnan(*slot) || s.used > *slot) slot = s.used;
      }
      const auto first = std::ranges::find_if(sampled, [](const auto& v) { return v.has_value(); });
      // With no samples this equals the bucket count, one past the last bucket.
      g.first_bucket = static_cast<std::size_t>(first - sampled.begin());
      // Buckets before the first sample take its level, and later gaps repeat the last one seen:
      // none, 0.2, none, 0.5 becomes 0.2, 0.2, 0.2, 0.5.
      double v = first != sampled.end() ? **first : 0.0;
      for (std::size_t i = 0; i < buckets; ++i) {
        if (sampled[i]) v = *sampled[i];
        g.points[i].level = std::min(v, 1.0);
      }
      const protocol::ProxyLimit* own = nullptr;
      for (const auto& l : a.limits) {
        if (l.name == limit) {
          own = &l;
          break;
        }
      }
      // An account with neither this limit nor samples for it gets no link, so it joins no
      // provider group. With several hosts the link names the host too, which keeps one provider's
      // accounts on two hosts apart.
      if (own != nullptr || first != sampled.end()) g.link = several ? host + "/" + a.provider : a.provider;
      g.colour = provider_colour(a.provider, fg);
      // Set here because accounts go into the series as members without passing through
      // finish_series.
      g.hidden = options.hidden.contains(g.key);
      AccountLevel level;
      if (own != nullptr) {
        const bool pending = own->resets_at && *own->resets_at > now;
        // Once the reset time has passed, the reported use no longer holds and counts as 0: 0.8
        // with a reset at 500 is 0 when now is 600. Without a reset time the report is taken as it
        // stands.
        const double x = !own->resets_at || pending ? own->used : 0.0;
        level.level = std::min(std::max(x, 0.0), 1.0);
        level.resetting = pending;
        level.resets_at = own->resets_at.value_or(0);
      } else {
        level.level = std::min(v, 1.0);
      }
      levels[g.key] = level;
      accounts.push_back(std::move(g));
    }
  }
  std::stable_sort(accounts.begin(), accounts.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

  std::set<std::string> links;
  for (const auto& g : accounts) {
    if (g.link) links.insert(*g.link);
  }
  std::vector<UsageGroup> providers;
  for (const auto& link : links) {
    // These pointers reach into accounts, so that vector must not change until the provider groups
    // are built.
    std::vector<const UsageGroup*> members;
    for (const auto& g : accounts) {
      if (g.link == link && !g.hidden) members.push_back(&g);
    }
    if (members.empty()) continue;
    const std::string label = several ? members.front()->detail : link;
    UsageGroup p = new_group(link, label, "", buckets);
    p.colour = members.front()->colour;
    p.first_bucket = buckets;
    for (const UsageGroup* m : members) {
      p.first_bucket = std::min(p.first_bucket, m->first_bucket);
      // Provider levels are sums and can pass 1: accounts at 0.5 and 0.8 show 1.3, set against a
      // capacity of 2, the count of members not hidden.
      for (std::size_t b = 0; b < buckets; ++b) p.points[b].level += m->points[b].level;
    }
    const auto member = member_levels(members, levels);
    double total = 0;
    for (const auto& l : member) total += l.level;
    p.quota = {live ? QuotaState::Tag::live : QuotaState::Tag::closed, now, pending_resets(member, live),
               static_cast<double>(members.size()), total};
    providers.push_back(std::move(p));
  }
  UsageSeries s = finish_series(start, width, buckets, std::move(providers), options, false);
  // Quota levels are what this chart draws, whatever metric the options carry.
  s.metric = UsageMetric::used;
  // A live chart's buckets stop at the present, so the end is put back to the window's own.
  s.end = std::max(s.end, end);
  std::optional<std::int64_t> latest;
  for (const auto& g : s.groups) {
    if (g.quota.tag != QuotaState::Tag::none && !g.quota.resets.empty()) {
      latest = std::max(latest.value_or(kMin), g.quota.resets.back().at);
    }
  }
  // Makes room for the last pending reset plus a twenty-fifth of its distance from the start:
  // start 0 and a reset at 2500 give an end of at least 2600.
  if (latest) s.end = std::max(s.end, saturating_add(*latest, saturating_sub(*latest, start) / 25));
  s.members = std::move(accounts);
  return s;
}

}  // namespace velmoran::desktop::usage
