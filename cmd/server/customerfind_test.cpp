// Customer finding end to end. The adapters over the text AI against the
// fake model, with the history titles they record; and the server binary in
// release mode against the fake account service (login, the gateway
// actions) and the fake model: the nine routes, a whole run with the
// demand-insight filter, the workbook read back by openpyxl, and a process
// killed mid-run whose task comes back paused and resumes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/customerfind/readback_test.h"
#include "cmd/server/adapters.h"
#include "cmd/server/customerfind_adapters.h"
#include "cmd/server/accountserver_test.h"
#include "cmd/server/devserver_test.h"
#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/models.h"
#include "harness/settings/service.h"
#include "kit/text.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/social.h"
#include "testing/fakemodel/byinstructions.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace cmd::server {
namespace {

using ::testing::wait::WaitUntil;

namespace fa = ::testing::fakeaccount;
namespace fm = ::testing::fakemodel;
using app::customerfind::Comment;

// Markers of the three calls' instructions.
constexpr const char* kPlannerMarker = "检索短语";
// The test scripts pair each marker with an answer, and the fake model chooses by the instructions
// it receives. A marker must therefore stay in the prompt of its own call and out of the other
// two.
constexpr const char* kHintMarker = "评论筛选模型";
constexpr const char* kFilterMarker = "评论筛选助手";

// The drop answer of a filter call: the positions whose text holds "广告".
std::string DropAds(const fm::RecordedRequest& req) {
  // Reads the rows out of the user text that FilterSpam built, after the list heading, so the
  // answer depends on what was really sent. Rows that do not parse give an empty drop list, which
  // shows up as an advert that was kept.
  std::string user = fm::UserText(req);
  auto at = user.find("评论列表 JSON：\n");
  auto rows = kit::ParseJSON(user.substr(at + std::string("评论列表 JSON：\n").size()));
  std::vector<int64_t> drop;
  if (rows) {
    for (const auto& r : *rows) {
      // Takes the index written in the row, not the loop position, so wrong numbering in the
      // request would make the wrong comment disappear.
      if (r["text"].get<std::string>().find("广告") != std::string::npos) drop.push_back(r["index"].get<int64_t>());
    }
  }
  // The answer comes in a Markdown code fence, as models often send it, so the parser has to cope
  // with one.
  return "```json\n" + kit::Dump(kit::JSON{{"drop", drop}}) + "\n```";
}

// Runs the adapters inside the test process, over real settings and history services on a database
// in a temporary directory. Only the model endpoint is fake.
class CustomerFindAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fm::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    model_ = std::move(*s);
    auto e = harness::persist::Open("", dir_.Path("agent.db"), {.secret_key_path = dir_.Path("config/secret.key")});
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    // The services are built on the stores of the open engine, and the text AI on the services, so
    // the order of these steps is fixed.
    settings_ = *harness::settings::New(engine_->Settings(), engine_->Models());
    history_ = *harness::history::Service::New(engine_->History(), engine_->SessionCategories());
    harness::persist::LLMModel m;
    m.name = "Local";
    m.openai_api_key = "sk-test";
    m.openai_model = "fake";
    m.openai_base_url = model_->base_url();
    m.chat_mode = "completions";
    m.extra_body = "{}";
    m.max_steps = 10;
    m.context_window = 32000;
    // The only model this fixture creates, with its base URL at the fake server, so that the calls
    // of the adapters can be counted and read there.
    ASSERT_TRUE(settings_->CreateModel(ctx_, m));
    auto ai = newMainTextAI(settings_, history_);
    ASSERT_TRUE(ai);
    // Both adapters share one text AI and so one history, which lets Titles see the calls of both.
    planner_ = std::make_shared<keywordPlanner>(*ai);
    insight_ = std::make_shared<commentInsight>(*ai);
  }
  void TearDown() override {
    model_->Stop();
    (void)engine_->Close();
  }
  // Titles of the history entries with the role app, which the text AI calls leave behind. The
  // limit of 50 is far above the few calls a test makes.
  std::vector<std::string> Titles() {
    auto list = history_->List(ctx_, harness::persist::HistoryListQuery{.role = "app", .limit = 50});
    // An ASSERT cannot be used in a function that returns a value, so the failure is only recorded
    // and the check below avoids reading a missing list.
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    if (list) {
      for (const auto& i : list->items) out.push_back(i.title);
    }
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the engine and the services that
  // use files in it.
  testing::fixtures::TempDir dir_{"cf-adapters"};
  std::unique_ptr<fm::Server> model_;
  std::shared_ptr<harness::persist::Engine> engine_;
  std::shared_ptr<harness::settings::Service> settings_;
  std::shared_ptr<harness::history::Service> history_;
  std::shared_ptr<keywordPlanner> planner_;
  std::shared_ptr<commentInsight> insight_;
  kit::Context ctx_ = kit::Context::Background();
};

