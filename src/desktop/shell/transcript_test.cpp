/*
 * Checks how log entries fold into transcript rows, and the helpers for blob links, image
 * references, answers, pending messages and job notices. Most fold tests write entry bodies as
 * JSON, `chain` links them into a log, `fold` adds them in order to a fresh model and `describe`
 * prints the result, so a whole transcript compares as one string. What that print leaves out,
 * such as blob ids of replies or a call's input text, is checked on the model or the step itself.
 * Case tables pass the case's name or input to the assertion, so that a failure says which case
 * broke.
 */
#include "protocol/host_frame.hpp"
#include "desktop/shell/transcript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/json_record.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "base/test_paths.hpp"

namespace velmoran::desktop::thread {
namespace {

// Times are written from `base` on.
std::string opt(const std::optional<std::int64_t>& v, std::int64_t base) { return v ? std::to_string(*v - base) : "-"; }

// The rows and steps of a model, one line each, steps indented.
std::string describe(const TranscriptModel& model, std::int64_t base = 0) {
  // Leaves out a call's timeout, input text and spawn name, and the blob ids of replies, text
  // steps and steers: a change there passes each test that compares only this string.
  std::ostringstream out;
  for (const auto& r : model.rows) {
    std::visit(
        [&](const auto& v) {
          using R = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<R, row::Run>) {
            // A missing model, effort or end prints as "-", so "run acme/m1/- 1000..-" is a run
            // that is still open and whose last reply named no effort.
            out << "run " << (v.model ? *v.model : "-") << "/" << (v.effort ? *v.effort : "-") << " " << v.started_at - base << ".."
                << opt(v.ended_at, base) << "\n";
            for (const auto& s : v.steps) {
              std::visit(
                  [&](const auto& st) {
                    using S = std::decay_t<decltype(st)>;
                    // The call is the one boxed step, so it is matched by its box type and read
                    // through ->, where the other steps are read with a dot.
                    if constexpr (std::is_same_v<S, velmoran::Boxed<ToolCallStep>>) {
                      out << "  tool " << st->name << " [" << st->summary << "] " << opt(st->started_at, base) << ".."
                          << opt(st->ended_at, base);
                      // The result goes out unescaped: one that ends in a line feed leaves an
                      // empty line behind it, as "printed\n\n" does in the recorded log.
                      if (st->result) out << " = " << (st->result->is_error ? "error " : "") << st->result->text;
                      out << "\n";
                    } else if constexpr (std::is_same_v<S, step::Thinking>) {
                      out << "  thinking " << st.text << "\n";
                    } else if constexpr (std::is_same_v<S, step::Text>) {
                      out << "  text " << st.text << "\n";
                    } else if constexpr (std::is_same_v<S, step::Steer>) {
                      out << "  steer " << st.text << "\n";
                    } else if constexpr (std::is_same_v<S, step::Notice>) {
                      out << "  notice " << st.text << "\n";
                    } else if constexpr (std::is_same_v<S, step::CacheNote>) {
                      out << "  cache " << st.text << "\n";
                    } else {
                      out << "  sub " << st.thread_id << " " << st.text << "\n";
                    }
                  },
                  s);
            }
          } else if constexpr (std::is_same_v<R, row::UserMessage>) {
            // The count of blobs is added only when there are some, so a message with one image
            // ends in " +1" and one without ends at its time.
            out << "user " << v.text << " @" << v.at - base << (v.blob_ids.empty() ? "" : " +" + std::to_string(v.blob_ids.size()))
                << "\n";
          } else if constexpr (std::is_same_v<R, row::Reply>) {
            out << "reply " << v.text << "\n";
          } else if constexpr (std::is_same_v<R, row::Error>) {
            out << "error " << v.text << "\n";
          } else if constexpr (std::is_same_v<R, row::Compacted>) {
            out << "compacted\n";
          } else if constexpr (std::is_same_v<R, row::Notice>) {
            out << "notice " << v.text << "\n";
          } else {
            // Whatever the tests above did not match lands here. A new row kind needs its own
            // branch, or it either prints as a child or fails to compile for want of these two
            // members.
            out << "child " << v.thread_id << " " << v.text << "\n";
          }
        },
        r);
  }
  return out.str();
}

// An unreadable text marks the test as failed but still returns an empty entry, because ASSERT
// macros work only in functions that return void.
protocol::Entry entry_from(std::string text) {
  auto read = json::read_text<protocol::Entry>(std::move(text));
  EXPECT_TRUE(read) << read.error().message;
  return read ? *read : protocol::Entry{};
}

// Entries from "at body" lines, chained one after the other.
std::vector<protocol::Entry> chain(std::initializer_list<std::string_view> lines) {
  std::vector<protocol::Entry> out;
  for (std::string_view line : lines) {
    // Only the first space splits the line, so the body may hold spaces of its own: "1000 {...}"
    // gives the time 1000 and the rest as JSON.
    const std::size_t space = line.find(' ');
    // Ids count from e1 in the order of the lines, and seq takes the same number; tests that name
    // an entry, such as "e3", rely on this.
    const std::string id = "e" + std::to_string(out.size() + 1);
    std::string text = R"({"seq":)" + std::to_string(out.size() + 1) + R"(,"id":")" + id + "\"";
    // The first entry has no parent; each later one names the id just before it.
    if (!out.empty()) text += R"(,"parent_id":")" + out.back().id + "\"";
    text += R"(,"at":)" + std::string(line.substr(0, space)) + R"(,"body":)" + std::string(line.substr(space + 1)) + "}";
    out.push_back(entry_from(text));
  }
  return out;
}

