// The recorder in front of the event bus: what each event stores, that every
// event still reaches the bus, and a scripted run that survives a restart.
#include <thread>

#include "harness/eventbus/bus.h"
#include "harness/history/recorder.h"
#include "harness/history/testutil_test.h"

namespace harness::history {
namespace {

using testing::At;
using testing::HistoryTest;

// Keeps every event it is given.
class Sink : public core::Emitter {
 public:
  // Locked because ConcurrentInstancesKeepTheirOwnOrder emits from several threads. The order of
  // events is the order in which they took the lock.
  void Emit(core::Event ev) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(ev));
  }
  // Returns a copy, so a test can read and change it without holding the lock.
  std::vector<core::Event> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;  // guards events
  std::vector<core::Event> events;
};

// Puts a recorder between the fixture's service and a Sink, so a test can check both sides of one
// Emit: the stored rows through raw_ and the forwarded events through sink_.
class RecorderTest : public HistoryTest {
 protected:
  void SetUp() override {
    // Must run first: svc_ comes from the base fixture, and NewRecorder refuses a null service.
    HistoryTest::SetUp();
    sink_ = std::make_shared<Sink>();
    auto r = NewRecorder(svc_, sink_);
    ASSERT_TRUE(r) << r.error().message();
    rec_ = *r;
  }
  void Emit(core::Event ev) { rec_->Emit(std::move(ev)); }
  // Leaves the time unset, so Recorder::Emit fills it from the service's clock unless the test
  // sets one.
  static core::Event Ev(std::string type, std::string instance = "abc") {
    core::Event ev;
    ev.Type = std::move(type);
    ev.InstanceID = std::move(instance);
    return ev;
  }
  // Holds all that a step record needs when step is at least 1; the refusal tests spoil one field
  // at a time. TotalTokens is the one usage number that recordFromEvent does not copy.
  static core::Event Step(std::string instance, int64_t step) {
    core::Event ev = Ev(core::kEventLoopStep, std::move(instance));
    ev.Step = step;
    ev.Model = "gpt-x";
    ev.DurationMs = 900;
    ev.StopReason = "tool_calls";
    ev.RequestJSON = R"({"model":"gpt-x"})";
    ev.Usage = core::Usage{.InputTokens = 100, .OutputTokens = 20, .TotalTokens = 120, .CachedTokens = 5};
    return ev;
  }
  // Reads the column by SQL instead of asking the service, so it shows what was really written.
  std::string Progress(const std::string& id) {
    return raw_.Text("SELECT progress FROM call_sessions WHERE instance_id = ?", {id});
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Recorder> rec_;
};

TEST(RecorderNew, RequiresServiceFirst) {
  // Both arguments are null, so the message tells which check runs first.
  auto a = NewRecorder(nullptr, nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "history service is required");
}

TEST_F(RecorderTest, InnerEmitterIsRequired) {
  // The real service gets past the first check, so the one for the inner emitter is reached.
  auto r = NewRecorder(svc_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inner emitter is required");
}

TEST_F(RecorderTest, EventsBecomeRecordsWithFixedIds) {
  // Creates the row of the instance; the progress text checked at the end is read from it.
  ASSERT_TRUE(svc_->Sync(NewSession("abc")));
  Emit(Step("abc", 3));
  Emit(Step("abc", 3));  // the same step again: kept once, no error

  core::Event done = Ev(core::kEventToolCompleted);
  // ID and CallID differ, so the expected id "tool:abc:c1" shows that the record is named after
  // CallID.
  done.ToolCall = core::ToolCall{.ID = "i", .CallID = "c1", .Name = "Shell", .Arguments = R"({"command":"ls"})"};
  done.ToolResult = core::FunctionOutput{.CallID = "c1", .Name = "Shell", .Output = "exit_code: 1"};
  done.IsError = true;
  done.DurationMs = 42;
  Emit(done);

  core::Event approval = Ev(core::kEventToolApprovalRequired);
  approval.Status = core::kStatusWaitingApproval;
  approval.Pause = core::Pause{.Kind = "approval", .CallID = "c2", .Name = "Delete", .Arguments = R"({"path":"x"})"};
  // Both approvals give the id "approval:abc:c2", so they leave one record but are both forwarded.
  Emit(approval);
  Emit(approval);

  core::Event msg = Ev(core::kEventMessage);
  msg.Message = Msg("m1", "assistant", "hello", At(1700000009));
  Emit(msg);

  // Six events leave four records, as the repeated step and the repeated approval add none. The
  // expected ids are in alphabetical order, not in the order of the events.
  EXPECT_EQ(RecordIDs("abc"), (std::vector<std::string>{"approval:abc:c2", "m1", "step:abc:3", "tool:abc:c1"}));
  // Joining the columns checks them all in one comparison. In SQL a NULL makes the whole joined
  // text NULL, so a column left NULL would fail the test as well.
  EXPECT_EQ(raw_.Text("SELECT kind || '|' || model || '|' || step || '|' || duration_ms || '|' || stop_reason || '|' || "
                    "request_json || '|' || input_tokens || '|' || output_tokens || '|' || cached_tokens "
                    "FROM call_records WHERE id = 'step:abc:3'"),
            R"(step|gpt-x|3|900|tool_calls|{"model":"gpt-x"}|100|20|5)");
  EXPECT_EQ(raw_.Text("SELECT kind || '|' || tool_name || '|' || tool_call_id || '|' || arguments || '|' || output || "
                    "'|' || is_error || '|' || duration_ms FROM call_records WHERE id = 'tool:abc:c1'"),
            R"(tool|Shell|c1|{"command":"ls"}|exit_code: 1|1|42)");
  EXPECT_EQ(raw_.Text("SELECT kind || '|' || tool_name || '|' || arguments || '|' || status "
                    "FROM call_records WHERE id = 'approval:abc:c2'"),
            R"(approval|Delete|{"path":"x"}|waiting_approval)");
  // 1700000000 is 22:13:20, so nine seconds later is 22:13:29. This is the message's time; the
  // event itself was emitted without one.
  EXPECT_EQ(raw_.Text("SELECT created_at FROM call_records WHERE id = 'm1'"), "2023-11-14T22:13:29Z");
  // The text means "waiting for approval". The message event that came after the approval did not
  // replace it.
  EXPECT_EQ(Progress("abc"), "等待批准 · Delete");
  // Two steps, one completion, two approvals and one message: repeats are dropped from the store,
  // not from the bus.
  EXPECT_EQ(sink_->Events().size(), 6u);
}

TEST_F(RecorderTest, StatusEventsEachMakeARecord) {
  ASSERT_TRUE(svc_->Sync(NewSession("abc")));
  // A pending tool changes the progress text ("calling Read") but makes no record, because
  // recordFromEvent returns an empty optional for its type.
  core::Event pending = Ev(core::kEventToolPending);
  pending.ToolCall = core::ToolCall{.ID = "", .CallID = "c1", .Name = "Read", .Arguments = ""};
  Emit(pending);
  EXPECT_EQ(Progress("abc"), "正在调用 Read");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records"), 0);

  core::Event cancelled = Ev(core::kEventInstanceStatus);
  cancelled.Status = core::kStatusCancelled;
  // Emitted twice without any change. Status records get a new id each time, so both must be kept,
  // unlike repeated steps or approvals.
  Emit(cancelled);
  Emit(cancelled);
  core::Event err = Ev(core::kEventError);
  err.Status = core::kStatusFailed;
  err.Error = "model call failed";
  Emit(err);

  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records WHERE kind = 'status' AND status = 'cancelled'"), 2);
  // recordFromEvent puts the error text into both error and content, so it appears twice here.
  EXPECT_EQ(raw_.Text("SELECT status || '|' || error || '|' || content FROM call_records WHERE status = 'failed'"),
            "failed|model call failed|model call failed");
  // The text left by the pending tool is gone once the run has been cancelled or has failed.
  EXPECT_EQ(Progress("abc"), "");
  // Status ids come from core::NewID and have 32 characters. An id built from the event, such as
  // "step:abc:1" with its 10, would fail here.
  for (const auto& id : RecordIDs("abc")) EXPECT_EQ(id.size(), 32u) << id;
}

TEST_F(RecorderTest, RefusedEventsAreLoggedForwardedAndStoreNothing) {
  ASSERT_TRUE(svc_->Sync(NewSession("abc")));
  // want is the reason alone; the loop below puts the event's type and instance in front of it,
  // the way Recorder::Emit logs them.
  struct Case {
    core::Event ev;
    std::string want;
  };
  std::vector<Case> cases;
  // The request JSON is present, so the step number is the one thing wrong with this event.
  cases.push_back({Step("abc", 0), "loop.step is missing step number"});
  core::Event no_json = Step("abc", 1);
  no_json.RequestJSON = "";
  cases.push_back({no_json, "loop.step is missing request json"});
  cases.push_back({Ev(core::kEventMessage), "message event is missing payload"});
  core::Event no_msg_id = Ev(core::kEventMessage);
  // At(1) counts as a set time, which leaves the empty id as the only reason to refuse the
  // message.
  no_msg_id.Message = Msg("", "user", "x", At(1));
  cases.push_back({no_msg_id, "message id is required"});
  core::Event no_msg_time = Ev(core::kEventMessage);
  // The recorder fills the event's time, but recordFromMessage looks at the message's own time and
  // still refuses it.
  no_msg_time.Message = Msg("m", "user", "x", kit::Time{});
  cases.push_back({no_msg_time, "message time is required"});
  cases.push_back({Ev(core::kEventToolCompleted), "tool.completed is missing tool_call"});
  core::Event no_call_id = Ev(core::kEventToolCompleted);
  // A ToolCall with empty fields is present, so this passes the check for a missing call and
  // reaches the one for its id.
  no_call_id.ToolCall = core::ToolCall{};
  cases.push_back({no_call_id, "tool.completed call id is required"});
  // Refused before the progress line is touched, though it would change it.
  cases.push_back({Ev(core::kEventToolApprovalRequired), "tool.approval_required is missing pause"});
  core::Event no_pause_id = Ev(core::kEventToolApprovalRequired);
  // In the same way, the pause is there but has no call id.
  no_pause_id.Pause = core::Pause{.Kind = "question"};
  cases.push_back({no_pause_id, "tool.approval_required call id is required"});
  // A streamed delta writes nothing, yet the instance id is required for it too.
  cases.push_back({Ev(core::kEventMessageDelta, ""), "history event instance id is required"});

  for (const auto& c : cases) Emit(c.ev);
  for (const auto& c : cases) {
    EXPECT_TRUE(log_.Has(fmt::format("record history event {} {}: {}", c.ev.Type, c.ev.InstanceID, c.want))) << c.want;
  }
  // A refused event is still forwarded, so the sink holds one event for each case.
  EXPECT_EQ(sink_->Events().size(), cases.size());
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records"), 0);
  EXPECT_EQ(Progress("abc"), "");
}

TEST_F(RecorderTest, UnknownAndStreamedEventsOnlyPassThrough) {
  ASSERT_TRUE(svc_->Sync(NewSession("abc")));
  core::Event odd = Ev("something.new");
  odd.Text = "payload";
  // A time that is already set must arrive unchanged, including the small fraction given by the
  // second argument.
  odd.Time = At(1700000000, 7);
  Emit(odd);
  core::Event delta = Ev(core::kEventMessageDelta);
  delta.Text = "tok";
  Emit(delta);

  auto got = sink_->Events();
  ASSERT_EQ(got.size(), 2u);
  // Compares the whole event, so an unknown type has to pass through with no field changed.
  EXPECT_EQ(got[0], odd);
  EXPECT_FALSE(got[1].Time.IsZero());
  // Emit filled the time in its own copy, and the test's delta still has none. Clearing it here
  // lets the comparison cover all the other fields.
  got[1].Time = {};
  EXPECT_EQ(got[1], delta);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records"), 0);
  // Events that write nothing never reach the store.
  EXPECT_EQ(probe_->Calls("UpdateProgress") + probe_->Calls("InsertRecord") + probe_->Calls("GetSession"), 0);
}

TEST_F(RecorderTest, ZeroTimeIsFilledOnceForRecordAndBus) {
  ASSERT_TRUE(svc_->Sync(NewSession("abc")));
  Emit(Step("abc", 1));
  auto got = sink_->Events();
  ASSERT_EQ(got.size(), 1u);
  // Compares the stored time with that of the forwarded event, not with a fixed text. If the
  // record and the event were given their times separately, the two could differ.
  EXPECT_EQ(raw_.Text("SELECT created_at FROM call_records WHERE id = 'step:abc:1'"), kit::FormatStored(got[0].Time));
}

TEST_F(RecorderTest, RepeatedProgressIsWrittenOnce) {
  auto s = NewSession("abc");
  ASSERT_TRUE(svc_->Sync(s));
  core::Event pending = Ev(core::kEventToolPending);
  pending.ToolCall = core::ToolCall{.ID = "", .CallID = "c1", .Name = "Write", .Arguments = ""};
  for (int i = 0; i < 50; ++i) Emit(pending);  // streamed argument chunks
  // All fifty events carry the same progress text, so only the first one brings a write.
  EXPECT_EQ(probe_->Calls("UpdateProgress"), 1);
  EXPECT_EQ(Progress("abc"), "正在调用 Write");

  // A sync that writes another progress text makes the next one count again.
  s->Progress = "加载上下文";
  // The row now holds another text ("loading context"), so the pending event that follows has
  // something to change and raises the count from 1 to 2.
  ASSERT_TRUE(svc_->Sync(s));
  Emit(pending);
  EXPECT_EQ(probe_->Calls("UpdateProgress"), 2);
  EXPECT_EQ(Progress("abc"), "正在调用 Write");

  // A failed write is not taken for a written one.
  core::Event prep = Ev(core::kEventLoopPrepare);
  prep.Text = "等待模型响应";
  // The next write fails, so the text of prep does not reach the row.
  probe_->FailOn("UpdateProgress");
  Emit(prep);
  probe_->FailOn("");
  Emit(pending);
  // The failed write and the one after it raise the count from 2 to 4. The last event repeats the
  // text that was stored before the failure and is still written again, so after a failed write
  // the earlier text is not taken as current either.
  EXPECT_EQ(probe_->Calls("UpdateProgress"), 4);
  EXPECT_EQ(Progress("abc"), "正在调用 Write");
}

TEST_F(RecorderTest, FailedProgressWriteKeepsTheRecordOut) {
  auto s = NewSession("abc");
  // Gives the error event a progress text to replace, and so a progress write that can fail.
  s->Progress = "等待模型响应";
  ASSERT_TRUE(svc_->Sync(s));
  probe_->FailOn("UpdateProgress");
  core::Event err = Ev(core::kEventError);
  err.Status = core::kStatusFailed;
  err.Error = "x";
  Emit(err);
  // Progress is written before the record, and its failure ends the call, so the status record is
  // left out as well.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records"), 0);
  // "disk on fire" is the error from the probe, passed up through Service::Record into the
  // recorder's log line.
  EXPECT_TRUE(log_.Has("record history event error abc: disk on fire"));
  EXPECT_EQ(sink_->Events().size(), 1u);
}

TEST_F(RecorderTest, ToolCompletionWinsOverTheLaterSync) {
  auto s = NewSession("abc");
  ASSERT_TRUE(svc_->Sync(s));
  core::Event done = Ev(core::kEventToolCompleted);
  done.ToolCall = core::ToolCall{.ID = "", .CallID = "c1", .Name = "Grep", .Arguments = "{}"};
  done.ToolResult = core::FunctionOutput{.CallID = "c1", .Name = "Grep", .Output = "no matches"};
  done.IsError = true;
  done.DurationMs = 17;
  // Stores "tool:abc:c1" with the error flag and the duration, before the session knows of the
  // call.
  Emit(done);
  core::Message tool = Msg("m1", "tool", "", At(1700000003));
  tool.ToolCall = done.ToolCall;
  tool.ToolResult = done.ToolResult;
  // The same call now arrives as a tool message. Its record would have the same id but neither the
  // flag nor the duration, since recordFromToolMessage sets neither.
  s->Messages.push_back(tool);
  ASSERT_TRUE(svc_->Sync(s));
  // One record, still with error flag 1 and duration 17, shows that the first one written stays.
  // If the Sync had replaced it, both values would be lost.
  EXPECT_EQ(raw_.Text("SELECT COUNT(*) || '|' || MAX(is_error) || '|' || MAX(duration_ms) FROM call_records "
                    "WHERE kind = 'tool'"),
            "1|1|17");
}

TEST_F(RecorderTest, RunningStatusIsStoredSoThatACrashShowsAfterRestart) {
  // The instance was written before its run, with the status it had then.
  auto s = NewSession("abc");
  s->Messages.push_back(Msg("m1", "user", "go", At(1700000000)));
  ASSERT_TRUE(svc_->Sync(s));
  core::Event running = Ev(core::kEventInstanceStatus);
  running.Status = core::kStatusRunning;
  Emit(running);
  // No Sync has run since the event, so the event itself changed the status in the row.
  EXPECT_EQ(raw_.Text("SELECT status || '|' || updated_at FROM call_sessions"), "running|2023-11-14T22:13:21Z");
  // An instance without a row yet is left to its first Sync.
  Emit(Ev(core::kEventInstanceStatus, "not-stored"));
  core::Event running_unknown = running;
  running_unknown.InstanceID = "not-stored";
  Emit(running_unknown);
  // A missing row is normal before the first Sync, so it must not be logged as a failed write.
  EXPECT_FALSE(log_.Has("record history event instance.status not-stored: history session not found"));

  OpenStore();  // the process ended mid-run
  auto all = svc_->LoadAll();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  // Loading does not turn the status into a finished one, so the caller can tell that the run was
  // cut off.
  EXPECT_EQ((*all)[0]->Status(), "running");
}

// A run as the turn loop emits it, with the instance manager's syncs around
// it, then a restart.
TEST_F(RecorderTest, ScriptedRunIsStoredAndRebuiltAfterRestart) {
  // This test needs a real bus behind the recorder, so it builds its own instead of using rec_ and
  // the sink.
  auto bus = eventbus::Bus::New();
  // Subscribed before the first event, because the loop below expects to find each event in the
  // queue right after its Emit.
  auto [queue, unsubscribe] = bus->Subscribe();
  auto r = NewRecorder(svc_, bus);
  ASSERT_TRUE(r) << r.error().message();
  auto recorder = *r;
  const std::string id = "inst1";
  auto ev = [&](std::string type) { return Ev(std::move(type), id); };

  auto s = NewSession(id);
  core::Message user = Msg("u1", "user", "list the files", At(1700000000));
  s->Messages.push_back(user);
  ASSERT_TRUE(svc_->Sync(s));  // the manager's persist after Send

  std::vector<core::Event> script;
  core::Event running = ev(core::kEventInstanceStatus);
  running.Status = core::kStatusRunning;
  // Half a second after the user's message and before the answer. The times of the two status
  // events are set by hand because a query below sorts by them.
  running.Time = At(1700000000, 500000000);
  script.push_back(running);
  core::Event prepare = ev(core::kEventLoopPrepare);
  prepare.Text = "等待模型响应";
  script.push_back(prepare);
  // Generating and thinking events have no branch in recordFromEvent, so they reach the bus but
  // add no record.
  script.push_back(ev(core::kEventGenerating));
  for (int i = 0; i < 5; ++i) {
    core::Event d = ev(core::kEventThinkingDelta);
    d.Text = "hm";
    script.push_back(d);
  }
  // Shared by the pending events, both messages and the completion. The one CallID leads them all
  // to a single tool record, "tool:inst1:call_1".
  core::ToolCall call{.ID = "call_1", .CallID = "call_1", .Name = "Glob", .Arguments = R"({"pattern":"*"})"};
  for (int i = 0; i < 3; ++i) {
    core::Event p = ev(core::kEventToolPending);
    p.ToolCall = call;
    script.push_back(p);
  }
  core::Message asked = Msg("a1", "assistant", "", At(1700000001));
  asked.ToolCall = call;
  core::Event asked_ev = ev(core::kEventMessage);
  asked_ev.Message = asked;
  script.push_back(asked_ev);
  core::Event step1 = Step(id, 1);
  script.push_back(step1);
  core::Message answered = Msg("t1", "tool", "", At(1700000002));
  answered.ToolCall = call;
  answered.ToolResult = core::FunctionOutput{.CallID = "call_1", .Name = "Glob", .Output = "a.txt"};
  core::Event completed = ev(core::kEventToolCompleted);
  completed.ToolCall = call;
  completed.ToolResult = answered.ToolResult;
  // recordFromEvent does not read the message of a completion event. The message "t1" is stored
  // through the message event that comes next.
  completed.Message = answered;
  completed.DurationMs = 3;
  script.push_back(completed);
  core::Event answered_ev = ev(core::kEventMessage);
  answered_ev.Message = answered;
  script.push_back(answered_ev);
  script.push_back(prepare);
  // The pieces join to "Here is a.txt", the content of the final message. The text is stored with
  // that message, not with the pieces.
  for (const char* piece : {"Here", " is", " a.txt"}) {
    core::Event d = ev(core::kEventMessageDelta);
    d.Text = piece;
    script.push_back(d);
  }
  core::Message final_msg = Msg("a2", "assistant", "Here is a.txt", At(1700000003));
  core::Event final_ev = ev(core::kEventMessage);
  final_ev.Message = final_msg;
  script.push_back(final_ev);
  core::Event step2 = Step(id, 2);
  step2.StopReason = "end_turn";
  script.push_back(step2);
  core::Event finished = ev(core::kEventInstanceCompleted);
  finished.Status = core::kStatusCompleted;
  finished.Time = At(1700000004);
  script.push_back(finished);

  for (const auto& e : script) {
    recorder->Emit(e);
    // Each event is on the bus once Emit returns, after its record.
    auto got = queue->TryReceive();
    ASSERT_TRUE(got) << e.Type;
    EXPECT_EQ(got->Type, e.Type);
    EXPECT_FALSE(got->Time.IsZero());
  }
  // One receive for each Emit has emptied the queue, so no event was sent twice.
  EXPECT_EQ(queue->TryReceive(), nullptr);
  unsubscribe();

  // The manager writes the finished instance.
  {
    // Guards the changes to the session's fields. The block ends before the Sync because
    // snapshotHistory takes the same lock to read them.
    std::lock_guard lk(*s);
    s->Restore(core::kStatusCompleted);
    s->Step = 2;
    // These three messages were already stored by their events under the same ids. The Sync hands
    // them over again, and the counts below show that none is doubled.
    s->Messages.push_back(asked);
    s->Messages.push_back(answered);
    s->Messages.push_back(final_msg);
    s->UpdatedAt = At(1700000004);
  }
  ASSERT_TRUE(svc_->Sync(s));

  // Four lists without items are each stored as "[]", and the empty part after the last bar is the
  // cleared progress.
  EXPECT_EQ(raw_.Text("SELECT todos_json || pending_json || partial_outputs_json || model_messages_json || '|' || "
                    "status || '|' || progress FROM call_sessions WHERE instance_id = ?",
                    {id}),
            "[][][][]|completed|");
  EXPECT_EQ(RecordIDs(id).size(), 9u);  // 4 messages, 2 steps, 1 tool, 2 status
  // The two status records are missing from this list because their ids are new in each run.
  for (const char* fixed : {"u1", "a1", "t1", "a2", "step:inst1:1", "step:inst1:2", "tool:inst1:call_1"}) {
    EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records WHERE id = ?", {fixed}), 1) << fixed;
  }
  // The duration came with the completion event and outlasts the later Sync of the same tool
  // message.
  EXPECT_EQ(raw_.Text("SELECT duration_ms FROM call_records WHERE id = 'tool:inst1:call_1'"), "3");
  // Sorted by time: running at half a second past 1700000000, completed four seconds past it.
  EXPECT_EQ(raw_.Text("SELECT group_concat(status, ',') FROM (SELECT status FROM call_records "
                    "WHERE kind = 'status' ORDER BY created_at)"),
            "running,completed");

  // Opens the store anew, so what is checked from here on comes from the stored rows and not from
  // the session above.
  OpenStore();
  auto all = svc_->LoadAll();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  const core::Session& back = *(*all)[0];
  EXPECT_EQ(back.Status(), "completed");
  EXPECT_EQ(back.Step, 2);
  std::vector<std::string> ids;
  for (const auto& m : back.Messages) ids.push_back(m.ID);
  // This is the order of the message times. Sorting by id would give a1, a2, t1, u1.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "a1", "t1", "a2"}));
  // MessageOf rebuilds the result from the record's output, since the row itself holds no
  // messages.
  EXPECT_EQ(back.Messages[2].ToolResult->Output, "a.txt");
  EXPECT_EQ(back.Messages[3].Content, "Here is a.txt");
}

TEST_F(RecorderTest, ConcurrentInstancesKeepTheirOwnOrder) {
  constexpr int kInstances = 4;
  constexpr int kSteps = 20;
  for (int i = 0; i < kInstances; ++i) ASSERT_TRUE(svc_->Sync(NewSession(fmt::format("i{}", i))));
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    // The loop counter is captured by value, because it changes while the threads are running.
    threads.emplace_back([this, i] {
      std::string id = fmt::format("i{}", i);
      for (int n = 1; n <= kSteps; ++n) {
        core::Event d = Ev(core::kEventMessageDelta, id);
        d.Text = std::to_string(n);
        // Each step follows a delta that writes nothing, so events with and without a store write
        // are mixed within one thread.
        Emit(d);
        Emit(Step(id, n));
      }
    });
  }
  // All threads must be done before the events are read, or the count below could come out short.
  for (auto& t : threads) t.join();
  auto got = sink_->Events();
  // 4 instances with 20 steps and 2 events per step make 160 events.
  ASSERT_EQ(got.size(), static_cast<size_t>(kInstances * kSteps * 2));
  std::map<std::string, int64_t> last_step;
  for (const auto& e : got) {
    if (e.Type != core::kEventLoopStep) continue;
    // Events of different instances may mix freely, but within one instance each step must follow
    // the one before. A new map entry starts at 0, so the first step has to be 1.
    EXPECT_EQ(e.Step, last_step[e.InstanceID] + 1) << e.InstanceID;
    last_step[e.InstanceID] = e.Step;
  }
  // 80 records: the id holds the instance, so "step:i0:1" and "step:i1:1" do not clash.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records WHERE kind = 'step'"), kInstances * kSteps);
}

}  // namespace
}  // namespace harness::history
