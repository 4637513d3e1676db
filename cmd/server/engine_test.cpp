// End-to-end tests of the agent engine: the server's own composition over a
// temp data folder (SQLite history, the built-in tools, the model settings)
// with a model that points at the fake model endpoint. The instance manager
// is driven directly and the events are watched on the event bus.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/compose.h"
#include "cmd/server/lifecycle.h"
#include "harness/core/event.h"
#include "harness/core/instance.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/session.h"
#include "harness/core/tool.h"
#include "harness/eventbus/bus.h"
#include "harness/history/service.h"
#include "harness/persist/models.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/service.h"
#include "internal/config/config.h"
#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/tempdir.h"
#include "testing/fixtures/watcher.h"
#include "testing/wait/wait.h"

namespace harness::runtime {
namespace {

using ::testing::wait::WaitUntil;

namespace fm = ::testing::fakemodel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest a wait given this limit may take; a condition that holds earlier ends the wait
// earlier.
constexpr auto kWait = 20s;

using Watcher = ::testing::fixtures::EventWatcher;

// The tool outputs a "loop.step" event says its model call was given.
std::vector<core::FunctionOutput> OutputsOf(const core::Event& step) {
  // Unreadable JSON and a missing or non-array list both give an empty vector, so callers assert
  // the size before they index into it.
  std::vector<core::FunctionOutput> out;
  auto j = kit::ParseJSON(step.RequestJSON);
  if (!j || !j->contains("tool_outputs") || !(*j)["tool_outputs"].is_array()) return out;
  for (const auto& o : (*j)["tool_outputs"]) {
    // Fields that are absent fall back to an empty string or false, so a gap shows up as a failed
    // comparison in the test.
    core::FunctionOutput f;
    f.CallID = o.value("call_id", "");
    f.Name = o.value("name", "");
    f.Output = o.value("output", "");
    f.IsError = o.value("is_error", false);
    out.push_back(f);
  }
  return out;
}

std::string PreviousOf(const core::Event& step) {
  auto j = kit::ParseJSON(step.RequestJSON);
  // The marker differs from the empty string on purpose: a test that expects no chaining compares
  // with "", and broken JSON must not satisfy it.
  if (!j) return "<unreadable>";
  return j->value("previous_response_id", "");
}

// The names of the tools a "loop.step" event's model call offered.
std::vector<std::string> ToolsOf(const core::Event& step) {
  std::vector<std::string> out;
  auto j = kit::ParseJSON(step.RequestJSON);
  if (!j || !j->contains("tools") || !(*j)["tools"].is_array()) return out;
  for (const auto& t : (*j)["tools"]) out.push_back(t.value("name", ""));
  return out;
}

std::string InstructionsOf(const core::Event& step) {
  // Unreadable JSON and absent instructions look the same here, which is enough for callers that
  // search for a section heading.
  auto j = kit::ParseJSON(step.RequestJSON);
  return j ? j->value("instructions", "") : "";
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

fm::Call Delete(std::string call_id, std::string path) {
  // The arguments travel as JSON text, as a model would send them; dump() takes care of quoting
  // and escaping the path.
  return {std::move(call_id), "Delete", kit::JSON{{"path", std::move(path)}}.dump()};
}
fm::Call Read(std::string call_id, std::string path) {
  return {std::move(call_id), "Read", kit::JSON{{"path", std::move(path)}}.dump()};
}
fm::Call Shell(std::string call_id, std::string command) {
  return {std::move(call_id), "Shell", kit::JSON{{"command", std::move(command)}}.dump()};
}
// A command that ends once the file named go appears in the workspace.
constexpr char kWaitForGo[] = "while [ ! -e go ]; do sleep 0.02; done; echo released";

// A reply whose body waits for the gate at the first piece holding marker.
fm::Reply Gated(fm::Reply r, const std::shared_ptr<fm::Gate>& gate, std::string_view marker) {
  // Only the first match gets the gate. The marker has to lie within a single piece, and a reply
  // without it is returned ungated.
  for (auto& p : r.pieces) {
    if (p.bytes.find(marker) != std::string::npos) {
      p.gate = gate;
      break;
    }
  }
  return r;
}

// A reply that stops sending after the first piece holding marker, then
// keeps the connection open (kHold) or drops it (kCut).
fm::Reply Stopped(fm::Reply r, std::string_view marker, fm::Ending ending) {
  // The marked piece itself is kept: with the texts "partial" and "never" and the marker
  // "partial", "partial" is still sent and "never" is dropped. Without a match all pieces stay and
  // only the ending changes.
  for (size_t i = 0; i < r.pieces.size(); ++i) {
    if (r.pieces[i].bytes.find(marker) != std::string::npos) {
      r.pieces.resize(i + 1);
      break;
    }
  }
  r.End(ending);
  return r;
}

// Each test gets its own temp folder, fake model and full composition. A test queues the model's
// answers first, then sends a message, waits for events on the bus, and lets WaitIdle confirm that
// the worker is gone before it reads final state.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = root_ + "/ws";
    fs::create_directories(ws_);
    fs::create_directories(root_ + "/data");

    auto srv = fm::Server::Start();
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    fake_ = std::move(*srv);

    cfg_.Port = 1;  // reported by the environment service only; nothing listens
    cfg_.GinMode = "release";
    cfg_.DataDir = root_ + "/data";
    cfg_.MaxSteps = 40;
    cfg_.DBDriver = "sqlite";
    cfg_.DBDSN = cfg_.DataDir + "/agent.db";
    cfg_.AppDBDSN = cfg_.DataDir + "/app.db";
    cfg_.AppFTSDBDSN = cfg_.DataDir + "/app_fts.db";
    cfg_.KnowledgeFTSDBDSN = cfg_.DataDir + "/knowledge_fts.db";
    cfg_.SecretKeyFile = root_ + "/config/Halvora/secret.key";
    s_ = cmd::server::Compose(cfg_, closers_);
    ASSERT_TRUE(s_.runtime);
    // Counted before any run exists, so these are the owners that the composition itself keeps;
    // owners beyond this number are taken to be workers.
    baseline_ = s_.runtime.use_count();
    // The watcher is attached before the first instance is created, so the tests can compare
    // complete event sequences and count from zero.
    watcher_ = std::make_unique<Watcher>(*s_.bus);
    model_id_ = AddModel(40);
  }

