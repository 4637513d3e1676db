// The datasource catalogue's storage: the seeded categories, both tables'
// reads and writes, and their not-found values.
#include "app/store/datasource.h"

#include <gtest/gtest.h>

#include "app/store/errors.h"
#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Drives both repositories of one store. Writes go through the repositories, while raw_ runs plain
// SQL beside them to look at stored values or to plant ones that the repositories would not write.
class DatasourceStoreTest : public AppStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the next lines need store_.
    AppStoreTest::SetUp();
    cats_ = store_->Categories();
    sources_ = store_->Datasources();
  }

  // Name, NameZH, the address and the server link all derive from the code, so "alpha" is linked
  // to "srv-alpha". CategoryName stays empty because it is never written, and both flags are true
  // so that a lost flag would show against the default false.
  static Datasource Source(const std::string& id, const std::string& code, const std::string& category,
                           int64_t order) {
    Datasource d;
    d.ID = id;
    d.Code = code;
    d.Name = "Name " + code;
    d.NameZH = "名" + code;
    d.Description = "desc";
    d.CategoryID = category;
    d.MCPURL = "https://example.test/" + code + "/mcp";
    d.MCPServerID = "srv-" + code;
    d.Featured = true;
    d.SortOrder = order;
    d.Enabled = true;
    d.CreatedAt = At(1);
    d.UpdatedAt = At(1);
    return d;
  }

  std::shared_ptr<CategoryRepository> cats_;
  std::shared_ptr<DatasourceRepository> sources_;
};

TEST_F(DatasourceStoreTest, AFreshDatabaseHoldsTheSixSeeds) {
  auto list = cats_->List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> got;
  for (const auto& c : *list) got.push_back(c.ID + ":" + c.Name + ":" + std::to_string(c.SortOrder));
  EXPECT_EQ(got, (std::vector<std::string>{"short_video:短视频:1", "video:视频:2", "social:社交:3", "community:社区:4",
                                           "news:资讯:5", "hub:聚合:6"}));
  // Joining both times and counting distinct results gives 1 when the seeds share the same pair of
  // times.
  EXPECT_EQ(raw_.Count("SELECT COUNT(DISTINCT created_at || updated_at) FROM datasource_categories"), 1);
  EXPECT_EQ(*cats_->NextSortOrder(ctx_), 7);
  EXPECT_EQ(*sources_->NextSortOrder(ctx_), 1);
  EXPECT_TRUE(sources_->List(ctx_)->empty());
}

TEST_F(DatasourceStoreTest, CategoriesAreExactByNameAndReportMissingRows) {
  // The first two names differ in letter case and are both accepted; the third repeats "Tech"
  // exactly and must fail.
  ASSERT_TRUE(cats_->Create(ctx_, DatasourceCategory{"c1", "Tech", 7, At(1), At(1)}));
  ASSERT_TRUE(cats_->Create(ctx_, DatasourceCategory{"c2", "tech", 8, At(1), At(1)}));
  auto dup = cats_->Create(ctx_, DatasourceCategory{"c3", "Tech", 9, At(1), At(1)});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create datasource category: "));
  EXPECT_EQ(cats_->GetByName(ctx_, "tech")->ID, "c2");
  EXPECT_EQ(cats_->GetByName(ctx_, "TECH").error(), ErrDatasourceCategoryNotFound);
  // At(9) is passed for both times, but the read below must find it in UpdatedAt alone.
  ASSERT_TRUE(cats_->Update(ctx_, DatasourceCategory{"c1", "Science", 3, At(9), At(9)}));
  auto c1 = cats_->Get(ctx_, "c1");
  EXPECT_EQ(c1->Name, "Science");
  EXPECT_EQ(c1->CreatedAt, At(1));
  EXPECT_EQ(c1->UpdatedAt, At(9));
  EXPECT_EQ(cats_->Update(ctx_, DatasourceCategory{"zz", "x", 1, At(1), At(1)}).error(),
            ErrDatasourceCategoryNotFound);
  EXPECT_EQ(cats_->Get(ctx_, "zz").error(), ErrDatasourceCategoryNotFound);
  ASSERT_TRUE(cats_->Delete(ctx_, "c1"));
  EXPECT_EQ(cats_->Delete(ctx_, "c1").error(), ErrDatasourceCategoryNotFound);
}

