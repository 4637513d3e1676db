/*
 * Runs the download queue end to end against local fakes and checks what it leaves behind. Entries
 * go in through svc_->Enqueue, RunScheduler starts the workers, and WaitEntry polls a row until it
 * reaches the wanted state. The tests then compare the row, the files under data/downloads and the
 * requests that media_ recorded. fixtures_ decides what a video_info lookup answers, and store_
 * lets a test force a row into a state without a worker. Answers that a worker will meet have to
 * be set up before its entry can be picked up. ProgressMeter is tested apart from all this, on a
 * hand-moved clock.
 */
#include <filesystem>
#include <set>

#include "app/douyin/detail.h"
#include "app/douyin/testutil_test.h"
#include "kit/json.h"
#include "kit/path.h"
#include "testing/faultstore/faults.h"
#include "testing/wait/wait.h"

namespace app::douyin {
namespace {

namespace fa = ::testing::fakeaccount;
using namespace std::chrono_literals;

// SetUp builds the service with its usual repository once the fakes are up. A test that needs
// another repository calls Make again before it enqueues anything.
class DownloadsTest : public DouyinTest {
 protected:
  void SetUp() override {
    DouyinTest::SetUp();
    StartFakes();
    Make();
  }
  // video_info of a work answering the given play address, cover and pictures.
  void VideoInfo(const std::string& aweme, const std::string& play, std::vector<std::string> images = {},
                 std::string cover = "") {
    // The fixture is tied to the aweme_id parameter, so works with different ids can have
    // different answers within one test.
    kit::JSON video = {{"awemeId", aweme}, {"playUrl", play}, {"cover", cover}, {"images", images}};
    fixtures_->Set("douyin", "video_info", fa::Reply::JSON(200, {{"video", video}}), {{"aweme_id", aweme}});
  }
  // Counts what is in the fake's journal, including the lookup Enqueue makes when it gets an id
  // without an address. Call ClearJournal first to count a worker's lookups alone.
  size_t Lookups() const { return fake_->RequestsTo("/api/douyin/v1/video_info").size(); }
  std::string Downloads() const { return dir_.Path("data/downloads"); }
  std::vector<std::string> Files(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a folder that does not exist gives an empty list instead of
    // an exception, so "no files" also holds when nothing ever created the folder.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted. The order is by bytes, which puts
    // 文案.txt after the ASCII names in the expected lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ProgressMeter, HandsTheCountOnAtOnceThenAtMostOnceASecond) {
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  auto now = t0;
  std::vector<std::pair<int64_t, int64_t>> got;
  // The meter reads the clock through a reference to now, so each step moves time by assignment
  // and the test never sleeps.
  ProgressMeter meter([&](int64_t written, int64_t total) { got.emplace_back(written, total); }, [&] { return now; });
  // One call at a given time after t0, with the pair it must publish; nullopt means the callback
  // must stay silent. The 10 added at 500ms is held back and comes out with the 20 at 1000ms as 30
  // of 1000. The 5 at 1900ms is only 900ms later, so it waits for the 2000ms step. The length 500
  // begun at 2100ms shows at 3000ms as a total of 1500. A total of -1 means no length is known
  // yet.
  struct Step {
    std::chrono::milliseconds at;
    std::function<void()> act;
    std::optional<std::pair<int64_t, int64_t>> published;
  } steps[] = {
      {0ms, [&] { meter.Restart(); }, std::pair<int64_t, int64_t>{0, -1}},
      {0ms, [&] { meter.Begin(1000); }, std::nullopt},
      {500ms, [&] { meter.Add(10); }, std::nullopt},
      {1000ms, [&] { meter.Add(20); }, std::pair<int64_t, int64_t>{30, 1000}},
      {1900ms, [&] { meter.Add(5); }, std::nullopt},
      // A file without a length adds nothing to the total; one with a
      // length adds it.
      {2000ms, [&] { meter.Begin(-1); }, std::pair<int64_t, int64_t>{35, 1000}},
      {2100ms, [&] { meter.Begin(500); }, std::nullopt},
      {3000ms, [&] { meter.Add(1); }, std::pair<int64_t, int64_t>{36, 1500}},
      // A new pass starts from nothing, and waits its turn.
      {3500ms, [&] { meter.Restart(); }, std::nullopt},
      {4000ms, [&] { meter.Begin(-1); }, std::pair<int64_t, int64_t>{0, -1}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at.count());
    now = t0 + st.at;
    size_t before = got.size();
    st.act();
    if (!st.published) {
      EXPECT_EQ(got.size(), before);
      continue;
    }
    // Exactly one call per publishing step. Stopping here on a mismatch also keeps back() from
    // being read on an empty vector.
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back(), *st.published);
  }
}

TEST_F(DownloadsTest, EnqueueRules) {
  VideoInfo("100", media_->url("/v/100.mp4"));
  fixtures_->Set("douyin", "video_info", fa::Reply::JSON(404, {{"message", "gone"}}), {{"aweme_id", "404"}});

  // Address and cover are trimmed, and the unknown kind falls back to "video". Without a work id
  // there is nothing to stand in for the missing title, so it stays empty.
  auto by_url = svc_->Enqueue(ctx_, "", "", "  https://cdn/x.mp4 ", " c ", "whatever", {});
  ASSERT_TRUE(by_url) << by_url.error().message();
  EXPECT_EQ(by_url->Kind, "video");
  EXPECT_EQ(by_url->AwemeID, "");
  EXPECT_EQ(by_url->Title, "");
  EXPECT_EQ(by_url->PlayURL, "https://cdn/x.mp4");
  EXPECT_EQ(by_url->CoverURL, "c");
  EXPECT_EQ(by_url->ImagesJSON, "[]");
  EXPECT_EQ(by_url->Status, "pending");

  // With an id but no address, Enqueue itself asks video_info and stores the address it gets. The
  // blank title is replaced by the trimmed id.
  auto by_id = svc_->Enqueue(ctx_, " 100 ", "  ", "", "", "", {});
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ(by_id->PlayURL, media_->url("/v/100.mp4"));
  EXPECT_EQ(by_id->Title, "100");
  EXPECT_EQ(by_id->SortOrder, by_url->SortOrder + 1);

  // A picture list outweighs the kind asked for, so "video" turns into "images". Pictures are
  // trimmed and blank ones dropped, which leaves one of the two.
  auto images = svc_->Enqueue(ctx_, "200", "图", "", "", "video", {" https://cdn/1.jpg ", " "});
  ASSERT_TRUE(images);
  EXPECT_EQ(images->Kind, "images");
  EXPECT_EQ(images->ImagesJSON, R"(["https://cdn/1.jpg"])");

  // An image post, whether named by its kind or implied by its pictures, needs a work id; only a
  // video may come with just an address. The id 404 passes these checks and fails in the lookup,
  // whose status and body end up in the message.
  struct Bad {
    std::string aweme, url, kind;
    std::vector<std::string> images;
    std::string want;
  } bad[] = {
      {"", "", "images", {}, "aweme_id is required"},
      {"", "", "", {"https://cdn/1.jpg"}, "aweme_id is required"},
      {"", "", "", {}, "aweme_id or play_url is required"},
      {"404", "", "", {}, R"(video_info status 404: {"message":"gone"})"},
  };
  for (const auto& b : bad) {
    auto got = svc_->Enqueue(ctx_, b.aweme, "t", b.url, "", b.kind, b.images);
    ASSERT_FALSE(got) << b.want;
    EXPECT_EQ(got.error().message(), b.want);
  }
  // Only the three accepted entries are stored; a refused one leaves no row, even when it was
  // refused as late as the lookup.
  EXPECT_EQ(svc_->List(ctx_)->items.size(), 3u);
}

TEST_F(DownloadsTest, AnEnqueueByIdWhileLoggedOutStoresNothing) {
  ASSERT_TRUE(shop_->Logout());
  // No address is given, so Enqueue has to look one up, and that needs the login. The error comes
  // back before a row is written.
  auto got = svc_->Enqueue(ctx_, "100", "", "", "", "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "未登录");
  EXPECT_TRUE(svc_->List(ctx_)->items.empty());
}

TEST_F(DownloadsTest, AVideoIsFetchedWithTheMediaHeadersAndRecorded) {
  media_->Serve("/v/a.mp4", "movie-bytes", "video/mp4");
  auto d = svc_->Enqueue(ctx_, "7", "a/b:c?", media_->url("/v/a.mp4"), "cover", "", {});
  ASSERT_TRUE(d);
  RunScheduler();
  auto done = WaitEntry(d->ID, Ended);
  ASSERT_EQ(done.Status, "done") << done.Error;
  // The characters / : and ? are dropped from the title, so "a/b:c?" becomes "abc", then the work
  // id and the extension are joined on.
  EXPECT_EQ(done.FilePath, kit::JoinPath(Downloads(), "abc_7.mp4"));
  EXPECT_EQ(done.BytesWritten, 11);
  EXPECT_EQ(done.BytesTotal, 11);
  EXPECT_EQ(dir_.Read("data/downloads/abc_7.mp4"), "movie-bytes");
  auto hits = media_->HitsTo("/v/a.mp4");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].user_agent, std::string(internal::httpclient::kMediaUserAgent));
  EXPECT_EQ(hits[0].referer, "https://douyin.test/");
  // The file is asked for whole, without a Range header.
  EXPECT_EQ(hits[0].range, "");
  // The history row is polled for separately, because the entry may already read done before that
  // row is visible. The wait's own result is not looked at; the assertions after it report a
  // timeout.
  kit::Result<std::vector<DouyinDownloadHistory>> history;
  ::testing::wait::WaitUntil([&] {
    history = svc_->ListHistory(ctx_);
    return history && !history->empty();
  });
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].DownloadID, d->ID);
  EXPECT_EQ((*history)[0].FilePath, done.FilePath);
  // The history row carries the same time as the entry's last update, so the two must be written
  // from one clock reading.
  EXPECT_EQ((*history)[0].DownloadedAt, done.UpdatedAt);
  EXPECT_EQ((*history)[0].CoverURL, "cover");
}