  // The order matters. Open runs are cancelled and waited for while the fake model still answers,
  // then the fake stops. The watcher goes before the services because it was built on their bus,
  // and the services are released last, after their closers have run.
  void TearDown() override {
    if (s_.runtime) {
      // Only instances that NewInstance or the test itself put into ids_ are cancelled here, so a
      // test that starts a run in another way has to add its id.
      for (const auto& id : ids_) {
        auto snap = s_.runtime->Get(id);
        if (snap && (snap->Instance.Status == core::kStatusRunning ||
                     snap->Instance.Status == core::kStatusWaitingApproval)) {
          (void)s_.runtime->Cancel(id);
        }
      }
      EXPECT_TRUE(WaitIdle()) << "a run did not end";
    }
    if (fake_) fake_->Stop();
    // A second chance for a run that was still tied to the fake's connection; its result is not
    // checked, as the first wait has already reported a failure.
    if (s_.runtime) WaitIdle();
    watcher_.reset();
    closers_.RunAll();
    s_ = {};
  }

  // The endpoint is the fake server and the chat mode is the fixture's, so the same test body can
  // run in either mode. A failure is reported and gives an empty id.
  std::string AddModel(int64_t max_steps) {
    persist::LLMModel m;
    m.name = "Fake";
    m.openai_api_key = "sk-test";
    m.openai_model = "fake-model";
    m.openai_base_url = fake_->base_url();
    m.chat_mode = mode_;
    m.max_steps = max_steps;
    m.context_window = 128000;
    m.extra_body = "{}";
    auto created = s_.model_settings->CreateModel(kit::Context::Background(), m);
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    return created ? created->id : "";
  }

  // Worker threads hold the manager; once none does, every run has ended
  // and written its instance.
  bool WaitIdle() {
    // The comparison is "at most" rather than "equal", so the wait also ends if one of the
    // original owners has let go.
    return WaitUntil([&] { return s_.runtime.use_count() <= baseline_; }, kWait);
  }

  std::string NewInstance(const std::string& model_id = "") {
    auto inst = s_.runtime->Create(ws_, "", model_id);
    EXPECT_TRUE(inst) << (inst ? "" : inst.error().message());
    if (!inst) return "";
    // Remembered so that TearDown can cancel the run if the test stops early.
    ids_.push_back(inst->ID);
    return inst->ID;
  }

  fm::Reply Answer(const std::vector<std::string>& text, const std::vector<fm::Call>& calls = {},
                   const std::string& id = "resp_1") const {
    // The same text and calls are wrapped in the wire format of the current mode. The id matters
    // to the tests: the session keeps it as PreviousResponseID, for example "resp_first" after the
    // first answer of the cancel test.
    fm::Tokens usage{100, 20, 120, 0};
    if (mode_ == core::kChatModeResponses) return fm::responses::Answer(id, text, calls, usage);
    return fm::chat::Answer(id, text, calls, usage);
  }

  kit::Status Send(const std::string& id, const std::string& text) {
    return s_.runtime->Send(id, {.content = text});
  }

  std::shared_ptr<core::Session> Sess(const std::string& id) {
    auto s = s_.runtime->Host().LoadSession(id);
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  core::Status StatusOf(const std::string& id) {
    auto snap = s_.runtime->Get(id);
    // An instance that cannot be found gives a status that equals no real one, so the comparison
    // in the test fails with a readable value.
    return snap ? snap->Instance.Status : core::Status("<missing>");
  }
  std::string PreviousResponseID(const std::string& id) {
    auto s = Sess(id);
    // A worker may be writing to the session at the same moment, so the field is read and copied
    // under the session's lock.
    std::lock_guard lk(*s);
    return s->PreviousResponseID;
  }
  // The first pending pause, once the instance waits for the user for the
  // nth time.
  core::Pause WaitPause(const std::string& id, size_t nth = 1) {
    // Events of earlier pauses stay recorded, so a second stop of the same instance needs nth = 2;
    // with 1 the wait would return at once on the old event. Several calls paused by one answer
    // count as a single stop.
    EXPECT_TRUE(watcher_->Wait(id, core::kEventInstanceStatus, nth, core::kStatusWaitingApproval)) << "no pause";
    auto snap = s_.runtime->Get(id);
    if (!snap || snap->Pending.empty()) {
      // An empty pause is returned instead of indexing into an empty list; the failure is already
      // noted and the caller's own checks fail next.
      ADD_FAILURE() << "nothing pending, status " << (snap ? snap->Instance.Status : "?");
      return {};
    }
    EXPECT_EQ(snap->Instance.Status, core::kStatusWaitingApproval);
    return snap->Pending[0];
  }
  // One event stands for one model call that came to its end, so index 0 is the first call and
  // index 1 the call that was given the first one's tool outputs. A call cut by a cancel leaves
  // none.
  std::vector<core::Event> Steps(const std::string& id) { return watcher_->Of(id, core::kEventLoopStep); }
  // The tool messages of the instance.
  std::vector<core::Message> ToolMessages(const std::string& id) {
    std::vector<core::Message> out;
    auto snap = s_.runtime->Get(id);
    if (!snap) return out;
    for (const auto& m : snap->Messages) {
      if (m.Role == core::kMessageTool) out.push_back(m);
    }
    return out;
  }
  void WriteFile(const std::string& rel, const std::string& text) {
    std::ofstream(ws_ + "/" + rel) << text;
  }
  // How many items of that name the workspace trash holds.
  int InTrash(const std::string& name) {
    int n = 0;
    // With an error code the iterator does not throw: a trash folder that does not exist yet ends
    // the loop at once and the count is 0.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ws_ + "/.agent/trash", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      // The comparison adds 1 or 0, and the walk is recursive, so the name counts at whatever
      // depth it lies.
      n += it->path().filename() == name;
    }
    return n;
  }
  std::optional<core::Status> StoredStatus(history::Service& h, const std::string& id) {
    // Asks the history service rather than the running manager, so the answer shows what was
    // saved. The service is a parameter because the restart test also asks a second composition.
    auto all = h.LoadAll();
    EXPECT_TRUE(all);
    if (!all) return std::nullopt;
    for (const auto& s : *all) {
      if (s->ID == id) return s->Status();
    }
    return std::nullopt;
  }

