#include "harness/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "harness/tool/registry.h"
#include "kit/json.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace harness::runtime {
namespace {

using namespace std::chrono_literals;

// A turn loop stand-in: records every run and recorded result; a run marks
// the instance running, then ends it as `finish` says.
class FakeLoop : public Loop {
 public:
  // The session lock and mu are taken one after the other, never nested. The status is set before
  // the start is recorded, so a test that returns from WaitRuns knows the instance has already
  // been marked running.
  kit::Status Run(const kit::Context& ctx, const std::shared_ptr<core::Session>& s, const Start& st) override {
    {
      std::lock_guard lock(*s);
      s->Restore(core::kStatusRunning);
    }
    {
      std::lock_guard lock(mu);
      starts.push_back(st);
    }
    cv.notify_all();
    // The wait gives up mu, so Runs, WaitRuns and Release still work while a run is held. After 5
    // s without Release the run goes on as if it had been released.
    if (block) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 5s, [&] { return release || ctx.Done(); });
    }
    // A cancelled run returns before the status is touched again, so the instance keeps whatever
    // status it has at that point.
    if (ctx.Done()) return kit::Fail(*ctx.Err());
    std::lock_guard lock(*s);
    s->Restore(core::kStatusCompleted);
    // The failure comes after the status is already completed, so a caller learns of it through
    // the returned status alone.
    if (fail) return kit::Failf("model broke");
    return {};
  }
  // Appends the decision to the session as a tool message and returns the same output, which the
  // tests later look for in the ToolOutputs of the resumed run.
  core::FunctionOutput RecordDecision(const std::shared_ptr<core::Session>& s, const core::ToolCall& call,
                                      const core::ToolResult& r, int64_t) override {
    core::FunctionOutput out{call.CallID, call.Name, r.Output, r.IsError};
    std::lock_guard lock(*s);
    core::Message m;
    m.Role = core::kMessageTool;
    m.ToolCall = call;
    m.ToolResult = out;
    s->Messages.push_back(m);
    return out;
  }
  size_t Runs() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  // Counts runs that have begun, not runs that have ended; false means that fewer than n began
  // within 5 s.
  bool WaitRuns(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return starts.size() >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      // Stays set, so later runs pass the block without another Release.
      release = true;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  // One entry per Run call in order of arrival, added under mu before the run can block.
  std::vector<Start> starts;
  bool block = false;
  bool release = false;
  bool fail = false;
};

class FakeModels : public ModelSource {
 public:
  kit::Result<std::string> DefaultID(const kit::Context&) override { return std::string("m1"); }
  kit::Result<core::ModelConfig> Resolve(const kit::Context&, std::string_view id) override {
    // Two ids are known: "m2" resolves to the model "name-m2", and any other id besides "m1"
    // fails.
    if (id != "m1" && id != "m2") return kit::Failf("model not found");
    core::ModelConfig c;
    c.ID = std::string(id);
    c.Model = "name-" + std::string(id);
    return c;
  }
};

class FakeHistory : public Historian {
 public:
  // Hands out the very sessions the test stored, not copies of them.
  kit::Result<std::vector<std::shared_ptr<core::Session>>> LoadAll() override { return stored; }
  kit::Status SetCategory(std::string_view, std::string_view) override { return {}; }
  kit::Status SetColor(std::string_view, std::string_view) override { return {}; }
  kit::Status Sync(const std::shared_ptr<core::Session>& s) override {
    std::lock_guard lock(mu);
    // One entry per call, with repeated ids kept, so the tests can count stores as well as see
    // which instance was stored.
    synced.push_back(s->ID);
    return {};
  }
  size_t Syncs() {
    std::lock_guard lock(mu);
    return synced.size();
  }
  std::mutex mu;
  std::vector<std::string> synced;
  std::vector<std::shared_ptr<core::Session>> stored;
};

