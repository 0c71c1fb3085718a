/*
 * Runs the read, write and edit tools against real files in a session's working directory and
 * compares their answers, word for word in many cases, with expected text. A test puts files on
 * disk, sends JSON arguments through answer(), and then often reads the files back to see what the
 * call really left there. The three tools share one state, which holds the working directory and
 * the executor of a thread pool. The last two tests drive coroutines on the runtime directly, to
 * check that overlapping edits of one file are not lost and that the lock beneath serves its
 * waiters in order.
 */
#include "agent/tools/files.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "agent/tools/file_lock.hpp"
#include "base/picture/picture.hpp"
#include "agent/tools/tools_test_support.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::tools {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace testing;
using namespace velmoran::picture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The file tools of a session whose blocking pool has several threads, so
// that calls on one file really can overlap.
struct FileToolsTest : ::testing::Test, SessionHarness {
  // Declared before the state and the tools, since the state takes this pool's executor; members
  // are destroyed in reverse, so the pool also outlives them.
  asio::thread_pool pool{4};
  FileToolStatePtr state =
      std::make_shared<const FileToolState>(FileToolState{session->working_directory(), pool.get_executor()});
  ReadTool read{state};
  WriteTool write{state};
  EditTool edit{state};

  [[nodiscard]] std::filesystem::path work() const { return session->working_directory(); }
  // Makes the parent folders first, so a name such as "shots/photo.jpg" needs no preparation. An
  // existing file is overwritten.
  void put(const std::string& name, std::string_view content) {
    std::filesystem::create_directories((work() / name).parent_path());
    // Binary mode keeps carriage returns and odd bytes as given. The stream is a temporary, closed
    // at the end of this statement, so the content has been handed to the system before the next
    // line runs.
    std::ofstream(work() / name, std::ios::binary) << content;
  }
  [[nodiscard]] std::string file(const std::string& name) const { return read_file(work() / name); }
  // The one text block of an answer, or "error: " and the error's full text.
  std::string answer(Tool& tool, const bj::value& arguments) {
    // Errors and texts come back as one string type, which lets a table of cases hold both kinds
    // of expected result side by side.
    auto out = call_tool(tool, bj::serialize(arguments));
    if (!out) return "error: " + out.error().full();
    return text_of(*out);
  }
  std::string read_text(bj::object arguments) { return answer(read, arguments); }
};

// Names, descriptions and schemas are compared as whole strings, so a change of wording in a tool
// has to be made here too. Boost.JSON keeps keys in insertion order, so reordering a schema's
// properties fails this test as well.
TEST_F(FileToolsTest, Definitions) {
  const auto r = read.definition();
  EXPECT_EQ(r.name, "read");
  EXPECT_EQ(r.summary, "Read file contents");
  EXPECT_THAT(r.guidelines, ElementsAre("Use read to examine files instead of cat or sed."));
  EXPECT_EQ(r.output_type, R"j(string | { type: "image"; data: string; mimeType: string; note: string })j");
  EXPECT_EQ(r.description,
            "Read the contents of a file. Supports text files and images (jpg, png, gif, webp, bmp). Images are sent "
            "as attachments. For text files, output is truncated to 2000 lines or 50KB (whichever is hit first). Use "
            "offset/limit for large files. When you need the full file, continue with offset until complete.");
  EXPECT_EQ(json::serialize(r.input_schema),
            R"j({"type":"object","properties":{"path":{"type":"string","description":"Path to the file to read )j"
            R"j((relative or absolute)"},"offset":{"type":"number","description":"Line number to start reading from )j"
            R"j((1-indexed)"},"limit":{"type":"number","description":"Maximum number of lines to read"}},)j"
            R"j("required":["path"]})j");

  const auto w = write.definition();
  EXPECT_EQ(w.name, "write");
  EXPECT_EQ(w.summary, "Create or overwrite files");
  EXPECT_THAT(w.guidelines, ElementsAre("Use write only for new files or complete rewrites."));
  // Only read declares a type for its output; an empty optional is expected here.
  EXPECT_FALSE(w.output_type);
  EXPECT_EQ(json::serialize(w.input_schema),
            R"j({"type":"object","properties":{"path":{"type":"string","description":"Path to the file to write )j"
            R"j((relative or absolute)"},"content":{"type":"string","description":"Content to write to the file"}},)j"
            R"j("required":["path","content"]})j");

  const auto e = edit.definition();
  EXPECT_EQ(e.name, "edit");
  EXPECT_EQ(e.summary,
            "Make precise file edits with exact text replacement, including multiple disjoint edits in one call");
  EXPECT_EQ(e.guidelines.size(), 2u);
  EXPECT_EQ(json::serialize(e.input_schema),
            R"j({"type":"object","properties":{"path":{"type":"string","description":"Path to the file to edit )j"
            R"j((relative or absolute)"},"edits":{"type":"array","description":"One or more targeted )j"
            R"j(replacements. Each edit is matched against the original file, not incrementally. Do not include )j"
            R"j(overlapping or nested edits. If two changes touch the same block or nearby lines, merge them into )j"
            R"j(one edit instead.","items":{"type":"object","properties":{"oldText":{"type":"string",)j"
            R"j("description":"Exact text for one targeted replacement. It must be unique in the original file )j"
            R"j(and must not overlap with any other edits[].oldText in the same call."},"newText":{"type":"string",)j"
            R"j("description":"Replacement text for this targeted edit."}},"required":["oldText","newText"]}}},)j"
            R"j("required":["path","edits"]})j");
}

