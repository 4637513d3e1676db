// Instance history: sessions, search with snippets, tree deletion, records,
// token usage and categories.
#include <functional>
#include <thread>

#include "harness/persist/errors.h"
#include "harness/persist/history.h"
#include "harness/persist/testutil_test.h"

namespace harness::persist {

// Declared here by hand because history.h does not expose it. It has to stay outside the unnamed
// namespace below: inside, it would name a separate function with internal linkage and the link
// would fail.
std::string HistorySnippet(std::string_view content, std::string_view query);

namespace {

using testing::At;
using testing::StoreTest;

// Gives a row that passes the checks of UpsertSession for the default role, so a test changes only
// the field it is about. A "sub" row also needs a parent. created_at is fixed at At(1), while
// updated decides the place in listings, newest first. model_messages_json stays blank, which is
// stored as "[]".
HistorySession Session(std::string id, int64_t updated, std::string role = "main", std::string parent = "") {
  HistorySession s;
  s.instance_id = std::move(id);
  s.parent_id = std::move(parent);
  s.title = "Title " + s.instance_id;
  s.status = "completed";
  s.model = "gpt-x";
  s.workspace = "/w";
  s.agent_role = std::move(role);
  s.todos_json = "[]";
  s.pending_json = "[]";
  s.partial_outputs_json = "[]";
  s.created_at = At(1);
  s.updated_at = At(updated);
  return s;
}

// The common base of the record builders. It sets only id, instance, kind and time, and tests also
// use it with bad values to reach the checks of InsertRecord.
HistoryRecord Record(std::string id, std::string instance, std::string kind, kit::Time at) {
  HistoryRecord r;
  r.id = std::move(id);
  r.instance_id = std::move(instance);
  r.kind = std::move(kind);
  r.created_at = at;
  return r;
}

// A user message at whole second t. The time matters to callers: it orders the records, and in a
// search it decides which matching message supplies the snippet.
HistoryRecord Message(std::string id, std::string instance, std::string content, int64_t t) {
  HistoryRecord r = Record(std::move(id), std::move(instance), "message", At(t));
  r.role = "user";
  r.content = std::move(content);
  return r;
}

// A step record with its token counts, the input of the usage sums. The id comes from instance and
// step, such as "step:a:1", so building the same step of an instance twice gives a duplicate that
// the store ignores. Tests that need two steps must use different numbers.
HistoryRecord Step(std::string instance, int step, std::string model, int64_t in, int64_t out, int64_t cached,
                   kit::Time at) {
  // The id is formatted before instance is moved from on the next line; the other order could
  // build it from an emptied string.
  std::string id = fmt::format("step:{}:{}", instance, step);
  HistoryRecord r = Record(std::move(id), std::move(instance), "step", at);
  r.step = step;
  r.model = std::move(model);
  r.input_tokens = in;
  r.output_tokens = out;
  r.cached_tokens = cached;
  return r;
}

// Each case is a valid main session with one edit and the exact error text it must give. The first
// case clears the whole session, so many fields are wrong at once and the missing instance id has
// to be reported first.
TEST_F(StoreTest, SessionChecksRunInOrder) {
  auto h = engine_->History();
  struct Case {
    std::function<void(HistorySession&)> edit;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {[](HistorySession& s) { s = HistorySession{}; }, "history session instance id is required"},
           {[](HistorySession& s) { s.model = ""; }, "history session model is required"},
           {[](HistorySession& s) { s.agent_role = ""; }, "history session agent_role is required"},
           {[](HistorySession& s) { s.agent_role = "Main"; }, "unknown history session agent_role: Main"},
           {[](HistorySession& s) { s.parent_id = "p"; }, "history session main agent_role requires empty parent_id"},
           {[](HistorySession& s) { s.agent_role = "app", s.parent_id = "p"; },
            "history session app agent_role requires empty parent_id"},
           {[](HistorySession& s) { s.agent_role = "sub"; }, "history session sub agent_role requires parent_id"},
           {[](HistorySession& s) { s.updated_at = {}; }, "history session updated_at is required"},
           {[](HistorySession& s) { s.todos_json = "null"; }, "history session todos_json must be a JSON array"},
           {[](HistorySession& s) { s.pending_json = " "; }, "history session pending_json is required"},
           {[](HistorySession& s) { s.partial_outputs_json = "[1,"; },
            "history session partial_outputs_json must be a JSON array"},
           {[](HistorySession& s) { s.model_messages_json = "{}"; },
            "history session model_messages_json must be a JSON array"},
       }) {
    // A fresh session for each case keeps an earlier edit from causing the error of a later one.
    HistorySession s = Session("a", 1);
    c.edit(s);
    auto st = h->UpsertSession(ctx_, s);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Rejection comes before the write: after all the failed calls the table is still empty.
  EXPECT_EQ(raw_.Text("SELECT count(*) FROM call_sessions"), "0");
}

// The same instance is written twice and then given records, to separate what an upsert replaces,
// what it keeps and what is only counted when the row is read.
TEST_F(StoreTest, UpsertKeepsCreationAndReadsDerivedCounts) {
  auto h = engine_->History();
  HistorySession s = Session("a", 10);
  // Blank text is accepted for this list and normalized to "[]", unlike pending_json, where the
  // checks above refuse a blank.
  s.model_messages_json = "  ";
  s.category_id = "c1";
  // 2^40 does not fit in 32 bits, so a narrower column binding or read anywhere on the way would
  // change the number.
  s.last_input_tokens = int64_t{1} << 40;
  ASSERT_TRUE(h->UpsertSession(ctx_, s));
  EXPECT_EQ(raw_.Text("SELECT model_messages_json FROM call_sessions"), "[]");
  auto empty = h->GetSession(ctx_, "a");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->message_count + empty->tool_count + empty->step_count, 0);
  EXPECT_TRUE(empty->tool_names.empty());
  EXPECT_EQ(empty->last_input_tokens, int64_t{1} << 40);

