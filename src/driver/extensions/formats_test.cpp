/*
 * Pins the text forms of the extension records: what the strict readers accept, the words and
 * positions of their errors, and the exact text the writers give. The table from read_cases drives
 * two tests, one against fixed answers through reading(), the other line by line against a Rust
 * program, skipped when that program cannot be built. The writer tests compare signed payloads and
 * extension plans with what Python and Boost.JSON make of them. The small builders each hold one
 * minimal record text, so changing a builder can shift the columns named in expected errors.
 */
#include "driver/extensions/formats.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <sstream>

#include "base/digest.hpp"
#include "base/json_tree.hpp"
#include "base/test_support.hpp"

namespace quv::extensions {
namespace {

namespace ts = velmoran::test_support;

// Reduces a read to one string, so that a fixed text and the line a reference program prints can
// be compared in the same way: "ok" for success, otherwise the error's full text. The record's
// values are dropped here; the tests further down look at those.
std::string reading(std::string_view record, std::string_view text) {
  const auto text_of = [](const auto& r) { return r ? std::string("ok") : r.error().full(); };
  if (record == "trust") return text_of(read_record<PublisherTrust>(text));
  if (record == "key") return text_of(read_record<PublisherKey>(text));
  if (record == "payload") return text_of(read_record<CatalogPayload>(text));
  if (record == "ledger") return text_of(read_record<CatalogLedger>(text));
  if (record == "manifest") return text_of(read_record<ExtensionManifest>(text));
  if (record == "contract") return text_of(read_record<PerceptionRuntimeContract>(text));
  if (record == "pointer") return text_of(read_record<ActivePointer>(text));
  if (record == "install") return text_of(read_record<InstallRecord>(text));
  // An unknown name in the table fails the running test without ending it, so the remaining cases
  // are still read.
  ADD_FAILURE() << record;
  return "";
}

// The length of this text is part of the expected error columns. It is 123 characters long, which
// makes trust_with("") 222 long; in the case that appends " {}" the second opening brace is then
// character 224, the column that case expects.
constexpr const char* kKey =
    R"({"key_id":"k1","public_key_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","valid_from_unix":1,"valid_until_unix":2})";

// The tail goes between the value of current_key and the closing brace, so a tail that adds a
// member has to bring its own leading comma. pending_key is left out on purpose: with an empty
// tail the text shows that this key may be absent.
std::string trust_with(std::string_view tail) {
  return R"({"schema_version":1,"publisher_id":"quv","generation":1,"highest_catalog_version":0,"current_key":)" +
         std::string(kKey) + std::string(tail) + "}";
}

// Gives the 15 keys a manifest needs and leaves out the three optional ones:
// corresponding_source_file, health_args and self_test_args. The tail is raw text placed before
// the closing brace and needs a leading comma; files is raw JSON too, so a case can pass null or a
// malformed entry.
std::string manifest_with(std::string_view tail, std::string_view files = "[]") {
  return std::string(R"({"schema_version":1,"id":"quv-perception","version":"1.0.0","driver_version":"*",)"
                     R"("protocol_version":1,"target":"t","entrypoint":"bin/w","files":)") +
         std::string(files) +
         std::string(R"(,"models":[],"components":[],)"
                     R"("license":"l","source":"s","corresponding_source_uri":"u","corresponding_source_revision":"r",)"
                     R"("provenance":"p")") +
         std::string(tail) + "}";
}

// The values of manifest_with in table order, as the array form gives them.
std::string manifest_array(std::string_view tail) {
  // An array has no names, so position alone tells the fields apart. The null in eleventh place
  // stands for corresponding_source_file, which the object form may simply omit; without it every
  // later value would move up by one field. That makes 16 values of the 18, the last two being the
  // argument lists.
  return std::string(R"([1,"quv-perception","1.0.0","*",1,"t","bin/w",[],[],[],null,"l","s","u","r","p")") +
         std::string(tail) + "]";
}

// The manifest of manifest_with with these keys left out.
std::string manifest_without(std::initializer_list<std::string_view> keys) {
  // Goes through a parsed object, so any key can be dropped without cutting text by hand. Boost's
  // erase may move the last member into the gap, so member order is not kept. The case that drops
  // both protocol_version and provenance expects only the first to be named, which is their order
  // in the table of fields.
  auto value = boost::json::parse(manifest_with("")).as_object();
  for (auto key : keys) value.erase(key);
  return boost::json::serialize(value);
}

// The manifest of manifest_with with one piece of its text replaced.
std::string manifest_replacing(std::string_view from, std::string_view to) {
  // Only the first match is replaced, and from has to occur in the minimal manifest: with no
  // match, find gives npos and replace throws std::out_of_range.
  std::string text = manifest_with("");
  return text.replace(text.find(from), from.size(), to);
}

// The schema is raw JSON text rather than a number, so cases can pass forms that no integer type
// could carry here, such as 1e0, a quoted "1" or 4294967296, which is one above the largest 32-bit
// value.
std::string manifest_of_schema(std::string_view schema) {
  return manifest_replacing(R"("schema_version":1)", R"("schema_version":)" + std::string(schema));
}

// The pretty trust file the store writes, with one piece of its text
// replaced.
std::string pretty_trust(std::string_view from, std::string_view to) {
  PublisherTrust trust{.schema_version = 1, .publisher_id = "quv", .generation = 1, .highest_catalog_version = 0,
                       .current_key = {"k1", "AAAA", 1, 2}, .pending_key = std::nullopt};
  std::string text = write_pretty(trust);
  // A piece that is not found is reported as a test failure and the text is returned unchanged.
  // The table is built before any case runs, so throwing here would lose all of its cases.
  const auto at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// One text to read and the answer it should give. An empty expected string means that no fixed
// text is asserted for the case; the comparison with the reference reader does not look at this
// field, so such a case can still be compared there.
struct ReadCase {
  const char* record;
  std::string text;
  std::string expected;  // "ok" when it reads
  // When false, the answer of the Rust program is read but not compared. The cases that clear it
  // hold numbers such as 1.0, 1e3 or 18446744073709551616, which the errors report as floating
  // point.
  bool reference = true;  // the reference prints floats in a form of its own
};

// The trust value is raw JSON, because the label has two accepted spellings: a plain string, or an
// object with the label as its only key and null as its value. Numbers, booleans, null and arrays
// in this place are refused with "expected value".
std::string install_with(std::string_view trust) {
  return R"({"schema_version":1,"id":"quv-perception","version":"1.0.0","manifest_sha256":"a","trust":)" +
         std::string(trust) + R"(,"archive_sha256":"b"})";
}

// Built anew on each call and used by two tests, so both see the same texts in the same order. The
// integer limits are tried on both sides: 18446744073709551615 is accepted as catalog_version, and
// the read goes on to fail on a missing field, while one more no longer fits 64 bits and is
// reported as a floating point number.
std::vector<ReadCase> read_cases() {
  const std::string bind = R"({"name":"w","sha256":"a"})";
  // Stops before the models member and has no closing brace, so that each case can supply its own
  // models, dictionary and rejectMismatch, or leave one of them out.
  const std::string contract_head = R"({"schemaVersion":1,"target":"t","protocolVersion":1,"worker":)" + bind +
                                    R"(,"runtime":)" + bind + R"(,"modelManifest":)" + bind;
  const std::string contract = contract_head + R"(,"models":[],"dictionary":)" + bind + R"(,"rejectMismatch":true})";
  // Swaps the first member's value by keeping everything from the first comma on. This works only
  // while schemaVersion comes first in contract_head and its value holds no comma.
  const auto contract_of_schema = [&](std::string_view schema) {
    return R"({"schemaVersion":)" + std::string(schema) + contract.substr(contract.find(','));
  };
  // Columns count from 1 and name the last character read when the fault was found. A second
  // pending_key is reported at 254, the closing quote of that key: 221 characters before the tail,
  // 19 for the first member, a comma, and 13 for the quoted key. A missing field shows only at the
  // closing brace, hence column 2 for "{}". An array has to give pending_key as well, so five
  // values are refused and six with a final null are read.
  return {
      {"trust", trust_with(""), "ok"},
      {"trust", trust_with(R"(,"pending_key":null)"), "ok"},
      {"trust", trust_with(R"(,"pending_key":null,"pending_key":null)"),
       "duplicate field `pending_key` at line 1 column 254"},
      {"trust", trust_with(R"(,"comment":"x")"),
       "unknown field `comment`, expected one of `schema_version`, `publisher_id`, `generation`, "
       "`highest_catalog_version`, `current_key`, `pending_key` at line 1 column 231"},
      {"trust", "{}", "missing field `schema_version` at line 1 column 2"},
      {"trust", R"({"schema_version":1,"publisher_id":"quv","generation":1.0})", "", false},
      {"trust", R"({"schema_version":1,"publisher_id":"quv","generation":-1})", ""},
      {"trust", R"({"schema_version":4294967296})", ""},
      {"trust", R"({"schema_version":1,"publisher_id":"quv","generation":1,"highest_catalog_version":0,"current_key":null})", ""},
      {"trust", trust_with("") + " {}", "trailing characters at line 1 column 224"},
      {"trust", "[1,\"quv\",1,0,[\"k\",\"AAAA\",1,2]]", "invalid length 5, expected struct PublisherTrust with 6 elements at line 1 column 30"},
      {"trust", "[1,\"quv\",1,0,[\"k\",\"AAAA\",1,2],null]", "ok"},
      {"trust", "\"text\"", ""},
      {"key", "{}", "missing field `key_id` at line 1 column 2"},
      {"key", R"({"key_id":"k","public_key_base64":"x","valid_from_unix":18446744073709551616,"valid_until_unix":2})", "", false},
      {"payload", R"({"archive":"a"})", "missing field `schema_version` at line 1 column 15"},
      {"payload", R"({"catalog_version":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 22", false},
      {"payload", R"({"catalog_version":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 22", false},
      {"payload", R"({"catalog_version":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 39", false},
      {"payload", R"({"catalog_version":18446744073709551615})", "missing field `schema_version` at line 1 column 40"},
      {"payload", R"({"catalog_version":-1})", ""},
      {"payload", R"({"schema_version":4294967296})", ""},
      {"payload", R"({"schema_version":1,"extra":1})", ""},
      {"payload", R"({"next_key":null,"next_key":null})", ""},
      {"ledger", R"({"schema_version":1,"catalog_version":1,"accepted":[{"extension_id":"e","target":"t"}]})", ""},
      {"ledger", R"({"schema_version":1,"catalog_version":1,"accepted":[["e","t","d"]]})", "ok"},
      {"manifest", "{}", "missing field `schema_version`"},
      {"manifest", manifest_without({"protocol_version", "provenance"}), "missing field `protocol_version`"},
      {"manifest", manifest_with(""), "ok"},
      {"manifest", manifest_of_schema("0"), "ok"},
      {"manifest", manifest_of_schema("4294967295"), "ok"},
      {"manifest", manifest_of_schema("4294967296"), ""},
      {"manifest", manifest_of_schema("-1"), ""},
      {"manifest", manifest_of_schema("1.0"), "", false},
      {"manifest", manifest_of_schema("1e0"), "", false},
      {"manifest", manifest_of_schema("\"1\""), ""},
      {"manifest",
       manifest_replacing(R"("models":[])",
                          R"("models":[{"path":"m","revision":"r","original_sha256":"a","conversion_sha256":"b","x":1}])"),
       "unknown field `x`, expected one of `path`, `revision`, `original_sha256`, `conversion_sha256`, `license_file`"},
      {"manifest", manifest_replacing(R"("components":[])", R"("components":[null])"), ""},
      {"manifest", manifest_with(R"(,"corresponding_source_file":null)"), "ok"},
      {"manifest", manifest_with(R"(,"corresponding_source_file":null,"corresponding_source_file":{"path":"a","sha256":"b"})"), ""},
      {"manifest", manifest_with(R"(,"health_args":null)"), ""},
      {"manifest", manifest_with(R"(,"name":"x")"),
       "unknown field `name`, expected one of `schema_version`, `id`, `version`, `driver_version`, `protocol_version`, "
       "`target`, `entrypoint`, `files`, `models`, `components`, `corresponding_source_file`, `license`, `source`, "
       "`corresponding_source_uri`, `corresponding_source_revision`, `provenance`, `health_args`, `self_test_args`"},
      {"manifest", manifest_with("", R"([{"path":"a","sha256":"b","mode":1}])"),
       "unknown field `mode`, expected one of `path`, `sha256`, `executable`"},
      {"manifest", manifest_with(R"(,"corresponding_source_file":{"path":"a","sha256":"b","size":1})"),
       "unknown field `size`, expected `path` or `sha256`"},
      {"manifest", manifest_with("", R"([{"path":"a","sha256":"b","executable":"true"}])"), ""},
      {"manifest", manifest_with("", R"(null)"), ""},
      {"manifest", manifest_with("", R"([null])"), ""},
      // The same values as an array: the two argument lists may be left off
      // its end, nothing before them may.
      {"manifest", manifest_array(""), "ok"},
      {"manifest", manifest_array(R"(,[],["--self-test"])"), "ok"},
      {"manifest", manifest_array("").replace(manifest_array("").rfind(R"(,"p")"), 4, ""), "invalid length 15, expected struct ExtensionManifest with 18 elements"},
      {"contract", contract_head + R"(,"models":[],"dictionary":)" + bind + R"(,"rejectMismatch":false})", "ok"},
      {"contract", contract_head + R"(,"models":null,"dictionary":)" + bind + R"(,"rejectMismatch":true})", ""},
      {"contract", contract_head + R"(,"models":[],"rejectMismatch":true})", ""},
      {"contract", R"({"$schema":null,"Worker":1})", ""},
      {"contract", R"({"$schema":"https://example.org/contract.json",)" + contract.substr(1), "ok"},
      {"contract", contract + " \n\t", "ok"},
      {"contract", contract + " x", ""},
      {"contract", contract_of_schema("-1"), ""},
      {"contract", contract_of_schema("4294967296"), ""},
      {"contract", contract_of_schema("1.5"), "", false},
      {"contract", contract_of_schema("1e0"), "", false},
      {"contract", R"({"schema_version":1})", ""},
      {"contract", R"({"worker":{"name":"w","role":null,"sha256":"a","extra":1}})", ""},
      {"pointer", "{\"id\":\"quv-perception\",\"version\":\"1.0.0\"}\n", "ok"},
      {"pointer", R"({"id":"quv-perception","version":"1.0.0"}{})", ""},
      {"pointer", R"({"id":"quv-perception"})", "missing field `version` at line 1 column 23"},
      {"pointer", R"({"id":"a","version":"1","installed_at":1})", "unknown field `installed_at`, expected `id` or `version` at line 1 column 38"},
      {"pointer", R"(null)", "invalid type: null, expected struct ActivePointer at line 1 column 4"},
      // The files as the store writes them: pretty, over many lines.
      {"trust", pretty_trust("\"generation\": 1", "\"generation\": -1"),
       "invalid value: integer `-1`, expected u64 at line 4 column 18"},
      {"trust", pretty_trust(",\n    \"valid_until_unix\": 2", ""), "missing field `valid_until_unix` at line 10 column 3"},
      {"trust", pretty_trust("\"key_id\": \"k1\"", "\"key_id\": \"k1\",\n    \"note\" : \"x\""), ""},
      {"trust", pretty_trust("\"pending_key\": null", "\"pending_key\": [\"k\", \"AAAA\", 1]"), ""},
      {"trust", pretty_trust("\"pending_key\": null", "\"pending_key\": {\"key_id\": {}}"), ""},
      {"trust", pretty_trust("\"publisher_id\": \"quv\"", "\"publisher_id\": \"q\\\"u\\u00e9v}\", \"generation\": \"1\""), ""},
      {"key", "{\"key_id\" : \"k\",\r\n \"key_id\"\t: \"k\"}", ""},
      {"payload", R"({"schema_version":1,"next_key":{"key_id":"k","public_key_base64":"p","valid_from_unix":1,"valid_until_unix":true}})", ""},
      {"contract", contract_head + ",\n  \"models\": [\n    {\"name\": \"m\", \"role\": 5, \"sha256\": \"a\"}\n  ]}", ""},
      {"contract", contract_head + ",\n  \"models\": [\n    5\n  ]}", ""},
      {"contract", contract_head + R"(,"models":{"name":"m"}})", ""},
      {"contract", contract_head + R"(,"models":[],"dictionary":)" + bind + R"(,"rejectMismatch":"true"})", ""},
      {"pointer", "{\n  \"id\": \"quv-perception\",\n  \"version\": 7\n}", "invalid type: integer `7`, expected a string at line 3 column 14"},
      {"pointer", "{\n  \"id\": [\"quv-perception\"],\n  \"version\": \"1\"\n}", ""},
      {"pointer", R"(["a"])", ""},
      {"install", install_with(R"("publisher-verified")"), "ok"},
      {"install", install_with(R"({"developer-unsigned-local":null})"), "ok"},
      {"install", install_with(R"("Publisher-Verified")"),
       "unknown variant `Publisher-Verified`, expected `publisher-verified` or `developer-unsigned-local`"},
      {"install", install_with("1"), "expected value"},
      {"install", install_with("true"), "expected value"},
      {"install", install_with("null"), "expected value"},
      {"install", install_with(R"(["publisher-verified"])"), "expected value"},
  };
}

TEST(StoreRecords, ReadStrictlyWithTheirTexts) {
  // EXPECT rather than ASSERT, so one differing text does not hide the others; the case's own text
  // is printed to tell which one it was.
  for (const auto& c : read_cases()) {
    if (!c.expected.empty()) {
      EXPECT_EQ(reading(c.record, c.text), c.expected) << c.text;
    }
  }
}

// What an absent optional key reads as, and the same record from the keys in
// another order with other white space between them.
TEST(StoreRecords, ManifestsFillTheirDefaultsInAnyLayout) {
  // The file entry omits executable, and the model and component added next omit license_file and
  // notice_file, so the nested records' defaults are tried along with the manifest's own.
  std::string text = manifest_with("", R"([{"path":"bin/w","sha256":"a"}])");
  const auto swap = [&](std::string_view from, std::string_view to) { text.replace(text.find(from), from.size(), to); };
  swap(R"("models":[])", R"("models":[{"path":"m","revision":"r","original_sha256":"a","conversion_sha256":"b"}])");
  swap(R"("components":[])",
       R"("components":[{"name":"c","version":"1","license":"l","notice":"n","source_uri":"u","source_revision":"r"}])");
  auto read = read_record<ExtensionManifest>(text);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_FALSE(read->corresponding_source_file);
  // An absent argument list reads as an empty one. That carries meaning beyond this record:
  // run_extension_hook starts no hook when the list for its kind is empty.
  EXPECT_TRUE(read->health_args.empty() && read->self_test_args.empty());
  EXPECT_FALSE(read->files.at(0).executable);
  EXPECT_FALSE(read->models.at(0).license_file);
  EXPECT_FALSE(read->components.at(0).notice_file);

  std::string with_null = text;
  // Inserts just before the final brace. The text has no corresponding_source_file yet, so this is
  // the key's first use and not a duplicate; an explicit null must read like an absent key.
  with_null.insert(with_null.size() - 1, R"(,"corresponding_source_file":null)");
  auto null_binding = read_record<ExtensionManifest>(with_null);
  ASSERT_TRUE(null_binding) << null_binding.error().full();
  // The records are compared through their written form, so a difference in any written field
  // shows up as a readable difference in text.
  EXPECT_EQ(write_pretty(*null_binding), write_pretty(*read));

  const auto object = boost::json::parse(text).as_object();
  std::string reordered = "\r\n{";
  // Walks the members from last to first. The first one written gets no comma before it, the rest
  // get one with blanks, tabs and CR LF around it, so white space is tried in every place between
  // tokens of the outer object, and before and after it as well.
  for (auto it = object.end(); it != object.begin();) {
    --it;
    reordered += (it + 1 == object.end() ? "\n\t" : " ,\r\n\t") + boost::json::serialize(boost::json::value(it->key())) +
                 " :\t" + boost::json::serialize(it->value());
  }
  reordered += "\n}\n ";
  auto again = read_record<ExtensionManifest>(reordered);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(write_pretty(*again), write_pretty(*read));
}

// A small program over a widely used Rust JSON library and its derived
// records, built offline from Debian's packages.
TEST(StoreRecords, GiveTheReferenceReadersTexts) {
  // An empty result means that the reference program could not be built here. The test is then
  // skipped instead of failed, since the fixed texts are still checked by the test above.
  const std::string reader = ts::cargo_peer("extension-records", "serde_derive-1.0.152");
  if (reader.empty()) GTEST_SKIP() << "needs Debian's cargo and librust-serde-derive-dev (scripts/deps)";
  std::string input;
  const auto cases = read_cases();
  // One line per case: the record's name, a blank and the text in hex. Several texts contain line
  // breaks, which would split a case over two lines if they were sent as they are.
  for (const auto& c : cases) input += std::string(c.record) + " " + velmoran::digest::hex(c.text) + "\n";
  // Of the manifest, the ledger and the install record only the texts are
  // compared: their field failures name no position.
  const auto expected = [](std::string_view record, std::string text) {
    if (record != "manifest" && record != "ledger" && record != "install") return text;
    if (text.starts_with("trailing characters")) return text;
    return text.substr(0, text.find(" at line "));
  };
  int status = 0;
  std::istringstream answers(ts::run_with_input(reader, input, status));
  ASSERT_EQ(status, 0);
  std::string line;
  for (const auto& c : cases) {
    // The answers carry no case name and are matched by order alone. A line must therefore be
    // taken for every case, also for those not compared, or all later answers would be held
    // against the wrong text.
    ASSERT_TRUE(std::getline(answers, line));
    if (c.reference) {
      EXPECT_EQ(reading(c.record, c.text), expected(c.record, line)) << c.text;
    }
  }
}

// catalog_version is the largest unsigned 64-bit value, which a double cannot hold exactly, so a
// detour through floating point on the way to the signed bytes would show. The caller's text goes
// into publisher_name, the field used to try escapes.
CatalogPayload payload_with(std::string text) {
  return CatalogPayload{.schema_version = 1,
                        .catalog_version = 18446744073709551615ull,
                        .expires_unix = 0,
                        .publisher_id = "quv",
                        .publisher_name = std::move(text),
                        .key_id = "k",
                        .extension_id = "quv-perception",
                        .version = "1.0.0",
                        .target = "x86_64-unknown-linux-gnu",
                        .archive = "dist/a.tar.gz",
                        .archive_size = 1,
                        .archive_sha256 = "a",
                        .manifest_sha256 = "b",
                        .license = "MIT",
                        .source = "s",
                        .corresponding_source_uri = "https://example.org/src",
                        .corresponding_source_revision = "r",
                        .provenance = "p",
                        .next_key = std::nullopt};
}

// The signed bytes are what Python's compact dump gives for the same values.
TEST(SignedPayload, EqualsTheCompactDumpOfPython) {
  // Holds one of each kind of character that escaping could treat differently: a tab, another
  // control character, DEL, a two-byte UTF-8 letter, a slash, quotes and a backslash. The blank
  // after \x1f is needed, since a hex escape would otherwise also take the d of "del".
  const std::string odd = "tab\there \x1f del\x7f \xc3\xa9 a/b \"q\" back\\slash";
  for (auto next : {false, true}) {
    auto payload = payload_with(odd);
    if (next) payload.next_key = PublisherKey{"k2", "AAAA", 0, 18446744073709551615ull};
    const std::string bytes = serialize_catalog_payload(payload);
    // The script goes between double quotes on the command line, so it uses single quotes only.
    // ensure_ascii=False keeps the accented letter as its UTF-8 bytes, and the separators drop the
    // blanks Python would otherwise write.
    const std::string script =
        "import json,sys\n"
        "p=json.loads(sys.stdin.buffer.read())\n"
        "sys.stdout.buffer.write(json.dumps(p,separators=(',',':'),ensure_ascii=False).encode())\n";
    int status = 0;
    const std::string python = ts::run_with_input("/usr/bin/python3 -c \"" + script + "\"", bytes, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(bytes, python);
    EXPECT_TRUE(bytes.find("\\t") != std::string::npos && bytes.find("\\u001f") != std::string::npos &&
                bytes.find("\x7f") != std::string::npos && bytes.find("a/b") != std::string::npos);
    // next_key comes last and is written as null when absent. Leaving the key out would change the
    // signed bytes.
    EXPECT_EQ(bytes.ends_with(R"("next_key":null})"), !next);
  }
  // Layout, member order and escapes in the file do not change the bytes.
  const auto compact = serialize_catalog_payload(payload_with("a/b"));
  const std::string reorder =
      "import json,sys\n"
      "p=json.loads(sys.stdin.read())\n"
      "print(json.dumps(dict(reversed(list(p.items()))),indent=4))\n";
  int status = 0;
  std::string file = ts::run_with_input("/usr/bin/python3 -c \"" + reorder + "\"", compact, status);
  ASSERT_EQ(status, 0);
  file.replace(file.find("a/b"), 3, "\\u0061\\/b");
  auto reread = read_record<CatalogPayload>(file);
  ASSERT_TRUE(reread) << reread.error().full();
  EXPECT_EQ(serialize_catalog_payload(*reread), compact);
}

TEST(StoreFiles, WritePrettyWithoutAFinalLineBreak) {
  // The expected text ends at the closing brace. The reader does take a final line break, as one
  // of the pointer cases in the table shows, but the writer adds none.
  EXPECT_EQ(write_pretty(ActivePointer{"quv-perception", "1.0.0"}),
            "{\n  \"id\": \"quv-perception\",\n  \"version\": \"1.0.0\"\n}");
  PublisherTrust trust{.schema_version = 1, .publisher_id = "quv", .generation = 2, .highest_catalog_version = 3,
                       .current_key = {"k1", "AAAA", 1, 2}, .pending_key = std::nullopt};
  const std::string text = write_pretty(trust);
  // An unset pending_key is still written, as null, although the reader would accept its absence.
  EXPECT_NE(text.find("\"pending_key\": null"), std::string::npos);
  EXPECT_NE(text.find("\"current_key\": {\n    \"key_id\": \"k1\","), std::string::npos);
  auto back = read_record<PublisherTrust>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, trust);
  EXPECT_EQ(write_pretty(CatalogLedger{1, 4, {}}),
            "{\n  \"schema_version\": 1,\n  \"catalog_version\": 4,\n  \"accepted\": []\n}");
}

// A plan for a local, unsigned extension. The publisher and catalog fields and installed_version
// are left unset, so the tests can tell the two treatments apart: the former appear as null, the
// latter is not written at all.
ExtensionPlan unsigned_plan() {
  ExtensionPlan plan;
  plan.extension = "perception";
  plan.id = "quv-perception";
  plan.name = "Quv Perception";
  plan.version = "1.0.0";
  plan.signing_key_status = "unsigned-local";
  plan.trust = TrustLabel::developer_unsigned_local;
  plan.evidence_class = "developer-local-not-publisher-evidence";
  plan.files = {{"bin/w", "ab", true}};
  plan.models = {{"models/m.onnx", "rev", "aa", "bb", std::nullopt}};
  plan.license_notices = {{"c", "MIT", std::nullopt}};
  plan.corresponding_source = {ArtifactBinding{"src.tar", "cc"}, "https://example.org", "r"};
  plan.authorization = {"cli-inspect", false, false, false, false};
  return plan;
}

TEST(ExtensionPlanForms, CarryTheSameMembersAndValues) {
  const auto plan = unsigned_plan();
  const std::string value = velmoran::json::write_sorted(extension_plan_to_value(plan));
  const std::string pretty = write_extension_plan_json(plan);
  EXPECT_EQ(value.find("\"installed_version\""), std::string::npos);
  // The same two records of order, seen from both forms: sorted, acceleration comes before
  // archive_sha256; in table order, extension comes before acceleration, although it sorts after
  // it.
  EXPECT_LT(value.find("\"acceleration\""), value.find("\"archive_sha256\""));
  EXPECT_LT(pretty.find("\"extension\""), pretty.find("\"acceleration\""));
  // Both forms travel in one input with a NUL byte between them. JSON text never holds a raw NUL,
  // since control characters in strings are escaped, so the split gives exactly two parts.
  // Comparing the loaded dicts ignores member order.
  const std::string script =
      "import json,sys\n"
      "a,b=sys.stdin.read().split('\\x00')\n"
      "x,y=json.loads(a),json.loads(b)\n"
      "print('same' if x==y else 'differ')\n"
      "print(','.join(str(x[k]) for k in ('publisher','publisher_id','catalog_version','catalog_expires_unix')))\n"
      "print(json.dumps(x['license_notices'][0]['file']), json.dumps(x['components']), json.dumps(x['corresponding_source']))\n";
  int status = 0;
  const std::string out = ts::run_with_input("/usr/bin/python3 -c \"" + script + "\"", value + '\0' + pretty, status);
  ASSERT_EQ(status, 0);
  // The four None values show that the unset publisher and catalog fields are present as null,
  // since a missing key would raise KeyError. corresponding_source prints as file, revision, uri
  // because it is taken from the sorted form.
  EXPECT_EQ(out,
            "same\nNone,None,None,None\nnull [] {\"file\": {\"path\": \"src.tar\", \"sha256\": \"cc\"}, \"revision\": "
            "\"r\", \"uri\": \"https://example.org\"}\n");
}

// The pretty form keeps the table's order, nested records included, and
// escapes strings as the signed payload does; the value form sorts every
// object's keys.
TEST(ExtensionPlanForms, PrettyInTableOrderValueInKeyOrder) {
  auto plan = unsigned_plan();
  plan.name = "Quv \"P\"\\\x01 \xc3\xa9/";
  plan.authorization = {"mcp-install", true, true, true, true};
  // With installed_version set, the key has to appear, and as the last member, which the check on
  // the end of the text below confirms.
  plan.mutation_performed = plan.installed = plan.ran = true;
  plan.installed_version = "1.0.0";
  const std::string pretty = write_extension_plan_json(plan);
  EXPECT_NE(pretty.find("\n  \"name\": \"Quv \\\"P\\\"\\\\\\u0001 \xc3\xa9/\",\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\n  \"components\": [],\n"), std::string::npos);
  EXPECT_TRUE(pretty.ends_with("\n  \"installed_version\": \"1.0.0\"\n}"));
  // Boost.JSON iterates an object's members in the order they were inserted, which after parsing
  // is their order in the text, so this list shows the order the writer used.
  const auto keys = [](const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& member : v.as_object()) out.emplace_back(member.key());
    return out;
  };
  const auto read = boost::json::parse(pretty);
  EXPECT_EQ(keys(read),
            (std::vector<std::string>{
                "extension", "id", "name", "artifact", "backend", "acceleration", "version", "target", "publisher",
                "publisher_id", "publisher_name", "publisher_key_id", "signing_key_algorithm", "signing_key_status",
                "publisher_signature_verified", "catalog_version", "catalog_expires_unix", "trust", "evidence_class",
                "artifact_source", "destination", "download_size", "installed_size", "archive_sha256",
                "manifest_sha256", "license", "license_notices", "model_licenses", "source", "corresponding_source",
                "corresponding_source_uri", "corresponding_source_revision", "provenance", "files", "models",
                "components", "authorization", "mutation_performed", "installed", "ran", "installed_version"}));
  EXPECT_EQ(keys(read.at("authorization")),
            (std::vector<std::string>{"request", "confirmation_required", "confirmation_received", "mutation_authorized",
                                      "mutation_performed"}));
  EXPECT_EQ(keys(read.at("corresponding_source")), (std::vector<std::string>{"file", "uri", "revision"}));
  EXPECT_EQ(keys(read.at("models").at(0)),
            (std::vector<std::string>{"path", "revision", "original_sha256", "conversion_sha256", "license_file"}));

  const auto value = extension_plan_to_value(plan);
  // Equality of Boost objects does not depend on member order, so this checks the values alone.
  // The orders are checked apart, here and for the nested authorization, where request moves from
  // first place to last.
  EXPECT_EQ(value, read);
  auto sorted = keys(value);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(keys(value.at("authorization")),
            (std::vector<std::string>{"confirmation_received", "confirmation_required", "mutation_authorized",
                                      "mutation_performed", "request"}));
}

}  // namespace
}  // namespace quv::extensions