// Follows the three calls from adapter to model request and back, then checks what the history
// recorded. The counts rely on the order of the calls.
TEST_F(CustomerFindAdapters, TheThreeCallsTheirUserTextsAndTitles) {
  // Two answers are fenced, one marked json and one plain, and both must come back without the
  // fence.
  model_->SetFallback(fm::AnswerByInstructions({
      {kPlannerMarker, [](const fm::RecordedRequest&) { return "```json\n{\"keywords\":[\"留学\",\"怎么选中介\"]}\n```"; }},
      {kHintMarker, [](const fm::RecordedRequest&) { return "```\n找想留学的家长\n```"; }},
      {kFilterMarker, DropAds},
  }));
  // The blanks around the seed and the region are deliberate: the request checked below must hold
  // both trimmed.
  auto phrases = planner_->ExpandKeywords(ctx_, " 留学 ", 10, " 上海 ");
  ASSERT_TRUE(phrases) << phrases.error().message();
  EXPECT_EQ(*phrases, (std::vector<std::string>{"留学", "怎么选中介"}));
  auto hint = insight_->ResolveInsightHint(ctx_, " 找想留学的家长 ", "上海");
  ASSERT_TRUE(hint) << hint.error().message();
  EXPECT_EQ(*hint, "找想留学的家长");
  // Only the second comment holds 广告, so DropAds answers with position 1, and the comments with
  // the IDs 1 and 3 remain.
  std::vector<Comment> page = {{"1", "u", "", "n", "", "请问多少钱", 0},
                               {"2", "u", "", "n", "", "广告：加微信", 0},
                               {"3", "u", "", "n", "", "想去英国", 0}};
  auto kept = insight_->FilterSpam(ctx_, *hint, "", page);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[1].ID, "3");
  // No call for an empty page.
  size_t calls = model_->RequestCount();
  EXPECT_TRUE(insight_->FilterSpam(ctx_, *hint, "", {})->empty());
  EXPECT_EQ(model_->RequestCount(), calls);

  auto reqs = model_->Requests();
  // Three requests for four adapter calls, as the empty page sent none. They are indexed in call
  // order: planner, hint, filter.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(fm::UserText(reqs[0]), "留学\n目标地域：上海");
  EXPECT_NE(fm::SystemText(reqs[0]).find("用户另指定地域：上海。"), std::string::npos);
  EXPECT_EQ(fm::UserText(reqs[1]), "找想留学的家长\n目标地域：上海");
  // rfind from position 0 tests for a prefix. The filter call had an empty region, so the list
  // heading follows the hint directly, with no region line between them.
  EXPECT_EQ(fm::UserText(reqs[2]).rfind("筛选引导：找想留学的家长\n评论列表 JSON：\n[{\"index\":0,", 0), 0u);
  auto titles = Titles();
  // Sorted so that the check does not depend on the order in which the history lists its entries.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"客户采集需求检索词", "客户采集需求洞察", "客户采集需求洞察引导"}));
}

// The messages show which step failed, so their text is checked: wrapped errors by prefix, the
// adapters' and validators' own messages in full.
TEST_F(CustomerFindAdapters, FailuresCarryTheirPrefixes) {
  model_->SetFallback(fm::AnswerByInstructions({
      {kPlannerMarker, [](const fm::RecordedRequest&) { return "不是 JSON"; }},
      {kFilterMarker, [](const fm::RecordedRequest&) { return R"({"drop":[3]})"; }},
  }));
  auto plan = planner_->ExpandKeywords(ctx_, "留学", 10, "");
  ASSERT_FALSE(plan);
  // Two prefixes in a row: the outer one is added by the adapter, the inner one comes from the
  // parser.
  EXPECT_EQ(plan.error().message().rfind("keyword plan: parse keyword plan: ", 0), 0u) << plan.error().message();
  // Three comments make 0 to 2 the valid positions, so the scripted 3 is the first one out of
  // range.
  std::vector<Comment> page(3);
  for (auto& c : page) c.Text = "x";
  EXPECT_EQ(insight_->FilterSpam(ctx_, "h", "", page).error().message(), "insight drop index 3 out of range 0..2");
  // The hint call has no answer scripted: the model's refusal, wrapped.
  auto hint = insight_->ResolveInsightHint(ctx_, "需求", "");
  ASSERT_FALSE(hint);
  // Only the prefix is compared, since the rest is the wording of the fake model.
  EXPECT_EQ(hint.error().message().rfind("insight hint plan: ", 0), 0u) << hint.error().message();
  EXPECT_EQ(insight_->ResolveInsightHint(ctx_, "  ", "").error().message(), "insight hint: customer demand is empty");
}

