#pragma once

// Finding windows and elements through the driver's own tools: the window
// search (list_windows, list_apps), one window's rows (get_window_state),
// the checks that poll until an element is shown, gone or in a state, and
// the named target that must resolve to exactly one element token. Each
// runs on its caller's task, one tool call after another; polls are 100 ms
// apart on the context's clock and end by the run's deadline.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "driver/batch/locate.hpp"
#include "driver/engine/tool.hpp"

namespace quv::batch {

template <class T>
using Located = std::expected<T, LocateFailure>;

// Runs one tool by name exactly as a direct call of it would run.
using ToolCaller = std::function<boost::asio::awaitable<engine::ToolResult>(std::string, boost::json::value)>;

// What every locating operation of one run shares.
struct LocateContext {
  ToolCaller call;
  std::shared_ptr<velmoran::time::Clock> clock;
  std::optional<std::string> session;  // put into every call as "session"
  velmoran::time::Clock::Instant deadline;
  // When set, the first read of each window in the run is bounded by it.
  std::optional<std::uint64_t> baseline_max_elements;

  // Whether the window was read before in this run; records it.
  bool first_read(std::int64_t pid, std::uint64_t window_id);

 private:
  std::mutex seen_mutex_;
  std::set<std::pair<std::int64_t, std::uint64_t>> seen_;
};

// The tool's structured result (null when it gave none), or "<tool>: " and
// the first line of its error.
boost::asio::awaitable<velmoran::Result<boost::json::value>> call_tool_json(LocateContext& context, std::string tool,
                                                               boost::json::value arguments);

// Every window the selector names, frontmost first.
boost::asio::awaitable<Located<std::vector<FoundWindow>>> find_windows(LocateContext& context,
                                                                      const WindowSelector& selector);
// The first window the selector names: an app's dialog opened in front of
// its main window is chosen.
boost::asio::awaitable<Located<FoundWindow>> find_frontmost_window(LocateContext& context,
                                                                  const WindowSelector& selector);
// The windows a check or a named target looks in: the direct window, or up
// to four found ones, on-screen ones when there are any.
boost::asio::awaitable<Located<std::vector<FoundWindow>>> search_windows(LocateContext& context,
                                                                        const WindowSelector& selector);

struct WindowElements {
  boost::json::array elements;
  std::string tree;
  FoundWindow window;
};
boost::asio::awaitable<Located<WindowElements>> read_window_elements(LocateContext& context,
                                                                    const FoundWindow& window);

struct CheckOutcome {
  std::optional<std::string> observed;
  std::optional<FoundWindow> window;
  std::chrono::milliseconds elapsed{0};
};
// Polls until the check holds or its time runs out; the default window
// stands for a check that names none.
boost::asio::awaitable<Located<CheckOutcome>> wait_for_check(LocateContext& context, const CheckSpec& check,
                                                            const WindowSelector& default_window);

struct ResolvedTarget {
  boost::json::object element;  // carries a string "element_token"
  FoundWindow window;
};
boost::asio::awaitable<Located<ResolvedTarget>> resolve_named_target(std::chrono::milliseconds timeout,
                                                                    LocateContext& context,
                                                                    const WindowSelector& selector,
                                                                    const ElementLocator& locator);
// Whether the arguments carry a token, so no named target is resolved.
bool names_element_token(const boost::json::object& arguments);
// The direct window at once, else the frontmost found one.
boost::asio::awaitable<Located<FoundWindow>> resolve_selector_window(LocateContext& context,
                                                                    const WindowSelector& selector);

// The selection state of a row: true, false, or unknown.
std::optional<bool> row_selection(const boost::json::value& row);
// Whether the row passes the check's value, enabled and selected tests.
bool row_passes_state(const boost::json::value& row, const CheckSpec& check);
// Whether a name looks like a spreadsheet cell address ("B12").
bool looks_like_cell_address(std::string_view name);

}  // namespace quv::batch
