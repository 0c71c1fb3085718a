/*
 * Turns a user's prompt into a log entry and a run, or into a queued message when a run is already
 * open. take_prompt waits until the session is ready, checks the model, saves the images as files
 * and blobs, and only then takes the state lock to decide between log and queue. That order keeps
 * slow work outside the lock, so the closed check is made once before the work and again under the
 * lock. The answer goes out after the host has reported on storing.
 */
#include "agent/session/intake.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/async.hpp"
#include "base/fs.hpp"
#include "agent/session/ids.hpp"
#include "agent/tools/images.hpp"

namespace velmoran::agent::session {

namespace asio = boost::asio;

namespace {

// Shared by the paths that find the session closed, so callers get the same text whichever step
// noticed it.
constexpr std::string_view kUnloaded = "the thread was unloaded";

// Keeps `intakes` raised for as long as one intake works on the session.
class IntakeToken {
 public:
  // The count is raised before the first wait of an intake and lowered on whichever return ends
  // it; session_busy reports busy while it is not zero.
  explicit IntakeToken(Session& session) : session_(session) {
    session_.intakes().modify([](std::uint64_t& n) { ++n; });
  }
  ~IntakeToken() {
    session_.intakes().modify([](std::uint64_t& n) { --n; });
  }
  IntakeToken(const IntakeToken&) = delete;
  IntakeToken& operator=(const IntakeToken&) = delete;

 private:
  Session& session_;
};

// An empty name fails too, which is how a failed keep_blob is caught. Without dots and slashes a
// name cannot leave its folder.
bool plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The angle brackets keep a path with spaces or parentheses in one piece, as Markdown link targets
// need: "/a b/x.png" becomes "</a b/x.png>".
std::string path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (text.find_first_of(" ()") != std::string::npos) return "<" + text + ">";
  return text;
}

struct Attached {
  std::vector<protocol::Block> images;
  std::vector<std::string> references;
  std::vector<std::string> notes;
};

// Handles the images one by one in order, so references, notes and blocks keep the order sent. A
// bad image costs only itself: it leaves a note or a warning, and the loop goes on.
asio::awaitable<Attached> attach_images(Session& session, const std::string& text,
                                        const std::vector<protocol::ImageAttachment>& images) {
  const AgentShared& agent = session.agent();
  std::vector<std::uint32_t> numbers = placeholder_numbers(text);
  const std::filesystem::path folder = agent.data_dir / "attachments";
  Attached out;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    std::optional<std::string> bytes = text::base64_decode(image.data);
    if (!bytes) {
      out.notes.emplace_back("[Image omitted: it did not arrive whole.]");
      continue;
    }
    tools::InlineOutcome converted = co_await tools::inline_image_on(agent.blocking, *bytes, image.mime_type);
    if (!converted) {
      out.notes.push_back(std::move(converted.error().message));
      continue;
    }
    // The converted data becomes the blob the model sees, while the file written below keeps the
    // bytes as they arrived. The blob goes first because its id names the file.
    std::string blob = co_await async::run_blocking(
        agent.blocking, [&] { return agent.host->keep_blob(converted->mime, converted->data); });
    // The host names the file: its blob id, checked, and our extension.
    std::optional<std::string> failure;
    std::filesystem::path file;
    if (!plain_name(blob)) {
      failure = "the image could not be stored";
    } else {
      file = folder / fmt::format("{}.{}", blob, attachment_extension(image.mime_type));
      if (file.parent_path() != folder) {
        failure = "the image could not be stored";
      } else {
        // The same picture sent again replaces its file: never half written.
        auto written = co_await async::run_blocking(agent.blocking,
                                                    [&] { return fs::write_file_atomically(file, *bytes); });
        if (!written) failure = written.error().full();
      }
    }
    if (failure) {
      session.emit_warning(fmt::format("saving an attached image failed: {}", *failure));
    } else {
      // The client's own number wins, then the placeholder at the same index, then the position.
      // For the text "[image-7] [image-3]" the numbers are {3, 7}, so a first image without a
      // number gets 3, a second 7 and a third 3, its position.
      std::uint32_t number = image.n                ? *image.n
                             : i < numbers.size()   ? numbers[i]
                                                    : static_cast<std::uint32_t>(i + 1);
      out.references.push_back(fmt::format("[image-{}]: {}", number, path_text(file)));
    }
    for (auto& note : converted->notes) out.notes.push_back(std::move(note));
    // A blob that was never stored would break every later model request.
    if (!blob.empty()) out.images.emplace_back(protocol::Block::Image{converted->mime, blob});
  }
  co_return out;
}

// Skipping empty parts means a prompt without typed text or notes gains no stray blank lines.
std::string join(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += with;
    out += part;
  }
  return out;
}

}  // namespace

