// The clipboard tools over the X11 owner thread, on a display of their own,
// with xclip and xsel as the other clients.

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <fstream>

#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/tools/display_test_support.hpp"
#include "driver/desktop/x11/x11_clipboard.hpp"
#include "driver/snapshots/tool_test_support.hpp"
#include "driver/tools/clipboard_tools.hpp"

namespace quv::tools {
namespace {

using boost::json::value;
using desktop::testing::X11Session;

X11Session& display() { return testing::own_display("clipboard", 640, 480); }

struct ClipboardTools : ::testing::Test {
  std::shared_ptr<desktop::ClipboardBackend> clipboard = [] {
    auto started = desktop::x11::start_clipboard(display().display());
    if (!started) throw std::runtime_error(started.error().full());
    return std::move(*started);
  }();
  snapshots::testing::ToolCaller caller;
  ClipboardParts parts{[this] { return velmoran::Result<std::shared_ptr<desktop::ClipboardBackend>>(clipboard); },
                       caller.pool.executor()};
  std::unique_ptr<engine::DriverTool> read = make_clipboard_read_tool(parts);
  std::unique_ptr<engine::DriverTool> write = make_clipboard_write_tool(parts);
  std::filesystem::path dir = display().folder() / ::testing::UnitTest::GetInstance()->current_test_info()->name();

  void SetUp() override { std::filesystem::create_directories(dir); }
  // A shell command in the display's environment: its output.
  std::string sh(const std::string& command) {
    auto out = display().run({"sh", "-c", command});
    EXPECT_TRUE(out) << command << ": " << (out ? "" : out.error().full());
    return out ? *out : std::string();
  }
  engine::ToolResult call_write(const std::string& members) {
    caller.session.id = "clip";
    return caller.call(*write, "{" + members + "}");
  }
};

TEST_F(ClipboardTools, TextWrittenIsPastedByXclipAndTextFromXclipIsRead) {
  auto w = call_write(R"("text":"h\u00e9llo \u2705")");
  ASSERT_FALSE(w.error()) << *w.first_text();
  EXPECT_EQ(*w.first_text(), "Clipboard write succeeded as text; inspect structuredContent.types before paste.");
  EXPECT_EQ(boost::json::serialize(w.structured->at("types")),
            R"(["STRING","TEXT","UTF8_STRING","text/plain;charset=utf-8"])");
  EXPECT_EQ(sh("xclip -selection clipboard -o"), "h\xC3\xA9llo \xE2\x9C\x85");
  EXPECT_EQ(sh("xsel -b -o"), "h\xC3\xA9llo \xE2\x9C\x85");

  // xclip stays behind as the owner: its output must not hold the pipe.
  sh("printf 'from xclip' | xclip -selection clipboard -i >/dev/null 2>&1");
  engine::ToolResult r;
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] {
        r = caller.call(*read, R"({"include_text":true})");
        return !r.error() && r.structured->at("text") == "from xclip";
      },
      std::chrono::seconds(10)))
      << *r.first_text();
  EXPECT_TRUE(r.first_text()->ends_with("available type(s); text requested).")) << *r.first_text();
  EXPECT_EQ(r.structured->at("text"), "from xclip");
  EXPECT_EQ(r.structured->at("privacy_sensitive"), true);
  std::vector<std::string> types;
  for (const auto& t : r.structured->at("types").as_array()) types.emplace_back(t.as_string());
  EXPECT_TRUE(std::ranges::is_sorted(types));
  EXPECT_NE(std::ranges::find(types, "UTF8_STRING"), types.end());
  EXPECT_EQ(std::ranges::find(types, "TARGETS"), types.end());

  auto omitted = caller.call(*read, "{}");
  EXPECT_EQ(omitted.structured->at("text"), nullptr);
  EXPECT_TRUE(omitted.first_text()->ends_with("text omitted).")) << *omitted.first_text();
}

TEST_F(ClipboardTools, LargeValuesTravelInIncrementsBothWays) {
  // Out: a 1920x1080 noise image is far above the server's request size.
  const auto noise = dir / "noise.png";
  sh(fmt::format("/usr/bin/convert -size 1920x1080 xc: +noise Random '{}'", noise.string()));
  auto w = call_write(fmt::format(R"("image_path":"{}")", noise.string()));
  ASSERT_FALSE(w.error()) << *w.first_text();
  EXPECT_EQ(w.structured->at("written_type"), "image");
  EXPECT_EQ(boost::json::serialize(w.structured->at("types")), R"(["image/png"])");
  EXPECT_NE(sh("xclip -selection clipboard -o -t image/png | identify -").find("PNG 1920x1080"), std::string::npos);

  // In: a text of about 800 KB from xclip.
  const auto big = dir / "big.txt";
  sh(fmt::format("head -c 600000 /dev/urandom | base64 -w0 > '{}' && xclip -selection clipboard -i '{}' >/dev/null 2>&1",
                 big.string(), big.string()));
  // The forked xclip takes the selection a moment after the shell ends.
  engine::ToolResult r;
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] {
        r = caller.call(*read, R"({"include_text":true})");
        return !r.error() && r.structured->at("text").is_string();
      },
      std::chrono::seconds(10)))
      << *r.first_text();
  std::ifstream in(big);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.structured->at("text").as_string().size(), expected.size());
  EXPECT_TRUE(r.structured->at("text") == value(expected));
}

