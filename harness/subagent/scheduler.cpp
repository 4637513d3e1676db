/*
 * Runs a child agent session on behalf of a parent session and hands its outcome back to the
 * blocked caller. RunAgent and Compact both go through spawnAndRun, which turns a profile into
 * tools, prompt and model, admits and stores the child, then lets runLoop drive it on a separate
 * thread. The host holds the shared sessions and cancel functions, which is how CancelChildren can
 * reach a run started by another call. The admission lock covers only the step from counting to
 * storing, so children of one parent can run side by side. A child is saved once before its run
 * and once after it.
 */
#include "harness/subagent/scheduler.h"

#include <exception>
#include <system_error>
#include <thread>

#include "harness/agentprofile/service.h"
#include "harness/core/instance.h"
#include "harness/core/tool.h"
#include "harness/general/service.h"
#include "harness/persist/agent_profiles.h"
#include "harness/persist/mcp.h"
#include "harness/skill/service.h"
#include "harness/tool/mcp/bridge.h"
#include "harness/tool/runner.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::subagent {

namespace {

constexpr char kRunAgentTool[] = "RunAgent";
constexpr char kNoAssistantText[] = "sub agent finished without assistant text";
constexpr const char* kMCPControlTools[] = {"ListMCP", "ConnectMCP", "ActivateMCP"};

// A stored list, empty when it was never filled.
const std::vector<std::string>& listOf(const persist::StringList& l) {
  // Static because the function returns a reference: an unfilled list needs a vector that outlives
  // the call. In the other case the reference points into the argument, which must outlive its
  // use.
  static const std::vector<std::string> kNone;
  return l ? *l : kNone;
}


// profileSkills: the skills section of a child lists the profile's enabled
// skills only; the workspace still receives every enabled skill.
class ProfileSkills : public loop::SkillPrompt {
 public:
  ProfileSkills(std::shared_ptr<skill::Service> skills, std::vector<std::string> ids)
      : skills_(std::move(skills)), ids_(std::move(ids)) {}
  kit::Result<std::string> Prompt(const kit::Context& ctx) override {
    if (ids_.empty()) return std::string();
    std::vector<std::string> kept;
    for (const auto& id : ids_) {
      // The lookup is repeated on each Prompt call rather than kept from the spawn. An id that
      // can't be found fails the whole prompt, while a disabled skill is merely left out.
      auto item = skills_->Get(ctx, id);
      if (!item) return kit::Fail(kit::Wrap(item.error(), "agent skill {}", id));
      if (item->skill.enabled) kept.push_back(id);
    }
    if (kept.empty()) return std::string();
    return skills_->PromptByIDs(ctx, kept);
  }
  kit::Status SyncWorkspace(const kit::Context& ctx, std::string_view workspace) override {
    return skills_->SyncWorkspace(ctx, workspace);
  }

 private:
  std::shared_ptr<skill::Service> skills_;
  std::vector<std::string> ids_;
};

// overlayResolver: the model as configured, with the profile's system
// prompt in place of the model's, also when the profile's is empty.
class OverlayResolver : public loop::ModelResolver {
 public:
  OverlayResolver(std::shared_ptr<loop::ModelResolver> inner, std::string extra)
      : inner_(std::move(inner)), extra_(std::move(extra)) {}
  kit::Result<core::ModelConfig> Resolve(const kit::Context& ctx, std::string_view model_id) override {
    auto m = inner_->Resolve(ctx, model_id);
    if (!m) return kit::Fail(m.error());
    // Only the returned configuration is changed. A profile prompt made of blanks is trimmed to an
    // empty one, and the model's own prompt is still replaced.
    m->SystemPrompt = std::string(kit::TrimSpace(extra_));
    return m;
  }

 private:
  std::shared_ptr<loop::ModelResolver> inner_;
  std::string extra_;
};

// The result slot of a child's run task.
struct RunSlot {
  kit::Mutex mu;
  kit::CondVar cv;
  // Set under mu after result, so a waiter that sees true can read a complete result.
  bool done GUARDED_BY(mu) = false;
  kit::Status result GUARDED_BY(mu);
};

}  // namespace

// ---- construction

