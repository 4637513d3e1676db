/*
 * Tests how the Douyin download service is built and how it chooses, prepares and stores its
 * folder. The service comes from New, directly or through the fixture's Make, and works over a
 * real store in a temp folder. Tests write settings through the service or straight into the
 * repository, then compare what the service answers with what the store holds and what exists on
 * disk.
 */
#include <unistd.h>

#include <filesystem>

#include "app/douyin/analyses.h"
#include "app/douyin/gateway.h"
#include "app/douyin/testutil_test.h"
#include "kit/path.h"

namespace app::douyin {
namespace {

// A row leaves out the part it expects to be named and the parts after it, so the message shows
// which check runs first. The fourth row has both a blank folder and no open function and expects
// the folder error, which fixes the order of those two.
TEST_F(DouyinTest, NewChecksItsPartsInOrder) {
  auto dl = store_->DouyinDownloads();
  auto an = store_->DouyinAnalyses();
  auto hc = store_->DouyinHotCache();
  auto open = opened_.Func();
  struct Case {
    std::shared_ptr<DouyinDownloadRepository> dl;
    std::shared_ptr<DouyinAnalysisRepository> an;
    std::shared_ptr<DouyinHotCacheRepository> hc;
    OpenPathFunc open;
    std::string dir;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "", "douyin download repository is required"},
      {dl, nullptr, nullptr, nullptr, "", "douyin analysis repository is required"},
      {dl, an, nullptr, nullptr, "", "douyin hot cache repository is required"},
      {dl, an, hc, nullptr, " \t ", "downloads dir is required"},
      {dl, an, hc, nullptr, "x", "open path is required"},
  };
  for (const auto& c : cases) {
    auto got = New(c.dl, c.an, c.hc, nullptr, c.open, c.dir, {});
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(DouyinTest, FolderResolution) {
  const std::string fallback = dir_.Path("data/downloads");
  const std::string root = dir_.Path("ws");
  const std::string chosen = dir_.Path("chosen");
  struct Case {
    const char* name;
    std::string root;      // "" for none
    bool root_fails;
    std::string stored;    // saved folder, "" for none
    std::string want_dir;  // "" when Settings fails
    std::string want_default;
  } cases[] = {
      {"no workspace, no folder", "", false, "", fallback, fallback},
      {"workspace, no folder", root, false, "", kit::JoinPath(root, "downloads"), kit::JoinPath(root, "downloads")},
      {"workspace and a folder", root, false, chosen, chosen, kit::JoinPath(root, "downloads")},
      {"blank workspace root", "  ", false, "", fallback, fallback},
      {"workspace root fails", "", true, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share these paths. The first row leaves the fallback folder behind, and without this
    // removal the last row's check that it does not exist would fail.
    std::filesystem::remove_all(dir_.Path("ws"));
    std::filesystem::remove_all(fallback);
    // The row is captured by value because the fixture keeps the service, and may keep this
    // function with it, until TearDown, after the table is gone.
    auto svc = Make([c](const kit::Context&) -> kit::Result<std::string> {
      if (c.root_fails) return kit::Fail("workspace broke");
      return c.root;
    });
    // Saved after the service is built, so the Settings call below has to pick up the stored
    // folder itself.
    ASSERT_TRUE(store_->DouyinDownloads()->SaveSettings(ctx_, {2, c.stored, kit::Now()}));
    auto got = svc->Settings(ctx_);
    if (c.want_dir.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "workspace broke");
      // A failing workspace lookup must surface as an error and not quietly fall back to the data
      // folder.
      EXPECT_FALSE(std::filesystem::exists(fallback));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Dir, c.want_dir);
    EXPECT_EQ(got->DefaultDir, c.want_default);
    EXPECT_EQ(svc->Dir(), c.want_dir);
    EXPECT_TRUE(std::filesystem::is_directory(c.want_dir));
    // The default folder must exist even when another one is chosen: the third row expects both
    // "chosen" and "ws/downloads".
    EXPECT_TRUE(std::filesystem::is_directory(c.want_default));
  }
}

TEST_F(DouyinTest, SavingSettingsChecksConcurrencyAndFolder) {
  auto svc = Make();
  // 0 and 9 lie just outside the allowed range, as 1 and 8 below are its two ends.
  for (int64_t bad : {0, 9, -1}) {
    auto got = svc->SaveSettings(ctx_, bad, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "concurrency must be 1-8");
  }
  // No save has succeeded yet, so the store still reports its initial value of 2.
  EXPECT_EQ(store_->DouyinDownloads()->Settings(ctx_)->Concurrency, 2);
  for (int64_t good : {1, 8}) {
    auto got = svc->SaveSettings(ctx_, good, "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Concurrency, good);
  }

  // A relative folder is stored absolute, against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto rel = svc->SaveSettings(ctx_, 3, "  rel/dl  ");
  // The working directory belongs to the whole process. It is put back before rel is checked,
  // since a failed ASSERT returns at once and would leave later tests in this temp folder.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->Dir, dir_.Path("rel/dl"));
  EXPECT_EQ(store_->DouyinDownloads()->Settings(ctx_)->Dir, dir_.Path("rel/dl"));

  // A file in the way: refused, the old folder stays.
  dir_.Write("file", "x");
  auto file = svc->SaveSettings(ctx_, 4, dir_.Path("file"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("mkdir downloads " + dir_.Path("file") + ": "))
      << file.error().message();
  // The refused call also asked for concurrency 4. Finding 3 here shows that a bad folder rejects
  // the whole save, not just its folder.
  auto now = store_->DouyinDownloads()->Settings(ctx_);
  EXPECT_EQ(now->Dir, dir_.Path("rel/dl"));
  EXPECT_EQ(now->Concurrency, 3);

  // A blank folder selects the default one again.
  auto blank = svc->SaveSettings(ctx_, 2, "   ");
  ASSERT_TRUE(blank);
  // The store keeps "" and not the resolved path, while the reply carries the folder that ""
  // stands for.
  EXPECT_EQ(store_->DouyinDownloads()->Settings(ctx_)->Dir, "");
  EXPECT_EQ(blank->Dir, dir_.Path("data/downloads"));
}

TEST_F(DouyinTest, AFolderThatCannotBePreparedSurfacesAtTheFirstListing) {
  dir_.Write("blocked", "a file");
  // "blocked" is a plain file, so no folder can be made beneath it. The path goes in through the
  // repository because the service's own SaveSettings refuses a folder it cannot create.
  ASSERT_TRUE(store_->DouyinDownloads()->SaveSettings(ctx_, {2, dir_.Path("blocked/sub"), kit::Now()}));
  auto svc = Make();
  EXPECT_EQ(svc->Dir(), "");
  // The listing still answers, and names the folder it refused; a
  // download that would be written there is refused before it is queued.
  auto list = svc->List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->items.empty());
  ASSERT_EQ(list->refused.size(), 1u);
  EXPECT_EQ(list->refused[0].path, dir_.Path("blocked/sub"));
  EXPECT_TRUE(list->refused[0].error.message().starts_with("mkdir downloads ")) << list->refused[0].error.message();
  auto queued = svc->Enqueue(ctx_, "", "t", "https://cdn.example/v.mp4", "", "", {});
  ASSERT_FALSE(queued);
  EXPECT_TRUE(queued.error().message().starts_with("mkdir downloads ")) << queued.error().message();
  EXPECT_TRUE(svc->List(ctx_)->items.empty());
}

TEST_F(DouyinTest, ARelativeFallbackIsStoredAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // Calls New directly because Make passes an absolute fallback.
  auto svc = New(store_->DouyinDownloads(), store_->DouyinAnalyses(), store_->DouyinHotCache(), nullptr,
                 opened_.Func(), "fallback", {});
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(svc);
  // Read after the working directory is restored: the path must have been fixed against the
  // directory in force during New.
  EXPECT_EQ(svc->downloads->Dir(), dir_.Path("fallback"));
}

}  // namespace
}  // namespace app::douyin
