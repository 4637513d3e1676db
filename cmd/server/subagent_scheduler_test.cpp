// The sub-agent scheduler inside the server's own composition: a temp data
// folder, the real instance manager, loop, tools and stores, and the fake
// model endpoint answering parent and children.
#include "harness/subagent/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/compose.h"
#include "cmd/server/lifecycle.h"
#include "harness/agentprofile/service.h"
#include "harness/core/core.h"
#include "harness/eventbus/bus.h"
#include "harness/general/service.h"
#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/mcp.h"
#include "harness/persist/models.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/builtin/runagent.h"
#include "harness/tool/registry.h"
#include "internal/config/config.h"
#include "kit/json.h"
#include "kit/text.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"
#include "testing/fixtures/watcher.h"
#include "testing/wait/wait.h"

namespace harness::subagent {
namespace {

using ::testing::wait::WaitUntil;

namespace fm = ::testing::fakemodel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// AddProfile uses this as its default prompt. The parallel-limit test also relies on it as a
// marker: a request whose system text equals it comes from a child, while a request with other
// system text comes from the parent.
constexpr char kChildPrompt[] = "You are the child researcher.";

// The system text of a chat-completions request body; empty when none.
std::string SystemOf(const fm::RecordedRequest& r) {
  auto j = r.Json();
  // A body with no messages, a non-array value or an empty array gives an empty string, so callers
  // can compare the result without checking the shape first.
  if (!j.contains("messages") || !j["messages"].is_array() || j["messages"].empty()) return "";
  const auto& first = j["messages"][0];
  if (first.value("role", "") != "system") return "";
  return first.value("content", "");
}

// The tool outputs a chat-completions request feeds back, by call id.
std::map<std::string, std::string> ToolOutputsOf(const fm::RecordedRequest& r) {
  // A request carries the conversation so far, so the outputs of earlier turns show up here too.
  // If a call id occurs twice the later message wins. Callers index the returned map directly: an
  // id that is not there reads as an empty string and fails the comparison.
  std::map<std::string, std::string> out;
  auto j = r.Json();
  if (!j.contains("messages")) return out;
  for (const auto& m : j["messages"]) {
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  }
  return out;
}

// Keeps the order in which the request lists the tools, so a comparison with a vector checks the
// order as well as the set. A request that offers no tools gives an empty list.
std::vector<std::string> ToolNamesOf(const fm::RecordedRequest& r) {
  std::vector<std::string> out;
  auto j = r.Json();
  if (!j.contains("tools")) return out;
  for (const auto& t : j["tools"]) out.push_back(t["function"].value("name", ""));
  return out;
}

// Matches whole elements only; a name or line that merely contains the text does not count.
bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Counts the RunAgent calls that have returned, so that a test can wait for
// the refused ones before it lets the admitted children finish.
class CountingRunner : public tool::builtin::AgentRunner {
 public:
  explicit CountingRunner(std::shared_ptr<Scheduler> s) : s_(std::move(s)) {}
  // Passes the call to the real scheduler and blocks for as long as it does. The mutex is taken
  // only after the scheduler has returned, so counting never makes parallel calls wait for one
  // another.
  std::pair<std::string, kit::Status> RunAgent(const kit::Context& ctx, std::string_view agent_id,
                                               std::string_view goal, std::string_view label) override {
    auto out = s_->RunAgent(ctx, agent_id, goal, label);
    {
      std::lock_guard lk(mu_);
      ++returned_;
    }
    cv_.notify_all();
    return out;
  }
  // The count runs from construction and never resets, so n is a total. Returns that happened
  // before the wait count as well, because the predicate is checked first. The result is false
  // once 20 seconds pass without reaching n.
  bool WaitReturned(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return returned_ >= n; });
  }

 private:
  std::shared_ptr<Scheduler> s_;
  std::mutex mu_;
  std::condition_variable cv_;
  int returned_ = 0;  // guarded by mu_
};