  ::testing::fixtures::TempDir tmp_{"engine"};
  std::string mode_ = core::kChatModeCompletions;
  // Members are initialised in the order of their declaration, so tmp_ has to stay above this
  // line.
  std::string root_ = tmp_.path();
  std::string ws_;
  std::unique_ptr<fm::Server> fake_;
  internal::config::Config cfg_;
  cmd::server::Closers closers_;
  cmd::server::Services s_;
  long baseline_ = 0;
  std::unique_ptr<Watcher> watcher_;
  std::string model_id_;
  std::vector<std::string> ids_;
};

// The same tests under both chat modes.
class EngineModes : public Engine, public ::testing::WithParamInterface<const char*> {
 protected:
  // The constructor runs before SetUp, where AddModel reads the mode; setting it any later would
  // leave the model on the default mode.
  EngineModes() { mode_ = GetParam(); }
};

// The mode's own name becomes the suffix of the test name, so a failing mode can be told from the
// test's name.
INSTANTIATE_TEST_SUITE_P(ChatModes, EngineModes,
                         ::testing::Values(core::kChatModeCompletions, core::kChatModeResponses),
                         [](const auto& info) { return std::string(info.param); });

// This test pins the complete event order of the simplest run. A new, missing or reordered event
// fails here first.
TEST_P(EngineModes, OneMessageRunsThroughEveryPhaseToCompletion) {
  fake_->Enqueue(Answer({"Hel", "lo"}));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "hi"));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());

  // The answer is sent in two pieces, "Hel" and "lo", yet message.delta is listed once. The text
  // is therefore checked below by joining the deltas and not by counting them.
  EXPECT_EQ(watcher_->Types(id),
            (std::vector<std::string>{"message", "instance.status", "loop.prepare", "loop.prepare", "loop.prepare",
                                      "generating", "message.delta", "loop.step", "message", "instance.completed"}));
  auto events = watcher_->Of(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Message->Role, core::kMessageUser);
  EXPECT_EQ(events[0].Message->Content, "hi");
  EXPECT_EQ(watcher_->Of(id, core::kEventInstanceStatus)[0].Status, core::kStatusRunning);
  std::vector<std::string> phases;
  for (const auto& ev : watcher_->Of(id, core::kEventLoopPrepare)) phases.push_back(ev.Text);
  EXPECT_EQ(phases, (std::vector<std::string>{"同步技能", "加载上下文", "等待模型响应"}));
  std::string streamed;
  for (const auto& ev : watcher_->Of(id, core::kEventMessageDelta)) streamed += ev.Text;
  EXPECT_EQ(streamed, "Hello");
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Step, 1);
  EXPECT_EQ(steps[0].StopReason, "end_turn");
  auto messages = watcher_->Of(id, core::kEventMessage);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].Message->Role, core::kMessageAssistant);
  EXPECT_EQ(messages[1].Message->Content, "Hello");

  auto snap = s_.runtime->Get(id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Instance.Status, core::kStatusCompleted);
  EXPECT_EQ(snap->Instance.Title, "hi");
  EXPECT_EQ(snap->Instance.Progress, "");
  EXPECT_EQ(snap->Messages.size(), 2u);
  // The saved state must agree with the one in memory; WaitIdle above makes sure the worker has
  // written it.
  EXPECT_EQ(StoredStatus(*s_.history, id), core::kStatusCompleted);
}

// Whatever the user decides, the model gets exactly one output for its call. A rejection is marked
// as an error, a skip is not, and only an approval touches the file.
TEST_P(EngineModes, ApprovalDecisionsOfAConfirmTool) {
  struct Case {
    const char* name;
    bool approved, permanent, skip;
    std::string output;
    bool is_error;
    bool deleted;
  };
  // The permanent case comes last: it leaves the tool on "auto".
  const std::vector<Case> cases = {
      {"reject", false, false, false, "user rejected this tool call", true, false},
      {"skip", false, false, true, "user skipped this tool call", false, false},
      {"approve", true, false, false, "deleted doomed-approve.txt", false, true},
      {"permanent", true, true, false, "deleted doomed-permanent.txt", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("doomed-") + c.name + ".txt";
    WriteFile(file, "bye");
    // Two answers are queued per round: the first asks for the delete and leads to the pause, the
    // second is used once the decision has resumed the run.
    fake_->Enqueue(Answer({}, {Delete("call_del", file)}, "resp_a"));
    fake_->Enqueue(Answer({"Done."}, {}, "resp_b"));
    auto id = NewInstance();
    ASSERT_TRUE(Send(id, "delete " + file));

    auto pause = WaitPause(id);
    EXPECT_EQ(pause.Kind, core::kPauseApproval);
    EXPECT_EQ(pause.CallID, "call_del");
    EXPECT_EQ(pause.Name, "Delete");
    EXPECT_EQ(s_.runtime->Get(id)->Instance.Progress, "等待批准 · Delete");
    auto asked = watcher_->Of(id, core::kEventToolApprovalRequired);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Status, core::kStatusWaitingApproval);
    EXPECT_TRUE(fs::exists(ws_ + "/" + file)) << "nothing runs before the decision";

    ASSERT_TRUE(s_.runtime->Approve(id, "call_del", c.approved, c.permanent, c.skip));
    ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
    ASSERT_TRUE(WaitIdle());

    EXPECT_EQ(!fs::exists(ws_ + "/" + file), c.deleted);
    // Deleting moves the file into the workspace trash, so a deleted file is found there once and
    // a kept one not at all.
    EXPECT_EQ(InTrash(file), c.deleted ? 1 : 0);
    auto tools = ToolMessages(id);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].ToolResult->Output, c.output);
    EXPECT_EQ(tools[0].ToolResult->IsError, c.is_error);
    auto steps = Steps(id);
    ASSERT_EQ(steps.size(), 2u);
    // The second model call must carry the same text and error flag as the stored tool message, so
    // that the model and the history agree.
    auto fed = OutputsOf(steps[1]);
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_EQ(fed[0].CallID, "call_del");
    EXPECT_EQ(fed[0].Output, c.output);
    EXPECT_EQ(fed[0].IsError, c.is_error);
    EXPECT_EQ(StatusOf(id), core::kStatusCompleted);

    // Only the permanent approval changes the stored permission; a plain approval counts for the
    // one call, and the tool still asks in the next round.
    core::Permission want = c.permanent ? core::kPermissionAuto : core::kPermissionConfirm;
    for (const auto& t : s_.tool_prefs->List()) {
      if (t.Name == "Delete") {
        EXPECT_EQ(t.Permission, want);
      }
    }
  }

  // Allowed for good: the next delete runs without asking.
  WriteFile("later.txt", "bye");
  fake_->Enqueue(Answer({}, {Delete("call_later", "later.txt")}, "resp_c"));
  fake_->Enqueue(Answer({"Gone."}, {}, "resp_d"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "delete later.txt"));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  // The first answer again asks for a delete, but with the permission now on auto no approval
  // event appears and the run goes straight through.
  EXPECT_EQ(watcher_->Count(id, core::kEventToolApprovalRequired), 0u);
  EXPECT_FALSE(fs::exists(ws_ + "/later.txt"));
  EXPECT_EQ(InTrash("later.txt"), 1);
}

