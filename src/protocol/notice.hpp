#pragma once

// What the system itself adds to a thread's log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "protocol/ask.hpp"

namespace velmoran::protocol {

namespace notice {

// A background job of the agent has ended.
struct Job {
  static constexpr std::string_view json_tag = "job";
  std::string text;
  std::string job_id;
  std::string command;
  std::int32_t exit_code = 0;  // -1 when the job ended without one
  std::int64_t duration_ms = 0;
  std::string log;  // path of the job's log file

  static constexpr auto json_fields = std::tuple{
      json::required("text", &Job::text), json::required("job_id", &Job::job_id),
      json::required("command", &Job::command), json::required("exit_code", &Job::exit_code),
      json::required("duration_ms", &Job::duration_ms), json::required("log", &Job::log)};
  friend bool operator==(const Job&, const Job&) = default;
};

// A child thread reports to its parent.
struct Child {
  static constexpr std::string_view json_tag = "child";
  std::string text;
  std::string thread_id;
  std::string name;
  bool asking = false;  // waits for the user's answers
  bool failed = false;

  static constexpr auto json_fields = std::tuple{
      json::required("text", &Child::text), json::required("thread_id", &Child::thread_id),
      json::required("name", &Child::name), json::defaulted("asking", &Child::asking),
      json::defaulted("failed", &Child::failed)};
  friend bool operator==(const Child&, const Child&) = default;
};

// The user answered or dismissed an ask.
struct Answer {
  static constexpr std::string_view json_tag = "answer";
  std::string text;
  std::string ask_id;
  std::vector<Question> questions;
  // None: dismissed. Otherwise the answers to each question in turn.
  std::optional<std::vector<std::vector<std::string>>> answers;

  static constexpr auto json_fields = std::tuple{
      json::required("text", &Answer::text), json::required("ask_id", &Answer::ask_id),
      json::required("questions", &Answer::questions), json::optional("answers", &Answer::answers)};
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The info notice a thread gets when a stop or a crash of the service cut
// its run short: clients read it as how that run ended.
inline constexpr std::string_view kInterrupted =
    "The run was interrupted: the service stopped before it finished. Send a message to go on.";

// The info notice a thread gets when the service stopped its session
// because what the run wrote could not be stored (a full disk, say).
inline constexpr std::string_view kStoppedUnstored =
    "The run was stopped: the service could not store its log. Make room on the data folder's disk or mend it, then "
    "send a message to go on.";

struct Info {
  static constexpr std::string_view json_tag = "info";
  std::string text;

  static constexpr auto json_fields = std::tuple{json::required("text", &Info::text)};
  friend bool operator==(const Info&, const Info&) = default;
};

}  // namespace notice

// Inside a body it shares the body's object: "type" "notice", then "kind".
struct Notice : std::variant<notice::Job, notice::Child, notice::Answer, notice::Info> {
  using variant::variant;
  using Job = notice::Job;
  using Child = notice::Child;
  using Answer = notice::Answer;
  using Info = notice::Info;
  static constexpr std::string_view json_name = "Notice";
  static constexpr std::string_view json_tag = "notice";  // as a body
  static constexpr std::string_view json_tag_key = "kind";
  static constexpr bool json_catch_all = false;
};

}  // namespace velmoran::protocol