  // This snapshot differs from the first in both directions: its created_at is later and must lose
  // to the stored At(1), while its empty category_id must replace "c1".
  HistorySession again = Session("a", 20);
  again.created_at = At(5);
  again.title = "New title";
  again.extra_steps = 7;
  ASSERT_TRUE(h->UpsertSession(ctx_, again));

  HistoryRecord t1 = Record("tool:1", "a", "tool", At(2));
  t1.tool_name = "Read";
  HistoryRecord t2 = Record("tool:2", "a", "tool", At(3));
  t2.tool_name = "Grep";
  HistoryRecord t3 = Record("tool:3", "a", "tool", At(4));
  t3.tool_name = "Read";
  // The fourth tool record has no name. It counts in tool_count, giving 4, but adds nothing to
  // tool_names, which also folds the two "Read" calls into one and so holds two names.
  HistoryRecord t4 = Record("tool:4", "a", "tool", At(5));
  ASSERT_TRUE(h->InsertRecords(ctx_, {Message("m1", "a", "hi", 1), Message("m2", "a", "yo", 2), t1, t2, t3, t4,
                                      Step("a", 1, "gpt", 1, 1, 0, At(3))}));
  auto got = h->GetSession(ctx_, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->created_at, At(1));
  EXPECT_EQ(got->updated_at, At(20));
  EXPECT_EQ(got->title, "New title");
  EXPECT_EQ(got->extra_steps, 7);
  EXPECT_EQ(got->category_id, "");  // the snapshot's value wins
  EXPECT_EQ(got->message_count, 2);
  EXPECT_EQ(got->tool_count, 4);
  EXPECT_EQ(got->step_count, 1);
  // Sorted on a copy, so the check is about which names are present and not about their order.
  std::vector<std::string> names = got->tool_names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Grep", "Read"}));

  // A well-formed id without a row gives the shared error value, which callers can compare with;
  // an empty id is refused earlier with a text of its own.
  EXPECT_TRUE(h->GetSession(ctx_, "zz").error() == ErrHistorySessionNotFound);
  EXPECT_EQ(h->GetSession(ctx_, "").error().message(), "instance id is required");
  // These two calls change single fields of the stored row without a full snapshot, and the read
  // further down sees both.
  ASSERT_TRUE(h->SetColor(ctx_, "a", "red"));
  ASSERT_TRUE(h->UpdateProgress(ctx_, "a", "reading files"));
  ASSERT_TRUE(h->SetColor(ctx_, "missing", "red"));  // no row is no error
  EXPECT_EQ(h->UpdateProgress(ctx_, "", "x").error().message(), "instance id is required");
  got = h->GetSession(ctx_, "a");
  EXPECT_EQ(got->color, "red");
  EXPECT_EQ(got->progress, "reading files");
}

// Three main sessions and one sub-agent, with texts chosen so that wildcard characters, letter
// case, roles and message contents each decide at least one search.
class HistoryQueryTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, since the next line already uses engine_.
    StoreTest::SetUp();
    h_ = engine_->History();
    HistorySession a = Session("a", 30);
    a.title = "Plan the 100% launch";
    HistorySession b = Session("b", 20);
    b.label = "under_score";
    HistorySession c = Session("c", 10);
    // The newest row of all, and its title contains "launch". It would lead the listings and the
    // launch search if the default role filter were lost.
    HistorySession sub = Session("s", 40, "sub", "a");
    sub.title = "child with launch";
    for (const auto& s : {a, b, c, sub}) ASSERT_TRUE(h_->UpsertSession(ctx_, s));
    // Mixed case, runs of spaces and multi-byte characters sit close to the hit, so the snippet
    // shows how each is treated.
    std::string long_text = "The quick brown fox jumps over the lazy dog and then 在北京 Launches   a  rocket toward "
                            "the moon while everyone watches";
    // c1 and c2 both contain "launch" and c2 is newer, so c2 must supply the snippet. c3 is newer
    // still but does not match, so taking simply the last message would be wrong.
    ASSERT_TRUE(h_->InsertRecords(ctx_, {Message("c1", "c", "old: launch pad", 1), Message("c2", "c", long_text, 2),
                                         Message("c3", "c", "path C:\\temp\\x", 3)}));
  }
  // Runs a query that is expected to succeed. A failure is recorded and an empty result returned,
  // because ASSERT macros cannot be used in a function that returns a value and dereferencing the
  // failed result must be avoided.
  HistoryListResult Query(std::string q, std::string role = "", std::string parent = "", int limit = 100,
                          int offset = 0) {
    auto r = h_->QuerySessions(ctx_, {std::move(q), std::move(role), std::move(parent), limit, offset});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HistoryListResult{};
  }
  // Keeps the order of the page, so comparisons with it check sorting as well as membership.
  static std::vector<std::string> Ids(const HistoryListResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.items) out.push_back(s.instance_id);
    return out;
  }
  std::shared_ptr<HistoryRepository> h_;
};

