// Writing instances (Sync), rebuilding them (LoadAll) and the plain
// pass-through operations of the history service.
#include "harness/history/testutil_test.h"

#include "harness/history/convert.h"
#include "harness/persist/history.h"

namespace harness::history {
namespace {

using testing::At;
using testing::HistoryTest;

// New checks the repository before the categories, so with both null the first message is the one
// reported. No store is opened, hence the plain TEST without the fixture.
TEST(HistoryNew, RequiresRepository) {
  auto s = Service::New(nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "history repository is required");
}

TEST_F(HistoryTest, NeverFilledListsAreStoredAsEmptyArrays) {
  auto s = NewSession("a1");
  ASSERT_TRUE(svc_->Sync(s));
  for (const char* col : {"todos_json", "pending_json", "partial_outputs_json", "model_messages_json"}) {
    EXPECT_EQ(raw_.Text(fmt::format("SELECT {} FROM call_sessions WHERE instance_id = 'a1'", col)), "[]") << col;
  }
}

// Each case breaks one rule of an otherwise valid instance "x" and expects the exact message.
// Whichever step refuses, Sync stores nothing: WriteLocked builds and inserts records only after
// the row's upsert has succeeded.
TEST_F(HistoryTest, SyncRefusesInvalidInstancesAndWritesNothing) {
  struct Case {
    std::function<void(core::Session&)> change;
    std::string want;
  } cases[] = {
      {[](core::Session& s) { s.ID = ""; }, "session id is required"},
      {[](core::Session& s) { s.Title = ""; }, "session x title is required"},
      {[](core::Session& s) { s.Role = ""; }, "session x role is required"},
      {[](core::Session& s) { s.Role = "boss"; }, "session x has unknown role: boss"},
      {[](core::Session& s) { s.ParentID = "p"; }, "session x main role requires empty parent_id"},
      {[](core::Session& s) {
         // Both fields change here because the fixture's default role is main; a parent id alone
         // would run into the main rule of the case above.
         s.Role = "app";
         s.ParentID = "p";
       },
       "session x app role requires empty parent_id"},
      {[](core::Session& s) { s.Role = "sub"; }, "session x sub role requires parent_id"},
      {[](core::Session& s) { s.CreatedAt = {}; }, "session x created_at is required"},
      {[](core::Session& s) { s.UpdatedAt = {}; }, "session x updated_at is required"},
  };
  // A fresh instance per case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    auto s = NewSession("x");
    // The message gives the record count below something to catch: without it call_records would
    // be empty even if a refused Sync went on to insert.
    s->Messages.push_back(Msg("m1", "user", "hi", At(1700000000)));
    c.change(*s);
    auto st = svc_->Sync(s);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Counted once after the loop, so a row or record left behind by any of the cases shows up here.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_sessions"), 0);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records"), 0);

  // The null check comes before the pointer is dereferenced for the snapshot.
  auto st = svc_->Sync(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "session is required");
}

// The row and the records follow opposite rules: the row is upserted from the live instance at
// each Sync, while a record keeps what was first stored under its id.
TEST_F(HistoryTest, SecondSyncRewritesRowAndAddsOnlyNewMessages) {
  auto s = NewSession("a1");
  s->Messages.push_back(Msg("m1", "user", "hello", At(1700000000)));
  ASSERT_TRUE(svc_->Sync(s));
  // WriteLocked offers m1 to the store again; the store keeps the first record of an id, so the
  // list stays at one entry.
  ASSERT_TRUE(svc_->Sync(s));
  EXPECT_EQ(RecordIDs("a1"), (std::vector<std::string>{"m1"}));

  // A message whose text changes keeps its first record.
  s->Messages[0].Content = "edited";
  // Sync now offers both m1, with its edited text, and m2. The id m2 is new, so it is the one
  // record added.
  s->Messages.push_back(Msg("m2", "assistant", "world", At(1700000002)));
  s->Title = "Renamed live";
  s->Restore(core::kStatusCompleted);
  ASSERT_TRUE(svc_->Sync(s));
  EXPECT_EQ(RecordIDs("a1"), (std::vector<std::string>{"m1", "m2"}));
  // The live message says "edited" by now, yet the record still holds the text of the first Sync.
  EXPECT_EQ(raw_.Text("SELECT content FROM call_records WHERE id = 'm1'"), "hello");
  EXPECT_EQ(raw_.Text("SELECT title || '/' || status FROM call_sessions"), "Renamed live/completed");
}

