/*
 * Drives one run of an instance, from marking it running to its completion, pause, failure or
 * cancellation. Run checks the session and hands over to Steps, which prepares once and then
 * repeats a cycle: count the step, build the request, call the model, record the answer, run its
 * calls. RunState carries the outputs of one step into the next request, and a phase that returns
 * a value ends the run with it. The session is shared with whoever cancels or reads it, so each
 * access is a short copy or update under its lock, and events go out after the lock is released. A
 * cancel fires the context before it marks the session, which is why status changes check the
 * context under the lock.
 */
#include "harness/loop/loop.h"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "harness/chatfile/vision.h"
#include "harness/loop/impl.h"
#include "harness/preview/preview.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/peerbounds.h"
#include "kit/text.h"
#include "kit/thread_annotations.h"
#include "kit/timefmt.h"

namespace harness::loop {
namespace {

// These label a pause raised by the loop itself, where there is no tool whose name could be shown.
constexpr char kStepLimitName[] = "工具调用次数";
constexpr char kStepLimitTitle[] = "增加工具调用次数";

// Each heading brings its own leading blank line, so sections can be appended one after another
// and a skipped section leaves no gap.
constexpr char kSystemInfoHeading[] = "\n\n# System Info\n";
constexpr char kOnboardingHeading[] = "\n\n# Onboarding\n";
constexpr char kRulesHeading[] = "\n\n# Rules\n";
constexpr char kExperiencesHeading[] = "\n\n# Experiences\n";
constexpr char kSkillsHeading[] = "\n\n# Skills\n";
constexpr char kAgentsHeading[] = "\n\n# Agents\n";
constexpr char kUIOpening[] = "\n\n# Current UI\n用户正在通过快捷助理对话。";
constexpr char kUIPage[] = "\n页面：";
constexpr char kUIRoute[] = "\n路由：";
constexpr char kUIClosing[] = "\n结合该页面理解用户意图；需要该页细节时用工具查询，不要编造未给出的内容。";

// Replaces the rules, experiences, skills and agents for an onboarding session. The two tools it
// names must be ones the session can use, so a change here has to agree with ToolsForSession.
constexpr char kOnboardingText[] =
    "你正在做一次简短的入门了解。目标是弄清对方是谁、正在做什么、关心什么、当前重点是什么（这些是信息，不是行为习惯或回复风格）。\n"
    "用中文。先用一两句打招呼，说明想先认识对方；不要提「画像」「profile」这类词。\n"
    "全程只问 2 个问题，每次只用 AskQuestion 问 1 个：第一问了解身份或正在做的事，第二问了解关注点或当前重点。\n"
    "每个问题给出 3 到 5 个短选项即可，不要让用户添加选项；对方也可以在选项下方的输入框里自己描述。\n"
    "第二问得到回答后立刻调用 SaveUserProfile 写入，再简短告别并结束。不要问第三问。\n"
    "不要读文件、不要用其它工具、不要写入经验库。";

// The summary is stored as a message with the user role, so the opening line tells the model that
// it is condensed context and not something the user just said.
constexpr char kSummaryOpening[] = "# 对话摘要\n以下为压缩后的先前上下文，不是用户的新消息。\n\n";
constexpr char kSummaryClosing[] = "\n\n请基于该摘要与后续原文继续。";
constexpr char kTranscriptUnknownRole[] = "unknown";
constexpr char kTranscriptImage[] = "\n[图片]";
constexpr char kTranscriptTruncated[] = "\n…(truncated)";

// The emitter the completer streams one step's events into: every event
// carries the instance's id, whatever the provider put there. It keeps the
// text and the reasoning streamed so far, which an answer stopped at a
// peer bound leaves behind (the provider's budget bounds them).
class Scoped : public core::Emitter {
 public:
  // Keeps references to the emitter and the clock, so it must not outlive them. Complete builds
  // one on its stack for each model call, and the completer may use it only until that call
  // returns.
  Scoped(core::Emitter& inner, std::string id, const kit::WallClock& clock)
      : inner_(inner), id_(std::move(id)), clock_(clock) {}
  void Emit(core::Event ev) override {
    ev.InstanceID = id_;
    if (ev.Time.IsZero()) ev.Time = clock_.Now();
    // Text and reasoning are collected separately as the deltas pass by. The lock covers only the
    // append and is released before the event is forwarded, so a slow or re-entrant emitter cannot
    // block on it.
    if (ev.Type == core::kEventMessageDelta) {
      kit::MutexLock lk(mu_);
      kit::AppendBounded(text_, ev.Text, kit::kModelAnswerBytes);
    } else if (ev.Type == core::kEventThinkingDelta) {
      kit::MutexLock lk(mu_);
      kit::AppendBounded(reasoning_, ev.Text, kit::kModelAnswerBytes);
    }
    inner_.Emit(std::move(ev));
  }