std::string fold(const std::vector<protocol::Entry>& entries, std::int64_t base = 0) {
  TranscriptModel model;
  for (const auto& e : entries) add_transcript_entry(model, e);
  // Rows and their entry ids are parallel lists. A fold that takes a row back without its id, or
  // the other way round, shows up here as a difference in length.
  EXPECT_EQ(model.rows.size(), model.row_entry_ids.size());
  // Each row names the entry that made it, also after a row was taken back.
  for (std::string_view id : model.row_entry_ids) {
    EXPECT_NE(std::ranges::find(entries, id, &protocol::Entry::id), entries.end()) << id;
  }
  return describe(model, base);
}

// `content` is what stands between the brackets of the array, so blocks are joined by commas and
// an empty string means no blocks. `rest` replaces the default as a whole: a caller that passes
// effort or usage has to give the stop reason again.
std::string assistant(std::string_view content, std::string_view rest = R"("stop":"end")") {
  return R"({"type":"assistant","content":[)" + std::string(content) + R"(],"model":"acme/m1","api":"anthropic",)" +
         std::string(rest) + "}";
}

// Returns a bare member to put into the `rest` of a reply. std::to_string writes six decimals, so
// 0.00001 survives as 0.000010, while a cost below half a millionth would turn into zero.
std::string usage(int input, int cache_read, int cache_write, double cost_input, double cost_read, double cost_write) {
  return R"("usage":{"input":)" + std::to_string(input) + R"(,"cache_read":)" + std::to_string(cache_read) +
         R"(,"cache_write":)" + std::to_string(cache_write) + R"(,"cost":{"input":)" + std::to_string(cost_input) +
         R"(,"cache_read":)" + std::to_string(cost_read) + R"(,"cache_write":)" + std::to_string(cost_write) + "}}";
}

// The user message that opens most cases; its entry's time is also where the run after it starts.
const std::string kUser = R"({"type":"user","content":[{"type":"text","text":"hello"}]})";
// The \n is a JSON escape inside a raw string, so the command has two lines and its summary shows
// the first with an ellipsis, "printf hi…". The null member is there to be dropped from the input.
const std::string kCall =
    R"({"type":"tool_call","id":"c1","name":"bash","input":{"command":"printf hi\nmore","timeout":5,"gone":null}})";
