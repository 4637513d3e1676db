/*
 * Turns the events of a child loop into progress lines on its parent, and builds the text that
 * reports on a child. Emit derives the line, forwards the event and then calls publish, which
 * Started enters directly. publish drops a repeated line, stores a new one in the parent session
 * and announces it through the same inner emitter. Repeats are judged per relay, not per parent.
 */
#include "harness/subagent/relay.h"

#include "harness/core/message.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::subagent {

namespace {

// "<name> · <text>", the bare text without a name, nothing without a text.
std::string formatProgress(std::string_view name, std::string_view text) {
  name = kit::TrimSpace(name);
  text = kit::TrimSpace(text);
  if (text.empty()) return {};
  if (name.empty()) return std::string(text);
  std::string out(name);
  out += " · ";
  out += text;
  return out;
}

}  // namespace

ParentRelay::ParentRelay(std::shared_ptr<core::Emitter> inner, std::shared_ptr<SessionLookup> lookup,
                         std::string_view parent_id, std::string_view agent_name,
                         std::shared_ptr<const kit::WallClock> clock)
    : inner_(std::move(inner)),
      lookup_(std::move(lookup)),
      parent_id_(kit::TrimSpace(parent_id)),
      agent_name_(kit::TrimSpace(agent_name)),
      clock_(clock ? std::move(clock) : kit::RealClock()) {}

std::shared_ptr<ParentRelay> NewParentRelay(std::shared_ptr<core::Emitter> inner,
                                            std::shared_ptr<SessionLookup> lookup, std::string_view parent_id,
                                            std::string_view agent_name, std::shared_ptr<const kit::WallClock> clock) {
  return std::make_shared<ParentRelay>(std::move(inner), std::move(lookup), parent_id, agent_name, std::move(clock));
}

std::pair<std::string, bool> ProgressLine(std::string_view agent_name, const core::Event& ev) {
  if (ev.Type == core::kEventGenerating) return {formatProgress(agent_name, kProgressGenerating), true};
  auto [text, change] = core::LiveProgress(ev);
  if (text.empty()) return {"", false};
  std::string line = formatProgress(agent_name, text);
  if (line.empty()) return {"", false};
  return {std::move(line), true};
}

void ParentRelay::Emit(core::Event ev) {
  // The line has to be taken before the event is moved into the inner emitter.
  auto [line, present] = ProgressLine(agent_name_, ev);
  if (inner_) inner_->Emit(std::move(ev));
  if (present) publish(line);
}

void ParentRelay::Started() { publish(formatProgress(agent_name_, kProgressStarted)); }

void ParentRelay::publish(std::string_view raw) {
  std::string_view line = kit::TrimSpace(raw);
  // A blank parent id was trimmed to empty in the constructor and turns publishing off; Emit still
  // forwards the child's events.
  if (parent_id_.empty() || line.empty()) return;
  {
    kit::MutexLock lk(mu_);
    // Compares with the last line only: A, A, B, A publishes A, B, A. The line is recorded before
    // the parent is loaded, so a failed load is not tried again for a repeat.
    if (line == last_) return;
    last_ = std::string(line);
  }
  if (lookup_) {
    auto parent = lookup_->LoadSession(parent_id_);
    if (!parent) {
      kit::Log("load parent {} for subagent progress: {}", parent_id_, parent.error());
    } else {
      // Held for the assignment alone, and free again before the inner emitter runs.
      kit::ScopedLock lk(**parent);
      (*parent)->Progress = std::string(line);
    }
  }
  core::Event ev;
  ev.Type = core::kEventLoopPrepare;
  ev.InstanceID = parent_id_;
  ev.Text = std::string(line);
  ev.Time = clock_->Now();
  if (inner_) inner_->Emit(std::move(ev));
}

std::string FormatSummary(const core::Session& child, std::string_view text, std::string_view agent_id,
                          std::string_view agent_name) {
  std::string status, id, label;
  {
    // Copies the three fields under one lock so that they belong together; the text is then built
    // without it.
    kit::ScopedLock lk(child);
    status = child.Status();
    id = child.ID;
    label = child.Label;
  }
  std::string out = "status: " + status;
  out += "\nchild_id: " + id;
  if (!agent_id.empty()) {
    out += "\nagent_id: ";
    out += agent_id;
  }
  if (!agent_name.empty()) {
    out += "\nagent_name: ";
    out += agent_name;
  }
  if (!label.empty()) out += "\nlabel: " + label;
  out += "\n\n";
  if (text.empty()) {
    out += "(empty)";
  } else {
    out += text;
  }
  return out;
}

std::string LastAssistantText(const core::Session& s) {
  kit::ScopedLock lk(s);
  // The test comes before the decrement, so index 0 is reached and an empty list never enters the
  // loop, although size_t cannot go below zero.
  for (size_t i = s.Messages.size(); i-- > 0;) {
    const core::Message& m = s.Messages[i];
    if (m.Role == core::kMessageAssistant && !m.Content.empty()) return m.Content;
  }
  return {};
}

}  // namespace harness::subagent
