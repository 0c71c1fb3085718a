#pragma once

// The window titles a refusal lists when no window of the title asked for
// is found, so that the agent can correct itself.

#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <vector>

namespace quv::contract {

// One text per entry of a window listing that has a string `title`, in
// order: the title on one line, cut to 40 characters, between double
// quotes. Entries that are no object or have no string title are skipped.
std::vector<std::string> window_title_previews(std::span<const boost::json::value> windows);

}  // namespace quv::contract