// A history whose load waits until the test lets it go, then gives the
// stored instances or fails.
class GatedHistory : public FakeHistory {
 public:
  // This wait has no time limit: a test that lets a load begin must call Open, or the load never
  // returns. The load is counted before the wait, so loads also includes one that is still held.
  kit::Result<std::vector<std::shared_ptr<core::Session>>> LoadAll() override {
    std::unique_lock lock(gate_mu);
    entered = true;
    ++loads;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
    if (fail) return kit::Fail("history session a created_at is required");
    return stored;
  }
  bool WaitEntered() {
    std::unique_lock lock(gate_mu);
    return gate_cv.wait_for(lock, 30s, [&] { return entered; });
  }
  // May come before the load: open stays true, so a later LoadAll passes straight through.
  void Open() {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false;
  bool open = false;
  bool fail = false;
  int loads = 0;
};

class FakeGranter : public AutoGranter {
 public:
  kit::Status GrantAuto(const kit::Context&, std::string_view name) override {
    granted.push_back(std::string(name));
    return {};
  }
  std::vector<std::string> granted;
};

class Events : public core::Emitter {
 public:
  void Emit(core::Event ev) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(ev));
  }
  // Looks at the type alone, over all instances and the whole test so far, so a hit does not tell
  // which instance the event was for.
  bool Has(const std::string& type) {
    std::lock_guard lock(mu);
    for (auto& e : events) {
      if (e.Type == type) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<core::Event> events;
};

// A "confirm" tool that writes its arguments into the instance's folder.
class WriteTool : public core::Tool {
 public:
  core::ToolSpec Spec() const override {
    core::ToolSpec s;
    s.Name = "write_note";
    s.Description = "writes a note";
    s.Permission = core::kPermissionConfirm;
    s.Parameters = nlohmann::json::object();
    return s;
  }
  // The workspace comes from the context, so the note lands in the right folder only if the
  // runtime put the instance's environment there before the call.
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    auto env = core::EnvFrom(ctx);
    if (!env) return kit::Fail(env.error());
    std::ofstream(env->Workspace + "/note.txt") << args;
    return core::ToolResult{.Output = "written"};
  }
};

// A "confirm" tool that holds its call until it is opened.
class GateTool : public core::Tool {
 public:
  core::ToolSpec Spec() const override {
    core::ToolSpec s;
    s.Name = "gate";
    s.Description = "waits for the test";
    s.Permission = core::kPermissionConfirm;
    s.Parameters = nlohmann::json::object();
    return s;
  }
  // Signals its entry, then waits with mu released so that WaitEntered and Open can take it. After
  // 5 s it returns the same output as when opened.
  kit::Result<core::ToolResult> Execute(const kit::Context&, std::string_view) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return open; });
    return core::ToolResult{.Output = "passed"};
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

class RuntimeTest : public ::testing::Test {
 protected:
  // Registered here because Approval names this tool, so an approved pause finds something to
  // execute. GateTool is added only by the test that needs it.
  void SetUp() override {
    registry = tool::NewRegistry();
    ASSERT_TRUE(registry->Register(std::make_shared<WriteTool>()));
  }
  std::shared_ptr<Runtime> Make() {
    auto rt = Runtime::New(loop, registry, events, models, history, granter, dir.string());
    EXPECT_TRUE(rt) << rt.error().message();
    return *rt;
  }
  // An instance left waiting with the given pauses, as the loop leaves it.
  std::shared_ptr<core::Session> Waiting(Runtime& rt, std::vector<core::Pause> pauses) {
    // Created through the runtime, so the runtime knows the instance; the pointer from the host
    // view is that same session, and the changes below reach it without a run.
    auto snap = rt.Create("", "", "");
    auto s = *rt.Host().LoadSession(snap->ID);
    std::lock_guard lock(*s);
    s->Restore(core::kStatusWaitingApproval);
    s->Pending = core::List<core::Pause>(std::move(pauses));
    // An output from before the pause. It comes first in each resumed run, so two decided
    // approvals give 3 outputs and a granted step limit alone gives 1.
    s->PartialOutputs.push_back(core::FunctionOutput{"done1", "read", "earlier", false});
    // Set to a non-empty value so that tests can see a cancel or a declined step limit clear it.
    s->PreviousResponseID = "resp-1";
    return s;
  }
  static core::Pause Approval(std::string id) {
    return core::Pause{.Kind = core::kPauseApproval, .CallID = id, .Name = "write_note", .Arguments = "{\"a\":1}"};
  }