// The bounds are tested just outside the allowed range: 0 and 101 for limit, -1 for offset.
TEST_F(HistoryQueryTest, PagingRolesAndParents) {
  for (auto [limit, offset, error] : std::vector<std::tuple<int, int, std::string>>{
           {0, 0, "limit must be > 0"}, {101, 0, "limit must be <= 100"}, {1, -1, "offset must be >= 0"}}) {
    EXPECT_EQ(h_->QuerySessions(ctx_, {"", "", "", limit, offset}).error().message(), error);
  }
  EXPECT_EQ(h_->QuerySessions(ctx_, {"", "bot", "", 10, 0}).error().message(),
            "role must be main, sub, scheduled, onboarding, or app");
  // Naming the main role together with a parent is refused, as main instances have none. The last
  // check of this test leaves the role empty instead: that is accepted, still means main, and so
  // finds nothing.
  EXPECT_EQ(h_->QuerySessions(ctx_, {"", "main", "a", 10, 0}).error().message(),
            "parent_id cannot be combined with role=main");

  auto all = Query("");
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(all.total, 3);
  // total counts the matches before paging: a page of one still reports 3, and so does an offset
  // of 5 that lies past the end.
  auto first = Query("", "", "", 1, 0);
  EXPECT_EQ(Ids(first), std::vector<std::string>{"a"});
  EXPECT_EQ(first.total, 3);
  EXPECT_EQ(first.limit, 1);
  auto past = Query("", "", "", 10, 5);
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.total, 3);
  EXPECT_EQ(Ids(Query("", "sub", "a")), std::vector<std::string>{"s"});
  EXPECT_TRUE(Query("", "", "a").items.empty());  // the main condition stays
}

// Searches cover the title, the label and the message contents. The query is trimmed and matched
// without regard to case.
TEST_F(HistoryQueryTest, TextSearchIsLiteralAndAttachesSnippets) {
  auto launch = Query("  LAUNCH ");
  EXPECT_EQ(Ids(launch), (std::vector<std::string>{"a", "c"}));
  // The sub-agent's title matches too, but the role filter applies to the count as well as to the
  // page, so the total is 2 and not 3.
  EXPECT_EQ(launch.total, 2);
  EXPECT_EQ(launch.items[0].snippet, "");  // found by its title
  // The newest matching message decides, with the content's own case.
  EXPECT_EQ(launch.items[1].snippet, "…e lazy dog and then 在北京 「Launch」es a rocket toward the m…");
  EXPECT_EQ(Ids(Query("100%")), std::vector<std::string>{"a"});
  // Were "_" a wildcard, "1_0" would match the "100" in the title of a.
  EXPECT_TRUE(Query("1_0").items.empty());
  EXPECT_EQ(Ids(Query("r_s")), std::vector<std::string>{"b"});  // label under_score
  // As a wildcard "%" would match all three main sessions; taken literally it occurs only in the
  // title of a.
  EXPECT_TRUE(Query("%").items.size() == 1);
  // The escapes here are those of C++: the query is C:\temp with one backslash. The next query has
  // two and finds nothing, so a backslash stands for itself and callers must not escape it.
  EXPECT_EQ(Ids(Query("C:\\temp")), std::vector<std::string>{"c"});
  EXPECT_TRUE(Query("C:\\\\temp").items.empty());
  EXPECT_EQ(Ids(Query("北京")), std::vector<std::string>{"c"});
}

// The snippet folds runs of whitespace, trims the ends, marks the first hit and keeps up to 24
// characters on each side. With 25 digits before the hit the first is dropped and "…" takes its
// place; with 24 nothing is cut and there is no mark. Case is folded beyond ASCII, as "äb" finds
// "ÄB", but the content's own letters are shown. A blank query or no hit gives an empty text.
TEST(HistorySnippetText, CutsAroundTheHit) {
  struct Case {
    std::string content, query, want;
  };
  for (const Case& c : std::vector<Case>{
           {"  hello   world  ", "WORLD", "hello 「world」"},
           {"0123456789012345678901234HIT", "hit", "…123456789012345678901234「HIT」"},
           {"012345678901234567890123HIT", "hit", "012345678901234567890123「HIT」"},
           {"HIT012345678901234567890123", "hit", "「HIT」012345678901234567890123"},
           {"HIT0123456789012345678901234", "hit", "「HIT」012345678901234567890123…"},
           {"ÄBC äbc", "äb", "「ÄB」C äbc"},
           {"nothing here", "zzz", ""},
           {"", "x", ""},
           {"x", "  ", ""},
       }) {
    EXPECT_EQ(HistorySnippet(c.content, c.query), c.want) << c.content;
  }
}

