#include "driver/sdk/metadata.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"
#include "base/test_support.hpp"

namespace quv::sdk {
namespace {

const std::string kVersions =
    R"("driver_version":"0.62.1","contract_version":"0.9.0","tools_list_schema_version":"1",)"
    R"("capability_version":"1","mcp_protocol_version":"2025-06-18")";

// A daemon's record from its reply value: "ok" and the fields that matter
// here, or the reader's description.
std::string daemon_read(const std::string& members) {
  auto tree = velmoran::json::parse_tree("{" + kVersions + "," + members + "}");
  if (!tree) return "unparsed";
  auto read = velmoran::json::read_tree<pipe::DaemonMetadata>(*tree);
  if (!read) return read.error().message;
  return "ok pid " + std::to_string(read->pid) + (read->embedded ? " embedded" : "") +
         (read->host_bundle_id ? " bundle '" + *read->host_bundle_id + "'" : "") +
         (read->permissions_pending ? " pending" : "");
}

TEST(Metadata, TheDaemonsRecordReadsByItsRules) {
  const struct {
    std::string members;
    std::string want;  // the answer, or a text the description holds
  } cases[] = {
      {R"("pid":7,"embedded":false)", "ok pid 7"},
      {R"("pid":7,"embedded":true,"permissions_pending":true,"build":{"x":1})", "ok pid 7 embedded pending"},
      {R"("pid":4294967295,"embedded":false,"host_bundle_id":null)", "ok pid 4294967295"},
      {R"("pid":7,"embedded":false,"host_bundle_id":"")", "ok pid 7 bundle ''"},
      {R"("pid":7,"embedded":false,"host_bundle_id":"com.example")", "ok pid 7 bundle 'com.example'"},
      {R"("embedded":false)", "missing field `pid`"},
      {R"("pid":7)", "missing field `embedded`"},
      {R"("pid":-1,"embedded":false)", "expected u32"},
      {R"("pid":4294967296,"embedded":false)", "expected u32"},
      {R"("pid":12.5,"embedded":false)", "expected u32"},
      {R"("pid":1e3,"embedded":false)", "expected u32"},
      {R"("pid":7,"embedded":"true")", "expected a boolean"},
      {R"("pid":7,"embedded":false,"permissions_pending":null)", "expected a boolean"},
  };
  for (const auto& c : cases) {
    const std::string got = daemon_read(c.members);
    if (c.want.starts_with("ok")) {
      EXPECT_EQ(got, c.want) << c.members;
    } else {
      EXPECT_FALSE(got.starts_with("ok")) << c.members;
      EXPECT_NE(got.find(c.want), std::string::npos) << c.members << ": " << got;
    }
  }
}

// The native export's text is one document: blanks may follow it, nothing else.
TEST(Metadata, TheNativeTextIsExactlyOneRecord) {
  const std::string record = "{" + kVersions + R"(,"pid":7,"embedded":true,"host_bundle_id":null})";
  const struct {
    std::string text;
    std::string want;  // "ok", or a text the error holds
  } cases[] = {
      {record, "ok"},
      {" \t\r\n" + record + "\n", "ok"},
      {record + " " + record, "trailing characters at line 1 column"},
      {record + "x", "trailing characters at line 1 column"},
      {"{" + kVersions + R"(,"pid":7,"pid":8,"embedded":true})", "duplicate field `pid` at line 1 column"},
      {"{" + kVersions + R"(,"embedded":true})", "missing field `pid` at line 1 column"},
      {"{" + kVersions + R"(,"pid":-1,"embedded":true})", "expected u32 at line 1 column"},
      {"null", "struct DriverMetadata"},
  };
  for (const auto& c : cases) {
    auto read = native_metadata_of(c.text);
    if (c.want == "ok") {
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
      EXPECT_EQ(read->pid, 7u);
      EXPECT_FALSE(read->host_bundle_id);
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().display().starts_with("invalid daemon response: invalid native metadata JSON: "))
        << read.error().display();
    EXPECT_NE(read.error().display().find(c.want), std::string::npos) << c.text << ": " << read.error().display();
  }
  // Written whole: a host bundle that is none is null, not left out.
  const std::string written = velmoran::json::write(*native_metadata_of(record));
  EXPECT_NE(written.find(R"("host_bundle_id":null)"), std::string::npos) << written;
}

TEST(Metadata, ADaemonIsHeldToTheFourVersionsAlone) {
  const auto checked = [](auto change) {
    pipe::DaemonMetadata daemon = pipe::own_metadata(false);
    change(daemon);
    auto ok = check_daemon_metadata(daemon);
    return ok ? std::string("ok") : ok.error().display();
  };
  using D = pipe::DaemonMetadata;
  const std::string refused = "invalid daemon response: incompatible daemon: ";
  EXPECT_EQ(checked([](D&) {}), "ok");
  EXPECT_EQ(checked([](D& d) {
              d.driver_version = "9.9.9";
              d.pid = 1;
              d.embedded = true;
              d.host_bundle_id = "x";
              d.permissions_pending = true;
            }),
            "ok");
  EXPECT_EQ(checked([](D& d) { d.contract_version = "0.9.0 "; }),
            refused + "contract version 0.9.0  does not match SDK 0.9.0");
  EXPECT_EQ(checked([](D& d) {
              d.contract_version = "0.9";
              d.mcp_protocol_version = "2024-11-05";
            }),
            refused + "contract version 0.9 does not match SDK 0.9.0");
  EXPECT_EQ(checked([](D& d) { d.tools_list_schema_version = "2"; }),
            refused + "tools-list schema version 2 does not match SDK 1");
  EXPECT_EQ(checked([](D& d) { d.capability_version = "01"; }), refused + "capability version 01 does not match SDK 1");
  EXPECT_EQ(checked([](D& d) { d.mcp_protocol_version = "2025-06-18\n"; }),
            refused + "MCP protocol version 2025-06-18\n does not match SDK 2025-06-18");
}

TEST(Metadata, TheDaemonTakesEmbeddedAndTheHostBundleFromItsEnvironment) {
  const struct {
    std::optional<std::string> embedded, bundle;
    bool want_embedded;
    std::optional<std::string> want_bundle;
  } cases[] = {
      {"1", "com.example.host", true, "com.example.host"},
      {"true", std::nullopt, false, std::nullopt},
      {"01", "", false, std::nullopt},
      {std::nullopt, "h\xc3\xa9", false, "h\xc3\xa9"},
      // Not UTF-8: no text to put in a JSON reply.
      {"1", "h\xff", true, std::nullopt},
  };
  for (const auto& c : cases) {
    velmoran::test_support::ScopedEnv env;
    for (const auto& [name, value] : {std::pair{"QUV_DRIVER_EMBEDDED", c.embedded}, {"QUV_DRIVER_HOST_BUNDLE_ID", c.bundle}}) {
      if (value) env.set(name, *value);
      else env.unset(name);
    }
    const pipe::DaemonMetadata m = pipe::own_metadata(false);
    EXPECT_EQ(m.embedded, c.want_embedded) << c.embedded.value_or("(unset)");
    EXPECT_EQ(m.host_bundle_id, c.want_bundle) << c.bundle.value_or("(unset)");
    const std::string line = velmoran::json::write(m);
    EXPECT_EQ(line.find("host_bundle_id") != std::string::npos, c.want_bundle.has_value()) << line;
  }
}

}  // namespace
}  // namespace quv::sdk
