// Category rules: titles, mark colours, parents and cycles, deletion, and
// filing and colouring single instances.
#include "harness/history/testutil_test.h"

#include "harness/persist/history.h"

namespace harness::history {
namespace {

using testing::HistoryTest;

// Fixture that builds category trees through the service and checks the stored parents with direct
// queries.
class CategoryTest : public HistoryTest {
 protected:
  // Makes a category without a colour. A failed create is recorded and gives an empty id, which a
  // later Create would take as the top level.
  std::string Create(std::string parent, std::string title) {
    auto c = svc_->CreateCategory(ctx_, parent, title, "");
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->id : "";
  }
  std::string ParentOf(const std::string& id) {
    return raw_.Text("SELECT parent_id FROM session_categories WHERE id = ?", {id});
  }
};

// Joins n copies of s; with a single character, n is also the length in characters that the title
// limit counts.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit falls between the first two cases: 80 characters pass and 81 do not, although each
// character takes three bytes in UTF-8. The colour cases show that trimming is done but case is
// not folded.
TEST_F(CategoryTest, TitlesAndColoursAreCleanedOrRefused) {
  struct Case {
    std::string title, color, want_error, want_title, want_color;
  } cases[] = {
      {Repeat("文", 80), "", "", Repeat("文", 80), ""},
      {Repeat("文", 81), "", "category title must be at most 80 characters", "", ""},
      {"   ", "", "category title is required", "", ""},
      {" Work ", " blue ", "", "Work", "blue"},
      {"Work", "Blue", "unknown mark color Blue", "", ""},
      {"Work", "teal", "unknown mark color teal", "", ""},
  };
  for (const auto& c : cases) {
    auto got = svc_->CreateCategory(ctx_, "", c.title, c.color);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.want_error;
      EXPECT_EQ(got.error().message(), c.want_error);
      // A refused case has no category to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->title, c.want_title);
    EXPECT_EQ(got->color, c.want_color);
    EXPECT_EQ(got->id.size(), 32u);
    EXPECT_EQ(got->created_at, got->updated_at);
  }
  // Only the 80-character title and "Work" in blue were accepted, so the refused cases left no
  // rows.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM session_categories"), 2);
}

TEST_F(CategoryTest, CreateUnderAnUnknownParentStoresNothing) {
  // The message names the trimmed id, which shows that the parent is trimmed before the lookup.
  auto got = svc_->CreateCategory(ctx_, " ghost ", "Work", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "session category ghost not found");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM session_categories"), 0);
}

TEST_F(CategoryTest, RenameAndRecolourUpdateTheCategory) {
  std::string id = Create("", "Old");
  auto renamed = svc_->RenameCategory(ctx_, id, " New ");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->title, "New");
  EXPECT_TRUE(svc_->RenameCategory(ctx_, id, "New"));  // the same title again
  auto coloured = svc_->SetCategoryColor(ctx_, id, "rose");
  ASSERT_TRUE(coloured) << coloured.error().message();
  EXPECT_EQ(coloured->color, "rose");
  // Not strictly greater, because both times may come from the same clock tick.
  EXPECT_GE(coloured->updated_at, coloured->created_at);