// A tree three levels deep beside an unrelated instance. Only the root is named in the deletion,
// so reaching grandkid takes a walk over all levels and not just the direct children.
TEST_F(StoreTest, DeletingSessionsTakesTheirTreesAndRecords) {
  auto h = engine_->History();
  for (const auto& s : {Session("root", 1), Session("kid", 2, "sub", "root"), Session("grandkid", 3, "sub", "kid"),
                        Session("other", 4)}) {
    ASSERT_TRUE(h->UpsertSession(ctx_, s));
  }
  ASSERT_TRUE(h->InsertRecords(ctx_, {Message("r1", "root", "x", 1), Message("r2", "grandkid", "y", 2),
                                      Step("grandkid", 1, "m", 5, 5, 0, At(3)), Message("r3", "other", "z", 4)}));
  EXPECT_EQ(h->DeleteSessions(ctx_, {}).error().message(), "ids are required");
  EXPECT_EQ(h->DeleteSessions(ctx_, {"root", ""}).error().message(), "instance id is required");
  // A repeated id and an unknown one are no errors, so callers need not clean up their list first.
  ASSERT_TRUE(h->DeleteSessions(ctx_, {"root", "root", "ghost"}));
  auto left = h->ListAllSessions(ctx_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].instance_id, "other");
  EXPECT_EQ(raw_.Text("SELECT group_concat(id) FROM call_records"), "r3");
  // The deleted step had 5 + 5 tokens. The total falls to 0 because usage is summed from the step
  // records that exist and not kept as a separate counter.
  EXPECT_EQ(h->TokenUsage(ctx_, At(1))->total_tokens, 0);
}

// Covers the checks on a record, the all-or-nothing batch, the order of reading and the treatment
// of a repeated id.
TEST_F(StoreTest, RecordsAreAppendOnlyAndReadInTimeOrder) {
  auto h = engine_->History();
  HistoryRecord bad = Record("x", "a", "step", At(1));
  bad.request_json = "{not json";
  EXPECT_EQ(h->InsertRecord(ctx_, bad).error().message(), "history record request_json must be JSON");
  EXPECT_EQ(h->InsertRecord(ctx_, Record("x", "a", "note", At(1))).error().message(),
            "unknown history record kind: note");
  // A default kit::Time counts as not set, so a record without a time is refused instead of
  // sorting at some arbitrary place.
  EXPECT_EQ(h->InsertRecord(ctx_, Record("x", "a", "step", {})).error().message(),
            "history record created_at is required");
  // A bad record anywhere in a batch writes none of it.
  EXPECT_FALSE(h->InsertRecords(ctx_, {Message("ok", "a", "fine", 1), Record("", "a", "message", At(1))}));
  EXPECT_EQ(raw_.Text("SELECT count(*) FROM call_records"), "0");

  HistoryRecord nulljson = Record("n", "a", "status", At(50));
  // The text null is a complete JSON value and therefore a valid request, unlike the broken object
  // above.
  nulljson.request_json = "null";
  ASSERT_TRUE(h->InsertRecord(ctx_, nulljson));
  // Same second: 05Z is earlier than 05.5Z although its text sorts after it.
  ASSERT_TRUE(h->InsertRecord(ctx_, Record("b-late", "a", "message", At(5, 500'000'000))));
  // The records go in out of time order on purpose. c-early and a-tie share one instant, so the id
  // decides between them.
  ASSERT_TRUE(h->InsertRecord(ctx_, Record("c-early", "a", "message", At(5))));
  ASSERT_TRUE(h->InsertRecord(ctx_, Record("a-tie", "a", "message", At(5))));
  // Its fraction is .15 and that of b-late is .5. Compared as whole numbers, 15 would come after
  // 5; as instants, d comes first.
  ASSERT_TRUE(h->InsertRecord(ctx_, Record("d", "a", "message", At(5, 150'000'000))));
  HistoryRecord first = Message("m", "a", "first", 1);
  ASSERT_TRUE(h->InsertRecord(ctx_, first));
  first.content = "second write is ignored";
  // The repeated id reports success although nothing is stored. A caller that retries a write
  // needs no special case, but it also gets no sign that changed content was dropped.
  ASSERT_TRUE(h->InsertRecord(ctx_, first));

  auto list = h->ListRecords(ctx_, "a");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m", "a-tie", "c-early", "d", "b-late", "n"}));
  EXPECT_EQ((*list)[0].content, "first");
  EXPECT_EQ(h->ListRecords(ctx_, "").error().message(), "instance id is required");
}

// A request as the loop writes one: the instance's settings, instructions
// whose clock line changes at every step, its tools, and the conversation.
std::string Request(const std::vector<std::string>& messages, int step) {
  // The text goes straight into a JSON string, so line breaks and quotes are written already
  // escaped: "\\n" in this source is the two characters \n in the request.
  std::string instructions = "You are a helpful agent.";
  for (int i = 0; i < 40; ++i) instructions += fmt::format("\\nrule {} of the house: keep answers short", i);
  // The only part of the instructions that depends on the step, placed near the end after a long
  // stretch that stays the same. The seconds wrap at 60, so steps 1 and 61 have equal
  // instructions.
  instructions += fmt::format("\\n  \\\"time\\\": \\\"2026-12-19T10:00:{:02}Z\\\"\\nend", step % 60);
  std::string out = R"({"model_id":"m1","model":"fake","base_url":"http://127.0.0.1:9/v1","chat_mode":"completions",)";
  out += R"("extra_body":{},"instructions":")" + instructions + R"(","previous_response_id":"","user_text":"",)";
  out += R"("tool_outputs":null,"tools":[{"name":"Read","parameters":{"type":"object"}},{"name":"Write"}],)";
  out += R"("messages":[)";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    // Each message is already JSON text and is added unquoted. A request that repeats a message
    // therefore repeats it byte for byte, which the storage tests rely on.
    out += messages[i];
  }
  return out + "]}";
}