// A tool message yields up to two records: a message record under its own id and a tool record
// whose id joins "tool", the instance id and the call id.
TEST_F(HistoryTest, ToolMessagesGetAToolRecordWhenTheyCarryACallID) {
  auto s = NewSession("a1");
  core::Message with_id = Msg("m1", "tool", "", At(1700000000));
  with_id.ToolCall = core::ToolCall{.ID = "item1", .CallID = "c1", .Name = "Read", .Arguments = R"({"path":"a"})"};
  with_id.ToolResult = core::FunctionOutput{.CallID = "c1", .Name = "Read", .Output = "1|x", .IsError = false};
  // With an empty CallID no tool record id can be formed. WriteLocked has already queued the
  // message record when it notices this, so m2 is still stored and just the tool record is
  // skipped, with a log line.
  core::Message without_id = Msg("m2", "tool", "", At(1700000001));
  without_id.ToolCall = core::ToolCall{.ID = "", .CallID = "", .Name = "Glob", .Arguments = "{}"};
  s->Messages = {with_id, without_id};
  ASSERT_TRUE(svc_->Sync(s));

  EXPECT_EQ(RecordIDs("a1"), (std::vector<std::string>{"m1", "m2", "tool:a1:c1"}));
  // Role and content are empty in a tool record, which gives the three bars after "tool". The last
  // bar belongs to the output "1|x" and is not a separator.
  EXPECT_EQ(raw_.Text("SELECT kind || '|' || role || '|' || content || '|' || tool_name || '|' || tool_call_id || '|' || "
                    "arguments || '|' || output FROM call_records WHERE id = 'tool:a1:c1'"),
            R"(tool|||Read|c1|{"path":"a"}|1|x)");
  // The message record carries the tool's name and output as well, which is what lets LoadAll
  // rebuild the result from message records alone.
  EXPECT_EQ(raw_.Text("SELECT tool_name || '|' || output FROM call_records WHERE id = 'm1'"), "Read|1|x");
  EXPECT_TRUE(log_.Has("history skip tool record without call id session=a1 message=m2"));

  // Another instance whose endpoint numbers its calls the same way keeps its
  // own tool record.
  auto other = NewSession("a2");
  core::Message same_call = Msg("m3", "tool", "", At(1700000002));
  same_call.ToolCall = core::ToolCall{.ID = "item1", .CallID = "c1", .Name = "Glob", .Arguments = "{}"};
  same_call.ToolResult = core::FunctionOutput{.CallID = "c1", .Name = "Glob", .Output = "b.txt", .IsError = false};
  other->Messages = {same_call};
  ASSERT_TRUE(svc_->Sync(other));
  // Without the instance id in it, this record's id would equal the one a1 already wrote for c1,
  // and the store would keep a1's record and drop this one.
  EXPECT_EQ(RecordIDs("a2"), (std::vector<std::string>{"m3", "tool:a2:c1"}));
  EXPECT_EQ(raw_.Text("SELECT tool_name || '|' || output FROM call_records WHERE id = 'tool:a2:c1'"), "Glob|b.txt");
}

