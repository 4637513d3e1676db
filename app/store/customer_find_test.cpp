// Customer finding on a real app.db: tasks and their run state, leads kept
// once across tasks, the lead filters and orders, and deleting a task with
// its leads.
#include "app/store/customer_find.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Exercises the customer-finding repository on a real database, from storing a task to filtering
// and paging its leads. Task and Lead build filled-in records that a test then varies in the few
// fields it is about, and LeadIDs turns a filtered list into ids so that content and order are
// checked at once. Writes go through repo_, while raw_ plants bad data or looks at the stored text
// and leftover rows. Several tests depend on the order of their inserts, because a stored lead
// decides whether a later one is accepted.
class CustomerFindTest : public AppStoreTest {
 protected:
  void SetUp() override {
    // repo_ is taken from store_, so the base set-up has to run before it.
    AppStoreTest::SetUp();
    repo_ = store_->CustomerFind();
  }

  // Most fields get a value unlike their default, and the three limits differ (100, 500, 3), so a
  // column that is dropped or swapped shows up on reading. The one offset sets both times.
  static CustomerFindTask Task(const std::string& id, int created) {
    CustomerFindTask t;
    t.ID = id;
    t.Mode = "keyword";
    t.CustomerDemand = "想买茶叶";
    t.LinksJSON = "[]";
    t.Platforms = R"(["douyin"])";
    t.TargetCount = 200;
    t.TargetRegion = "浙江";
    t.DemandInsight = true;
    t.KeywordExpand = true;
    t.MaxWorksPerKeyword = 100;
    t.MaxCommentsPerWork = 500;
    t.MinWorkCommentCount = 3;
    t.Status = "planning";
    t.Keywords = "[]";
    t.CursorJSON = R"({"douyin":{},"xiaohongshu":{}})";
    t.CreatedAt = At(created);
    t.UpdatedAt = At(created);
    return t;
  }

  // The platform is fixed, so user and md5 decide whether two leads collide. The md5 is just a
  // label here and need not match the comment text.
  static CustomerFindLead Lead(const std::string& id, const std::string& task, const std::string& user,
                               const std::string& md5, int comment_at) {
    CustomerFindLead l;
    l.ID = id;
    l.TaskID = task;
    l.Platform = "douyin";
    l.UserID = user;
    l.Nickname = "n-" + user;
    l.Region = "浙江杭州";
    l.CommentText = "text " + id;
    // A negative offset leaves the time at zero, which stands for a platform that gave none.
    if (comment_at >= 0) l.CommentAt = At(comment_at);
    l.WorkID = "w1";
    l.WorkTitle = "龙井 Tea";
    l.ContentMD5 = md5;
    l.FoundAt = At(1000);
    return l;
  }

  // Uses EXPECT and not ASSERT because ASSERT returns without a value, which a function with a
  // result cannot do. A failed list therefore gives no ids, and the caller's comparison fails as
  // well.
  std::vector<std::string> LeadIDs(const CustomerFindFilter& f) {
    auto list = repo_->ListLeads(ctx_, f);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& l : *list) ids.push_back(l.ID);
    }
    return ids;
  }

  std::shared_ptr<CustomerFindRepository> repo_;
};

TEST_F(CustomerFindTest, ATaskReadsBackWhole) {
  ASSERT_TRUE(repo_->CreateTask(ctx_, Task("t1", 0)));
  auto t = repo_->GetTask(ctx_, "t1");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->CustomerDemand, "想买茶叶");
  EXPECT_EQ(t->TargetRegion, "浙江");
  EXPECT_TRUE(t->DemandInsight);
  EXPECT_TRUE(t->KeywordExpand);
  EXPECT_EQ(t->CursorJSON, R"({"douyin":{},"xiaohongshu":{}})");
  EXPECT_EQ(t->CreatedAt, At(0));
  // At(0) as it lies in the column: UTC, without a fraction.
  EXPECT_EQ(raw_.Text("SELECT created_at FROM customer_find_tasks"), "2024-03-01T10:00:00Z");
  auto dup = repo_->CreateTask(ctx_, Task("t1", 5));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create customer find task: ")) << dup.error().message();
  // GetTask takes the id as given, unlike DeleteTask, which trims it.
  auto spaced = repo_->GetTask(ctx_, " t1");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error(), ErrCustomerFindTaskNotFound);
}