const std::string kToken = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

// Tests against the server as a separate process, with a fake account service, its social gateway
// and a fake model. SetUp does not start the server: each test calls Start itself, and one of them
// does so twice.
class CustomerFindServer : public FakeAccountServerTest {
 protected:
  CustomerFindServer() : FakeAccountServerTest(kToken) {}
  void SetUp() override {
    FakeAccountServerTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // next line could use an account service that was never made.
    if (HasFatalFailure()) return;
    social_ = std::make_unique<fa::SocialGateway>(*account_);
    // Must be set before a test calls Start, since a process receives its environment when it is
    // started.
    env_["NODE_API_BASE"] = account_->base_url() + "/";
  }
  // The ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  void Login() {
    auto [st, body] = Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", "pa55-w0rd!"}, {"captcha", "1"}});
    ASSERT_EQ(st, 200) << body.dump();
  }
  void UseFakeModel() {
    std::string id = NewModel();
    // Creating the model is not enough for these tests: it is also made the default, as the start
    // request names no model.
    auto [st, body] = Call("PUT", "/api/settings", {{"default_model_id", id}});
    ASSERT_EQ(st, 200) << body.dump();
  }
  // The task once the condition holds; fails after a generous deadline.
  kit::JSON WaitTask(const std::string& id, const std::function<bool(const kit::JSON&)>& cond) {
    // Keeps the last task seen, so that a timeout can report how far the run came. The task is
    // returned even then, and the caller's own checks still run after the recorded failure.
    kit::JSON last;
    bool got = WaitUntil(
        [&] {
          auto [st, body] = Call("GET", "/api/customer-find/task?id=" + id);
          // An unknown task is answered with 200 and a null task, so the status alone does not
          // show that there is one.
          if (st != 200 || !body["task"].is_object()) return false;
          last = body["task"];
          return cond(last);
        },
        std::chrono::seconds(120));
    if (got) return last;
    ADD_FAILURE() << "the task did not get there: " << last.dump();
    return last;
  }
  // Paused counts as finished too: a run that stops early then fails on its status at once, not
  // after the full 120 seconds.
  static bool Finished(const kit::JSON& t) { return t["status"] == "done" || t["status"] == "paused"; }

  std::unique_ptr<fa::SocialGateway> social_;
};

