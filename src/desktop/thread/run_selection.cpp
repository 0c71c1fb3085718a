// Which run the side panel's step log shows: a run row the user picked, or
// the live run that still receives steps.

#include "desktop/thread/open_thread.hpp"

namespace velmoran::desktop::thread {

namespace {

// The running turn's items as steps: tool calls, and streamed text and
// thinking up to their last finished line; then the steers that wait.
std::vector<RunStep> live_steps(const ThreadPane& pane) {
  std::vector<RunStep> steps;
  for (const auto& block : pane.live.blocks) {
    const auto shown = complete_lines(block);
    // A block with no finished line to show is left out for now.
    if (!shown) continue;
    if (shown->kind == LiveBlock::Tool && shown->call) steps.emplace_back(*shown->call);
    if (shown->kind == LiveBlock::Text) steps.emplace_back(step::Text{shown->text, {}});
    if (shown->kind == LiveBlock::Thinking) steps.emplace_back(step::Thinking{shown->text});
  }
  for (auto& steer : queued_steers(pane)) steps.push_back(std::move(steer));
  return steps;
}

std::optional<std::string> name_of(const RunName& name) { return name ? std::optional<std::string>(*name) : std::nullopt; }

}  // namespace

// Steers in the host's queue come first, then those sent from this pane and still pending. Both
// carry a PendingMessage, so the step log can treat them alike.
std::vector<RunStep> queued_steers(const ThreadPane& pane) {
  std::vector<RunStep> steers;
  for (const auto& q : pane.live.queue) {
    if (q.steering) steers.emplace_back(step::Steer{q.text, {}, PendingMessage{q.text, q.id, PendingMessage::Steer}});
  }
  // The host's next queue event lists these, and the echoes go then.
  for (const auto& sent : pane.pending) {
    if (sent.kind == PendingMessage::Steer) steers.emplace_back(step::Steer{sent.text, {}, sent});
  }
  return steers;
}

// Returns nothing when the thread is neither running nor holding pending messages or live blocks.
// Otherwise the live items extend an open run at the end of the transcript, or form a run of their
// own that has no row yet.
std::optional<RunView> OpenThread::live_run(const ThreadPane& pane, const LiveRunInputs& in) {
  const ThreadPane* p = &pane;
  const auto* summary = in.summary;
  const bool running = summary && summary->running_since;
  if (!running && p->pending.empty() && p->live.blocks.empty()) return std::nullopt;
  const auto& rows = p->transcript.rows;
  std::vector<RunStep> items = live_steps(*p);
  if (!rows.empty()) {
    // The open run keeps its own row index, so a selection of that row in selected_run finds this
    // view with the live steps appended.
    if (const auto* run = std::get_if<row::Run>(&rows.back()); run && !run->ended_at) {
      RunView view{true, run->steps, name_of(run->model), name_of(run->effort), run->started_at, true, rows.size() - 1};
      view.steps.insert(view.steps.end(), items.begin(), items.end());
      return view;
    }
  }
  std::int64_t started = 0;
  // Cut to a whole thousand, 1234567 to 1234000, so that calls close together give the same start.
  const std::int64_t now = in.now / 1000 * 1000;
  std::optional<std::int64_t> from_rows;
  bool stopped = false;
  // Walks back from the newest row, past notices, to the first row of another kind. A user message
  // with a time gives the start; any other row ends the search without one. The return in the
  // notice branch leaves the lambda, not the loop.
  for (auto it = rows.rbegin(); it != rows.rend() && !stopped; ++it) {
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, row::Notice> || std::is_same_v<R, row::ChildNotice>) {
            return;  // passed over
          } else if constexpr (std::is_same_v<R, row::UserMessage>) {
            if (r.at > 0) from_rows = r.at;
            stopped = true;
          } else {
            stopped = true;
          }
        },
        *it);
  }
  // Pending messages take precedence over a time found in the rows.
  if (!p->pending.empty()) {
    started = now;
  } else if (from_rows) {
    started = *from_rows;
  } else if (running) {
    std::int64_t last_end = 0;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (const auto* run = std::get_if<row::Run>(&*it); run && run->ended_at) {
        last_end = *run->ended_at;
        break;
      }
    }
    // A run that has ended must not count towards this one: with running_since 5000 and the last
    // end at 8000, the start is 8000. With no ended run, last_end is 0 and running_since stands.
    // The summary is not null here, since running implies it.
    started = std::max(*summary->running_since, last_end);
  } else {
    started = now;
  }
  return RunView{true, std::move(items), in.model, in.effort, started, true, kLiveRun};
}

// The live run is tried first, since its view has steps that the row lacks and its index may be
// kLiveRun, which names no row. Any other index is read as a transcript row; one out of range, or
// not a run, gives nothing.
std::optional<RunView> OpenThread::selected_run(const ThreadPane& pane, const LiveRunInputs& in) {
  const ThreadPane* p = &pane;
  if (!p->expanded_run) return std::nullopt;
  if (auto live = live_run(pane, in); live && live->index == *p->expanded_run) return live;
  if (*p->expanded_run >= p->transcript.rows.size()) return std::nullopt;
  const auto* run = std::get_if<row::Run>(&p->transcript.rows[*p->expanded_run]);
  if (!run) return std::nullopt;
  return RunView{!run->ended_at.has_value(), run->steps, name_of(run->model), name_of(run->effort), run->started_at, false,
                 *p->expanded_run};
}

void OpenThread::select_run(ThreadPane& p, std::size_t index) {
  // Where the run shown so far was left is kept first.
  remember_view(p);
  p.expanded_run = index;
  // Stays empty for a run with no remembered position, and the log is then reset without one.
  std::optional<float> saved;
  if (const auto view = views_.find(p.thread_id); view != views_.end()) {
    if (const auto at = view->second.step_log_at.find(index); at != view->second.step_log_at.end()) saved = at->second;
  }
  p.step_log.reset(saved);
}

}  // namespace velmoran::desktop::thread
