// Route tests of the history family: paging, filters and search, one
// instance with its records, token usage, delete and rename, against a real
// composed server with stored rows and real runs through a fake model.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/core/instance.h"
#include "harness/core/session.h"
#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/history.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "kit/timefmt.h"
#include "testing/apiserver/apiserver.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/rawdb.h"
#include "testing/wait/wait.h"

namespace harness::handler {
namespace {

using namespace std::chrono_literals;
namespace fm = testing::fakemodel;

using ::testing::wait::WaitUntil;

// The helpers differ in where the instance ends up: Store writes only a row, Live only an instance
// in memory, LiveStored both without a run, and Ran both after a finished run. Several tests
// depend on one half being absent.
class HistoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(s_);
    repo_ = s_->services().agent_store->History();
    // An hour back leaves room for the minutes the tests add: the largest is 51, so the stored
    // update times lie in the past and a rename made now is later than them.
    base_ = kit::Now().UTC().Add(-1h);
  }

  void TearDown() override {
    // Only tests that asked for a model have a fake one.
    if (fake_) fake_->Stop();
    s_.reset();
  }

  // A stored row only (no live instance); later minutes are newer.
  persist::HistorySession Store(const std::string& id, const std::string& title, int minute,
                                const std::string& role = "main", const std::string& parent = "") {
    persist::HistorySession row;
    row.instance_id = id;
    row.parent_id = parent;
    row.title = title;
    row.status = "completed";
    row.model_id = "m1";
    row.model = "gpt-x";
    row.workspace = "/tmp/ws";
    // Depth follows from the parent: 0 for a row without one, otherwise 1.
    row.depth = parent.empty() ? 0 : 1;
    row.agent_role = role;
    // The list columns get an empty JSON list, not empty text.
    row.todos_json = row.pending_json = row.partial_outputs_json = row.model_messages_json = "[]";
    row.created_at = base_;
    row.updated_at = base_.Add(std::chrono::minutes(minute));
    auto st = repo_->UpsertSession(ctx_, row);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return row;
  }

  void Record(persist::HistoryRecord r) {
    // Static, so generated ids stay distinct across all tests of the process. A zero creation time
    // becomes the current time, which makes the record count as today's usage.
    static int n = 0;
    if (r.id.empty()) r.id = "rec-" + std::to_string(++n);
    if (r.created_at.IsZero()) r.created_at = kit::Now().UTC();
    auto st = repo_->InsertRecord(ctx_, r);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }

  // Leaving out the time passes a zero one, which Record turns into now; the usage test passes one
  // from 72 hours ago to fall outside today.
  void Step(const std::string& instance, const std::string& model, int step, int64_t in, int64_t out,
            int64_t cached, kit::Time at = {}) {
    persist::HistoryRecord r;
    r.instance_id = instance;
    r.kind = "step";
    r.model = model;
    r.step = step;
    r.input_tokens = in;
    r.output_tokens = out;
    r.cached_tokens = cached;
    r.request_json = "{}";
    r.created_at = at;
    Record(r);
  }

  // A model on the fake endpoint, created once.
  std::string Model() {
    // The id doubles as the mark that a model exists. The long-chat test fills in fake_ and
    // model_id_ itself, and Live then uses that model instead of starting another fake.
    if (!model_id_.empty()) return model_id_;
    auto f = fm::Server::Start();
    EXPECT_TRUE(f);
    fake_ = std::move(*f);
    model_id_ = s_->AddModel(fake_->base_url());
    return model_id_;
  }

  // A live instance that is not stored yet.
  std::string Live(const std::string& title) {
    // Called for its effect: a model is registered before the instance is created.
    Model();
    auto inst = s_->services().runtime->Create("", title, "");
    EXPECT_TRUE(inst) << (inst ? "" : inst.error().message());
    return inst ? inst->ID : "";
  }

  // A live instance written to history as it is, without a run.
  std::string LiveStored(const std::string& title) {
    std::string id = Live(title);
    // Sync writes the session as it stands in memory, so history has a row although no model was
    // called.
    auto sess = s_->services().runtime->Host().LoadSession(id);
    EXPECT_TRUE(sess);
    if (sess) {
      EXPECT_TRUE(s_->services().history->Sync(*sess));
    }
    return id;
  }