  ::testing::fixtures::TempDir tmp{"runtime-test"};
  // Initialised from tmp, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path dir = tmp.path();
  std::shared_ptr<tool::Registry> registry;
  std::shared_ptr<FakeLoop> loop = std::make_shared<FakeLoop>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeGranter> granter = std::make_shared<FakeGranter>();
};

TEST_F(RuntimeTest, NewNamesTheFirstMissingDependency) {
  // Registry and events are both null here; the message names the registry, which pins down the
  // order of the checks.
  auto r = Runtime::New(loop, nullptr, nullptr, models, history, granter, dir.string());
  EXPECT_EQ(r.error().message(), "registry is required");
  r = Runtime::New(loop, registry, events, models, history, nullptr, dir.string());
  EXPECT_EQ(r.error().message(), "auto granter is required");
  r = Runtime::New(loop, registry, events, models, history, granter, "");
  EXPECT_EQ(r.error().message(), "dataDir is required");
}

TEST_F(RuntimeTest, ABackgroundLoadHoldsInstanceCallsUntilTheInstancesAreIn) {
  auto gated = std::make_shared<GatedHistory>();
  auto stored = std::make_shared<core::Session>();
  stored->ID = "a";
  // Stored as running, so the failed status seen further down can only come from the load having
  // dealt with it.
  stored->Restore(core::kStatusRunning);
  stored->Role = core::kRoleMain;
  gated->stored = {stored};
  // Atomic because the error handler may run on another thread than the test's.
  std::atomic<int> errors{0};
  auto rt = Runtime::NewLoadingInBackground(loop, registry, events, models, gated, granter, dir.string(),
                                            [&](const kit::Error&) { ++errors; });
  ASSERT_TRUE(rt) << rt.error().message();
  (*rt)->BeginLoad();  // back while the load still waits
  ASSERT_TRUE(gated->WaitEntered());
  // Asked before the load ends, answered with the loaded instance.
  auto got = std::async(std::launch::async, [&] { return (*rt)->Get("a"); });
  // The async policy matters: a deferred call would start only at get(), after the gate is open,
  // and would not test the waiting.
  auto listed = std::async(std::launch::async, [&] { return (*rt)->List(100); });
  // A head start, so that both calls most likely ask while the load still
  // waits; a call that asks later is answered the same.
  std::this_thread::sleep_for(50ms);
  gated->Open();
  auto snap = got.get();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Instance.Status, core::kStatusFailed);
  auto list = listed.get();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 1u);
  (*rt)->AwaitLoad();
  // Read without the lock, which works only after AwaitLoad, when the load no longer adds to it.
  // The one entry is the store of the status changed from running to failed.
  EXPECT_EQ(gated->synced, std::vector<std::string>{"a"});
  EXPECT_EQ(errors.load(), 0);
}