Scheduler::Scheduler(Options o) : o_(std::move(o)), calls_(std::move(o_.calls)) {
  // New checks neither clock nor calls: a null clock is replaced here, and a null counter merely
  // makes recordCall return an error that spawnAndRun logs.
  if (!o_.clock) o_.clock = kit::RealClock();
}

kit::Result<std::shared_ptr<Scheduler>> New(Options o) {
  if (!o.host) return kit::Fail("subagent host is required");
  if (!o.registry) return kit::Fail("subagent registry is required");
  if (!o.completer) return kit::Fail("subagent completer is required");
  if (!o.emitter) return kit::Fail("subagent emitter is required");
  if (!o.skills) return kit::Fail("subagent skills is required");
  if (!o.experiences) return kit::Fail("subagent experiences is required");
  if (!o.rules) return kit::Fail("subagent rules is required");
  if (!o.system_info) return kit::Fail("subagent system info is required");
  if (!o.models) return kit::Fail("subagent models is required");
  if (!o.profiles) return kit::Fail("subagent profiles is required");
  if (!o.general) return kit::Fail("subagent general settings is required");
  if (!o.mcps) return kit::Fail("subagent mcp repository is required");
  return std::make_shared<Scheduler>(std::move(o));
}

void Scheduler::SetCallCounter(std::shared_ptr<CallCounter> calls) {
  kit::MutexLock lk(calls_mu_);
  calls_ = std::move(calls);
}

// ---- RunAgent

std::pair<std::string, kit::Status> Scheduler::RunAgent(const kit::Context& ctx, std::string_view agent_id,
                                                        std::string_view goal, std::string_view label) {
  auto env = core::EnvFrom(ctx);
  if (!env) return {"", kit::Fail(env.error())};
  // This looks at the depth in the calling tool's environment, before any lookup. spawnAndRun
  // checks again with the depth stored in the parent session.
  if (env->Depth > 0) return {"", kit::Fail("sub agent nesting is forbidden")};
  std::string_view id = kit::TrimSpace(agent_id);
  std::string_view text_goal = kit::TrimSpace(goal);
  if (id.empty()) return {"", kit::Fail("agent_id is required")};
  if (text_goal.empty()) return {"", kit::Fail("goal is required")};
  auto profile = o_.profiles->Get(ctx, id);
  if (!profile) return {"", kit::Fail(profile.error())};
  if (!profile->enabled) return {"", kit::Failf("agent {} is disabled", kit::Quote(profile->name))};
  auto parent = o_.host->LoadSession(env->InstanceID);
  if (!parent) return {"", kit::Fail(parent.error())};

  // The two flags turn on the nesting check and the child limit; Compact passes false for both.
  Spawned run = spawnAndRun(ctx, *parent, text_goal, label, *profile, true, true);
  // Without a child the status is always an error, since spawnAndRun builds that case only from
  // one. From here on a child exists and the text is a formatted summary, even when an error goes
  // with it.
  if (!run.child) return {"", run.status};
  const core::Session& child = *run.child;
  std::string last = LastAssistantText(child);
  // A successful run with no assistant text is still reported as an error, with a fixed phrase as
  // the summary body. A failed run prefers the child's last text and falls back to the error
  // message.
  if (run.status) {
    if (!last.empty()) return {FormatSummary(child, last, profile->id, profile->name), {}};
    return {FormatSummary(child, kNoAssistantText, profile->id, profile->name),
            kit::Failf("sub agent {} finished without assistant text", child.ID)};
  }
  if (!last.empty()) return {FormatSummary(child, last, profile->id, profile->name), run.status};
  return {FormatSummary(child, run.status.error().message(), profile->id, profile->name), run.status};
}

// ---- spawnAndRun

