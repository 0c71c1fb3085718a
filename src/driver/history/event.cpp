/*
 * Reads, writes and checks history events, and makes their identifiers and times. Reading goes
 * from text through a JSON tree to the event struct and settles only shape: known keys, types and
 * number ranges. Whether the values are allowed, and whether the payload suits the event type, is
 * decided by validate_history_event, which the reader does not call, so a caller that needs both
 * runs them in that order. Times have two units here: the clock and the writer use ticks of 100
 * ns, while the parser returns nanoseconds.
 */
#include "driver/history/event.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include "base/digest.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "driver/contract/history_content.hpp"

namespace quv::history {

namespace {

using boost::json::value;

// Indexed by the numeric value of HealthCategory, so the order must follow the enum. A missing
// entry would still compile and leave an empty code at the end.
constexpr std::array<std::string_view, kHealthCategories> kErrorCodes = {
    "ready",
    "history_disabled",
    "history_paused",
    "history_preview_not_admitted",
    "history_key_unavailable",
    "history_key_locked",
    "history_key_corrupt",
    "history_key_destroy_failed",
    "history_storage_unavailable",
    "history_storage_corrupt",
    "history_quota_reached",
    "history_events_dropped",
    "history_writer_stopped"};
bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// An absent text passes, but a present one must hold 1 to `max` bytes without a CR or LF. The
// limit counts bytes, not characters.
bool bounded_text(const std::optional<std::string>& s, std::size_t max) {
  return !s || (!s->empty() && s->size() <= max && !has_line_break(*s));
}

// ---- reading ----

// The members of an object by name, each at most once and all known.
class Members {
 public:
  // A non-object or a repeated key stops here with no members kept, so later lookups find nothing.
  // An unknown key only clears the flag, unless the caller chose to ignore such keys.
  Members(json::View o, std::initializer_list<std::string_view> known, bool ignore_unknown = false) {
    ok_ = o.is_object() && !o.node().repeated_keys;
    if (!ok_) return;
    for (json::View m : o) {
      bool found = false;
      for (auto k : known) found = found || m.key() == k;
      if (!found && !ignore_unknown) ok_ = false;
      if (found) members_.push_back(m);
    }
  }
  // Once false it stays false, so a reader can fetch several members, ignore each result and test
  // this once at the end.
  [[nodiscard]] bool ok() const { return ok_; }
  // Present and not null.
  [[nodiscard]] std::optional<json::View> get(std::string_view key) const {
    // Null counts as absent: it fails a required member and passes an optional one.
    for (auto m : members_) {
      if (m.key() == key && !m.is_null()) return m;
    }
    return std::nullopt;
  }
  // True speaks for this member alone; an earlier failure still shows in ok().
  bool text(std::string_view key, std::string& out) {
    auto v = get(key);
    if (!v || !v->is_string()) return ok_ = false;
    out = std::string(v->text());
    return true;
  }
  bool optional_text(std::string_view key, std::optional<std::string>& out) {
    auto v = get(key);
    if (!v) return true;
    if (!v->is_string()) return ok_ = false;
    out = std::string(v->text());
    return true;
  }
  // Whichever integer type the parser chose is accepted if the value is not negative. A number
  // above `max` is refused, not cut: 4294967296 fails against UINT32_MAX instead of becoming 0.
  // When `required` is set and ok() still holds afterwards, `out` has a value.
  bool unsigned_number(std::string_view key, std::uint64_t max, std::optional<std::uint64_t>& out, bool required) {
    auto v = get(key);
    if (!v) return required ? (ok_ = false) : true;
    std::uint64_t n = 0;
    if (v->type() == json::Type::u64) n = v->as_u64();
    else if (v->type() == json::Type::i64 && v->as_i64() >= 0) n = static_cast<std::uint64_t>(v->as_i64());
    else return ok_ = false;
    if (n > max) return ok_ = false;
    out = n;
    return true;
  }

