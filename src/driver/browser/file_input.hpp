#pragma once

// browser_set_input_files: exact local regular files assigned to a live
// <input type=file> ref through DevTools, never through the native picker,
// with no path ever echoed back.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "base/result.hpp"
#include "driver/browser/engine.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

// Each entry an absolute path ("/..." here) naming a regular file itself
// (no directory, link, FIFO, socket or device), in its canonical form;
// the first fault's sentence otherwise.
velmoran::Result<std::vector<std::string>> collect_upload_paths(const boost::json::array& files);

// Whether a DOM.describeNode reply is an <input> with type "file" (names
// and the value compared without ASCII case, nothing trimmed).
bool is_file_input_node(const boost::json::value& reply);

engine::ToolDescriptor browser_set_input_files_descriptor();
// `scope`: the call's, none outside the engine.
boost::asio::awaitable<engine::ToolResult> browser_set_input_files_call(BrowserEngine& engine,
                                                                        const engine::CallScope* scope,
                                                                        boost::json::value arguments);

}  // namespace quv::browser