// Only what follows the last slash counts, and upper case is refused rather than lowered:
// "image/PNG" gives "bin". The two types named first would give "svg+xml" and "jpeg" otherwise.
std::string attachment_extension(std::string_view mime_type) {
  if (mime_type == "image/svg+xml") return "svg";
  if (mime_type == "image/jpeg") return "jpg";
  auto slash = mime_type.rfind('/');
  if (slash == std::string_view::npos) return "bin";
  std::string_view sub = mime_type.substr(slash + 1);
  // The subtype names a file: plain characters only, and short, though long
  // enough for the longest type the desktop labels ("x-portable-anymap").
  constexpr std::size_t kLongestExtension = 32;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool plain = !sub.empty() && sub.size() <= kLongestExtension && lower_digit(sub[0]) &&
               std::all_of(sub.begin(), sub.end(),
                           [&](char c) { return lower_digit(c) || c == '+' || c == '.' || c == '-'; }) &&
               sub.find("..") == std::string_view::npos;
  return plain ? std::string(sub) : "bin";
}

std::vector<std::uint32_t> placeholder_numbers(std::string_view text) {
  constexpr std::string_view kOpen = "[image-";
  std::vector<std::uint32_t> out;
  // The search resumes one character on, not after the bracket, so "[image-[image-2]" still yields
  // 2 from the inner placeholder.
  for (auto at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    auto start = at + kOpen.size();
    auto close = text.find(']', start);
    if (close == std::string_view::npos) continue;
    std::string_view digits = text.substr(start, close - start);
    // from_chars takes no plus sign, so one is dropped here; a second one fails the digit check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number above 4294967295 does not fit and is left out instead of wrapping round.
    if (ec == std::errc() && end == digits.data() + digits.size()) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// stop_session also sets ready, to free those who wait here, so ready alone does not mean live and
// closed is read after it.
asio::awaitable<Result<void>> live_session(Session& session) {
  co_await session.ready().wait_until([](bool ready) { return ready; });
  if (session.closed()) co_return fail(std::string(kUnloaded));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> take_prompt(std::shared_ptr<Session> session, protocol::request::Prompt args,
                                          protocol::PromptMode mode, std::optional<std::string> edit) {
  // Raised before the wait, so the session counts as busy from the start of the intake to its end.
  IntakeToken token(*session);
  if (auto live = co_await live_session(*session); !live) co_return live;
  session->touch();
  std::optional<std::string> model = args.model;
  if (!model) model = session->lock_state()->model;
  if (!model) co_return fail("no model picked");
  // An unknown model is refused before anything of the session has changed.
  if (auto found = co_await session->agent().provider->find_model(*model); !found) {
    co_return fail(std::move(found.error().message));
  }

  std::vector<protocol::Block> content;
  if (args.images.empty()) {
    content.emplace_back(protocol::Block::Text{args.text, {}});
  } else {
    Attached attached = co_await attach_images(*session, args.text, args.images);
    std::string text = join({args.text, join(attached.references, "\n"), join(attached.notes, "\n")}, "\n\n");
    content.emplace_back(protocol::Block::Text{std::move(text), {}});
    for (auto& block : attached.images) content.push_back(std::move(block));
  }

  // No wait while the lock is held: what it decides is sent, then asked after.
  std::optional<async::Oneshot<Result<void>>> stored;
  {
    auto state = session->lock_state();
    // The session may have been stopped during the waits above. stop_session sets closed under
    // this same lock, so the result holds until the block ends.
    if (session->closed()) co_return fail(std::string(kUnloaded));
    if (edit && state->run) co_return fail("the thread is running; stop it first");
    state->model = model;
    if (args.effort) state->effort = args.effort;
    if (args.tools) {
      state->enabled = *args.tools;
      if (std::ranges::find(state->enabled, "computer") == state->enabled.end()) session->close_screens_later();
    }
    if (state->run) {
      // The queued message keeps the typed text and the images as sent next to the built content,
      // so take_queued can hand the original back.
      bool steer = mode == protocol::PromptMode::steer;
      (steer ? state->steering : state->follow_up)
          .emplace_back(QueuedMessage{new_id(16), args.text, args.images, std::move(content)});
      session->queue_changed(state);
      if (steer) session->notify_waiters(std::string(kMessageCameIn));
    } else {
      if (edit) {
        auto& context = state->context;
        auto it = std::find_if(context.begin(), context.end(), [&](const protocol::Entry& entry) {
          return entry.id == *edit && std::holds_alternative<protocol::Body::User>(entry.body);
        });
        if (it == context.end()) co_return fail(fmt::format("not a user message: {}", *edit));
        // The edited message goes together with all that followed it; the new entry then takes the
        // one before it as its parent.
        context.erase(it, context.end());
      }
      session->push_entry(state, protocol::Body::User{std::move(content)});
      session->start_run(state);
    }
    stored = session->check_stored(state);
  }
  // The prompt is taken once it is stored: a stop right after the answer
  // loses nothing.
  auto answer = co_await stored->wait();
  if (!answer) co_return fail(std::string(kUnloaded));
  co_return std::move(*answer);
}

asio::awaitable<Result<void>> resume_thread(std::shared_ptr<Session> session, protocol::Notice notice,
                                            bool when_idle) {
  if (auto live = co_await live_session(*session); !live) co_return live;
  // The lock lasts only for this condition; wake_run takes it again itself.
  if (!session->lock_state()->model) co_return fail("the thread has no model yet");
  if (!session->wake_run(std::move(notice), when_idle)) co_return fail(std::string(kUnloaded));
  co_return Result<void>{};
}

}  // namespace velmoran::agent::session