TEST_F(DownloadsTest, AnAnswerWithoutLengthCountsItsBytesOnly) {
  media_->Serve("/v/n", std::string(100000, 'x'), "audio/mpeg");
  // Without a Content-Length the total stays at -1 while the written count still grows to the full
  // 100000. The address has no extension either, so .mp3 comes from the audio/mpeg type.
  media_->OmitContentLength("/v/n");
  auto d = svc_->Enqueue(ctx_, "m-9", "歌", media_->url("/v/n"), "", "", {});
  RunScheduler();
  auto done = WaitEntry(d->ID, Ended);
  ASSERT_EQ(done.Status, "done") << done.Error;
  EXPECT_EQ(done.BytesTotal, -1);
  EXPECT_EQ(done.BytesWritten, 100000);
  EXPECT_EQ(std::filesystem::path(done.FilePath).filename(), "歌_m-9.mp3");
}

TEST_F(DownloadsTest, ConcurrencyTwoRunsTwoAndStartsTheThirdWhenOneEnds) {
  for (int i = 1; i <= 5; ++i) {
    std::string path = "/v/" + std::to_string(i);
    media_->ServeGenerated(path, 4096, "video/mp4");
    // Each transfer stops after 100 of its 4096 bytes and so keeps its slot until Release, which
    // makes the number of open transfers predictable.
    media_->StallAfter(path, 100);
    ASSERT_TRUE(svc_->Enqueue(ctx_, std::to_string(i), "t", media_->url(path), "", "", {}));
  }
  RunScheduler();
  ASSERT_TRUE(media_->WaitFor([](const auto& hits) { return hits.size() >= 2; }, 20s));
  auto hits = media_->Hits();
  std::set<std::string> started;
  // A set, because the two workers may reach the server in either order.
  for (const auto& h : hits) started.insert(h.path);
  EXPECT_EQ(started, (std::set<std::string>{"/v/1", "/v/2"}));
  auto list = svc_->List(ctx_)->items;
  int running = 0;
  for (const auto& d : list) running += d.Status == "running";
  // An upper bound and not exactly two: a worker can already have sent its request while its row
  // in this list still reads pending.
  EXPECT_LE(running, 2);

  // Frees only the first transfer. The second stays stalled, so exactly one slot opens for the
  // third entry.
  media_->Release("/v/1");
  auto first = WaitEntry(list[0].ID, Ended);
  ASSERT_EQ(first.Status, "done") << first.Error;
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(media_->WaitFor([](const auto& hits) { return hits.size() >= 3; }, 20s));
  auto third = media_->Hits()[2];
  EXPECT_EQ(third.path, "/v/3");
  // The clock starts once the first entry is seen as ended, and the next request must arrive
  // within a second of that.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - ended).count(), 1000);
  // At no time more than two transfers were open.
  for (const auto& h : media_->Hits()) {
    // The second and third transfers are still stalled here, so a request for the fourth or fifth
    // would mean three open at once. This has to run before the Release below, which lets the rest
    // of the queue through.
    if (h.path == "/v/4" || h.path == "/v/5") ADD_FAILURE() << "started early: " << h.path;
  }
  media_->Release();
  for (const auto& d : list) EXPECT_EQ(WaitEntry(d.ID, Ended).Status, "done");
}