// Fixture that gives each test its own composed services over a fresh temp folder and a fake model
// endpoint. Tests queue the model's replies, start runs through the runtime or call the scheduler
// directly, then inspect sessions, events and the recorded requests.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = root_ + "/ws";
    fs::create_directories(ws_);
    fs::create_directories(root_ + "/data");
    auto srv = fm::Server::Start();
    // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
    // checks the runtime and the fake server before using them.
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    fake_ = std::move(*srv);

    cfg_.Port = 1;
    cfg_.GinMode = "release";
    // The databases and the key file all live below the temp root, so tests share no state with
    // each other or with an installed server.
    cfg_.DataDir = root_ + "/data";
    cfg_.SecretKeyFile = root_ + "/config/Halvora/secret.key";
    cfg_.MaxSteps = 40;
    cfg_.DBDriver = "sqlite";
    cfg_.DBDSN = cfg_.DataDir + "/agent.db";
    cfg_.AppDBDSN = cfg_.DataDir + "/app.db";
    cfg_.AppFTSDBDSN = cfg_.DataDir + "/app_fts.db";
    cfg_.KnowledgeFTSDBDSN = cfg_.DataDir + "/knowledge_fts.db";
    s_ = cmd::server::Compose(cfg_, closers_);
    ASSERT_TRUE(s_.subagents);
    // Taken right after composing, before any instance runs. WaitIdle reads every reference above
    // this number as work that has not let go of the runtime, so nothing that keeps a runtime
    // reference for the whole test may be added after this line.
    baseline_ = s_.runtime.use_count();
    // Created before the first instance exists, so that tests can ask for events from the very
    // start of a run.
    watcher_ = std::make_unique<::testing::fixtures::EventWatcher>(*s_.bus);

    persist::LLMModel m;
    m.name = "Fake";
    m.openai_api_key = "sk-test";
    m.openai_model = "fake-model";
    // The endpoint has to be running by now, since its address goes into the stored model. The
    // completions mode below matters too: the request helpers above read only the chat-completions
    // body shape.
    m.openai_base_url = fake_->base_url();
    m.chat_mode = core::kChatModeCompletions;
    m.max_steps = 10;
    m.context_window = 128000;
    m.extra_body = "{}";
    auto created = s_.model_settings->CreateModel(kit::Context::Background(), m);
    ASSERT_TRUE(created) << created.error().message();
    model_id_ = created->id;
    logs_.Start();
  }

  // The order matters. Runs are cancelled and waited for while the endpoint and the services still
  // exist; only then does the endpoint stop, the watcher leave the bus, the closers run and the
  // services go.
  void TearDown() override {
    logs_.Stop();
    if (s_.runtime) {
      // Holds only the parents made by NewParent. Sessions that a test stores in the host by hand
      // are not cancelled here, so those tests remove them themselves.
      for (const auto& id : ids_) {
        auto snap = s_.runtime->Get(id);
        if (snap && (snap->Instance.Status == core::kStatusRunning ||
                     snap->Instance.Status == core::kStatusWaitingApproval)) {
          (void)s_.runtime->Cancel(id);
        }
      }
      // A non-fatal check, so that the rest of the cleanup still runs when a run hangs.
      EXPECT_TRUE(WaitIdle());
    }
    if (fake_) fake_->Stop();
    // The watcher was built on a reference to the bus, so it has to go before the bus is closed
    // and released below.
    watcher_.reset();
    closers_.RunAll();
    s_ = {};
  }

  bool WaitIdle() {
    // Runs end on other threads, so the reference count is polled rather than read once. It gives
    // up after 20 seconds. A test that copies the runtime pointer and keeps the copy would hold
    // the count above the baseline and never be idle.
    return WaitUntil([&] { return s_.runtime.use_count() <= baseline_; }, 20s);
  }

  // By default makes an enabled profile with the Read tool and the marker prompt. A failed
  // creation is recorded without ending the test and yields an empty profile, because the fatal
  // assertions cannot be used in a function that returns a value.
  persist::AgentProfile AddProfile(const std::string& name, std::vector<std::string> tools = {"Read"},
                                   std::string prompt = kChildPrompt) {
    agentprofile::AgentProfileInput in;
    in.name = name;
    in.description = "does " + name;
    in.system_prompt = std::move(prompt);
    in.enabled = true;
    in.source = "app";
    in.tool_names = std::move(tools);
    auto p = s_.agent_profiles->Create(kit::Context::Background(), in);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : persist::AgentProfile{};
  }

  // Creates the instance without starting a run. The id is remembered so that TearDown can cancel
  // it if it is still active.
  std::string NewParent() {
    auto inst = s_.runtime->Create(ws_, "", model_id_);
    EXPECT_TRUE(inst) << (inst ? "" : inst.error().message());
    if (!inst) return "";
    ids_.push_back(inst->ID);
    return inst->ID;
  }

  std::shared_ptr<core::Session> Sess(const std::string& id) {
    auto s = s_.runtime->Host().LoadSession(id);
    EXPECT_TRUE(s) << id;
    return s ? *s : nullptr;
  }

  // Finds direct children only, by their parent id, among the sessions the host holds. Finished
  // children are still included. The order is not fixed, so callers compare counts or pick a child
  // by identity.
  std::vector<std::shared_ptr<core::Session>> Children(const std::string& parent) {
    std::vector<std::shared_ptr<core::Session>> out;
    s_.runtime->Host().RangeSessions([&](const std::shared_ptr<core::Session>& s) {
      if (s->ParentID == parent) out.push_back(s);
      return true;
    });
    return out;
  }

  static fm::Call RunAgentCall(const std::string& call_id, const std::string& agent_id, const std::string& label,
                               const std::string& goal = "look it up") {
    // The arguments travel as JSON text inside the call, not as a nested object, hence the dump.
    return {call_id, "RunAgent", kit::JSON{{"agent_id", agent_id}, {"goal", goal}, {"label", label}}.dump()};
  }

  // A context as the RunAgent tool gets it from the parent's run.
  kit::Context EnvCtx(const std::string& parent, int64_t depth = 0) {
    // Lets a test call the scheduler without a model turn. Depth 0 stands for a top-level parent;
    // depth 1 makes the caller look like a sub-agent, which the scheduler refuses.
    return core::WithEnv(kit::Context::Background(), core::ExecEnv{parent, ws_, depth, core::kRoleMain});
  }

  ::testing::fixtures::TempDir tmp_{"subagent"};
  // Initialised from the temp folder, so it must stay declared after it. Members are destroyed in
  // reverse order, which also makes the folder outlive the services and the endpoint.
  std::string root_ = tmp_.path();
  std::string ws_;
  std::unique_ptr<fm::Server> fake_;
  internal::config::Config cfg_;
  cmd::server::Closers closers_;
  cmd::server::Services s_;
  long baseline_ = 0;
  std::unique_ptr<::testing::fixtures::EventWatcher> watcher_;
  std::string model_id_;
  std::vector<std::string> ids_;
  ::testing::fixtures::LogCapture logs_{::testing::fixtures::LogCapture::kLater};
};