// Answers kCall through the shared id c1. Its duration sets the call's start: logged at 3000 with
// 40 ms, the call reads 2960..3000.
const std::string kResult = R"({"type":"tool_result","call_id":"c1","tool":"bash","content":[{"type":"text","text":"hi"}],"duration_ms":40})";

TEST(Fold, EntriesBecomeRowsAndSteps) {
  struct Case {
    std::string name;
    std::vector<protocol::Entry> entries;
    std::string rows;
  };
  // A call starts at its result's time less the duration, 2500 - 40 = 2460 in the model switch;
  // the spawn's result has no duration, so its call keeps the reply's time, 2000. A user entry
  // inside an open run is a steer step, and the result after it still finds its call by id. After
  // the model switch the effort is "-", since the later reply names none and the earlier "low" is
  // not kept. A job's 59999 ms are cut to 59s, not rounded up.
  const std::vector<Case> cases{
      {"a reply-only run is removed",
       chain({"1000 " + kUser, "2000 " + assistant(R"({"type":"text","text":"hi there"})")}),
       "user hello @1000\nreply hi there\n"},
      {"thinking, a tool call, interim text and the reply; the run starts at the user message",
       chain({"1000 " + kUser,
              "2000 " + assistant(R"({"type":"thinking","text":"hm"},{"type":"text","text":"let me look"},)" + kCall,
                                  R"("stop":"tool_use")"),
              "3000 " + kResult, "4000 " + assistant(R"({"type":"text","text":"done"})")}),
       "user hello @1000\nrun acme/m1/- 1000..4000\n  thinking hm\n  text let me look\n"
       "  tool bash [printf hi…] 2960..3000 = hi\nreply done\n"},
      {"a steer inside a run, then the run goes on",
       chain({"1000 " + kUser, "2000 " + assistant(kCall, R"("stop":"tool_use")"),
              "2500 " + std::string(R"({"type":"user","content":[{"type":"text","text":"also this"}]})"),
              "3000 " + kResult, "4000 " + assistant(R"({"type":"text","text":"ok"})")}),
       "user hello @1000\nrun acme/m1/- 1000..4000\n  tool bash [printf hi…] 2960..3000 = hi\n  steer also this\nreply ok\n"},
      {"an aborted run ends in the error row and drops its cache note",
       chain({"1000 " + kUser, "2000 " + assistant(kCall, R"("stop":"aborted")")}),
       "user hello @1000\nrun acme/m1/- 1000..2000\n  tool bash [printf hi…] 2000..-\nerror aborted\n"},
      {"a failed request with its own error text",
       chain({"1000 " + kUser, "2000 " + assistant("", R"("stop":"error","error":"overloaded")")}),
       "user hello @1000\nerror overloaded\n"},
      {"a model switch: the run names the later model and effort",
       chain({"1000 " + kUser, "2000 " + assistant(kCall, R"("stop":"tool_use","effort":"low")"), "2500 " + kResult,
              "3000 " + std::string(R"({"type":"assistant","content":[{"type":"text","text":"x"}],"model":"other/m2","api":"anthropic","stop":"end"})")}),
       "user hello @1000\nrun other/m2/- 1000..3000\n  tool bash [printf hi…] 2460..2500 = hi\nreply x\n"},
      {"a spawn whose name has no period, and a sub-agent notice inside the run",
       chain({"1000 " + kUser,
              "2000 " +
                  assistant(R"({"type":"tool_call","id":"s","name":"velmoran","input":{"action":"spawn","name":""}})",
                            R"("stop":"tool_use")"),
              "2500 " + std::string(R"({"type":"tool_result","call_id":"s","tool":"velmoran","content":[{"type":"text","text":"Spawned sub-agent thread abc"}]})"),
              "2600 " + std::string(R"({"type":"notice","kind":"child","text":"t","thread_id":"abc","name":"n","failed":true})")}),
       "user hello @1000\nrun acme/m1/- 1000..-\n  tool velmoran [spawn] 2000..2500 = Spawned sub-agent thread abc\n"
       "  sub abc sub-agent \"\" started\n  sub abc sub-agent \"n\" stopped without a reply\n"},
      {"a job with exit -1 outside a run, an answer, a compaction and a kind this version does not know",
       chain({"1000 " + std::string(R"({"type":"notice","kind":"job","text":"t","job_id":"j","command":"make\r\nrest","exit_code":-1,"duration_ms":59999,"log":"l"})"),
              "1100 " + std::string(R"({"type":"notice","kind":"answer","text":"t","ask_id":"a","questions":[{"text":"Q"}]})"),
              "1200 " + std::string(R"({"type":"compaction","summary":"s","first_kept":"e1","tokens_before":1,"model":"m","usage":{}})"),
              "1300 " + std::string(R"({"type":"mystery","x":1})"),
              "1400 " + std::string(R"({"type":"store","values":{}})")}),
       "notice job make · exit -1 · 59s\nuser Dismissed the questions. @1100\ncompacted\n"
       "notice an entry this version of velmoran doesn't know\n"},
      {"a result for no open call changes nothing", chain({"1000 " + kResult}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.entries), c.rows) << c.name;

  // Folding up to e3 leaves out the second user message; an id that no entry has gives the same
  // rows as the whole log.
  const auto log = chain({"1000 " + kUser, "2000 " + assistant(R"({"type":"text","text":"hi"})"), "3000 " + kUser});
  EXPECT_EQ(describe(transcript_before_entry(log, "e3")), "user hello @1000\nreply hi\n");
  EXPECT_EQ(describe(transcript_before_entry(log, "nowhere")), fold(log));
}

// A log the real service wrote for a turn with thinking, a bash call and a
// steer, an aborted run, a message with an image and a sub-agent.
// A body the host sent that could not be read stands in the log as a row that
// says so, where a body of a newer kind says that this version doesn't know it.
TEST(Fold, AnEntryWhoseBodyCannotBeReadSaysSo) {
  auto entries = chain({"1000 " + kUser});
  // Read directly and not through `chain`, whose reader would count the bad content, a number
  // where a list belongs, as a test failure. The salvaging read still yields an entry with its id
  // and time, so it can have a row.
  auto bad = protocol::read_entry_text_salvaging(
      R"({"seq":2,"id":"e2","parent_id":"e1","at":1100,"body":{"type":"user","content":7}})");
  ASSERT_TRUE(bad);
  entries.push_back(*bad);
  // Only the second entry of this chain is used; the first gives it a parent. Its id is e2 again,
  // which `fold` accepts because it only asks that each row's id is found among the entries.
  entries.push_back(chain({"1000 " + kUser, "1200 " + std::string(R"({"type":"mystery"})")})[1]);
  EXPECT_EQ(fold(entries), "user hello @1000\nnotice a message here could not be read\n"
                           "notice an entry this version of velmoran doesn't know\n");
}

TEST(Fold, ALogRecordedFromTheService) {
  std::ifstream file(::velmoran::test_support::source_dir() + "/tests/fixtures/desktop_thread_log.jsonl");
  std::vector<protocol::Entry> entries;
  for (std::string line; std::getline(file, line);) entries.push_back(entry_from(line));
  // Stops the test when the file could not be opened as well, since then no line is read; without
  // it, front() below would be called on an empty vector.
  ASSERT_EQ(entries.size(), 17u);
  const std::string child = "01a2b885-cf6a-7000-b1d5-a08d47f84216";
  // Times count from the first entry, so the recorded clock does not matter. The helper's start
  // falls inside the open run and is a step of it, while its finish comes after the reply closed
  // the run and is a row of its own.
  EXPECT_EQ(fold(entries, entries.front().at),
            "user run it @0\n"
            "run claude-test-1/- 0..196\n"
            "  thinking Let me see.\n"
            "  text Looking.\n"
            "  tool bash [while [ ! -e go ]; do sleep 0.05; done; printf 'printed\\n'] 16..192 = printed\n\n"
            "  steer change of plan\n"
            "reply All done.\n"
            "user wait a while @767\n"
            "run claude-test-1/- 767..782\n"
            "  tool bash [sleep 30] 770..782 = error Command aborted\n"
            "error aborted\n"
            "user what is this?\n\n[image-1]: /tmp/picture.png @872 +1\n"
            "reply A red box.\n"
            "user get help @1103\n"
            "run claude-test-1/- 1103..1128\n"
            "  tool velmoran [spawn] 1107..1125 = Spawned sub-agent thread " + child +
                ". You will get a message with that it finished when it finishes; use status / read to look in on "
                "it, send to steer it. Put [helper](velmoran://thread/" + child +
                ") in your reply so the user can open it.\n"
            "  sub " + child + " sub-agent \"helper\" started\n"
            "reply Okay.\n"
            "child " + child + " sub-agent \"helper\" finished\n"
            "reply Okay.\n");
}

TEST(Fold, CacheNotes) {
  // Each case: an earlier request of 100000 prompt tokens, mostly cached,
  // then one that reads back less of the cache.
  const auto first = "1000 " + assistant(kCall, R"("stop":"tool_use","duration_ms":0,)" + usage(100, 99900, 0, 0, 0.03, 0));
  // Each later request also has 100000 prompt tokens, so what is not read from the cache counts as
  // re-billed. With 48000 read, 52000 tokens cost 0.156, or 3 millionths each; less the cache-read
  // price of 0.3 millionths, that is 52000 * 0.0000027 = 0.1404, shown as ~$0.14.
  const auto later = [](std::int64_t at, int cache_read, double cost_input, std::string model = "acme/m1") {
    return std::to_string(at) + " " +
           std::string(R"({"type":"assistant","content":[)") + kCall + R"(],"model":")" + model +
           R"(","api":"anthropic","stop":"tool_use",)" +
           usage(100000 - cache_read, cache_read, 0, cost_input, cache_read * 0.3e-6, 0) + "}";
  };
  struct Case {
    std::string name;
    std::string second;
    std::string note;  // empty: none
  };
  // 1024 tokens give no note even at a cost of 1.0. Idle time counts from the first request, at
  // 1000 with no duration, and exactly 300000 ms already reads as 5m idle. With an input cost of
  // zero the note leaves out the dollars.
  const std::vector<Case> cases{
      {"1024 re-billed", later(2000, 100000 - 1024, 1.0), ""},
      {"1025 re-billed at a tiny price", later(2000, 100000 - 1025, 0.00001), ""},
      {"idle of exactly 300000 ms", later(1000 + 300000, 48000, 0.156),
       "cache miss after 5m idle: 52k tokens re-billed (~$0.14)"},
      {"idle of 299999 ms", later(1000 + 299999, 48000, 0.156), "cache miss: 52k tokens re-billed (~$0.14)"},
      {"model switch", later(2000, 70000, 0.0, "acme/m2"), "cache miss after model switch: 30k tokens re-billed"},
  };
  for (const auto& c : cases) {
    const std::string folded = fold(chain({first, c.second}));
    const auto at = folded.find("  cache ");
    // Takes the text behind the eight characters of "  cache " up to the end of that line, or an
    // empty string when the fold made no note.
    const std::string note = at == std::string::npos ? "" : folded.substr(at + 8, folded.find('\n', at) - at - 8);
    EXPECT_EQ(note, c.note) << c.name << "\n" << folded;
  }
}