Scheduler::Spawned Scheduler::spawnAndRun(const kit::Context& ctx, const std::shared_ptr<core::Session>& parent,
                                          std::string_view goal, std::string_view label,
                                          const persist::AgentProfile& profile, bool forbid_nesting,
                                          bool enforce_limit) {
  // Every exit before the run goes through this, which keeps the rule that a null child comes with
  // an error.
  auto none = [](kit::Error err) { return Spawned{nullptr, kit::Fail(std::move(err))}; };
  if (!parent) return none(kit::Error("parent session is required"));
  // Depth is 0 for a top-level session, so only such a session passes this check. Compact skips
  // it, which lets a sub-agent have its own history summarised by a child of its own.
  if (forbid_nesting) {
    int64_t depth = 0;
    {
      kit::ScopedLock lk(*parent);
      depth = parent->Depth;
    }
    if (depth > 0) return none(kit::Error("sub agent nesting is forbidden"));
  }
  // Skills, tools and MCP servers are resolved before anything is stored, so a profile with a bad
  // reference fails without leaving a child behind.
  if (auto st = validateSkills(ctx, profile); !st) return none(st.error());
  auto tools = profileTools(ctx, profile);
  if (!tools) return none(tools.error());
  auto prefixes = mcpPrefixes(ctx, listOf(profile.mcp_ids));
  if (!prefixes) return none(prefixes.error());
  auto view = o_.registry->LiveMCPSubset(*tools, kSubagentScope, *prefixes);
  if (!view) return none(view.error());

  std::string parent_id, workspace;
  int64_t parent_depth = 0;
  {
    // The fields are copied so that the parent's lock is not held through the loop's construction
    // and the child's run.
    kit::ScopedLock lk(*parent);
    parent_id = parent->ID;
    workspace = parent->Workspace;
    parent_depth = parent->Depth;
  }
  if (parent_id.empty()) return none(kit::Error("parent id is required"));
  if (workspace.empty()) return none(kit::Error("parent workspace is required"));

  auto relay = NewParentRelay(o_.emitter, o_.host, parent_id, profile.name, o_.clock);
  auto child_loop =
      loop::New(o_.completer, std::make_shared<tool::Runner>(tool::NewRunner(*view)), relay,
                std::make_shared<ProfileSkills>(o_.skills, listOf(profile.skill_ids)), o_.experiences, o_.rules,
                o_.profiles, o_.system_info,
                std::make_shared<OverlayResolver>(o_.models, profile.system_prompt), o_.clock);
  if (!child_loop) return none(child_loop.error());

  std::shared_ptr<core::Session> child;
  {
    // Counting and storing must be one step. With a limit of 2 and one active child, two
    // simultaneous calls would otherwise both count 1 and both be admitted; under mu_ the second
    // one counts 2 and is refused. Holding the lock to StoreSession is what makes the new child
    // visible to the next count.
    kit::MutexLock admission(mu_);
    if (enforce_limit) {
      auto limit = o_.general->SubagentMaxCount(ctx);
      if (!limit) return none(limit.error());
      if (auto st = ensureCapacity(parent_id, *limit); !st) return none(st.error());
    }
    std::string child_id = core::NewID();
    // This takes the parent's lock while mu_ is held, which fits the documented lock order. Taking
    // mu_ while holding a session's lock would reverse it and could deadlock.
    auto model_id = inheritParentModel(parent, profile);
    if (!model_id) return none(model_id.error());
    auto model = o_.host->ModelConfig(ctx, *model_id);
    if (!model) return none(model.error());

    const kit::Time now = o_.clock->Now();
    core::Message first;
    first.ID = core::NewID();
    first.Role = core::kMessageUser;
    first.Content = std::string(goal);
    first.Time = now;

    const std::string trimmed(kit::TrimSpace(label));
    child = std::make_shared<core::Session>();
    child->ID = std::move(child_id);
    child->Create();
    child->ParentID = parent_id;
    child->Role = core::kRoleSub;
    {
      // Not shared yet: the lock is free, and lets the analysis check the
      // fields.
      kit::ScopedLock lk(*child);
      child->Workspace = workspace;
      child->ModelID = model->ID;
      child->Model = model->Model;
      // A label of " tests " gives the title "sub:tests". A blank label falls back to the profile
      // name in the title, while Label itself stays empty.
      child->Title = "sub:" + (trimmed.empty() ? profile.name : trimmed);
      child->CreatedAt = now;
      child->UpdatedAt = now;
      // A child of a top-level session gets depth 1, which is what makes RunAgent refuse to start
      // another agent from inside it.
      child->Depth = parent_depth + 1;
      child->Label = trimmed;
      child->Messages.push_back(std::move(first));
    }
    o_.host->StoreSession(child);
  }

  // The save comes after mu_ is released, so other spawns need not wait for it. If it fails, the
  // child is removed again; left in the host, it would go on taking a place under the parent's
  // limit.
  if (auto st = o_.host->SaveSession(child); !st) {
    o_.host->RemoveSession(child->ID);
    return none(st.error());
  }
  // Counting is best effort: a failure is logged and the child runs all the same.
  if (auto st = recordCall(ctx, profile.name); !st) {
    kit::Log("record sub agent call {}: {}", profile.name, st.error());
  }
  relay->Started();

  loop::Start start;
  start.UserText = std::string(goal);
  kit::Status run = runLoop(ctx, *child_loop, child, start);

  // Saved whether the run succeeded or not, so that the messages and status it left are kept. A
  // save error is returned only if the run itself succeeded; otherwise the run's error is the more
  // useful one and stays.
  if (auto st = o_.host->SaveSession(child); !st) {
    kit::Log("persist sub agent {}: {}", child->ID, st.error());
    if (run) run = kit::Fail(st.error());
  }
  return Spawned{child, std::move(run)};
}