 private:
  bool ok_ = false;
  std::vector<json::View> members_;
};

// The variant's index in HistoryPayload for its `kind` word.
std::optional<std::size_t> read_payload_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {"control", "action_started", "action_completed",
                                                "session", "access", "health"};
  // Compares only the counts. The order matters as well, since read_history_payload switches on
  // the index: moving a word means moving its case.
  static_assert(std::size(kKinds) == std::variant_size_v<HistoryPayload::variant>);
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (kind == kKinds[i]) return i;
  }
  return std::nullopt;
}

// The kind has to be read first because it decides which other keys are known. Repeated keys are
// refused before the search, so there is at most one kind to find.
std::optional<HistoryPayload> read_history_payload(json::View v) {
  if (!v.is_object() || v.node().repeated_keys) return std::nullopt;
  std::optional<json::View> kind_member;
  for (json::View m : v) {
    if (m.key() == "kind") kind_member = m;
  }
  if (!kind_member || !kind_member->is_string()) return std::nullopt;
  const auto kind = read_payload_kind(kind_member->text());
  if (!kind) return std::nullopt;
  switch (*kind) {
    case 0: {  // control
      Members m(v, {"kind", "operation"});
      std::string op;
      if (!m.text("operation", op)) return std::nullopt;
      auto parsed = control_operation_from(op);
      if (!m.ok() || !parsed) return std::nullopt;
      return ControlPayload{*parsed};
    }
    case 1:  // action_started
      return ActionStartedPayload{};
    case 2: {  // action_completed
      Members m(v, {"kind", "effect", "route", "delivery", "delivered_count", "evidence_kinds", "escalation_kind"});
      ActionCompletedPayload p;
      std::optional<std::uint64_t> count;
      // The results of these calls are dropped on purpose; the ok() test after the evidence loop
      // catches a failure in any of them.
      m.text("effect", p.effect);
      m.text("route", p.route);
      m.optional_text("delivery", p.delivery);
      m.unsigned_number("delivered_count", UINT32_MAX, count, false);
      m.optional_text("escalation_kind", p.escalation_kind);
      // Required, unlike delivery and the escalation kind, though an empty array will do.
      auto kinds = m.get("evidence_kinds");
      if (!kinds || !kinds->is_array()) return std::nullopt;
      for (json::View e : *kinds) {
        if (!e.is_string()) return std::nullopt;
        p.evidence_kinds.emplace_back(e.text());
      }
      if (!m.ok()) return std::nullopt;
      // The narrowing loses nothing, as the read above was bounded by UINT32_MAX.
      if (count) p.delivered_count = static_cast<std::uint32_t>(*count);
      return p;
    }
    case 3: {  // session
      Members m(v, {"kind", "phase"});
      SessionPayload p;
      if (!m.text("phase", p.phase) || !m.ok()) return std::nullopt;
      return p;
    }
    case 4: {  // access
      Members m(v, {"kind", "operation", "returned_events"});
      AccessPayload p;
      std::optional<std::uint64_t> n;
      m.text("operation", p.operation);
      m.unsigned_number("returned_events", UINT32_MAX, n, true);
      if (!m.ok()) return std::nullopt;
      // Set for certain here: the count was read as required and ok() held.
      p.returned_events = static_cast<std::uint32_t>(*n);
      return p;
    }
    default: {  // health
      Members m(v, {"kind", "category", "count"});
      std::string word;
      std::optional<std::uint64_t> n;
      m.text("category", word);
      m.unsigned_number("count", UINT64_MAX, n, true);
      // An unknown or missing word gives none, so the payload is refused, not filed under some
      // default category.
      auto category = health_category_from(word);
      if (!m.ok() || !category) return std::nullopt;
      return HealthPayload{*category, *n};
    }
  }
}

std::optional<ApplicationIdentity> read_application_identity(json::View v) {
  Members a(v, {"bundle_id", "display_name"});
  ApplicationIdentity identity;
  a.optional_text("bundle_id", identity.bundle_id);
  a.optional_text("display_name", identity.display_name);
  if (!a.ok()) return std::nullopt;
  return identity;
}