TEST(Fold, ToolCallSteps) {
  auto parse = [](std::string text) {
    auto doc = json::Document::parse(std::move(text));
    return doc ? json::to_value(doc->root()) : boost::json::value();
  };
  // The summary is the command although n comes first, while the input text keeps the order of the
  // members and leaves out the null one.
  const auto call = tool_call_step("c", "bash", parse(R"({"n":3,"command":"ls -la","timeout":2.5,"x":null})"));
  EXPECT_EQ(call.summary, "ls -la");
  EXPECT_EQ(call.input_text, "n: 3\ncommand: ls -la\ntimeout: 2.5");
  EXPECT_EQ(call.timeout, 2.5);
  EXPECT_FALSE(call.spawn_name);
  EXPECT_EQ(tool_call_step("c", "ask_user", parse(R"({"questions":[]})")).summary, "");
  EXPECT_EQ(tool_call_step("c", "ask_user", parse(R"({"questions":[{"text":"Which?"}]})")).summary, "Which?");
  // A long summary is cut to 120 characters and then gets the ellipsis: 130 letters become 120 and
  // "…".
  EXPECT_EQ(tool_call_step("c", "x", parse(R"({"s":")" + std::string(130, 'a') + R"("})")).summary,
            std::string(120, 'a') + "…");
  // A spawn without a name member is "untitled", unlike one whose name is an empty string, which
  // stays empty in the sub-agent's step.
  EXPECT_EQ(tool_call_step("c", "velmoran", parse(R"({"action":"spawn"})")).spawn_name, std::string("untitled"));
  EXPECT_EQ(tool_call_step("c", "x", parse("[1]")).input_text, "");
}