  // The answer streamed so far, taken out.
  core::CompleteResult TakeStreamed() {
    // Moves the collected strings out, so it is meant to be called once, after the provider has
    // stopped. Tool calls are not collected, so the result holds text and reasoning only.
    kit::MutexLock lk(mu_);
    core::CompleteResult r;
    r.Text = std::move(text_);
    r.ReasoningContent = std::move(reasoning_);
    return r;
  }

 private:
  core::Emitter& inner_;
  const std::string id_;
  const kit::WallClock& clock_;
  kit::Mutex mu_;  // a provider may emit from more than one thread
  std::string text_ GUARDED_BY(mu_);
  std::string reasoning_ GUARDED_BY(mu_);
};

// Having no outputs gives a default-constructed list instead of one built from an empty vector,
// because the list type has separate nil and empty forms.
core::List<core::FunctionOutput> OutputList(const std::vector<core::FunctionOutput>& outputs) {
  if (outputs.empty()) return {};
  return core::List<core::FunctionOutput>(outputs);
}

}  // namespace

// ---- construction

Loop::Loop(std::shared_ptr<core::Completer> completer, std::shared_ptr<Runner> runner,
           std::shared_ptr<core::Emitter> emitter, std::shared_ptr<SkillPrompt> skills,
           std::shared_ptr<ExperiencePrompt> experiences, std::shared_ptr<RulePrompt> rules,
           std::shared_ptr<AgentPrompt> agents, std::shared_ptr<SystemInfoPrompt> system_info,
           std::shared_ptr<ModelResolver> models, std::shared_ptr<const kit::WallClock> clock)
    : completer_(std::move(completer)),
      runner_(std::move(runner)),
      emitter_(std::move(emitter)),
      skills_(std::move(skills)),
      experiences_(std::move(experiences)),
      rules_(std::move(rules)),
      agents_(std::move(agents)),
      system_info_(std::move(system_info)),
      models_(std::move(models)),
      clock_(clock ? std::move(clock) : kit::RealClock()) {}

// Checks the collaborators in parameter order and reports the first one missing. The clock may be
// null, in which case the constructor uses the real one. Preview and compactor are not parameters
// because the loop runs without them.
kit::Result<std::shared_ptr<Loop>> New(std::shared_ptr<core::Completer> completer, std::shared_ptr<Runner> runner,
                                       std::shared_ptr<core::Emitter> emitter, std::shared_ptr<SkillPrompt> skills,
                                       std::shared_ptr<ExperiencePrompt> experiences,
                                       std::shared_ptr<RulePrompt> rules, std::shared_ptr<AgentPrompt> agents,
                                       std::shared_ptr<SystemInfoPrompt> system_info,
                                       std::shared_ptr<ModelResolver> models,
                                       std::shared_ptr<const kit::WallClock> clock) {
  if (!completer) return kit::Fail("completer is required");
  if (!runner) return kit::Fail("tool runner is required");
  if (!emitter) return kit::Fail("emitter is required");
  if (!skills) return kit::Fail("skill prompt is required");
  if (!experiences) return kit::Fail("experience prompt is required");
  if (!rules) return kit::Fail("rule prompt is required");
  if (!agents) return kit::Fail("agent prompt is required");
  if (!system_info) return kit::Fail("system info prompt is required");
  if (!models) return kit::Fail("model resolver is required");
  return std::make_shared<Loop>(std::move(completer), std::move(runner), std::move(emitter), std::move(skills),
                                std::move(experiences), std::move(rules), std::move(agents), std::move(system_info),
                                std::move(models), std::move(clock));
}

// Takes no lock, so it belongs to the setup before the first run. The same holds for SetCompactor.
void Loop::SetPreview(std::shared_ptr<const preview::Store> preview) { preview_ = std::move(preview); }
// Without a compactor CompactIfNeeded reports that nothing was done, and a request refused for its
// length then fails the run.
void Loop::SetCompactor(std::shared_ptr<Compactor> compactor) { compactor_ = std::move(compactor); }

// ---- small steps

void Loop::Impl::Emit(Loop& l, core::Event ev) {
  if (ev.Time.IsZero()) ev.Time = l.clock_->Now();
  l.emitter_->Emit(std::move(ev));
}

// Stores the label before sending it, so a reader who reacts to the event finds the same text in
// the session. It takes the session's lock, so a caller must not hold it.
void Loop::Impl::Phase(Loop& l, const SessionPtr& s, const std::string& id, const char* label) {
  {
    kit::ScopedLock lk(*s);
    s->Progress = label;
  }
  core::Event ev;
  ev.Type = core::kEventLoopPrepare;
  ev.InstanceID = id;
  ev.Text = label;
  Emit(l, std::move(ev));
}

kit::Status Loop::Impl::Fail(Loop& l, const SessionPtr& s, const std::string& id, kit::Error err) {
  kit::Log("loop fail {}: {}", id, err);
  std::optional<core::Event> ev;
  {
    // Refused when the run no longer owns the status: a cancel that came
    // first keeps the instance cancelled.
    kit::ScopedLock lk(*s);
    // The session decides whether the failure may take effect and returns the event only if it
    // did. The error is returned to the caller in both cases.
    ev = s->Fail(err.message());
  }
  if (ev) Emit(l, std::move(*ev));
  return kit::Fail(std::move(err));
}

// Neither sets a status nor sends an event, since both belong to whoever cancelled. It locks the
// session, so callers have to leave their own locked block first.
kit::Status Loop::Impl::Cancelled(Loop& l, const SessionPtr& s, const std::string& id, kit::Error cause) {
  kit::Log("loop cancelled {}: {}", id, cause);
  // The last answer may hold calls that never got their outputs; a response
  // chained to it would be refused, so the next request starts afresh and
  // resends the conversation.
  {
    kit::ScopedLock lk(*s);
    s->PreviousResponseID.clear();
  }
  return kit::Fail(std::move(cause));
}

kit::Status Loop::Impl::FailOrCancel(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                                     kit::Error err) {
  // The context's error replaces the collaborator's. A model call that breaks off because the user
  // cancelled would otherwise show up as a failure with a network message.
  if (auto cause = ctx.Err()) return Cancelled(l, s, id, *cause);
  return Fail(l, s, id, std::move(err));
}

kit::Status Loop::Impl::Pause(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                              const std::vector<core::Pause>& pauses,
                              const std::vector<core::FunctionOutput>& outputs, bool replace) {
  core::List<core::Pause> pending;
  for (const auto& p : pauses) pending.push_back(p);
  // This event is not sent. It exists so that LiveProgress can derive the progress text from the
  // first pause, such as "等待批准 · Guarded" for a tool of that name, and so the stored text matches
  // what a live view would derive.
  core::Event first;
  first.Type = core::kEventToolApprovalRequired;
  if (!pauses.empty()) first.Pause = pauses.front();
  decltype(ctx.Err()) cause;
  std::optional<core::Event> waiting;
  {
    // A cancel fires the context before it takes this lock to mark the
    // instance, so checking here under the lock cannot miss it.
    kit::ScopedLock lk(*s);
    cause = ctx.Err();
    if (!cause) waiting = s->PauseForUser(core::LiveProgress(first).first);
    // Outputs and pending pauses are stored only when the status change was accepted, in the same
    // locked block, so no reader sees a waiting instance without its pauses.
    if (waiting) {
      // With one output already kept and one new, appending leaves two and replacing leaves one.
      // The step limit replaces, because it passes the full set that the next request would have
      // sent. Pauses from calls append.
      if (replace) {
        s->PartialOutputs = OutputList(outputs);
      } else {
        for (const auto& o : outputs) s->PartialOutputs.push_back(o);
      }
      s->Pending = std::move(pending);
    }
  }
  if (cause) return Cancelled(l, s, id, *cause);
  // Refused: the status was taken from the run (a canceller that marks the
  // instance before it fires the context), which makes this a cancellation.
  if (!waiting) return Cancelled(l, s, id, kit::ErrCanceled);
  // The pause is in the session before anything is announced, so a user who answers the event at
  // once finds the pending entry.
  Announce(l, s, id, pauses, std::move(*waiting));
  return {};
}

void Loop::Impl::Announce(Loop& l, const SessionPtr& s, const std::string& id, const std::vector<core::Pause>& pauses,
                          core::Event waiting) {
  // One event goes out for each pause, in the order the calls produced them, and the status event
  // follows so that the stream ends on the status.
  for (const auto& p : pauses) {
    core::Event ev;
    ev.Type = core::kEventToolApprovalRequired;
    ev.InstanceID = id;
    ev.Pause = p;
    ev.Status = core::kStatusWaitingApproval;
    Emit(l, std::move(ev));
  }
  Emit(l, std::move(waiting));
  // A cancel that came after the pause was stored may have sent its status
  // before the events above; the live view must end on the cancel, so it is
  // sent once more.
  bool cancelled;
  {
    kit::ScopedLock lk(*s);
    // The status is read under the lock and the event sent after it. A listener may therefore see
    // the cancelled status twice, which is the price of having it last.
    cancelled = s->Status() == core::kStatusCancelled;
  }
  if (!cancelled) return;
  core::Event again;
  again.Type = core::kEventInstanceStatus;
  again.InstanceID = id;
  again.Status = core::kStatusCancelled;
  Emit(l, std::move(again));
}

kit::Status Loop::Impl::PauseStepLimit(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                                       const std::vector<core::FunctionOutput>& outputs, int64_t limit) {
  // No tool call stands behind this pause, so it gets a fresh id by which the user's answer can be
  // matched to it.
  std::string call_id = core::NewID();
  core::Pause p;
  p.Kind = core::kPauseStepLimit;
  p.CallID = std::move(call_id);
  p.Name = kStepLimitName;
  p.Title = kStepLimitTitle;
  p.Message = fmt::format("本次对话的工具调用已到上限（{} 轮）。是否再增加 {} 轮并继续？只对这次对话生效。", limit,
                          kStepLimitGrant);
  p.Grant = kStepLimitGrant;
  return Pause(l, ctx, s, id, {p}, outputs, true);
}

// ---- instructions

namespace {

// The section on the page the user is on; empty when nothing is known.
std::string UISection(const Start& start) {
  // The fields are trimmed first, so one holding only spaces counts as unknown. The opening and
  // closing lines appear only when at least one field has content, and each known field adds its
  // own line between them.
  std::string out;
  std::string_view page = kit::TrimSpace(start.UIPage);
  std::string_view route = kit::TrimSpace(start.UIPath);
  std::string_view detail = kit::TrimSpace(start.UIDetail);
  if (!page.empty() || !route.empty() || !detail.empty()) {
    out += kUIOpening;
    if (!page.empty()) {
      out += kUIPage;
      out += page;
    }
    if (!route.empty()) {
      out += kUIRoute;
      out += route;
    }
    if (!detail.empty()) {
      out += '\n';
      out += detail;
    }
    out += kUIClosing;
  }
  return out;
}

}  // namespace

// Assembles the text in a fixed order: the model's system prompt, system info, the sections for
// the role, and the current page last. Any source that returns an error ends the assembly, so a
// request is not sent with a section silently missing.
kit::Result<std::string> Loop::Impl::Instructions(Loop& l, const kit::Context& ctx, const kit::Context& env_ctx,
                                                  const SessionPtr& s, const std::string& id,
                                                  const core::SessionRole& role, const core::ModelConfig& model,
                                                  const Start& start) {
  // A sub instance gets its model's prompt alone, with no sections and no page. The return comes
  // before the check below, so its prompt may be empty.
  if (role == core::kRoleSub) return model.SystemPrompt;
  if (model.SystemPrompt.empty()) return kit::Fail("system_prompt is required");

  std::string out = model.SystemPrompt;
  // System info is asked with the context that carries the execution environment (id, workspace,
  // depth and role). The other sources get the plain run context.
  auto info = l.system_info_->Prompt(env_ctx);
  if (!info) return kit::Fail(info.error());
  out += kSystemInfoHeading;
  out += *info;

  // A source with nothing to say returns empty text, and its heading is then left out as well.
  auto section = [&](PromptSource& src, const char* heading) -> kit::Status {
    auto text = src.Prompt(ctx);
    if (!text) return kit::Fail(text.error());
    if (!text->empty()) {
      out += heading;
      out += *text;
    }
    return {};
  };

  if (role == core::kRoleOnboarding) {
    out += kOnboardingHeading;
    out += kOnboardingText;
  } else {
    Phase(l, s, id, kPhaseLoadContext);
    if (auto st = section(*l.rules_, kRulesHeading); !st) return kit::Fail(st.error());
    if (auto st = section(*l.experiences_, kExperiencesHeading); !st) return kit::Fail(st.error());
    if (auto st = section(*l.skills_, kSkillsHeading); !st) return kit::Fail(st.error());
    // Only main and scheduled sessions are told about agents. Other roles that reach this branch
    // get rules, experiences and skills.
    if (role == core::kRoleMain || role == core::kRoleScheduled) {
      if (auto st = section(*l.agents_, kAgentsHeading); !st) return kit::Fail(st.error());
    }
  }

  out += UISection(start);
  return out;
}

// ---- compaction

bool ShouldCompact(int64_t tokens, int64_t window) {
  // Compares in whole numbers to avoid rounding: with a window of 100000, 95000 tokens compact and
  // 94999 do not. An unknown window or count of 0 gives false, so only a refusal from the model
  // can then force a compaction.
  return window > 0 && tokens > 0 && tokens * 100 >= window * 95;
}

// Cuts just before the last user message, so the current turn stays word for word. For user,
// assistant, tool, user, assistant the cut is at index 3: three older messages and a tail of two.
Split SplitTail(const std::vector<core::Message>& messages) {
  size_t k = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].Role == core::kMessageUser) {
      k = i;
      break;
    }
  }
  // With no user message, or with the only one at the very start, there is nothing older to
  // summarise. Everything becomes the tail, and the caller reads the empty older part as a reason
  // not to compact.
  if (k == messages.size() || k == 0) return Split{{}, messages};
  return Split{std::vector<core::Message>(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(k)),
               std::vector<core::Message>(messages.begin() + static_cast<std::ptrdiff_t>(k), messages.end())};
}

