// The Douyin download queue as the server binary runs it, across a restart:
// the process is killed outright while a video and an image post are on
// their way, and the next process answers its very first request with both
// already repaired and their partial files gone.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "cmd/server/accountserver_test.h"
#include "kit/json.h"
#include "testing/fakeaccount/media.h"

namespace cmd::server {
namespace {
namespace fa = ::testing::fakeaccount;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDownloadsToken = "d0d0d0d0d0d0d0d00123456789abcdef0123456789abcdefd0d0d0d0d0d0d0d0";

class DouyinDownloadRestart : public FakeAccountMediaServerTest {
 protected:
  DouyinDownloadRestart() : FakeAccountMediaServerTest(kDownloadsToken) {}
  std::string Enqueue(const kit::JSON& body) {
    auto [st, d] = Call("POST", "/api/douyin/downloads", body);
    EXPECT_EQ(st, 200) << d.dump();
    return d.value("id", "");
  }

};

TEST_F(DouyinDownloadRestart, TheFirstAnswerAfterAKillShowsTheCutDownloadsFailedAndTheirPartsGone) {
  cdn_->ServeGenerated("/v/evening.mp4", 1 << 20, "video/mp4");
  cdn_->StallAfter("/v/evening.mp4", 64 << 10);
  cdn_->ServeGenerated("/i/1", 1 << 20, "image/jpeg");
  cdn_->StallAfter("/i/1", 64 << 10);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [lst, login] = Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", "pa55-w0rd!"}, {"captcha", "1"}});
  ASSERT_EQ(lst, 200) << login.dump();
  std::string video = Enqueue({{"title", "傍晚"}, {"play_url", cdn_->url("/v/evening.mp4")}});
  std::string post = Enqueue({{"aweme_id", "8801"}, {"title", "图集"}, {"kind", "images"}, {"images", {cdn_->url("/i/1")}}});
  const std::string downloads = data_ + "/downloads";
  const std::string video_part = downloads + "/傍晚.mp4.part";
  const std::string post_part = downloads + "/图集_8801/1.jpg.part";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(video_part) && fs::exists(post_part); })) << child_->Output();
  ASSERT_TRUE(cdn_->WaitFor([](const std::vector<fa::MediaHit>& hits) {
    int stalled = 0;
    for (const auto& h : hits) stalled += h.bytes_sent >= (64u << 10);
    return stalled == 2;
  }, 60s));
  kit::JSON before = Call("GET", "/api/douyin/downloads").second["list"];
  for (const auto& d : before) EXPECT_EQ(d["status"], "running") << d.dump();
  child_->Signal(SIGKILL);
  ASSERT_TRUE(child_->Wait(30s).has_value());
  child_.reset();
  cdn_->Release();

  // The first request the new process answers is the queue itself.
  child_ = std::make_unique<testing::httptest::Child>(std::vector<std::string>{bin_}, env_, dir_);
  ASSERT_TRUE(child_->WaitForOutput("Server running at", kServerStartWait)) << child_->Output();
  auto [st, queue] = Call("GET", "/api/douyin/downloads");
  ASSERT_EQ(st, 200) << queue.dump();
  ASSERT_EQ(queue["list"].size(), 2u) << queue.dump();
  for (const auto& d : queue["list"]) {
    EXPECT_EQ(d["status"], "failed") << d.dump();
    EXPECT_EQ(d["error"], "interrupted by process restart") << d.dump();
  }
  EXPECT_FALSE(fs::exists(video_part));
  EXPECT_FALSE(fs::exists(post_part));
  // The post's folder and its text stay, as after any failed post.
  EXPECT_TRUE(fs::exists(downloads + "/图集_8801/文案.txt"));
  // Retried, the video comes whole.
  ASSERT_EQ(Call("POST", "/api/douyin/downloads/" + video + "/retry").first, 200);
  ASSERT_TRUE(WaitUntil([&] {
    kit::JSON list = Call("GET", "/api/douyin/downloads").second["list"];
    for (const auto& d : list) {
      if (d["id"] == video) return d["status"] == "done";
    }
    return false;
  })) << child_->Output();
  EXPECT_EQ(fs::file_size(downloads + "/傍晚.mp4"), 1u << 20);
  Stop();
}

}  // namespace
}  // namespace cmd::server