std::optional<HistoryEventData> read_history_event_data(json::View v) {
  Members data(v, {"session_id", "action_id", "sequence", "platform", "process_model", "capability",
                   "caller_category", "application", "payload"});
  HistoryEventData d;
  std::optional<std::uint64_t> sequence;
  data.optional_text("session_id", d.session_id);
  data.optional_text("action_id", d.action_id);
  data.unsigned_number("sequence", UINT64_MAX, sequence, true);
  data.text("platform", d.platform);
  data.text("process_model", d.process_model);
  data.optional_text("capability", d.capability);
  data.text("caller_category", d.caller_category);
  // An absent or null application leaves the field empty, while one with a wrong shape refuses the
  // whole event.
  if (auto app = data.get("application")) {
    auto identity = read_application_identity(*app);
    if (!identity) return std::nullopt;
    d.application = std::move(*identity);
  }
  auto payload_view = data.get("payload");
  // Must come before the sequence is dereferenced below: ok() is what shows that the required
  // number was read.
  if (!data.ok() || !payload_view) return std::nullopt;
  auto payload = read_history_payload(*payload_view);
  if (!payload) return std::nullopt;
  d.sequence = *sequence;
  d.payload = std::move(*payload);
  return d;
}

// ---- time ----

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Checks the bounds itself, so callers may ask for digits past the end. They ask for at most
  // four, which an int holds. After false, `out` may hold a partial number.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string_view health_category_value(HealthCategory c) { return json::enum_name(c); }

std::optional<HealthCategory> health_category_from(std::string_view word) {
  auto c = json::enum_from_name<HealthCategory>(word);
  return c ? std::optional(*c) : std::nullopt;
}

std::string_view health_error_code(HealthCategory c) { return kErrorCodes[static_cast<std::size_t>(c)]; }

std::string_view control_operation_value(ControlOperation op) { return json::enum_name(op); }

std::optional<ControlOperation> control_operation_from(std::string_view word) {
  auto op = json::enum_from_name<ControlOperation>(word);
  return op ? std::optional(*op) : std::nullopt;
}

// Uses half of a SHA-256 digest: 16 bytes give 32 hex digits, the length is_hex_identifier asks
// for.
std::string hex16(const unsigned char* digest) { return velmoran::digest::hex(digest, 16); }

std::string new_chunk_id() { return hex16(velmoran::digest::sha256(velmoran::ids::uuid_v4()).data()); }

// A random UUID goes into the hash, so the same product gets a different id at each call; a caller
// that wants a stable one must keep it.
std::string new_instance_id(std::string_view product) {
  const auto digest = velmoran::digest::sha256(std::string(product) + ":" + velmoran::ids::uuid_v4());
  return hex16(digest.data());
}