namespace {

// text, or its cut prefix re-encoded as valid UTF-8 when the cut left some
// of it behind.
std::string clipTo(std::string_view text, std::string_view cut) {
  // Equal sizes mean that nothing was cut, and the text is returned byte for byte. Only a
  // shortened text is re-encoded.
  if (cut.size() == text.size()) return std::string(text);
  return kit::ToValidUTF8(cut);
}

}  // namespace

std::string clipRunes(std::string_view text, size_t limit) {
  // No more bytes than the limit means no more code points either; past it,
  // only the first limit code points are walked.
  if (text.size() <= limit) return std::string(text);
  // Four characters of three bytes each with a limit of 4 are 12 bytes and get past the check
  // above, but the cut then covers all of them and the text comes back whole.
  return clipTo(text, kit::CutRunes(text, limit));
}

// Writes each message as a heading with its role, plus the tool's name if it has one, then the
// content and a blank line. A result of Echo starts with "## tool Echo".
std::string RenderTranscript(const std::vector<core::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "## ";
    out += m.Role.empty() ? std::string_view(kTranscriptUnknownRole) : std::string_view(m.Role);
    if (m.ToolCall && !m.ToolCall->Name.empty()) {
      out += ' ';
      out += m.ToolCall->Name;
    }
    out += '\n';
    std::string content = m.Content;
    // The marker stands in for images, which a text transcript cannot hold. Trimming removes the
    // marker's leading line break when the message had no text of its own.
    if (!m.Images.empty()) content = std::string(kit::TrimSpace(content + kTranscriptImage));
    // clipRunes, with the cut kept to tell whether anything was dropped.
    if (m.Role == core::kMessageTool && content.size() > kTranscriptToolRunes) {
      std::string_view cut = kit::CutRunes(content, kTranscriptToolRunes);
      if (cut.size() < content.size()) content = clipTo(content, cut) + kTranscriptTruncated;
    }
    out += content;
    out += "\n\n";
  }
  return std::string(kit::TrimSpace(out));
}