  // A live instance after one finished run whose model call reports usage.
  std::string Ran(const std::string& text, const fm::Tokens& usage) {
    std::string id = Live("");
    // Queued before Send, so that the answer is there when the run makes its model call. It comes
    // in two pieces, which the records must show joined as "Hi there".
    fake_->Enqueue(fm::chat::Answer("c1", {"Hi ", "there"}, {}, usage));
    auto& rt = *s_->services().runtime;
    EXPECT_TRUE(rt.Send(id, {.content = text}));
    // Outside the lambda, so that the failure message can name the last status seen.
    std::string status;
    // Three things must have happened before a test may read the routes: the instance has ended,
    // its step usage is stored, and the stored session shows the same status. Waiting for the
    // first alone would let a test read history before it has caught up.
    EXPECT_TRUE(WaitUntil([&] {
      auto snap = rt.Get(id);
      status = snap ? snap->Instance.Status : "<missing>";
      // A failed run passes this check as well; the expectation on the status after the wait is
      // what tells it from a completed one.
      if (status != core::kStatusCompleted && status != core::kStatusFailed) return false;
      auto u = s_->services().history->SessionTokenUsage(ctx_, id);
      if (!u || u->last_step == 0) return false;
      // The stored session follows the instance's end a little later.
      auto stored = s_->services().history->Get(ctx_, id);
      return stored && stored->session.status == status;
    })) << "status " << status;
    EXPECT_EQ(status, core::kStatusCompleted);
    return id;
  }

  std::pair<int, kit::JSON> Get(const std::string& target) { return s_->Call("GET", target); }

  kit::Context ctx_ = kit::Context::Background();
  std::unique_ptr<testing::apiserver::Server> s_;
  std::shared_ptr<persist::HistoryRepository> repo_;
  std::unique_ptr<fm::Server> fake_;
  std::string model_id_;
  kit::Time base_;
};

// Keeps the order of the answer, so comparing the result checks the sorting along with the
// selection.
std::vector<std::string> Ids(const kit::JSON& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it["instance_id"].get<std::string>());
  return out;
}

TEST_F(HistoryRoutes, ListPagesMainSessionsNewestFirstWithTotal) {
  // The rows run from main-100 at minute 0 to main-122 at minute 22, so a higher number is newer.
  // The app and sub rows below are newer still, at minutes 50 and 51, and would come first if a
  // list without a role did not keep to main sessions.
  for (int i = 0; i < 23; ++i) Store("main-" + std::to_string(100 + i), "Chat " + std::to_string(i), i);
  Store("app-1", "Rewrite", 50, "app");
  Store("sub-1", "Helper", 51, "sub", "main-100");

  auto [st, first] = Get("/api/history");
  ASSERT_EQ(st, 200) << first;
  EXPECT_EQ(first["total"], 23);
  EXPECT_EQ(first["page"], 1);
  EXPECT_EQ(first["page_size"], 20);
  ASSERT_EQ(first["items"].size(), 20u);
  // Twenty of the 23 rows fit on the first page, from main-122 down to main-103, which leaves
  // three for the second.
  EXPECT_EQ(first["items"][0]["instance_id"], "main-122");
  EXPECT_EQ(first["items"][19]["instance_id"], "main-103");

  const kit::JSON& item = first["items"][0];
  // The count together with the names below pins the key set: a new key fails here, a lost or
  // renamed one in the loop.
  EXPECT_EQ(item.size(), 18u) << item;
  for (const char* key : {"instance_id", "parent_id", "title", "status", "model_id", "model", "workspace", "depth",
                          "role", "label", "message_count", "tool_count", "step_count", "tool_names", "snippet",
                          "category_id", "created_at", "updated_at"}) {
    EXPECT_TRUE(item.contains(key)) << key;
  }
  EXPECT_EQ(item["tool_names"], kit::JSON::array());
  EXPECT_EQ(item["role"], "main");
  EXPECT_EQ(item["snippet"], "");
  // The newest row was stored with minute 22.
  EXPECT_EQ(item["updated_at"], kit::FormatStored(base_.Add(22min)));
  EXPECT_TRUE(item["created_at"].get<std::string>().ends_with("Z"));

  auto [st2, second] = Get("/api/history?page=2&page_size=20");
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(Ids(second["items"]), (std::vector<std::string>{"main-102", "main-101", "main-100"}));
  EXPECT_EQ(second["total"], 23);

  // Page 9 of 5 rows starts at offset 40, past the 23 rows; the total stays the full count.
  auto [st3, past] = Get("/api/history?page=9&page_size=5");
  ASSERT_EQ(st3, 200);
  EXPECT_EQ(past["items"], kit::JSON::array());
  EXPECT_EQ(past["total"], 23);

  // A page so far out that its offset would not fit is just an empty page.
  auto [st4, far] = Get("/api/history?page=9223372036854775807&page_size=100");
  // page - 1 is far above 2147483647 / 100, so the handler uses its largest offset, yet the answer
  // still repeats the page that was asked for.
  ASSERT_EQ(st4, 200) << far;
  EXPECT_EQ(far["items"], kit::JSON::array());
  EXPECT_EQ(far["total"], 23);
  EXPECT_EQ(far["page"], 9223372036854775807LL);
}