// Checks which lines read returns and what note follows them. Lines are what lies between
// newlines, so a final newline opens one more, empty line: "a\nb\n" counts as 3, an empty file as
// 1. Where a window stops short of the end, the note gives the offset to continue from.
TEST_F(FileToolsTest, ReadWindowsAndTheirNotes) {
  std::string ten, five_thousand, wide, deep;
  // No newline after the last line, so the file counts exactly 10 lines; the next two texts are
  // built the same way. The deep text does end in a newline, so its 200000 rows count as 200001
  // lines.
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + (i < 10 ? "\n" : "");
  for (int i = 1; i <= 5000; ++i) five_thousand += "row " + std::to_string(i) + (i < 5000 ? "\n" : "");
  // With its newline a row takes 63 bytes. 812 rows are 812 * 63 - 1 = 51155 bytes, within the
  // 51200 of the 50KB limit, and 813 rows are 51218, past it; hence the "1-812" and "offset=813"
  // expected below.
  for (int i = 1; i <= 9000; ++i) wide += std::string(62, 'w') + (i < 9000 ? "\n" : "");
  for (int i = 1; i <= 200000; ++i) deep += "line " + std::to_string(i) + "\n";
  put("empty.txt", "");
  put("ab.txt", "a\nb\n");
  put("ten.txt", ten);
  put("5000.txt", five_thousand);
  put("5000n.txt", five_thousand + "\n");
  put("wide.txt", wide);
  // The first line alone is over the limit: 60000 / 1024 gives the 58.6KB of the message. No part
  // of it is returned, only a shell command to get at it, while offset 2 reads the short line
  // behind it normally.
  put("big.txt", std::string(60000, 'x') + "\nshort\n");
  put("deep.txt", deep);
  // The lone 0xFF byte is not valid UTF-8 and must come back as U+FFFD, while the carriage returns
  // stay.
  put("crlf.txt", "one\r\ntwo\xFF\r\n");

  struct Case {
    bj::object arguments;
    std::string expected;
  };
  const Case cases[] = {
      {{{"path", "empty.txt"}}, ""},
      {{{"path", "empty.txt"}, {"offset", 2}}, "error: Offset 2 is beyond end of file (1 lines total)"},
      {{{"path", "ab.txt"}}, "a\nb\n"},
      {{{"path", "ab.txt"}, {"limit", 2}}, "a\nb\n\n[1 more lines in file. Use offset=3 to continue.]"},
      {{{"path", "ten.txt"}, {"limit", 0}}, "\n\n[10 more lines in file. Use offset=1 to continue.]"},
      {{{"path", "ten.txt"}, {"offset", 0}, {"limit", 1}}, "l1\n\n[9 more lines in file. Use offset=2 to continue.]"},
      {{{"path", "ten.txt"}, {"offset", -5}, {"limit", 1}}, "l1\n\n[9 more lines in file. Use offset=2 to continue.]"},
      {{{"path", "ten.txt"}, {"offset", 1.9}, {"limit", 1.9}},
       "l1\n\n[9 more lines in file. Use offset=2 to continue.]"},
      {{{"path", "ten.txt"}, {"offset", 2.5}, {"limit", 2}},
       "l2\nl3\n\n[7 more lines in file. Use offset=4 to continue.]"},
      {{{"path", "ten.txt"}, {"offset", 9}}, "l9\nl10"},
      {{{"path", "ten.txt"}, {"offset", 11}}, "error: Offset 11 is beyond end of file (10 lines total)"},
      {{{"path", "deep.txt"}, {"offset", 150000}, {"limit", 2}},
       "line 150000\nline 150001\n\n[50000 more lines in file. Use offset=150002 to continue.]"},
      {{{"path", "big.txt"}},
       "[Line 1 is 58.6KB, exceeds 50.0KB limit. Use bash: sed -n '1p' big.txt | head -c 51200]"},
      {{{"path", "big.txt"}, {"offset", 2}}, "short\n"},
      {{{"path", "crlf.txt"}}, "one\r\ntwo\uFFFD\r\n"},
      {{{"path", "nothing.txt"}}, "error: " + (work() / "nothing.txt").string() + ": No such file or directory"},
      {{{"path", "."}}, "error: " + (work() / ".").string() + ": Is a directory"},
  };
  // The serialized arguments are printed on failure, since the table has no case names.
  for (const auto& c : cases) EXPECT_EQ(read_text(c.arguments), c.expected) << bj::serialize(c.arguments);

  EXPECT_THAT(read_text({{"path", "5000.txt"}}),
              AllOf(StartsWith("row 1\nrow 2\n"),
                    EndsWith("row 2000\n\n[Showing lines 1-2000 of 5000. Use offset=2001 to continue.]")));
  EXPECT_THAT(read_text({{"path", "5000n.txt"}}),
              EndsWith("row 2000\n\n[Showing lines 1-2000 of 5001. Use offset=2001 to continue.]"));
  EXPECT_THAT(read_text({{"path", "5000n.txt"}, {"offset", 3002}}),
              AllOf(StartsWith("row 3002\n"), EndsWith("row 5000\n")));
  EXPECT_THAT(read_text({{"path", "wide.txt"}}),
              EndsWith("w\n\n[Showing lines 1-812 of 9000 (50.0KB limit). Use offset=813 to continue.]"));
  // The array form, and arguments that are not read.
  EXPECT_EQ(answer(read, bj::array{"ab.txt", nullptr, 1}), "a\n\n[2 more lines in file. Use offset=2 to continue.]");
  // A missing path and a limit sent as a string are both refused with an error, not replaced by a
  // default.
  EXPECT_EQ(answer(read, bj::object{{"offset", 1}}), "error: missing field `path`");
  EXPECT_THAT(answer(read, bj::object{{"path", "ab.txt"}, {"limit", "2"}}), StartsWith("error: invalid type: string"));
}