// The result depends on i alone, so Msg(4) in one request is identical to Msg(4) in another. The
// 200 filler characters make a repeated copy show up clearly in the stored sizes.
std::string Msg(int i) {
  return fmt::format(R"({{"id":"m{}","role":"{}","content":"message {} {}","time":"2026-12-19T10:00:00Z"}})", i,
                     i % 2 ? "assistant" : "user", i, std::string(200, 'x'));
}

// The time grows with the step, so ListRecords returns steps in number order and a test can match
// position i with step i + 1.
HistoryRecord StepWith(std::string instance, int step, std::string request) {
  HistoryRecord r = Step(std::move(instance), step, "fake", 1, 1, 0, At(100 + step));
  r.request_json = std::move(request);
  return r;
}

// Whatever form a request is stored in, it must be rebuilt exactly, including spacing, repeated
// keys and bytes that are not valid UTF-8. Comparing parsed JSON would miss such differences, so
// whole strings are compared.
TEST_F(StoreTest, StepRequestsComeBackByteForByteWhateverTheirForm) {
  auto h = engine_->History();
  std::string deep = "1";
  for (int i = 0; i < 60; ++i) deep = "[" + deep + "]";
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "长对话";
  // The chat requests come first, since how one relates to the requests before it matters: they
  // grow, repeat, are replaced by a summary with a tail, and shrink. The texts after them are hard
  // to split: brackets and escaped quotes inside strings, the key "m" twice, deep nesting, and
  // values that are not objects.
  const std::vector<std::string> texts = {
      Request({Msg(0)}, 1),
      Request({Msg(0), Msg(1), Msg(2)}, 2),
      Request({Msg(0), Msg(1), Msg(2), Msg(3), Msg(4)}, 3),
      Request({Msg(0), Msg(1), Msg(2), Msg(3), Msg(4)}, 3),  // the same request again
      Request({Msg(9), Msg(4)}, 4),                          // compacted: a summary and the tail
      Request({Msg(9), Msg(4), Msg(5)}, 5),
      Request({Msg(0), Msg(1)}, 6),  // shorter than the last
      R"( { "messages" : [ 1, 2 ] , "tools":[3 ,4], "x": "y" } )",
      R"({"messages":[],"tools":[{}],"a":null})",
      R"({"m":["a\"],[b\\",")" + chinese + R"("],"m":["c"],"n":)" + deep + "}",
      R"({"quoted":"a \"[\" b \\\" c","long":")" + std::string(300, 'z') + R"("})",
      "[1,2,3]",
      R"("just a string")",
      "null",
      "{}",
      R"({"short":"object"})",
      // Stray bytes, which the JSON check lets through.
      "{\"messages\":[\"\xff\xfe\",\"ok\"],\"long\":\"" + std::string(300, '\xc3') + "\"}",
  };
  // All go to one instance in order, as steps 1 to 17, so each is stored with the earlier ones
  // already present.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto st = h->InsertRecord(ctx_, StepWith("chat", static_cast<int>(i + 1), texts[i]));
    ASSERT_TRUE(st) << i << ": " << st.error().message();
  }
  // Reads every request back in three ways: singly, in the full list, and in the brief list, where
  // it must be empty while other fields such as input_tokens remain. It runs again after each
  // change of state. An ASSERT in it leaves only this lambda, not the test.
  auto check = [&](const std::string& when) {
    auto list = h->ListRecords(ctx_, "chat");
    ASSERT_TRUE(list) << list.error().message();
    // At least, not equal: the last run happens after one more step was added. That step has a
    // later time, so the first 17 positions keep their meaning.
    ASSERT_GE(list->size(), texts.size());
    auto brief = h->ListRecordsBrief(ctx_, "chat");
    ASSERT_TRUE(brief);
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string id = fmt::format("step:chat:{}", i + 1);
      auto got = h->GetRecordRequest(ctx_, "chat", id);
      ASSERT_TRUE(got) << when << " " << i << ": " << got.error().message();
      EXPECT_EQ(*got, texts[i]) << when << " " << i;
      EXPECT_EQ((*list)[i].request_json, texts[i]) << when << " " << i;
      EXPECT_EQ((*brief)[i].request_json, "") << when << " " << i;
      EXPECT_EQ((*brief)[i].input_tokens, 1);
    }
  };
  check("written");
  // Requests of the long form are kept in parts, the others whole.
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM call_records WHERE request_parts <> ''"), 10);
  // Together the two counts, 10 and 7, account for the 17 texts.
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM call_records WHERE request_json <> ''"), 7);

  // A new process knows nothing of the logs: it starts fresh ranges.
  ASSERT_TRUE(engine_->Close());
  auto e = Open("", dsn_);
  ASSERT_TRUE(e) << e.error().message();
  engine_ = *e;
  // The repository must be fetched again, as the old one came from the engine that was just
  // closed.
  h = engine_->History();
  check("reopened");
  // Continues the conversation of step 5 by one message after the reopening. The new write has to
  // be readable itself and must leave the older requests intact, which the next check confirms.
  std::string more = Request({Msg(9), Msg(4), Msg(5), Msg(6)}, 20);
  ASSERT_TRUE(h->InsertRecord(ctx_, StepWith("chat", 100, more)));
  EXPECT_EQ(*h->GetRecordRequest(ctx_, "chat", "step:chat:100"), more);
  check("after more");

  EXPECT_EQ(h->GetRecordRequest(ctx_, "chat", "step:chat:999").error(), ErrHistoryRecordNotFound);
  // The record exists, but under another instance. The lookup goes by both ids, so this is the
  // same not-found error as for an unknown record.
  EXPECT_EQ(h->GetRecordRequest(ctx_, "other", "step:chat:1").error(), ErrHistoryRecordNotFound);
  ASSERT_TRUE(h->InsertRecord(ctx_, Message("plain", "chat", "hi", 500)));
  EXPECT_EQ(h->GetRecordRequest(ctx_, "chat", "plain").error(), ErrHistoryRequestNotFound);
}

