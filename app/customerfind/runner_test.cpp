// The collection runner against the fake gateway, through the real service
// and app.db: works and comments per limits, the target cap across both
// workers, pause and resume, restart and shutdown, link tasks, duplicates,
// the insight filter, re-planning and a lead batch that fails midway.
#include <gtest/gtest.h>

#include <set>

#include "app/customerfind/cursor.h"
#include "app/customerfind/service.h"
#include "app/customerfind/testutil_test.h"

namespace app::customerfind {
namespace {

namespace fa = ::testing::fakeaccount;

// n comments of distinct users on a work.
std::vector<fa::SocialComment> Commenters(const std::string& work, int n, int from = 0) {
  // IDs, users and texts all carry the index, so a second page made with from = 20 shares nothing
  // with a first page of 20 and each entry can become a lead.
  std::vector<fa::SocialComment> out;
  for (int i = from; i < from + n; ++i) {
    out.push_back({work + "-c" + std::to_string(i), work + "-u" + std::to_string(i), "昵称",
                   "请问多少钱 " + std::to_string(i), 1700000000 + i});
  }
  return out;
}

class RunnerTest : public CustomerFindFixture {
 protected:
  // Collects the distinct values of one query parameter, so several pages of the same work show as
  // one entry. A call without the parameter appears as an empty string.
  std::set<std::string> CommentCallsFor(const std::string& platform, const std::string& action,
                                        const std::string& key) {
    std::set<std::string> ids;
    for (const auto& r : Calls(platform, action)) ids.insert(r.QueryValue(key).value_or(""));
    return ids;
  }
};

// Checks three limits at once: two works per phrase, five comments per work, and a minimum of
// three promised comments.
TEST_F(RunnerTest, WorksPerPhraseAndCommentsPerWork) {
  planner_->Answer({"p1", "p2", "p3"});
  for (std::string p : {"p1", "p2", "p3"}) {
    // Two pages of two works each, and a third work on the first page that
    // promises too few comments.
    social_->DouyinSearch(p, {{{p + "a", "t", 30}, {p + "x", "few", 1}, {p + "b", "t", -1}}, {{p + "c", "t", 30}}});
    social_->DouyinComments(p + "a", {Commenters(p + "a", 20), Commenters(p + "a", 20, 20)});
    // Work b has an unknown count of -1, so it passes the minimum although it holds just three
    // comments.
    social_->DouyinComments(p + "b", {Commenters(p + "b", 3)});
  }
  StartInput in = Keyword("想知道留学费用的家长");
  // x is dropped for its count of 1 and takes no place, so a and b fill the quota of 2 and c on
  // the second page is not reached.
  in.MaxWorksPerKeyword = 2;
  in.MaxCommentsPerWork = 5;
  in.MinWorkCommentCount = 3;
  auto t = Run(in);
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(t.Keywords, R"(["p1","p2","p3"])");
  // Each phrase: works a and b, never c (quota) nor x (too few comments).
  EXPECT_EQ(CommentCallsFor("douyin", "video_comments", "aweme_id"),
            (std::set<std::string>{"p1a", "p1b", "p2a", "p2b", "p3a", "p3b"}));
  // One search page per phrase: the quota filled on the first.
  EXPECT_EQ(Calls("douyin", "multi_search").size(), 3u);
  // 5 of the page of 20, and the 3 of b.
  auto leads = Leads(t.ID);
  EXPECT_EQ(leads.size(), 3u * (5 + 3));
  EXPECT_EQ(t.FoundCount, 24);
  const auto& first = leads.front();
  EXPECT_EQ(first.Platform, "douyin");
  // The first commenter has index 0, so the stamp is 1700000000 seconds exactly.
  EXPECT_EQ(kit::FormatStored(first.CommentAt), "2023-11-14T22:13:20Z");
  EXPECT_EQ(first.ContentMD5.size(), 32u);
  EXPECT_EQ(first.WorkURL, "https://www.douyin.com/video/" + first.WorkID);
  // The cursor at the end: both phrases done on the worker's side.
  auto cursor = decodeCursor(t.CursorJSON);
  ASSERT_TRUE(cursor);
  // Three phrases have the indexes 0 to 2, so 3 is one past the last, where the worker stops.
  EXPECT_EQ(cursor->douyin.keyword_index, 3);
  // Moving on to the next phrase drops the work list altogether instead of leaving an empty one.
  EXPECT_FALSE(cursor->douyin.works);
}

// The second page exists but must not be asked for: the cursor that came back equals the one sent,
// so the work ends after one call with two comments.
TEST_F(RunnerTest, APageThatReportsMoreUnderTheSameCursorEndsTheWork) {
  planner_->Answer({"p"});
  social_->DouyinSearch("p", {{{"w", "t", 50}}});
  social_->DouyinComments("w", {Commenters("w", 2), Commenters("w", 2, 2)});
  social_->StuckCursor("w");
  auto t = Run(Keyword("想知道留学费用的家长"));
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_EQ(Calls("douyin", "video_comments").size(), 1u);
  EXPECT_EQ(t.FoundCount, 2);
}

TEST_F(RunnerTest, TheTargetCapsBothWorkers) {
  // A paused task with 9 of 10 found: five new commenters on each side.
  CustomerFindTask t;
  // Written straight to the store, because the test needs a task that is already close to its
  // target.
  t.ID = "capped";
  t.Mode = "keyword";
  t.CustomerDemand = "需求";
  t.LinksJSON = "[]";
  t.Platforms = R"(["douyin","xiaohongshu"])";
  t.TargetCount = 10;
  t.MaxWorksPerKeyword = 5;
  t.MaxCommentsPerWork = 50;
  t.Status = "paused";
  // A list other than "[]" keeps execute from planning.
  t.Keywords = R"(["p"])";
  // Only the number is set and no leads exist for it, so a correct run ends with a count of 10 but
  // a single stored lead.
  t.FoundCount = 9;
  t.CursorJSON = std::string(kEmptyCursor);
  t.CreatedAt = t.UpdatedAt = kit::Now().UTC();
  ASSERT_TRUE(store_->CustomerFind()->CreateTask(ctx_, t));
  social_->DouyinSearch("p", {{{"d1", "t", 9}, {"d2", "t", 9}}});
  social_->DouyinComments("d1", {Commenters("d1", 5)});
  social_->DouyinComments("d2", {Commenters("d2", 5)});
  social_->XiaohongshuSearch("p", {{{"x1", "t", 9}, {"x2", "t", 9}}});
  social_->XiaohongshuComments("x1", {Commenters("x1", 5)});
  social_->XiaohongshuComments("x2", {Commenters("x2", 5)});
  StartInput resume;
  resume.TaskID = "capped";
  ASSERT_TRUE(svc_->Start(ctx_, resume));
  WaitIdle(svc_);
  auto done = Task("capped");
  EXPECT_EQ(done.Status, "done") << done.Error;
  EXPECT_EQ(done.FoundCount, 10);
  EXPECT_EQ(Leads("capped").size(), 1u);
  // Each worker read at most its first work's page before both stopped.
  EXPECT_LE(Calls("douyin", "video_comments").size() + Calls("xiaohongshu", "note_comments").size(), 2u);
}

// The planner is held inside its call while the pause arrives. execute must still save the phrases
// it gets, and the worker must see the pause before its first search.
TEST_F(RunnerTest, APauseDuringPlanningKeepsThePhrasesAndTheResumeDoesNotPlanAgain) {
  planner_->Answer({"p1", "p2"});
  planner_->Hold();
  social_->DouyinSearch("p1", {{{"w1", "t", 9}}});
  social_->DouyinComments("w1", {Commenters("w1", 3)});
  auto t = svc_->Start(ctx_, Keyword("想知道留学费用的家长"));
  ASSERT_TRUE(t);
  // Without this wait the pause could arrive before planning began, and the test would check a
  // different path.
  ASSERT_TRUE(planner_->WaitEntered(1));
  ASSERT_TRUE(svc_->Pause(ctx_));
  planner_->Release();
  WaitIdle(svc_);
  auto paused = Task(t->ID);
  EXPECT_EQ(paused.Status, "paused");
  EXPECT_EQ(paused.Keywords, R"(["p1","p2"])");
  EXPECT_TRUE(Calls("douyin", "multi_search").empty());

  StartInput resume;
  resume.TaskID = t->ID;
  auto r = svc_->Start(ctx_, resume);
  ASSERT_TRUE(r) << r.error().message();
  WaitIdle(svc_);
  // Still one call: the stored phrases are no longer "[]", so the resumed run goes straight to
  // collecting.
  EXPECT_EQ(planner_->calls(), 1);
  auto done = Task(t->ID);
  EXPECT_EQ(done.Status, "done") << done.Error;
  EXPECT_EQ(done.FoundCount, 3);
}

// A run cut by the shutdown is paused where its cursor stood; a new service
// (the next process) resumes it from there without reading again what the
// first one read.
TEST_F(RunnerTest, AShutdownMidRunPausesAndTheNextProcessResumes) {
  planner_->Answer({"p1", "p2"});
  social_->DouyinSearch("p1", {{{"a", "t", 9}}});
  social_->DouyinSearch("p2", {{{"b", "t", 9}}});
  // Three pages of two comments, so the run is still inside work a when the first two leads
  // appear.
  social_->DouyinComments("a", {Commenters("a", 2), Commenters("a", 2, 2), Commenters("a", 2, 4)});
  social_->DouyinComments("b", {Commenters("b", 2)});
  // Slows each gateway call, so that the shutdown falls between the first page and the end of the
  // run.
  social_->SetLatency(std::chrono::milliseconds(150));
  auto t = svc_->Start(ctx_, Keyword("想知道留学费用的家长"));
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitTask(t->ID, [](const CustomerFindTask& x) { return x.FoundCount >= 2; }));
  svc_->Shutdown();
  auto cut = Task(t->ID);
  EXPECT_EQ(cut.Status, "paused");
  EXPECT_EQ(cut.Error, "");
  auto cursor = decodeCursor(cut.CursorJSON);
  ASSERT_TRUE(cursor);
  // Phrase 0 with its work list still present: the cut came within p1, and its works need not be
  // searched again.
  EXPECT_EQ(cursor->douyin.keyword_index, 0);
  ASSERT_TRUE(cursor->douyin.works);