// A question pauses the run much like an approval, but it is ended by Answer, and the answers
// themselves become the tool's output.
TEST_P(EngineModes, QuestionResumesWithTheAnswerAsOutput) {
  const std::string args =
      kit::JSON{{"questions", {{{"id", "q1"}, {"prompt", "Which colour?"}, {"options", {"red", "blue"}}}}}}.dump();
  fake_->Enqueue(Answer({"Let me ask."}, {{"call_q", "AskQuestion", args}}, "resp_q"));
  fake_->Enqueue(Answer({"Blue it is."}, {}, "resp_r"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "pick a colour"));

  auto pause = WaitPause(id);
  EXPECT_EQ(pause.Kind, core::kPauseQuestion);
  EXPECT_EQ(pause.CallID, "call_q");
  ASSERT_EQ(pause.Questions.size(), 1u);
  EXPECT_EQ(pause.Questions[0].Prompt, "Which colour?");
  EXPECT_EQ(s_.runtime->Get(id)->Instance.Progress, "等待回答");
  // The wrong kind of reply is refused and must leave the pause intact, since the proper answer
  // right after it still has to work.
  auto wrong = s_.runtime->Approve(id, "call_q", true, false, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "pending call_id call_q is question, not approval");

  std::map<std::string, std::string> answers{{"q1", "blue"}};
  ASSERT_TRUE(s_.runtime->Answer(id, &answers, false));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());

  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 2u);
  auto fed = OutputsOf(steps[1]);
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].CallID, "call_q");
  // The map of answers is passed on as a JSON object from question id to chosen option.
  EXPECT_EQ(fed[0].Output, R"({"q1":"blue"})");
  EXPECT_FALSE(fed[0].IsError);
  auto tools = ToolMessages(id);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].ToolResult->Output, R"({"q1":"blue"})");
  auto snap = s_.runtime->Get(id);
  EXPECT_EQ(snap->Instance.Status, core::kStatusCompleted);
  EXPECT_EQ(snap->Messages.back().Content, "Blue it is.");
}

// When the limit is reached after a tool has run, its output has not yet been shown to the model.
// The run pauses with that output in hand; a grant delivers it, while a refusal ends the run
// without another call.
TEST_P(EngineModes, StepLimitPausesAndAGrantContinues) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    bool skip;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"confirmed", {{"confirmed", "true"}}, false, true},
      {"declined", {{"confirmed", "false"}}, false, false},
      {"skipped", {}, true, false},
  };
  // With a limit of 1, the first model call uses up the budget and the call that should receive
  // the file's text is the one that needs a grant.
  const std::string one_step = AddModel(1);
  WriteFile("note.txt", "a note");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Enqueue(Answer({"Reading."}, {Read("call_read", "note.txt")}, "resp_sl"));
    // Queued only where it will be used. A left-over answer would be served to the first request
    // of the next case.
    if (c.granted) fake_->Enqueue(Answer({"It says: a note."}, {}, "resp_more"));
    // The fake server is shared by all the cases, so requests are counted as a difference: 2 more
    // with a grant, 1 more without.
    const size_t before = fake_->RequestCount();
    auto id = NewInstance(one_step);
    ASSERT_TRUE(Send(id, "read the note"));

    auto pause = WaitPause(id);
    EXPECT_EQ(pause.Kind, core::kPauseStepLimit);
    EXPECT_FALSE(pause.CallID.empty());
    EXPECT_EQ(pause.Name, "工具调用次数");
    EXPECT_EQ(pause.Title, "增加工具调用次数");
    EXPECT_EQ(pause.Message, "本次对话的工具调用已到上限（1 轮）。是否再增加 40 轮并继续？只对这次对话生效。");
    EXPECT_EQ(pause.Grant, 40);
    EXPECT_EQ(s_.runtime->Get(id)->Instance.Progress, "是否增加工具调用次数");
    EXPECT_EQ(PreviousResponseID(id), "resp_sl");
    {
      auto s = Sess(id);
      std::lock_guard lk(*s);
      // The output of the read and the id of the last response are both kept during the pause, as
      // the resumed call needs them. The inner block releases the lock before Answer is called.
      ASSERT_EQ(s->PartialOutputs.size(), 1u);
      EXPECT_EQ(s->PartialOutputs[0].CallID, "call_read");
      EXPECT_EQ(s->Step, 1);
    }

    // A skip is sent as a null map together with the flag, not as an empty map.
    ASSERT_TRUE(s_.runtime->Answer(id, c.skip ? nullptr : &c.answers, c.skip));
    ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(StatusOf(id), core::kStatusCompleted);
    auto s = Sess(id);
    std::lock_guard lk(*s);
    EXPECT_TRUE(s->Pending.empty());
    EXPECT_TRUE(s->PartialOutputs.empty());
    if (c.granted) {
      // The model's own limit stays 1 and the grant is kept beside it in the session, so Step can
      // go on from 1 to 2.
      EXPECT_EQ(s->ExtraSteps, 40);
      EXPECT_EQ(s->Step, 2);
      EXPECT_EQ(fake_->RequestCount(), before + 2);
      auto steps = Steps(id);
      ASSERT_EQ(steps.size(), 2u);
      auto fed = OutputsOf(steps[1]);
      ASSERT_EQ(fed.size(), 1u);
      EXPECT_EQ(fed[0].CallID, "call_read");
      EXPECT_NE(fed[0].Output.find("a note"), std::string::npos) << fed[0].Output;
      EXPECT_EQ(s->Messages.back().Content, "It says: a note.");
    } else {
      EXPECT_EQ(s->ExtraSteps, 0);
      EXPECT_EQ(fake_->RequestCount(), before + 1) << "a declined grant calls the model no more";
      EXPECT_EQ(s->PreviousResponseID, "") << "the next request resends the conversation";
    }
  }
}

