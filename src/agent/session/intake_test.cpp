/*
 * Checks the two text helpers with tables and the intake through whole sessions on a test host. A
 * typical test loads a session, sends a prompt, lets the host settle, and compares the kinds and
 * content of the updates it received with the session's locked state. A run opened by one prompt
 * is still open when the next one comes, which is how the later prompts of a test reach the
 * queues.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "agent/computer/computer.hpp"
#include "agent/session/session_test_support.hpp"
#include "base/picture/picture_test_support.hpp"
#include "agent/tools/tools_test_support.hpp"

namespace velmoran::agent::session {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using protocol::PromptMode;

// The last two cases sit on the length limit: 26 letters and 6 digits make 32 characters and pass,
// one digit more gives "bin". In "a/b/../../etc" only the part after the last slash is looked at,
// so the dots before it do no harm.
TEST(AttachmentExtension, TakesOnlyAShortPlainSubtype) {
  struct Case {
    const char* mime;
    const char* extension;
  } cases[] = {
      {"image/svg+xml", "svg"}, {"image/jpeg", "jpg"},       {"image/png", "png"},
      {"image/webp", "webp"},   {"image/x-icon", "x-icon"},  {"png", "bin"},
      {"image/", "bin"},        {"image/PNG", "bin"},        {"image/x..y", "bin"},
      {"image/a b", "bin"},     {"image/.hidden", "bin"},    {"image/x\\y", "bin"},
      {"a/b/../../etc", "etc"}, {"image/x-portable-anymap", "x-portable-anymap"},
      {"image/abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
      {"image/abcdefghijklmnopqrstuvwxyz0123456", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_extension(c.mime), c.extension) << c.mime;
}

// The cases cover sorting and repeats, missing digits and a missing bracket, a plus sign, the
// largest 32-bit value with the one above it, and a placeholder opened inside another.
TEST(PlaceholderNumbers, CollectsWellFormedNumbersOnce) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> numbers;
  } cases[] = {
      {"[image-7] [image-3] [image-7]", {3, 7}},
      {"[image-] [image-ab] [image-5", {}},
      {"[image-+4] [image-4x]", {4}},
      {"[image-4294967295] [image-4294967296]", {4294967295U}},
      {"[image-[image-2]", {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(placeholder_numbers(c.text), c.numbers) << c.text;
}

// Encodes the bytes as a client would; tests that need broken base64 build the attachment by hand
// instead.
protocol::ImageAttachment image(std::string mime, std::string bytes, std::optional<std::uint32_t> n = std::nullopt) {
  return {std::move(mime), text::base64_encode(bytes), n};
}

// The data directory's path holds a space, so reference lines wrap it.
class IntakeTest : public AgentTest {
 protected:
  // The space in this directory name is what makes path_text add the angle brackets that ref
  // expects.
  IntakeTest() : AgentTest("velmoran agent-XXXXXX") {}
  std::filesystem::path attachments() const { return dir_.path() / "data" / "attachments"; }
  std::string ref(std::uint32_t n, const std::string& file) const {
    return fmt::format("[image-{}]: <{}>", n, (attachments() / file).string());
  }
  // std::get throws when the update is of another kind, so a wrong order of updates fails the test
  // here instead of passing unseen.
  static const protocol::Body::User& user_of(const SessionUpdate& update) {
    return std::get<protocol::Body::User>(std::get<protocol::Entry>(update).body);
  }
  // The text block comes first in the content even when images follow, hence index 0.
  static std::string text_of(const protocol::Body::User& user) {
    return std::get<protocol::Block::Text>(user.content.at(0)).text;
  }
};

// The text gives the numbers {3, 7}. The first two images take them, the third brings its own 12,
// and the last, at index 5 with no number left, gets 6. The fourth is broken base64 and the fifth
// cannot be converted, so neither uses up a blob id and the last image is blob4.
TEST_F(IntakeTest, ImagesBecomeFilesReferenceLinesNotesAndBlocks) {
  auto session = load();
  const std::string bmp = picture::testing::bmp_of(picture::testing::gradient(4, 3));
  protocol::request::Prompt args;
  // Pictures the model may see go as they are, even when their bytes are no
  // picture; others are converted or refused.
  args.images = {
      image("image/png", "A"),  image("image/bmp", bmp),     image("image/jpeg", "C", 12),
      {"image/png", "QQ=", {}}, image("image/bmp", "E"),     image("image/png", "G"),
  };
  ASSERT_TRUE(prompt(session, "see [image-7] and [image-3] and [image-7]", PromptMode::prompt, args));
  auto updates = host_->settle(*session);
  ASSERT_THAT(kinds(updates), ElementsAre("entry:user", "run_start"));

  const auto& user = user_of(updates[0]);
  const std::string converted_mime = host_->blobs().at("blob2").mime;
  // The parts are the typed text, the references and the notes, with a blank line between parts
  // and a line break within them. The file is named after the claimed type, so the converted
  // picture is still "blob2.bmp".
  EXPECT_EQ(text_of(user), "see [image-7] and [image-3] and [image-7]\n\n" + ref(3, "blob1.png") + "\n" +
                               ref(7, "blob2.bmp") + "\n" + ref(12, "blob3.jpg") + "\n" + ref(6, "blob4.png") +
                               "\n\n[Image converted from image/bmp to " + converted_mime +
                               ".]\n[Image omitted: it did not arrive whole.]\n"
                               "[Image omitted: could not be converted to a supported inline image format.]");
  // One text block and four images: two of the six attachments ended as notes only.
  ASSERT_EQ(user.content.size(), 5U);
  const std::vector<std::string> mimes = {"image/png", converted_mime, "image/jpeg", "image/png"};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(user.content[i], protocol::Block(protocol::Block::Image{mimes[i - 1], "blob" + std::to_string(i)}));
  }
  // The files hold the bytes as they arrived; the blobs the converted ones.
  EXPECT_EQ(tools::testing::read_file(attachments() / "blob2.bmp"), bmp);
  // The claimed type was image/jpeg, so the plain byte is kept under the jpg extension.
  EXPECT_EQ(tools::testing::read_file(attachments() / "blob3.jpg"), "C");
  EXPECT_EQ(tools::testing::read_file(attachments() / "blob4.png"), "G");
  EXPECT_NE(host_->blobs().at("blob2").bytes, bmp);
  EXPECT_EQ(host_->blobs().at("blob1").bytes, "A");
  EXPECT_EQ(session->lock_state()->context.back(), std::get<protocol::Entry>(updates[0]));
}

// With no typed text and no reference, join must not put blank lines before the note, and the
// failed image must add no block.
TEST_F(IntakeTest, WithoutTypedTextTheNotesStandAlone) {
  auto session = load();
  ASSERT_TRUE(prompt(session, "", PromptMode::prompt, {.images = {{"image/png", "%%%%", {}}}}));
  auto updates = host_->settle(*session);
  EXPECT_EQ(text_of(user_of(updates.at(0))), "[Image omitted: it did not arrive whole.]");
  EXPECT_EQ(user_of(updates[0]).content.size(), 1U);
}

// An empty id means the blob was not stored, so the image block is dropped as well. The other two
// ids name a stored blob that only makes a bad file name, so the block stays and just the file and
// its reference are missing.
TEST_F(IntakeTest, AnImageTheHostCouldNotNameSafelyIsNotWritten) {
  for (std::string id : {"", "../escape", "a/b"}) {
    host_->answer_blob_id(id);
    // The ids are 0, 9 and 3 characters long, so each round gets a thread of its own.
    auto session = load("t-" + std::to_string(id.size()));
    ASSERT_TRUE(prompt(session, "look", PromptMode::prompt, {.images = {image("image/png", "A")}}));
    auto updates = host_->settle(*session);
    // The warning comes first because images are dealt with before the entry is pushed.
    ASSERT_THAT(kinds(updates), ElementsAre("warning", "entry:user", "run_start")) << id;
    EXPECT_EQ(std::get<protocol::event::Warning>(std::get<protocol::Event>(updates[0])).message,
              "saving an attached image failed: the image could not be stored");
    EXPECT_EQ(text_of(user_of(updates[1])), "look");
    EXPECT_EQ(user_of(updates[1]).content.size(), id.empty() ? 1U : 2U) << id;
  }
  // This is where "../escape" would have landed when joined to the attachments folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "escape.png"));
  // No write was tried, so not even the folder was made.
  EXPECT_FALSE(std::filesystem::exists(attachments()));
}

// A plain file in the folder's place makes the write fail after the blob was stored: the model
// still gets the image, but the text has no reference to a file that is not there. The inner
// braces close the stream before the prompt is sent.
TEST_F(IntakeTest, ASaveThatFailsWarnsAndKeepsTheImage) {
  { std::ofstream(attachments()) << "a file where the folder goes"; }
  auto session = load();
  ASSERT_TRUE(prompt(session, "look", PromptMode::prompt, {.images = {image("image/png", "A")}}));
  auto updates = host_->settle(*session);
  ASSERT_THAT(kinds(updates), ElementsAre("warning", "entry:user", "run_start"));
  EXPECT_THAT(std::get<protocol::event::Warning>(std::get<protocol::Event>(updates[0])).message,
              ::testing::StartsWith("saving an attached image failed: write " + (attachments() / "blob1.png").string()));
  EXPECT_EQ(text_of(user_of(updates[1])), "look");
  EXPECT_EQ(user_of(updates[1]).content.size(), 2U);
}

// A refusal must leave no trace: after the unknown model the thread still has none, and the host
// has received no update at all.
TEST_F(IntakeTest, RefusalsAndWhatTheyLeave) {
  auto no_model = load("t-none", {}, std::nullopt);
  EXPECT_EQ(prompt(no_model, "x").error().message, "no model picked");
  EXPECT_EQ(prompt(no_model, "x", PromptMode::prompt, {.model = "m9"}).error().message, "unknown model m9");
  EXPECT_FALSE(no_model->lock_state()->model);
  EXPECT_EQ(run(resume_thread(no_model, job_notice("n"), false)).error().message, "the thread has no model yet");
  EXPECT_THAT(host_->settle(*no_model), IsEmpty());

  auto session = load();
  ASSERT_TRUE(prompt(session, "one"));
  std::string first = session->lock_state()->context.at(0).id;
  // The run opened by "one" is still open, so the edit is refused although the id does name a user
  // message.
  EXPECT_EQ(prompt(session, "uno", PromptMode::prompt, {}, first).error().message,
            "the thread is running; stop it first");
}

// The edit of "a1" fails because that entry is the assistant's. The edit of "u1" then removes both
// entries, so the new message is alone in the context and has no parent.
TEST_F(IntakeTest, AnEditCutsTheContextBeforeTheEditedMessage) {
  protocol::Entry question{0, "u1", std::nullopt, 1, protocol::Body::User{}};
  protocol::Entry reply{0, "a1", "u1", 2, protocol::Assistant{}};
  auto session = load("t1", {question, reply});

  auto refused = prompt(session, "again", PromptMode::prompt, {.model = "a-model-with-a-long-name-2", .effort = "high"}, "a1");
  EXPECT_EQ(refused.error().message, "not a user message: a1");
  {
    auto state = session->lock_state();
    EXPECT_EQ(state->model, "a-model-with-a-long-name-2");  // applied before the edit was refused
    EXPECT_EQ(state->effort, "high");
    EXPECT_EQ(state->context.size(), 2U);
  }
  ASSERT_TRUE(prompt(session, "again", PromptMode::prompt, {}, "u1"));
  auto state = session->lock_state();
  ASSERT_EQ(state->context.size(), 1U);
  EXPECT_FALSE(state->context[0].parent_id);
  // The second prompt named no effort, so the value from the refused one is still in force.
  EXPECT_EQ(state->effort, "high");
}

// On an idle thread even a steering prompt starts a run. With that run open, the plain prompt goes
// to the follow-up queue and the steering one to the steering queue.
TEST_F(IntakeTest, ModesChooseTheQueueOnlyWhileRunning) {
  auto session = load();
  ASSERT_TRUE(prompt(session, "steered while idle", PromptMode::steer));
  EXPECT_THAT(kinds(host_->settle(*session)), ElementsAre("entry:user", "run_start"));
  ASSERT_TRUE(prompt(session, "later", PromptMode::prompt, {.model = "a-model-with-a-long-name-2"}));
  ASSERT_TRUE(prompt(session, "now", PromptMode::steer));
  auto state = session->lock_state();
  EXPECT_EQ(state->model, "a-model-with-a-long-name-2");  // replaced although the message was queued
  ASSERT_EQ(state->follow_up.size(), 1U);
  ASSERT_EQ(state->steering.size(), 1U);
  const auto& queued = std::get<QueuedMessage>(state->steering[0]);
  EXPECT_EQ(queued.text, "now");
  EXPECT_EQ(queued.id.size(), 16U);
}

// A message is taken once the host has stored it: as the entry of an idle
// thread, as a queued message of a running one; the host's failure is the
// answer.
TEST_F(IntakeTest, AMessageIsTakenOnlyOnceTheHostHasStoredIt) {
  auto session = load();
  host_->fail_stores("the disk is full");
  // The error is only the answer: the entry was pushed and the run opened before it, which is why
  // the next two prompts are queued.
  EXPECT_EQ(prompt(session, "first").error().message, "the disk is full");
  host_->fail_stores(std::nullopt);
  ASSERT_TRUE(prompt(session, "later", PromptMode::follow_up));
  ASSERT_TRUE(prompt(session, "now", PromptMode::steer));
  auto kept = host_->queued(session->thread_id());
  ASSERT_EQ(kept.steering.size(), 1U);
  ASSERT_EQ(kept.follow_up.size(), 1U);
  EXPECT_EQ(kept.steering[0].text, "now");
  auto state = session->lock_state();
  // The host's copy must equal the queued message in every field, not just its text.
  EXPECT_EQ(kept.steering[0], std::get<QueuedMessage>(state->steering.at(0)));
  EXPECT_EQ(kept.follow_up[0], std::get<QueuedMessage>(state->follow_up.at(0)));
}

// The second list does not mention "computer", and that alone switches it off: a list replaces the
// old one and is not merged into it.
TEST_F(IntakeTest, AToolListReplacesTheEnabledTools) {
  auto session = load();
  ASSERT_TRUE(prompt(session, "a", PromptMode::prompt, {.tools = std::vector<std::string>{"computer"}}));
  EXPECT_TRUE(session->feature_enabled("computer"));
  ASSERT_TRUE(prompt(session, "b", PromptMode::prompt, {.tools = std::vector<std::string>{"ask_user"}}));
  EXPECT_TRUE(session->feature_enabled("ask_user"));
  EXPECT_FALSE(session->feature_enabled("computer"));
}

// The screens go in the background when a tool list lacks "computer" as a
// whole word; a prompt without a list leaves them.
TEST_F(IntakeTest, AToolListWithoutComputerClosesTheOpenScreens) {
  auto session = load();
  ASSERT_TRUE(prompt(session, "a", PromptMode::prompt, {.tools = std::vector<std::string>{"computer"}}));
  const auto tool = std::dynamic_pointer_cast<computer::ComputerTool>(session->find_tool("computer"));
  ASSERT_NE(tool, nullptr);
  // The session closes screens through this same shared object, so what the test puts in is what a
  // prompt may close.
  const auto& screens = tool->screens();
  struct Case {
    std::optional<std::vector<std::string>> tools;
    bool stays;
  };
  using Names = std::vector<std::string>;
  for (const auto& [tools, stays] : {Case{Names{"computer", "ask_user"}, true}, Case{std::nullopt, true},
                                     Case{Names{"computer_use"}, false}, Case{Names{}, false}}) {
    // A bare entry stands for an open screen; only its presence is checked.
    screens->open.emplace(computer::Where::desktop, computer::OpenScreen{});
    ASSERT_TRUE(prompt(session, "b", PromptMode::prompt, {.tools = tools}));
    // The closing runs as a detached task, so it has to be given time before the count is read.
    settle();
    EXPECT_EQ(screens->open.size(), stays ? 1U : 0U) << (tools ? fmt::format("{}", fmt::join(*tools, ",")) : "no list");
    screens->open.clear();
  }
}

// An idle thread logs the notice and starts a run. Stopping then leaves the session ready but
// closed, so the later call gets an error and does not wait.
TEST_F(IntakeTest, ResumeWakesTheThreadWithTheNotice) {
  auto session = load();
  ASSERT_TRUE(run(resume_thread(session, job_notice("child done"), false)));
  EXPECT_THAT(kinds(host_->settle(*session)), ElementsAre("entry:notice", "run_start"));
  session->stop_session(false);
  EXPECT_EQ(run(resume_thread(session, job_notice("late"), false)).error().message, "the thread was unloaded");
}

}  // namespace
}  // namespace velmoran::agent::session
