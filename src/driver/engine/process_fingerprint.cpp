/*
 * Asks the registry's kill_app to attest process control over a pid and reads the process
 * fingerprint out of the object it returns. Whatever is lacking on the way, from the tool itself
 * to a fingerprint that can be read, gives none instead of an error.
 */
#include "driver/engine/process_fingerprint.hpp"

#include "driver/engine/tool.hpp"

namespace quv::engine {

boost::asio::awaitable<std::optional<ProcessFingerprint>> check_kill_app_fingerprint(const ToolRegistry& registry,
                                                                                     std::int64_t pid) {
  const DriverTool* kill_app = registry.lookup("kill_app");
  if (!kill_app) co_return std::nullopt;
  const boost::json::value arguments = boost::json::object{{"pid", pid}};
  auto attested = co_await kill_app->attest_resource("process_control", arguments);
  if (!attested || !*attested || !(*attested)->is_object()) co_return std::nullopt;
  const auto* fingerprint = (*attested)->get_object().if_contains("fingerprint");
  if (!fingerprint) co_return std::nullopt;
  auto read = deserialize_process_fingerprint(*fingerprint);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

}  // namespace quv::engine