// Needs neither a login nor a model: the cases are empty lookups, refused input and unknown ids.
// None of them may leave a task behind, which the checks after the loop confirm.
TEST_F(CustomerFindServer, TheRoutesAnswerAsTheyShould) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* error;  // nullptr: no error expected
  };
  // Limits are tested on both sides: pageSize 100 passes and 101 fails for tasks, 500 and 501 do
  // so for leads. Case matters for platform but not for comment_sort. An unknown id is fine for
  // reset, which answers 204, but gives 404 for a delete. The 5000 nested brackets must be refused
  // as malformed without bringing the process down.
  const Case cases[] = {
      {"GET", "/api/customer-find/task", "", 200, nullptr},
      {"GET", "/api/customer-find/task?id=unknown", "", 200, nullptr},
      {"POST", "/api/customer-find/start", "", 400, "至少选择一个平台"},
      {"POST", "/api/customer-find/start", "{", 400, "请求格式有误，请刷新页面后重试"},
      {"POST", "/api/customer-find/start", R"({"platforms":"douyin"})", 400, "请求格式有误，请刷新页面后重试"},
      {"POST", "/api/customer-find/start", std::string(5000, '[') + std::string(5000, ']'), 400,
       "请求格式有误，请刷新页面后重试"},
      {"POST", "/api/customer-find/start", R"({"platforms":["douyin"],"target_count":5})", 400,
       "请填写客户需求或作品链接"},
      {"GET", "/api/customer-find/tasks?pageSize=101", "", 400, "pageSize 无效"},
      {"GET", "/api/customer-find/tasks?pageSize=100", "", 200, nullptr},
      {"GET", "/api/customer-find/tasks?page=0", "", 400, "page 无效"},
      {"GET", "/api/customer-find/tasks?page=x", "", 400, "page 无效"},
      {"GET", "/api/customer-find/tasks?page=9223372036854775807", "", 400, "page 无效"},
      {"GET", "/api/customer-find/leads?pageSize=500", "", 200, nullptr},
      {"GET", "/api/customer-find/leads?pageSize=501", "", 400, "pageSize 无效"},
      {"GET", "/api/customer-find/leads?platform=Douyin", "", 400, "platform 无效"},
      {"GET", "/api/customer-find/leads?comment_sort=ASC", "", 200, nullptr},
      {"GET", "/api/customer-find/leads?comment_sort=up", "", 400, "comment_sort 无效"},
      {"GET", "/api/customer-find/export?platform=weibo", "", 400, "platform 无效"},
      {"POST", "/api/customer-find/reset", R"({"task_id":"unknown"})", 204, nullptr},
      {"POST", "/api/customer-find/pause", "", 404, "customer find task not found"},
      {"DELETE", "/api/customer-find/tasks/unknown", "", 404, "customer find task not found"},
      {"DELETE", "/api/customer-find/tasks/%20", "", 400, "任务 id 无效"},
      {"POST", "/api/customer-find/replan-keywords", R"({"keyword":"  "})", 400, "请先输入客户需求"},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message. The body is cut to 40 bytes because the nested one
    // has 10,000.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
    testing::httptest::RequestSpec spec{c.method, c.target, {{"Authorization", "Bearer " + kToken}}, c.body};
    if (!c.body.empty()) spec.headers.emplace_back("Content-Type", "application/json");
    auto r = testing::httptest::Do(port_, spec);
    // EXPECT lets the remaining cases run after a wrong status.
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
    auto j = kit::ParseJSON(r.body);
    if (c.error) {
      // Must be fatal, since the next line reads the parsed value. Comparing the whole object also
      // shows that the answer holds the error and nothing else.
      ASSERT_TRUE(j) << r.body;
      EXPECT_EQ(*j, (kit::JSON{{"error", c.error}}));
    }
  }
  auto [st, none] = Call("GET", "/api/customer-find/task");
  // Compared as text, so null and the empty list must appear as such and not as missing fields.
  EXPECT_EQ(kit::Dump(none), R"({"task":null})");
  auto [lst, tasks] = Call("GET", "/api/customer-find/tasks");
  EXPECT_EQ(kit::Dump(tasks), R"({"list":[],"total":0})");
  // The process has survived every case above.
  EXPECT_EQ(Call("GET", "/api/health").first, 200);
}