kit::Result<bool> Loop::Impl::CompactIfNeeded(Loop& l, const kit::Context& ctx, const SessionPtr& s,
                                              const std::string& id, const core::ModelConfig& model,
                                              int64_t estimate, bool force) {
  int64_t tokens = 0;
  std::string label;
  std::vector<core::Message> conversation;
  {
    kit::ScopedLock lk(*s);
    // Count, label and conversation are copied in one locked block so they belong together. The
    // compactor later works on this copy with no lock held.
    tokens = s->LastInputTokens;
    label = s->Label;
    conversation = s->ModelMessages.empty() ? s->Messages.items() : s->ModelMessages.items();
  }
  // These two cases return false even when forced, which the caller takes to mean that the refused
  // request cannot be made shorter.
  if (label == kContextSummaryLabel || !l.compactor_) return false;
  // A model that reports no usage leaves the count at 0: the estimate of
  // the request stands in, or the conversation would grow until refused.
  if (tokens <= 0) tokens = estimate + EstimateRequestTokens({}, {}, {}, conversation);
  if (!force && !ShouldCompact(tokens, model.ContextWindow)) return false;
  Split split = SplitTail(conversation);
  if (split.older.empty()) return false;

  Phase(l, s, id, kPhaseCompact);
  auto summary = l.compactor_->Compact(ctx, s, model, split.older);
  if (!summary) return kit::Fail(kit::Wrap(summary.error(), "compact context"));
  std::string_view text = kit::TrimSpace(*summary);
  // An empty summary is an error, since storing it would drop the older messages from the model's
  // view with nothing in their place.
  if (text.empty()) return kit::Fail("compact context returned empty summary");

  core::Message msg;
  msg.ID = core::NewID();
  msg.Role = core::kMessageUser;
  msg.Content = std::string(kSummaryOpening) + std::string(text) + kSummaryClosing;
  msg.Time = l.clock_->Now();
  std::vector<core::Message> next;
  next.reserve(split.tail.size() + 1);
  next.push_back(std::move(msg));
  for (auto& m : split.tail) next.push_back(std::move(m));
  {
    kit::ScopedLock lk(*s);
    // Only the model's view is replaced; Messages keeps the full history for the user. From here
    // on requests are built from ModelMessages because it is no longer empty.
    s->ModelMessages = std::move(next);
    // The provider's stored response still stands for the long conversation, so chaining to it
    // would undo the compaction.
    s->PreviousResponseID.clear();
    s->UpdatedAt = l.clock_->Now();
  }
  return true;
}