// A worker that has started but not yet marked its entry running leaves the
// row pending; the pass after another transfer ends must fill the free slot
// with the next entry, not offer the started one again.
TEST_F(DownloadsTest, APassFillsTheFreeSlotWhileAStartedEntryStillReadsPending) {
  // The wrapper sits on the same repository that store_ hands out. The service meets the held
  // calls, while the test can still read rows directly through store_.
  auto faulty = std::make_shared<::testing::faultstore::FaultyDouyinDownloads>(store_->DouyinDownloads());
  Make({}, faulty);
  std::vector<std::string> ids;
  for (const char* p : {"/v/a", "/v/b", "/v/c"}) {
    media_->Serve(p, "bytes", "video/mp4");
    // p + 3 skips "/v/", so the titles are a, b and c.
    auto d = svc_->Enqueue(ctx_, "", p + 3, media_->url(p), "", "", {});
    ASSERT_TRUE(d);
    ids.push_back(d->ID);
  }
  // b's worker stops at its first read, so its row stays pending.
  faulty->faults().Hold("Get", ids[1]);
  // A failed ASSERT returns from the test early; the destructor then clears the holds, so b's
  // worker is not left blocked while the fixture shuts down. It is declared after faulty and is
  // therefore destroyed before it.
  struct LetGo {
    ::testing::faultstore::Faults& f;
    ~LetGo() { f.Clear(); }
  } let_go{faulty->faults()};
  RunScheduler();
  // Confirms that b's worker has started and is stuck at its read. Without this, a pending row
  // could just as well mean that b was never offered a slot.
  ASSERT_TRUE(faulty->faults().WaitHeld("Get", ids[1], 20s));
  EXPECT_EQ(WaitEntry(ids[0], Ended).Status, "done");
  // a's slot goes to c while b is still held.
  ASSERT_TRUE(media_->WaitFor([](const auto& hits) {
    for (const auto& h : hits) {
      if (h.path == "/v/c") return true;
    }
    return false;
  }, 20s));
  EXPECT_EQ(WaitEntry(ids[2], Ended).Status, "done");
  // Read through store_ and not through the wrapper, where a Get of this row is being held.
  EXPECT_EQ(store_->DouyinDownloads()->Get(ctx_, ids[1])->Status, "pending");
  faulty->faults().Let("Get", ids[1]);
  EXPECT_EQ(WaitEntry(ids[1], Ended).Status, "done");
}

