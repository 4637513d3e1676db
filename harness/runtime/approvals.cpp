// Approvals, answers and step-limit grants of waiting instances.
#include <chrono>

#include "harness/runtime/runtime.h"
#include "harness/tool/runner.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/mutex.h"

namespace harness::runtime {

namespace {

inline constexpr char kRejected[] = "user rejected this tool call";
inline constexpr char kSkipped[] = "user skipped this tool call";
// Stands in when a failed tool gave no text, so that the recorded error is never blank.
inline constexpr char kEmptyError[] = "approved tool returned an error without output";

core::ToolCall callOf(const core::Pause& p) {
  core::ToolCall c;
  c.CallID = p.CallID;
  c.Name = p.Name;
  c.Arguments = p.Arguments;
  return c;
}

}  // namespace

// Gives {"skipped":true} for a skip, whatever the answers hold, and otherwise one string member
// for each answer. Null answers without a skip give {}.
kit::Result<std::string> marshalAnswerPayload(const std::map<std::string, std::string>* answers, bool skip) {
  try {
    nlohmann::json j = nlohmann::json::object();
    if (skip) {
      j["skipped"] = true;
    } else if (answers) {
      for (const auto& [k, v] : *answers) j[k] = v;
    }
    // dump throws on text that is not valid UTF-8; the handler turns that into a failed result.
    return j.dump();
  } catch (const std::exception& e) {
    kit::Log("marshal answers: {}", e.what());
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "marshal answers"));
  }
}