  // The calls run in order while the array is being filled; the loop below only compares their
  // results.
  struct Case {
    kit::Result<persist::SessionCategory> got;
    std::string want;
  } cases[] = {
      {svc_->RenameCategory(ctx_, "", "x"), "category id is required"},
      {svc_->RenameCategory(ctx_, "ghost", "x"), "session category ghost not found"},
      {svc_->RenameCategory(ctx_, id, " "), "category title is required"},
      {svc_->SetCategoryColor(ctx_, "", "red"), "category id is required"},
      {svc_->SetCategoryColor(ctx_, id, "RED"), "unknown mark color RED"},
      {svc_->SetCategoryColor(ctx_, "ghost", "red"), "session category ghost not found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

// Two trees are used: root holds child, which holds grandchild, and sibling holds nephew. A
// category may go into the other tree or to the top level, but not into itself or its own
// descendants.
TEST_F(CategoryTest, MovesNeverMakeACycle) {
  std::string root = Create("", "root");
  std::string child = Create(root, "child");
  std::string grandchild = Create(child, "grandchild");
  std::string sibling = Create("", "sibling");
  std::string nephew = Create(sibling, "nephew");

  struct Case {
    std::string id, parent, want;
  } refusals[] = {
      {"", root, "category id is required"},
      {root, root, "category cannot be its own parent"},
      {"ghost", root, "session category ghost not found"},
      {root, "ghost", "session category ghost not found"},
      {root, grandchild, "category cannot move into its child"},
      {root, child, "category cannot move into its child"},
  };
  for (const auto& c : refusals) {
    auto got = svc_->MoveCategory(ctx_, c.id, c.parent);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The refused moves left root at the top level.
  EXPECT_EQ(ParentOf(root), "");

  // The walk up from nephew meets sibling and then the top level, never root, so the move is
  // allowed. The padding shows that the parent id is trimmed.
  auto moved = svc_->MoveCategory(ctx_, root, " " + nephew + " ");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->parent_id, nephew);
  // An empty parent lifts child out of root to the top level.
  auto top = svc_->MoveCategory(ctx_, child, "");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(ParentOf(child), "");
}

// Guards the visited set in MoveCategory: without it, the walk up from a parent inside a stored
// cycle would not end.
TEST_F(CategoryTest, MoveEndsOnACycleInStoredData) {
  std::string a = Create("", "a");
  std::string b = Create("", "b");
  std::string c = Create("", "c");
  // Written directly to the table, since the service refuses such moves: a gets parent b, and b
  // gets parent a.
  raw_.Exec("UPDATE session_categories SET parent_id = ? WHERE id = ?", {b, a});
  raw_.Exec("UPDATE session_categories SET parent_id = ? WHERE id = ?", {a, b});
  // The walk goes a, b and then a again, which is already visited, so it stops without having met
  // c and the move is made.
  auto got = svc_->MoveCategory(ctx_, c, a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ParentOf(c), a);
  // Now c lies under a, so the walk from c meets a at its second step and the move is refused.
  auto into = svc_->MoveCategory(ctx_, a, c);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().message(), "category cannot move into its child");
}

// Deleting the middle category of a chain of three moves its child and its instances one level up
// instead of deleting them.
TEST_F(CategoryTest, DeleteHandsChildrenAndInstancesToTheParent) {
  std::string parent = Create("", "P");
  std::string doomed = Create(parent, "doomed");
  std::string kid = Create(doomed, "kid");
  // Stored out of order on purpose, so that the sorted ids expected below cannot come from
  // insertion order.
  for (const char* id : {"s2", "s1", "s3"}) {
    ASSERT_TRUE(svc_->Sync(NewSession(id)));
    ASSERT_TRUE(svc_->SetCategory(id, doomed));
  }
  auto removal = svc_->DeleteCategory(ctx_, doomed);
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->parent_id, parent);
  EXPECT_EQ(removal->session_ids, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(ParentOf(kid), parent);
  // The three instances are now filed under the parent, not left without a category.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_sessions WHERE category_id = ?", {parent}), 3);

  auto empty = svc_->DeleteCategory(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "category id is required");
}

// Both ids and the colour are trimmed, and an empty category id takes the instance out of its
// category.
TEST_F(CategoryTest, InstancesAreFiledAndMarked) {
  std::string cat = Create("", "Work");
  ASSERT_TRUE(svc_->Sync(NewSession("s1")));
  ASSERT_TRUE(svc_->SetCategory(" s1 ", " " + cat + " "));
  EXPECT_EQ(raw_.Text("SELECT category_id FROM call_sessions"), cat);
  ASSERT_TRUE(svc_->SetCategory("s1", ""));
  EXPECT_EQ(raw_.Text("SELECT category_id FROM call_sessions"), "");

  ASSERT_TRUE(svc_->SetColor(" s1 ", " lemon "));
  EXPECT_EQ(raw_.Text("SELECT color FROM call_sessions"), "lemon");
  // Colouring an instance that is not stored succeeds, while filing one is refused in the cases
  // below.
  EXPECT_TRUE(svc_->SetColor("not-stored", "red"));

  // These calls also run while the array is filled, before the final check of the row.
  struct Case {
    kit::Status got;
    std::string want;
  } cases[] = {
      {svc_->SetCategory(" ", cat), "instance id is required"},
      {svc_->SetCategory("s1", "ghost"), "session category ghost not found"},
      {svc_->SetCategory("not-stored", cat), "session not-stored not found"},
      {svc_->SetColor("", "red"), "instance id is required"},
      {svc_->SetColor("s1", "Red"), "unknown mark color Red"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // The single row still has the cleared category and the lemon mark, so neither the refused calls
  // nor the colour for the unknown instance changed it.
  EXPECT_EQ(raw_.Text("SELECT category_id || '|' || color FROM call_sessions"), "|lemon");
}

TEST_F(CategoryTest, ListGivesNewestFirst) {
  std::string first = Create("", "first");
  // Moved far into the past, so that the order does not hang on two creation times that may be
  // equal.
  raw_.Exec("UPDATE session_categories SET created_at = '2020-01-01T00:00:00Z' WHERE id = ?", {first});
  std::string second = Create("", "second");
  auto all = svc_->ListCategories(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, second);
  EXPECT_EQ((*all)[1].id, first);
}

}  // namespace
}  // namespace harness::history
