// Experiences, previews, scheduled tasks and the workspace trash.
#include <regex>

#include "harness/persist/experiences.h"
#include "harness/persist/previews.h"
#include "harness/persist/scheduled_tasks.h"
#include "harness/persist/testutil_test.h"
#include "harness/persist/workspace_trash.h"

namespace harness::persist {
namespace {

using testing::At;
using testing::StoreTest;

// Exercises four repositories through the fixture's engine_, using raw_ to look at stored text or
// to plant timestamps and broken values that the repositories would not write on demand. Each test
// first checks the validation messages, then stores rows and checks what comes back. The order of
// steps matters, since later expectations build on rows left by earlier ones.
TEST_F(StoreTest, ExperienceSearchPagesAndMatchesLiterally) {
  auto ex = engine_->Experiences();
  EXPECT_EQ(ex->Create(ctx_, Experience{"e", "", "c", true, At(1), At(1)}).error().message(),
            "experience title is required");
  EXPECT_EQ(ex->Update(ctx_, Experience{"e", "t", "c", true, {}, At(1)}).error().message(),
            "experience created_at is required");
  // Shows that the two refused calls stored nothing.
  EXPECT_TRUE(ex->List(ctx_)->empty());
  // The update times rise from e1 to e5, so newest first means e5 down to e1. Just e3 is disabled,
  // which the enabled-only queries rely on.
  std::vector<Experience> all = {
      {"e1", "Use tabs", "Indent with tabs", true, At(1), At(10)},
      {"e2", "Discount", "Say 50% off, not half", true, At(1), At(20)},
      {"e3", "snake_case", "Prefer snake_case names", false, At(1), At(30)},
      {"e4", "Paths", "Windows paths use C:\\ style", true, At(1), At(40)},
      {"e5", "中文", "回答用中文", true, At(1), At(50)},
  };
  for (const auto& e : all) ASSERT_TRUE(ex->Create(ctx_, e));

  // Values one step outside the accepted ranges: limit runs from 1 to 100 and offset starts at 0.
  for (auto [limit, offset, error] : std::vector<std::tuple<int, int, std::string>>{
           {0, 0, "limit must be > 0"}, {101, 0, "limit must be <= 100"}, {100, -1, "offset must be >= 0"}}) {
    EXPECT_EQ(ex->Query(ctx_, {"", false, limit, offset}).error().message(), error);
  }
  // Returns the ids of the page together with the total, which counts the matches before limit and
  // offset apply.
  auto ids = [&](const ExperienceListQuery& q) {
    auto r = ex->Query(ctx_, q);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    for (const auto& e : r->items) out.push_back(e.id);
    return std::make_pair(out, r->total);
  };
  EXPECT_EQ(ids({"", false, 2, 0}), std::make_pair(std::vector<std::string>{"e5", "e4"}, int64_t{5}));
  // Offset 4 of five rows leaves just e1, while the total stays 5. Offset 5, next, is past the end
  // and gives an empty page, not an error.
  EXPECT_EQ(ids({"", false, 2, 4}), std::make_pair(std::vector<std::string>{"e1"}, int64_t{5}));
  EXPECT_EQ(ids({"", false, 100, 5}).first.size(), 0u);
  EXPECT_EQ(ids({"", true, 100, 0}).second, 4);
  EXPECT_EQ(ids({"50%", false, 100, 0}).first, std::vector<std::string>{"e2"});
  // "%" and "_" are LIKE wildcards; unescaped, either would match all five rows. Taken literally,
  // "%" is found in e2's content and "_" in e3, which the enabled-only query then drops.
  EXPECT_EQ(ids({"%", false, 100, 0}).first, std::vector<std::string>{"e2"});
  EXPECT_EQ(ids({"_", false, 100, 0}).first, std::vector<std::string>{"e3"});
  EXPECT_EQ(ids({"_", true, 100, 0}).first.size(), 0u);
  // The C++ literal is C: and a single backslash, which must also match literally.
  EXPECT_EQ(ids({"C:\\", false, 100, 0}).first, std::vector<std::string>{"e4"});
  // The query is trimmed and matched without regard to case, so it finds "Use tabs".
  EXPECT_EQ(ids({"  TABS ", false, 100, 0}).first, std::vector<std::string>{"e1"});
  EXPECT_EQ(ids({"中文", false, 100, 0}).first, std::vector<std::string>{"e5"});

  // Moves e1 from oldest to newest with At(60), so the list must now start with it.
  Experience changed = all[0];
  changed.title = "Tabs always";
  changed.updated_at = At(60);
  ASSERT_TRUE(ex->Update(ctx_, changed));
  EXPECT_EQ(ex->List(ctx_)->front().id, "e1");
  EXPECT_TRUE(ex->Update(ctx_, Experience{"zz", "t", "c", true, At(1), At(1)}).error() == ErrExperienceNotFound);
  EXPECT_TRUE(ex->Delete(ctx_, "zz").error() == ErrExperienceNotFound);
  EXPECT_TRUE(ex->Get(ctx_, "zz").error() == ErrExperienceNotFound);
}

// A preview is identified by instance and path together: saving the same pair again changes the
// row, while another instance with the same path gets its own.
TEST_F(StoreTest, PreviewUpsertKeepsIdAndCreationTime) {
  auto p = engine_->Previews();
  EXPECT_EQ(p->Upsert(ctx_, " ", "a.html", "t").error().message(), "preview instance_id is required");
  EXPECT_EQ(p->Upsert(ctx_, "i", "", "t").error().message(), "preview path is required");
  EXPECT_EQ(p->Upsert(ctx_, "i", "a.html", "   ").error().message(), "preview title is required");
  EXPECT_TRUE(p->List(ctx_)->empty());
  // The padding must be trimmed before storing, or the later upsert of "i1" and "index.html" would
  // add a row instead of updating this one.
  ASSERT_TRUE(p->Upsert(ctx_, " i1 ", " index.html ", " First "));
  auto first = p->List(ctx_);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(std::regex_match((*first)[0].id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ((*first)[0].instance_id, "i1");
  EXPECT_EQ((*first)[0].title, "First");
  ASSERT_TRUE(p->Upsert(ctx_, "i1", "index.html", "Second"));
  ASSERT_TRUE(p->Upsert(ctx_, "i2", "index.html", "Other"));
  auto list = p->List(ctx_);
  ASSERT_EQ(list->size(), 2u);
  // Found by instance, because two upserts may carry the same time and the list order is then not
  // known in advance.
  const PreviewItem& again = (*list)[0].instance_id == "i1" ? (*list)[0] : (*list)[1];
  EXPECT_EQ(again.id, (*first)[0].id);
  EXPECT_EQ(again.title, "Second");
  EXPECT_EQ(again.created_at, (*first)[0].created_at);
  // Not a strict comparison, as both saves can fall on the same clock reading. first still holds
  // the values from before the second save.
  EXPECT_GE(again.updated_at, (*first)[0].updated_at);

  // Rows saved at the same instant come in descending id order.
  raw_.Exec("UPDATE preview_items SET updated_at = '2025-01-01T00:00:00Z'");
  list = p->List(ctx_);
  EXPECT_GT((*list)[0].id, (*list)[1].id);
}

// Builds a task that passes validation, with both run times left unset.
ScheduledTask Task(std::string id, int64_t updated) {
  ScheduledTask t;
  t.id = std::move(id);
  t.title = "Daily digest";
  t.goal = "Summarise the news";
  t.enabled = true;
  t.schedule_kind = "daily";
  t.schedule_expr = "09:00";
  t.timezone = "Asia/Shanghai";
  t.last_status = "idle";
  t.created_at = At(1);
  t.updated_at = At(updated);
  return t;
}

TEST_F(StoreTest, ScheduledTasksStoreOptionalTimesAsEmptyText) {
  auto tasks = engine_->ScheduledTasks();
  ScheduledTask bad = Task("t", 1);
  // Both fields are blank but the timezone is reported; the last_status message appears once the
  // timezone is filled, which pins the order of the checks.
  bad.timezone = "";
  bad.last_status = "";
  EXPECT_EQ(tasks->Create(ctx_, bad).error().message(), "scheduled task timezone is required");
  bad.timezone = "UTC";
  EXPECT_EQ(tasks->Create(ctx_, bad).error().message(), "scheduled task last_status is required");

  ASSERT_TRUE(tasks->Create(ctx_, Task("t1", 10)));
  // A lone "|" proves that both columns hold empty text: had either been NULL, SQL would make the
  // whole concatenation NULL.
  EXPECT_EQ(raw_.Text("SELECT last_run_at || '|' || next_run_at FROM scheduled_tasks"), "|");
  auto got = tasks->Get(ctx_, "t1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->last_run_at.IsZero());
  EXPECT_TRUE(got->next_run_at.IsZero());

  ScheduledTask ran = Task("t1", 20);
  // A different creation time that Update must ignore; the read below still expects At(1).
  ran.created_at = At(999);
  ran.last_run_at = At(15, 250'000'000);
  ran.next_run_at = At(86415);
  ran.last_status = "completed";
  ran.last_instance_id = "inst";
  ASSERT_TRUE(tasks->Update(ctx_, ran));
  got = tasks->Get(ctx_, "t1");
  EXPECT_EQ(got->created_at, At(1));
  EXPECT_EQ(got->last_run_at, At(15, 250'000'000));
  EXPECT_EQ(got->next_run_at, At(86415));
  EXPECT_EQ(got->last_instance_id, "inst");

  // Same second: the text with a fraction sorts before the one without.
  ASSERT_TRUE(tasks->Create(ctx_, Task("whole", 30)));
  ASSERT_TRUE(tasks->Create(ctx_, Task("frac", 30)));
  raw_.Exec("UPDATE scheduled_tasks SET updated_at = '2025-01-01T00:00:05Z' WHERE id = 'whole'");
  raw_.Exec("UPDATE scheduled_tasks SET updated_at = '2025-01-01T00:00:05.5Z' WHERE id = 'frac'");
  auto list = tasks->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The list sorts by text, descending: after "05" comes "Z" in one and "." in the other, and "Z"
  // is the greater character, so the whole second leads although 05.5 is the later instant.
  EXPECT_EQ((*list)[0].id, "whole");
  EXPECT_EQ((*list)[1].id, "frac");

  EXPECT_TRUE(tasks->Update(ctx_, Task("zz", 1)).error() == ErrScheduledTaskNotFound);
  EXPECT_TRUE(tasks->Delete(ctx_, "zz").error() == ErrScheduledTaskNotFound);
  raw_.Exec("UPDATE scheduled_tasks SET created_at = 'soon' WHERE id = 't1'");
  auto broken = tasks->Get(ctx_, "t1");
  ASSERT_FALSE(broken);
  // rfind from position 0 tests for a prefix, so the parser's own wording after it is left open.
  EXPECT_EQ(broken.error().message().rfind("get scheduled task t1: parse scheduled task created_at \"soon\": ", 0), 0u)
      << broken.error().message();
  // One unreadable row fails the whole listing here.
  EXPECT_FALSE(tasks->List(ctx_));
}

TEST_F(StoreTest, TrashLookupFindsTheNewestByEitherPath) {
  auto trash = engine_->WorkspaceTrash();
  EXPECT_EQ(trash->Insert(ctx_, "i", "  ", "a", "b").error().message(), "trash workspace is required");
  EXPECT_EQ(trash->Insert(ctx_, "i", "/w", "a", "").error().message(), "trash trash_path is required");
  EXPECT_EQ(trash->Lookup(ctx_, "/w", " ").error().message(), "trash path is required");
  EXPECT_EQ(trash->Remove(ctx_, " ").error().message(), "trash id is required");

  ASSERT_TRUE(trash->Insert(ctx_, " i1 ", " /w ", " docs/a.txt ", ".agent/trash/1/docs/a.txt"));
  ASSERT_TRUE(trash->Insert(ctx_, "i1", "/w", "docs/a.txt", ".agent/trash/2/docs/a.txt"));
  // The LIKE patterns pick the entries by the number in their trash path, giving the first one the
  // later instant.
  raw_.Exec("UPDATE workspace_trash SET deleted_at = '2025-01-01T00:00:05.5Z' WHERE trash_path LIKE '%/1/%'");
  raw_.Exec("UPDATE workspace_trash SET deleted_at = '2025-01-01T00:00:05Z' WHERE trash_path LIKE '%/2/%'");
  // Both arguments are normalised: the workspace is trimmed and the backslash becomes a slash, so
  // this matches "docs/a.txt". The result must follow the instant, although "05Z" is the greater
  // text.
  auto hit = trash->Lookup(ctx_, " /w ", "docs\\a.txt");
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(hit->trash_path, ".agent/trash/1/docs/a.txt");  // 05.5 is the later instant
  EXPECT_TRUE(std::regex_match(hit->id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(hit->instance_id, "i1");

  // Equal times: the greater id wins; a trash path finds its entry too.
  raw_.Exec("UPDATE workspace_trash SET deleted_at = '2025-01-01T00:00:05Z'");
  // The ids are generated, so the expected winner of the tie has to be read from the table.
  std::string greater = raw_.Text("SELECT max(id) FROM workspace_trash");
  EXPECT_EQ(trash->Lookup(ctx_, "/w", "docs/a.txt")->id, greater);
  EXPECT_EQ(trash->Lookup(ctx_, "/w", ".agent/trash/2/docs/a.txt")->trash_path, ".agent/trash/2/docs/a.txt");
  // The workspace must match exactly after trimming: neither a change of case nor a trailing slash
  // finds the entry.
  for (std::string ws : {"/W", "/w/"}) {
    auto miss = trash->Lookup(ctx_, ws, "docs/a.txt");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().message(), "trash entry not found for docs/a.txt");
  }

  // The second removal of the same id finds no row and must say so, naming the id.
  ASSERT_TRUE(trash->Remove(ctx_, hit->id));
  EXPECT_EQ(trash->Remove(ctx_, hit->id).error().message(), "trash entry not found: " + hit->id);
}

}  // namespace
}  // namespace harness::persist