TEST_F(DownloadsTest, AnExpiredStoredAddressIsLookedUpOnceAndRefetched) {
  media_->Serve("/v/old", "old", "video/mp4");
  // The next request for this path is answered with 403, which is what the worker takes as an
  // expired address.
  media_->ExpireOnce("/v/old");
  media_->Serve("/v/fresh", "fresh-bytes", "video/mp4");
  VideoInfo("55", media_->url("/v/fresh"));
  // An address is given, so Enqueue makes no lookup of its own and the single one counted below is
  // the worker's.
  auto d = svc_->Enqueue(ctx_, "55", "t", media_->url("/v/old"), "", "", {});
  RunScheduler();
  auto done = WaitEntry(d->ID, Ended);
  ASSERT_EQ(done.Status, "done") << done.Error;
  // The new address replaces the old one on the row, unlike a fresh picture list, which is not
  // stored.
  EXPECT_EQ(done.PlayURL, media_->url("/v/fresh"));
  EXPECT_EQ(Lookups(), 1u);
  EXPECT_EQ(media_->HitsTo("/v/old").size(), 1u);
  EXPECT_EQ(media_->HitsTo("/v/fresh").size(), 1u);
  EXPECT_EQ(dir_.Read("data/downloads/t_55.mp4"), "fresh-bytes");
}

TEST_F(DownloadsTest, ExpiredAddressesWithoutARetry) {
  media_->Serve("/v/x", "x", "audio/mpeg");
  fixtures_->Set("douyin", "video_info", fa::Reply::JSON(404, {{"message", "gone"}}), {{"aweme_id", "66"}});
  // When a lookup is tried and fails, its error is appended to the 403 after "; video_info: ". The
  // music id m-1 gets the bare 403, so no lookup was attempted for it.
  struct Case {
    const char* name;
    std::string aweme;
    bool stored;  // the play address comes with the entry
    std::string want;
  } cases[] = {
      {"music", "m-1", true, "download video status 403"},
      {"no work id", "", true, "download video status 403; video_info: aweme_id is required"},
      {"a failed lookup", "66", true, R"(download video status 403; video_info: video_info status 404: {"message":"gone"})"},
  };
  // Started once ahead of the loop, so each entry is picked up soon after it is enqueued. Whatever
  // a case needs must be in place before its Enqueue call.
  RunScheduler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearJournal();
    // Set again for each case, since the expiry is used up by one request. A second request would
    // get the file, so a failed entry also shows that the address was not tried again.
    media_->ExpireOnce("/v/x");
    auto d = svc_->Enqueue(ctx_, c.aweme, "t", media_->url("/v/x"), "", "", {});
    ASSERT_TRUE(d) << d.error().message();
    auto ended = WaitEntry(d->ID, Ended);
    EXPECT_EQ(ended.Status, "failed");
    EXPECT_EQ(ended.Error, c.want);
  }
}

TEST_F(DownloadsTest, AnAddressLookedUpByTheWorkerIsNotRetried) {
  media_->Serve("/v/y", "y", "video/mp4");
  VideoInfo("77", media_->url("/v/y"));
  auto d = svc_->Enqueue(ctx_, "77", "t", "", "", "", {});
  ASSERT_TRUE(d);
  // The stored address is gone by the time the worker runs.
  auto raw = *store_->DouyinDownloads()->Get(ctx_, d->ID);
  // The blank address makes the worker do the lookup itself, and the address it gets is already a
  // fresh one.
  raw.PlayURL = "";
  ASSERT_TRUE(store_->DouyinDownloads()->Update(ctx_, raw));
  media_->ExpireOnce("/v/y");
  // Forgets the lookup Enqueue made, so the count of one below is the worker's alone. A retry
  // would have needed a second.
  fake_->ClearJournal();
  RunScheduler();
  auto ended = WaitEntry(d->ID, Ended);
  EXPECT_EQ(ended.Status, "failed");
  EXPECT_EQ(ended.Error, "download video status 403");
  EXPECT_EQ(Lookups(), 1u);
}