TEST_F(SchedulerTest, RunAgentRunsTheProfileAsAChildAndFeedsBackItsSummary) {
  auto profile = AddProfile("研究员");
  auto parent = NewParent();
  // The replies are used in queue order: the parent's tool call, the child's answer, then the
  // parent's closing answer. This is a fixed sequence because the parent's turn waits for its
  // child. The spaces in the label are deliberate; the child must end up with the trimmed form.
  fake_->Enqueue(fm::chat::Answer("p1", {}, {RunAgentCall("call_run", profile.id, " web ")}));
  fake_->Enqueue(fm::chat::Answer("c1", {"child ", "result"}));
  fake_->Enqueue(fm::chat::Answer("p2", {"all done"}));
  ASSERT_TRUE(s_.runtime->Send(parent, {.content = "research this"}));
  ASSERT_TRUE(watcher_->Wait(parent, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());

  auto children = Children(parent);
  ASSERT_EQ(children.size(), 1u);
  auto child = children[0];
  {
    // The session is its own lock. The scope ends before the parent is cancelled further down,
    // since cancelling has to deal with this child as well.
    std::lock_guard lk(*child);
    EXPECT_EQ(child->Role, core::kRoleSub);
    EXPECT_EQ(child->Title, "sub:web");
    EXPECT_EQ(child->Label, "web");
    EXPECT_EQ(child->Workspace, ws_);
    // One more than the parent's depth of 0.
    EXPECT_EQ(child->Depth, 1);
    EXPECT_EQ(child->ModelID, model_id_) << "the parent's model";
    EXPECT_EQ(child->Status(), core::kStatusCompleted);
    ASSERT_FALSE(child->Messages.empty());
    EXPECT_EQ(child->Messages[0].Role, core::kMessageUser);
    EXPECT_EQ(child->Messages[0].Content, "look it up");
  }

  auto requests = fake_->Requests();
  // Two requests from the parent with the child's one between them, which fixes the indexes used
  // below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(SystemOf(requests[1]), kChildPrompt) << "the profile's prompt alone, no product prompt";
  EXPECT_EQ(ToolNamesOf(requests[1]), (std::vector<std::string>{"Read"}));
  EXPECT_TRUE(Has(ToolNamesOf(requests[0]), "RunAgent"));
  // The exact text the model reads: one header field per line, a blank line, then the child's
  // answer with its two streamed pieces joined, "child " and "result" giving "child result".
  EXPECT_EQ(ToolOutputsOf(requests[2])["call_run"],
            "status: completed\nchild_id: " + child->ID + "\nagent_id: " + profile.id +
                "\nagent_name: 研究员\nlabel: web\n\nchild result");

  // The child's events are its own; the parent sees its progress lines.
  EXPECT_TRUE(watcher_->Count(child->ID, core::kEventLoopStep) == 1);
  std::vector<std::string> lines;
  for (const auto& ev : watcher_->Of(parent, core::kEventLoopPrepare)) lines.push_back(ev.Text);
  EXPECT_TRUE(Has(lines, "研究员 · 已启动"));
  EXPECT_TRUE(Has(lines, "研究员 · 生成中"));
  // The account service counts the start on its own thread; without one
  // configured the count fails with its line, and the child ran all the same.
  const std::string counted = "record sub agent call 研究员: NODE_API_BASE is required";
  EXPECT_TRUE(WaitUntil([&] { return logs_.Has(counted); }));
  EXPECT_FALSE(logs_.HasPart("sub agent call counter is required"));
  EXPECT_TRUE(s_.history->LoadAll().has_value());

  // Cancelling the parent later still announces its finished child.
  ASSERT_TRUE(s_.runtime->Cancel(parent));
  // Read without waiting, so the event must have been published by the time Cancel returned. It
  // announces cancelled, while the session itself stays completed.
  auto cancelled = watcher_->Of(child->ID, core::kEventInstanceStatus);
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back().Status, core::kStatusCancelled);
  std::lock_guard lk(*child);
  EXPECT_EQ(child->Status(), core::kStatusCompleted) << "a finished child keeps its status";
}