// WriteLocked fills in the missing id and time on a copy of the message, so the values must come
// out the same at every Sync rather than being remembered in the live instance.
TEST_F(HistoryTest, MessagesWithoutIdOrTimeAreBackfilledOnce) {
  auto s = NewSession("a1");
  // This message has index 0, so its id is derived from the text "history-backfill:a1:0".
  // Inserting a message ahead of it later would change the index and with it the id.
  s->Messages.push_back(Msg("", "user", "no id", At(1700000005)));
  s->Messages.push_back(Msg("m2", "user", "no time", kit::Time{}));
  ASSERT_TRUE(svc_->Sync(s));
  // The live instance keeps its messages as they were.
  EXPECT_EQ(s->Messages[0].ID, "");
  EXPECT_TRUE(s->Messages[1].Time.IsZero());

  std::vector<std::string> ids = RecordIDs("a1");
  ASSERT_EQ(ids.size(), 2u);
  // The made-up id is a hash, so its place relative to m2 is not assumed; whichever entry is not
  // m2 is taken.
  std::string made_up = ids[0] == "m2" ? ids[1] : ids[0];
  // The first 16 bytes of the SHA-256 digest, two hex digits per byte, make 32 characters.
  EXPECT_EQ(made_up.size(), 32u);
  EXPECT_EQ(made_up.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A message without a time takes the row's created_at; the text is the instant 1700000000 in
  // UTC.
  EXPECT_EQ(raw_.Text("SELECT created_at FROM call_records WHERE id = 'm2'"), "2023-11-14T22:13:20Z");
  EXPECT_TRUE(log_.Has("history backfill missing message id for session a1"));
  EXPECT_TRUE(log_.Has("history backfill missing message time for session a1 message m2"));

  // Later syncs find the record they wrote instead of copying the message.
  ASSERT_TRUE(svc_->Sync(s));
  ASSERT_TRUE(svc_->Sync(s));
  // A fresh id per Sync would have left four records here instead of two.
  EXPECT_EQ(RecordIDs("a1"), ids);
}

// Fills the instance's fields with values that differ from their defaults, so that a column
// dropped on the way out or back shows as a mismatch.
TEST_F(HistoryTest, LoadAllRebuildsEveryStoredInstance) {
  auto parent = NewSession("p1");
  parent->Restore(core::kStatusWaitingApproval);
  parent->PreviousResponseID = "resp_1";
  parent->Progress = "等待回答";
  parent->Label = "lbl";
  parent->Step = 7;
  parent->ExtraSteps = 40;
  parent->LastInputTokens = 1234;
  parent->Color = "mint";
  parent->CategoryID = "cat1";
  parent->Depth = 0;
  // The half second checks that fractions survive the store. At 100.5 against the child's 50
  // seconds past the same base, the parent must also come first in the load.
  parent->UpdatedAt = At(1700000100, 500000000);
  core::Message user = Msg("m1", "user", "hi", At(1700000000, 120000000));
  // The same message goes into both Messages and ModelMessages below. Its image comes back through
  // the second alone, as that list is stored whole as JSON.
  user.Images = {core::ImageInput{.Name = "a.png", .MIME = "image/jpeg", .URL = "data:x"}};
  core::Message call = Msg("m2", "assistant", "", At(1700000001));
  call.ReasoningContent = "thinking";
  call.ToolCall = core::ToolCall{.ID = "item", .CallID = "c1", .Name = "Read", .Arguments = "{}"};
  core::Message result = Msg("m3", "tool", "", At(1700000002));
  result.ToolCall = core::ToolCall{.ID = "item", .CallID = "c1", .Name = "Read", .Arguments = "{}"};
  // The error flag is set so that its loss in the rebuilt message can be seen; the record keeps
  // the output but not the flag.
  result.ToolResult = core::FunctionOutput{.CallID = "c1", .Name = "Read", .Output = "boom", .IsError = true};
  parent->Messages = {user, call, result};
  parent->Todos = {core::Todo{.ID = "t1", .Content = "do", .Status = "pending"}};
  core::Pause pause;
  pause.Kind = "question";
  pause.CallID = "c9";
  pause.Name = "AskQuestion";
  pause.Questions = {core::Question{.ID = "q", .Prompt = "which?", .Options = {"a", "b"}}};
  parent->Pending = {pause};
  parent->PartialOutputs = {core::FunctionOutput{.CallID = "c2", .Name = "Glob", .Output = "x"}};
  parent->ModelMessages = {user};
  ASSERT_TRUE(svc_->Sync(parent));
  auto child = NewSession("c1", core::kRoleSub, "p1");
  child->Depth = 1;
  child->UpdatedAt = At(1700000050);
  ASSERT_TRUE(svc_->Sync(child));

  OpenStore();  // a restart
  auto all = svc_->LoadAll();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  // The rows are loaded at this point, but the conversation is not: the checks down to
  // ModelMessages need nothing but the row.
  const core::Session& p = *(*all)[0];  // most recently updated first
  const core::Session& c = *(*all)[1];
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(c.ID, "c1");
  EXPECT_EQ(c.Role, "sub");
  EXPECT_EQ(c.ParentID, "p1");
  EXPECT_EQ(c.Depth, 1);

  EXPECT_EQ(p.Status(), "waiting_approval");
  EXPECT_EQ(p.Title, "Title p1");
  EXPECT_EQ(p.Model, "gpt-x");
  EXPECT_EQ(p.ModelID, "m1");
  EXPECT_EQ(p.Workspace, "/work/space");
  EXPECT_EQ(p.Role, "main");
  EXPECT_EQ(p.Label, "lbl");
  EXPECT_EQ(p.PreviousResponseID, "resp_1");
  EXPECT_EQ(p.Progress, "等待回答");
  EXPECT_EQ(p.Step, 7);
  EXPECT_EQ(p.ExtraSteps, 40);
  EXPECT_EQ(p.LastInputTokens, 1234);
  EXPECT_EQ(p.Color, "mint");
  EXPECT_EQ(p.CategoryID, "cat1");
  EXPECT_EQ(p.CreatedAt, parent->CreatedAt);
  EXPECT_EQ(p.UpdatedAt, parent->UpdatedAt);
  EXPECT_EQ(p.Todos, parent->Todos);
  EXPECT_EQ(p.Pending, parent->Pending);
  EXPECT_EQ(p.PartialOutputs, parent->PartialOutputs);
  EXPECT_EQ(p.ModelMessages, parent->ModelMessages);  // images kept inside the JSON

  // Visible messages lose their images, the tool call's item id and the
  // result's error flag.
  ASSERT_EQ(p.Messages.size(), 3u);
  EXPECT_EQ(p.Messages[0].Content, "hi");
  EXPECT_TRUE(p.Messages[0].Images.empty());
  EXPECT_EQ(p.Messages[0].Time, user.Time);
  EXPECT_FALSE(p.Messages[0].ToolCall);
  EXPECT_FALSE(p.Messages[0].ToolResult);
  EXPECT_EQ(p.Messages[1].ReasoningContent, "thinking");
  ASSERT_TRUE(p.Messages[1].ToolCall);
  EXPECT_EQ(*p.Messages[1].ToolCall, (core::ToolCall{.ID = "", .CallID = "c1", .Name = "Read", .Arguments = "{}"}));
  EXPECT_FALSE(p.Messages[1].ToolResult);
  ASSERT_TRUE(p.Messages[2].ToolResult);
  EXPECT_EQ(*p.Messages[2].ToolResult,
            (core::FunctionOutput{.CallID = "c1", .Name = "Read", .Output = "boom", .IsError = false}));
  // The child's lists were stored as "[]", so they come back empty but not nil.
  EXPECT_TRUE(c.Todos.empty());
  EXPECT_FALSE(c.Todos.IsNil());
}

TEST_F(HistoryTest, LoadAllOrdersRecordsByInstantWithinOneSecond) {
  // "…05.5Z" sorts before "…05Z" as text; the rebuilt conversation must not.
  auto s = NewSession("a1");
  // The ids work against the wanted order: sorting by id alone would put z-first last. The last
  // two messages share an instant and are added with the greater id first, so insertion order
  // cannot produce the expected result either.
  s->Messages = {Msg("z-first", "user", "question", At(1700000005)),
                 Msg("a-second", "assistant", "answer", At(1700000005, 500000000)),
                 Msg("b-third", "user", "same instant, greater id", At(1700000005, 500000000)),
                 Msg("a-third", "user", "same instant, smaller id", At(1700000005, 500000000))};
  ASSERT_TRUE(svc_->Sync(s));
  OpenStore();
  auto all = svc_->LoadAll();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& m : (*all)[0]->Messages) ids.push_back(m.ID);
  // Instant 5.0 comes first, then the three messages at 5.5 in id order: a-second, a-third,
  // b-third.
  EXPECT_EQ(ids, (std::vector<std::string>{"z-first", "a-second", "a-third", "b-third"}));
}