// The file on disk and the name asked for differ in their characters: a narrow no-break space
// against a plain one, a curly apostrophe against a straight one, an "e" with a combining accent
// against the single composed letter. Read has to try such spellings before it reports the file as
// missing.
TEST_F(FileToolsTest, ReadFindsNamesWrittenWithOtherCharacters) {
  put("Screenshot 9.41.07\u202FAM.png", "narrow");
  put("it\u2019s.txt", "curly");
  put("cafe\u0301.txt", "decomposed");
  EXPECT_EQ(read_text({{"path", "Screenshot 9.41.07 AM.png"}}), "narrow");
  EXPECT_EQ(read_text({{"path", "Screenshot 9.41.07\u202FAM.png"}}), "narrow");  // made plain, then mapped back
  EXPECT_EQ(read_text({{"path", "it's.txt"}}), "curly");
  EXPECT_EQ(read_text({{"path", "caf\u00E9.txt"}}), "decomposed");
}

// Covers a picture that is scaled down, a file too large to be read as one, and one that cannot be
// decoded. In the last two the answer is still ordinary text with the reason in it, not an error.
TEST_F(FileToolsTest, ReadAPictureAsAnImage) {
  Picture photo{4000, 3000, 3, std::vector<std::uint8_t>(4000 * 3000 * 3)};
  for (std::size_t i = 0; i < photo.pixels.size(); ++i) {
    // A byte's index divided by 3 is its pixel, and modulo 4000 its column, so the picture is a
    // grey ramp from 0 at the left to 3999 / 16 = 249 at the right.
    photo.pixels[i] = static_cast<std::uint8_t>((i / 3) % 4000 / 16);
  }
  put("shots/photo.jpg", encode_jpeg(photo, 85).value());
  // The offset of 99 must have no effect on a picture; taken as a line number it could not give
  // this answer.
  auto out = call_tool(read, R"({"path": "shots/photo.jpg", "offset": 99})");
  ASSERT_TRUE(out) << out.error().full();
  ASSERT_EQ(out->content.size(), 2u);
  const auto& image = std::get<protocol::Block::Image>(out->content[1]);
  // The type is taken from the answer because the encoder picks PNG or JPEG by size. Sides of
  // 4000x3000 are halved to fit 2000, which gives the factor 2.00.
  EXPECT_EQ(std::get<protocol::Block::Text>(out->content[0]).text,
            "Read image file [" + image.mime +
                "]\n[Image: original 4000x3000, displayed at 2000x1500. Multiply coordinates by 2.00 to map to "
                "original image.]");
  // Measures the returned bytes themselves, so that the note and the picture cannot disagree
  // unnoticed.
  const auto size = picture_size(image.blob, *recognise_picture(image.blob));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 2000);
  EXPECT_EQ(size->height, 1500);
  EXPECT_FALSE(out->is_error);
  EXPECT_FALSE(out->details);

  // A file that only begins like a picture, far too large to be one, is not read whole.
  put("huge.jpg", "\xFF\xD8\xFF\xE0");
  // Growing the file leaves a hole on file systems that support it, so the 200MB need not be
  // written.
  std::filesystem::resize_file(work() / "huge.jpg", 200ULL * 1024 * 1024);
  EXPECT_EQ(read_text({{"path", "huge.jpg"}}),
            "Read image file [image/jpeg]\n[Image omitted: the file is 200.0MB, more than the 128.0MB read as an "
            "image.]");
  // The length is given because the literal holds zero bytes, at the first of which a plain C
  // string would end. 30 bytes is the least that detect_image_mime accepts for a bitmap, and no
  // pixel data follows; as bitmaps are not an inline format, the bytes cannot be passed on
  // unconverted either.
  put("broken.bmp", std::string("BM\0\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\0\0\0\0\0\0\0\0\x01\0\x18\0", 30));
  EXPECT_EQ(read_text({{"path", "broken.bmp"}}),
            "Read image file [image/bmp]\n[Image omitted: could not be converted to a supported inline image "
            "format.]");
}