TEST_F(HistoryRoutes, ListRefusesBadQueries) {
  Store("p1", "Parent", 1);
  // The first case has both values wrong and must report the page, which is checked first. An
  // empty page counts as given and fails to parse instead of taking the default. The two role
  // cases pass the handler's own checks and are refused by the service, hence 500.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"page=0&page_size=101", 400, "page must be > 0"},
      {"page=-3", 400, "page must be > 0"},
      {"page_size=101", 400, "page_size must be between 1 and 100"},
      {"page_size=0", 400, "page_size must be between 1 and 100"},
      {"page=abc", 400, "page: strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"page=", 400, "page: strconv.Atoi: parsing \"\": invalid syntax"},
      {"page_size=2.5", 400, "page_size: strconv.Atoi: parsing \"2.5\": invalid syntax"},
      {"page=99999999999999999999", 400, "page: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"role=boss", 500, "role must be main, sub, scheduled, onboarding, or app"},
      {"role=main&parent_id=p1", 500, "parent_id cannot be combined with role=main"},
  };
  for (const auto& c : cases) {
    auto [st, body] = Get("/api/history?" + c.query);
    EXPECT_EQ(st, c.status) << c.query;
    EXPECT_EQ(body["error"], c.error) << c.query;
  }
}

TEST_F(HistoryRoutes, ListFiltersByRoleAndParent) {
  // The minutes rise in the order of storing, so each expected list below is in reverse of that
  // order.
  Store("p1", "Parent one", 1);
  Store("p2", "Parent two", 2);
  Store("s1", "Sub a", 3, "sub", "p1");
  Store("s2", "Sub b", 4, "sub", "p1");
  Store("s3", "Sub c", 5, "sub", "p2");
  Store("a1", "App call", 6, "app");
  Store("k1", "Nightly", 7, "scheduled");

  // The encoded blanks around p2 and app must be trimmed before they are compared. A parent id
  // without a role selects sub rows, and an unknown parent gives an empty list, not an error.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"p2", "p1"}},
      {"parent_id=p1", {"s2", "s1"}},
      {"parent_id=%20p2%20", {"s3"}},
      {"role=sub", {"s3", "s2", "s1"}},
      {"role=%20app%20", {"a1"}},
      {"role=scheduled", {"k1"}},
      {"role=main", {"p2", "p1"}},
      {"parent_id=nobody", {}},
  };
  for (const auto& c : cases) {
    auto [st, body] = Get("/api/history?" + c.query);
    ASSERT_EQ(st, 200) << c.query << " " << body;
    EXPECT_EQ(Ids(body["items"]), c.ids) << c.query;
    // The total counts the filtered rows; each result fits on one page, so it equals the number of
    // ids.
    EXPECT_EQ(body["total"], c.ids.size()) << c.query;
  }
  auto [st, sub] = Get("/api/history?parent_id=p1");
  EXPECT_EQ(sub["items"][0]["parent_id"], "p1");
  EXPECT_EQ(sub["items"][0]["depth"], 1);
  EXPECT_EQ(sub["items"][0]["role"], "sub");
}