// ---- the run

kit::Status Loop::Run(const kit::Context& ctx, const std::shared_ptr<core::Session>& session, const Start& start) {
  if (!session) return kit::Fail("session is required");
  // A collaborator that throws fails the run like one that returns an
  // error; nothing escapes to the worker's thread.
  try {
    return Impl::Steps(*this, ctx, session, start);
  } catch (const std::exception& e) {
    kit::Error err = kit::Errorf("turn loop: {}", e.what());
    // Recording the failure calls the clock, the log and the emitter again, and one of these may
    // be what threw. The inner handler makes sure the first error is still returned.
    try {
      return Impl::FailOrCancel(*this, ctx, session, session->ID, err);
    } catch (...) {
      return kit::Fail(err);
    }
  } catch (...) {
    return kit::Fail("turn loop: unknown exception");
  }
}

kit::Status Loop::Impl::Steps(Loop& l, const kit::Context& ctx, const SessionPtr& s, const Start& start) {
  // Holds references to the arguments and lives on this stack frame, so nothing in it may be kept
  // past the end of the run.
  RunState r{.l = l, .ctx = ctx, .s = s, .start = start};
  if (auto ended = Begin(r)) return *ended;
  // From here on the instance is "running": every way out either completes,
  // pauses, fails it (status "failed" and an "error" event) or is a
  // cancellation whose status the canceller sets.
  if (auto ended = Prepare(r)) return *ended;
  for (;;) {
    if (auto ended = NextStep(r)) return *ended;
    // Cleared for every step, so each step has its own single retry after a refusal for length.
    r.refusal.reset();
    core::CompleteRequest req;
    if (auto ended = Request(r, req)) return *ended;
    core::CompleteResult result;
    if (auto ended = Complete(r, req, result)) return *ended;
    // The refusal is still set here and changes both calls: Request is forced to compact, and
    // Complete fails the run if the model refuses for length again. A fresh request is built
    // because the first one holds the long conversation.
    if (r.refusal) {
      core::CompleteRequest again;
      if (auto ended = Request(r, again)) return *ended;
      if (auto ended = Complete(r, again, result)) return *ended;
    }
    if (auto ended = Record(r, result)) return *ended;
    if (auto ended = Calls(r, result)) return *ended;
  }
}