// The first run completes so that there is a response id to lose; the second is cut in mid-answer,
// and the third shows that nothing of the cut answer is built upon.
TEST_P(EngineModes, CancelDuringAStalledStreamEndsTheRun) {
  fake_->Enqueue(Answer({"First."}, {}, "resp_first"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "one"));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(PreviousResponseID(id), "resp_first");

  // The connection stays open after "partial", so the run cannot end by itself and the cancel
  // alone must end it.
  fake_->Enqueue(Stopped(Answer({"partial", "never"}, {}, "resp_second"), "partial", fm::Ending::kHold));
  ASSERT_TRUE(Send(id, "two"));
  // The first answer gave one delta, so the second one shows that the stalled answer has begun to
  // arrive.
  ASSERT_TRUE(watcher_->Wait(id, core::kEventMessageDelta, 2));
  EXPECT_EQ(StatusOf(id), core::kStatusRunning);
  ASSERT_TRUE(s_.runtime->Cancel(id));
  // The status changes within Cancel itself, before the worker has noticed; the check after
  // WaitIdle shows that the ending worker does not overwrite it.
  EXPECT_EQ(StatusOf(id), core::kStatusCancelled);
  ASSERT_TRUE(WaitIdle());

  EXPECT_EQ(StatusOf(id), core::kStatusCancelled) << "the ended run leaves the status to its canceller";
  EXPECT_EQ(PreviousResponseID(id), "");
  EXPECT_EQ(watcher_->Count(id, core::kEventError), 0u);
  EXPECT_EQ(watcher_->Of(id, core::kEventInstanceStatus).back().Status, core::kStatusCancelled);
  EXPECT_EQ(watcher_->Count(id, core::kEventLoopStep), 1u);
  EXPECT_EQ(StoredStatus(*s_.history, id), core::kStatusCancelled);

  // The next message starts afresh, without chaining to the cut answer.
  fake_->Enqueue(Answer({"Third."}, {}, "resp_third"));
  ASSERT_TRUE(Send(id, "three"));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted, 2));
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 2u);
  // Index 1 belongs to the third message, because the cut call left no step. Its empty previous id
  // means the conversation is sent anew.
  EXPECT_EQ(PreviousOf(steps[1]), "");
}

TEST_P(EngineModes, SecondMessageWhileRunningIsRefused) {
  auto gate = std::make_shared<fm::Gate>();
  // The gate keeps the answer back, so the run is certain to be in progress when the second
  // message arrives.
  fake_->Enqueue(Gated(Answer({"slow"}), gate, "slow"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "first"));
  ASSERT_TRUE(fake_->WaitForRequests(1, kWait));
  // The third prepare event is the last phase before the model's answer, so no event is still due
  // when the refusal is checked.
  ASSERT_TRUE(watcher_->Wait(id, core::kEventLoopPrepare, 3));

  auto refused = Send(id, "second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "instance " + id + " is running");
  EXPECT_EQ(s_.runtime->Get(id)->Messages.size(), 1u) << "a refused message leaves no trace";

  gate->Open();
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(fake_->RequestCount(), 1u);
  EXPECT_EQ(s_.runtime->Get(id)->Messages.size(), 2u);
}

TEST_F(Engine, ACancelRightAfterAStartLeavesTheInstanceCancelled) {
  // The run's worker may not have begun when the cancel lands.
  auto id = NewInstance();
  // Which thread gets ahead varies from round to round, so the same race is run several times on
  // one instance. Each round also shows that a cancelled instance accepts a new message.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Send(id, "go " + std::to_string(i)));
    ASSERT_TRUE(s_.runtime->Cancel(id));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(StatusOf(id), core::kStatusCancelled);
  }
  WriteFile("r.txt", "r");
  fake_->Enqueue(Answer({}, {Delete("call_r", "r.txt")}, "resp_r"));
  fake_->Enqueue(Answer({"Too late."}));
  ASSERT_TRUE(Send(id, "delete r"));
  WaitPause(id);
  ASSERT_TRUE(s_.runtime->Approve(id, "call_r", false, false, true));
  // The same race on the resume path: the skip lets the run go on and the cancel follows at once.
  // The resumed call may or may not reach the model, so no request count is checked.
  ASSERT_TRUE(s_.runtime->Cancel(id));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(StatusOf(id), core::kStatusCancelled);
}