TEST_F(HistoryRoutes, SearchFindsMessagesAndMarksTheHit) {
  // One row can be found by its title, one only by the message recorded below, and one matches no
  // query of this test.
  Store("t1", "Alpha plans", 1);
  Store("m1", "Groceries", 2);
  Store("n1", "Nothing here", 3);
  persist::HistoryRecord msg;
  msg.instance_id = "m1";
  msg.kind = "message";
  msg.role = "user";
  // The run of blanks and the line break are there for the snippet, which must show each as a
  // single space.
  msg.content = "please   buy\nthe Brown bread and milk";
  Record(msg);

  auto [st, found] = Get("/api/history?q=brown");
  ASSERT_EQ(st, 200) << found;
  ASSERT_EQ(Ids(found["items"]), std::vector<std::string>{"m1"});
  EXPECT_EQ(found["total"], 1);
  // The query was in lower case: the match ignores case, while the marked word keeps the spelling
  // of the message.
  EXPECT_EQ(found["items"][0]["snippet"], "please buy the 「Brown」 bread and milk");

  // Blanks around the query and its capitals must not matter.
  auto [st2, by_title] = Get("/api/history?q=%20ALPHA%20");
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(Ids(by_title["items"]), std::vector<std::string>{"t1"});

  // Wildcards of the store are plain characters here.
  auto [st3, literal] = Get("/api/history?q=%25");
  // The query decodes to a single percent sign. As a wildcard it would match all three rows; as a
  // plain character it occurs in none.
  ASSERT_EQ(st3, 200);
  EXPECT_EQ(literal["items"], kit::JSON::array());
}

TEST_F(HistoryRoutes, ListCountsRecordsAndNamesEachToolOnce) {
  Store("w1", "Worker", 1);
  // Five tool records with two distinct names and one empty name: tool_count counts all five,
  // while tool_names holds read_file and write_file once each and leaves the empty one out.
  for (const char* name : {"read_file", "read_file", "write_file", "read_file", ""}) {
    persist::HistoryRecord tool;
    tool.instance_id = "w1";
    tool.kind = "tool";
    tool.tool_name = name;
    Record(tool);
  }
  persist::HistoryRecord msg;
  msg.instance_id = "w1";
  msg.kind = "message";
  msg.role = "assistant";
  msg.content = "done";
  Record(msg);
  // The message and the step have counters of their own and must not raise the tool count.
  Step("w1", "gpt-x", 1, 10, 5, 0);

  auto [st, body] = Get("/api/history");
  ASSERT_EQ(st, 200);
  const kit::JSON& item = body["items"][0];
  EXPECT_EQ(item["tool_names"], (kit::JSON{"read_file", "write_file"}));
  EXPECT_EQ(item["tool_count"], 5);
  EXPECT_EQ(item["message_count"], 1);
  EXPECT_EQ(item["step_count"], 1);
}