// One run from the demand to the workbook: the planner's phrase feeds the search, the search finds
// a work, its comments pass the filter and the rest become leads. The scripted data has to match
// from step to step.
TEST_F(CustomerFindServer, AWholeRunItsLeadsAndTheWorkbook) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_NO_FATAL_FAILURE(UseFakeModel());
  fake_->SetFallback(fm::AnswerByInstructions({
      {kPlannerMarker, [](const fm::RecordedRequest&) { return R"({"keywords":["留学中介怎么选"]})"; }},
      {kHintMarker, [](const fm::RecordedRequest&) { return "找想留学的家长"; }},
      {kFilterMarker, DropAds},
  }));
  // Keyed by the very phrase the planner answer contains. If the two differ, the search finds no
  // work and the run no leads.
  social_->DouyinSearch("留学中介怎么选", {{{"7001", "作品 <一>", 30}}});
  // Each comment tests one thing: markup and quotes, a line break, a control character, and an
  // advert for the filter. The times rise by 100 seconds, which fixes the ascending order used
  // below. The hex escape ends before 字, which is not a hex digit.
  social_->DouyinComments("7001", {{
                                      {"c1", "u1", "甲", "<&'\">", 1700000000, "", "Beijing"},
                                      {"c2", "u2", "乙", "第一行\n第二行", 1700000100},
                                      {"c3", "u3", "丙", "控制\x01字符", 1700000200},
                                      {"c4", "u4", "丁", "广告：加我", 1700000300},
                                  }});
  auto [st, started] = Call("POST", "/api/customer-find/start",
                            {{"customer_demand", "想让孩子出国读书却不知道怎么选中介的家长"},
                             {"platforms", {"douyin"}},
                             {"target_count", 10},
                             {"demand_insight", true},
                             {"keyword_expand", false}});
  ASSERT_EQ(st, 200) << started.dump();
  // The answer comes before any phrase is planned; the rest is followed by polling.
  EXPECT_EQ(started["status"], "planning");
  // The key must be absent from the answer, not merely empty.
  EXPECT_EQ(started.count("cursor_json"), 0u);
  std::string id = started["id"];
  auto task = WaitTask(id, Finished);
  EXPECT_EQ(task["status"], "done") << task.dump();
  EXPECT_EQ(task["error"], "");
  // Four comments less the advert. The target of 10 is not reached, yet the run ends as done
  // without an error, because the source has no more.
  EXPECT_EQ(task["found_count"], 3);
  // The phrases are one string holding a JSON array, so the comparison is with text.
  EXPECT_EQ(task["keywords"], R"(["留学中介怎么选"])");
  // The request sent false, but the task of this demand-only run reports true.
  EXPECT_EQ(task["keyword_expand"], true);

  auto [lst, leads] = Call("GET", "/api/customer-find/leads?task_id=" + id + "&comment_sort=asc&pageSize=2");
  ASSERT_EQ(lst, 200) << leads.dump();
  // The total counts all matching leads, while the list holds only the page of two.
  EXPECT_EQ(leads["total"], 3);
  ASSERT_EQ(leads["list"].size(), 2u);
  EXPECT_EQ(leads["list"][0]["comment_text"], "<&'\">");
  // The scripted time 1700000000, in Unix seconds, shown as UTC.
  EXPECT_EQ(leads["list"][0]["comment_at"], "2023-11-14T22:13:20Z");
  // The source gave Beijing in Latin letters; the lead carries the Chinese name.
  EXPECT_EQ(leads["list"][0]["region"], "北京");
  EXPECT_EQ(leads["list"][0].count("content_md5"), 0u);

  // The workbook, read back by openpyxl: the cells as stored, the control
  // character dropped.
  auto r = testing::httptest::Do(
      port_, {"GET", "/api/customer-find/export?task_id=" + id + "&comment_sort=asc&page=2&pageSize=1",
              {{"Authorization", "Bearer " + kToken}}, ""});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"customer-find.xlsx\"");
  std::string path = dir_ + "/leads.xlsx";
  // The unnamed stream is closed at the end of this statement, so the file is complete before it
  // is read back. Binary mode keeps the bytes of the workbook unchanged.
  std::ofstream(path, std::ios::binary) << r.body;
  auto rb = app::customerfind::ReadBackXLSX(path);
  ASSERT_TRUE(rb);
  // A header and all three leads, although the request asked for page 2 with one row: the export
  // ignores paging but keeps the task filter and the order.
  ASSERT_EQ(rb->rows.size(), 4u);
  EXPECT_EQ(rb->rows[0], (std::vector<std::string>{"平台", "用户ID", "昵称", "地区", "评论原文", "来源作品", "作品链接",
                                                   "评论时间", "发现时间"}));
  // Row 0 is the header, so the leads start at row 1. Column 4 is the comment, 5 the work's title
  // and 7 the comment time.
  EXPECT_EQ(rb->rows[1][4], "<&'\">");
  EXPECT_EQ(rb->rows[2][4], "第一行\n第二行");
  EXPECT_EQ(rb->rows[3][4], "控制字符");
  EXPECT_EQ(rb->rows[1][5], "作品 <一>");
  EXPECT_EQ(rb->rows[1][7], "2023-11-14T22:13:20Z");
  // The same workbook as LibreOffice shows it: every cell of the header
  // and of the rows, Chinese text, a quoted cell and a line break kept.
  auto csv = app::customerfind::SofficeCSV(path);
  ASSERT_TRUE(csv);
  EXPECT_TRUE(kit::HasPrefix(*csv, "平台,用户ID,昵称,地区,评论原文,来源作品,作品链接,评论时间,发现时间\n")) << *csv;
  // CSV puts a cell that holds a quote in quotes and doubles the inner one, so <&'"> becomes
  // "<&'"">".
  EXPECT_NE(csv->find("\"<&'\"\">\""), std::string::npos) << *csv;
  EXPECT_NE(csv->find("\"第一行\n第二行\""), std::string::npos) << *csv;
  // The commas on both sides show that this cell is not quoted and that nothing stands where the
  // control character was.
  EXPECT_NE(csv->find(",控制字符,"), std::string::npos) << *csv;
  EXPECT_NE(csv->find("作品 <一>"), std::string::npos) << *csv;

  // The finished task can be deleted with its leads.
  auto del = testing::httptest::Do(port_, {"DELETE", "/api/customer-find/tasks/" + id,
                                           {{"Authorization", "Bearer " + kToken}}, ""});
  EXPECT_EQ(del.status, 204);
  // Asked without a task id, so a lead left behind by the deleted task would still be counted.
  EXPECT_EQ(Call("GET", "/api/customer-find/leads").second["total"], 0);
}