Loop::Impl::Ended Loop::Impl::Begin(RunState& r) {
  decltype(r.ctx.Err()) cancelled;
  {
    kit::ScopedLock lk(*r.s);
    // Cancelled before it began: the canceller's status stays. A cancel
    // fires the context before it takes this lock, so none is missed.
    cancelled = r.ctx.Err();
    // BeginRun returns the event announcing the new status, but it is held back until the model is
    // resolved. The fields below are copied once, so later phases can use them without the lock.
    if (!cancelled) r.running = r.s->BeginRun(r.l.clock_->Now());
    r.id = r.s->ID;
    r.workspace = r.s->Workspace;
    r.model_id = r.s->ModelID;
    r.depth = r.s->Depth;
    r.role = r.s->Role;
  }
  if (cancelled) {
    kit::Log("loop cancelled {}: {}", r.id, *cancelled);
    return kit::Fail(*cancelled);
  }
  return std::nullopt;
}

Loop::Impl::Ended Loop::Impl::Prepare(RunState& r) {
  // A run that fails here or while resolving the model sends an error event without a running
  // event before it.
  if (r.model_id.empty()) return Fail(r.l, r.s, r.id, kit::Error("session model id is required"));
  auto resolved = r.l.models_->Resolve(r.ctx, r.model_id);
  if (!resolved) return FailOrCancel(r.l, r.ctx, r.s, r.id, resolved.error());
  r.model = std::move(*resolved);

  Emit(r.l, std::move(r.running));
  if (r.start.OnRunning) r.start.OnRunning();

  Phase(r.l, r.s, r.id, kPhaseSyncSkills);
  if (auto st = r.l.skills_->SyncWorkspace(r.ctx, r.workspace); !st) {
    return FailOrCancel(r.l, r.ctx, r.s, r.id, st.error());
  }
  // Outputs handed over by the caller come first, and those of the approved calls are appended
  // behind them. All of them go out with the first request.
  r.outputs = r.start.ToolOutputs;
  r.user_text = r.start.UserText;
  r.env_ctx = core::WithEnv(r.ctx, core::ExecEnv{r.id, r.workspace, r.depth, r.role});
  return RunApproved(r);
}

// Runs the calls the user approved before the model is asked again, one at a time and in order,
// through the runner's separate entry for approved calls so that they are not held for
// confirmation again.
Loop::Impl::Ended Loop::Impl::RunApproved(RunState& r) {
  for (const auto& call : r.start.ApprovedCalls) {
    auto t0 = std::chrono::steady_clock::now();
    auto result = r.l.runner_->ExecuteApproved(r.env_ctx, call);
    auto took = std::chrono::steady_clock::now() - t0;
    if (!result) return FailOrCancel(r.l, r.ctx, r.s, r.id, result.error());
    if (result->Pause) {
      // An approved tool may itself need the user. Its pause is completed from the call only where
      // the tool left a field empty, so an id or name it chose stays.
      core::Pause p = *result->Pause;
      if (p.CallID.empty()) p.CallID = call.CallID;
      if (p.Name.empty()) p.Name = call.Name;
      if (p.Arguments.empty()) p.Arguments = call.Arguments;
      // The outputs of the calls before this one are kept for the resume.
      return Pause(r.l, r.ctx, r.s, r.id, {p}, r.outputs, false);
    }
    auto recorded = r.l.RecordResult(r.s, call, *result, took);
    r.outputs.insert(r.outputs.end(), recorded.begin(), recorded.end());
  }
  return std::nullopt;
}

