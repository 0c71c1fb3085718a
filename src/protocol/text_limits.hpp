#pragma once

// How long the texts of the wire may be. A host refuses a request that sets
// a longer one (a thread's name of 60 million characters would otherwise be
// stored, listed and pushed to every client); a client cuts what a host
// sends past the same limits, so no host can make it hold or lay out more.
// A value's kind follows from its key, the same in every record.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client_message.hpp"
#include "protocol/entry.hpp"
#include "protocol/server_message.hpp"
#include "protocol/service_records.hpp"
#include "protocol/thread_summary.hpp"

namespace velmoran::protocol {

enum class TextKind {
  name,   // what a person reads as a title: a thread's, a project's, a server's
  label,  // ids, model names, kinds: what a program matches on
  text,   // messages, prompts, paths, errors
  data,   // base64 payloads: bounded by the frame alone
};

inline constexpr std::size_t kMaxNameChars = 1000;
inline constexpr std::size_t kMaxLabelBytes = 4096;
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

TextKind text_kind(std::string_view key);

// The start of `value` that fits its kind's limit, ending where a
// character ends: the whole value when it fits.
std::string_view fitting_start(TextKind kind, std::string_view value);

// The refusal of a request that holds a value past its limit, such as
// "a name can't be longer than 1000 characters"; none when all fit.
std::optional<std::string> over_long_text(const ClientMessage& request);

// What was cut from a host's message or a stored row: the keys of the
// values cut, each once, in the order met.
struct Cuts {
  std::vector<std::string_view> keys;
  [[nodiscard]] bool any() const { return !keys.empty(); }
};
Cuts cut_over_long_texts(ServerMessage& message);
Cuts cut_over_long_texts(Project& project);
Cuts cut_over_long_texts(ThreadSummary& thread);
Cuts cut_over_long_texts(ModelInfo& model);
Cuts cut_over_long_texts(Entry& entry);

}  // namespace velmoran::protocol
