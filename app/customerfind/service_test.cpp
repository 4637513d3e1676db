// The lifecycle of customer-finding tasks over a real app.db: the start
// request's checks and record, one run at a time, pause, reset, delete and
// the repair of tasks an ended process left running.
#include "app/customerfind/service.h"

#include <gtest/gtest.h>

#include "app/customerfind/testutil_test.h"

namespace app::customerfind {
namespace {

// Drives the service through its public calls and compares the stored records and exact error
// messages. Most lifecycle cases hold the scripted planner, which parks the run at a known point,
// then act on the busy service, release the planner and wait for idle before reading the final
// status. That wait matters, because the final status is written only when the run ends. The limit
// and seed rules are checked directly, without a service.
TEST(CustomerFindNew, ChecksItsArgumentsInOrder) {
  auto planner = std::make_shared<scriptedPlanner>();
  auto insight = std::make_shared<scriptedInsight>();
  testing::fixtures::TempDir dir("cf-new");
  auto shop = internal::shopauth::Service::NewService(dir.Path("account"), "", "", "");
  ASSERT_TRUE(shop) << shop.error().message();
  std::shared_ptr<Gateway> caller = *shop;
  auto s = store::Open("sqlite", dir.Path("app.db"));
  ASSERT_TRUE(s);
  auto repo = (*s)->CustomerFind();
  // Each call leaves out one argument; the first leaves out all four, which shows that the
  // repository is checked before the others.
  EXPECT_EQ(Service::New(nullptr, nullptr, nullptr, nullptr).error().message(), "customer find repository is required");
  EXPECT_EQ(Service::New(repo, nullptr, planner, insight).error().message(), "platform caller is required");
  EXPECT_EQ(Service::New(repo, caller, nullptr, insight).error().message(), "keyword planner is required");
  EXPECT_EQ(Service::New(repo, caller, planner, nullptr).error().message(), "comment insight is required");
  (void)(*s)->Close();
}

TEST(CollectLimits, DefaultsAndBounds) {
  struct Case {
    int64_t w, c, m;
    int64_t ww, wc, wm;
    const char* err;
  };
  // Inputs first, then the expected limits or the error. {0, 0, -5} gets the minimum 3 because it
  // is negative, {10, 0, 0} keeps 0, and {501, 5000, 500} breaks all three bounds yet reports only
  // the works.
  const Case cases[] = {
      {0, 0, 0, 100, 500, 3, nullptr},
      {10, 0, 0, 10, 500, 0, nullptr},
      {0, 0, -5, 100, 500, 3, nullptr},
      {-1, -1, 7, 100, 500, 7, nullptr},
      {500, 2000, 100, 500, 2000, 100, nullptr},
      {501, 5000, 500, 0, 0, 0, "每词作品数须在 1～500 之间"},
      {1, 2001, 500, 0, 0, 0, "每作品评论数须在 1～2000 之间"},
      {1, 1, 101, 0, 0, 0, "作品最少评论数须在 0～100 之间"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCollectLimits(c.w, c.c, c.m);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->works, c.ww);
    EXPECT_EQ(got->comments, c.wc);
    EXPECT_EQ(got->min_comments, c.wm);
  }
  EXPECT_EQ(KeywordSeed("  ", " 词 "), "词");
  EXPECT_EQ(KeywordSeed(" 需求 ", "词"), "需求");
}

class LifecycleTest : public CustomerFindFixture {};

TEST_F(LifecycleTest, StartRefusesBadRequestsAndStoresNothing) {
  struct Case {
    std::function<void(StartInput&)> edit;
    const char* err;
  };
  // Every edit spoils a request that is otherwise valid. The last one breaks two limits and must
  // report the first; {"douyin", ""} shows that a blank name is unknown and not skipped.
  const Case cases[] = {
      {[](StartInput& in) { in.Platforms = {}; }, "至少选择一个平台"},
      {[](StartInput& in) { in.Platforms = {"Douyin"}; }, "未知平台: Douyin"},
      {[](StartInput& in) { in.Platforms = {"douyin", ""}; }, "未知平台: "},
      {[](StartInput& in) { in.CustomerDemand = " "; }, "请填写客户需求或作品链接"},
      {[](StartInput& in) { in.TargetCount = 0; }, "目标数量必须大于 0"},
      {[](StartInput& in) { in.MaxWorksPerKeyword = 501; in.MaxCommentsPerWork = 9999; }, "每词作品数须在 1～500 之间"},
  };
  for (const auto& c : cases) {
    StartInput in = Keyword("找想出国留学的学生");
    c.edit(in);
    auto got = svc_->Start(ctx_, in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // Refused requests must leave neither a record nor a run behind.
  EXPECT_EQ(*store_->CustomerFind()->CountTasks(ctx_), 0);
  EXPECT_FALSE(svc_->Running());
}

TEST_F(LifecycleTest, TheTaskRecordOfAStart) {
  planner_->Hold();
  StartInput in = Keyword("  找想留学的人 ", {" douyin ", "douyin", "xiaohongshu"});
  in.Keyword = "留学";
  in.TargetRegion = " 上海 ";
  // Two entries hold three links and some blank lines. The repeated link is expected to survive,
  // unlike the repeated platform above.
  in.Links = {"https://v.douyin.com/a/\n\n https://v.douyin.com/b/ \n", "https://v.douyin.com/a/"};
  // Setting just this limit means the three are not all zero, so the minimum below is expected to
  // be 0 and not 3.
  in.MaxWorksPerKeyword = 10;
  auto t = svc_->Start(ctx_, in);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ID.size(), 32u);
  EXPECT_EQ(t->Mode, "link");
  EXPECT_EQ(t->Keyword, "");
  EXPECT_EQ(t->CustomerDemand, "找想留学的人");
  EXPECT_EQ(t->LinksJSON, R"(["https://v.douyin.com/a/","https://v.douyin.com/b/","https://v.douyin.com/a/"])");
  EXPECT_EQ(t->Platforms, R"(["douyin","xiaohongshu"])");
  EXPECT_EQ(t->TargetRegion, "上海");
  EXPECT_TRUE(t->KeywordExpand);
  EXPECT_EQ(t->MaxWorksPerKeyword, 10);
  EXPECT_EQ(t->MaxCommentsPerWork, 500);
  EXPECT_EQ(t->MinWorkCommentCount, 0);
  EXPECT_EQ(t->Status, "planning");
  EXPECT_EQ(t->Keywords, "[]");
  EXPECT_EQ(t->CursorJSON, R"({"douyin":{},"xiaohongshu":{}})");
  // The planner is still held, so this relies on a link task ending without asking it for phrases.
  WaitIdle(svc_);

  StartInput only_keyword;
  only_keyword.Keyword = " 留学 ";
  only_keyword.Platforms = {"xiaohongshu"};
  // The target has a lower bound only, so a huge value is accepted.
  only_keyword.TargetCount = 1000000000000;
  auto k = svc_->Start(ctx_, only_keyword);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->Mode, "keyword");
  EXPECT_EQ(k->CustomerDemand, "留学");
  EXPECT_EQ(k->Keyword, "");
}

TEST_F(LifecycleTest, OneRunAtATime) {
  planner_->Hold();
  auto t = svc_->Start(ctx_, Keyword("找想留学的人"));
  ASSERT_TRUE(t);
  // Once the planner has been entered and is held, the run cannot end, so every call below is sure
  // to meet a busy service.
  ASSERT_TRUE(planner_->WaitEntered(1));
  EXPECT_TRUE(svc_->Running());
  EXPECT_EQ(svc_->Start(ctx_, Keyword("另一个需求")).error().message(), "任务进行中");
  StartInput resume;
  resume.TaskID = t->ID;
  EXPECT_EQ(svc_->Start(ctx_, resume).error().message(), "任务进行中");
  EXPECT_EQ(svc_->Reset(ctx_, "").error().message(), "任务进行中，无法重置");
  // The padding checks that the id is trimmed before it is compared with the running one.
  EXPECT_EQ(svc_->DeleteTask(ctx_, "  " + t->ID + " ").error().message(), "任务进行中，无法删除");
  EXPECT_EQ(svc_->ReplanKeywords(ctx_, "", "留学", 10, "", true).error().message(), "任务进行中，无法重新生成");
  EXPECT_EQ(svc_->ReplanKeywords(ctx_, t->ID, "留学", 10, "", true).error().message(), "任务进行中，无法重新生成");
  auto paused = svc_->Pause(ctx_);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->ID, t->ID);
  // The pause has only been asked for; the run is still inside the planner and the record is
  // unchanged.
  EXPECT_EQ(paused->Status, "planning");
  // The run can act on the pause only after the planner returns.
  planner_->Release();
  WaitIdle(svc_);
  EXPECT_EQ(Task(t->ID).Status, "paused");
}

TEST_F(LifecycleTest, ResetDeleteAndPauseWhileIdle) {
  // The store is empty here: Pause passes on the not-found error, while Reset treats the same case
  // as success.
  EXPECT_EQ(svc_->Pause(ctx_).error(), store::ErrCustomerFindTaskNotFound);
  EXPECT_TRUE(svc_->Reset(ctx_, ""));
  EXPECT_TRUE(svc_->Reset(ctx_, "unknown"));
  EXPECT_EQ(svc_->DeleteTask(ctx_, "  ").error().message(), "任务 id 无效");
  EXPECT_EQ(svc_->DeleteTask(ctx_, "unknown").error(), store::ErrCustomerFindTaskNotFound);

  auto done = Run(Keyword("找想留学的人"));
  EXPECT_EQ(done.Status, "done");
  StartInput resume;
  resume.TaskID = done.ID;
  EXPECT_EQ(svc_->Start(ctx_, resume).error().message(), "任务无法继续");
  EXPECT_TRUE(svc_->Reset(ctx_, done.ID));
  // An equal UpdatedAt shows that resetting a finished task saved nothing.
  EXPECT_EQ(Task(done.ID).UpdatedAt, done.UpdatedAt);
  auto latest = svc_->Pause(ctx_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, done.ID);

  // A paused task becomes done on reset; the newest one for an empty id.
  planner_->Hold();
  // With the planner held, the run cannot finish before Pause raises its flag, so the task
  // reliably ends "paused".
  auto p = svc_->Start(ctx_, Keyword("第二个需求"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(svc_->Pause(ctx_));
  planner_->Release();
  WaitIdle(svc_);
  ASSERT_EQ(Task(p->ID).Status, "paused");
  // A blank id is trimmed to empty and selects the newest task, which is the one just paused.
  EXPECT_TRUE(svc_->Reset(ctx_, " "));
  EXPECT_EQ(Task(p->ID).Status, "done");
  EXPECT_TRUE(svc_->DeleteTask(ctx_, p->ID));
  EXPECT_EQ(store_->CustomerFind()->GetTask(ctx_, p->ID).error(), store::ErrCustomerFindTaskNotFound);
}

// A task that an ended process left "planning" or "running" becomes
// "paused" when the service is built, and Start resumes it.
TEST_F(LifecycleTest, TasksLeftRunningArePausedAtStart) {
  auto repo = store_->CustomerFind();
  // Written straight to the repository to imitate leftovers; "done" is the control that the repair
  // must not touch.
  for (const char* status : {"planning", "running", "done"}) {
    CustomerFindTask t;
    t.ID = std::string(status) + "-task";
    t.Mode = "keyword";
    t.CustomerDemand = "x";
    t.LinksJSON = "[]";
    t.Platforms = R"(["douyin"])";
    t.TargetCount = 5;
    t.Status = status;
    t.Keywords = R"(["a"])";
    t.FoundCount = 2;
    t.CursorJSON = std::string(kEmptyCursor);
    t.CreatedAt = t.UpdatedAt = kit::Now().UTC();
    ASSERT_TRUE(repo->CreateTask(ctx_, t));
  }
  // svc_ was built before these rows existed and never saw them. A second service over the same
  // store does the repair.
  auto svc = NewService();
  EXPECT_EQ(Task("planning-task").Status, "paused");
  EXPECT_EQ(Task("running-task").Status, "paused");
  EXPECT_EQ(Task("running-task").Keywords, R"(["a"])");
  EXPECT_EQ(Task("running-task").FoundCount, 2);
  EXPECT_EQ(Task("done-task").Status, "done");
  StartInput resume;
  resume.TaskID = "running-task";
  auto r = svc->Start(ctx_, resume);
  ASSERT_TRUE(r) << r.error().message();
  // A resumed task goes straight to "running"; "planning" is the status of a new one.
  EXPECT_EQ(r->Status, "running");
  WaitIdle(svc);
  EXPECT_EQ(Task("running-task").Status, "done");
  // TearDown shuts down only svc_, so this service has to be stopped here, before the store is
  // closed.
  svc->Shutdown();
}

TEST_F(LifecycleTest, AFailedResumeSaveLaunchesNothing) {
  planner_->Hold();
  auto t = svc_->Start(ctx_, Keyword("需求"));
  ASSERT_TRUE(t);
  ASSERT_TRUE(svc_->Pause(ctx_));
  planner_->Release();
  WaitIdle(svc_);
  // Armed only after the first run is idle, so the failure hits the save in the resume and not the
  // one that stored "paused".
  repo_->faults().FailNext("SaveTask", 1);
  StartInput resume;
  resume.TaskID = t->ID;
  EXPECT_EQ(svc_->Start(ctx_, resume).error().message(), "disk I/O error");
  EXPECT_FALSE(svc_->Running());
  // Read past the faulty wrapper: the stored record was never changed to "running".
  EXPECT_EQ(Task(t->ID).Status, "paused");
}

}  // namespace
}  // namespace app::customerfind