TEST_F(HistoryRoutes, GetAnswersTheRecordsOfARealRun) {
  // The usage is given as input, output, total and cached, as the checks below show: 100, 50, 150
  // and 30.
  std::string id = Ran("hello there model", {100, 50, 150, 30});

  auto [st, body] = Get("/api/history/" + id);
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(body["session"]["instance_id"], id);
  EXPECT_EQ(body["session"]["status"], "completed");
  EXPECT_EQ(body["session"].size(), 18u);
  const kit::JSON& records = body["records"];
  ASSERT_TRUE(records.is_array());
  // Flags instead of fixed positions, because the test does not settle which other records a run
  // leaves or where these three stand among them.
  bool user = false, answer = false, step = false;
  for (const auto& r : records) {
    EXPECT_EQ(r.size(), 21u) << r;
    EXPECT_FALSE(r.contains("reasoning_content"));
    EXPECT_EQ(r["instance_id"], id);
    if (r["kind"] == "message" && r["role"] == "user" && r["content"] == "hello there model") user = true;
    if (r["kind"] == "message" && r["role"] == "assistant" && r["content"] == "Hi there") answer = true;
    if (r["kind"] == "step") {
      step = true;
      EXPECT_EQ(r["input_tokens"], 100);
      EXPECT_EQ(r["output_tokens"], 50);
      EXPECT_EQ(r["cached_tokens"], 30);
      EXPECT_TRUE(kit::ParseRFC3339(r["created_at"].get<std::string>()));
    }
  }
  EXPECT_TRUE(user && answer && step) << records;
  // The recorded requests never carry the model's key.
  EXPECT_EQ(kit::Dump(records).find(testing::apiserver::kModelKey), std::string::npos);
  // A lower bound: the question and the answer are the two messages that must be there.
  EXPECT_GE(body["session"]["message_count"], 2);

  auto [ust, usage] = Get("/api/history/" + id + "/usage");
  ASSERT_EQ(ust, 200) << usage;
  // last_step is filled in from the answer itself, so the comparison covers the key set and the
  // token values; the step is only required to be at least 1 afterwards.
  EXPECT_EQ(usage, (kit::JSON{{"input_tokens", 100},
                              {"output_tokens", 50},
                              {"cached_tokens", 30},
                              {"total_tokens", 150},
                              {"last_step", usage["last_step"]},
                              {"last_input_tokens", 100}}));
  EXPECT_GE(usage["last_step"], 1);

  auto [tst, total] = Get("/api/history/usage");
  ASSERT_EQ(tst, 200) << total;
  // This run is the only one in the store, so the overall sums equal its own.
  EXPECT_EQ(total["total_tokens"], 150);
  EXPECT_EQ(total["today_tokens"], 150);
  EXPECT_EQ(total["total_cached_tokens"], 30);
}

// The bytes agent.db holds in use, the write-ahead log's pages included.
int64_t StoredBytes(const std::string& data_dir) {
  testing::fixtures::RawDB raw(data_dir + "/agent.db");
  // Pages on the free list still take room in the file but hold no data, so they are taken off.
  // With 100 pages, 20 of them free, at 4096 bytes each this gives 327680.
  return (raw.Count("PRAGMA page_count") - raw.Count("PRAGMA freelist_count")) * raw.Count("PRAGMA page_size");
}