Loop::Impl::Ended Loop::Impl::NextStep(RunState& r) {
  if (auto cause = r.ctx.Err()) return Cancelled(r.l, r.s, r.id, *cause);
  int64_t step = 0, extra = 0;
  {
    kit::ScopedLock lk(*r.s);
    step = r.s->Step;
    extra = r.s->ExtraSteps;
  }
  if (r.model.MaxSteps < 1) return Fail(r.l, r.s, r.id, kit::Error("max_steps must be > 0"));
  if (extra < 0) return Fail(r.l, r.s, r.id, kit::Error("extra_steps must be >= 0"));
  // The number continues from the count stored in the session, so the limit can span several runs
  // of one conversation.
  r.number = step + 1;
  // With max_steps 50 and 20 extra, step 70 still runs. Step 71 pauses a main instance and fails
  // one of any other role.
  const int64_t limit = r.model.MaxSteps + extra;
  if (r.number > limit && r.role == core::kRoleMain) {
    // Returns before the step is stored, so a resumed run arrives at the same number again and
    // checks it against the limit of that moment.
    return PauseStepLimit(r.l, r.ctx, r.s, r.id, r.outputs, limit);
  }
  {
    kit::ScopedLock lk(*r.s);
    r.s->Step = r.number;
  }
  if (r.number > limit) return Fail(r.l, r.s, r.id, kit::Errorf("max_steps {} exhausted", limit));
  return std::nullopt;
}

Loop::Impl::Ended Loop::Impl::Request(RunState& r, core::CompleteRequest& req) {
  std::vector<core::ToolSpec> tools = ToolsForSession(r.l.runner_->Specs(), r.role, r.model);
  // The last instructions sent are the best guess for the next ones; before the first request only
  // the system prompt is known. The conversation is passed empty because CompactIfNeeded adds it.
  const int64_t fixed = (r.instruction_tokens > 0 ? r.instruction_tokens : EstimateTokens(r.model.SystemPrompt)) +
                        EstimateRequestTokens({}, tools, r.outputs, {});
  auto compacted = CompactIfNeeded(r.l, r.ctx, r.s, r.id, r.model, fixed, r.refusal.has_value());
  if (!compacted) return FailOrCancel(r.l, r.ctx, r.s, r.id, compacted.error());
  // Sending the same request again would be refused again, so the run fails with the model's
  // original error.
  if (r.refusal && !*compacted) return Fail(r.l, r.s, r.id, *r.refusal);
  // Read after the compaction, which may have cleared the response id and replaced the model's
  // view. Taking them earlier would send the old conversation.
  std::string previous;
  core::List<core::Message> conversation;
  {
    kit::ScopedLock lk(*r.s);
    previous = r.s->PreviousResponseID;
    conversation = r.s->ModelMessages.empty() ? r.s->Messages : r.s->ModelMessages;
  }
  auto instructions = Instructions(r.l, r.ctx, r.env_ctx, r.s, r.id, r.role, r.model, r.start);
  if (!instructions) return FailOrCancel(r.l, r.ctx, r.s, r.id, instructions.error());
  r.instruction_tokens = EstimateTokens(*instructions);
  // Works on the local copy of the conversation, so encoded images end up in the request and not
  // in the session.
  if (auto st = EncodeImages(r.user_text, req, conversation); !st) return Fail(r.l, r.s, r.id, st.error());

  req.ModelID = r.model.ID;
  req.Model = r.model.Model;
  req.APIKey = r.model.APIKey;
  req.BaseURL = r.model.BaseURL;
  req.ChatMode = r.model.ChatMode;
  req.ExtraBody = r.model.ExtraBody;
  req.Instructions = std::move(*instructions);
  req.PreviousResponseID = std::move(previous);
  req.ToolOutputs = OutputList(r.outputs);
  req.Tools = std::move(tools);
  req.Messages = std::move(conversation);
  return std::nullopt;
}

kit::Status Loop::Impl::EncodeImages(const std::string& user_text, core::CompleteRequest& req,
                                     core::List<core::Message>& conversation) {
  // The new message is empty from the second request on, and for a run that only resumes with
  // outputs. The request's text and images then stay unset.
  if (!user_text.empty()) {
    auto vision = chatfile::EncodeVision(user_text);
    if (!vision) return kit::Fail(vision.error());
    req.UserText = std::move(vision->text);
    req.UserImages = std::move(vision->images);
  }
  for (auto& m : conversation) {
    // Only user messages can refer to images, so text from tools or the assistant that looks like
    // a reference is left as it is.
    if (m.Role != core::kMessageUser) continue;
    auto vision = chatfile::EncodeVision(m.Content);
    if (!vision) return kit::Fail(vision.error());
    m.Content = std::move(vision->text);
    m.Images = std::move(vision->images);
  }
  return {};
}

