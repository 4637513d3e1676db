// The Douyin download queue, its settings row and history, the copies of
// works and the hot-list cache on a real app.db.
#include "app/store/douyin_downloads.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Runs the download repository and the hot-list cache repository against a real database that the
// base fixture sets up. Each test writes through a repository and reads back through it. Where the
// stored form matters, a test goes round the repository with SQL on raw_, either to see what a
// column holds or to plant a value the repository itself would not write. The expected lists pin
// down sort directions and tie-breaks as well as contents, so a changed ORDER BY shows up here.
class DouyinDownloadsTest : public AppStoreTest {
 protected:
  // The base SetUp runs first because store_ comes from it, and both repositories are taken from
  // that one store.
  void SetUp() override {
    AppStoreTest::SetUp();
    repo_ = store_->DouyinDownloads();
    hot_ = store_->DouyinHotCache();
  }

  // Both times are At(0), so any other time a test reads back came from its own later write. Kind
  // and ImagesJSON hold the same values a reader supplies for blanks, so a test of those defaults
  // has to blank them first.
  static DouyinDownload Entry(const std::string& id, int64_t sort, const std::string& status = "pending") {
    DouyinDownload d;
    d.ID = id;
    d.AwemeID = "aw-" + id;
    d.Title = "作品 " + id;
    d.PlayURL = "https://cdn.example/" + id;
    d.Kind = "video";
    d.ImagesJSON = "[]";
    d.Status = status;
    d.SortOrder = sort;
    d.CreatedAt = At(0);
    d.UpdatedAt = At(0);
    return d;
  }

  // A failed query also returns an empty list, but the EXPECT has by then failed the test, so a
  // case that expects no ids cannot pass on an error.
  std::vector<std::string> PendingIDs(int64_t limit, const std::vector<std::string>& skip = {}) {
    auto list = repo_->NextPending(ctx_, limit, skip);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& d : *list) ids.push_back(d.ID);
    }
    return ids;
  }

  std::shared_ptr<DouyinDownloadRepository> repo_;
  std::shared_ptr<DouyinHotCacheRepository> hot_;
};

TEST_F(DouyinDownloadsTest, SortOrderIsOneThenTheLargestPlusOne) {
  // An empty table gives 1.
  EXPECT_EQ(*repo_->NextSortOrder(ctx_), 1);
  ASSERT_TRUE(repo_->Create(ctx_, Entry("a", 4, "done")));
  ASSERT_TRUE(repo_->Create(ctx_, Entry("b", 9, "canceled")));
  ASSERT_TRUE(repo_->Create(ctx_, Entry("c", 2)));
  // The largest order, 9, belongs to a canceled row, so finished and canceled rows count too and
  // the next is 10.
  EXPECT_EQ(*repo_->NextSortOrder(ctx_), 10);
  ASSERT_TRUE(repo_->Delete(ctx_, "b"));
  // With b gone the largest is the 4 of a, hence 5. The number is worked out from the rows
  // present, so a deleted row's number can be given out again.
  EXPECT_EQ(*repo_->NextSortOrder(ctx_), 5);
}

TEST_F(DouyinDownloadsTest, NextPendingTakesExactlyPendingInQueueOrderUpToTheLimit) {
  // The rows go in out of order, and e goes in before d with the same order 3, so d before e in
  // the results shows ties going by id and not by insertion. The x rows have order 0 and would
  // lead the list if the status were matched without regard to case or spaces, or if running rows
  // were taken.
  for (const auto& d : {Entry("e", 3), Entry("d", 3), Entry("a", 1), Entry("x1", 0, "Pending"),
                        Entry("x2", 0, " pending"), Entry("x3", 0, "running"), Entry("f", 7)}) {
    ASSERT_TRUE(repo_->Create(ctx_, d));
  }
  EXPECT_EQ(PendingIDs(10), (std::vector<std::string>{"a", "d", "e", "f"}));
  EXPECT_EQ(PendingIDs(2), (std::vector<std::string>{"a", "d"}));
  // Skipped ids give their places to the next ones.
  EXPECT_EQ(PendingIDs(2, {"a"}), (std::vector<std::string>{"d", "e"}));
  // The skip list may name rows that are not pending (x3) or do not exist (nope); they change
  // nothing.
  EXPECT_EQ(PendingIDs(10, {"d", "x3", "f", "nope"}), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(PendingIDs(2, {"a", "d", "e", "f"}), (std::vector<std::string>{}));
  // SQLite would read a negative limit as none at all.
  EXPECT_TRUE(PendingIDs(0).empty());
  EXPECT_TRUE(PendingIDs(-1).empty());
  auto all = repo_->List(ctx_);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& d : *all) ids.push_back(d.ID);
  // List ignores the status but uses the same order: the three rows at 0 by id, then 1, 3, 3 and
  // 7.
  EXPECT_EQ(ids, (std::vector<std::string>{"x1", "x2", "x3", "a", "d", "e", "f"}));
}