// First, many threads decide one pause and a single one may win. Then two threads decide two
// different pauses, where both must win but the run may resume only once.
TEST_F(Engine, ConcurrentApprovalsResumeExactlyOnce) {
  // Many requests for the same pause: one takes it.
  WriteFile("one.txt", "1");
  fake_->Enqueue(Answer({}, {Delete("call_one", "one.txt")}, "resp_1"));
  fake_->Enqueue(Answer({"Deleted."}, {}, "resp_2"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "delete one"));
  WaitPause(id);

  constexpr int kRacers = 8;
  std::atomic<int> ready{0}, ok{0};
  std::vector<std::string> errors(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      // Each thread reports in and spins until all eight have, so that the approvals start as
      // close together as possible.
      ++ready;
      while (ready.load() < kRacers) std::this_thread::yield();
      auto st = s_.runtime->Approve(id, "call_one", true, false, false);
      if (st) {
        ++ok;
      } else {
        // Each thread writes only its own slot, and the slots are read after the joins, so the
        // vector needs no lock.
        errors[i] = st.error().message();
      }
    });
  }
  for (auto& t : racers) t.join();
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(ok.load(), 1);
  for (const auto& e : errors) {
    if (e.empty()) continue;
    // A loser's message depends on its timing: either the pause has already been taken, or the
    // instance has already left the waiting state.
    EXPECT_TRUE(e == "pending call_id call_one not found" || e == "instance " + id + " is not waiting_approval")
        << e;
  }
  // The original call plus one resume make two requests; a second resume would show up as a third
  // request or as a second tool message.
  EXPECT_EQ(fake_->RequestCount(), 2u);
  EXPECT_EQ(watcher_->Count(id, core::kEventLoopStep), 2u);
  EXPECT_EQ(ToolMessages(id).size(), 1u);
  EXPECT_EQ(InTrash("one.txt"), 1);

  // Two pauses of one answer decided at once: the run resumes once, with
  // both outputs.
  WriteFile("a.txt", "a");
  WriteFile("b.txt", "b");
  fake_->Enqueue(Answer({}, {Delete("call_a", "a.txt"), Delete("call_b", "b.txt")}, "resp_3"));
  fake_->Enqueue(Answer({"Both gone."}, {}, "resp_4"));
  ASSERT_TRUE(Send(id, "delete a and b"));
  // The instance paused once in the first half, so this turn's stop is the second. Both deletes
  // belong to that one stop.
  WaitPause(id, 2);
  ASSERT_EQ(s_.runtime->Get(id)->Pending.size(), 2u);
  // The counter still stands at 8 from the first race; without the reset the two threads would not
  // wait for each other.
  ready = 0;
  std::vector<kit::Status> results(2);
  std::vector<std::thread> pair;
  const char* calls[] = {"call_a", "call_b"};
  for (int i = 0; i < 2; ++i) {
    pair.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      results[i] = s_.runtime->Approve(id, calls[i], true, false, false);
    });
  }
  for (auto& t : pair) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted, 2));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(fake_->RequestCount(), 4u);
  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 4u);
  // Steps 0 and 1 belong to the first half, step 2 asked for both deletes, and step 3 is the
  // single resume.
  auto fed = OutputsOf(steps[3]);
  ASSERT_EQ(fed.size(), 2u);
  // Compared as a set, because the order of the outputs may follow whichever thread decided first.
  std::set<std::string> fed_ids{fed[0].CallID, fed[1].CallID};
  EXPECT_EQ(fed_ids, (std::set<std::string>{"call_a", "call_b"}));
  EXPECT_FALSE(fs::exists(ws_ + "/a.txt"));
  EXPECT_FALSE(fs::exists(ws_ + "/b.txt"));
  EXPECT_EQ(StatusOf(id), core::kStatusCompleted);
}

TEST_F(Engine, ACancelledInstanceIsNeverResumedByAnApproval) {
  // Cancelled while waiting: the approval is refused.
  WriteFile("keep.txt", "k");
  fake_->Enqueue(Answer({}, {Delete("call_keep", "keep.txt")}, "resp_1"));
  auto waiting = NewInstance();
  ASSERT_TRUE(Send(waiting, "delete keep"));
  WaitPause(waiting);
  ASSERT_TRUE(s_.runtime->Cancel(waiting));
  auto refused = s_.runtime->Approve(waiting, "call_keep", true, false, false);
  ASSERT_FALSE(refused);
  // The refusal comes from the instance's status. The cancel has also cleared the pending list, so
  // no later approval can find the call.
  EXPECT_EQ(refused.error().message(), "instance " + waiting + " is not waiting_approval");
  EXPECT_TRUE(fs::exists(ws_ + "/keep.txt"));
  EXPECT_TRUE(s_.runtime->Get(waiting)->Pending.empty());

  // Cancelled while the approved tool runs: the tool finishes and is
  // recorded, the run stays cancelled.
  ASSERT_TRUE(s_.tool_prefs->Update(kit::Context::Background(), "Shell", true, core::kPermissionConfirm));
  fake_->Enqueue(Answer({}, {Shell("call_sh", kWaitForGo)}, "resp_2"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "wait for go"));
  WaitPause(id);
  // Taken before the approval, so that one more event of this kind shows that the approved command
  // is on its way.
  const size_t pending_before = watcher_->Count(id, core::kEventToolPending);
  kit::Status approved;
  // The approval runs on its own thread because the command ends only when this thread writes the
  // file it waits for.
  std::thread approver([&] { approved = s_.runtime->Approve(id, "call_sh", true, false, false); });
  EXPECT_TRUE(watcher_->Wait(id, core::kEventToolPending, pending_before + 1));
  ASSERT_TRUE(s_.runtime->Cancel(id));
  WriteFile("go", "");
  // The join comes before the result is read, since the other thread writes it.
  approver.join();
  EXPECT_TRUE(approved) << approved.error().message();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(StatusOf(id), core::kStatusCancelled);
  // One request for each of the two instances; a resume after the cancel would make it 3.
  EXPECT_EQ(fake_->RequestCount(), 2u) << "no resumed model call";
  EXPECT_EQ(watcher_->Count(id, core::kEventInstanceStatus), 3u) << "running, waiting_approval, cancelled";
  ASSERT_EQ(ToolMessages(id).size(), 1u);
  EXPECT_NE(ToolMessages(id)[0].ToolResult->Output.find("released"), std::string::npos);
}

TEST_F(Engine, AnApprovalOfACancelledTurnFeedsNoLaterTurn) {
  // An approved call still runs when the instance is cancelled and a new
  // message pauses again; its output belongs to neither the new pause set
  // nor its resume.
  ASSERT_TRUE(s_.tool_prefs->Update(kit::Context::Background(), "Shell", true, core::kPermissionConfirm));
  WriteFile("y.txt", "y");
  fake_->Enqueue(Answer({}, {Shell("call_sh", kWaitForGo)}, "resp_1"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "wait for go"));
  WaitPause(id);
  const size_t pending_before = watcher_->Count(id, core::kEventToolPending);
  kit::Status approved;
  std::thread approver([&] { approved = s_.runtime->Approve(id, "call_sh", true, false, false); });
  EXPECT_TRUE(watcher_->Wait(id, core::kEventToolPending, pending_before + 1));
  ASSERT_TRUE(s_.runtime->Cancel(id));

  // The old command is still waiting for its file, so the new turn begins while the previous
  // turn's tool is running.
  fake_->Enqueue(Answer({}, {Delete("call_y", "y.txt")}, "resp_2"));
  fake_->Enqueue(Answer({"Deleted y."}, {}, "resp_3"));
  ASSERT_TRUE(Send(id, "delete y instead"));
  WaitPause(id, 2);
  // Released only now, so that the old output arrives while the new pause is open, the moment at
  // which it could be mixed into the wrong turn.
  WriteFile("go", "");
  approver.join();
  EXPECT_TRUE(approved) << approved.error().message();
  // The late result must neither resume the run nor clear the new pause.
  EXPECT_EQ(StatusOf(id), core::kStatusWaitingApproval);
  ASSERT_TRUE(s_.runtime->Approve(id, "call_y", true, false, false));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());

  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 3u);
  auto fed = OutputsOf(steps[2]);
  // The old turn made step 0 and the new one steps 1 and 2. Two outputs here would mean that the
  // shell's result had leaked into the new turn.
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].CallID, "call_y");
  EXPECT_EQ(fake_->RequestCount(), 3u);
}