// ---- runLoop

kit::Status Scheduler::runLoop(const kit::Context& ctx, const std::shared_ptr<loop::Loop>& loop,
                               const std::shared_ptr<core::Session>& child, const loop::Start& start) {
  // The run's own context: cancelled by the watcher when the caller's
  // context ends, or by the instance manager through the registration.
  auto [run_ctx, cancel] = kit::WithCancel(kit::Context::Background());
  const std::string id = child->ID;
  const std::shared_ptr<Host> host = o_.host;
  // Registered before the thread exists, so the UntrackCancel at the end of the body can't run
  // ahead of it and leave a stale entry.
  host->TrackCancel(id, cancel);

  // Shared by the caller and the thread, which hands over its status here before it ends.
  auto slot = std::make_shared<RunSlot>();
  auto body = [slot, loop, child, start, run_ctx, host, id] {
    kit::Status st;
    // An exception leaving a thread's function would terminate the process, so it is turned into
    // an ordinary failure. The slot must also be filled on every path, or the caller would wait
    // forever.
    try {
      st = loop->Run(run_ctx, child, start);
    } catch (const std::exception& e) {
      st = kit::Failf("sub loop: {}", e.what());
    } catch (...) {
      st = kit::Fail("sub loop: unknown exception");
    }
    try {
      // A failure after cancellation is expected and is not logged.
      if (!st && !run_ctx.Err()) kit::Log("sub loop {}: {}", id, st.error());
      // Done before the slot is marked, so the caller doesn't resume while this step is still to
      // come.
      host->UntrackCancel(id);
    } catch (...) {
    }
    {
      kit::MutexLock lk(slot->mu);
      slot->result = std::move(st);
      slot->done = true;
    }
    slot->cv.SignalAll();
  };

  std::thread runner;
  try {
    // If the thread can't be started, the body never runs, so its cleanup has to be done here.
    runner = std::thread(body);
  } catch (const std::system_error& e) {
    host->UntrackCancel(id);
    cancel();
    return kit::Failf("start sub loop {}: {}", id, e.what());
  }

  kit::Status result;
  {
    // The watcher: the end of the caller's context cancels the run.
    kit::Context::Registration watcher;
    // The run context descends from Background, not from ctx, so this registration is the only
    // link that carries the caller's cancellation to the run. A null ctx simply has no link.
    if (ctx) watcher = ctx.OnDone(cancel);
    {
      kit::MutexLock lk(slot->mu);
      while (!slot->done) slot->cv.Wait(slot->mu);
      result = slot->result;
    }
    // The thread must be joined before runner is destroyed, since destroying a joinable
    // std::thread terminates the process.
    runner.join();
    // The registration ends here, before the run context is released.
  }
  cancel();

  auto ended = ctx ? ctx.Err() : std::nullopt;
  // A loop may return success although the caller's context has ended; that is reported as the
  // context's error, while an error from the loop is kept. The child is cancelled only if still
  // active, so a final status it reached is not overwritten.
  if (ended) {
    if (result) result = kit::Fail(*ended);
    kit::ScopedLock lk(*child);
    if (child->Active()) child->Cancel(o_.clock->Now());
  }
  return result;
}

// ---- admission and the profile's tools