Loop::Impl::Ended Loop::Impl::Complete(RunState& r, const core::CompleteRequest& req, core::CompleteResult& result) {
  // Taken before the call, so a request that cannot be written out fails the run before the model
  // is contacted.
  auto snapshot = req.SnapshotJSON();
  if (!snapshot) return Fail(r.l, r.s, r.id, snapshot.error());

  auto t0 = std::chrono::steady_clock::now();
  Phase(r.l, r.s, r.id, kPhaseWaitModel);
  Scoped scoped(*r.l.emitter_, r.id, *r.l.clock_);
  auto answer = r.l.completer_->Complete(r.ctx, req, &scoped);
  auto took = std::chrono::steady_clock::now() - t0;
  if (!answer) {
    // Checked before anything else, so a cancelled run keeps none of the partial answer and is not
    // mistaken for a refusal.
    if (auto cause = r.ctx.Err()) return Cancelled(r.l, r.s, r.id, *cause);
    // An answer stopped at a bound keeps what came before it.
    if (kit::Is(answer.error(), kit::ErrPeerBound)) {
      core::CompleteResult streamed = scoped.TakeStreamed();
      RecordMessage(r, std::move(streamed.Text), std::move(streamed.ReasoningContent));
    }
    // Refused as longer than the window: the step is compacted and tried
    // once more before the run fails.
    if (!r.refusal && IsContextLengthRefusal(answer.error())) {
      // Returns as if the run went on, but leaves the result untouched and sends no "loop.step".
      // Steps must look at the refusal before it uses the result.
      r.refusal = answer.error();
      return std::nullopt;
    }
    return Fail(r.l, r.s, r.id, answer.error());
  }
  result = std::move(*answer);
  {
    kit::ScopedLock lk(*r.s);
    // A model that reports no usage stores 0 here, which makes the next compaction check fall back
    // on the estimate.
    r.s->PreviousResponseID = result.ResponseID;
    r.s->LastInputTokens = result.Usage.InputTokens;
    r.s->UpdatedAt = r.l.clock_->Now();
  }

  core::Event ev;
  ev.Type = core::kEventLoopStep;
  ev.InstanceID = r.id;
  ev.Step = r.number;
  ev.Usage = result.Usage;
  ev.Model = r.model.Model;
  ev.DurationMs = Millis(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  ev.StopReason = result.ToolCalls.empty() ? "end_turn" : "tool_calls";
  ev.RequestJSON = std::move(*snapshot);
  Emit(r.l, std::move(ev));
  return std::nullopt;
}

Loop::Impl::Ended Loop::Impl::Record(RunState& r, const core::CompleteResult& result) {
  RecordMessage(r, result.Text, result.ReasoningContent);
  // With calls still open the run goes on to Calls, which therefore has at least one to handle.
  // The text is recorded first, so it stands before the tool messages and survives a pause.
  if (!result.ToolCalls.empty()) return std::nullopt;
  return Finish(r);
}

void Loop::Impl::RecordMessage(RunState& r, std::string text, std::string reasoning) {
  if (!text.empty() || !reasoning.empty()) {
    core::Message msg;
    msg.ID = core::NewID();
    msg.Role = core::kMessageAssistant;
    msg.Content = std::move(text);
    msg.ReasoningContent = std::move(reasoning);
    msg.Time = r.l.clock_->Now();
    {
      kit::ScopedLock lk(*r.s);
      r.s->Messages.push_back(msg);
      // An empty list means the conversation was not compacted and requests use Messages. Adding
      // to it then would make this single message hide the whole history from the model.
      if (!r.s->ModelMessages.empty()) r.s->ModelMessages.push_back(msg);
    }
    core::Event ev;
    ev.Type = core::kEventMessage;
    ev.InstanceID = r.id;
    ev.Message = std::move(msg);
    Emit(r.l, std::move(ev));
  }
}

kit::Status Loop::Impl::Finish(RunState& r) {
  decltype(r.ctx.Err()) cause;
  std::optional<core::Event> done;
  {
    // As for a pause: a cancelled instance stays cancelled.
    kit::ScopedLock lk(*r.s);
    cause = r.ctx.Err();
    if (!cause) done = r.s->Complete(r.l.clock_->Now());
  }
  if (cause) return Cancelled(r.l, r.s, r.id, *cause);
  // The session refused to complete although the context is still alive, which means that someone
  // else has taken the status. This is reported as a cancellation, as in Pause.
  if (!done) return Cancelled(r.l, r.s, r.id, kit::ErrCanceled);
  Emit(r.l, std::move(*done));
  return {};
}

Loop::Impl::Ended Loop::Impl::Calls(RunState& r, const core::CompleteResult& result) {
  std::vector<core::FunctionOutput> next;
  std::vector<core::Pause> pauses;
  // The calls get the context with the execution environment, while failure and cancellation are
  // judged by the run's own context. Fresh outputs are collected because the previous ones have
  // already been sent.
  if (auto st = RunCalls(r.l, r.env_ctx, r.s, result.ToolCalls.items(), next, pauses); !st) {
    return FailOrCancel(r.l, r.ctx, r.s, r.id, st.error());
  }
  r.outputs = std::move(next);
  // The model has now received the user's message. Clearing it here and not in Request keeps it
  // available for the retry after a refusal.
  r.user_text.clear();
  // The outputs of calls that did finish are stored with the pause, since no further request of
  // this run will carry them.
  if (!pauses.empty()) return Pause(r.l, r.ctx, r.s, r.id, pauses, r.outputs, false);
  return std::nullopt;
}

}  // namespace harness::loop