TEST_F(DouyinDownloadsTest, UpdateRewritesAllButTheCreationTime) {
  ASSERT_TRUE(repo_->Create(ctx_, Entry("a", 1)));
  DouyinDownload d = Entry("a", 8, "done");
  d.FilePath = "/data/下载/a.mp4";
  // A negative total must come back as it was written, not clamped to 0.
  d.BytesTotal = -1;
  d.BytesWritten = 1234;
  d.Kind = "images";
  d.ImagesJSON = R"(["https://i/1"])";
  // This differs from the stored At(0) on purpose: reading At(0) back below shows that Update
  // ignores the creation time it is handed.
  d.CreatedAt = At(500);
  d.UpdatedAt = At(60);
  ASSERT_TRUE(repo_->Update(ctx_, d));
  auto got = repo_->Get(ctx_, "a");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CreatedAt, At(0));
  EXPECT_EQ(got->UpdatedAt, At(60));
  EXPECT_EQ(got->Status, "done");
  EXPECT_EQ(got->BytesTotal, -1);
  EXPECT_EQ(got->BytesWritten, 1234);
  EXPECT_EQ(got->SortOrder, 8);
  EXPECT_EQ(got->FilePath, "/data/下载/a.mp4");
  EXPECT_EQ(got->ImagesJSON, R"(["https://i/1"])");
}

TEST_F(DouyinDownloadsTest, UnknownIDsAreNotFoundByIdentity) {
  // The errors are compared as values, not by their text, which is how a caller can tell a missing
  // row from a failing database.
  for (const auto& err : {repo_->Get(ctx_, "none").error(), repo_->Update(ctx_, Entry("none", 1)).error(),
                          repo_->Delete(ctx_, "none").error()}) {
    EXPECT_EQ(err, ErrDouyinDownloadNotFound);
  }
  EXPECT_EQ(repo_->GetHistory(ctx_, "none").error(), ErrDouyinDownloadHistoryNotFound);
  EXPECT_EQ(repo_->DeleteHistory(ctx_, "none").error(), ErrDouyinDownloadHistoryNotFound);
  EXPECT_EQ(repo_->GetCopy(ctx_, "none").error(), ErrDouyinCopyNotFound);
  EXPECT_EQ(hot_->Get(ctx_, "hot_search_board").error(), ErrDouyinHotCacheNotFound);
  auto dup = repo_->Create(ctx_, Entry("a", 1));
  ASSERT_TRUE(dup);
  // A taken id is an error here and does not overwrite the row, unlike CreateHistory, which drops
  // a duplicate and reports success.
  dup = repo_->Create(ctx_, Entry("a", 2));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create douyin download: ")) << dup.error().message();
}

TEST_F(DouyinDownloadsTest, StoredRowsReadBackWithTheirDefaultsOrFailOnBadTimes) {
  DouyinDownload bare = Entry("bare", 1);
  bare.Kind = "";
  bare.ImagesJSON = "";
  ASSERT_TRUE(repo_->Create(ctx_, bare));
  // Both columns are stored blank, so the "video" and "[]" read below are filled in by the reader.
  EXPECT_EQ(raw_.Text("SELECT kind || '|' || images_json FROM douyin_downloads"), "|");
  auto got = repo_->Get(ctx_, "bare");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kind, "video");
  EXPECT_EQ(got->ImagesJSON, "[]");

  DouyinDownload unset = Entry("unset", 2);
  // A zero time is stored as blank text, as the quoted "" in the error shows. Create accepts it
  // and the failure comes only on reading.
  unset.CreatedAt = kit::Time{};
  ASSERT_TRUE(repo_->Create(ctx_, unset));
  auto bad = repo_->Get(ctx_, "unset");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(parse douyin download created_at "": )")) << bad.error().message();
  // One unreadable row fails the whole list, although the row "bare" beside it is good.
  EXPECT_FALSE(repo_->List(ctx_));
  EXPECT_FALSE(repo_->NextPending(ctx_, 5, {}));
}