TEST_F(SchedulerTest, AdmitsExactlyTheLimitOfParallelChildren) {
  // The last argument is the limit on active children per parent; the same 2 comes back in the
  // refusal text checked below.
  ASSERT_TRUE(s_.general->Save(kit::Context::Background(), true, 50, true, 2));
  auto profile = AddProfile("worker");
  // Every call of the parent goes through a runner that counts returns.
  auto counting = std::make_shared<CountingRunner>(s_.subagents);
  // The built-in tool is replaced under the same name, so the model's calls reach the same
  // scheduler but pass the counter on their way back.
  ASSERT_TRUE(s_.tools->Unregister("RunAgent"));
  ASSERT_TRUE(s_.tools->Register(tool::builtin::NewRunAgent(counting)));

  auto gate = std::make_shared<fm::Gate>();
  std::atomic<int> child_requests{0};
  // The order in which the children and the parent ask is not fixed once children run in parallel,
  // so replies are chosen by system prompt instead of being queued. The counter is atomic because
  // requests may be answered on several threads.
  fake_->SetFallback([&, gate](const fm::RecordedRequest& r) {
    if (SystemOf(r) == kChildPrompt) {
      ++child_requests;
      auto reply = fm::chat::Answer("c", {"child done"});
      // The first piece of each child's reply is held back until the gate opens. Both admitted
      // children therefore stay active while the other two calls are judged; a child that finished
      // early would free a place and let a third one in.
      reply.pieces.front().gate = gate;
      return reply;
    }
    return fm::chat::Answer("p2", {"finished"});
  });
  auto parent = NewParent();
  fake_->Enqueue(fm::chat::Answer("p1", {},
                                  {RunAgentCall("call_0", profile.id, "a"), RunAgentCall("call_1", profile.id, "b"),
                                   RunAgentCall("call_2", profile.id, "c"), RunAgentCall("call_3", profile.id, "d")}));
  ASSERT_TRUE(s_.runtime->Send(parent, {.content = "split the work"}));

  // With the gate shut no admitted child can finish, so the first two returns have to be the
  // refusals.
  ASSERT_TRUE(counting->WaitReturned(2)) << "the refused calls come back while the others run";
  // Three requests are the parent's first one and one from each admitted child.
  ASSERT_TRUE(fake_->WaitForRequests(3, 20s));
  EXPECT_EQ(Children(parent).size(), 2u);
  gate->Open();
  ASSERT_TRUE(watcher_->Wait(parent, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());

  EXPECT_EQ(child_requests.load(), 2);
  EXPECT_EQ(Children(parent).size(), 2u) << "exactly the limit was admitted";
  auto requests = fake_->Requests();
  // The parent's opening request, two children and the parent's closing request. The last one
  // carries all four tool outputs.
  ASSERT_EQ(requests.size(), 4u);
  int refused = 0, summaries = 0;
  // Which two of the four calls get in depends on timing, so the outputs are counted by kind and
  // not looked up by call id.
  for (const auto& [call, output] : ToolOutputsOf(requests.back())) {
    if (output == "subagent max_count is 2, parent " + parent + " already has 2 active sub agents") ++refused;
    if (output.rfind("status: completed\nchild_id: ", 0) == 0) ++summaries;
  }
  EXPECT_EQ(refused, 2) << requests.back().body;
  EXPECT_EQ(summaries, 2) << requests.back().body;

  // Finished children free their places.
  auto [text, st] = s_.subagents->RunAgent(EnvCtx(parent), profile.id, "once more", "e");
  // The gate is already open and the fallback still set, so this child is answered at once. The
  // total becomes 3 because the two finished children stay listed but no longer count against the
  // limit.
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(Children(parent).size(), 3u);
}

TEST_F(SchedulerTest, CancellingTheParentCancelsAChildThatWaitsForApproval) {
  auto profile = AddProfile("cleaner", {"Delete"});
  auto parent = NewParent();
  // The child asks for a deletion that needs approval. Its RunAgent call does not block until
  // someone decides; it returns the waiting status, and so the parent goes on to its second
  // request.
  fake_->Enqueue(fm::chat::Answer("p1", {}, {RunAgentCall("call_run", profile.id, "clean")}));
  fake_->Enqueue(
      fm::chat::Answer("c1", {}, {{"call_del", "Delete", kit::JSON{{"path", "old.txt"}}.dump()}}));
  // The parent's next answer never ends, so the parent is still running.
  fake_->Enqueue(fm::chat::Answer("p2", {"thinking"}).End(fm::Ending::kHold));
  ASSERT_TRUE(s_.runtime->Send(parent, {.content = "tidy up"}));
  // The third request is the parent's second turn. Once it has arrived, the child has reached its
  // waiting state and its summary has been fed back.
  ASSERT_TRUE(fake_->WaitForRequests(3, 20s));

  auto children = Children(parent);
  ASSERT_EQ(children.size(), 1u);
  auto child = children[0];
  {
    std::lock_guard lk(*child);
    EXPECT_EQ(child->Status(), core::kStatusWaitingApproval);
    // A waiting child shows some progress text; the cancellation below must clear it along with
    // changing the status.
    EXPECT_FALSE(child->Progress.empty());
  }
  // The parent's turn got the child's summary, marked as an error: the
  // child left no text.
  EXPECT_EQ(ToolOutputsOf(fake_->Requests()[2])["call_run"],
            "status: waiting_approval\nchild_id: " + child->ID + "\nagent_id: " + profile.id +
                "\nagent_name: cleaner\nlabel: clean\n\nsub agent finished without assistant text");

  ASSERT_TRUE(s_.runtime->Cancel(parent));
  // The child has no run of its own in progress here, so its cancelled status can only come from
  // cancelling the parent.
  ASSERT_TRUE(watcher_->Wait(child->ID, core::kEventInstanceStatus, 1, core::kStatusCancelled));
  {
    std::lock_guard lk(*child);
    EXPECT_EQ(child->Status(), core::kStatusCancelled);
    EXPECT_EQ(child->Progress, "");
  }
  EXPECT_EQ(s_.runtime->Get(parent)->Instance.Status, core::kStatusCancelled);
  ASSERT_TRUE(WaitIdle());
  // The stored child says so too.
  auto all = s_.history->LoadAll();
  ASSERT_TRUE(all);
  bool stored = false;
  // Reads the sessions back from the history store, which shows that the cancellation was saved
  // and not only changed in memory.
  for (const auto& s : *all) stored = stored || (s->ID == child->ID && s->Status() == core::kStatusCancelled);
  EXPECT_TRUE(stored);
}

TEST_F(SchedulerTest, CancellingAChildLetsTheParentsTurnGoOn) {
  auto profile = AddProfile("slow");
  auto parent = NewParent();
  fake_->Enqueue(fm::chat::Answer("p1", {}, {RunAgentCall("call_run", profile.id, "")}));
  fake_->Enqueue(fm::chat::Answer("c1", {"partial"}).End(fm::Ending::kHold));
  fake_->Enqueue(fm::chat::Answer("p2", {"carried on"}));
  ASSERT_TRUE(s_.runtime->Send(parent, {.content = "go"}));
  // The second request is the child's. Its reply is held open after "partial", so the cancel below
  // reaches the child in the middle of its answer.
  ASSERT_TRUE(fake_->WaitForRequests(2, 20s));
  auto children = Children(parent);
  ASSERT_EQ(children.size(), 1u);
  const std::string child = children[0]->ID;
  EXPECT_EQ(children[0]->Title, "sub:slow") << "a blank label gives the profile's name";

  ASSERT_TRUE(s_.runtime->Cancel(child));
  ASSERT_TRUE(watcher_->Wait(parent, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(s_.runtime->Get(parent)->Instance.Status, core::kStatusCompleted);
  EXPECT_EQ(s_.runtime->Get(child)->Instance.Status, core::kStatusCancelled);
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::string output = ToolOutputsOf(requests[2])["call_run"];
  // The test pins only the frame of the output: it opens with a status line, names the child and
  // ends with the cancellation error. The parent gets this as an ordinary tool result and
  // completes with its next answer.
  EXPECT_EQ(output.rfind("status: ", 0), 0u) << output;
  EXPECT_NE(output.find("\nchild_id: " + child + "\n"), std::string::npos) << output;
  EXPECT_EQ(output.substr(output.size() - std::string("context canceled").size()), "context canceled") << output;
}

TEST_F(SchedulerTest, RefusalsLeaveNoChild) {
  auto good = AddProfile("good");
  auto off = AddProfile("off");
  // AddProfile can only create enabled profiles, so this one is disabled afterwards by an update
  // that sends its fields again.
  agentprofile::AgentProfileInput in;
  in.name = "off";
  in.description = "does off";
  in.system_prompt = kChildPrompt;
  in.enabled = false;
  in.source = "app";
  ASSERT_TRUE(s_.agent_profiles->Update(kit::Context::Background(), off.id, in));
  auto binds_run = AddProfile("binds-run");
  auto binds_unknown = AddProfile("binds-unknown");
  {
    ::testing::fixtures::RawDB db(cfg_.DBDSN);
    // These bindings are written straight to the table, past the profile service, so the refusals
    // have to come from the scheduler when it is asked to start the child. The scope closes this
    // connection before the scheduler is used.
    db.Exec("UPDATE agent_profiles SET tool_names_json = '[\"RunAgent\"]' WHERE id = ?", {binds_run.id});
    db.Exec("UPDATE agent_profiles SET tool_names_json = '[\"NoSuchTool\"]' WHERE id = ?", {binds_unknown.id});
  }
  auto parent = NewParent();

  // A parent without a model, held in memory only.
  auto orphan = std::make_shared<core::Session>();
  // It has no model id, which is the one thing its case needs. It never enters the list of
  // parents, so the test removes it at the end.
  orphan->ID = core::NewID();
  orphan->Restore(core::kStatusRunning);
  orphan->Workspace = ws_;
  orphan->Role = core::kRoleMain;
  s_.runtime->Host().StoreSession(orphan);

  // Each case expects one exact message. The first also fixes an order: its agent id is unknown as
  // well, yet the nesting error is the one reported. The blank agent id and goal show that white
  // space counts as missing.
  struct Case {
    kit::Context ctx;
    std::string agent, goal, err;
  } cases[] = {
      {EnvCtx(parent, 1), "no-such-id", "g", "sub agent nesting is forbidden"},
      {kit::Context::Background(), good.id, "g", "tool exec env is missing from context"},
      {EnvCtx(parent), " ", "g", "agent_id is required"},
      {EnvCtx(parent), good.id, " ", "goal is required"},
      {EnvCtx(parent), "no-such-id", "g", "agent profile not found"},
      {EnvCtx(parent), off.id, "g", "agent \"off\" is disabled"},
      {EnvCtx(parent), binds_run.id, "g", "agent profile cannot bind RunAgent"},
      {EnvCtx(parent), binds_unknown.id, "g", "unknown tool: NoSuchTool"},
      {EnvCtx(orphan->ID), good.id, "g",
       "agent \"good\" inherits the parent session model, but parent " + orphan->ID + " has no model"},
  };
  for (const auto& c : cases) {
    auto [text, st] = s_.subagents->RunAgent(c.ctx, c.agent, c.goal, "x");
    // Fatal, because the next line reads the error and there is none on success.
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(text, "") << c.err;
  }
  EXPECT_TRUE(Children(parent).empty());
  EXPECT_TRUE(Children(orphan->ID).empty());
  // Every refusal comes before any model request, and no child session is left under either
  // parent.
  EXPECT_EQ(fake_->RequestCount(), 0u);
  s_.runtime->Host().RemoveSession(orphan->ID);
}

TEST_F(SchedulerTest, AProfileOnAnMCPServerGetsTheMCPControlTools) {
  persist::MCPServer server;
  server.id = core::NewID();
  server.name = "my docs";
  server.command = "true";
  server.transport = "stdio";
  server.scope = "subagent";
  server.source = "app";
  server.created_at = kit::Now();
  server.updated_at = server.created_at;
  ASSERT_TRUE(s_.agent_store->MCPServers()->Create(kit::Context::Background(), server));
  auto plain = AddProfile("plain", {"Read"});
  auto bound = AddProfile("bound", {"Read"});
  ASSERT_TRUE(s_.agent_profiles->SetMCP(kit::Context::Background(), bound.id, {server.id}));

  auto parent = NewParent();
  fake_->SetFallback([](const fm::RecordedRequest&) { return fm::chat::Answer("c", {"ok"}); });
  // RunAgent returns only after its child has finished, so the plain profile's request is recorded
  // first and the bound profile's second.
  for (const auto& id : {plain.id, bound.id}) {
    auto [text, st] = s_.subagents->RunAgent(EnvCtx(parent), id, "check", "");
    ASSERT_TRUE(st) << st.error().message();
  }
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ToolNamesOf(requests[0]), (std::vector<std::string>{"Read"}));
  // The profile itself lists only Read; binding the server adds the other three. The comparison
  // also fixes their order in the request.
  EXPECT_EQ(ToolNamesOf(requests[1]), (std::vector<std::string>{"ActivateMCP", "ConnectMCP", "ListMCP", "Read"}));
}

TEST_F(SchedulerTest, CompactSummarisesWithTheContextAgentRegardlessOfTheLimit) {
  ASSERT_TRUE(s_.general->Save(kit::Context::Background(), true, 50, true, 1));
  auto parent = NewParent();
  // One child already holds the only place.
  auto busy = std::make_shared<core::Session>();
  // A hand-made session that stands for an active child. With the limit set to 1, a RunAgent call
  // for this parent would have no place left, yet Compact must still start its own child.
  busy->ID = core::NewID();
  busy->ParentID = parent;
  busy->Restore(core::kStatusWaitingApproval);
  busy->Role = core::kRoleSub;
  s_.runtime->Host().StoreSession(busy);

  auto msg = [](const char* role, const char* text) {
    core::Message m;
    m.ID = core::NewID();
    m.Role = role;
    m.Content = text;
    return m;
  };
  fake_->Enqueue(fm::chat::Answer("s1", {"  the gist  "}));
  // Called directly, with no run in progress. The spaces around the model's answer must be trimmed
  // from the returned summary.
  auto summary = s_.subagents->Compact(EnvCtx(parent), Sess(parent), core::ModelConfig{},
                                       {msg("user", "hi"), msg("assistant", "hello")});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, "the gist");
  auto children = Children(parent);
  ASSERT_EQ(children.size(), 2u);
  // The host gives no fixed order, so the new child is the one that is not the busy session.
  std::shared_ptr<core::Session> child = children[0] == busy ? children[1] : children[0];
  {
    std::lock_guard lk(*child);
    EXPECT_EQ(child->Title, "sub:context-summary");
    EXPECT_EQ(child->Label, "context-summary");
    // The messages become one user message: a heading with the role, the text below it, and a
    // blank line between entries.
    EXPECT_EQ(child->Messages[0].Content, "## user\nhi\n\n## assistant\nhello");
  }
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto specialist = s_.agent_profiles->GetByName(kit::Context::Background(), agentprofile::kContextSummaryAgent);
  ASSERT_TRUE(specialist);
  // The stored prompt is sent trimmed, so the expected value is trimmed in the same way.
  EXPECT_EQ(SystemOf(requests[0]), kit::TrimSpace(specialist->system_prompt));

  // An empty answer is no summary.
  fake_->Enqueue(fm::chat::Answer("s2", {}, {}, {}, {"only thinking"}));
  // The reply holds reasoning but no answer text. Compact must report an error here, so that
  // reasoning is never taken for a summary.
  auto empty = s_.subagents->Compact(EnvCtx(parent), Sess(parent), core::ModelConfig{}, {msg("user", "hi")});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("returned empty summary"), std::string::npos) << empty.error().message();
  EXPECT_EQ(s_.subagents->Compact(EnvCtx(parent), Sess(parent), core::ModelConfig{}, {}).error().message(),
            "compact older messages are required");
  s_.runtime->Host().RemoveSession(busy->ID);
}