// Step k sends k messages, so whole requests would hold 120 * 121 / 2 = 7260 messages. The item
// table must hold just 120, which keeps storage growing with the chat and not with its square.
TEST_F(StoreTest, ALongChatStoresEachMessageOfItsRequestsOnce) {
  auto h = engine_->History();
  std::vector<std::string> messages;
  int64_t message_bytes = 0;
  constexpr int kSteps = 120;
  for (int i = 0; i < kSteps; ++i) {
    messages.push_back(Msg(i));
    message_bytes += static_cast<int64_t>(messages.back().size());
    ASSERT_TRUE(h->InsertRecord(ctx_, StepWith("long", i + 1, Request(messages, i + 1))));
  }
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM call_request_items WHERE list = 'messages'"), kSteps);
  // Equal sums show that the bodies are kept unchanged and without duplicates. The messages are
  // plain ASCII, so characters and bytes are the same number here.
  EXPECT_EQ(raw_.Count("SELECT sum(length(body)) FROM call_request_items WHERE list = 'messages'"), message_bytes);
  // The same two tools are sent with all 120 steps and stored once.
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM call_request_items WHERE list = 'tools'"), 2);
  EXPECT_LE(raw_.Count("SELECT count(*) FROM call_request_pieces"), 3) << "the instructions once, and the names";
  // Each step keeps a layout of a few hundred bytes, not its conversation.
  EXPECT_LE(raw_.Count("SELECT max(length(request_parts)) FROM call_records"), 600);
  // Nothing is left in the whole-text column; these requests live only in their parts.
  EXPECT_EQ(raw_.Count("SELECT sum(length(request_json)) FROM call_records"), 0);
  EXPECT_EQ(*h->GetRecordRequest(ctx_, "long", fmt::format("step:long:{}", kSteps)), Request(messages, kSteps));

  // A step written again (the same id) changes nothing, the logs included.
  ASSERT_TRUE(h->InsertRecord(ctx_, StepWith("long", kSteps, Request({Msg(0)}, 1))));
  EXPECT_EQ(*h->GetRecordRequest(ctx_, "long", fmt::format("step:long:{}", kSteps)), Request(messages, kSteps));
  // The ignored step carried a different, shorter conversation. An unchanged count shows that the
  // duplicate is noticed before any of its messages are added.
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM call_request_items WHERE list = 'messages'"), kSteps);

  // The parts go with their instance; a new instance of the same id starts over.
  ASSERT_TRUE(h->UpsertSession(ctx_, Session("long", 1)));
  ASSERT_TRUE(h->DeleteSessions(ctx_, {"long"}));
  // Items and pieces are shared between steps, so they must be removed with the instance; left
  // behind, they could mix with a later instance of the same id.
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM call_request_items"), 0);
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM call_request_pieces"), 0);
  // Two steps in one batch: the second must find the first message already stored by the first,
  // within the same transaction. The two requests hold three messages in total, but two rows
  // result.
  ASSERT_TRUE(h->InsertRecords(ctx_, {StepWith("long", 1, Request({Msg(0)}, 1)),
                                      StepWith("long", 2, Request({Msg(0), Msg(1)}, 2))}));
  EXPECT_EQ(*h->GetRecordRequest(ctx_, "long", "step:long:2"), Request({Msg(0), Msg(1)}, 2));
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM call_request_items WHERE list = 'messages'"), 2);
}