TEST_F(ClipboardTools, AFileIsOfferedAsItsUrl) {
  const auto file = dir / "a b.txt";
  std::ofstream(file) << "x";
  auto w = call_write(fmt::format(R"("file_path":"{}")", file.string()));
  ASSERT_FALSE(w.error()) << *w.first_text();
  EXPECT_EQ(w.structured->at("written_type"), "file_url");
  EXPECT_EQ(boost::json::serialize(w.structured->at("types")), R"(["text/uri-list","x-special/gnome-copied-files"])");
  EXPECT_EQ(sh("xclip -selection clipboard -o -t text/uri-list"), "file://" + dir.string() + "/a%20b.txt");
  EXPECT_EQ(sh("xclip -selection clipboard -o -t x-special/gnome-copied-files"),
            "copy\nfile://" + dir.string() + "/a%20b.txt");
}

TEST_F(ClipboardTools, RefusalsLeaveTheClipboardAlone) {
  ASSERT_FALSE(call_write(R"("text":"kept")").error());
  const auto file = dir / "f.txt";
  std::ofstream(file) << "x";
  for (const std::string& members : {fmt::format(R"("text":"a","file_path":"{}")", file.string()),
                                    std::string(R"("session":"s")")}) {
    auto r = call_write(members);
    EXPECT_TRUE(r.error()) << members;
    EXPECT_EQ(*r.first_text(), "clipboard_write requires exactly one of text, image_path, or file_path");
  }
  auto unknown = call_write(R"("text":"a","mode":"x")");
  EXPECT_EQ(snapshots::testing::code_of(unknown), "invalid_arguments");
  EXPECT_TRUE(unknown.first_text()->starts_with("clipboard_write: invalid arguments: ")) << *unknown.first_text();
  auto not_image = call_write(fmt::format(R"("image_path":"{}")", file.string()));
  EXPECT_TRUE(not_image.first_text()->starts_with("Clipboard write is unavailable: ")) << *not_image.first_text();
  EXPECT_EQ(sh("xsel -b -o"), "kept");
  // An empty text is a text.
  EXPECT_FALSE(call_write(R"("text":"")").error());
  EXPECT_EQ(sh("xsel -b -o"), "");
}

TEST_F(ClipboardTools, ATextWithANulByteIsReadWhole) {
  ASSERT_FALSE(call_write(R"("text":"a\u0000b")").error());
  auto r = caller.call(*read, R"({"include_text":true})");
  ASSERT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(r.structured->at("text"), value(std::string_view("a\0b", 3)));
}

TEST_F(ClipboardTools, AnOwnerThatNeverAnswersFailsTheReadWithinTheDeadline) {
  xcb_connection_t* c = xcb_connect(display().display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
  free(atom);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const auto started = std::chrono::steady_clock::now();
  auto r = caller.call(*read, R"({"include_text":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(r.error());
  EXPECT_EQ(*r.first_text(),
            "Clipboard read is unavailable: Open clipboard error, code = the clipboard's owner did not answer within 2 s");
  EXPECT_EQ(boost::json::serialize(*r.structured),
            R"({"supported":false,"capability":"clipboard.read","status":"unavailable","error_code":"clipboard_unavailable","privacy_sensitive":true,"content_redacted_from_telemetry":true})");
  xcb_disconnect(c);
}

// A clipboard nobody owns offers no types and no text; neither is an error.
TEST_F(ClipboardTools, AClipboardNobodyOwnsListsNothingAndHoldsNoText) {
  ASSERT_FALSE(call_write(R"("text":"gone soon")").error());
  xcb_connection_t* c = xcb_connect(display().display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(c, XCB_NONE, atom->atom, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] {
        auto owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
        const bool none = owner && owner->owner == XCB_NONE;
        free(owner);
        return none;
      },
      std::chrono::seconds(5)));
  free(atom);
  xcb_disconnect(c);
  auto formats = clipboard->list_clipboard_formats();
  ASSERT_TRUE(formats) << formats.error().full();
  EXPECT_TRUE(formats->empty()) << fmt::format("{}", fmt::join(*formats, ","));
  auto text = clipboard->read_clipboard_text();
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(*text, std::nullopt);
}

}  // namespace
}  // namespace quv::tools
