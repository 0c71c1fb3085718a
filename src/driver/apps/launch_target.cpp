#include "driver/apps/launch_target.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace quv::apps {

namespace text = velmoran::text;

namespace {

// The first white-space character: where it starts and how long it is.
std::pair<std::size_t, std::size_t> first_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (auto n = text::leading_white_space(s.substr(i))) return {i, n};
  }
  return {std::string_view::npos, 0};
}

std::string_view trim_leading(std::string_view s) {
  while (auto n = text::leading_white_space(s)) s.remove_prefix(n);
  return s;
}

}  // namespace

LaunchTarget classify_launch_target(std::string_view input) {
  const std::string_view t = text::trim(input);
  if (t.empty()) return {};
  if ((t.size() > 5 && t.starts_with("shell:")) || t.find('!') != std::string_view::npos) return {std::string(t), {}};
  if (t.front() == '"') {
    const auto close = t.find('"', 1);
    if (close == std::string_view::npos) return {std::string(t), {}};
    return {std::string(t.substr(1, close - 1)), std::string(trim_leading(t.substr(close + 1)))};
  }
  const auto [at, width] = first_white_space(t);
  if (at == std::string_view::npos) return {std::string(t), {}};
  const std::string_view head = t.substr(0, at);
  const bool exe = head.size() >= 4 && text::ascii_iequals(head.substr(head.size() - 4), ".exe");
  if (exe || head.starts_with('/')) return {std::string(head), std::string(trim_leading(t.substr(at + width)))};
  return {std::string(t), {}};
}

bool refuse_debugging_flags(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  return lower.find("--remote-debugging-port") != std::string::npos ||
         lower.find("--remote-debugging-pipe") != std::string::npos;
}

bool is_chromium_launch_target(std::string_view target) {
  auto split = classify_launch_target(target);
  std::string name = text::ascii_lower(split.file.empty() ? target : std::string_view(split.file));
  if (auto slash = name.rfind('\\'); slash != std::string::npos) {
    name.erase(0, slash + 1);
  } else if (auto s = name.rfind('/'); s != std::string::npos) {
    name.erase(0, s + 1);
  }
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  static constexpr std::array<std::string_view, 10> kBrowsers = {
      "arc", "brave", "opera", "msedge", "chrome", "vivaldi", "thorium", "iridium", "browser", "chromium"};
  return std::ranges::find(kBrowsers, name) != kBrowsers.end();
}

void add_background_rendering_flags(std::vector<std::string>& arguments) {
  constexpr std::string_view kFeatures = "--disable-features=";
  constexpr std::string_view kOcclusion = "CalculateNativeWinOcclusion";
  const auto lists_occlusion = [&](const std::string& a) {
    if (!a.starts_with(kFeatures)) return false;
    std::string_view items = std::string_view(a).substr(kFeatures.size());
    while (true) {
      const auto comma = items.find(',');
      if (text::trim(items.substr(0, comma)) == kOcclusion) return true;
      if (comma == std::string_view::npos) return false;
      items.remove_prefix(comma + 1);
    }
  };
  if (std::ranges::none_of(arguments, lists_occlusion)) {
    auto first = std::ranges::find_if(arguments, [&](const std::string& a) { return a.starts_with(kFeatures); });
    if (first != arguments.end()) {
      *first += ",";
      *first += kOcclusion;
    } else {
      arguments.insert(arguments.begin(), std::string(kFeatures) + std::string(kOcclusion));
    }
  }
  for (std::string_view flag : {"--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding"}) {
    if (std::ranges::find(arguments, flag) == arguments.end()) arguments.insert(arguments.begin(), std::string(flag));
  }
}

bool is_packaged_app_id(std::string_view s) {
  const auto bang = s.find('!');
  return bang != std::string_view::npos && bang > 0 && bang + 1 < s.size() &&
         s.find('!', bang + 1) == std::string_view::npos;
}

velmoran::Result<std::vector<std::string>> split_exec_arguments(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\' && i + 1 < s.size() && std::string_view("\"`$\\").find(s[i + 1]) != std::string_view::npos) {
        current += s[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_argument) out.push_back(std::move(current));
      current.clear();
      in_argument = false;
    } else {
      in_argument = true;
      if (c == '"') {
        quoted = true;
      } else {
        current += c;
      }
    }
  }
  if (quoted) return velmoran::fail("the argument list has a quote that is not closed");
  if (in_argument) out.push_back(std::move(current));
  return out;
}

std::string join_exec_arguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& a : arguments) {
    if (!out.empty()) out += ' ';
    const bool plain = !a.empty() && a.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos;
    if (plain) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::vector<std::string> strip_field_codes(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (const auto& a : arguments) {
    std::string kept;
    bool had_code = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != '%' || i + 1 == a.size()) {
        kept += a[i];
      } else if (a[++i] == '%') {
        kept += '%';
      } else {
        had_code = true;
      }
    }
    if (had_code && kept.empty()) continue;
    out.push_back(std::move(kept));
  }
  return out;
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quv::apps