TEST_F(RuntimeTest, AFailedBackgroundLoadIsHandedOver) {
  auto gated = std::make_shared<GatedHistory>();
  gated->fail = true;
  // Opened in advance, so the load fails without being held.
  gated->Open();
  // Takes one value only, so handing over the error twice would throw. Declared before rt so that
  // it is destroyed after that pointer.
  std::promise<std::string> failed;
  auto rt = Runtime::NewLoadingInBackground(loop, registry, events, models, gated, granter, dir.string(),
                                            [&](const kit::Error& e) { failed.set_value(e.message()); });
  ASSERT_TRUE(rt) << rt.error().message();
  (*rt)->BeginLoad();
  auto message = failed.get_future();
  ASSERT_EQ(message.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(message.get(), "history session a created_at is required");
  (*rt)->AwaitLoad();
  // Once the load has failed, a lookup is answered as for an unknown instance instead of waiting.
  EXPECT_EQ((*rt)->Get("a").error().message(), "instance not found: a");
}

TEST_F(RuntimeTest, ABackgroundLoadBeginsOnceAtItsBeginOrAtTheFirstInstanceCall) {
  auto stored = std::make_shared<core::Session>();
  stored->ID = "a";
  stored->Restore(core::kStatusCompleted);
  stored->Role = core::kRoleMain;
  // Not begun: the first call that needs the instances begins the load.
  auto gated = std::make_shared<GatedHistory>();
  gated->stored = {stored};
  gated->Open();
  // The error handler may be null; this load succeeds and has nothing to hand over.
  auto rt = Runtime::NewLoadingInBackground(loop, registry, events, models, gated, granter, dir.string(), nullptr);
  ASSERT_TRUE(rt) << rt.error().message();
  auto got = std::async(std::launch::async, [&] { return (*rt)->Get("a"); });
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(got.get());
  (*rt)->BeginLoad();
  (*rt)->BeginLoad();
  EXPECT_EQ((*rt)->List(100)->size(), 1u);
  {
    std::lock_guard lock(gated->gate_mu);
    // Get, two BeginLoad calls and List could each have begun a load; the count stays at 1.
    EXPECT_EQ(gated->loads, 1);
  }
  // Shut down before the load began: nothing loads, and nothing waits.
  auto never = std::make_shared<GatedHistory>();
  never->stored = {stored};
  auto idle = Runtime::NewLoadingInBackground(loop, registry, events, models, never, granter, dir.string(), nullptr);
  ASSERT_TRUE(idle) << idle.error().message();
  (*idle)->Shutdown();
  // Called on a thread of its own so that the wait for it can have a limit.
  auto waited = std::async(std::launch::async, [&] { (*idle)->AwaitLoad(); });
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  std::lock_guard lock(never->gate_mu);
  EXPECT_EQ(never->loads, 0);
}

TEST_F(RuntimeTest, RestartFailsRunningInstancesAndDropsAppRecords) {
  auto make = [](std::string id, std::string status, std::string role) {
    auto s = std::make_shared<core::Session>();
    s->ID = id;
    s->Restore(status);
    s->Role = role;
    return s;
  };
  // One instance for each outcome: the running one is failed, the waiting one is kept as it is,
  // and the one with the app role is dropped. They are stored before Make, since the runtime takes
  // its instances from the history.
  history->stored = {make("a", core::kStatusRunning, core::kRoleMain),
                     make("b", core::kStatusWaitingApproval, core::kRoleMain), make("c", core::kStatusCompleted, core::kRoleApp)};
  auto rt = Make();
  EXPECT_EQ(rt->Get("a")->Instance.Status, core::kStatusFailed);
  // The sessions are made without a time, so a non-zero one shows that the restart stamped it.
  EXPECT_FALSE(rt->Get("a")->Instance.UpdatedAt.IsZero());
  EXPECT_EQ(rt->Get("b")->Instance.Status, core::kStatusWaitingApproval);
  EXPECT_EQ(rt->Get("c").error().message(), "instance not found: c");
  // Only the changed instance is written back; "b" kept its status and "c" was dropped.
  EXPECT_EQ(history->synced, std::vector<std::string>{"a"});
}

TEST_F(RuntimeTest, SendTitlesRunsAndRefusesABusyInstance) {
  // Holds the first run, so the instance is still busy when the second Send arrives.
  loop->block = true;
  auto rt = Make();
  auto snap = rt->Create("", "", "");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Title, "新对话");
  EXPECT_EQ(history->Syncs(), 0u);  // no message yet: nothing stored
  // 26 characters between spaces. The title asserted below is the first 24 of them: the spaces are
  // trimmed first, and the cut counts characters, not bytes, as each of these takes three bytes in
  // UTF-8.
  std::string text = "  一二三四五六七八九十一二三四五六七八九十一二三四五六  ";
  ASSERT_TRUE(rt->Send(snap->ID, {.content = text, .ui_page = " page "}));
  ASSERT_TRUE(loop->WaitRuns(1));
  EXPECT_EQ(loop->starts[0].UIPage, "page");
  EXPECT_EQ(rt->Get(snap->ID)->Instance.Title, "一二三四五六七八九十一二三四五六七八九十一二三四");
  auto again = rt->Send(snap->ID, {.content = "more"});
  EXPECT_EQ(again.error().message(), "instance " + snap->ID + " is running");
  // The instance is still running here, yet the error is about the content, so the content is
  // checked before the busy state.
  EXPECT_EQ(rt->Send(snap->ID, {.content = ""}).error().message(), "message content is required");
  loop->Release();
  // Before the run and after it.
  EXPECT_TRUE(::testing::wait::WaitUntil([&] { return history->Syncs() >= 2; })) << history->Syncs();
}