TEST(Fold, BlobIdsAreReadAtFoldTimeAndResultsOnlyWhenExpanded) {
  // The upper-case B shows that hex digits of either case count. The third link in the text adds a
  // 0 to the same id, which makes 65 digits, so it is no blob link.
  const std::string a(64, 'a'), b(64, 'B'), c(64, 'c'), d(64, 'd');
  const auto entries = chain({
      "1000 " + std::string(R"({"type":"user","content":[{"type":"text","text":"see"},{"type":"image","mime":"image/png","blob":")") + a + R"("}]})",
      "2000 " + assistant(R"j({"type":"text","text":"![x](pic.png) ![y](blob:)j" + b + R"j() ![z](blob:)j" + b +
                              R"j(0)"},{"type":"tool_call","id":"c1","name":"shot","input":{}})j",
                          R"("stop":"tool_use")"),
      "3000 " + std::string(R"({"type":"tool_result","call_id":"c1","tool":"shot","content":[{"type":"image","mime":"image/png","blob":")") + c + R"("}]})",
      "4000 " + std::string(R"j({"type":"assistant","content":[{"type":"text","text":"![r](p)","blobs":{"p":")j") + d +
                    R"("}}],"model":"m","api":"anthropic","stop":"end"})",
  });
  TranscriptModel model;
  for (const auto& e : entries) add_transcript_entry(model, e);
  EXPECT_EQ(transcript_blob_ids(model.rows, {}), (std::vector<std::string>{a, b, d}));
  // The pair is row 1, the run, and step 1, its call after the text step. Expanding it adds the
  // result's image c at its place between b and d.
  EXPECT_EQ(transcript_blob_ids(model.rows, {{1, 1}}), (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(transcript_blob_ids(model.rows, {{1, 1}}, 2), (std::vector<std::string>{d}));
}

// Only the images of a text block take its blob links: a link to the same
// name and an image inside code keep their text.
TEST(Fold, ATextBlocksNamedImagesBecomeBlobLinksAndNothingElse) {
  const std::string d(64, 'd');
  const auto entries = chain({"1000 " + std::string(R"j({"type":"assistant","content":[{"type":"text","text":"![r](p) see [the file](p) and `![x](p)`","blobs":{"p":")j") + d +
                                  R"("}}],"model":"m","api":"anthropic","stop":"end"})"});
  TranscriptModel model;
  for (const auto& e : entries) add_transcript_entry(model, e);
  // A log that opens with a reply still makes a single row, the reply, as its run has no steps to
  // show.
  ASSERT_EQ(model.rows.size(), 1u);
  const auto& reply = std::get<row::Reply>(model.rows[0]);
  EXPECT_EQ(reply.text, "![r](blob:" + d + ") see [the file](p) and `![x](p)`");
  EXPECT_EQ(reply.blob_ids, std::vector<std::string>{d});
}

