/*
 * Tests the history and playback side of the downloads service against fake account and media
 * servers and a temporary folder. Entry puts queue entries into a chosen state through the store,
 * and Play runs OpenPlay with a sink that records into a Relay. The tests then compare what was
 * returned with what the fakes saw: paths opened, lookups made and ranges requested. The playback
 * test depends on its order, as each address it expires or answer it sets shapes the fetches that
 * follow.
 */
#include <filesystem>

#include "app/douyin/testutil_test.h"
#include "kit/json.h"
#include "kit/path.h"

namespace app::douyin {
namespace {

namespace fa = ::testing::fakeaccount;
using namespace std::chrono_literals;

class HistoryTest : public DouyinTest {
 protected:
  void SetUp() override {
    DouyinTest::SetUp();
    StartFakes();
    Make();
  }
  // Status and file are written over the enqueued entry directly in the store, so a test can have
  // a "done" or "failed" entry without a download reaching that state.
  DouyinDownload Entry(const std::string& status, const std::string& file) {
    auto d = svc_->Enqueue(ctx_, "", "t", "https://cdn/x", "", "", {});
    EXPECT_TRUE(d);
    d->Status = status;
    d->FilePath = file;
    EXPECT_TRUE(store_->DouyinDownloads()->Update(ctx_, *d));
    return *d;
  }
  void VideoInfo(const std::string& aweme, const std::string& play) {
    kit::JSON video = {{"awemeId", aweme}, {"playUrl", play}};
    fixtures_->Set("douyin", "video_info", fa::Reply::JSON(200, {{"video", video}}), {{"aweme_id", aweme}});
  }
  // Counts since the journal was last cleared, so a test that needs a count for one call clears it
  // first.
  size_t Lookups() const { return fake_->RequestsTo("/api/douyin/v1/video_info").size(); }