TEST_F(RuntimeTest, ListKeepsEveryCategorisedInstance) {
  auto rt = Make();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(rt->Create("", "t", "")->ID);
  rt->Details().RememberCategories({ids[0], ids[1]}, "cat");
  auto list = rt->List(2);
  ASSERT_TRUE(list);
  // Five instances and a limit of 2 give 4: the two in "cat" and two of the other three.
  // Categorised instances are thus added to the limited part rather than cut by it.
  EXPECT_EQ(list->size(), 4u);
  EXPECT_EQ(rt->List(0).error().message(), "limit must be > 0");
}

TEST_F(RuntimeTest, ApproveRunsTheToolAndResumesOnceWithEveryOutput) {
  auto rt = Make();
  auto s = Waiting(*rt, {Approval("c1"), Approval("c2")});
  ASSERT_TRUE(rt->Approve(s->ID, "c1", true, false, false));
  // One pause is still undecided, so nothing resumes yet.
  EXPECT_EQ(loop->Runs(), 0u);
  EXPECT_EQ(rt->Get(s->ID)->Instance.Status, core::kStatusWaitingApproval);
  // The note exists before any run, so the tool is executed by the approval itself and not by the
  // resumed loop.
  EXPECT_TRUE(std::filesystem::exists(rt->Get(s->ID)->Instance.Workspace + "/note.txt"));
  EXPECT_TRUE(events->Has(core::kEventToolPending));
  // A decided pause leaves the pending list at once; repeating the decision is refused and does
  // not execute the tool again.
  EXPECT_EQ(rt->Approve(s->ID, "c1", true, false, false).error().message(), "pending call_id c1 not found");
  ASSERT_TRUE(rt->Approve(s->ID, "c2", false, false, false));
  ASSERT_TRUE(loop->WaitRuns(1));
  auto outs = loop->starts[0].ToolOutputs;
  // The partial output from before the pause, then the two decisions in order.
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].Output, "earlier");
  EXPECT_EQ(outs[1].Output, "written");
  // A rejection is fed back to the loop as an error output; the run still resumes.
  EXPECT_EQ(outs[2].Output, "user rejected this tool call");
  EXPECT_TRUE(outs[2].IsError);
}

TEST_F(RuntimeTest, ApproveArgumentsSkipAndPermanent) {
  auto rt = Make();
  // No instance "x" exists, yet these three errors concern the arguments, so the arguments are
  // checked before the instance is looked up.
  EXPECT_EQ(rt->Approve("x", "", true, false, false).error().message(), "call_id is required");
  EXPECT_EQ(rt->Approve("x", "c", true, false, true).error().message(),
            "skip cannot be combined with approved or permanent");
  EXPECT_EQ(rt->Approve("x", "c", false, true, false).error().message(), "permanent approval requires approved=true");
  // The question stays pending after c1 is approved, so this instance never resumes here and the
  // first recorded run belongs to s2.
  auto s = Waiting(*rt, {Approval("c1"), core::Pause{.Kind = core::kPauseQuestion, .CallID = "q1", .Name = "ask"}});
  EXPECT_EQ(rt->Approve(s->ID, "q1", true, false, false).error().message(),
            "pending call_id q1 is question, not approval");
  ASSERT_TRUE(rt->Approve(s->ID, "c1", true, true, false));
  // A permanent approval is granted for the tool's name, not for the single call.
  EXPECT_EQ(granter->granted, std::vector<std::string>{"write_note"});
  auto s2 = Waiting(*rt, {Approval("c9")});
  ASSERT_TRUE(rt->Approve(s2->ID, "c9", false, false, true));
  ASSERT_TRUE(loop->WaitRuns(1));
  // Index 0 is the earlier partial output. A skip differs from a rejection in that its output is
  // not an error.
  EXPECT_EQ(loop->starts[0].ToolOutputs[1].Output, "user skipped this tool call");
  EXPECT_FALSE(loop->starts[0].ToolOutputs[1].IsError);
}