TEST(ImageReferences, SplitAndInline) {
  struct Case {
    std::string text, body;
    std::vector<std::uint32_t> numbers;
  };
  // The block counts only behind a blank line and at the end of the text, apart from blank lines
  // or an "[Image #1]" paragraph after it. One bad line, such as a number past 4294967295, leaves
  // the whole text as body with no numbers.
  const std::vector<Case> cases{
      {"word\n\n[image-1]: a\n[image-2]: b", "word", {1, 2}},
      {"word\n\n[image-1]: a\n\n", "word", {1}},
      {"word\n\n[image-1]: a\n\nmore", "word\n\n[image-1]: a\n\nmore", {}},
      {"[image-1]: a", "[image-1]: a", {}},
      {"word\n\n", "word\n\n", {}},
      {"w\n\n[image-+3]: a\r\n[image-4]: b", "w", {3, 4}},
      {"w\n\n[image-]: a", "w\n\n[image-]: a", {}},
      {"w\n\n[image-1] a", "w\n\n[image-1] a", {}},
      {"w\n\n[image-4294967296]: a", "w\n\n[image-4294967296]: a", {}},
      {"w\n\n[image-4294967295]: a", "w", {4294967295u}},
      {"w\n\n[image-1]: a\n\n[Image #1]", "w", {1}},
      {"w\n\n[Image #1]", "w\n\n[Image #1]", {}},
  };
  for (const auto& c : cases) {
    // The body is a view, so the text has to outlive `split`; c.text does.
    const auto split = split_image_references(c.text);
    EXPECT_EQ(split.body, c.body) << c.text;
    EXPECT_EQ(split.numbers, c.numbers) << c.text;
  }
  EXPECT_EQ(inline_image_numbers("[image-2] [image-1] [image-2]"), (std::vector<std::uint32_t>{1, 2}));
  // An unclosed bracket, a missing number and one too large for 32 bits are each passed over
  // without an error.
  EXPECT_EQ(inline_image_numbers("[image-12 and [image-x] [image-99999999999]"), (std::vector<std::uint32_t>{}));
  // A broken opening does not swallow the reference that starts inside it.
  EXPECT_EQ(inline_image_numbers("[image-[image-7]"), (std::vector<std::uint32_t>{7}));
}