// A repository that reads rows and messages through the interface's own
// plain forms, as repositories without faster ones do.
class PlainLoadRepo : public testing::ProbeRepo {
 public:
  using ProbeRepo::ProbeRepo;
  // The qualified call runs the interface's own body instead of ProbeRepo's override, so a service
  // over this class takes the slower path.
  kit::Result<std::vector<persist::HistorySession>> ListAllSessionRows(const kit::Context& ctx) override {
    return persist::HistoryRepository::ListAllSessionRows(ctx);
  }
  kit::Result<std::vector<persist::HistoryRecord>> ListMessageRecords(const kit::Context& ctx,
                                                                      std::string_view id) override {
    return persist::HistoryRepository::ListMessageRecords(ctx, id);
  }
};

// The lean read of an instance's messages rebuilds what reading all its
// records does: the same messages in the same order, with other kinds of
// records between them and instances without any.
TEST_F(HistoryTest, LoadAllRebuildsWhatEachInstanceReadsAlone) {
  // The third instance stays without messages, and the ids are not in alphabetical order, so a
  // load sorted by id would be noticed.
  const char* ids[] = {"b-main", "a-sub", "c-empty", "d-main"};
  for (int i = 0; i < 4; ++i) {
    auto s = i == 1 ? NewSession(ids[i], core::kRoleSub, "b-main") : NewSession(ids[i]);
    // Later entries are newer, hence the load order expected below is this list reversed.
    s->UpdatedAt = At(1700000100 + i);
    if (i != 2) {
      for (int n = 0; n < 6; ++n) {
        // Ids count down from m5 to m0 while times go up: n = 0, 1, 2 give 5.0, 5.1, 5.2 seconds
        // and n = 3, 4, 5 give 6.0, 6.1, 6.2. Ordering by id would reverse the conversation.
        auto m = Msg(fmt::format("{}-m{}", ids[i], 5 - n), n % 2 ? "assistant" : "user", fmt::format("text {}", n),
                     At(1700000005 + n / 3, (n % 3) * 100000000));
        // Three instances use the same call id, which works because tool record ids contain the
        // instance id.
        if (n == 3) m.ToolCall = core::ToolCall{.ID = "", .CallID = "call_0", .Name = "Read", .Arguments = "{}"};
        if (n == 4) {
          m.Role = "tool";
          m.Content = "";
          m.ToolCall = core::ToolCall{.ID = "", .CallID = "call_0", .Name = "Read", .Arguments = "{}"};
          m.ToolResult = core::FunctionOutput{.CallID = "call_0", .Name = "Read", .Output = "file body"};
        }
        s->Messages.push_back(m);
      }
    }
    ASSERT_TRUE(svc_->Sync(s));
    // This record shares the instant 6.0 with message n = 3, so it sits amid the conversation and
    // has to be skipped there. For c-empty it is the sole record, and the conversation must still
    // be empty.
    persist::HistoryRecord status{.id = fmt::format("{}-status", ids[i]), .instance_id = ids[i], .kind = "status",
                                  .content = "x"};
    status.created_at = At(1700000006);
    // Written straight to the repository, since Sync produces no status records.
    ASSERT_TRUE(engine_->History()->InsertRecords(ctx_, {status}));
  }
  OpenStore();
  auto rows = engine_->History()->ListAllSessions(ctx_);
  ASSERT_TRUE(rows);
  std::map<std::string, core::List<core::Message>> alone;
  for (const auto& row : *rows) {
    auto records = engine_->History()->ListRecords(ctx_, row.instance_id);
    ASSERT_TRUE(records);
    // The reference result: all records of the instance are read and the messages picked out of
    // them. For b-main that is six out of eight, the others being a tool and a status record.
    alone[row.instance_id] = messagesFrom(*records);
  }
  auto plain = Service::New(std::make_shared<PlainLoadRepo>(engine_->History()), engine_->SessionCategories());
  ASSERT_TRUE(plain);
  for (auto* svc : {svc_.get(), plain->get()}) {
    auto all = svc->LoadAll();
    ASSERT_TRUE(all) << all.error().message();
    std::vector<std::string> order;
    for (const auto& s : *all) {
      order.push_back(s->ID);
      // The comparison is the first use of s->Messages, so the deferred read runs here, after
      // LoadAll has returned and released the service lock.
      EXPECT_EQ(s->Messages, alone[s->ID]) << s->ID;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"d-main", "c-empty", "a-sub", "b-main"}));
  }
  // Two empty lists would also compare equal, so the sizes are pinned down separately.
  EXPECT_EQ(alone["b-main"].size(), 6u);
  EXPECT_TRUE(alone["c-empty"].empty());
}

