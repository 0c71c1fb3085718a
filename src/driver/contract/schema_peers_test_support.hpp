#pragma once

// What the contract's schema tests share: published documents against their
// committed forms, byte for byte (QUV_UPDATE_GOLDEN=1 rewrites the forms from
// the builders), and verdicts of the two reference validators, ajv (draft
// 2020-12) and Debian's python3-jsonschema.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json_tree.hpp"
#include "base/test_support.hpp"
#include "driver/contract/validator.hpp"

namespace quv::contract::test {

struct Published {
  std::string name;
  boost::json::value (*build)();
};

inline std::filesystem::path source_path(const char* rel) {
  return std::filesystem::path(::velmoran::test_support::source_dir()) / rel;
}

inline std::filesystem::path contract_fixture_dir() {
  return source_path("tests/fixtures/driver_contract");
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void expect_golden(const std::vector<Published>& documents) {
  bool update = std::getenv("QUV_UPDATE_GOLDEN") != nullptr;
  for (const auto& p : documents) {
    std::string text = velmoran::json::write_sorted(p.build()) + "\n";
    auto path = contract_fixture_dir() / (p.name + ".json");
    if (update) {
      std::ofstream(path, std::ios::binary) << text;
      continue;
    }
    EXPECT_EQ(text, slurp(path)) << p.name;
  }
}

struct PeerVerdicts {
  std::map<std::string, std::string> failed_to_compile;
  std::vector<std::optional<bool>> verdicts;
};

// What a peer is asked: schemas by name (as text), instances as the name of
// their schema and their text, and the names of schemas to compile without
// strict types (small keyword cases that leave "type" to their parent).
struct PeerQuestion {
  std::vector<std::pair<std::string, std::string>> schemas;
  std::vector<std::pair<std::string, std::string>> instances;
  std::vector<std::string> loose;
};

inline std::string ajv_command() {
  return "node " + source_path("tests/peers/schema_check.mjs").string();
}
inline std::string python_command() {
  return "/usr/bin/python3 " + source_path("src/driver/contract/schema_oracle.py").string();
}

// Runs a peer command with `input` on its standard input; its standard
// output. The command must exit with 0.
inline std::string run_peer(const std::string& command, const std::string& input) {
  int status = 0;
  std::string out = velmoran::test_support::run_with_input(command, input, status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Runs a reference validator over every schema and instance at once.
inline PeerVerdicts ask_peer(const std::string& command, const PeerQuestion& q) {
  auto list = [](const auto& items, auto&& each) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + each(item);
    return out;
  };
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  std::string doc =
      "{\"schemas\":{" +
      list(q.schemas, [&](const auto& s) { return quoted(s.first) + ":" + s.second; }) +
      "},\"instances\":[" +
      list(q.instances, [&](const auto& i) { return "[" + quoted(i.first) + "," + i.second + "]"; }) +
      "],\"loose\":[" + list(q.loose, quoted) + "]}";
  std::string out = run_peer(command, doc);
  PeerVerdicts v;
  boost::system::error_code ec;
  auto answer = boost::json::parse(out, ec);
  if (ec || !answer.is_object()) {
    ADD_FAILURE() << command << " answered: " << out;
    return v;
  }
  for (const auto& [name, ok] : answer.at("compiled").as_object()) {
    if (!ok.is_bool()) v.failed_to_compile[std::string(name)] = velmoran::json::write_sorted(ok);
  }
  for (const auto& e : answer.at("verdicts").as_array()) {
    v.verdicts.push_back(e.is_bool() ? std::optional<bool>(e.as_bool()) : std::nullopt);
  }
  return v;
}

// Both peers compile every schema and answer every instance.
inline std::pair<PeerVerdicts, PeerVerdicts> ask_both_peers(const PeerQuestion& q) {
  EXPECT_TRUE(std::filesystem::exists(source_path("tests/peers/node_modules/ajv")))
      << "run scripts/deps";
  std::pair<PeerVerdicts, PeerVerdicts> both{ask_peer(ajv_command(), q),
                                             ask_peer(python_command(), q)};
  for (const auto* peer : {&both.first, &both.second}) {
    EXPECT_TRUE(peer->failed_to_compile.empty()) << peer->failed_to_compile.begin()->first
                                                 << ": " << peer->failed_to_compile.begin()->second;
    EXPECT_EQ(peer->verdicts.size(), q.instances.size());
  }
  return both;
}

// An instance of a document, with the verdict every validator must give and,
// where one is named, the record reader's verdict: the same, or the other
// one where `reader_differs` says why.
struct Instance {
  std::string schema;  // the document's name
  std::string text;
  bool valid;
  bool (*reader)(const boost::json::value&) = nullptr;
  const char* reader_differs = nullptr;
};

template <class T>
bool reads(const boost::json::value& v) {
  return velmoran::json::read_tree<T>(v).has_value();
}

// Our validator, ajv and python3-jsonschema compile every schema (the loose
// ones as PeerQuestion says) and give each instance its verdict.
inline void expect_agreement(const std::vector<std::pair<std::string, boost::json::value>>& schemas,
                             const std::vector<std::string>& loose,
                             const std::vector<Instance>& instances) {
  std::map<std::string, SchemaValidator> ours;
  PeerQuestion question{{}, {}, loose};
  for (const auto& [name, schema] : schemas) {
    auto v = SchemaValidator::compile(schema);
    ASSERT_TRUE(v) << name << ": " << v.error().message;
    ours.emplace(name, std::move(*v));
    question.schemas.emplace_back(name, velmoran::json::write_sorted(schema));
  }
  for (const auto& c : instances) question.instances.emplace_back(c.schema, c.text);
  auto [ajv, python] = ask_both_peers(question);
  ASSERT_EQ(ajv.verdicts.size(), instances.size());
  ASSERT_EQ(python.verdicts.size(), instances.size());
  for (std::size_t k = 0; k < instances.size(); ++k) {
    const auto& c = instances[k];
    auto value = boost::json::parse(c.text);
    SCOPED_TRACE(c.schema + " " + c.text);
    EXPECT_EQ(ours.at(c.schema).is_valid(value), c.valid);
    EXPECT_EQ(ajv.verdicts[k], c.valid);
    EXPECT_EQ(python.verdicts[k], c.valid);
    if (c.reader) {
      EXPECT_EQ(c.reader(value), c.reader_differs ? !c.valid : c.valid) << c.reader_differs;
    }
  }
}

}  // namespace quv::contract::test