TEST_F(RuntimeTest, ConcurrentDecisionsResumeExactlyOnce) {
  auto rt = Make();
  std::vector<core::Pause> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(Approval("c" + std::to_string(i)));
  auto s = Waiting(*rt, pauses);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 2; ++k) {  // two requests for each pause
      // i is captured by value because the loop changes it while the threads run. The result is
      // dropped: which of the two requests for a pause wins is open.
      threads.emplace_back([&, i] { (void)rt->Approve(s->ID, "c" + std::to_string(i), true, false, false); });
    }
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(loop->WaitRuns(1));
  // Every decision has returned, so any run it began is submitted; once
  // Shutdown has joined the workers, no second run can still come.
  rt->Shutdown();
  EXPECT_EQ(loop->Runs(), 1u);
  // 7 is the earlier output plus one for each of the 6 pauses; a decision counted twice would give
  // more.
  EXPECT_EQ(loop->starts[0].ToolOutputs.size(), 7u);
}

TEST_F(RuntimeTest, ApprovalNeverResumesACancelledInstance) {
  auto rt = Make();
  auto s = Waiting(*rt, {Approval("c1")});
  ASSERT_TRUE(rt->Cancel(s->ID));
  EXPECT_EQ(rt->Approve(s->ID, "c1", true, false, false).error().message(),
            "instance " + s->ID + " is not waiting_approval");
  std::lock_guard lock(*s);
  EXPECT_EQ(s->Status(), core::kStatusCancelled);
  // Waiting set this to "resp-1"; the cancel clears it.
  EXPECT_TRUE(s->PreviousResponseID.empty());
  EXPECT_TRUE(events->Has(core::kEventInstanceStatus));
}

TEST_F(RuntimeTest, AnApprovalThatEndsAfterItsInstanceWasForgottenStartsNoRun) {
  auto gate = std::make_shared<GateTool>();
  ASSERT_TRUE(registry->Register(gate));
  auto rt = Make();
  auto s = Waiting(*rt, {core::Pause{.Kind = core::kPauseApproval, .CallID = "g1", .Name = "gate", .Arguments = "{}"}});
  // Written by the thread and read only after the join, so it needs no lock.
  kit::Status approved;
  std::thread t([&] { approved = rt->Approve(s->ID, "g1", true, false, false); });
  // Makes sure the tool is in the middle of its call when the instance is forgotten; without it,
  // Forget could come before the approval.
  ASSERT_TRUE(gate->WaitEntered());
  ASSERT_TRUE(rt->Forget({s->ID}));
  gate->Open();
  t.join();
  // The approval itself still reports success, though its instance is gone by the time the tool
  // ends.
  EXPECT_TRUE(approved);
  EXPECT_FALSE(rt->Get(s->ID));
  // The approval has returned; once Shutdown has joined the workers, a run
  // it began would have reached the loop.
  rt->Shutdown();
  EXPECT_EQ(loop->Runs(), 0u);
}

TEST_F(RuntimeTest, AnswerFeedsThePayloadBack) {
  auto rt = Make();
  // With no answers and no skip the call is refused before the instance is looked up.
  EXPECT_EQ(rt->Answer("x", nullptr, false).error().message(), "answers are required");
  auto only_approval = Waiting(*rt, {Approval("c1")});
  // Written with q2 first, but std::map keeps its keys sorted, so the payload below begins with
  // q1.
  std::map<std::string, std::string> answers{{"q2", "b"}, {"q1", "a"}};
  EXPECT_EQ(rt->Answer(only_approval->ID, &answers, false).error().message(),
            "instance " + only_approval->ID + " has no pending question");
  auto s = Waiting(*rt, {core::Pause{.Kind = core::kPauseQuestion, .CallID = "q", .Name = "ask"}});
  ASSERT_TRUE(rt->Answer(s->ID, &answers, false));
  ASSERT_TRUE(loop->WaitRuns(1));
  EXPECT_EQ(loop->starts[0].ToolOutputs.back().Output, R"({"q1":"a","q2":"b"})");
  // With skip set, null answers are accepted and the payload says only that the question was
  // skipped.
  EXPECT_EQ(*marshalAnswerPayload(nullptr, true), R"({"skipped":true})");
}