// A rebuilt instance reads its conversation from the store on first use,
// once: a Sync before that writes the row and reads nothing, a message added
// to an unread conversation lands after the stored ones, and a failed read
// is logged and leaves the conversation empty.
TEST_F(HistoryTest, LoadAllReadsEachConversationOnItsFirstUse) {
  auto s = NewSession("a1");
  s->Messages = {Msg("m1", "user", "hi", At(1700000002)), Msg("m2", "assistant", "hello", At(1700000003))};
  ASSERT_TRUE(svc_->Sync(s));
  ASSERT_TRUE(svc_->Sync(NewSession("b1")));
  // Loads all rows and hands back the one asked for, or null when it is not stored, which the
  // callers check.
  auto load = [&](const std::string& id) {
    auto all = svc_->LoadAll();
    EXPECT_TRUE(all) << all.error().message();
    for (const auto& loaded : *all) {
      if (loaded->ID == id) return loaded;
    }
    return std::shared_ptr<core::Session>();
  };
  auto ids = [](const core::Session& in) {
    std::vector<std::string> out;
    for (const auto& m : in.Messages) out.push_back(m.ID);
    return out;
  };

  OpenStore();
  auto a1 = load("a1");
  ASSERT_TRUE(a1);
  {
    // The block ends before Sync is called: Sync takes the instance's lock itself for its
    // snapshot, and the service lock must not be taken while an instance lock is held.
    std::lock_guard lk(*a1);
    a1->Title = "renamed";
  }
  ASSERT_TRUE(svc_->Sync(a1));
  // The renamed row was stored although the messages were still unread, so taking the snapshot
  // must not count as a use of the conversation.
  EXPECT_EQ(probe_->Calls("ListMessageRecords"), 0) << "nothing is read before the conversation is used";
  EXPECT_EQ(raw_.Column("SELECT title FROM call_sessions WHERE instance_id = ?", {"a1"}),
            std::vector<std::string>{"renamed"});
  {
    std::lock_guard lk(*a1);
    a1->Messages.push_back(Msg("m3", "user", "more", At(1700000004)));
  }
  ASSERT_TRUE(svc_->Sync(a1));
  EXPECT_EQ(ids(*a1), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(a1->Snapshot().Messages, a1->Messages.list());
  // One read covers the added message, the second Sync, the loop over the ids and the snapshot.
  EXPECT_EQ(probe_->Calls("ListMessageRecords"), 1);

  OpenStore();
  a1 = load("a1");
  ASSERT_TRUE(a1);
  // After reopening, m3 comes from the store, which shows that the Sync of a partly unread
  // conversation recorded the new message too.
  EXPECT_EQ(ids(*a1), (std::vector<std::string>{"m1", "m2", "m3"}));

  OpenStore();
  // LoadAll itself still succeeds, because it reads rows and merely installs the reader; the
  // failure appears at the first use of Messages below.
  probe_->FailOn("ListMessageRecords");
  a1 = load("a1");
  ASSERT_TRUE(a1);
  EXPECT_TRUE(a1->Messages.empty());
  // The reader starts from List::Empty() and returns that list on failure, so the caller gets an
  // empty list rather than a nil one.
  EXPECT_FALSE(a1->Messages.IsNil());
  EXPECT_TRUE(log_.Has("history read messages of session a1: disk on fire"));
}

TEST_F(HistoryTest, LoadAllReadsStoredFormsAsTheyMayBe) {
  auto s = NewSession("a1");
  ASSERT_TRUE(svc_->Sync(s));
  auto sub = NewSession("a2", core::kRoleSub, "a1");
  ASSERT_TRUE(svc_->Sync(sub));
  // Older rows: no role, no model messages, null lists.
  raw_.Exec("UPDATE call_sessions SET agent_role = '', model_messages_json = '', todos_json = 'null'");
  // A tool message with neither a tool name nor a call id nor an output. Rebuilding takes its
  // content as the result's output and gives it no ToolCall.
  persist::HistoryRecord tool_msg{.id = "r1", .instance_id = "a1", .kind = "message", .role = "tool",
                                  .content = "from content"};
  tool_msg.created_at = At(1700000000);
  persist::HistoryRecord status{.id = "s1", .instance_id = "a1", .kind = "status", .content = "x"};
  status.created_at = At(1700000001);
  ASSERT_TRUE(engine_->History()->InsertRecords(ctx_, {tool_msg, status}));
  auto all = svc_->LoadAll();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  for (const auto& loaded : *all) {
    // An empty stored role is derived from the parent id, by the same rule MarkStatusLocked
    // applies when it fills in a missing role.
    EXPECT_EQ(loaded->Role, loaded->ParentID.empty() ? "main" : "sub") << loaded->ID;
    EXPECT_TRUE(loaded->ModelMessages.empty());
    EXPECT_FALSE(loaded->Todos.IsNil());
  }
  // Picked by id, so the test does not depend on how the two rows are ordered.
  const core::Session& a1 = (*all)[0]->ID == "a1" ? *(*all)[0] : *(*all)[1];
  ASSERT_EQ(a1.Messages.size(), 1u);  // the status record is not a message
  ASSERT_TRUE(a1.Messages[0].ToolResult);
  EXPECT_EQ(a1.Messages[0].ToolResult->Output, "from content");
  EXPECT_FALSE(a1.Messages[0].ToolCall);
}

// One unreadable row fails the whole load, whereas a failed read of messages is logged and costs
// just that conversation.
TEST_F(HistoryTest, LoadAllFailsOnAnUnreadableColumn) {
  ASSERT_TRUE(svc_->Sync(NewSession("a1")));
  raw_.Exec("UPDATE call_sessions SET todos_json = ''");
  auto all = svc_->LoadAll();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "session a1 todos: json is required");

  raw_.Exec("UPDATE call_sessions SET todos_json = '[]', pending_json = '[{\"kind\": 5}]'");
  all = svc_->LoadAll();
  ASSERT_FALSE(all);
  // The rest of the message is the JSON parser's own wording, so the test compares the prefix
  // alone.
  EXPECT_TRUE(all.error().message().starts_with("session a1 pending: unmarshal session json: "))
      << all.error().message();
}