TEST_F(DatasourceStoreTest, DatasourcesReadTheirCategoryNameAndKeepTheirLink) {
  ASSERT_TRUE(sources_->Create(ctx_, Source("d1", "alpha", "news", 2)));
  // No category "gone" exists. The row must still be listed, with an empty category name, so a
  // join that drops unmatched rows would break the list.
  ASSERT_TRUE(sources_->Create(ctx_, Source("d2", "beta", "gone", 1)));
  auto dup = sources_->Create(ctx_, Source("d3", "alpha", "news", 3));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create datasource: "));
  auto list = sources_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // d2 was created second but has sort order 1, so it comes before d1 with 2.
  EXPECT_EQ((*list)[0].ID, "d2");
  EXPECT_EQ((*list)[0].CategoryName, "");
  EXPECT_EQ((*list)[1].CategoryName, "资讯");
  // The stored orders are 2 and 1. The refused d3 carried 3, and had it been kept the answer would
  // be 4.
  EXPECT_EQ(*sources_->NextSortOrder(ctx_), 3);

  Datasource changed = Source("d1", "alpha2", "video", 5);
  // The link and the creation time are set to values that Update must not write; UpdatedAt is the
  // one time it takes over.
  changed.MCPServerID = "ignored";
  changed.CreatedAt = At(50);
  changed.UpdatedAt = At(60);
  ASSERT_TRUE(sources_->Update(ctx_, changed));
  auto d1 = sources_->GetByCode(ctx_, "alpha2");
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->MCPServerID, "srv-alpha");
  EXPECT_EQ(d1->CreatedAt, At(1));
  EXPECT_EQ(d1->UpdatedAt, At(60));
  EXPECT_EQ(sources_->Update(ctx_, Source("none", "x", "news", 1)).error(), ErrDatasourceNotFound);
  // Updating an unknown id must not insert a row.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM datasources"), 2);

  EXPECT_EQ(*sources_->CountByMCPServerID(ctx_, "srv-alpha"), 1);
  EXPECT_EQ(sources_->CountByMCPServerID(ctx_, "").error().message(), "mcp_server_id is required");
  ASSERT_TRUE(sources_->SetMCPServerID(ctx_, "d1", ""));
  d1 = sources_->Get(ctx_, "d1");
  EXPECT_EQ(d1->MCPServerID, "");
  // No time was passed in, so the stamp comes from the repository's own clock, which is later than
  // At(60).
  EXPECT_GT(d1->UpdatedAt, At(60));
  EXPECT_EQ(sources_->SetMCPServerID(ctx_, "", "x").error().message(), "datasource id is required");
  EXPECT_EQ(sources_->SetMCPServerID(ctx_, "none", "x").error(), ErrDatasourceNotFound);
  // The earlier update moved d1 from "news" to "video".
  EXPECT_EQ(*sources_->CountByCategory(ctx_, "video"), 1);
  ASSERT_TRUE(sources_->Delete(ctx_, "d1"));
  EXPECT_EQ(sources_->Delete(ctx_, "d1").error(), ErrDatasourceNotFound);
  EXPECT_EQ(sources_->Get(ctx_, "d1").error(), ErrDatasourceNotFound);
}

TEST_F(DatasourceStoreTest, StoredFlagsReadAsNonZeroAndTimesMustParse) {
  ASSERT_TRUE(sources_->Create(ctx_, Source("d1", "alpha", "news", 1)));
  // || joins text in SQLite, so two flags stored as 1 read as "11".
  EXPECT_EQ(raw_.Text("SELECT featured || enabled FROM datasources"), "11");
  // A flag of 2 must still read as true, so comparing the column with 1 would fail here.
  raw_.Exec("UPDATE datasources SET featured = 2, enabled = 0");
  auto d = sources_->Get(ctx_, "d1");
  EXPECT_TRUE(d->Featured);
  EXPECT_FALSE(d->Enabled);
  // One unreadable time fails the whole list instead of skipping the row, and the error names the
  // column and quotes the value.
  raw_.Exec("UPDATE datasources SET updated_at = 'soon'");
  auto bad = sources_->List(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse datasource updated_at \"soon\": ")) << bad.error().message();
}

}  // namespace
}  // namespace app::store