TEST_F(HistoryRoutes, ALongChatIsStoredAndAnsweredInProportionToItsText) {
  // Real turns of one instance against a fast model; each request repeats
  // the whole conversation, as a chat-completions request does.
  auto f = fm::Server::Start();
  ASSERT_TRUE(f);
  fake_ = std::move(*f);
  model_id_ = s_->AddModel(fake_->base_url(), 1000);
  const std::string answer(800, 'a');
  // Serves the same 800-byte answer for each turn, so none has to be queued.
  fake_->SetFallback([&](const fm::RecordedRequest&) { return fm::chat::Answer("c", {answer}, {}, {10, 5, 15, 0}); });
  std::string id = Live("long chat");
  auto& rt = *s_->services().runtime;
  int64_t text = 0, text_then = 0, stored_then = 0;
  constexpr int kTurns = 45;
  for (int turn = 1; turn <= kTurns; ++turn) {
    // A question is 201 bytes for turns 1 to 9 and 202 after that, so a turn adds 1001 or 1002
    // bytes of text with its answer.
    std::string question = "question " + std::to_string(turn) + " " + std::string(190, 'q');
    auto sent = rt.Send(id, {.content = question});
    ASSERT_TRUE(sent) << "turn " << turn << ": " << sent.error().message();
    // The status alone is not enough, as it may still be the "completed" of the turn before; the
    // message count of two per turn shows that this turn has ended.
    ASSERT_TRUE(WaitUntil([&] {
      auto sess = rt.Host().LoadSession(id);
      if (!sess) return false;
      // The run's thread works on the same session, so status and messages are read under its
      // lock.
      std::lock_guard lk(**sess);
      return (*sess)->Status() == core::kStatusCompleted && (*sess)->Messages.size() == static_cast<size_t>(2 * turn);
    }, testing::wait::kGenerousDeadline, std::chrono::milliseconds(1))) << "turn " << turn << ": " << [&] {
      // Evaluated only when the wait has failed, to say what the session looked like at that
      // point.
      auto sess = rt.Host().LoadSession(id);
      if (!sess) return std::string("gone");
      std::lock_guard lk(**sess);
      return (*sess)->Status() + " with " + std::to_string((*sess)->Messages.size()) + " messages";
    }();
    text += static_cast<int64_t>(question.size() + answer.size());
    // The baseline is taken at turn 15 of 45, which leaves fixed start-up costs out of the growth
    // measured later.
    if (turn == kTurns / 3) {
      // History is written a little after the run. Without this wait, rows of the first 15 turns
      // could land after the measurement and count as later growth.
      ASSERT_TRUE(WaitUntil([&] {
        auto got = s_->services().history->Get(ctx_, id);
        return got && got->session.message_count == 2 * turn;
      }));
      text_then = text;
      stored_then = StoredBytes(s_->data_dir());
    }
  }
  // Both counts must be complete: 90 messages and 45 steps. Measuring earlier would miss bytes not
  // yet written.
  ASSERT_TRUE(WaitUntil([&] {
    auto got = s_->services().history->Get(ctx_, id);
    return got && got->session.message_count == 2 * kTurns && got->session.step_count == kTurns;
  }));

  // What the later turns added to the store grows with their text, not
  // with the square of the conversation.
  const int64_t grown = StoredBytes(s_->data_dir()) - stored_then;
  // Turns 16 to 45 add 30 * 1002 = 30060 bytes of text, so the limit is 180360. Storing each of
  // their requests whole would take about 890000 bytes, because each repeats all earlier turns.
  EXPECT_LE(grown, 6 * (text - text_then)) << "stored " << grown << " bytes for " << (text - text_then)
                                           << " bytes of text";

  auto res = s_->Do("GET", "/api/history/" + id);
  ASSERT_EQ(res.status, 200);
  // The whole text is 45081 bytes, so the limit is 180324. Records that carried their requests
  // would add close to a million.
  EXPECT_LE(static_cast<int64_t>(res.body.size()), 4 * text)
      << "the answer of " << res.body.size() << " bytes for " << text << " bytes of text";
  auto body = kit::ParseJSON(res.body);
  ASSERT_TRUE(body);
  std::string last_step;
  int steps = 0;
  for (const auto& r : (*body)["records"]) {
    EXPECT_EQ(r.size(), 21u) << r;
    if (r["kind"] == "step") {
      // Overwritten at each step, so it ends as the last one in the answer, whose request must
      // hold the whole conversation.
      last_step = r["id"].get<std::string>();
      ++steps;
    }
  }
  EXPECT_EQ(steps, kTurns);

  // Each step's request is given on demand, whole.
  auto req = s_->Do("GET", "/api/history/" + id + "/records/" + last_step + "/request");
  ASSERT_EQ(req.status, 200) << req.body;
  auto request = kit::ParseJSON(req.body);
  ASSERT_TRUE(request) << req.body.substr(0, 200);
  const auto& messages = (*request)["messages"];
  // The request of turn 45 holds 44 finished turns of two messages and the new question: 89 in
  // all, with the first question at index 0 and the last at 88.
  ASSERT_EQ(messages.size(), static_cast<size_t>(2 * kTurns - 1));
  EXPECT_EQ(messages[0]["content"], "question 1 " + std::string(190, 'q'));
  EXPECT_EQ(messages[2 * kTurns - 2]["content"], "question " + std::to_string(kTurns) + " " + std::string(190, 'q'));
  EXPECT_EQ(req.body.find(testing::apiserver::kModelKey), std::string::npos);
}