TEST_F(CustomerFindTest, SaveTaskWritesItsSixColumnsOnly) {
  ASSERT_TRUE(repo_->CreateTask(ctx_, Task("t1", 0)));
  // Fields from both groups are changed: those up to CreatedAt must be ignored by the save, and
  // those from Status on must be stored.
  CustomerFindTask changed = Task("t1", 0);
  changed.Mode = "link";
  changed.CustomerDemand = "other";
  changed.TargetCount = 1;
  changed.TargetRegion = "";
  changed.DemandInsight = false;
  changed.MaxWorksPerKeyword = 1;
  changed.CreatedAt = At(77);
  changed.Status = "running";
  changed.Keywords = R"(["龙井"])";
  changed.FoundCount = 12;
  changed.Error = "配额不足";
  changed.CursorJSON = R"({"douyin":{"k":1}})";
  changed.UpdatedAt = At(60);
  ASSERT_TRUE(repo_->SaveTask(ctx_, changed));
  auto t = repo_->GetTask(ctx_, "t1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Mode, "keyword");
  EXPECT_EQ(t->CustomerDemand, "想买茶叶");
  EXPECT_EQ(t->TargetCount, 200);
  EXPECT_EQ(t->TargetRegion, "浙江");
  EXPECT_TRUE(t->DemandInsight);
  EXPECT_EQ(t->MaxWorksPerKeyword, 100);
  EXPECT_EQ(t->CreatedAt, At(0));
  EXPECT_EQ(t->Status, "running");
  EXPECT_EQ(t->Keywords, R"(["龙井"])");
  EXPECT_EQ(t->FoundCount, 12);
  EXPECT_EQ(t->Error, "配额不足");
  EXPECT_EQ(t->CursorJSON, R"({"douyin":{"k":1}})");
  EXPECT_EQ(t->UpdatedAt, At(60));
  // Saving a task that is not stored reports not found and does not create it.
  auto ghost = repo_->SaveTask(ctx_, Task("ghost", 0));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), ErrCustomerFindTaskNotFound);
}

TEST_F(CustomerFindTest, TasksListNewestFirstAndLatestTakesTheGreaterIDOnTies) {
  auto latest = repo_->LatestTask(ctx_);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error(), ErrCustomerFindTaskNotFound);
  // b and c tie at 9, so the greater id goes first and the whole order is c, b, a, d.
  for (const auto& [id, at] : std::vector<std::pair<std::string, int>>{{"a", 5}, {"b", 9}, {"c", 9}, {"d", 1}}) {
    ASSERT_TRUE(repo_->CreateTask(ctx_, Task(id, at)));
  }
  latest = repo_->LatestTask(ctx_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, "c");
  auto ids = [&](int64_t limit, int64_t offset) {
    std::vector<std::string> out;
    auto list = repo_->ListTasks(ctx_, limit, offset);
    EXPECT_TRUE(list);
    for (const auto& t : *list) out.push_back(t.ID);
    return out;
  };
  // Without a limit the offset is ignored too; an offset of 3 would otherwise leave only d.
  EXPECT_EQ(ids(0, 3), (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_EQ(ids(-1, 0), (std::vector<std::string>{"c", "b", "a", "d"}));
  // Skips c and takes the next two.
  EXPECT_EQ(ids(2, 1), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*repo_->CountTasks(ctx_), 4);
}

TEST_F(CustomerFindTest, TasksOfSomeStatusesListNewestFirst) {
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"a", "planning"}, {"b", "done"}, {"c", "running"}, {"d", "paused"}, {"e", "running"}, {"f", "Running"}};
  // The position serves as creation time, so a is the oldest task and f the newest.
  for (size_t i = 0; i < tasks.size(); ++i) {
    CustomerFindTask t = Task(tasks[i].first, static_cast<int>(i));
    t.Status = tasks[i].second;
    ASSERT_TRUE(repo_->CreateTask(ctx_, t));
  }
  struct Case {
    std::vector<std::string> statuses;
    std::vector<std::string> want;
  };
  // "Running" is not "running", so f stays out although it would come first. A status containing
  // quotes and SQL is compared as a plain value and matches nothing, and an empty list selects no
  // task instead of all of them.
  for (const auto& c : std::vector<Case>{
           {{"planning", "running"}, {"e", "c", "a"}},
           {{"done"}, {"b"}},
           {{"running'; DROP TABLE customer_find_tasks; --"}, {}},
           {{}, {}},
       }) {
    auto got = repo_->ListTasksWithStatus(ctx_, c.statuses);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& t : *got) ids.push_back(t.ID);
    EXPECT_EQ(ids, c.want) << c.statuses.size();
  }
  // The list returns whole tasks, so fields other than the status are checked as well.
  auto whole = repo_->ListTasksWithStatus(ctx_, {"paused"});
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].CustomerDemand, "想买茶叶");
  EXPECT_EQ((*whole)[0].MaxCommentsPerWork, 500);
  EXPECT_EQ(*repo_->CountTasks(ctx_), 6);
}