// The answer repeats the path as the caller gave it, not the absolute one. Content goes to disk
// byte for byte, so "\r\n" stays, and an empty string is valid content that empties the file,
// unlike a missing field, which is an error.
TEST_F(FileToolsTest, WriteCreatesFoldersAndReportsThePathAsWritten) {
  EXPECT_EQ(answer(write, bj::object{{"path", "notes/deep/a.md"}, {"content", "# A\r\n"}}),
            "Successfully wrote to notes/deep/a.md");
  EXPECT_EQ(file("notes/deep/a.md"), "# A\r\n");
  EXPECT_EQ(answer(write, bj::array{"notes/deep/a.md", ""}), "Successfully wrote to notes/deep/a.md");
  EXPECT_EQ(file("notes/deep/a.md"), "");
  EXPECT_EQ(answer(write, bj::object{{"path", "x"}}), "error: missing field `content`");

  std::filesystem::create_directories(work() / "folder");
  put("folder/inside", "kept");
  EXPECT_EQ(answer(write, bj::object{{"path", "folder"}, {"content", "x"}}),
            "error: " + (work() / "folder").string() + ": Is a directory");
  EXPECT_EQ(file("folder/inside"), "kept");
  // A regular file stands where a parent folder would be needed. This error names no path, unlike
  // the one for writing onto a folder.
  put("plain", "x");
  EXPECT_EQ(answer(write, bj::object{{"path", "plain/below.txt"}, {"content", "x"}}), "error: Not a directory");
}