TEST_F(StoreTest, RequestsOfTheOldFormAndDamagedLayoutsRead) {
  auto h = engine_->History();
  const std::string old = Request({Msg(0), Msg(1)}, 1);
  // Written by plain SQL to get a row that has its request whole and does not set request_parts,
  // which InsertRecord would not produce for a request of this size.
  raw_.Exec(
      "INSERT INTO call_records (id, instance_id, kind, role, content, tool_name, tool_call_id, arguments, output, "
      "is_error, model, step, input_tokens, output_tokens, duration_ms, stop_reason, status, error, request_json, "
      "created_at) VALUES ('old', 'i', 'step', '', '', '', '', '', '', 0, 'm', 1, 0, 0, 0, '', '', '', ?, "
      "'2026-01-01T00:00:00Z')",
      {old});
  EXPECT_EQ(*h->GetRecordRequest(ctx_, "i", "old"), old);
  EXPECT_EQ(h->ListRecords(ctx_, "i")->at(0).request_json, old);
  EXPECT_EQ(h->ListRecordsBrief(ctx_, "i")->at(0).request_json, "");

  // A properly split step in the same instance, whose layout is then overwritten by each broken
  // one in turn.
  ASSERT_TRUE(h->InsertRecord(ctx_, StepWith("i", 2, Request({Msg(0), Msg(1), Msg(2)}, 2))));
  // The layouts range from text that is not JSON, through well-formed ones that refer to things
  // not stored or have values of the wrong kind, to an array holding a bare number. All must end
  // in the same error and not in a partial request.
  for (const char* layout : {"not json", "[{\"p\":\"0000\"}]", "[{\"l\":\"messages\",\"s\":0,\"n\":99}]",
                             "[{\"d\":\"0000\",\"r\":[[0,1]]}]", "[{\"l\":\"messages\",\"s\":-5,\"n\":\"x\"}]", "[7]"}) {
    raw_.Exec("UPDATE call_records SET request_parts = ? WHERE id = 'step:i:2'", {layout});
    auto got = h->GetRecordRequest(ctx_, "i", "step:i:2");
    ASSERT_FALSE(got) << layout;
    EXPECT_EQ(got.error().message(), "history request of i is damaged") << layout;
    // One damaged row makes the full list fail, even though the row "old" is still readable. The
    // brief list does not rebuild requests, so it keeps working and the chat can still be shown.
    EXPECT_FALSE(h->ListRecords(ctx_, "i")) << layout;
    EXPECT_TRUE(h->ListRecordsBrief(ctx_, "i")) << layout;
  }
}

// The step times lie around the start of today, to show that the bound is included and that
// fractions of a second are compared as instants.
TEST_F(StoreTest, TokenUsageSumsStepsPerModelWithTodayByInstant) {
  auto h = engine_->History();
  EXPECT_EQ(h->TokenUsage(ctx_, {}).error().message(), "today start is required");
  auto empty = h->TokenUsage(ctx_, At(1000));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->models.empty());
  EXPECT_EQ(empty->total_tokens, 0);

  kit::Time today = At(1000);
  ASSERT_TRUE(h->InsertRecords(
      ctx_, {
                Step("a", 1, "big", 100, 50, 10, At(999, 900'000'000)),  // yesterday
                Step("a", 2, "big", 10, 5, 1, today),                    // exactly at the bound
                Step("a", 3, "big", 1, 1, 1, At(1000, 500'000'000)),     // first second, with a fraction
                Step("b", 1, "", 7, 0, 0, At(2000)),                     // empty model: its own line
                Step("b", 2, "small", 3, 4, 0, At(500)),
                Message("m", "a", "not a step", 1500),
            }));
  auto u = h->TokenUsage(ctx_, today);
  ASSERT_TRUE(u) << u.error().message();
  ASSERT_EQ(u->models.size(), 3u);
  EXPECT_EQ(u->models[0].model, "big");
  // 100 + 10 + 1 input and 50 + 5 + 1 output give 167. Today leaves out the first step: 11 input
  // and 6 output, so 17. Cached tokens are reported beside the totals and not added to them.
  EXPECT_EQ(u->models[0].total_input_tokens, 111);
  EXPECT_EQ(u->models[0].total_tokens, 167);
  EXPECT_EQ(u->models[0].today_input_tokens, 11);
  EXPECT_EQ(u->models[0].today_cached_tokens, 2);
  EXPECT_EQ(u->models[0].today_tokens, 17);
  EXPECT_EQ(u->models[1].model, "");  // 7 tokens, ahead of small's 7 by name
  EXPECT_EQ(u->models[2].model, "small");
  EXPECT_EQ(u->total_tokens, 167 + 7 + 7);
  EXPECT_EQ(u->total_cached_tokens, 12);
  // The 7 tokens of the step without a model, at At(2000), count as today; those of "small", at
  // At(500), do not.
  EXPECT_EQ(u->today_tokens, 17 + 7);

  auto inst = h->TokenUsageForInstance(ctx_, "a");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->input_tokens, 111);
  EXPECT_EQ(inst->total_tokens, 167);
  // The last step is a single record, so last_input_tokens is the 1 of step 3 and not a sum.
  EXPECT_EQ(inst->last_step, 3);
  EXPECT_EQ(inst->last_input_tokens, 1);
  // An unknown instance gives zeros and no error, so a new chat without steps needs no special
  // handling.
  auto none = h->TokenUsageForInstance(ctx_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->last_step + none->total_tokens + none->last_input_tokens, 0);
  EXPECT_EQ(h->TokenUsageForInstance(ctx_, "").error().message(), "instance id is required");
}