TEST_F(CustomerFindTest, ATaskRowWithABadTimeCannotBeRead) {
  ASSERT_TRUE(repo_->CreateTask(ctx_, Task("t1", 0)));
  ASSERT_TRUE(repo_->CreateTask(ctx_, Task("t2", 1)));
  // An empty text is no valid creation time, whereas for a lead's comment time it means that none
  // was given.
  raw_.Exec("UPDATE customer_find_tasks SET created_at = '' WHERE id = 't2'");
  auto t = repo_->GetTask(ctx_, "t2");
  ASSERT_FALSE(t);
  // The compared prefix is exactly 30 characters long; the quoted text and the cause after it are
  // left open.
  EXPECT_EQ(t.error().message().substr(0, 30), R"(parse customer find created_at)");
  // One unreadable row fails the whole list; it is not skipped. The good task can still be read by
  // its id.
  EXPECT_FALSE(repo_->ListTasks(ctx_, 0, 0));
  EXPECT_TRUE(repo_->GetTask(ctx_, "t1"));
}

TEST_F(CustomerFindTest, ALeadIsKeptOnceAcrossTasks) {
  ASSERT_TRUE(repo_->CreateTask(ctx_, Task("t1", 0)));
  ASSERT_TRUE(repo_->CreateTask(ctx_, Task("t2", 1)));
  struct Case {
    std::string name;
    CustomerFindLead lead;
    bool inserted;
  };
  // Shares user and md5 with the first lead, so only the platform sets it apart.
  CustomerFindLead other_platform = Lead("l4", "t2", "u1", "m1", 3);
  other_platform.Platform = "xiaohongshu";
  // The cases run in order and build on each other: the first lead is what the second and third
  // collide with, once by its fingerprint and once by its id alone.
  for (const auto& c : std::vector<Case>{
           {"first", Lead("l1", "t1", "u1", "m1", 1), true},
           {"same lead under another task", Lead("l2", "t2", "u1", "m1", 2), false},
           {"same id", Lead("l1", "t2", "u9", "m9", 2), false},
           {"another text by the same user", Lead("l3", "t2", "u1", "m2", 2), true},
           {"the same on the other platform", other_platform, true},
       }) {
    auto ins = repo_->InsertLead(ctx_, c.lead);
    ASSERT_TRUE(ins) << c.name << ": " << ins.error().message();
    EXPECT_EQ(*ins, c.inserted) << c.name;
  }
  EXPECT_EQ(LeadIDs({.TaskID = "t1"}), (std::vector<std::string>{"l1"}));
  // The newest comment comes first: l4 has time 3 and l3 has time 2.
  EXPECT_EQ(LeadIDs({.TaskID = "t2"}), (std::vector<std::string>{"l4", "l3"}));
  ASSERT_TRUE(repo_->DeleteTask(ctx_, "t1"));
  // The lead refused above now goes in, because deleting t1 removed the row that held its
  // fingerprint.
  auto again = repo_->InsertLead(ctx_, Lead("l2", "t2", "u1", "m1", 2));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST_F(CustomerFindTest, DeleteTaskTrimsItsIDAndTakesTheLeadsAlong) {
  ASSERT_TRUE(repo_->CreateTask(ctx_, Task("abc", 0)));
  ASSERT_TRUE(repo_->CreateTask(ctx_, Task("keep", 1)));
  ASSERT_TRUE(repo_->InsertLead(ctx_, Lead("l1", "abc", "u1", "m1", 1)));
  ASSERT_TRUE(repo_->InsertLead(ctx_, Lead("l2", "keep", "u2", "m2", 1)));
  // A lead can be stored under a task id that does not exist, which sets up the check on the
  // failed delete below.
  ASSERT_TRUE(repo_->InsertLead(ctx_, Lead("l3", "ghost", "u3", "m3", 1)));  // of no task

  // Nothing is left after trimming, and that gives an error of its own, not the not-found one.
  auto blank = repo_->DeleteTask(ctx_, " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "task id is required");
  auto ghost = repo_->DeleteTask(ctx_, "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), ErrCustomerFindTaskNotFound);
  // A delete that finds no task must leave leads with that task id in place.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM customer_find_leads WHERE task_id = 'ghost'"), 1);

  ASSERT_TRUE(repo_->DeleteTask(ctx_, " abc "));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM customer_find_tasks WHERE id = 'abc'"), 0);
  EXPECT_EQ(raw_.Column("SELECT id FROM customer_find_leads ORDER BY id"), (std::vector<std::string>{"l2", "l3"}));
}

TEST_F(CustomerFindTest, FiltersMatchLiterallyAndTogether) {
  struct Row {
    std::string id, region, comment, work;
  };
  int n = 0;
  for (const auto& r : std::vector<Row>{{"p", "浙江", "100% 好茶", "a"},
                                        {"q", "浙江", "1000 好茶", "a"},
                                        {"u", "上海", "a_b", "a"},
                                        {"v", "上海", "axb", "a"},
                                        {"w", "北京", "c:\\tea", "Big TEA box"},
                                        {"x", "北京", "c:tea", "tea"}}) {
    // Tasks alternate and n is also the comment time: p, u and w belong to t1, q, v and x to t2,
    // and newest first reads x, w, v, u, q, p.
    CustomerFindLead l = Lead(r.id, n % 2 ? "t2" : "t1", "u" + r.id, "m" + r.id, n);
    ++n;
    l.Region = r.region;
    l.CommentText = r.comment;
    l.WorkTitle = r.work;
    ASSERT_TRUE(*repo_->InsertLead(ctx_, l));
  }
  struct Case {
    std::string name;
    CustomerFindFilter filter;
    std::vector<std::string> want;  // newest comment first
  };
  // The rows come in near pairs that only literal matching separates: with % as a wildcard "0%"
  // would also find "1000 好茶", and with _ as one "a_b" would also find "axb". The task "t" finds
  // nothing because task ids match whole, not by prefix.
  for (const auto& c : std::vector<Case>{
           {"percent", {.Comment = "0%"}, {"p"}},
           {"underscore", {.Comment = "a_b"}, {"u"}},
           {"backslash", {.Comment = "c:\\"}, {"w"}},
           {"ascii case", {.Work = "tea"}, {"x", "w"}},
           {"blank fields", {.TaskID = "  ", .Region = " ", .Platform = "\t"}, {"x", "w", "v", "u", "q", "p"}},
           {"trimmed region", {.Region = " 上海 "}, {"v", "u"}},
           {"task and region", {.TaskID = "t2", .Region = "北京"}, {"x"}},
           {"exact task", {.TaskID = "t"}, {}},
           {"platform", {.Platform = "xiaohongshu"}, {}},
       }) {
    EXPECT_EQ(LeadIDs(c.filter), c.want) << c.name;
    auto count = repo_->CountLeads(ctx_, c.filter);
    ASSERT_TRUE(count);
    // Counting and listing have to agree on the same filter, or page totals would be off.
    EXPECT_EQ(*count, static_cast<int64_t>(c.want.size())) << c.name;
  }
  // The clause follows its own order, with region and comment before task and platform, and the
  // arguments must follow it too. "5%" becomes %5\%% and "a_\" becomes %a\_\\%: the outer signs
  // are wildcards, the escaped ones literal.
  auto where = customerFindWhere({.TaskID = " t1 ", .Region = "5%", .Platform = "douyin", .Comment = "a_\\"});
  EXPECT_EQ(where.clause,
            " WHERE region LIKE ? ESCAPE '\\' AND comment_text LIKE ? ESCAPE '\\' AND task_id = ? AND platform = ?");
  ASSERT_EQ(where.args.size(), 4u);
  EXPECT_EQ(std::get<std::string>(where.args[0].value()), "%5\\%%");
  EXPECT_EQ(std::get<std::string>(where.args[1].value()), "%a\\_\\\\%");
  EXPECT_EQ(std::get<std::string>(where.args[2].value()), "t1");
  // An empty filter adds no WHERE at all, so the clause can be appended as it is.
  EXPECT_EQ(customerFindWhere({}).clause, "");
}

TEST_F(CustomerFindTest, SortAndPagesFollowTheCommentTime) {
  // Leads 1 to 24 have rising comment times, and lead 0 has none.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(*repo_->InsertLead(ctx_, Lead(fmt::format("l{:02}", i), "t1", fmt::format("u{}", i),
                                               fmt::format("m{}", i), i == 0 ? -1 : i)));
  }
  auto page = [&](std::string sort, int64_t limit, int64_t offset) {
    return LeadIDs({.TaskID = "t1", .CommentSort = sort, .Limit = limit, .Offset = offset});
  };
  // The missing time is stored as an empty text, which sorts before any real one.
  EXPECT_EQ(page(" asc ", 3, 0), (std::vector<std::string>{"l00", "l01", "l02"}));  // no time first
  // Only lower-case "asc" sorts upwards; "ASC" counts as any other value and gives descending
  // order.
  EXPECT_EQ(page("ASC", 2, 0), (std::vector<std::string>{"l24", "l23"}));
  EXPECT_EQ(page("", 2, 0), (std::vector<std::string>{"l24", "l23"}));
  // The first ten, l24 to l15, are skipped.
  EXPECT_EQ(page("desc", 10, 10), (std::vector<std::string>{"l14", "l13", "l12", "l11", "l10", "l09", "l08", "l07",
                                                           "l06", "l05"}));
  // A limit of 0 turns paging off, offset included.
  EXPECT_EQ(page("desc", 0, 20).size(), 25u);
  // After skipping 23 of 25, only two remain for a page of five.
  EXPECT_EQ(page("desc", 5, 23), (std::vector<std::string>{"l01", "l00"}));
  // The count ignores sort, limit and offset and gives the total behind the pages.
  auto count = repo_->CountLeads(ctx_, {.TaskID = "t1", .CommentSort = "asc", .Limit = 3, .Offset = 7});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 25);
  auto none = repo_->ListLeads(ctx_, {.TaskID = "t1", .CommentSort = "asc", .Limit = 3});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)[0].CommentAt.IsZero());
  EXPECT_EQ(raw_.Text("SELECT comment_at FROM customer_find_leads WHERE id = 'l00'"), "");
  EXPECT_EQ((*none)[1].CommentAt, At(1));
  EXPECT_EQ((*none)[1].FoundAt, At(1000));
}

TEST_F(CustomerFindTest, ALeadListStaysOnTheTaskIndex) {
  // The plan of a task's page reads the index, never the whole table.
  for (const char* sort : {"ASC", "DESC"}) {
    // Both directions are checked because one index has to serve them, read forwards or backwards.
    auto rows = raw_.Conn().Query(
        ctx_, fmt::format("EXPLAIN QUERY PLAN SELECT id FROM customer_find_leads WHERE task_id = 't1' "
                          "ORDER BY comment_at {0}, id {0} LIMIT 50",
                          sort));
    ASSERT_TRUE(rows);
    std::string all;
    while (*rows->Next()) all += rows->row().Text(3) + ";";
    // Column 3 of the plan is its description. With the added semicolon the search hits only a
    // bare table scan, not a line that goes on to name an index.
    EXPECT_EQ(all.find("SCAN customer_find_leads;"), std::string::npos) << all;
    // A temporary B-tree would mean that SQLite sorts the rows itself instead of taking their
    // order from the index.
    EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace app::store