TEST_F(DouyinDownloadsTest, SettingsAreSavedAndAMissingRowFailsBothWays) {
  // Nothing is inserted beforehand: a new database already has the settings row, and saving only
  // updates it. That is why saving fails once the row is deleted below.
  ASSERT_TRUE(repo_->SaveSettings(ctx_, DouyinDownloadSettings{4, "/home/me/抖音", At(30)}));
  auto s = repo_->Settings(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Concurrency, 4);
  EXPECT_EQ(s->Dir, "/home/me/抖音");
  EXPECT_EQ(s->UpdatedAt, At(30));

  raw_.Exec("DELETE FROM douyin_download_settings");
  auto get = repo_->Settings(ctx_);
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().message().starts_with("get douyin download settings: ")) << get.error().message();
  auto save = repo_->SaveSettings(ctx_, DouyinDownloadSettings{3, "", At(31)});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "save douyin download settings: settings row missing");

  raw_.Exec("INSERT INTO douyin_download_settings (id, concurrency, updated_at) VALUES (1, 2, 'soon')");
  auto parse = repo_->Settings(ctx_);
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().message().starts_with(R"(parse douyin download settings updated_at "soon": )"));
  // The id is 2, so the refusal is not a clash with the row of id 1 just inserted; the table
  // itself admits no second row.
  auto other = raw_.Conn().Exec(ctx_, "INSERT INTO douyin_download_settings (id, concurrency, updated_at) "
                                      "VALUES (2, 2, 'x')");
  EXPECT_FALSE(other);  // one row only
}