TEST_F(FileToolsTest, WriteKeepsTheFilesModeAndWritesThroughLinks) {
  put("real.sh", "old");
  std::filesystem::permissions(work() / "real.sh", std::filesystem::perms(0750));
  // The target is relative and so is resolved from the link's own folder, which is also the
  // working directory.
  std::filesystem::create_symlink("real.sh", work() / "link.sh");
  EXPECT_EQ(answer(write, bj::object{{"path", "link.sh"}, {"content", "new"}}), "Successfully wrote to link.sh");
  EXPECT_TRUE(std::filesystem::is_symlink(work() / "link.sh"));
  EXPECT_EQ(file("real.sh"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((work() / "real.sh").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits,
  // so an added bit would be noticed too.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(work())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("real.sh", "link.sh"));  // no temporary left
}

// Write and edit save as an editor does: every name of a hard-linked file
// sees the new text, and the file keeps its extended attributes (ACLs are
// some of them).
TEST_F(FileToolsTest, ReplacingAFileKeepsItsOtherNamesAndAttributes) {
  put("linked.txt", "one\n");
  ASSERT_EQ(::link((work() / "linked.txt").c_str(), (work() / "other-name.txt").c_str()), 0);
  put("tagged.txt", "one\n");
  // Some file systems refuse user attributes. The content is then still checked, and only the
  // attribute checks at the end are left out.
  const bool tags = ::setxattr((work() / "tagged.txt").c_str(), "user.velmoran-test", "kept", 4, 0) == 0;
  // Each file goes through both tools in turn: write makes "one" into "two", then edit makes that
  // "three". A final "three" therefore shows that both saves arrived.
  for (const char* name : {"linked.txt", "tagged.txt"}) {
    EXPECT_THAT(answer(write, bj::object{{"path", name}, {"content", "two\n"}}), StartsWith("Successfully"));
    EXPECT_THAT(answer(edit, bj::object{{"path", name}, {"edits", bj::array{bj::object{{"oldText", "two"},
                                                                                       {"newText", "three"}}}}}),
                StartsWith("Successfully"));
  }
  EXPECT_EQ(file("other-name.txt"), "three\n");
  // Equal content alone would not prove the link survived; this asks whether both names still lead
  // to the same file.
  EXPECT_TRUE(std::filesystem::equivalent(work() / "linked.txt", work() / "other-name.txt"));
  EXPECT_EQ(file("tagged.txt"), "three\n");
  if (tags) {
    // The attribute was stored as 4 bytes without a terminator; the zeroed buffer supplies the one
    // the string comparison needs.
    char value[16] = {};
    EXPECT_EQ(::getxattr((work() / "tagged.txt").c_str(), "user.velmoran-test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
}

// Permissions bind root only through another user: while one of these
// lives, this process acts as "nobody".
class AsAnotherUser {
 public:
  AsAnotherUser() {
    // The group goes first, because once the user is no longer root the process may not change its
    // group. Only the effective ids change, so the real user id stays root and allows the way
    // back.
    if (::geteuid() == 0) switched_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
  }
  ~AsAnotherUser() {
    if (switched_) {
      // The reverse order: the process has to be root again before it may set the group.
      [[maybe_unused]] int u = ::seteuid(0);
      [[maybe_unused]] int g = ::setegid(0);
    }
  }
  // A copy would switch back to root when it died, while the first object was still meant to hold.
  AsAnotherUser(const AsAnotherUser&) = delete;
  AsAnotherUser& operator=(const AsAnotherUser&) = delete;
  // True if permissions really apply to this process, either after the switch or because it was
  // not root to begin with.
  [[nodiscard]] bool bound() const { return switched_ || ::geteuid() != 0; }

 private:
  bool switched_ = false;
};

TEST_F(FileToolsTest, AFailedWriteLeavesTheOldContent) {
  // The other user must be able to pass through the directory above the working one; otherwise the
  // calls would be denied there and would prove nothing about the two files.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  put("locked/notes.txt", "old content");
  // The file is open to everyone, so the refusal expected below has to come from its folder, which
  // is set to 0555 and takes no new names. The folder modes are set last, since put() has to
  // create files in them first.
  std::filesystem::permissions(work() / "locked/notes.txt", std::filesystem::perms(0666));
  // A file nobody may write, in a folder anyone may: renaming over it would
  // succeed where writing it in place does not.
  put("open/readonly.txt", "kept");
  std::filesystem::permissions(work() / "open/readonly.txt", std::filesystem::perms(0444));
  std::filesystem::permissions(work() / "open", std::filesystem::perms(0777));
  std::filesystem::permissions(work() / "locked", std::filesystem::perms(0555));
  // Declared outside the block so that the answers are checked after the destructor has restored
  // the first user.
  std::string into_folder, into_file;
  {
    AsAnotherUser user;
    if (!user.bound()) GTEST_SKIP() << "cannot act as another user";
    into_folder = answer(write, bj::object{{"path", "locked/notes.txt"}, {"content", "new"}});
    into_file = answer(edit, bj::object{{"path", "open/readonly.txt"}, {"oldText", "kept"}, {"newText", "lost"}});
  }
  // Removing an entry needs write permission on its folder, so this lets the folder be emptied
  // again.
  std::filesystem::permissions(work() / "locked", std::filesystem::perms(0755));
  EXPECT_EQ(into_folder, "error: " + (work() / "locked/notes.txt").string() + ": Permission denied");
  EXPECT_EQ(file("locked/notes.txt"), "old content");
  // One entry means that the failed write left no temporary file beside the old one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work() / "locked"), {}), 1);
  EXPECT_EQ(into_file, "error: " + (work() / "open/readonly.txt").string() + ": Permission denied");
  EXPECT_EQ(file("open/readonly.txt"), "kept");
}

// Opening a pipe that has no writer can block for good, and /dev/zero has no end, so the tools
// must refuse by file kind before they try to read content.
TEST_F(FileToolsTest, PipesAndDevicesAreLeftAlone) {
  const auto pipe = work() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const std::string refused = ": not a regular file; use bash for devices and pipes";
  EXPECT_EQ(read_text({{"path", "pipe"}}), "error: " + pipe.string() + refused);
  EXPECT_EQ(answer(write, bj::object{{"path", "pipe"}, {"content", "x"}}), "error: " + pipe.string() + refused);
  EXPECT_EQ(answer(edit, bj::object{{"path", "pipe"}, {"oldText", "a"}, {"newText", "b"}}),
            "error: Could not edit file: pipe. not a regular file; use bash for devices and pipes.");
  // A save that renamed a new file over the name would have turned the pipe into a regular file.
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_EQ(read_text({{"path", "/dev/zero"}}), "error: /dev/zero" + refused);
}

TEST_F(FileToolsTest, EditKeepsLineEndingsAndTheByteOrderMark) {
  put("crlf.txt", "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
  // The old text uses plain newlines and still has to match "two\r\nthree" in the file; the new
  // text's newlines are written as "\r\n" in turn. The byte order mark stays at the front and is
  // no obstacle to the edit.
  const bj::object replace{{"oldText", "two\nthree"}, {"newText", "2\n3\n4"}};
  EXPECT_EQ(answer(edit, bj::object{{"path", "crlf.txt"}, {"edits", bj::array{replace}}}),
            "Successfully replaced 1 block(s) in crlf.txt.");
  EXPECT_EQ(file("crlf.txt"), "\xEF\xBB\xBFone\r\n2\r\n3\r\n4\r\n");

  // Straight quotes in the old text match curly ones in the file. The curly quotes outside the
  // matched piece must survive, so the tool may not save a plainer version of the whole text.
  put("quotes.py", "print(\u201Chello\u201D)  # \u201Cgreeting\u201D\nlabel = \u2018x\u2019\n");
  EXPECT_EQ(answer(edit, bj::object{{"path", "quotes.py"},
                                    {"edits", bj::array{bj::object{{"oldText", "print(\"hello\")"},
                                                                   {"newText", "print(\"bye\")"}}}}}),
            "Successfully replaced 1 block(s) in quotes.py.");
  EXPECT_EQ(file("quotes.py"), "print(\"bye\")  # \u201Cgreeting\u201D\nlabel = \u2018x\u2019\n");
}

TEST_F(FileToolsTest, EditRefusalsLeaveTheFileAsItWas) {
  // By offset, the first "alpha" is 0-4, "beta" 6-9 and the second "alpha" 11-15, with newlines at
  // 5, 10 and 16. The overlap cases below rest on these places.
  const std::string text = "alpha\nbeta\nalpha\n";
  put("a.txt", text);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so the file is not valid
  // text.
  put("bin.dat", "ok \xC3\x28 bytes");
  // Sparse: past the bound without taking the disk.
  put("big.txt", "a");
  std::filesystem::resize_file(work() / "big.txt", kMaxEditBytes + 1);
  const auto one = [](const char* old_text, const char* new_text) {
    return bj::object{{"oldText", old_text}, {"newText", new_text}};
  };
  struct Case {
    bj::value arguments;
    std::string expected;
  };
  // Matches are named by place in the file, not by order in the call: "alpha\nbeta" starts at 0
  // and "beta" at 6, hence "edits[1] and edits[0]". When both start at 6 the call's order holds.
  // Overlap is reported even if the replacements change nothing. "alpha\nb" covers 0-6 and "a\nal"
  // covers 9-12, so these two are disjoint and reach the check for identical content. Messages
  // about an empty piece give an index only when the call has several edits.
  const Case cases[] = {
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{one("alpha", "x")}}},
       "Found 2 occurrences of the text in a.txt. The text must be unique. Please provide more context to make it "
       "unique."},
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{one("beta", "x"), one("eta\nal", "y")}}},
       "edits[0] and edits[1] overlap in a.txt. Merge them into one edit or target disjoint regions."},
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{}}},
       "Edit tool input is invalid. edits must contain at least one replacement."},
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{one("", "x")}}}, "oldText must not be empty in a.txt."},
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{one("beta", "x"), one("", "y")}}},
       "edits[1].oldText must not be empty in a.txt."},
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{one("beta", "beta")}}},
       "No changes made to a.txt. The replacement produced identical content."},
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{one("beta", "beta"), one("alpha\nbeta", "alpha\nbeta")}}},
       "edits[1] and edits[0] overlap in a.txt. Merge them into one edit or target disjoint regions."},
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{one("beta\n", "beta\n"), one("beta", "beta")}}},
       "edits[0] and edits[1] overlap in a.txt. Merge them into one edit or target disjoint regions."},
      {bj::object{{"path", "a.txt"}, {"edits", bj::array{one("alpha\nb", "alpha\nb"), one("a\nal", "a\nal")}}},
       "No changes made to a.txt. The replacements produced identical content."},
      {bj::object{{"path", "gone.txt"}, {"edits", bj::array{one("a", "b")}}},
       "Could not edit file: gone.txt. No such file or directory."},
      {bj::object{{"path", "bin.dat"}, {"edits", bj::array{one("ok", "no")}}},
       "Could not edit file: bin.dat. It is not UTF-8 text: use bash to change it."},
      // A file that cannot be edited at all is told before an empty piece.
      {bj::object{{"path", "gone.txt"}, {"edits", bj::array{one("", "b")}}},
       "Could not edit file: gone.txt. No such file or directory."},
      {bj::object{{"path", "bin.dat"}, {"edits", bj::array{one("ok", "no"), one("", "x")}}},
       "Could not edit file: bin.dat. It is not UTF-8 text: use bash to change it."},
      {bj::object{{"path", "big.txt"}, {"edits", bj::array{one("a", "b")}}},
       "Could not edit file: big.txt. It is larger than 128 MiB: use bash or write to change it."},
      {bj::object{{"path", "a.txt"}}, "Edit tool input is invalid. edits must contain at least one replacement."},
      {bj::object{{"edits", bj::array{}}}, "missing field `path`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(edit, c.arguments), "error: " + c.expected) << bj::serialize(c.arguments);
  }
  // None of the refused calls may have changed a byte, not even those in which one edit of two was
  // valid.
  EXPECT_EQ(file("a.txt"), text);
  EXPECT_EQ(file("bin.dat"), "ok \xC3\x28 bytes");
}