// Finds the pause under the session lock, stores a permanent grant without the lock, then locks
// again to take the pause out. The tool runs unlocked, and its result goes through RecordDecision
// to resume, which decides whether the run goes on.
kit::Status Runtime::Approve(std::string_view id, std::string_view call_id, bool approved, bool permanent,
                             bool skip) {
  if (call_id.empty()) return kit::Failf("call_id is required");
  if (skip && (approved || permanent)) return kit::Failf("skip cannot be combined with approved or permanent");
  if (!skip && permanent && !approved) return kit::Failf("permanent approval requires approved=true");
  auto sr = session(id);
  if (!sr) return kit::Fail(sr.error());
  auto s = *sr;
  core::Pause pause;
  {
    kit::ScopedLock lock(*s);
    if (s->Status() != core::kStatusWaitingApproval) return kit::Failf("instance {} is not waiting_approval", s->ID);
    bool found = false;
    for (const auto& p : s->Pending) {
      if (p.CallID == call_id) {
        // Copied, because the pause is needed after the lock is released and its entry removed.
        pause = p;
        found = true;
        break;
      }
    }
    if (!found) return kit::Failf("pending call_id {} not found", call_id);
    if (pause.Kind != core::kPauseApproval) {
      return kit::Failf("pending call_id {} is {}, not approval", call_id, pause.Kind);
    }
  }
  // Granted while the pause is still pending, so a failed grant leaves it in place and the
  // approval can be tried again.
  if (permanent) {
    if (auto st = granter_->GrantAuto(kit::Context::Background(), pause.Name); !st) return st;
  }
  std::string workspace;
  int64_t depth = 0;
  uint64_t set = 0;
  {
    kit::ScopedLock lock(*s);
    // Checked again because the lock was released in between: a cancel or another decision may
    // have come first. Of two approvals of the same call, only the one that removes the pause runs
    // the tool.
    if (s->Status() != core::kStatusWaitingApproval) return kit::Failf("instance {} is not waiting_approval", s->ID);
    bool removed = false;
    std::vector<core::Pause> kept;
    for (const auto& p : s->Pending) {
      if (!removed && p.CallID == call_id) {
        removed = true;
        continue;
      }
      kept.push_back(p);
    }
    if (!removed) return kit::Failf("pending call_id {} not found", call_id);
    s->Pending = core::List<core::Pause>(std::move(kept));
    workspace = s->Workspace;
    depth = s->Depth;
    // Counted before the session lock is released. Otherwise another decision could find nothing
    // pending and nothing executing, and resume the run without this output.
    set = beginDecision(s->ID);
  }
  auto call = callOf(pause);
  auto begun = std::chrono::steady_clock::now();
  core::ToolResult result;
  // A skip is recorded as an ordinary output, while a rejection below counts as an error.
  if (skip) {
    result.Output = kSkipped;
  } else if (approved) {
    core::Event ev;
    ev.Type = core::kEventToolPending;
    ev.InstanceID = s->ID;
    ev.Time = clock_->Now();
    ev.ToolCall = call;
    emit(std::move(ev));
    core::ExecEnv env;
    env.InstanceID = s->ID;
    env.Workspace = workspace;
    env.Depth = depth;
    auto ctx = core::WithEnv(kit::Context::Background(), env);
    // Errors and exceptions become an error result, so control still reaches resume, which takes
    // back the count made by beginDecision.
    try {
      auto res = tool::Runner(registry_).ExecuteApproved(ctx, call);
      if (res) {
        result = *res;
      } else {
        result.Output = res.error().message();
        result.IsError = true;
      }
    } catch (const std::exception& e) {
      result.Output = e.what();
      result.IsError = true;
    }
    if (result.IsError && result.Output.empty()) result.Output = kEmptyError;
  } else {
    result.Output = kRejected;
    result.IsError = true;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
  auto out = loop_->RecordDecision(s, call, result, ms);
  return resume(s, out, set);
}

// Decisions that overlap share one entry and its set number; the first one creates it. Numbers are
// not reused, so a decision whose entry was dropped cannot be mistaken for part of a later set.
// Callers hold the session lock, which is taken before decide_mu_ here as in resume.
uint64_t Runtime::beginDecision(const std::string& id) {
  kit::MutexLock d(decide_mu_);
  auto [it, fresh] = deciding_.try_emplace(id);
  if (fresh) it->second.set = ++next_set_;
  ++it->second.n;
  return it->second.set;
}

// With two pauses approved at once, n is 2. The first to finish stores its output and leaves n at
// 1, so it only persists; the second brings n to 0 with nothing pending and starts the run with
// both outputs.
kit::Status Runtime::resume(const std::shared_ptr<core::Session>& s, const core::FunctionOutput& out,
                            uint64_t set) {
  std::vector<core::FunctionOutput> outputs;
  bool last = false;
  {
    kit::ScopedLock lock(*s);
    kit::MutexLock d(decide_mu_);
    auto it = deciding_.find(s->ID);
    // Without its set the instance was cancelled while this decision ran:
    // the turn is gone, and the output (recorded as a message) feeds nothing.
    if (it != deciding_.end() && it->second.set == set) {
      s->PartialOutputs.push_back(out);
      int& n = it->second.n;
      if (n > 0) --n;
      // Only the decision that leaves nothing pending and nothing executing
      // resumes the run, so a set of pauses resumes exactly once.
      last = s->Pending.empty() && n == 0;
      // The entry goes even if pauses remain. Their outputs wait in PartialOutputs, so a later
      // decision under a new set number still finds them.
      if (n == 0) deciding_.erase(it);
      if (last) {
        outputs.assign(s->PartialOutputs.begin(), s->PartialOutputs.end());
        s->PartialOutputs.SetNil();
      }
      // An instance cancelled meanwhile is not resumed; one that resumes
      // is running from here on, so that a cancel before its run begins
      // is seen by start.
      if (last) last = s->Resume(clock_->Now());
    }
  }
  if (!last) return persist(s);
  Start st;
  st.ToolOutputs = std::move(outputs);
  start(s, std::move(st), true);
  return {};
}

// Takes no call id: the first question, confirm or step-limit pause is the one answered, and
// approval pauses are passed over.
kit::Status Runtime::Answer(std::string_view id, const std::map<std::string, std::string>* answers, bool skip) {
  if (!skip && (!answers || answers->empty())) return kit::Failf("answers are required");
  auto sr = session(id);
  if (!sr) return kit::Fail(sr.error());
  auto s = *sr;
  kit::ScopedLock lock(*s);
  if (s->Status() != core::kStatusWaitingApproval) return kit::Failf("instance {} is not waiting_approval", s->ID);
  std::optional<core::Pause> taken;
  std::vector<core::Pause> kept;
  for (const auto& p : s->Pending) {
    if (!taken && (p.Kind == core::kPauseQuestion || p.Kind == core::kPauseConfirm || p.Kind == core::kPauseStepLimit)) {
      taken = p;
      continue;
    }
    kept.push_back(p);
  }
  if (!taken) return kit::Failf("instance {} has no pending question", s->ID);
  if (taken->Kind == core::kPauseStepLimit) return answerStepLimit(id, s, lock, *taken, std::move(kept), answers, skip);
  // Built before the pause is removed, so a failure here leaves the question pending.
  auto payload = marshalAnswerPayload(answers, skip);
  if (!payload) return kit::Fail(payload.error());
  s->Pending = core::List<core::Pause>(std::move(kept));
  uint64_t set = beginDecision(s->ID);
  // Released first because resume locks the session itself.
  lock.Unlock();
  core::ToolResult result;
  result.Output = *payload;
  auto out = loop_->RecordDecision(s, callOf(*taken), result, 0);
  return resume(s, out, set);
}

// Entered with the session lock held by Answer, and releases it on each path before persisting,
// emitting or starting.
kit::Status Runtime::answerStepLimit(std::string_view, const std::shared_ptr<core::Session>& s,
                                     kit::ScopedLock<core::Session>& lock, const core::Pause& pause,
                                     std::vector<core::Pause> kept,
                                     const std::map<std::string, std::string>* answers, bool skip) {
  if (pause.CallID.empty()) {
    lock.Unlock();
    return kit::Failf("step limit pause call id is required");
  }
  bool confirmed = false;
  if (!skip && answers) {
    auto it = answers->find("confirmed");
    // Only the exact text "true" confirms; a missing key, another value or a skip declines.
    confirmed = it != answers->end() && it->second == "true";
  }
  s->Pending = core::List<core::Pause>(std::move(kept));
  bool none_left = s->Pending.empty();
  {
    kit::MutexLock d(decide_mu_);
    auto it = deciding_.find(s->ID);
    // An approved tool that is still executing also holds the run back; its own resume then
    // continues it.
    if (it != deciding_.end() && it->second.n > 0) none_left = false;
  }
  // Copied in any case but used only when nothing is left; otherwise the originals stay for the
  // decision that comes last.
  std::vector<core::FunctionOutput> outputs(s->PartialOutputs.begin(), s->PartialOutputs.end());
  if (none_left) s->PartialOutputs.SetNil();
  if (confirmed) {
    s->ExtraSteps += kStepLimitGrant;
    // Still waiting: the lock has been held since Answer checked it.
    if (none_left) s->Resume(clock_->Now());
    lock.Unlock();
    if (auto st = persist(s); !st) return st;
    // The extra steps are already saved, and the last remaining decision starts the run.
    if (!none_left) return {};
    Start st;
    st.ToolOutputs = std::move(outputs);
    start(s, std::move(st), true);
    return {};
  }
  std::optional<core::Event> done;
  // When other pauses remain, declining only removes this one and the instance keeps waiting.
  if (none_left) {
    done = s->Complete(clock_->Now());
    // The declined turn is dropped, so the next message starts a fresh
    // response chain.
    s->PreviousResponseID.clear();
  }
  lock.Unlock();
  if (done) emit(std::move(*done));
  return persist(s);
}

}  // namespace harness::runtime
