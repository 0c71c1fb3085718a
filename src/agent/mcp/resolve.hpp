#pragma once

// Configured values that may hold secrets (the env and headers of an entry)
// are resolved at every use and never stored resolved: "!command" is the
// trimmed output of a shell command, any other text has its $NAME and
// ${NAME} references to the service's environment replaced.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agent/mcp/client.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::mcp {

// How long the command of a "!" value may run.
inline constexpr std::chrono::seconds kCommandTimeout{10};

// The text form alone: the value with its references replaced, or the
// message naming every variable that is not set. `lookup` gives a
// variable's value, empty when it is not set.
Result<std::string> expand_references(std::string_view value, std::string_view label,
                                                          const std::function<std::string(const std::string&)>& lookup);

// One value; the error begins with `label`. A command still running when
// `stop` fires is ended at once.
boost::asio::awaitable<Result<std::string>> resolve_value(const Runtime& runtime, std::string value,
                                                          std::string label, const async::Signal* stop = nullptr);

// Every value of the map in key order, each labelled `<kind> "<key>"`; the
// first failure stops it.
boost::asio::awaitable<Result<std::map<std::string, std::string>>> resolve_values(
    const Runtime& runtime, std::string kind, std::map<std::string, std::string> values,
    const async::Signal* stop = nullptr);

}  // namespace velmoran::agent::mcp
