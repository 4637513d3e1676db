// The server binary against links and FIFOs planted in the folders it
// writes: downloads, image posts, copies, the analysis media cache and the
// release download. Whatever is planted, nothing outside is written and the
// file lands as a regular file, or the write is refused. Also a FIFO in
// place of the token file, and the modes of what the server writes into
// folders the user chose and into its own data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cmd/server/accountserver_test.h"
#include "internal/shopauth/handler/release.h"
#include "kit/json.h"
#include "testing/fakeaccount/gateway.h"
#include "testing/fakeaccount/media.h"

namespace cmd::server {
namespace {

namespace fa = ::testing::fakeaccount;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFilesToken = "f11e5f11e5f11e5f0123456789abcdef0123456789abcdeff11e5f11e5f11e5f";
const std::string kVictimText = "outside, untouched";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t LMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Every name below dir with its bytes, so that a test sees nothing new or
// changed there.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string line = fs::relative(e.path(), dir).string();
    if (e.is_regular_file()) line += "=" + ReadAll(e.path().string());
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class PlantedLinksTest : public FakeAccountMediaServerTest {
 protected:
  PlantedLinksTest() : FakeAccountMediaServerTest(kFilesToken) {}
  void SetUp() override {
    FakeAccountMediaServerTest::SetUp();
    if (HasFatalFailure()) return;
    outside_ = dir_ + "/outside";
    FreshOutside();
  }
  // The outside folder anew, with only its victim file, so that one case's
  // harm does not show in the next.
  void FreshOutside() {
    fs::remove_all(outside_);
    Write(outside_ + "/victim", kVictimText);
    ASSERT_EQ(::chmod((outside_ + "/victim").c_str(), 0644), 0);
  }
  void TearDown() override {
    FakeAccountMediaServerTest::TearDown();
  }

  kit::JSON Download(const std::string& id) {
    kit::JSON list = Call("GET", "/api/douyin/downloads").second["list"];
    for (const auto& d : list) {
      if (d.value("id", "") == id) return d;
    }
    return nullptr;
  }
  // Posts the download and waits until it has ended; its last view.
  kit::JSON DownloadToTheEnd(const kit::JSON& body) {
    auto [st, d] = Call("POST", "/api/douyin/downloads", body);
    EXPECT_EQ(st, 200) << d.dump();
    std::string id = d.value("id", "");
    kit::JSON last;
    EXPECT_TRUE(WaitUntil([&] {
      last = Download(id);
      std::string s = last.is_null() ? "" : last.value("status", "");
      return s == "done" || s == "failed";
    })) << last.dump();
    return last;
  }
  void Link(const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(target, at);
  }
  void Fifo(const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  }
  void LogIn() {
    auto [st, login] = Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", "pa55-w0rd!"}, {"captcha", "1"}});
    ASSERT_EQ(st, 200) << login.dump();
  }
  void UseWorkspace(const std::string& root) {
    fs::create_directories(root);
    auto [st, view] = Call("PUT", "/api/archives/workspace", kit::JSON{{"root_path", root}});
    ASSERT_EQ(st, 200) << view.dump();
  }
  // Nothing outside changed.
  void OutsideUntouched(const std::string& what) {
    EXPECT_EQ(Listing(outside_), std::vector<std::string>{"victim=" + kVictimText}) << what;
    EXPECT_EQ(LMode(outside_ + "/victim") & 07777, 0644u) << what;
  }

  std::string outside_;
};

// One plant: what is put where before the write, and where the written file
// then is (empty: the write is refused).
struct Plant {
  std::string name;
  std::function<void()> plant;
  std::function<kit::JSON()> write;  // the download or copy it made
  std::string lands;                 // the file that must be regular
  std::string content;
};

TEST_F(PlantedLinksTest, DownloadsImagePostsAndCopiesNeverFollowAPlantedLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  const std::string ws = dir_ + "/ws";
  ASSERT_NO_FATAL_FAILURE(UseWorkspace(ws));
  const std::string dl = ws + "/downloads";
  fs::create_directories(dl);
  cdn_->Serve("/v/clip.mp4", "video-bytes", "video/mp4");
  cdn_->Serve("/i/1.jpg", "jpeg-bytes", "image/jpeg");
  fa::GatewayFixtures gateway(*account_);
  cdn_->Serve("/a/7351.mp3", "ID3", "audio/mpeg");
  account_->SetASR({.polls = {"SUCCEEDED"}, .text = "今天讲三件好物"});
  auto video = [this](const std::string& title) {
    return [this, title] { return DownloadToTheEnd({{"title", title}, {"play_url", cdn_->url("/v/clip.mp4")}}); };
  };
  auto images = [this](const std::string& title, const std::string& id) {
    return [this, title, id] {
      return DownloadToTheEnd(
          {{"kind", "images"}, {"aweme_id", id}, {"title", title}, {"images", {cdn_->url("/i/1.jpg")}}});
    };
  };
  auto copy = [this, &gateway](const std::string& id) {
    return [this, &gateway, id] {
      gateway.Set("douyin", "video_info",
                  fa::Reply::JSON(200, {{"video", {{"awemeId", id}}},
                                        {"extra", {{"music", {{"playUrl", cdn_->url("/a/7351.mp3")}}}}}}));
      return Call("POST", "/api/douyin/extract-copy", {{"aweme_id", id}, {"title", "好物"}}).second;
    };
  };
  const std::string victim = outside_ + "/victim";
  std::vector<Plant> plants = {
      {"video: link at the final name", [&] { Link(victim, dl + "/甲.mp4"); }, video("甲"), dl + "/甲.mp4",
       "video-bytes"},
      {"video: link at the .part", [&] { Link(victim, dl + "/乙.mp4.part"); }, video("乙"), dl + "/乙.mp4",
       "video-bytes"},
      {"video: FIFO at the final name", [&] { Fifo(dl + "/丙.mp4"); }, video("丙"), dl + "/丙.mp4", "video-bytes"},
      {"image post: its folder a link", [&] { Link(outside_, dl + "/丁_801"); }, images("丁", "801"), "", ""},
      {"image post: link at the text", [&] { Link(victim, dl + "/戊_802/文案.txt"); }, images("戊", "802"),
       dl + "/戊_802/文案.txt", "戊"},
      {"image post: link at a picture's .part", [&] { Link(victim, dl + "/己_803/1.jpg.part"); },
       images("己", "803"), dl + "/己_803/1.jpg", "jpeg-bytes"},
      {"image post: FIFO at a picture", [&] { Fifo(dl + "/辛_804/1.jpg"); }, images("辛", "804"),
       dl + "/辛_804/1.jpg", "jpeg-bytes"},
      {"copy: link at the text", [&] { Link(victim, dl + "/好物_7351.txt"); }, copy("7351"), dl + "/好物_7351.txt",
       "今天讲三件好物"},
      {"copy: FIFO at the text", [&] { Fifo(dl + "/好物_7352.txt"); }, copy("7352"), dl + "/好物_7352.txt",
       "今天讲三件好物"},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    FreshOutside();
    p.plant();
    kit::JSON got = p.write();
    ASSERT_TRUE(got.is_object()) << "no answer";
    OutsideUntouched(p.name);
    if (p.lands.empty()) {
      EXPECT_EQ(got.value("status", ""), "failed") << got.dump();
      continue;
    }
    EXPECT_NE(got.value("status", "done"), "failed") << got.dump();
    EXPECT_TRUE(S_ISREG(LMode(p.lands))) << got.dump();
    EXPECT_EQ(ReadAll(p.lands), p.content);
  }

  // A workspace whose downloads folder is a link to outside: the workspace
  // is the user's choice, the link in it is not.
  const std::string ws2 = dir_ + "/ws2";
  fs::create_directories(ws2);
  Link(outside_, ws2 + "/downloads");
  ASSERT_NO_FATAL_FAILURE(UseWorkspace(ws2));
  FreshOutside();
  kit::JSON copied = copy("7353")();
  EXPECT_NE(copied.dump().find("path escapes its root"), std::string::npos) << copied.dump();
  // The list still answers every download it holds, and names the folder
  // it refused beside them; a new download is refused before it is queued.
  auto [lst, listed] = Call("GET", "/api/douyin/downloads");
  EXPECT_EQ(lst, 200) << listed.dump();
  EXPECT_TRUE(listed.contains("dir")) << listed.dump();
  EXPECT_GE(listed["list"].size(), 6u) << listed.dump();
  ASSERT_EQ(listed["refused"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["refused"][0].value("path", ""), ws2 + "/downloads") << listed.dump();
  EXPECT_EQ(listed["refused"][0].value("error", ""),
            "mkdir downloads " + ws2 + "/downloads: mkdir " + ws2 + "/downloads: path escapes its root")
      << listed.dump();
  const size_t held = listed["list"].size();
  auto [qst, queued] = Call("POST", "/api/douyin/downloads", {{"title", "庚"}, {"play_url", cdn_->url("/v/clip.mp4")}});
  EXPECT_EQ(qst, 400) << queued.dump();
  EXPECT_NE(queued.value("error", "").find("mkdir downloads " + ws2 + "/downloads"), std::string::npos)
      << queued.dump();
  EXPECT_NE(queued.value("error", "").find("path escapes its root"), std::string::npos) << queued.dump();
  EXPECT_EQ(Call("GET", "/api/douyin/downloads").second["list"].size(), held);
  OutsideUntouched("a workspace's downloads a link");
  EXPECT_EQ(Call("GET", "/api/health").first, 200);
}

TEST_F(PlantedLinksTest, TheMediaCacheNeverFollowsAPlantedLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  cdn_->Serve("/i/avatar.jpg", "avatar-bytes", "image/jpeg");
  const std::string media = data_ + "/douyin-media";
  Link(outside_, media + "/MS4w.linked");
  Link(outside_ + "/victim", media + "/MS4w.final/avatar.jpg");
  auto save = [this](const std::string& sec_uid) {
    return Call("PUT", "/api/douyin/analysis",
                {{"author", {{"secUid", sec_uid}, {"nickname", "店"}, {"avatar", cdn_->url("/i/avatar.jpg")}}}});
  };
  auto [lst, linked] = save("MS4w.linked");
  EXPECT_NE(lst, 200) << linked.dump();
  OutsideUntouched("a link as the creator's folder");

  FreshOutside();
  auto [fst, saved] = save("MS4w.final");
  ASSERT_EQ(fst, 200) << saved.dump();
  OutsideUntouched("a link at the avatar");
  EXPECT_TRUE(S_ISREG(LMode(media + "/MS4w.final/avatar.jpg")));
  EXPECT_EQ(ReadAll(media + "/MS4w.final/avatar.jpg"), "avatar-bytes");
}

TEST_F(PlantedLinksTest, TheReleaseDownloadNeverFollowsAPlantedLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string build = "the next build";
  const std::string file = dir_ + "/release.bin";
  Write(file, build);
  auto digest = internal::shopauth::handler::fileSHA256(file);
  ASSERT_TRUE(digest);
  const std::string updates = data_ + "/updates";
  const std::string staged = updates + "/pending-HalvoraCore";
  account_->ServeFile("/files/core", build);
  auto staged_count = [&] {
    size_t n = 0;
    std::string out = child_->Output(), line = "silent update staged " + staged;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  auto announce = [&](const std::string& name) {
    size_t before = staged_count();
    account_->SetRelease({{"hasUpdate", true}, {"silentUpdate", true}, {"downloadUrl", account_->url("/files/core")},
                          {"fileName", name}, {"checksumSha256", *digest}});
    ASSERT_EQ(Call("GET", "/api/app-release/check").first, 200);
    ASSERT_TRUE(WaitUntil([&] { return staged_count() > before; })) << child_->Output();
  };

  // A link at the .part.
  Link(outside_ + "/victim", updates + "/CoreA.part");
  ASSERT_NO_FATAL_FAILURE(announce("CoreA"));
  OutsideUntouched("a link at the release's .part");
  EXPECT_TRUE(S_ISREG(LMode(staged)));
  EXPECT_EQ(ReadAll(staged), build);
  ASSERT_EQ(::unlink(staged.c_str()), 0);
  FreshOutside();

  // A link at the final name to a file outside that carries the right
  // digest: it is neither made the owner's program nor staged as a link.
  Write(outside_ + "/copy", build);
  ASSERT_EQ(::chmod((outside_ + "/copy").c_str(), 0644), 0);
  Link(outside_ + "/copy", updates + "/CoreB");
  ASSERT_NO_FATAL_FAILURE(announce("CoreB"));
  EXPECT_EQ(LMode(outside_ + "/copy") & 07777, 0644u);
  EXPECT_TRUE(S_ISREG(LMode(staged)));
  EXPECT_EQ(LMode(staged) & 07777, 0700u);
  EXPECT_EQ(ReadAll(staged), build);
  EXPECT_EQ(ReadAll(outside_ + "/victim"), kVictimText);
}

TEST_F(PlantedLinksTest, AFIFOInPlaceOfTheTokenFileDoesNotHoldTheStart) {
  fs::create_directories(data_);
  Fifo(data_ + "/runtime-id");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Call("GET", "/api/health").first, 200);
  // A login then puts a real token file in its place.
  ASSERT_NO_FATAL_FAILURE(LogIn());
  EXPECT_TRUE(S_ISREG(LMode(data_ + "/runtime-id")));
  EXPECT_EQ(LMode(data_ + "/runtime-id") & 07777, 0600u);
}

// What lands in a folder the user chose gets the usual modes within the
// user's umask; the data folder and what the server keeps in it stay the
// user's alone.
TEST_F(PlantedLinksTest, FilesTheUserKeepsGetTheUsualModes) {
  mode_t old = ::umask(022);
  Start();
  ::umask(old);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(LogIn());
  cdn_->Serve("/v/clip.mp4", "video-bytes", "video/mp4");
  cdn_->Serve("/i/1.jpg", "jpeg-bytes", "image/jpeg");

  // In the data folder, without a workspace.
  kit::JSON inside = DownloadToTheEnd({{"title", "私"}, {"play_url", cdn_->url("/v/clip.mp4")}});
  ASSERT_EQ(inside.value("status", ""), "done") << inside.dump();
  EXPECT_EQ(LMode(data_) & 07777, 0700u);
  EXPECT_EQ(LMode(data_ + "/downloads") & 07777, 0700u);
  EXPECT_EQ(LMode(inside["file_path"]) & 07777, 0600u);
  EXPECT_EQ(LMode(data_ + "/runtime-id") & 07777, 0600u);

  // In a folder the user chose, made by the server.
  const std::string chosen = dir_ + "/mine/videos";
  auto [sst, settings] = Call("PUT", "/api/douyin/downloads/settings", {{"concurrency", 2}, {"dir", chosen}});
  ASSERT_EQ(sst, 200) << settings.dump();
  kit::JSON kept = DownloadToTheEnd({{"title", "公"}, {"play_url", cdn_->url("/v/clip.mp4")}});
  ASSERT_EQ(kept.value("status", ""), "done") << kept.dump();
  EXPECT_EQ(LMode(chosen) & 07777, 0755u);
  EXPECT_EQ(LMode(kept["file_path"]) & 07777, 0644u);
  kit::JSON post = DownloadToTheEnd(
      {{"kind", "images"}, {"aweme_id", "901"}, {"title", "图"}, {"images", {cdn_->url("/i/1.jpg")}}});
  ASSERT_EQ(post.value("status", ""), "done") << post.dump();
  EXPECT_EQ(LMode(chosen + "/图_901") & 07777, 0755u);
  EXPECT_EQ(LMode(chosen + "/图_901/文案.txt") & 07777, 0644u);
  EXPECT_EQ(LMode(chosen + "/图_901/1.jpg") & 07777, 0644u);
}

}  // namespace
}  // namespace cmd::server