TEST_F(HistoryTest, RenameChangesOnlyTheStoredTitle) {
  auto s = NewSession("a1");
  ASSERT_TRUE(svc_->Sync(s));
  struct Case {
    // The blank title is trimmed before the check, so three spaces count as empty. Both refusals
    // come before the lock is taken and the store is read.
    std::string id, title, want;
  } refusals[] = {{"", "t", "instance id is required"}, {"a1", "   ", "title is required"}};
  for (const auto& c : refusals) {
    auto r = svc_->Rename(ctx_, c.id, c.title);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto missing = svc_->Rename(ctx_, "nope", "t");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kit::Is(missing.error(), persist::ErrHistorySessionNotFound));

  auto r = svc_->Rename(ctx_, "a1", "  New title ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->title, "New title");
  // Rename stamps the row with the service's clock, which moves the instance up in a list ordered
  // by update time.
  EXPECT_GT(r->updated_at, s->UpdatedAt);
  EXPECT_EQ(raw_.Text("SELECT title FROM call_sessions WHERE instance_id = 'a1'"), "New title");
  // The live instance is not touched. A later Sync of s would write its own title over the new
  // one, so a caller holding the live instance has to change that as well.
  EXPECT_EQ(s->Title, "Title a1");
}

TEST_F(HistoryTest, GetListAndDeletePassThrough) {
  auto s = NewSession("a1");
  s->Messages.push_back(Msg("m1", "user", "find the needle", At(1700000000)));
  ASSERT_TRUE(svc_->Sync(s));
  // A sub-instance of a1, there for the deletion below.
  ASSERT_TRUE(svc_->Sync(NewSession("a2", core::kRoleSub, "a1")));

  auto got = svc_->Get(ctx_, "a1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->session.message_count, 1);
  ASSERT_EQ(got->records.size(), 1u);
  EXPECT_EQ(got->records[0].content, "find the needle");
  auto missing = svc_->Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), persist::ErrHistorySessionNotFound);

  // The title of a1 does not contain "needle", so the hit comes from the text of its message.
  auto listed = svc_->List(ctx_, {.query = "needle", .role = "", .parent_id = "", .limit = 10, .offset = 0});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->total, 1);
  EXPECT_EQ(listed->items[0].instance_id, "a1");
  auto bad = svc_->List(ctx_, {.query = "", .role = "", .parent_id = "", .limit = 0, .offset = 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "limit must be > 0");

  // Deleting a1 takes a2 with it, though a2 is not named, along with the records of both.
  ASSERT_TRUE(svc_->Delete(ctx_, {"a1"}));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_sessions"), 0);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records"), 0);
  // Service::Delete passes the list on unchecked; the refusal of an empty one comes from the
  // repository.
  auto none = svc_->Delete(ctx_, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ids are required");
}

// The empty id is refused before the service lock is taken, so the caller gets an error instead of
// a sum of zero.
TEST_F(HistoryTest, SessionTokenUsageRequiresAnId) {
  auto r = svc_->SessionTokenUsage(ctx_, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "instance id is required");
}

}  // namespace
}  // namespace harness::history