TEST(Answers, TextsAndTheComposerForm) {
  const std::vector<protocol::Question> qs{{"First?", {}, false, false}, {"Second\nline  ", {}, false, false},
                                           {"Third?", {}, false, false}};
  // Questions and answers pair up by index. The list of answers may be shorter than that of
  // questions: the third has no entry and reads like the first, whose entry is empty.
  EXPECT_EQ(answer_texts(qs, {{}, {"yes"}}),
            (std::vector<std::string>{"**First?**\\\n_no answer_", "**Second\nline  **\\\nyes",
                                      "**Third?**\\\n_no answer_"}));
  EXPECT_EQ(answer_texts({qs[0]}, {{"a", "b"}}), (std::vector<std::string>{"**First?**\n- a\n- b"}));

  // With no answers each question keeps an empty place, and the cursor goes to the first of them,
  // byte 10 behind "> First?" and its blank line.
  const auto none = compose_answers({qs[0], qs[2]}, {});
  EXPECT_EQ(none.text, "> First?\n\n\n\n> Third?\n\n");
  EXPECT_EQ(none.cursor, std::string("> First?\n\n").size());
  // Several answers to one question are joined by a comma, and the cursor skips to the first
  // question without an answer, here the second.
  const auto some = compose_answers(qs, {{"a", "b"}, {}, {"c"}});
  EXPECT_EQ(some.text, "> First?\n\na, b\n\n> Second\n> line\n\n\n\n> Third?\n\nc");
  EXPECT_EQ(some.cursor, std::string("> First?\n\na, b\n\n> Second\n> line\n\n").size());
  // Pairs of a question and its quoted form. An empty question gives no quote line at all, yet the
  // blank line before the answer stays.
  const std::pair<std::string, std::string> quoted[] = {
      {"one\r\ntwo", "> one\n> two"}, {"one\n\ntwo", "> one\n>\n> two"}, {"ends\n", "> ends"},
      {"   ", ">"},                    {"  lead", ">   lead"},            {"", ""}};
  for (const auto& [text, lines] : quoted) {
    EXPECT_EQ(compose_answers({{text, {}, false, false}}, {{"x"}}).text, lines + "\n\nx") << text;
  }
  // With every question answered the cursor is at the end. The accented letter takes two bytes in
  // UTF-8, so an offset counted in characters would fall one short.
  const auto all = compose_answers({qs[0]}, {{"é"}});
  EXPECT_EQ(all.cursor, all.text.size());
}