// The cancel lands between two calls of one answer. The loop has to notice it before the second
// call, or it would set the instance back to waiting.
TEST_F(Engine, CancelWhileATurnsToolsRunKeepsTheInstanceCancelled) {
  // The answer's first call runs until released; the second one needs an
  // approval. A cancel in between must not turn into a pause.
  WriteFile("victim.txt", "v");
  fake_->Enqueue(Answer({}, {Shell("call_sh", kWaitForGo), Delete("call_del", "victim.txt")}, "resp_1"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "wait, then delete"));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventLoopStep));
  // The loop announces the call just before it runs it.
  ASSERT_TRUE(watcher_->Wait(id, core::kEventToolPending, 3));
  ASSERT_TRUE(s_.runtime->Cancel(id));
  // The command is let go only after the cancel, so the loop reaches the delete with the instance
  // already cancelled.
  WriteFile("go", "");
  ASSERT_TRUE(WaitIdle());

  EXPECT_EQ(StatusOf(id), core::kStatusCancelled);
  EXPECT_TRUE(s_.runtime->Get(id)->Pending.empty());
  auto refused = s_.runtime->Approve(id, "call_del", true, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "instance " + id + " is not waiting_approval");
  EXPECT_TRUE(fs::exists(ws_ + "/victim.txt"));
  EXPECT_EQ(fake_->RequestCount(), 1u);
}

TEST_F(Engine, ANewTurnAfterACancelGetsNoOutputsOfTheCancelledOne) {
  WriteFile("note.txt", "a note");
  WriteFile("x.txt", "x");
  WriteFile("y.txt", "y");
  // The read needs no approval, so its output is already in hand while the delete waits. The
  // cancel must throw that output away together with the pause.
  fake_->Enqueue(Answer({}, {Read("call_read", "note.txt"), Delete("call_x", "x.txt")}, "resp_1"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "read and delete"));
  WaitPause(id);
  ASSERT_TRUE(s_.runtime->Cancel(id));
  ASSERT_TRUE(WaitIdle());

  fake_->Enqueue(Answer({}, {Delete("call_y", "y.txt")}, "resp_2"));
  fake_->Enqueue(Answer({"Deleted y."}, {}, "resp_3"));
  ASSERT_TRUE(Send(id, "just delete y"));
  WaitPause(id, 2);
  ASSERT_TRUE(s_.runtime->Approve(id, "call_y", true, false, false));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());

  auto steps = Steps(id);
  ASSERT_EQ(steps.size(), 3u);
  auto fed = OutputsOf(steps[2]);
  // A kept output of the cancelled read would make this 2.
  ASSERT_EQ(fed.size(), 1u);
  EXPECT_EQ(fed[0].CallID, "call_y");
  EXPECT_TRUE(fs::exists(ws_ + "/x.txt"));
}