int64_t CountActiveSubs(Host& sessions, std::string_view parent_id) {
  int64_t n = 0;
  sessions.RangeSessions([&](const std::shared_ptr<core::Session>& s) {
    // ParentID never changes after creation; the status needs the lock.
    if (s->ParentID != parent_id) return true;
    kit::ScopedLock lk(*s);
    if (s->Active()) ++n;
    return true;
  });
  return n;
}

kit::Status Scheduler::ensureCapacity(std::string_view parent_id, int64_t limit) {
  int64_t count = CountActiveSubs(*o_.host, parent_id);
  // With a limit of 3, a parent with 2 active children may add one and a parent with 3 may not. A
  // limit of 0 or less refuses every child.
  if (count < limit) return {};
  return kit::Failf("subagent max_count is {}, parent {} already has {} active sub agents", limit, parent_id, count);
}

kit::Status Scheduler::validateSkills(const kit::Context& ctx, const persist::AgentProfile& profile) {
  // Checks only that each skill can be found. A disabled one passes here and is dropped later,
  // when ProfileSkills builds the prompt.
  for (const auto& id : listOf(profile.skill_ids)) {
    auto item = o_.skills->Get(ctx, id);
    if (!item) return kit::Fail(kit::Wrap(item.error(), "agent skill {}", id));
  }
  return {};
}

kit::Result<std::vector<std::string>> Scheduler::profileTools(const kit::Context& ctx,
                                                              const persist::AgentProfile& profile) {
  const std::vector<std::string>& names = listOf(profile.tool_names);
  const std::vector<std::string>& mcp_ids = listOf(profile.mcp_ids);
  std::vector<std::string> out;
  auto add = [&](const std::string& name) -> kit::Status {
    // Refusing the tool here keeps a child from being offered a way to start agents, ahead of the
    // depth checks.
    if (name == kRunAgentTool) return kit::Fail("agent profile cannot bind RunAgent");
    if (!o_.registry->Has(name)) {
      return kit::Fail(kit::Error(fmt::format("unknown tool: {}", name), {tool::ErrUnknownTool}));
    }
    for (const auto& have : out) {
      // A repeated name is accepted and ignored, so a tool both named by the profile and offered
      // by one of its servers appears once, at its first position.
      if (have == name) return {};
    }
    out.push_back(name);
    return {};
  };
  for (const auto& name : names) {
    if (auto st = add(name); !st) return kit::Fail(st.error());
  }
  if (!mcp_ids.empty()) {
    // Listed once and reused for all the servers. A tool must both come from MCP and carry the
    // server's prefix, so a built-in tool whose name happens to start the same way is not picked
    // up.
    const std::vector<tool::ListedTool> all = o_.registry->ListAll();
    for (const auto& id : mcp_ids) {
      auto server = o_.mcps->Get(ctx, id);
      if (!server) return kit::Fail(kit::Wrap(server.error(), "agent mcp {}", id));
      const std::string prefix = tool::mcp::ToolPrefix(server->name);
      for (const auto& t : all) {
        if (t.Source != tool::kSourceMCP || !kit::HasPrefix(t.Name, prefix)) continue;
        if (auto st = add(t.Name); !st) return kit::Fail(st.error());
      }
    }
  }
  for (const char* name : kMCPControlTools) {
    if (!o_.registry->Has(name)) continue;
    bool named = false;
    for (const auto& n : names) named = named || n == name;
    // A profile with at least one MCP server gets the control tools without naming them; one
    // without servers gets only those it names. Named ones were added above, so add finds them
    // present and changes nothing.
    if (mcp_ids.empty() && !named) continue;
    if (auto st = add(name); !st) return kit::Fail(st.error());
  }
  return out;
}

kit::Result<std::vector<std::string>> Scheduler::mcpPrefixes(const kit::Context& ctx,
                                                             const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto server = o_.mcps->Get(ctx, id);
    if (!server) return kit::Fail(kit::Wrap(server.error(), "agent mcp {}", id));
    // One prefix per id, in the same order; spawnAndRun passes them to the registry next to the
    // tool names.
    out.push_back(tool::mcp::ToolPrefix(server->name));
  }
  return out;
}