TEST_F(DownloadsTest, StoppingTheSchedulerMidTransferCancelsAndLeavesNoPart) {
  media_->ServeGenerated("/v/big", 1 << 20, "video/mp4");
  // 65536 of 1048576 bytes are sent before the stall, so the transfer is surely unfinished when
  // the scheduler stops.
  media_->StallAfter("/v/big", 64 << 10);
  auto d = svc_->Enqueue(ctx_, "9", "big", media_->url("/v/big"), "", "", {});
  RunScheduler();
  ASSERT_TRUE(media_->WaitFor([](const auto& h) { return !h.empty() && h[0].bytes_sent >= (64u << 10); }, 20s));
  WaitEntry(d->ID, [](const DouyinDownload& e) { return e.Status == "running"; });
  const std::string part = kit::JoinPath(Downloads(), "big_9.mp4.part");
  // The partial file must be seen first; otherwise the empty folder checked later would not show
  // that stopping removed it.
  ASSERT_TRUE(::testing::wait::WaitUntil([&] { return std::filesystem::exists(part); }));
  StopScheduler();
  // Read without waiting: by the time StopScheduler returns, the worker must have written its
  // final state and removed its partial file.
  auto ended = *store_->DouyinDownloads()->Get(ctx_, d->ID);
  EXPECT_EQ(ended.Status, "canceled");
  EXPECT_EQ(ended.Error, "canceled");
  EXPECT_EQ(Files(Downloads()), std::vector<std::string>{});
  EXPECT_TRUE(media_->WaitFor([](const auto& h) { return h[0].finished && h[0].cut_off; }, 5s));
}

TEST_F(DownloadsTest, CancelStopsARunningTransfer) {
  media_->ServeGenerated("/v/c", 1 << 20, "video/mp4");
  media_->StallAfter("/v/c", 1000);
  auto d = svc_->Enqueue(ctx_, "9", "c", media_->url("/v/c"), "", "", {});
  RunScheduler();
  WaitEntry(d->ID, [](const DouyinDownload& e) { return e.Status == "running"; });
  ASSERT_TRUE(media_->WaitFor([](const auto& h) { return !h.empty() && h[0].bytes_sent >= 1000; }, 20s));
  // Cancel answers with the canceled row at once, while the worker may still be winding down. The
  // connection and the partial file are therefore waited for below.
  auto canceled = svc_->Cancel(ctx_, d->ID);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->Status, "canceled");
  ASSERT_TRUE(media_->WaitFor([](const auto& h) { return h[0].finished; }, 20s));
  ::testing::wait::WaitUntil([&] { return Files(Downloads()).empty(); });
  EXPECT_EQ(Files(Downloads()), std::vector<std::string>{});
  // Checked again after the transfer has ended, so a worker that overwrote the canceled state on
  // its way out would be noticed.
  EXPECT_EQ(WaitEntry(d->ID, Ended).Status, "canceled");
  // No retry was made after the cancellation.
  EXPECT_EQ(media_->HitsTo("/v/c").size(), 1u);
}