TEST_F(SchedulerTest, AProfileWithoutAPromptRunsWithNoneAndReportsTheRefusal) {
  auto bare = AddProfile("bare", {"Read"}, "");
  auto parent = NewParent();
  // Unlike the refusals tested above, this failure comes after the child has been created, so the
  // call returns both an error and a summary text that names the failed child.
  auto [text, st] = s_.subagents->RunAgent(EnvCtx(parent), bare.id, "try", "");
  ASSERT_FALSE(st);
  const std::string refusal = "instructions are required";
  EXPECT_EQ(st.error().message().substr(st.error().message().size() - refusal.size()), refusal)
      << st.error().message();
  auto children = Children(parent);
  ASSERT_EQ(children.size(), 1u);
  // With a blank label the label line is left out altogether, and the error message takes the
  // place of the missing answer.
  EXPECT_EQ(text, "status: failed\nchild_id: " + children[0]->ID + "\nagent_id: " + bare.id +
                      "\nagent_name: bare\n\n" + st.error().message());
  EXPECT_EQ(fake_->RequestCount(), 0u) << "the product prompt is never sent in its place";
}

TEST(SchedulerNew, RefusesEachMissingCollaboratorInOrder) {
  // Empty options lack every collaborator, so the message shows that the host is checked before
  // the others.
  auto st = New(Options{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "subagent host is required");
}

}  // namespace
}  // namespace harness::subagent