// The replacements may come as a bare oldText and newText beside the path, as a JSON array packed
// into a string, or as one object in place of an array. A bare pair and an edits field in one call
// are added together, which gives the 2 blocks counted below.
TEST_F(FileToolsTest, EditTakesTheShapesModelsSend) {
  put("a.txt", "one two three four");
  EXPECT_EQ(answer(edit, bj::object{{"path", "a.txt"}, {"oldText", "one"}, {"newText", "1"}}),
            "Successfully replaced 1 block(s) in a.txt.");
  const std::string as_text = bj::serialize(bj::array{bj::object{{"oldText", "two"}, {"newText", "2"}}});
  EXPECT_EQ(answer(edit, bj::object{{"path", "a.txt"}, {"edits", as_text}}),
            "Successfully replaced 1 block(s) in a.txt.");
  EXPECT_EQ(answer(edit, bj::object{{"path", "a.txt"},
                                    {"edits", bj::object{{"oldText", "three"}, {"newText", "3"}}},
                                    {"oldText", "four"},
                                    {"newText", "4"}}),
            "Successfully replaced 2 block(s) in a.txt.");
  EXPECT_EQ(file("a.txt"), "1 2 3 4");
  EXPECT_EQ(answer(edit, bj::object{{"path", "a.txt"}, {"edits", "not json"}}),
            "error: invalid type: string \"not json\", expected struct Replace");
  // Sent as raw text because a bj::object cannot hold the same key twice.
  EXPECT_EQ(call_tool(edit, R"({"path": "a.txt", "path": "a.txt", "edits": []})").error().message,
            "duplicate field `path`");
}