TEST_F(DownloadsTest, RetryCancelAndDeleteFollowTheStates) {
  auto repo = store_->DouyinDownloads();
  // Puts a row in a chosen state by enqueueing it and overwriting its fields. No scheduler runs in
  // this test, so the row stays as written and its address is never requested. The 5 written bytes
  // make Retry's reset to 0 visible.
  auto make = [&](const std::string& status, const std::string& file = "") {
    auto d = svc_->Enqueue(ctx_, "", "t", "https://cdn/x", "", "", {});
    d->Status = status;
    d->FilePath = file;
    d->Error = status == "failed" ? "boom" : status == "canceled" ? "canceled" : "";
    d->BytesWritten = 5;
    EXPECT_TRUE(repo->Update(ctx_, *d));
    return *d;
  };
  // An empty error text means the call must succeed from that state.
  struct Case {
    std::string status;
    std::string retry_err, cancel_err, delete_err;
  } cases[] = {
      {"pending", "only failed or canceled tasks can retry", "", ""},
      {"running", "only failed or canceled tasks can retry", "", "running task cannot delete"},
      {"done", "only failed or canceled tasks can retry", "completed task cannot cancel", ""},
      {"failed", "", "", ""},
      {"canceled", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto d = make(c.status);
    auto r = svc_->Retry(ctx_, d.ID);
    if (c.retry_err.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Status, "pending");
      EXPECT_EQ(r->Error, "");
      EXPECT_EQ(r->BytesWritten, 0);
      EXPECT_EQ(r->SortOrder, d.SortOrder);
      // Puts back the state under test, since Retry has just made the row pending and Cancel must
      // be tried from the original one.
      ASSERT_TRUE(repo->Update(ctx_, d));
    } else {
      EXPECT_EQ(r.error().message(), c.retry_err);
    }
    auto k = svc_->Cancel(ctx_, d.ID);
    if (c.cancel_err.empty()) {
      ASSERT_TRUE(k);
      EXPECT_EQ(k->Status, "canceled");
      EXPECT_EQ(k->Error, "canceled");
      // Restored again for Delete. A running row left as canceled by the call above could be
      // deleted, and the refusal would go untested.
      ASSERT_TRUE(repo->Update(ctx_, d));
    } else {
      EXPECT_EQ(k.error().message(), c.cancel_err);
    }
    auto del = svc_->Delete(ctx_, d.ID);
    if (c.delete_err.empty()) {
      EXPECT_TRUE(del) << del.error().message();
      EXPECT_TRUE(repo->Get(ctx_, d.ID).error().Is(store::ErrDouyinDownloadNotFound));
    } else {
      EXPECT_EQ(del.error().message(), c.delete_err);
    }
  }
  // A canceled entry is given back unchanged.
  auto c = make("canceled");
  // The unchanged time shows that a second cancel does not write the row.
  EXPECT_EQ(svc_->Cancel(ctx_, c.ID)->UpdatedAt, c.UpdatedAt);
  for (auto* op : {"retry", "cancel", "delete"}) {
    // A placeholder that each branch replaces; if none did, the check below would fail on it.
    kit::Error err("x");
    if (std::string(op) == "retry") err = svc_->Retry(ctx_, "nope").error();
    if (std::string(op) == "cancel") err = svc_->Cancel(ctx_, "nope").error();
    if (std::string(op) == "delete") err = svc_->Delete(ctx_, "nope").error();
    EXPECT_TRUE(err.Is(store::ErrDouyinDownloadNotFound)) << op;
  }
  // Deleting a done video removes its file; its history row stays.
  dir_.Write("data/downloads/v.mp4", "v");
  auto done = make("done", dir_.Path("data/downloads/v.mp4"));
  // The history row is made by hand because no worker has run here.
  ASSERT_TRUE(repo->CreateHistory(ctx_, {"h1", done.ID, "", "t", "", done.FilePath, kit::Now()}));
  ASSERT_TRUE(svc_->Delete(ctx_, done.ID));
  EXPECT_FALSE(dir_.Exists("data/downloads/v.mp4"));
  EXPECT_TRUE(repo->GetHistory(ctx_, "h1"));
}

TEST_F(DownloadsTest, ARetriedEntryRunsBeforeLaterOnes) {
  // With one transfer at a time, the order of requests is the order in which entries were run.
  ASSERT_TRUE(svc_->SaveSettings(ctx_, 1, ""));
  media_->Serve("/v/1", "1", "video/mp4");
  media_->Serve("/v/2", "2", "video/mp4");
  auto first = svc_->Enqueue(ctx_, "", "one", media_->url("/v/1"), "", "", {});
  ASSERT_TRUE(svc_->Cancel(ctx_, first->ID));
  auto second = svc_->Enqueue(ctx_, "", "two", media_->url("/v/2"), "", "", {});
  // Retry keeps the entry's SortOrder, so it goes back to its old place ahead of the second entry,
  // not to the end of the queue.
  ASSERT_TRUE(svc_->Retry(ctx_, first->ID));
  RunScheduler();
  // Enough to know both have been handled: with a single slot, the second can only run after the
  // first has ended.
  WaitEntry(second->ID, Ended);
  auto hits = media_->Hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "/v/1");
}

TEST_F(DownloadsTest, AnEntryLeftRunningByAnEndedProcessIsMarkedFailed) {
  auto d = svc_->Enqueue(ctx_, "", "t", "https://cdn/x", "", "", {});
  // Running in the store but with no worker behind it, as a process that died mid-transfer would
  // leave it.
  d->Status = "running";
  ASSERT_TRUE(store_->DouyinDownloads()->Update(ctx_, *d));
  // Nobody called Repair beforehand, so starting the scheduler does the repair itself.
  RunScheduler();
  auto ended = WaitEntry(d->ID, [](const DouyinDownload& e) { return e.Status != "running"; });
  EXPECT_EQ(ended.Status, "failed");
  EXPECT_EQ(ended.Error, "interrupted by process restart");
  EXPECT_TRUE(svc_->Retry(ctx_, d->ID));
}