TEST_F(HistoryRoutes, GetAnswers404OnlyForMissingSessions) {
  // An instance that exists only in memory must answer the same way as an unknown id, because the
  // route reads stored sessions.
  std::string unsaved = Live("Draft");
  for (const std::string& id : {unsaved, std::string("nope")}) {
    auto [st, body] = Get("/api/history/" + id);
    EXPECT_EQ(st, 404) << id;
    EXPECT_EQ(body["error"], "history session not found");
  }
  // An instance without step records has zero usage.
  auto [st, usage] = Get("/api/history/nope/usage");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(usage["total_tokens"], 0);
  EXPECT_EQ(usage["last_step"], 0);
}

TEST_F(HistoryRoutes, TokenUsageSumsPerModelWithoutCachedTokens) {
  // With no steps stored the model list must be an empty array, not null or absent.
  auto [st0, empty] = Get("/api/history/usage");
  ASSERT_EQ(st0, 200);
  EXPECT_EQ(empty["models"], kit::JSON::array());
  EXPECT_EQ(empty["total_tokens"], 0);

  Store("u1", "One", 1);
  Store("u2", "Two", 2);
  Step("u1", "small", 1, 100, 50, 30);
  // Its 50 tokens are the difference between all time and today, both overall (930 and 880) and
  // for this model (200 and 150).
  Step("u1", "small", 2, 40, 10, 0, kit::Now().UTC().Add(-72h));  // before today
  Step("u2", "large", 1, 500, 10, 5);
  Step("u2", "large", 2, 200, 20, 0);

  auto [st, body] = Get("/api/history/usage");
  ASSERT_EQ(st, 200) << body;
  // Input is 100 + 40 + 500 + 200 = 840 and output 50 + 10 + 10 + 20 = 90, which makes 930. The 35
  // cached tokens are shown on their own and not added.
  EXPECT_EQ(body["total_input_tokens"], 840);
  EXPECT_EQ(body["total_output_tokens"], 90);
  EXPECT_EQ(body["total_cached_tokens"], 35);
  EXPECT_EQ(body["total_tokens"], 930);
  EXPECT_EQ(body["today_tokens"], 880);
  ASSERT_EQ(body["models"].size(), 2u);
  const kit::JSON& large = body["models"][0];
  EXPECT_EQ(large["model"], "large");
  EXPECT_EQ(large["total_tokens"], 730);
  // The model name and the eight sums.
  EXPECT_EQ(large.size(), 9u);
  const kit::JSON& small = body["models"][1];
  EXPECT_EQ(small["model"], "small");
  EXPECT_EQ(small["total_tokens"], 200);
  EXPECT_EQ(small["today_tokens"], 150);
  EXPECT_EQ(small["today_cached_tokens"], 30);

  auto [ist, one] = Get("/api/history/u2/usage");
  ASSERT_EQ(ist, 200);
  EXPECT_EQ(one["total_tokens"], 730);
  EXPECT_EQ(one["last_step"], 2);
  // The input of step 2 alone, not the 700 of both steps.
  EXPECT_EQ(one["last_input_tokens"], 200);
}

TEST_F(HistoryRoutes, DeleteDropsInstancesFromMemoryAndStorage) {
  std::string id = LiveStored("To delete");
  // The control: it must outlive the delete both in memory and in storage.
  std::string keep = LiveStored("To keep");
  // Its id is not in the request below; it has to go along with its parent.
  Store("child-1", "Its helper", 5, "sub", id);

  auto [st, body] = s_->Call("DELETE", "/api/history", kit::JSON{{"ids", kit::JSON::array({id})}});
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(body, (kit::JSON{{"ok", true}}));
  // Memory is asked through the runtime and storage through the route, since a delete has to clear
  // both.
  auto gone = s_->services().runtime->Get(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "instance not found: " + id);
  EXPECT_EQ(Get("/api/history/" + id).first, 404);
  EXPECT_EQ(Get("/api/history/child-1").first, 404);
  EXPECT_TRUE(s_->services().runtime->Get(keep));
  EXPECT_EQ(Get("/api/history/" + keep).first, 200);
}