TEST_F(RuntimeTest, StepLimitGrantAndDecline) {
  auto rt = Make();
  auto limit = core::Pause{.Kind = core::kPauseStepLimit, .CallID = "sl", .Grant = 40};
  // The value under "confirmed" decides between granting the steps and ending the instance.
  std::map<std::string, std::string> yes{{"confirmed", "true"}}, no{{"confirmed", "false"}};
  // With an approval still pending the grant is kept and nothing starts.
  auto mixed = Waiting(*rt, {Approval("c1"), limit});
  ASSERT_TRUE(rt->Answer(mixed->ID, &yes, false));
  EXPECT_EQ(loop->Runs(), 0u);
  {
    std::lock_guard lock(*mixed);
    // The pause's Grant of 40 is kept on the instance, to be used once the approval is decided
    // too.
    EXPECT_EQ(mixed->ExtraSteps, 40);
    EXPECT_EQ(mixed->Status(), core::kStatusWaitingApproval);
  }
  auto s = Waiting(*rt, {limit});
  ASSERT_TRUE(rt->Answer(s->ID, &yes, false));
  ASSERT_TRUE(loop->WaitRuns(1));
  // Only the earlier output: a granted step limit adds no tool output of its own.
  EXPECT_EQ(loop->starts[0].ToolOutputs.size(), 1u);
  auto d = Waiting(*rt, {limit});
  ASSERT_TRUE(rt->Answer(d->ID, &no, false));
  EXPECT_TRUE(events->Has(core::kEventInstanceCompleted));
  std::lock_guard lock(*d);
  // Declining ends the instance as completed, grants no steps, and clears the response id and the
  // partial output that Waiting had set.
  EXPECT_EQ(d->Status(), core::kStatusCompleted);
  EXPECT_EQ(d->ExtraSteps, 0);
  EXPECT_TRUE(d->PreviousResponseID.empty());
  EXPECT_TRUE(d->PartialOutputs.empty());
}

TEST_F(RuntimeTest, ScheduledRunsOnTheCallerAndReportsItsError) {
  auto rt = Make();
  auto bg = kit::Context::Background();
  EXPECT_EQ(rt->StartScheduled(bg, " ", "g", "", "", "").second.error().message(), "scheduled title is required");
  EXPECT_EQ(rt->StartScheduled(bg, "t", " ", "", "", "").second.error().message(), "scheduled goal is required");
  auto [cctx, cancel] = kit::WithCancel(bg);
  cancel();
  auto [none, err] = rt->StartScheduled(cctx, "t", "g", "", "", "");
  // An empty id means that no instance was made; a context that is already cancelled is refused
  // that early.
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(kit::Is(err.error(), kit::ErrCanceled));
  loop->fail = true;
  auto [id, res] = rt->StartScheduled(bg, "schedule:daily", " goal ", "", "", " task1 ");
  // The run failed after the instance was made, so the id and the error come back together.
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(res.error().message(), "model broke");
  auto got = rt->Get(id);
  EXPECT_EQ(got->Instance.Label, "task1");
  EXPECT_EQ(got->Instance.Role, core::kRoleScheduled);
  // Get finds the scheduled instance by its id, but List leaves it out.
  EXPECT_TRUE(rt->List(10)->empty());
  // No WaitRuns is needed: the loop ran on this thread and has returned.
  EXPECT_EQ(loop->starts[0].UserText, "goal");
}