// What a killed process left: the repair ahead of the scheduler fails the
// cut entries and removes their partial files, through no link; the
// scheduler then leaves the entries alone.
TEST_F(DownloadsTest, TheRepairRemovesTheCutTransfersPartsThroughNoLink) {
  auto repo = store_->DouyinDownloads();
  // Image entries get a picture and video entries an address, so Enqueue never needs a lookup
  // here.
  auto cut = [&](const std::string& aweme, const std::string& title, const std::string& kind) {
    auto d = svc_->Enqueue(ctx_, aweme, title, kind == "images" ? "" : "https://cdn/x", "", kind,
                           kind == "images" ? std::vector<std::string>{"https://cdn/1.jpg"} : std::vector<std::string>{});
    EXPECT_TRUE(d) << d.error().message();
    d->Status = "running";
    EXPECT_TRUE(repo->Update(ctx_, *d));
    return d->ID;
  };
  std::vector<std::string> ids = {cut("", "v", "video"), cut("9", "p", "images"), cut("8", "l", "images")};
  dir_.Write("outside/keep.txt", "keep");
  // Has the name of a numbered partial picture and can be reached through the l_8 link made below.
  // It would be deleted if the repair followed that link.
  dir_.Write("outside/1.jpg.part", "theirs");
  dir_.Write("data/downloads/v.mp4.part", "cut");
  // Matches the cut video's partial name under another extension. The link itself is removed, and
  // the file it points to must stay.
  std::filesystem::create_symlink(dir_.Path("outside/keep.txt"), dir_.Path("data/downloads/v.mp3.part"));
  dir_.Write("data/downloads/other.mp4.part", "not ours");
  dir_.Write("data/downloads/v.mp4.part.keep", "not ours");
  // Only the numbered .part files belong to a cut transfer. The finished picture and the text
  // stay, and so does notes.part, which has no number.
  for (const char* name : {"1.jpg.part", "2.webp.part", "1.jpg", "文案.txt", "notes.part"}) {
    dir_.Write(std::string("data/downloads/p_9/") + name, "x");
  }
  std::filesystem::create_directory_symlink(dir_.Path("outside"), dir_.Path("data/downloads/l_8"));

  ASSERT_TRUE(svc_->Repair(ctx_));
  for (const auto& id : ids) {
    auto d = *repo->Get(ctx_, id);
    EXPECT_EQ(d.Status, "failed") << d.Title;
    EXPECT_EQ(d.Error, "interrupted by process restart") << d.Title;
  }
  // v.mp4.part and the v.mp3.part link are gone. The part of an unrelated title and the name that
  // merely continues after .part are kept, and l_8 is left as a link.
  EXPECT_EQ(Files(Downloads()), (std::vector<std::string>{"l_8", "other.mp4.part", "p_9", "v.mp4.part.keep"}));
  EXPECT_EQ(Files(Downloads() + "/p_9"), (std::vector<std::string>{"1.jpg", "notes.part", "文案.txt"}));
  EXPECT_EQ(Files(dir_.Path("outside")), (std::vector<std::string>{"1.jpg.part", "keep.txt"}));

  // Run does not repair again.
  auto d = svc_->Enqueue(ctx_, "", "t", "https://cdn/x", "", "", {});
  d->Status = "running";
  ASSERT_TRUE(repo->Update(ctx_, *d));
  media_->Serve("/v/after", "after", "video/mp4");
  auto after = svc_->Enqueue(ctx_, "", "after", media_->url("/v/after"), "", "", {});
  RunScheduler();
  // Waiting for a later entry to finish shows that the scheduler has been at work, so the row
  // still reading running was left alone and not merely not reached yet.
  EXPECT_EQ(WaitEntry(after->ID, Ended).Status, "done");
  EXPECT_EQ(repo->Get(ctx_, d->ID)->Status, "running");
}

TEST_F(DownloadsTest, LocalAndOtherSchemesAreNeverFetched) {
  dir_.Write("secret.txt", "secret");
  // An allowed address that leads to a local file, so the protocol has to be checked on redirects
  // as well as on the address first given.
  media_->Redirect("/v/to-file", "file://" + dir_.Path("secret.txt"));
  RunScheduler();
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1/x", "FILE:///etc/hosts",
                                                        media_->url("/v/to-file")}) {
    SCOPED_TRACE(url);
    auto d = svc_->Enqueue(ctx_, "", "t", url, "", "", {});
    // Enqueue accepts such an address; the refusal comes from the worker and ends up as the
    // entry's error.
    ASSERT_TRUE(d);
    auto ended = WaitEntry(d->ID, Ended);
    EXPECT_EQ(ended.Status, "failed");
    EXPECT_NE(ended.Error.find("unsupported protocol"), std::string::npos) << ended.Error;
  }
  EXPECT_EQ(Files(Downloads()), std::vector<std::string>{});
}

// --- Image posts -------------------------------------------------------------

