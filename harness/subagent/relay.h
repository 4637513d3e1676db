// The bridge between a running sub-agent and its parent instance. The
// ParentRelay is the emitter of every child loop: it passes each event on
// unchanged, and turns the progress-bearing ones into one short line in the
// parent's progress, announced as a "loop.prepare" event of the parent.
// FormatSummary and LastAssistantText give the text a RunAgent call hands
// back. Emit may be called from many threads at once (a child's tool calls
// run in parallel).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "harness/core/event.h"
#include "harness/core/session.h"
#include "harness/port/runs.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::subagent {

inline constexpr char kProgressGenerating[] = "生成中";
inline constexpr char kProgressStarted[] = "已启动";

// Finds an instance by id (the instance manager's host).
using SessionLookup = port::SessionLookup;

class ParentRelay : public core::Emitter {
 public:
  ParentRelay(std::shared_ptr<core::Emitter> inner, std::shared_ptr<SessionLookup> lookup, std::string_view parent_id,
              std::string_view agent_name, std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  void Emit(core::Event ev) override;
  // Announces that the child has started.
  void Started();

 private:
  void publish(std::string_view line);

  const std::shared_ptr<core::Emitter> inner_;
  const std::shared_ptr<SessionLookup> lookup_;
  const std::string parent_id_;
  const std::string agent_name_;
  const std::shared_ptr<const kit::WallClock> clock_;  // stamps the progress lines
  kit::Mutex mu_;  // guards last_ only; never held while loading or emitting
  std::string last_ GUARDED_BY(mu_);  // the last line published
};

std::shared_ptr<ParentRelay> NewParentRelay(std::shared_ptr<core::Emitter> inner,
                                            std::shared_ptr<SessionLookup> lookup, std::string_view parent_id,
                                            std::string_view agent_name,
                                            std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

// The parent's progress line an event of the child yields, if any: the agent
// name, " · " and the text ("生成中" for "generating", else the event's live
// progress). Events that end a run yield none.
std::pair<std::string, bool> ProgressLine(std::string_view agent_name, const core::Event& ev);

// "status: …\nchild_id: …" then the optional agent_id, agent_name and label
// lines, a blank line, and the text ("(empty)" when it is empty). Takes the
// child's lock.
std::string FormatSummary(const core::Session& child, std::string_view text, std::string_view agent_id,
                          std::string_view agent_name);

// The content of the last visible assistant message with text; empty when
// there is none. Takes the session's lock.
std::string LastAssistantText(const core::Session& s);

}  // namespace harness::subagent