// A failed run: the task shows the user's message, the log keeps the
// technical text.
TEST_F(CustomerFindServer, AFailedRunShowsTheUsersMessageAndLogsTheCause) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Login());
  // Makes the lookup of the shared link fail, which is the first thing this run needs from the
  // gateway. No model is set up, since the run starts from a link and asks for no insight.
  account_->Fixture("GET", "/api/douyin/v1/video_by_share", fa::Reply::JSON(502, {{"message", "upstream down"}}));
  auto [st, started] = Call("POST", "/api/customer-find/start",
                            {{"customer_demand", "需求"}, {"platforms", {"douyin"}}, {"target_count", 5},
                             {"links", "https://v.douyin.com/x/"}});
  ASSERT_EQ(st, 200) << started.dump();
  auto task = WaitTask(started["id"], Finished);
  // A failed run also ends as done; only the error text tells it from a good one.
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["error"], "抖音作品链接解析失败，请检查链接后重试");
  // Waits, because the child's output may reach the test later than the task's new state.
  EXPECT_TRUE(child_->WaitForOutput("douyin video_by_share status 502", std::chrono::seconds(30))) << child_->Output();
}

// A process that ends mid-run (killed) leaves the task running in app.db;
// the next start shows it paused, starts no run of its own, and a start
// with its id resumes it.
TEST_F(CustomerFindServer, AKilledProcessLeavesThePausedTaskToResume) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Login());
  social_->DouyinShare("https://v.douyin.com/k/", {"k1", "作品", 9});
  std::vector<std::vector<fa::SocialComment>> pages;
  // Forty pages of one comment each. At 100 ms an answer, reading them in turn takes about four
  // seconds, which leaves time to kill the process in the middle.
  for (int p = 0; p < 40; ++p) {
    pages.push_back({{"c" + std::to_string(p), "u" + std::to_string(p), "n", "评论 " + std::to_string(p), 1}});
  }
  social_->DouyinComments("k1", pages);
  social_->SetLatency(std::chrono::milliseconds(100));
  // The target of 1000 is far above the 40 comments, so the run cannot end early by reaching it.
  auto [st, started] = Call("POST", "/api/customer-find/start",
                            {{"customer_demand", "需求"}, {"platforms", {"douyin"}}, {"target_count", 1000},
                             {"links", "https://v.douyin.com/k/"}});
  ASSERT_EQ(st, 200) << started.dump();
  std::string id = started["id"];
  // Waits for at least two leads, so that there is stored progress to find again after the
  // restart.
  WaitTask(id, [](const kit::JSON& t) { return t["found_count"].get<int64_t>() >= 2; });
  // SIGKILL cannot be caught, so the server has no chance to mark the task as paused on its way
  // out.
  child_->Signal(SIGKILL);
  // The old process must be gone before a new one opens the same data.
  ASSERT_TRUE(child_->Wait(std::chrono::seconds(30)).has_value());
  child_.reset();

  social_->SetLatency(std::chrono::milliseconds(0));
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [gst, got] = Call("GET", "/api/customer-find/task?id=" + id);
  ASSERT_EQ(gst, 200);
  EXPECT_EQ(got["task"]["status"], "paused");
  int64_t found = got["task"]["found_count"];
  EXPECT_GE(found, 2);
  // The task id is enough: the links, the platforms and the target come from the stored task.
  auto [rst, resumed] = Call("POST", "/api/customer-find/start", {{"task_id", id}});
  ASSERT_EQ(rst, 200) << resumed.dump();
  // The resumed run is running at once and does not pass through planning.
  EXPECT_EQ(resumed["status"], "running");
  // Waits for done alone. Finished would also accept paused and could end the wait on a run that
  // had stopped again.
  auto done = WaitTask(id, [](const kit::JSON& t) { return t["status"] == "done"; });
  // A kill between a lead and its count leaves that lead uncounted, as
  // stored leads are never counted twice.
  EXPECT_GE(done["found_count"].get<int64_t>(), 39);
  // There are only 40 comments, so a higher count would mean that the resumed run counted some of
  // the earlier leads again.
  EXPECT_LE(done["found_count"].get<int64_t>(), 40);
  EXPECT_EQ(done["error"], "");
}

}  // namespace
}  // namespace cmd::server