kit::Result<std::string> Scheduler::inheritParentModel(const std::shared_ptr<core::Session>& parent,
                                                       const persist::AgentProfile& profile) {
  // The profile's own model wins, and a blank id counts as none. Only then is the parent's model
  // used, and having neither is an error.
  std::string_view own = kit::TrimSpace(profile.model_id);
  if (!own.empty()) return std::string(own);
  std::string model_id, parent_id;
  {
    kit::ScopedLock lk(*parent);
    model_id = parent->ModelID;
    parent_id = parent->ID;
  }
  if (!model_id.empty()) return model_id;
  return kit::Failf("agent {} inherits the parent session model, but parent {} has no model", kit::Quote(profile.name),
                    parent_id);
}

kit::Status Scheduler::recordCall(const kit::Context& ctx, std::string_view agent_name) {
  std::shared_ptr<CallCounter> calls;
  {
    kit::MutexLock lk(calls_mu_);
    // Copying the pointer keeps the counter alive and lets the call below run without the lock,
    // even if SetCallCounter replaces it meanwhile.
    calls = calls_;
  }
  if (!calls) return kit::Fail("sub agent call counter is required");
  return calls->RecordAgentCall(ctx, agent_name);
}

// ---- cancellation

kit::Status Scheduler::CancelChildren(std::string_view parent_id) {
  // An empty id would match every session that has no parent.
  if (parent_id.empty()) return kit::Fail("parent id is required");
  std::vector<std::shared_ptr<core::Session>> children;
  // Children are collected first, so nothing is cancelled, emitted or saved inside the walk. Only
  // direct children match, not children of children.
  o_.host->RangeSessions([&](const std::shared_ptr<core::Session>& s) {
    if (s->ParentID == parent_id) children.push_back(s);
    return true;
  });
  // All the runs are told to stop before the first one is announced or saved, so a slow save
  // doesn't delay cancelling the others.
  for (const auto& c : children) o_.host->FireCancel(c->ID);
  const kit::Time now = o_.clock->Now();
  for (const auto& c : children) {
    std::optional<core::Event> cancelled;
    {
      kit::ScopedLock lk(*c);
      // runLoop makes the same check under the same lock, so whichever gets there first changes
      // the status and the other leaves it alone.
      if (c->Active()) cancelled = c->Cancel(now);
    }
    // A child that had ended keeps its status, and still hears the cancel.
    core::Event ev = cancelled.value_or(
        core::Event{.Type = core::kEventInstanceStatus, .InstanceID = c->ID, .Status = core::kStatusCancelled});
    // Stamps both kinds of event with the one time taken above, including the hand-built one,
    // which has none.
    ev.Time = now;
    o_.emitter->Emit(std::move(ev));
    if (auto st = o_.host->SaveSession(c); !st) return st;
  }
  return {};
}

// ---- compaction

kit::Result<std::string> Scheduler::Compact(const kit::Context& ctx, const std::shared_ptr<core::Session>& parent,
                                            const core::ModelConfig& model, const std::vector<core::Message>& older) {
  if (!parent) return kit::Fail("parent session is required");
  if (older.empty()) return kit::Fail("compact older messages are required");
  std::string transcript = loop::RenderTranscript(older);
  if (transcript.empty()) return kit::Fail("compact transcript is empty");
  auto profile = o_.profiles->GetByName(ctx, agentprofile::kContextSummaryAgent);
  if (!profile) return kit::Fail(kit::Wrap(profile.error(), "compact context agent"));
  if (!profile->enabled) return kit::Failf("agent {} is disabled", kit::Quote(profile->name));

  // The rendered transcript serves as the child's goal. With the limit off, compaction still works
  // when the parent already has its full number of active children.
  Spawned run = spawnAndRun(ctx, parent, transcript, kContextSummaryLabel, *profile, false, false);
  // The two failures are worded apart: here no child was made, below a child ran and can be named
  // by its id.
  if (!run.child) return kit::Fail(kit::Wrap(run.status.error(), "compact context"));
  if (!run.status) return kit::Fail(kit::Wrap(run.status.error(), "compact sub agent {}", run.child->ID));
  // Trimmed before the check, so a reply of only blanks is an error too and never replaces the
  // older messages as a summary.
  std::string summary(kit::TrimSpace(LastAssistantText(*run.child)));
  if (summary.empty()) return kit::Failf("compact sub agent {} returned empty summary", run.child->ID);
  return summary;
}

}  // namespace harness::subagent