  social_->SetLatency(std::chrono::milliseconds(0));
  // The fake gateway keeps its call log across both services, so the resumed run is measured from
  // this count.
  size_t searches = Calls("douyin", "multi_search").size();
  svc_ = NewService();
  StartInput resume;
  resume.TaskID = t->ID;
  ASSERT_TRUE(svc_->Start(ctx_, resume));
  WaitIdle(svc_);
  auto done = Task(t->ID);
  EXPECT_EQ(done.Status, "done") << done.Error;
  // Six commenters of a and two of b. A page repeated at the cut would not raise this, since its
  // leads are already stored.
  EXPECT_EQ(done.FoundCount, 8);
  EXPECT_EQ(Leads(t->ID).size(), 8u);
  // Only p2 was searched after the restart.
  auto after = Calls("douyin", "multi_search");
  ASSERT_EQ(after.size(), searches + 1);
  EXPECT_EQ(after.back().QueryValue("keyword"), "p2");
}

// Runs the same two links twice: first with one platform not ticked, then with both.
TEST_F(RunnerTest, LinkTasks) {
  social_->DouyinShare("https://v.douyin.com/d1/", {"d1", "作品", 9});
  social_->DouyinComments("d1", {Commenters("d1", 2)});
  social_->XiaohongshuComments("https://www.xiaohongshu.com/explore/n1", {Commenters("n1", 3)});
  StartInput in;
  in.CustomerDemand = "需求";
  in.Platforms = {"douyin"};
  in.TargetCount = 50;
  // Both links sit in one string, separated by a line break, as pasted text would be; they are
  // still handled as two.
  in.Links = {"https://v.douyin.com/d1/\nhttps://www.xiaohongshu.com/explore/n1"};
  auto refused = Run(in);
  EXPECT_EQ(refused.Status, "done");
  // The first link resolves, yet nothing is collected: links are all prepared before a worker
  // starts, and one refusal ends the run. The status is "done" even so, and Error carries the
  // reason.
  EXPECT_EQ(refused.Error, "链接平台未勾选: https://www.xiaohongshu.com/explore/n1");
  EXPECT_TRUE(Leads(refused.ID).empty());

  in.Platforms = {"douyin", "xiaohongshu"};
  auto t = Run(in);
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_EQ(t.FoundCount, 5);
  auto leads = Leads(t.ID);
  ASSERT_EQ(leads.size(), 5u);
  std::set<std::string> titles;
  for (const auto& l : leads) titles.insert(l.WorkTitle);
  // The Douyin title comes from the resolved share. The Xiaohongshu work has only its link, which
  // serves as the title too.
  EXPECT_EQ(titles, (std::set<std::string>{"作品", "https://www.xiaohongshu.com/explore/n1"}));
  // The Xiaohongshu work known by its link was read by its share text.
  EXPECT_EQ(Calls("xiaohongshu", "note_comments")[0].QueryValue("share_text"),
            "https://www.xiaohongshu.com/explore/n1");
  EXPECT_TRUE(Calls("douyin", "multi_search").empty());
}

// Of seven comments four count: the three distinct ones and the same user's other text. The
// repeated text, the blank user and the blank text are left out.
TEST_F(RunnerTest, DuplicatesAreStoredOnceAndNotCounted) {
  planner_->Answer({"p"});
  auto same = Commenters("w", 3);
  same.push_back({"w-dup", "w-u0", "昵称", "请问多少钱 0", 1});   // same user, same text
  same.push_back({"w-other", "w-u0", "昵称", "另一句话", 1});     // same user, other text
  same.push_back({"w-nouser", " ", "n", "没有用户", 1});
  same.push_back({"w-blank", "w-u9", "n", "   ", 1});
  social_->DouyinSearch("p", {{{"w", "t", 9}}});
  social_->DouyinComments("w", {same});
  auto first = Run(Keyword("想知道留学费用的家长"));
  EXPECT_EQ(first.FoundCount, 4);
  // A different task reads the same page and stores nothing, so a lead is unique across tasks and
  // not just within one.
  auto second = Run(Keyword("另一位想知道留学费用的家长"));
  EXPECT_EQ(second.Status, "done") << second.Error;
  EXPECT_EQ(second.FoundCount, 0);
  EXPECT_TRUE(Leads(second.ID).empty());
}

// Two works with one comment page each give two filter calls that share one hint.
TEST_F(RunnerTest, TheInsightFilterDropsAndItsHintIsAskedOncePerRun) {
  planner_->Answer({"p"});
  auto page = Commenters("w", 3);
  // The scripted filter drops this one, which leaves two leads from w and two from v.
  page[1].text = "广告：加我微信";
  social_->DouyinSearch("p", {{{"w", "t", 9}, {"v", "t", 9}}});
  social_->DouyinComments("w", {page});
  social_->DouyinComments("v", {Commenters("v", 2)});
  StartInput in = Keyword("想知道留学费用的家长");
  in.DemandInsight = true;
  auto t = Run(in);
  EXPECT_EQ(t.Status, "done") << t.Error;
  EXPECT_EQ(t.FoundCount, 4);
  // The fake's counters are read under its own mutex, as the service's threads write them.
  std::lock_guard lock(insight_->mu_);
  EXPECT_EQ(insight_->hint_calls_, 1);
  EXPECT_EQ(insight_->filter_calls_, 2);
  EXPECT_EQ(insight_->last_hint_, "找想留学的人");
}

// Covers a failure in planning, before there are workers, and one in a worker while the other goes
// on. Either way the task ends "done" with a readable message in place of the raw error.
TEST_F(RunnerTest, FailuresEndTheTaskWithTheUsersMessage) {
  planner_->Fail(kit::Error("keyword plan: parse keyword plan: syntax error"));
  auto planning = Run(Keyword("需求"));
  EXPECT_EQ(planning.Status, "done");
  EXPECT_EQ(planning.Error, "关键词扩展失败，请稍后重试或更换关键词");

  // The old planner is scripted to fail, so a new one is made, and the service is rebuilt to take
  // it up.
  planner_ = std::make_shared<scriptedPlanner>();
  planner_->Answer({"p"});
  svc_->Shutdown();
  svc_ = NewService();
  account_->Fixture("POST", "/api/douyin/v1/multi_search", fa::Reply::JSON(502, {{"message", "bad"}}));
  social_->XiaohongshuSearch("p", {{{"x", "t", 9}}});
  social_->XiaohongshuComments("x", {Commenters("x", 2)});
  auto gateway = Run(Keyword("需求", {"douyin", "xiaohongshu"}));
  EXPECT_EQ(gateway.Status, "done");
  EXPECT_EQ(gateway.Error, "抖音作品搜索失败，请稍后重试");
  // The other worker ran to its own end.
  EXPECT_EQ(gateway.FoundCount, 2);
}

// A batch of inserts that fails midway keeps the count it reached.
TEST_F(RunnerTest, ABatchThatFailsMidwayKeepsItsCount) {
  planner_->Answer({"p"});
  social_->DouyinSearch("p", {{{"w", "t", 9}}});
  social_->DouyinComments("w", {Commenters("w", 5)});
  // Three inserts pass and the fourth fails. insertComments must save the count of 3 before it
  // returns the error, or a resumed task could store more leads than its target.
  repo_->faults().FailAfter("InsertLead", 3);
  auto t = Run(Keyword("想知道留学费用的家长"));
  EXPECT_EQ(t.Status, "done");
  EXPECT_EQ(t.Error, "disk I/O error");  // a plain text, shown as it is
  EXPECT_EQ(t.FoundCount, 3);
  EXPECT_EQ(Leads(t.ID).size(), 3u);
}

// Goes through the preview without a task, the change of a stored task, and then the refusals.
TEST_F(RunnerTest, ReplanningReplacesThePhrasesAndResetsTheCursor) {
  planner_->Answer({"p1"});
  social_->DouyinSearch("p1", {{{"w", "t", 9}}});
  social_->DouyinComments("w", {Commenters("w", 2)});
  auto t = Run(Keyword("想知道留学费用的家长"));
  ASSERT_EQ(t.Status, "done");
  ASSERT_NE(t.CursorJSON, kEmptyCursor);

  planner_->Answer({"新短语一", "新短语二", "上海"});
  // Keyword and region are trimmed. The last argument is false, yet phrases are still expanded,
  // because ReplanKeywords ignores it and always plans with expansion.
  auto preview = svc_->ReplanKeywords(ctx_, "", " 留学 ", 10, " 上海 ", false);
  ASSERT_TRUE(preview) << preview.error().message();
  // The region is added to the phrases that lack it, while the phrase that already is the region
  // stays as it is.
  EXPECT_EQ(preview->Keywords, (std::vector<std::string>{"新短语一 上海", "新短语二 上海", "上海"}));
  EXPECT_FALSE(preview->Task);
  EXPECT_EQ(Task(t.ID).Keywords, R"(["p1"])");

  auto r = svc_->ReplanKeywords(ctx_, t.ID, "留学", 10, "", true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Task);
  // Set on the returned copy after the save, so the answer shows the inputs of this plan.
  EXPECT_EQ(r->Task->CustomerDemand, "留学");
  auto stored = Task(t.ID);
  EXPECT_EQ(stored.Keywords, R"(["新短语一","新短语二","上海"])");
  EXPECT_EQ(stored.CursorJSON, kEmptyCursor);
  // Re-planning writes the phrases, the cursor and the update time; the status and the leads
  // already found stay.
  EXPECT_EQ(stored.Status, "done");
  EXPECT_EQ(stored.FoundCount, 2);

  EXPECT_EQ(svc_->ReplanKeywords(ctx_, "", "  ", 10, "", true).error().message(), "请先输入客户需求");
  // The planner answers before the task is looked up, so an unknown ID fails only after a plan was
  // made.
  EXPECT_EQ(svc_->ReplanKeywords(ctx_, "nope", "留学", 10, "", true).error(), store::ErrCustomerFindTaskNotFound);
  StartInput link;
  link.CustomerDemand = "x";
  link.Platforms = {"douyin"};
  link.TargetCount = 1;
  link.Links = {"https://v.douyin.com/none/"};
  // How this run ends does not matter; it only has to leave a stored task whose mode is not
  // "keyword".
  auto l = Run(link);
  int before = planner_->calls();
  EXPECT_EQ(svc_->ReplanKeywords(ctx_, l.ID, "留学", 10, "", true).error().message(), "仅关键词任务可重新生成检索词");
  // The mode is checked after planning, so even the refused request costs one planner call.
  EXPECT_EQ(planner_->calls(), before + 1);
}

}  // namespace
}  // namespace app::customerfind