TEST_F(StoreTest, CategoryDeletionMovesChildrenAndInstancesUpInOneStep) {
  auto h = engine_->History();
  auto sc = engine_->SessionCategories();
  // leaf and sib have the same creation time, so only the id, greatest first, puts sib ahead of
  // leaf in the list.
  for (const auto& c : std::vector<SessionCategory>{{"top", "", "Top", "", At(1), At(1)},
                                                    {"mid", "top", "Mid", "", At(2), At(2)},
                                                    {"leaf", "mid", "Leaf", "", At(3), At(3)},
                                                    {"sib", "mid", "Sib", "", At(3), At(3)}}) {
    ASSERT_TRUE(sc->CreateSessionCategory(ctx_, c));
  }
  // A repeated category id is an error, unlike a repeated record id, which is ignored.
  EXPECT_FALSE(sc->CreateSessionCategory(ctx_, {"top", "", "again", "", At(1), At(1)}));
  auto list = sc->ListSessionCategories(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& c : *list) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"sib", "leaf", "mid", "top"}));

  for (const auto& s : {Session("i3", 1), Session("i1", 2), Session("i2", 3), Session("in-leaf", 4)}) {
    ASSERT_TRUE(h->UpsertSession(ctx_, s));
  }
  for (auto [inst, cat] : std::vector<std::pair<std::string, std::string>>{
           {"i3", "mid"}, {"i1", "mid"}, {"i2", "mid"}, {"in-leaf", "leaf"}}) {
    ASSERT_TRUE(sc->SetSessionCategory(ctx_, inst, cat));
  }
  // Filing an unknown instance fails, whereas SetColor on one succeeds silently.
  EXPECT_EQ(sc->SetSessionCategory(ctx_, "ghost", "mid").error().message(), "session ghost not found");
  EXPECT_EQ(sc->SetSessionCategory(ctx_, "", "mid").error().message(), "instance id is required");

  auto removal = sc->DeleteSessionCategory(ctx_, "mid");
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->parent_id, "top");
  // Filed as i3, i1, i2 but reported in byte order. in-leaf is not listed: its category moves up
  // as a whole and the instance stays in it.
  EXPECT_EQ(removal->session_ids, (std::vector<std::string>{"i1", "i2", "i3"}));
  EXPECT_EQ(sc->GetSessionCategory(ctx_, "leaf")->parent_id, "top");
  // Being moved by a deletion does not count as an update. Were the time changed, every moved
  // instance would jump to the front of the listings.
  EXPECT_EQ(sc->GetSessionCategory(ctx_, "leaf")->updated_at, At(3));
  EXPECT_EQ(h->GetSession(ctx_, "i1")->category_id, "top");
  EXPECT_EQ(h->GetSession(ctx_, "in-leaf")->category_id, "leaf");
  EXPECT_EQ(h->GetSession(ctx_, "i1")->updated_at, At(2));

  // The instances moved here before are moved once more. The parent is now empty, so they end up
  // in no category and leaf becomes a top category.
  auto top = sc->DeleteSessionCategory(ctx_, "top");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent_id, "");
  EXPECT_EQ(top->session_ids, (std::vector<std::string>{"i1", "i2", "i3"}));
  EXPECT_EQ(sc->GetSessionCategory(ctx_, "leaf")->parent_id, "");
  auto lone = sc->DeleteSessionCategory(ctx_, "sib");
  ASSERT_TRUE(lone);
  EXPECT_TRUE(lone->session_ids.empty());

  EXPECT_EQ(sc->DeleteSessionCategory(ctx_, "").error().message(), "category id is required");
  EXPECT_EQ(sc->DeleteSessionCategory(ctx_, "gone").error().message(), "session category gone not found");
  EXPECT_EQ(sc->GetSessionCategory(ctx_, "gone").error().message(), "session category gone not found");
  EXPECT_EQ(sc->UpdateSessionCategoryTitle(ctx_, "gone", "t", At(9)).error().message(),
            "session category gone not found");
  ASSERT_TRUE(sc->UpdateSessionCategoryTitle(ctx_, "leaf", "Leaf", At(9)));
  // Writing the title it already has still succeeds. Not found must mean that no row has the id,
  // and not that no value changed.
  ASSERT_TRUE(sc->UpdateSessionCategoryTitle(ctx_, "leaf", "Leaf", At(10)));
  ASSERT_TRUE(sc->SetSessionCategoryColor(ctx_, "leaf", "blue", At(11)));
  // The parent is stored without a check that it exists, so callers have to make sure of that
  // themselves.
  ASSERT_TRUE(sc->SetSessionCategoryParent(ctx_, "leaf", "nowhere", At(12)));
  auto leaf = sc->GetSessionCategory(ctx_, "leaf");
  EXPECT_EQ(leaf->color, "blue");
  EXPECT_EQ(leaf->parent_id, "nowhere");
  EXPECT_EQ(leaf->updated_at, At(12));
}

TEST_F(StoreTest, ManyThreadsShareTheOneConnection) {
  auto h = engine_->History();
  ASSERT_TRUE(h->UpsertSession(ctx_, Session("a", 1)));
  std::vector<std::thread> threads;
  // The workers count failures instead of asserting, since an ASSERT would only end the thread's
  // own function. The counter is atomic because all four add to it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto repo = engine_->History();  // a repository value per thread, one connection underneath
      for (int i = 0; i < 10; ++i) {
        // Thread and round make each id unique, such as "m2-7". A clash would be ignored silently
        // and lower the final count.
        if (!repo->InsertRecord(ctx_, Message(fmt::format("m{}-{}", t, i), "a", "text", i))) ++failures;
        if (!repo->QuerySessions(ctx_, {"text", "", "", 10, 0})) ++failures;
        if (!repo->ListRecords(ctx_, "a")) ++failures;
      }
    });
  }
  // All threads must be finished before the counter is read and before the locals they hold by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 10 messages each: all 40 must be there, so no write was lost or reported as
  // done when it was not.
  EXPECT_EQ(h->GetSession(ctx_, "a")->message_count, 40);
}

}  // namespace
}  // namespace harness::persist