// An edit reads the whole file and saves it again, so two that overlapped without a lock would
// lose one of the changes. All 24 marks must be there at the end.
TEST_F(FileToolsTest, ConcurrentEditsOfOneFileAreAllApplied) {
  std::string text;
  for (int i = 0; i < 24; ++i) text += "line " + std::to_string(i) + ";\n";
  put("shared.txt", text);
  // Through relative and absolute names of the same file alike.
  runtime.run([&]() -> asio::awaitable<void> {
    using Op = decltype(asio::co_spawn(runtime.io(), edit.call(args("{}"), {}), asio::deferred));
    std::vector<Op> ops;
    for (int i = 0; i < 24; ++i) {
      // Odd numbers use the relative name and even ones the absolute, so the edits exclude each
      // other only if the lock goes by the file and not by the spelling of its path.
      const std::string path = i % 2 ? "shared.txt" : (work() / "shared.txt").string();
      bj::object arguments{{"path", path}, {"oldText", "line " + std::to_string(i) + ";"},
                           {"newText", "line " + std::to_string(i) + " done;"}};
      // A deferred operation does not start here. The group launches them together, which makes
      // them compete for the file.
      ops.push_back(asio::co_spawn(runtime.io(), edit.call(args(bj::serialize(arguments)), {}), asio::deferred));
    }
    auto [order, faults, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().full();
  }());
  for (int i = 0; i < 24; ++i) EXPECT_THAT(file("shared.txt"), HasSubstr("line " + std::to_string(i) + " done;"));
}

// The lock is held under one name while others queue for it under another. One waiter gives up in
// the middle of the queue, a different file is locked meanwhile, and then the lock is released and
// the rest must follow in order.
TEST_F(FileToolsTest, TheFileLockServesWaitersInOrderAndOnlyPerFile) {
  put("a.txt", "");
  const auto a = work() / "a.txt";
  const auto folder_link = dir.path() / "link";
  std::filesystem::create_directory_symlink(work(), folder_link);
  // A folder reached through a link gives the same key as its real path, also for a file that does
  // not exist yet. If the folder is missing too, the path comes back unchanged.
  EXPECT_EQ(lock_key(folder_link / "a.txt"), lock_key(a));
  EXPECT_EQ(lock_key(work() / "new.txt"), lock_key(folder_link / "new.txt"));  // not there yet
  EXPECT_EQ(lock_key("/no/such/folder/x"), std::filesystem::path("/no/such/folder/x"));

  std::vector<int> order;
  async::Signal stop;
  bool gave_up = false;
  runtime.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The key lookups run on the runtime's one thread too, so a pause of a
    // few turns of its queue lets a spawned waiter reach the lock's queue
    // however loaded the machine is; a timed pause would not.
    const auto blocking = ex;
    const auto pause = [&]() -> asio::awaitable<void> {
      for (int turn = 0; turn < 32; ++turn) co_await asio::post(ex, asio::use_awaitable);
    };
    // Kept behind a pointer so that the lock can be released with reset() in the middle of the
    // coroutine.
    auto held = std::make_shared<FileLock>(co_await lock_file(a, blocking));
    const auto waiter = [&](int i) -> asio::awaitable<void> {
      const FileLock lock = co_await lock_file(folder_link / "a.txt", blocking);
      order.push_back(i);
    };
    // A waiter that gives up leaves the queue without the lock.
    const auto quitter = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto won = co_await (lock_file(a, blocking) || stop.wait());
      // Index 1 means the second operand, the stop signal, finished first; had the lock been
      // granted, it would be 0.
      gave_up = won.index() == 1;
    };
    asio::co_spawn(ex, waiter(0), asio::detached);
    // Without a pause after each spawn, the order in which the waiters reach the queue would not
    // be settled, and the order checked at the end would mean nothing.
    co_await pause();
    asio::co_spawn(ex, quitter(), asio::detached);
    co_await pause();
    asio::co_spawn(ex, waiter(1), asio::detached);
    co_await pause();
    asio::co_spawn(ex, waiter(2), asio::detached);
    co_await pause();
    stop.fire();
    co_await pause();
    // Another file is not held up.
    { const FileLock other = co_await lock_file(work() / "b.txt", blocking); }
    // The first lock is still held, so no waiter may have run, although one has left the queue.
    EXPECT_TRUE(order.empty());
    held.reset();
    co_await pause();
    // This request stands behind the waiters, so it is granted only after they have let go. It
    // would wait for ever if the one that gave up still had a place in the queue.
    const FileLock again = co_await lock_file(a, blocking);
  }());
  EXPECT_TRUE(gave_up);
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
}

}  // namespace
}  // namespace velmoran::agent::tools