TEST(Pending, ConfirmAndDropQueued) {
  using P = PendingMessage;
  // Pending prompts are taken off in order, not by text: confirming "two" removes the first one.
  std::vector<P> two_prompts{{"one", {}, P::Prompt}, {"two", {}, P::Prompt}};
  confirm_pending_message(two_prompts, "two");
  EXPECT_EQ(two_prompts, (std::vector<P>{{"two", {}, P::Prompt}}));

  std::vector<P> queued{{"s", "q1", P::Steer}, {"s", {}, P::Steer}, {"f", {}, P::FollowUp}};
  // The image block is cut from the logged text before it is compared, so this matches "s". Of the
  // two equal steers the one without a queued id goes, although the other stands before it.
  confirm_pending_message(queued, "s\n\n[image-1]: x");
  EXPECT_EQ(queued, (std::vector<P>{{"s", "q1", P::Steer}, {"f", {}, P::FollowUp}}));
  confirm_pending_message(queued, "nothing like it");
  EXPECT_EQ(queued.size(), 2u);

  std::vector<P> mixed{{"a", {}, P::Prompt}, {"s", "q", P::Steer}, {"b", {}, P::Prompt}, {"f", {}, P::FollowUp}};
  // With no follow-ups queued, steers and follow-ups are dropped, with or without a queued id, and
  // prompts stay.
  drop_queued_pending(mixed, {});
  EXPECT_EQ(mixed, (std::vector<P>{{"a", {}, P::Prompt}, {"b", {}, P::Prompt}}));
  // A prompt goes too once its text is among the queued follow-ups, again compared without the
  // image block.
  drop_queued_pending(mixed, {"b\n\n[image-1]: x"});
  EXPECT_EQ(mixed, (std::vector<P>{{"a", {}, P::Prompt}}));
}

TEST(JobNotices, FailOnTheExitCodeOfTheirLastSegment) {
  EXPECT_FALSE(job_failed("job make · exit 0 · 1s"));
  EXPECT_TRUE(job_failed("job make · exit 2 · 1s"));
  EXPECT_TRUE(job_failed("job make · exit -1 · 59s"));
  // The command may itself contain "exit 0", so only the last segment between the dots decides;
  // the case below has it the other way round.
  EXPECT_TRUE(job_failed("job echo exit 0 · exit 1 · 2s"));
  EXPECT_FALSE(job_failed("job grep exit 3 · exit 0 · 2s"));
  // A text without an exit segment is not a failure.
  EXPECT_FALSE(job_failed("the tests passed"));
}

}  // namespace
}  // namespace velmoran::desktop::thread