// Takes upper and lower case alike, so two spellings of one identifier both pass; comparing them
// as text would tell them apart.
bool is_hex_identifier(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Takes ticks of 100 ns since 1970 and returns the position after the last character, with no
// terminator. The longest form, with seven fraction digits, needs 28 characters of room.
char* write_history_time(std::int64_t ticks, char* out) {
  using namespace std::chrono;
  std::int64_t secs = ticks / 10'000'000;
  std::int64_t frac = ticks % 10'000'000;
  // Division rounds toward zero, so times before 1970 borrow a second to keep the fraction
  // positive. Tick -1 gives second 0 and fraction -1, which become -1 and 9999999:
  // 1969-12-31T23:59:59.9999999Z.
  if (frac < 0) {
    frac += 10'000'000;
    --secs;
  }
  // Rounds down to the day for negative seconds too. Second -1 gives (-1 - 86399) / 86400 = -1,
  // the day before the epoch, and the next line leaves 86399 seconds in it.
  const sys_days day{days{secs >= 0 ? secs / 86400 : (secs - 86399) / 86400}};
  const std::int64_t in_day = secs - static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400;
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // The form has room for four year digits, yet 64-bit ticks reach tens of thousands of years
  // either way. A year that does not fit is written as the epoch, so the output always has a valid
  // form.
  if (y < 0 || y > 9999) {
    constexpr std::string_view epoch = "1970-01-01T00:00:00Z";
    std::memcpy(out, epoch.data(), epoch.size());
    return out + epoch.size();
  }
  // Written digit by digit: this runs for every event sealed.
  char* at = out;
  // Fills the field from the right and pads it with zeros. The value must not be negative, and
  // digits beyond the width would be lost.
  auto put = [&](std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    at += width;
  };
  put(y, 4);
  *at++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *at++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *at++ = 'T';
  put(in_day / 3600, 2);
  *at++ = ':';
  put(in_day / 60 % 60, 2);
  *at++ = ':';
  put(in_day % 60, 2);
  // A whole second gets no point at all. Otherwise seven digits are written and trailing zeros
  // taken back: 5000000 ticks end as ".5". The loop must stop because a non-zero fraction has a
  // non-zero digit.
  if (frac != 0) {
    *at++ = '.';
    put(frac, 7);
    while (at[-1] == '0') --at;
  }
  *at++ = 'Z';
  return at;
}

std::string format_history_time(std::int64_t ticks) {
  char buf[kHistoryTimeMax];
  return std::string(buf, static_cast<std::size_t>(write_history_time(ticks, buf) - buf));
}

std::int64_t history_time_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The same 100 ns ticks that write_history_time takes; the last two digits of the nanoseconds
  // are dropped.
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// Returns nanoseconds since 1970, not the writer's ticks: 1970-01-01T00:00:01Z gives 1000000000,
// while the writer produces that text from 10000000. Convert before passing a result from one to
// the other.
std::optional<std::int64_t> parse_history_time(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test stands ahead of the fixed indexes, so none of them can run past the end of a
  // short text.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check refuses days such as 30 February. Second 60 is let through for now and
  // settled once the offset is known.
  if (mo < 1 || mo > 12 || !ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are still consumed, so the text stays valid, but they don't count:
      // the fraction is cut, not rounded.
      if (at - first < 9) nanos = nanos * 10 + (s[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (std::size_t k = std::min<std::size_t>(at - first, 9); k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Positive east of UTC, and subtracted further down: 12:00 at +02:00 has offset 7200 and
    // becomes 10:00 UTC.
    offset = (s[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    at += 6;
  } else {
    // A time without a zone is refused, not taken as UTC or local time.
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t day_secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400;
  // Second 60 is counted as 59 here, so that the test below sees the second just before the minute
  // ends.
  std::int64_t secs = day_secs + h * 3600 + mi * 60 + std::min(sec, 59) - offset;
  if (sec == 60) {
    // A leap second only as the last second of a UTC day.
    if ((secs + 1) % 86400 != 0) return std::nullopt;
    // Keeps the leap second ahead of the midnight after it: 2016-12-31T23:59:60Z becomes the last
    // nanosecond of that day. The offset is already applied, so 2017-01-01T01:59:60+02:00 gives
    // the same result.
    nanos = 999'999'999;
  }
  return secs * 1'000'000'000 + nanos;
}

std::string history_event_json(const HistoryEvent& e) { return json::write(e); }

value history_event_value(const HistoryEvent& e) {
  value v = json::to_value_of(e);
  // Puts the keys in sorted order, so that the value's key order does not depend on the order of
  // the struct's fields.
  json::sort_keys(v);
  return v;
}

// All nine members are required, and null counts as missing. An unknown key refuses the event, so
// a new field must be added to this list as well as to the struct.
std::optional<HistoryEvent> read_history_event(std::string_view text) {
  auto doc = json::Document::parse(std::string(text));
  if (!doc) return std::nullopt;
  Members top(doc->root(), {"specversion", "id", "source", "type", "subject", "time", "datacontenttype",
                            "dataschema", "data"});
  HistoryEvent e;
  top.text("specversion", e.specversion);
  top.text("id", e.id);
  top.text("source", e.source);
  top.text("type", e.type);
  top.text("subject", e.subject);
  top.text("time", e.time);
  top.text("datacontenttype", e.datacontenttype);
  top.text("dataschema", e.dataschema);
  auto data_view = top.get("data");
  if (!top.ok() || !data_view) return std::nullopt;
  auto data = read_history_event_data(*data_view);
  if (!data) return std::nullopt;
  e.data = std::move(*data);
  return e;
}

// Every broken rule gives the same storage_corrupt, so the result doesn't tell which one failed.
HistoryResult<void> validate_history_event(const HistoryEvent& e) {
  const HistoryFailure corrupt(HealthCategory::storage_corrupt);
  const auto& d = e.data;
  if (e.specversion != "1.0" || e.datacontenttype != "application/json" || e.dataschema != kDataSchema) return corrupt;
  // The prefix test must come first: taking the substring of a source shorter than the prefix
  // would throw.
  if (!e.source.starts_with(kSourcePrefix) || !is_hex_identifier(std::string_view(e.source).substr(kSourcePrefix.size()))) {
    return corrupt;
  }
  if (!is_hex_identifier(e.id) || e.subject.size() > 160 || d.sequence == 0) return corrupt;
  if (!one_of(d.platform, {"windows", "macos", "linux"}) || d.process_model != "in_daemon" ||
      d.caller_category != "quv_runtime") {
    return corrupt;
  }
  if ((d.session_id && !is_hex_identifier(*d.session_id)) || (d.action_id && !is_hex_identifier(*d.action_id))) {
    return corrupt;
  }
  if (!bounded_text(d.capability, 128)) return corrupt;
  if (d.application &&
      (!bounded_text(d.application->bundle_id, 160) || !bounded_text(d.application->display_name, 120))) {
    return corrupt;
  }
  const auto& p = d.payload;
  // Stays false unless a branch below sets it, so an event type that matches none of them is
  // refused. A new type needs its own branch here.
  bool fits = false;
  if (e.type == event_type::session_started || e.type == event_type::session_ended) {
    const auto* s = std::get_if<SessionPayload>(&p);
    // The payload alone is not enough: its phase must also agree with the type, so a
    // session_started event whose phase is "ended" is refused.
    fits = s && s->phase == (e.type == event_type::session_started ? "started" : "ended");
  } else if (e.type == event_type::action_started) {
    fits = std::holds_alternative<ActionStartedPayload>(p);
  } else if (e.type == event_type::action_completed) {
    if (const auto* a = std::get_if<ActionCompletedPayload>(&p)) {
      fits = one_of(a->effect, {"confirmed", "partial", "refused", "failed", "unverifiable", "suspected_noop"}) &&
             one_of(a->route, {"accessibility", "dom", "global_input", "synthetic_events", "system_api",
                               "trusted_input", "unknown"}) &&
             (!a->delivery || one_of(*a->delivery, {"foreground", "background", "not_applicable", "unknown"})) &&
             a->evidence_kinds.size() <= 16 &&
             (!a->escalation_kind ||
              one_of(*a->escalation_kind,
                     {"elevate_access", "activate_target", "prepare_session", "refresh_page_state",
                      "request_permission", "expand_capture_scope", "retry_with_page_action",
                      "retry_with_pixel_target", "retry_with_foreground_delivery"}));
      // An empty list passes, and so does a repeated word; one unknown word is enough to refuse
      // the event.
      for (const auto& k : a->evidence_kinds) {
        fits = fits && one_of(k, {"window_change", "value_readback", "browser_readback", "accessibility_readback"});
      }
    }
  } else if (e.type == event_type::control) {
    fits = std::holds_alternative<ControlPayload>(p);
  } else if (e.type == event_type::health) {
    fits = std::holds_alternative<HealthPayload>(p);
  } else if (e.type == event_type::access) {
    const auto* a = std::get_if<AccessPayload>(&p);
    fits = a && one_of(a->operation, {"local_cli", "agent_query"});
  }
  if (!fits) return corrupt;
  // The content rule over the record's value form without building it: no
  // key of the form names content, so only a text longer than 256 bytes
  // could fail it, and of those the checks above leave the time unbounded.
  if (e.time.size() > 256) return corrupt;
  return {};
}

}  // namespace quv::history