TEST_F(HistoryRoutes, DeleteRefusesBadIdListsAndKeepsEverything) {
  std::string id = LiveStored("Kept");
  // An empty body decodes to an empty object, so it gets the same message as an empty list. The
  // last list holds a good id beside an empty one and must be refused as a whole.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "ids are required"},
      {R"({"ids":[]})", "ids are required"},
      {R"({"ids":null})", "ids are required"},
      {R"({"ids":[")" + id + R"(",""]})", "instance id is required"},
  };
  for (const auto& c : cases) {
    // Do sends the text as it is, which an empty body needs; Call takes a JSON value.
    auto r = s_->Do("DELETE", "/api/history", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    auto parsed = kit::ParseJSON(r.body);
    ASSERT_TRUE(parsed) << r.body;
    EXPECT_EQ((*parsed)["error"], c.error) << c.body;
  }
  auto r = s_->Do("DELETE", "/api/history", R"({"ids":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.find("decode json: ") != std::string::npos) << r.body;

  // The good id was named in a refused list, so both its live instance and its row must still be
  // there.
  EXPECT_TRUE(s_->services().runtime->Get(id));
  EXPECT_EQ(Get("/api/history/" + id).first, 200);
}

TEST_F(HistoryRoutes, RenameOfAnAppRecordChangesOnlyStorage) {
  Store("app-9", "Rewrite", 1, "app");
  auto [st, body] = s_->Call("PATCH", "/api/history/app-9", kit::JSON{{"title", "  Polished  "}});
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(body["instance_id"], "app-9");
  EXPECT_EQ(body["title"], "Polished");
  auto at = kit::ParseRFC3339(body["updated_at"].get<std::string>());
  ASSERT_TRUE(at);
  // The row was stored with minute 1, so a later time shows that the rename set a new one.
  EXPECT_GT(*at, base_.Add(1min));
  EXPECT_TRUE(body["updated_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(Get("/api/history/app-9").second["session"]["title"], "Polished");
}

TEST_F(HistoryRoutes, RenameOfAnInstanceGoesThroughTheInstanceManager) {
  // A finished run leaves the instance in memory and in history, so the new title can be checked
  // in both.
  std::string id = Ran("old question", {10, 5, 15, 0});
  auto [st, body] = s_->Call("PATCH", "/api/history/" + id, kit::JSON{{"title", " New name "}});
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(body["title"], "New name");
  EXPECT_TRUE(kit::ParseRFC3339(body["updated_at"].get<std::string>()));
  // No wait stands between the answer and these reads: the title must have reached memory and
  // storage by the time the route answers.
  EXPECT_EQ(s_->services().runtime->Get(id)->Instance.Title, "New name");
  EXPECT_EQ(Get("/api/history/" + id).second["session"]["title"], "New name");
}

TEST_F(HistoryRoutes, RenameErrors) {
  Store("app-1", "App", 1, "app");
  Store("orphan", "Stored only", 2);  // stored after start-up: not in memory
  std::string live = LiveStored("Live");
  std::string unsaved = Live("Unsaved");
  // A missing row gives 404 even when the instance is live. A row without a live instance gets
  // past that and is refused by the runtime with 400. A blank title is refused on both paths, for
  // the app row and for the live instance.
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"nope", R"({"title":"x"})", 404, "history session not found"},
      {unsaved, R"({"title":"x"})", 404, "history session not found"},
      {"app-1", R"({"title":"   "})", 400, "title is required"},
      {live, R"({"title":""})", 400, "title is required"},
      {"orphan", R"({"title":"x"})", 400, "instance not found: orphan"},
  };
  for (const auto& c : cases) {
    auto r = s_->Do("PATCH", "/api/history/" + c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.id;
    auto parsed = kit::ParseJSON(r.body);
    ASSERT_TRUE(parsed) << r.body;
    EXPECT_EQ((*parsed)["error"], c.error) << c.id;
  }
  // A number as title fails while decoding, before any instance is looked up.
  auto r = s_->Do("PATCH", "/api/history/" + live, R"({"title":5})");
  EXPECT_EQ(r.status, 400);
  // After all the refusals the stored app title and the live title are unchanged.
  EXPECT_EQ(Get("/api/history/app-1").second["session"]["title"], "App");
  EXPECT_EQ(s_->services().runtime->Get(live)->Instance.Title, "Live");
}

}  // namespace
}  // namespace harness::handler