// However a started run breaks, the result is the same: one error event, no completion, and a
// failed status both in memory and in the history.
TEST_F(Engine, ARunErrorAfterRunningFailsTheInstance) {
  struct Case {
    const char* name;
    // An ASSERT inside one of these functions leaves only that function, so the checks in the loop
    // below still run after it.
    std::function<void(const std::string& id)> provoke;
  };
  const std::vector<Case> cases = {
      {"endpoint refuses",
       [&](const std::string& id) {
         fake_->Enqueue(fm::Reply::Status(400, R"({"error":{"message":"bad request"}})"));
         ASSERT_TRUE(Send(id, "hi"));
       }},
      {"stream cut",
       [&](const std::string& id) {
         // The dropped connection leaves a half answer, which must count as a failure and not as a
         // short but complete reply.
         fake_->Enqueue(Stopped(Answer({"half", "rest"}), "half", fm::Ending::kCut));
         ASSERT_TRUE(Send(id, "hi"));
       }},
      {"model removed while waiting",
       [&](const std::string& id) {
         WriteFile("z.txt", "z");
         fake_->Enqueue(Answer({}, {Delete("call_z", "z.txt")}));
         ASSERT_TRUE(Send(id, "delete z"));
         WaitPause(id);
         // The model is removed during the pause, so the approval itself succeeds and it is the
         // resumed run that fails. This case has to stay last, as the others need the model.
         ASSERT_TRUE(s_.model_settings->DeleteModel(kit::Context::Background(), model_id_));
         ASSERT_TRUE(s_.runtime->Approve(id, "call_z", true, false, false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance for each case starts the event counts at zero.
    auto id = NewInstance(model_id_);
    c.provoke(id);
    ASSERT_TRUE(watcher_->Wait(id, core::kEventError));
    ASSERT_TRUE(WaitIdle());
    auto err = watcher_->Of(id, core::kEventError);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].Status, core::kStatusFailed);
    EXPECT_FALSE(err[0].Error.empty());
    auto snap = s_.runtime->Get(id);
    EXPECT_EQ(snap->Instance.Status, core::kStatusFailed);
    EXPECT_EQ(snap->Instance.Progress, "");
    EXPECT_EQ(StoredStatus(*s_.history, id), core::kStatusFailed);
    EXPECT_EQ(watcher_->Count(id, core::kEventInstanceCompleted), 0u);
  }
}

TEST_F(Engine, AScheduledRunNeverWaitsForTheUser) {
  WriteFile("old.txt", "o");
  fake_->Enqueue(Answer({}, {Delete("call_del", "old.txt")}, "resp_1"));
  fake_->Enqueue(Answer({"Cleaned up."}, {}, "resp_2"));
  // The call returns only when the run has ended, so no wait follows. The padded title, message
  // and label show that the surrounding spaces are trimmed.
  auto [id, st] =
      s_.runtime->StartScheduled(kit::Context::Background(), " schedule:cleanup ", " remove old.txt ", ws_, "", " task-1 ");
  // Noted before the assertions, so that TearDown knows the id even if the start reports an error.
  ids_.push_back(id);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(id.empty());

  auto snap = s_.runtime->Get(id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Instance.Status, core::kStatusCompleted);
  EXPECT_EQ(snap->Instance.Role, core::kRoleScheduled);
  EXPECT_EQ(snap->Instance.Title, "schedule:cleanup");
  EXPECT_EQ(snap->Instance.Label, "task-1");
  EXPECT_EQ(snap->Messages[0].Content, "remove old.txt");
  EXPECT_EQ(watcher_->Count(id, core::kEventToolApprovalRequired), 0u);
  EXPECT_FALSE(fs::exists(ws_ + "/old.txt")) << "a confirm tool runs without asking";
  EXPECT_EQ(InTrash("old.txt"), 1);
  // Nobody is there to answer, so the tools that ask the user are not offered at all, while those
  // that normally need a confirmation are.
  auto offered = ToolsOf(Steps(id)[0]);
  EXPECT_TRUE(Has(offered, "Delete"));
  for (const char* asks : {"AskQuestion", "RequestConfirmation", "SuggestNextQuestions"}) {
    EXPECT_FALSE(Has(offered, asks)) << asks;
  }
  // A scheduled run can be fetched by its id but must stay out of the general list.
  auto listed = s_.runtime->List(100);
  ASSERT_TRUE(listed);
  for (const auto& inst : *listed) EXPECT_NE(inst.ID, id);
  EXPECT_EQ(StoredStatus(*s_.history, id), core::kStatusCompleted);

  // At the step limit a scheduled run fails instead of pausing.
  const std::string one_step = AddModel(1);
  WriteFile("note.txt", "n");
  fake_->Enqueue(Answer({}, {Read("call_read", "note.txt")}, "resp_3"));
  auto [limited, err] =
      s_.runtime->StartScheduled(kit::Context::Background(), "schedule:read", "read note.txt", ws_, one_step, "task-2");
  ids_.push_back(limited);
  // The failed run still gives its id beside the error, so its status and events can be looked up.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "max_steps 1 exhausted");
  ASSERT_FALSE(limited.empty());
  EXPECT_EQ(StatusOf(limited), core::kStatusFailed);
  EXPECT_EQ(watcher_->Count(limited, core::kEventError), 1u);
  EXPECT_EQ(watcher_->Count(limited, core::kEventToolApprovalRequired), 0u);
  EXPECT_EQ(StoredStatus(*s_.history, limited), core::kStatusFailed);
}

TEST_F(Engine, AnOnboardingRunAsksAndEndsWithTheAnswer) {
  const std::string args =
      kit::JSON{{"questions", {{{"id", "who"}, {"prompt", "What do you do?"}, {"options", {"write", "code"}}}}}}.dump();
  fake_->Enqueue(Answer({"Hello!"}, {{"call_who", "AskQuestion", args}}, "resp_1"));
  fake_->Enqueue(Answer({"Thanks, bye."}, {}, "resp_2"));
  // The workspace is left empty; further down the run turns out to have a folder of its own under
  // the data folder.
  auto started = s_.runtime->StartOnboarding("", "", " 认识一下 ", " 开始 ");
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = started->ID;
  ids_.push_back(id);
  EXPECT_EQ(started->Role, core::kRoleOnboarding);
  EXPECT_EQ(started->Title, "认识一下");

  auto pause = WaitPause(id);
  EXPECT_EQ(pause.Kind, core::kPauseQuestion);
  auto [active, found] = s_.runtime->ActiveOnboarding();
  ASSERT_TRUE(found);
  EXPECT_EQ(active.ID, id);
  auto step = Steps(id)[0];
  // The exact list matters: this run gets the question and profile tools and none that work on
  // files or run commands.
  EXPECT_EQ(ToolsOf(step), (std::vector<std::string>{"AskQuestion", "GetUserProfile", "SaveUserProfile"}));
  auto instructions = InstructionsOf(step);
  EXPECT_NE(instructions.find("\n\n# System Info\n"), std::string::npos);
  EXPECT_NE(instructions.find("\n\n# Onboarding\n"), std::string::npos);
  EXPECT_EQ(watcher_->Count(id, core::kEventLoopPrepare), 2u) << "no context-loading phase";
  EXPECT_TRUE(s_.runtime->Get(id)->Instance.Workspace.starts_with(cfg_.DataDir + "/workspaces/" + id));

  std::map<std::string, std::string> answers{{"who", "write"}};
  ASSERT_TRUE(s_.runtime->Answer(id, &answers, false));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(OutputsOf(Steps(id)[1])[0].Output, R"({"who":"write"})");
  // Once the run has completed it no longer counts as active; while it was waiting for the answer
  // it did.
  EXPECT_FALSE(s_.runtime->ActiveOnboarding().second);
}

TEST_F(Engine, ARunningInstanceIsStoredAndFailsAfterARestart) {
  auto gate = std::make_shared<fm::Gate>();
  // The gate holds the answer back for the whole test, so the first manager is still in the middle
  // of its run when the second one opens the same data.
  fake_->Enqueue(Gated(Answer({"never seen"}), gate, "never seen"));
  auto id = NewInstance();
  ASSERT_TRUE(Send(id, "long job"));
  ASSERT_TRUE(watcher_->Wait(id, core::kEventLoopPrepare, 3));
  EXPECT_EQ(StoredStatus(*s_.history, id), core::kStatusRunning);

  // A second composition over the same data folder stands for the process
  // after a crash.
  cmd::server::Closers closers;
  auto after = cmd::server::Compose(cfg_, closers);
  auto snap = after.runtime->Get(id);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Instance.Status, core::kStatusFailed);
  // Only the user's message was saved, as the model's answer had not arrived.
  EXPECT_EQ(snap->Messages.size(), 1u);
  EXPECT_EQ(StoredStatus(*after.history, id), core::kStatusFailed);
  // The second composition is closed and released in full while the first one still runs.
  closers.RunAll();
  after = {};
  // Opened last, so that the first manager's run can go on and TearDown finds no worker stuck on
  // the answer.
  gate->Open();
}

}  // namespace
}  // namespace harness::runtime