TEST_F(RuntimeTest, OnboardingAndHost) {
  // Keeps the onboarding run going, so the instance is still active when it is looked up.
  loop->block = true;
  auto rt = Make();
  EXPECT_EQ(rt->StartOnboarding("", "", " ", "").error().message(), "onboarding title is required");
  EXPECT_EQ(rt->StartOnboarding("", "", "t", " ").error().message(), "onboarding kickoff is required");
  EXPECT_FALSE(rt->ActiveOnboarding().second);
  auto on = rt->StartOnboarding("", "", "t", "hello");
  ASSERT_TRUE(on);
  auto [active, found] = rt->ActiveOnboarding();
  EXPECT_TRUE(found);
  EXPECT_EQ(active.ID, on->ID);
  auto host = rt->Host();
  // An id with no tracked cancel is ignored.
  host.FireCancel("nobody");
  auto child = std::make_shared<core::Session>();
  child->ID = "kid";
  // The parent link is what makes Forget of the onboarding instance remove this one as well.
  child->ParentID = on->ID;
  host.StoreSession(child);
  EXPECT_EQ(*host.LoadSession("kid"), child);
  ASSERT_TRUE(rt->Forget({on->ID}));
  EXPECT_FALSE(host.LoadSession("kid"));
  // Lets a run that is still held end now rather than at its 5 s limit.
  loop->Release();
}


// A loop stand-in whose run goes on until its context ends.
class UntilCancelledLoop : public Loop {
 public:
  kit::Status Run(const kit::Context& ctx, const std::shared_ptr<core::Session>& s, const Start&) override {
    {
      std::lock_guard lock(*s);
      s->BeginRun(kit::Now());
    }
    std::unique_lock lock(mu);
    ++runs;
    cv.notify_all();
    // The callback takes mu before it notifies, so a cancel cannot fall between the check of
    // ctx.Done() and the sleep. The wait below has no time limit, so a missed wake-up would hold
    // the worker for good.
    auto woken = ctx.OnDone([this] {
      std::lock_guard inner(mu);
      cv.notify_all();
    });
    cv.wait(lock, [&] { return ctx.Done(); });
    // Leaves the status as BeginRun set it; the shutdown test relies on that to see that nothing
    // else changes it.
    return kit::Fail(*ctx.Err());
  }
  core::FunctionOutput RecordDecision(const std::shared_ptr<core::Session>&, const core::ToolCall&,
                                      const core::ToolResult&, int64_t) override {
    return {};
  }
  bool WaitRuns(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return runs >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
};

TEST_F(RuntimeTest, ShutdownCancelsTheRunsGoingAndWaitsForTheirWorkers) {
  auto until = std::make_shared<UntilCancelledLoop>();
  auto made = Runtime::New(until, registry, events, models, history, granter, dir.string());
  ASSERT_TRUE(made);
  auto rt = *made;
  // Two instances, because one instance refuses a second message while it is running.
  auto a = rt->Create("", "", "");
  auto b = rt->Create("", "", "");
  ASSERT_TRUE(rt->Send(a->ID, {.content = "one"}));
  ASSERT_TRUE(rt->Send(b->ID, {.content = "two"}));
  ASSERT_TRUE(until->WaitRuns(2));
  EXPECT_EQ(history->Syncs(), 2u);  // each message, before its run

  rt->Shutdown();
  // Both workers have ended and stored their instance; the cancel of the
  // shutdown leaves the status the run had.
  EXPECT_EQ(history->Syncs(), 4u);
  EXPECT_EQ(rt->Get(a->ID)->Instance.Status, core::kStatusRunning);
  // A Cancel of an instance emits this event; the cancel that comes from Shutdown does not.
  EXPECT_FALSE(events->Has(core::kEventInstanceStatus));

  // Nothing runs any more, and a second call changes nothing.
  auto c = rt->Create("", "", "");
  // Send still succeeds after the shutdown, but the message starts no run: the count below stays
  // at 2.
  ASSERT_TRUE(rt->Send(c->ID, {.content = "three"}));
  rt->Shutdown();
  std::lock_guard lock(until->mu);
  EXPECT_EQ(until->runs, 2);
}

}  // namespace
}  // namespace harness::runtime