TEST_F(DownloadsTest, AnImagePostWritesItsTextAndNumberedPictures) {
  media_->Serve("/i/1", "webp-bytes", "image/webp");
  media_->Serve("/i/2", "jpeg", "image/jpeg");
  media_->Serve("/i/3.png", "png", "");
  media_->OmitContentLength("/i/3.png");
  // The line break is dropped from the folder name but kept in the text file, which holds the
  // title unchanged.
  const std::string title = "作者 第一行\n第二行";
  auto d = svc_->Enqueue(ctx_, "88", title, "", "",  "images",
                         {media_->url("/i/1"), media_->url("/i/2"), media_->url("/i/3.png")});
  ASSERT_TRUE(d);
  RunScheduler();
  auto done = WaitEntry(d->ID, Ended);
  ASSERT_EQ(done.Status, "done") << done.Error;
  std::string folder = kit::JoinPath(Downloads(), "作者 第一行第二行_88");
  EXPECT_EQ(done.FilePath, folder);
  // The first two extensions come from the content type, with image/jpeg giving jpg. The third
  // answer has no type, so png is taken from its address.
  EXPECT_EQ(Files(folder), (std::vector<std::string>{"1.webp", "2.jpg", "3.png", "文案.txt"}));
  EXPECT_EQ(dir_.Read("data/downloads/作者 第一行第二行_88/文案.txt"), title);
  EXPECT_EQ(done.BytesWritten, 10 + 4 + 3);
  // The third picture came without a length, so its 3 bytes count as written but not towards the
  // total: 17 against 14.
  EXPECT_EQ(done.BytesTotal, 10 + 4);
  EXPECT_EQ(Lookups(), 0u);
  for (const auto& h : media_->Hits()) {
    EXPECT_EQ(h.referer, "https://douyin.test/");
    EXPECT_EQ(h.user_agent, std::string(internal::httpclient::kMediaUserAgent));
  }
  // Deleting the entry removes what the post wrote, then the folder.
  ASSERT_TRUE(svc_->Delete(ctx_, d->ID));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(DownloadsTest, AnExpiredPictureListIsLookedUpAndWrittenAgain) {
  media_->Serve("/i/old1", "o", "image/jpeg");
  media_->ExpireOnce("/i/old1");
  media_->Serve("/i/new1", "n1", "image/png");
  media_->Serve("/i/new2", "n2", "image/gif");
  // The blank address is skipped and takes no number, so the second real picture becomes 2.gif and
  // not 3.gif.
  VideoInfo("90", "", {media_->url("/i/new1"), " ", media_->url("/i/new2")});
  auto d = svc_->Enqueue(ctx_, "90", "", "", "", "images", {media_->url("/i/old1")});
  RunScheduler();
  auto done = WaitEntry(d->ID, Ended);
  ASSERT_EQ(done.Status, "done") << done.Error;
  EXPECT_EQ(Files(done.FilePath), (std::vector<std::string>{"1.png", "2.gif", "文案.txt"}));
  EXPECT_EQ(Lookups(), 1u);
  // The fresh list is not stored.
  EXPECT_EQ(done.ImagesJSON, "[\"" + media_->url("/i/old1") + "\"]");
}

TEST_F(DownloadsTest, PicturesComeFromTheWorkWhenNoneWereGiven) {
  media_->Serve("/i/cover", "c", "image/webp");
  // The sources are tried in order: the work's pictures, the cover stored with the entry, then the
  // work's cover. The second case gives both covers, and the entry's must win.
  struct Case {
    const char* name;
    std::string aweme, entry_cover, info_cover;
    std::vector<std::string> images;
    std::string want_error;  // "" for done
  } cases[] = {
      {"the work's pictures", "91", "", "", {media_->url("/i/cover")}, ""},
      {"the entry's cover", "92", media_->url("/i/cover"), "https://cdn/unused", {}, ""},
      {"the work's cover", "93", "", media_->url("/i/cover"), {}, ""},
      {"nothing at all", "94", "", "", {}, "video_info missing images"},
  };
  RunScheduler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Enqueue because the scheduler is already running and may start the lookup at
    // once.
    VideoInfo(c.aweme, "", c.images, c.info_cover);
    auto d = svc_->Enqueue(ctx_, c.aweme, "", "", c.entry_cover, "images", {});
    ASSERT_TRUE(d) << d.error().message();
    auto ended = WaitEntry(d->ID, Ended);
    if (c.want_error.empty()) {
      EXPECT_EQ(ended.Status, "done") << ended.Error;
      EXPECT_EQ(Files(ended.FilePath), (std::vector<std::string>{"1.webp", "文案.txt"}));
    } else {
      // Enqueue took the entry without pictures; their absence only shows once the worker has done
      // its lookup.
      EXPECT_EQ(ended.Status, "failed");
      EXPECT_EQ(ended.Error, c.want_error);
    }
  }
}

TEST_F(DownloadsTest, AFailedLookupAfterAnExpiredListWrapsBothErrors) {
  media_->Serve("/i/e", "e", "image/jpeg");
  media_->ExpireOnce("/i/e");
  fixtures_->Set("douyin", "video_info", fa::Reply::JSON(500, {{"message", "down"}}), {{"aweme_id", "95"}});
  auto d = svc_->Enqueue(ctx_, "95", "", "", "", "images", {media_->url("/i/e")});
  RunScheduler();
  auto ended = WaitEntry(d->ID, Ended);
  EXPECT_EQ(ended.Status, "failed");
  // The first video_info is the prefix put before a failed lookup, the second belongs to the
  // lookup's own message.
  EXPECT_EQ(ended.Error, R"(download image status 403; video_info: video_info status 500: {"message":"down"})");
  // The folder and its text stay; the entry names no file.
  EXPECT_EQ(ended.FilePath, "");
  // The empty title fell back to the work id, and the folder is then just 95, without the id
  // joined on a second time.
  EXPECT_TRUE(dir_.Exists("data/downloads/95/文案.txt"));
}

}  // namespace
}  // namespace app::douyin