TEST_F(DouyinDownloadsTest, HistoryKeepsOneRowPerDownloadAndListsLatestFirst) {
  auto h = [](const std::string& id, const std::string& download, int at) {
    return DouyinDownloadHistory{id, download, "aw", "title " + id, "", "/f/" + id, At(at)};
  };
  ASSERT_TRUE(repo_->CreateHistory(ctx_, h("h1", "d1", 5)));
  // Dropping still counts as success, so the result does not tell a caller whether a row was
  // added.
  ASSERT_TRUE(repo_->CreateHistory(ctx_, h("h2", "d1", 9)));  // same download: dropped
  ASSERT_TRUE(repo_->CreateHistory(ctx_, h("h1", "d9", 9)));  // same id: dropped
  ASSERT_TRUE(repo_->CreateHistory(ctx_, h("h3", "", 7)));
  ASSERT_TRUE(repo_->CreateHistory(ctx_, h("h4", "", 8)));  // a second empty download id: dropped
  ASSERT_TRUE(repo_->CreateHistory(ctx_, h("h5", "d5", 7)));
  // The first row wins whole: h1 keeps its own download id and title.
  EXPECT_EQ(raw_.Column("SELECT id || '|' || download_id || '|' || title FROM douyin_download_history ORDER BY id"),
            (std::vector<std::string>{"h1|d1|title h1", "h3||title h3", "h5|d5|title h5"}));
  auto recent = [&](int64_t limit) {
    std::vector<std::string> ids;
    auto list = repo_->ListHistoryRecent(ctx_, limit);
    EXPECT_TRUE(list);
    for (const auto& x : *list) ids.push_back(x.ID);
    return ids;
  };
  // h3 and h5 share time 7, and the higher id comes first.
  EXPECT_EQ(recent(100), (std::vector<std::string>{"h5", "h3", "h1"}));
  EXPECT_EQ(recent(1), (std::vector<std::string>{"h5"}));
  EXPECT_TRUE(recent(0).empty());
  EXPECT_TRUE(recent(-5).empty());
  auto got = repo_->GetHistory(ctx_, "h1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DownloadedAt, At(5));

  // The queue and the history live apart.
  ASSERT_TRUE(repo_->Create(ctx_, Entry("d1", 1, "done")));
  ASSERT_TRUE(repo_->DeleteHistory(ctx_, "h1"));
  EXPECT_TRUE(repo_->Get(ctx_, "d1"));
  // d1 can be recorded again because h1 is gone; only rows still present block a download id.
  ASSERT_TRUE(repo_->CreateHistory(ctx_, h("h6", "d1", 10)));
  ASSERT_TRUE(repo_->Delete(ctx_, "d1"));
  EXPECT_TRUE(repo_->GetHistory(ctx_, "h6"));
}

TEST_F(DouyinDownloadsTest, UpsertCopyKeepsTheFirstCreationTime) {
  ASSERT_TRUE(repo_->UpsertCopy(ctx_, DouyinCopy{"aw1", "first", "/c/aw1.txt", "", At(0), At(0)}));
  ASSERT_TRUE(repo_->UpsertCopy(ctx_, DouyinCopy{"aw2", "two", "/c/aw2.txt", "text 2", At(5), At(5)}));
  ASSERT_TRUE(repo_->UpsertCopy(ctx_, DouyinCopy{"aw0", "zero", "/c/aw0.txt", "text 0", At(5), At(5)}));
  auto c = repo_->GetCopy(ctx_, "aw1");
  ASSERT_TRUE(c);
  // An empty text is a valid copy and is not taken for a missing one.
  EXPECT_EQ(c->Text, "");
  auto order = [&] {
    std::vector<std::string> ids;
    auto list = repo_->ListCopies(ctx_);
    EXPECT_TRUE(list);
    for (const auto& x : *list) ids.push_back(x.AwemeID);
    return ids;
  };
  // aw0 and aw2 share time 5 and go by ascending id, although aw2 was written first.
  EXPECT_EQ(order(), (std::vector<std::string>{"aw0", "aw2", "aw1"}));
  // The creation time At(99) is to be ignored and the update time At(9) taken.
  ASSERT_TRUE(repo_->UpsertCopy(ctx_, DouyinCopy{"aw1", "second", "/c/new.txt", "口播文案", At(99), At(9)}));
  c = repo_->GetCopy(ctx_, "aw1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Title, "second");
  EXPECT_EQ(c->FilePath, "/c/new.txt");
  EXPECT_EQ(c->Text, "口播文案");
  EXPECT_EQ(c->CreatedAt, At(0));
  EXPECT_EQ(c->UpdatedAt, At(9));
  // aw1 moves to the front because its update time 9 beats 5; by its creation time 0 it would have
  // stayed last.
  EXPECT_EQ(order(), (std::vector<std::string>{"aw1", "aw0", "aw2"}));

  // Only aw2 is damaged. GetCopy names the row and the column, while ListCopies fails as a whole.
  raw_.Exec("UPDATE douyin_copies SET created_at = 'bad' WHERE aweme_id = 'aw2'");
  auto bad = repo_->GetCopy(ctx_, "aw2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(get douyin copy aw2: parse created_at "bad": )"))
      << bad.error().message();
  auto list = repo_->ListCopies(ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("scan douyin copy: ")) << list.error().message();
}

TEST_F(DouyinDownloadsTest, TheHotCacheReplacesWholeEntriesAndStoresTimesInUTC) {
  auto shanghai = kit::ParseRFC3339("2024-03-01T18:30:00.25+08:00");
  ASSERT_TRUE(shanghai);
  ASSERT_TRUE(hot_->Upsert(ctx_, DouyinHotCache{"hot_search_board", R"({"data":[1]})", 200, *shanghai}));
  // 18:30 at +08:00 is 10:30 in UTC, and the fraction .25 is kept.
  EXPECT_EQ(raw_.Text("SELECT fetched_at FROM douyin_hot_cache"), "2024-03-01T10:30:00.25Z");
  auto got = hot_->Get(ctx_, "hot_search_board");
  ASSERT_TRUE(got);
  // The value read back has offset 0 and still equals the one parsed at +08:00, so equality goes
  // by the instant.
  EXPECT_EQ(got->FetchedAt, *shanghai);
  EXPECT_EQ(got->FetchedAt.offset_sec, 0);
  EXPECT_EQ(got->ResponseJSON, R"({"data":[1]})");

  // A body that is not JSON and an error status are stored as given. The count of 1 below shows
  // that the entry was replaced, not added.
  ASSERT_TRUE(hot_->Upsert(ctx_, DouyinHotCache{"hot_search_board", "busy", 503, At(7)}));
  got = hot_->Get(ctx_, "hot_search_board");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ResponseJSON, "busy");
  EXPECT_EQ(got->HTTPStatus, 503);
  EXPECT_EQ(got->FetchedAt, At(7));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM douyin_hot_cache"), 1);

  raw_.Exec("UPDATE douyin_hot_cache SET fetched_at = 'later'");
  auto bad = hot_->Get(ctx_, "hot_search_board");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(parse fetched_at "later": )")) << bad.error().message();
}

}  // namespace
}  // namespace app::store