  // What a relay received.
  struct Relay {
    int status = 0;
    std::string content_range;
    std::string body;
    // Tells "nothing was relayed" apart from an empty reply: it stays false unless on_head ran.
    bool head = false;
  };
  kit::Status Play(const std::string& aweme, const std::string& url, const std::string& range, Relay& out) {
    MediaSink sink;
    sink.on_head = [&](const internal::httpclient::ResponseHead& h) -> kit::Status {
      out.head = true;
      out.status = h.status;
      out.content_range = h.Get("Content-Range").value_or("");
      return {};
    };
    sink.on_body = [&](std::string_view piece) -> kit::Status {
      // The body may come in several pieces, so each is appended.
      out.body.append(piece);
      return {};
    };
    return svc_->OpenPlay(ctx_, aweme, url, range, sink);
  }
};

TEST_F(HistoryTest, ServingAnEntryNeedsAFinishedFile) {
  // The uppercase extension shows that the content type, "audio/mp4", doesn't depend on case.
  dir_.Write("data/downloads/a.M4A", "m4a");
  dir_.Write("data/downloads/post/1.jpg", "p");
  struct Case {
    std::string status, file, want_error, want_type;
  } cases[] = {
      {"pending", "", "download is not finished: pending", ""},
      {"running", "", "download is not finished: running", ""},
      {"failed", "", "download is not finished: failed", ""},
      {"canceled", "", "download is not finished: canceled", ""},
      {"done", "  ", "download file path is empty", ""},
      {"done", dir_.Path("data/downloads/post"), "download path is a directory", ""},
      {"done", dir_.Path("data/downloads/gone.mp4"), "stat download file: stat ", ""},
      {"done", dir_.Path("data/downloads/a.M4A"), "", "audio/mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.file);
    auto d = Entry(c.status, c.file);
    // The id is padded with blanks to show that it is trimmed before the lookup.
    auto got = svc_->OpenDownloadFile(ctx_, " " + d.ID + " ");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Path, c.file);
      EXPECT_EQ(got->ContentType, c.want_type);
    } else {
      ASSERT_FALSE(got);
      // Compared by prefix because the stat message goes on with the path and the system's own
      // text.
      EXPECT_TRUE(got.error().message().starts_with(c.want_error)) << got.error().message();
    }
  }
  EXPECT_TRUE(svc_->OpenDownloadFile(ctx_, "nope").error().Is(store::ErrDouyinDownloadNotFound));
}

TEST_F(HistoryTest, OpeningShowsTheFileOrItsFolder) {
  dir_.Write("data/downloads/post/1.jpg", "p");
  auto post = Entry("done", dir_.Path("data/downloads/post"));
  // Neither this file nor its folder "sub" is created here. OpenFolder still has to give the
  // parent, while for the existing folder "post" it gives "post" itself.
  auto gone = Entry("done", dir_.Path("data/downloads/sub/gone.mp4"));
  auto empty = Entry("pending", "");
  ASSERT_TRUE(svc_->OpenFile(ctx_, post.ID));
  ASSERT_TRUE(svc_->OpenFolder(ctx_, post.ID));
  ASSERT_TRUE(svc_->OpenFolder(ctx_, gone.ID));
  ASSERT_TRUE(svc_->OpenDir(ctx_));
  EXPECT_EQ(svc_->OpenFile(ctx_, empty.ID).error().message(), "download file path is empty");
  EXPECT_EQ(svc_->OpenFolder(ctx_, empty.ID).error().message(), "download file path is empty");
  // Four paths for six calls: the two refused ones must not reach the open-path function. The
  // first two are equal because "post" is a folder.
  EXPECT_EQ(opened_.Get(), (std::vector<std::string>{dir_.Path("data/downloads/post"),
                                                     dir_.Path("data/downloads/post"),
                                                     dir_.Path("data/downloads/sub"), dir_.Path("data/downloads")}));
}

TEST_F(HistoryTest, DeletingHistoryKeepsOrRemovesTheFileAndEntry) {
  auto repo = store_->DouyinDownloads();
  dir_.Write("data/downloads/keep.mp4", "k");
  dir_.Write("data/downloads/drop.mp4", "d");
  auto keep = Entry("done", dir_.Path("data/downloads/keep.mp4"));
  auto drop = Entry("done", dir_.Path("data/downloads/drop.mp4"));
  ASSERT_TRUE(repo->CreateHistory(ctx_, {"h-keep", keep.ID, "", "t", "", keep.FilePath, kit::Now()}));
  ASSERT_TRUE(repo->CreateHistory(ctx_, {"h-drop", drop.ID, "", "t", "", drop.FilePath, kit::Now()}));
  // This row has no queue entry and names a file that doesn't exist, so deletion has to cope with
  // both being absent.
  ASSERT_TRUE(repo->CreateHistory(ctx_, {"h-orphan", "", "", "t", "", dir_.Path("data/downloads/none"), kit::Now()}));

  // Without delete_file only the row goes; the file and the queue entry stay.
  ASSERT_TRUE(svc_->DeleteHistory(ctx_, "h-keep", false));
  EXPECT_TRUE(dir_.Exists("data/downloads/keep.mp4"));
  EXPECT_TRUE(repo->Get(ctx_, keep.ID));
  EXPECT_TRUE(repo->GetHistory(ctx_, "h-keep").error().Is(store::ErrDouyinDownloadHistoryNotFound));

  // The queue entry went first: the file and the row still go.
  ASSERT_TRUE(svc_->Delete(ctx_, drop.ID));
  // Written anew so that the file surely exists before the call, and its absence afterwards is the
  // work of DeleteHistory.
  dir_.Write("data/downloads/drop.mp4", "again");
  ASSERT_TRUE(svc_->DeleteHistory(ctx_, "h-drop", true));
  EXPECT_FALSE(dir_.Exists("data/downloads/drop.mp4"));
  EXPECT_TRUE(repo->GetHistory(ctx_, "h-drop").error().Is(store::ErrDouyinDownloadHistoryNotFound));

  ASSERT_TRUE(svc_->DeleteHistory(ctx_, "h-orphan", true));
  // The first call removed the row, and the row is looked up before anything else, so repeating it
  // reports not found.
  EXPECT_TRUE(svc_->DeleteHistory(ctx_, "h-orphan", true).error().Is(store::ErrDouyinDownloadHistoryNotFound));
  EXPECT_TRUE(svc_->OpenHistoryFile(ctx_, "nope").error().Is(store::ErrDouyinDownloadHistoryNotFound));
  EXPECT_TRUE(svc_->OpenHistoryFolder(ctx_, "nope").error().Is(store::ErrDouyinDownloadHistoryNotFound));
}

TEST_F(HistoryTest, TheHistoryListHoldsTheNewestHundred) {
  auto repo = store_->DouyinDownloads();
  auto base = kit::Now().UTC();
  // Each row is one second newer than the one before, h000 to h149. The newest hundred therefore
  // run from h149 down to h050, and the fifty oldest are left out.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(repo->CreateHistory(ctx_, {fmt::format("h{:03}", i), fmt::format("d{:03}", i), "", "t", "", "/x",
                                           base.Add(std::chrono::seconds(i))}));
  }
  auto list = svc_->ListHistory(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().ID, "h149");
  EXPECT_EQ(list->back().ID, "h050");
}

TEST_F(HistoryTest, PlaybackRelaysRangesAndRetriesOnce) {
  media_->ServeGenerated("/v/p.mp4", 5000, "video/mp4");
  Relay r;
  ASSERT_TRUE(Play("", media_->url("/v/p.mp4"), "bytes=100-199", r));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_range, "bytes 100-199/5000");
  // Both ends of a byte range are included, so 100-199 is 100 bytes starting at offset 100.
  EXPECT_EQ(r.body, fa::GeneratedBytes(100, 100));
  EXPECT_EQ(media_->HitsTo("/v/p.mp4").back().range, "bytes=100-199");

  // An expired stored address with a work id: one lookup, one more fetch.
  media_->ServeGenerated("/v/fresh.mp4", 10, "video/mp4");
  media_->ExpireOnce("/v/p.mp4");
  VideoInfo("31", media_->url("/v/fresh.mp4"));
  Relay again;
  ASSERT_TRUE(Play("31", media_->url("/v/p.mp4"), "bytes=0-", again));
  // The range went along to the new address: "bytes=0-" on a file of 10 bytes still gives 206,
  // with all 10 bytes.
  EXPECT_EQ(again.status, 206);
  EXPECT_EQ(again.body, fa::GeneratedBytes(0, 10));
  EXPECT_EQ(Lookups(), 1u);

  struct Case {
    const char* name;
    std::string aweme, url, want;
    size_t lookups;
  } cases[] = {
      {"nothing", " ", " ", "aweme_id or play_url is required", 0},
      {"music", "m-1", media_->url("/v/p.mp4"), "download video status 403", 0},
      {"no work id", "", media_->url("/v/p.mp4"), "download video status 403", 0},
      {"work id alone", "31", "", "download video status 403", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearJournal();
    media_->ExpireOnce("/v/p.mp4");
    if (c.url.empty()) {
      // Replaces the earlier answer for "31", so the lookup now leads to the address that was just
      // expired.
      VideoInfo("31", media_->url("/v/p.mp4"));
    }
    Relay out;
    auto st = Play(c.aweme, c.url, "", out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // The 403 must stay an error and never appear as a head at the sink; otherwise no retry would
    // be possible.
    EXPECT_FALSE(out.head);
    EXPECT_EQ(Lookups(), c.lookups);
  }
  media_->Release();

  // A failed lookup after an expired address names both errors.
  fake_->ClearJournal();
  media_->ExpireOnce("/v/p.mp4");
  fixtures_->Set("douyin", "video_info", fa::Reply::JSON(502, {{"message", "bad"}}), {{"aweme_id", "32"}});
  Relay failed;
  auto st = Play("32", media_->url("/v/p.mp4"), "", failed);
  ASSERT_FALSE(st);
  // The relay's error comes first, then the lookup's after "video_info: ". The lookup's own
  // message starts with the same word, so it appears twice.
  EXPECT_EQ(st.error().message(), R"(download video status 403; video_info: video_info status 502: {"message":"bad"})");
}

TEST_F(HistoryTest, PlaybackRefusesLocalAndOtherSchemesWithoutReadingAByte) {
  // The file really exists, so if it were read, its text would show up in the relayed body.
  dir_.Write("secret", "secret");
  media_->Redirect("/v/to-file", "file://" + dir_.Path("secret"));
  // The blank and the capital in " File:" must not get past the check, nor must a bare path
  // without a scheme. The last address is itself acceptable, so it can be refused only once its
  // redirect points to a file.
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1/a.mp3",
                                                         " File:///etc/passwd", "gopher://x", "/etc/passwd",
                                                         media_->url("/v/to-file")}) {
    SCOPED_TRACE(url);
    Relay out;
    auto st = Play("", url, "", out);
    ASSERT_FALSE(st);
    // Only the phrase is looked for, because the text around it may differ between a refused
    // address and a refused redirect.
    EXPECT_NE(st.error().message().find("unsupported protocol"), std::string::npos) << st.error().message();
    EXPECT_FALSE(out.head);
    EXPECT_EQ(out.body, "");
  }
}

}  // namespace
}  // namespace app::douyin
