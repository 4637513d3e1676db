// The release routes on a real HTTP server on 127.0.0.1 over the account
// Service and the fake account service, and the checks of release files.
#include "internal/shopauth/handler/release.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "internal/httpx/engine.h"
#include "internal/httpx/server.h"
#include "internal/shopauth/client.h"
#include "internal/shopauth/handler/handler.h"
#include "internal/shopauth/service.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"
#include "testing/httptest/client.h"
#include "testing/wait/wait.h"

namespace internal::shopauth::handler {
namespace {

namespace fa = ::testing::fakeaccount;
namespace ht = ::testing::httptest;
using namespace std::chrono_literals;

using ::testing::wait::WaitUntil;

// The cast to unsigned char matters because std::toupper is undefined for a negative char, which
// bytes above 127 are where char is signed.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Uses lstat, so that a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Splits an event stream at its "data: " marks and parses the text up to the blank line. An event
// that is not JSON becomes a null value instead of being dropped, so the counts and positions the
// tests compare stay true. If the closing blank line is absent, end is npos: the rest of the body
// is taken as one event and the next find ends the loop.
std::vector<kit::JSON> Events(const std::string& body) {
  std::vector<kit::JSON> out;
  size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    size_t end = body.find("\n\n", pos);
    auto j = kit::ParseJSON(body.substr(pos + 6, end - pos - 6));
    out.push_back(j ? *j : kit::JSON());
    pos = end;
  }
  return out;
}

// Runs the whole path of a release: an HTTP client calls http_, whose routes lead to handler_,
// which asks fake_ through svc_ and downloads the file from fake_ as well. Each test sets the
// release record and the file on fake_, then looks at the reply, the files under updates_ and the
// requests fake_ counted.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fa::Server::Start();
    ASSERT_TRUE(s);
    fake_ = std::move(*s);
    auto svc = Service::NewService(dir_.path(), fake_->base_url(), fake_->secret(), "");
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    // The opener only records the path, so a finished manual download can be checked without
    // starting anything on the machine.
    auto h = Handler::NewHandler(svc_, updates_, [this](const std::string& path) -> kit::Status {
      opened_.push_back(path);
      return {};
    });
    ASSERT_TRUE(h);
    handler_ = *h;
    // The release tests need this mode, because in "debug" both routes answer without asking the
    // service.
    handler_->SetMode("release");
    engine_ = std::make_unique<httpx::Engine>();
    auto& api = engine_->Group("/api");
    for (const auto& r : APIRoutes(handler_)) ASSERT_TRUE(api.Handle(r.method, r.path, r.handler));
    http_ = std::make_unique<httpx::Server>(*engine_);
    // Port 0 lets the system choose a free port, which http_->port() gives to the clients.
    ASSERT_TRUE(http_->Start("127.0.0.1", 0));
    // 300013 bytes in all: 300000 of filler and 13 of text at the end, so a copy that is cut short
    // gets another digest.
    content_ = std::string(300000, 'x') + "the new build";
    std::string tmp = dir_.Path("content.bin");
    // The stream is a temporary that closes at the end of this statement, so all bytes are in the
    // file before the next line hashes it.
    std::ofstream(tmp, std::ios::binary) << content_;
    digest_ = *fileSHA256(tmp);
  }
  void TearDown() override {
    // Stalled file replies are let go before the shutdown, so that no download still waits for
    // bytes while the server stops. Both pointers are tested because a failed assertion in SetUp
    // leaves the later members null.
    if (fake_) fake_->ReleaseStalls();
    if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
  }
  // The record is untidy on purpose: spaces surround the name and the checksum, and the checksum
  // is in upper case, so each successful download also shows that both are normalised before use.
  // There is no fileSize; a test that needs one adds it. Version code 15 is one above the 14 this
  // build reports.
  kit::JSON Release(bool silent, std::string file = "/files/core.bin") {
    return {{"hasUpdate", true},    {"silentUpdate", silent},          {"forceUpdate", false},
            {"versionName", "0.2.4"}, {"versionCode", 15},             {"downloadUrl", fake_->url(file)},
            {"fileName", " HalvoraCore-0.2.4 "}, {"checksumSha256", " " + Upper(digest_) + " "}};
  }
  ht::Response Call(const std::string& method, const std::string& target) {
    return ht::Do(http_->port(), ht::RequestSpec{method, target, {}, ""});
  }
  // The number of downloads the fake service saw, which tells a reused file from one fetched
  // again.
  size_t FileRequests(const std::string& path = "/files/core.bin") { return fake_->RequestsTo(path).size(); }

  // Members are initialised in this order, and updates_ and staged_ are built from the ones before
  // them, so dir_ has to stay first. Destruction runs the other way: the server goes before the
  // engine and handler it uses, and the folder goes last.
  testing::fixtures::TempDir dir_{"shopauth-release"};
  std::string updates_ = dir_.Path("updates");
  std::string staged_ = updates_ + "/pending-HalvoraCore";
  std::unique_ptr<fa::Server> fake_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<httpx::Engine> engine_;
  std::unique_ptr<httpx::Server> http_;
  std::vector<std::string> opened_;
  std::string content_, digest_;
};

TEST_F(ReleaseTest, OutsideReleaseModeNothingReachesTheService) {
  handler_->SetMode("debug");
  auto check = Call("GET", "/api/app-release/check");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body,
            R"({"data":{"currentVersionCode":14,"forceUpdate":false,"hasUpdate":false,"silentUpdate":false},"success":true})");
  auto download = Call("POST", "/api/app-release/download");
  EXPECT_EQ(download.status, 409);
  EXPECT_EQ(download.body, R"({"ok":false,"error":"没有可下载的更新","message":"没有可下载的更新"})");
  // The count covers both routes, so the replies above were made locally.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(ReleaseTest, TheCheckAsksForThisBuildAndPassesTheReplyOn) {
  auto check = Call("GET", "/api/app-release/check");
  EXPECT_EQ(check.status, 200);
  auto j = kit::ParseJSON(check.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["data"]["hasUpdate"], false);
  auto sent = fake_->RequestsTo("/auth/app-release/check");
  ASSERT_EQ(sent.size(), 1u);
  // The version code sent is the same 14 that the local reply in debug mode gives as
  // currentVersionCode.
  EXPECT_EQ(sent[0].query, "arch=amd64&os=linux&versionCode=14");
  EXPECT_TRUE(sent[0].signature_ok);
  // A status other than 200 comes back as the service gave it.
  fake_->ForceStatus("/auth/app-release/check", 418, R"({"message":"teapot"})");
  auto forced = Call("GET", "/api/app-release/check");
  EXPECT_EQ(forced.status, 418);
  EXPECT_EQ(forced.body, R"({"message":"teapot"})");
  // The forced status still holds here. The manual route makes a check of its own first and hands
  // on a refusal in place of starting an event stream.
  auto download = Call("POST", "/api/app-release/download");
  EXPECT_EQ(download.status, 418);
}

// Five checks at once, then two manual attempts, all meet one download that is held open by the
// stalled file. The order matters: everything up to ReleaseStalls needs the download to be
// running, everything after it needs it finished.
TEST_F(ReleaseTest, ASilentReleaseIsStagedOnceHoweverOftenItIsChecked) {
  testing::fixtures::LogCapture log;
  fake_->SetRelease(Release(true));
  fake_->ServeStallingFile("/files/core.bin", content_, 1000);
  std::vector<std::thread> checks;
  for (int i = 0; i < 5; ++i) checks.emplace_back([this] { EXPECT_EQ(Call("GET", "/api/app-release/check").status, 200); });
  // The joins return while the file is still stalled, which shows that a check replies without
  // waiting for the silent download it started.
  for (auto& t : checks) t.join();
  // The ".part" file is the sign that the download holds the flag; without this wait the manual
  // calls below could come too early to find it busy.
  ASSERT_TRUE(WaitUntil([&] { return Exists(updates_ + "/HalvoraCore-0.2.4.part"); }));
  // While it runs, the manual route refuses both kinds.
  auto silent = Call("POST", "/api/app-release/download");
  EXPECT_EQ(silent.status, 409);
  EXPECT_EQ(silent.body, R"({"ok":false,"error":"该版本为静默更新","message":"该版本为静默更新"})");
  // The refusal of a silent release comes before the test for a running download, so only a
  // release that is not silent can reach the second message. Both answers are 409 and differ in
  // the text alone.
  fake_->SetRelease(Release(false));
  auto busy = Call("POST", "/api/app-release/download");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"ok":false,"error":"已有下载正在进行","message":"已有下载正在进行"})");
  fake_->ReleaseStalls();
  // Staging runs in the background after the replies, so the file checks below have to wait for
  // its log line.
  ASSERT_TRUE(WaitUntil([&] { return log.HasPart("silent update staged " + staged_); }));
  EXPECT_EQ(FileRequests(), 1u);
  EXPECT_EQ(*fileSHA256(staged_), digest_);
  struct stat st;
  ASSERT_EQ(::stat(staged_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file passes through three names: the ".part" copy, the release's own name once the digest
  // matches, and the staged name. Only the last may remain.
  EXPECT_FALSE(Exists(updates_ + "/HalvoraCore-0.2.4"));
  EXPECT_FALSE(Exists(updates_ + "/HalvoraCore-0.2.4.part"));
  // The download carried no account headers.
  auto file = fake_->RequestsTo("/files/core.bin");
  EXPECT_FALSE(file[0].Header("x-auth-token") || file[0].Header("x-signature") || file[0].Header("cookie"));
}

TEST_F(ReleaseTest, ADigestMismatchLeavesNothingBehind) {
  testing::fixtures::LogCapture log;
  kit::JSON r = Release(true);
  // A well-formed checksum of the right length that does not match, so the failure comes from
  // comparing digests and not from the rule that a checksum is required.
  r["checksumSha256"] = std::string(64, 'a');
  fake_->SetRelease(r);
  fake_->ServeFile("/files/core.bin", content_);
  EXPECT_EQ(Call("GET", "/api/app-release/check").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return log.HasPart("silent update: silent update download: checksum mismatch: got "); }));
  EXPECT_TRUE(log.HasPart("want " + std::string(64, 'a')));
  EXPECT_FALSE(Exists(staged_));
  EXPECT_FALSE(Exists(updates_ + "/HalvoraCore-0.2.4"));
  EXPECT_FALSE(Exists(updates_ + "/HalvoraCore-0.2.4.part"));
  // A release without a checksum is refused before any download.
  r.erase("checksumSha256");
  fake_->SetRelease(r);
  // The check is repeated inside the wait because the first download may still hold the flag just
  // after its log line, and a check made in that moment starts nothing.
  ASSERT_TRUE(WaitUntil([&] {
    (void)Call("GET", "/api/app-release/check");
    return log.HasPart("silent update: silent update download: checksumSha256 is required");
  }));
  // The single request belongs to the mismatch above; the release without a checksum added none.
  EXPECT_EQ(FileRequests(), 1u);
}

TEST_F(ReleaseTest, TheManualDownloadStreamsProgressAndEndsWithDone) {
  kit::JSON r = Release(false);
  r["fileSize"] = 1048576;
  fake_->SetRelease(r);
  // The reply declares no length, so the total can only come from the record's fileSize, here
  // deliberately larger than the 300013 bytes really sent.
  fake_->ServeFile("/files/core.bin", content_, /*content_length=*/false);
  auto res = Call("POST", "/api/app-release/download");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(res.Header("cache-control").value_or(""), "no-cache");
  EXPECT_EQ(res.Header("x-accel-buffering").value_or(""), "no");
  auto events = Events(res.body);
  ASSERT_GE(events.size(), 2u) << res.body;
  EXPECT_EQ(events.front()["type"], "progress");
  EXPECT_EQ(events.front()["total"], 1048576);  // no length declared: the record's size
  // The copy ends at 300013 bytes and never reaches the total of 1048576, so reaching the size
  // cannot cause this report. The last progress event must still carry the full count, even when
  // the copy takes less than 200 ms.
  const auto& last_progress = events[events.size() - 2];
  EXPECT_EQ(last_progress["received"], static_cast<int64_t>(content_.size()));
  std::string path = updates_ + "/HalvoraCore-0.2.4";
  EXPECT_EQ(events.back(), (kit::JSON{{"type", "done"}, {"path", path}}));
  EXPECT_EQ(opened_, std::vector<std::string>{path});
  EXPECT_EQ(*fileSHA256(path), digest_);

  // The same release again: the file is there with its digest, one
  // progress event and no download.
  auto again = Call("POST", "/api/app-release/download");
  auto second = Events(again.body);
  // Exactly two events, and the total is now the real size of the file on disk, 300013, no longer
  // the 1048576 of the record.
  ASSERT_EQ(second.size(), 2u) << again.body;
  auto size = static_cast<int64_t>(content_.size());
  EXPECT_EQ(second[0], (kit::JSON{{"type", "progress"}, {"received", size}, {"total", size}}));
  EXPECT_EQ(second[1]["type"], "done");
  EXPECT_EQ(FileRequests(), 1u);
}

// The parts of this test share one updates folder, and the file that the first download leaves
// there shapes the cases after it.
TEST_F(ReleaseTest, WithoutAnySizeTheTotalIsMinusOneAndFailuresAreEvents) {
  fake_->SetRelease(Release(false));
  fake_->ServeFile("/files/core.bin", content_, false);
  auto events = Events(Call("POST", "/api/app-release/download").body);
  ASSERT_FALSE(events.empty());
  // Neither the reply nor the record gives a size, and -1 stands for that in the events.
  EXPECT_EQ(events.front()["total"], -1);

  kit::JSON bad = Release(false);
  // A file with this name and digest already lies in the folder from the download above. The
  // address is refused all the same, so it is checked before an existing file is reused.
  bad["downloadUrl"] = "ftp://127.0.0.1/x";
  fake_->SetRelease(bad);
  auto res = Call("POST", "/api/app-release/download");
  EXPECT_EQ(Events(res.body), (std::vector<kit::JSON>{
                                  {{"type", "error"}, {"error", "download url scheme must be http or https: ftp"}}}));
  bad = Release(false, "/files/missing.bin");
  // Another name is needed here: under the first one the existing file would match the digest and
  // the missing address would never be requested.
  bad["fileName"] = "other";
  fake_->SetRelease(bad);
  auto missing = Events(Call("POST", "/api/app-release/download").body);
  // One event means that the status is judged before any progress is reported.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["error"], "download app release status 404");
  EXPECT_FALSE(Exists(updates_ + "/other.part"));
}

// A reply that cannot be read or that reports failure gives 502, while a sound reply without an
// update gives 409. Each Fixture call replaces the reply for the same route.
TEST_F(ReleaseTest, TheCheckRepliesThatDoNotServeAreErrors) {
  fake_->Fixture("GET", "/auth/app-release/check", fa::Reply::Text(200, "{", "application/json"));
  auto broken = Call("POST", "/api/app-release/download");
  EXPECT_EQ(broken.status, 502);
  EXPECT_NE(broken.body.find("decode app-release check: "), std::string::npos) << broken.body;
  fake_->Fixture("GET", "/auth/app-release/check",
                 fa::Reply::JSON(200, {{"success", false}, {"message", "维护中"}, {"data", nullptr}}));
  auto failed = Call("POST", "/api/app-release/download");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"ok":false,"error":"app-release check success=false message=\"维护中\"","message":"app-release check success=false message=\"维护中\""})");
  fake_->Fixture("GET", "/auth/app-release/check",
                 fa::Reply::JSON(200, {{"success", true}, {"data", {{"hasUpdate", false}}}}));
  EXPECT_EQ(Call("POST", "/api/app-release/download").status, 409);
}

TEST_F(ReleaseTest, AClientThatLeavesEndsTheDownloadAndItsPartFile) {
  fake_->SetRelease(Release(false));
  fake_->ServeStallingFile("/files/core.bin", content_, 5000);
  std::string part = updates_ + "/HalvoraCore-0.2.4.part";
  {
    // A raw connection is used because Call waits for the whole reply, which cannot end while the
    // file is stalled. Leaving this block closes the connection in the middle of the stream.
    ht::Conn conn(http_->port());
    ASSERT_TRUE(conn.SendRaw("POST /api/app-release/download HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
      // An event may arrive in pieces, so the text is gathered until the word is complete.
      if (auto some = conn.ReadSome(50)) got += *some;
      return got.find("\"progress\"") != std::string::npos;
    }));
    // Seeing the file now gives its absence later a meaning: it was removed, not merely never
    // made.
    ASSERT_TRUE(Exists(part));
  }
  // Lets the body go on, so a download still waiting for bytes can move and come to its end.
  fake_->ReleaseStalls();
  ASSERT_TRUE(WaitUntil([&] { return !Exists(part); }));
  // The download flag is free again.
  ASSERT_TRUE(WaitUntil([&] { return Call("POST", "/api/app-release/download").status == 200; }));
}

// Without any size known, the copy stops one byte beyond the limit on any
// release file, and the digest refuses the file.
TEST_F(ReleaseTest, AFileWithoutAnySizeStopsAtTheClientsLimit) {
  fake_->ServeEndlessFile("/files/endless.bin", std::string(256 << 10, 'z'));
  ReleaseAsset release;
  release.DownloadURL = fake_->url("/files/endless.bin");
  release.FileName = "endless";
  release.ChecksumSHA256 = std::string(64, 'a');
  int64_t last_total = 0;
  // Calls the download directly, without handler or service, as the release is complete in itself.
  // Only the total is kept from the reports.
  auto got = downloadReleaseAsset(kit::Context::Background(), updates_, [&](int64_t, int64_t total) -> kit::Status {
    last_total = total;
    return {};
  }, release);
  ASSERT_FALSE(got);
  // The digest of the limit's bytes and one more.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  const std::string chunk(1 << 20, 'z');
  // Hashes kMaxReleaseBytes + 1 bytes in pieces of at most 1 MiB, the last one shorter when the
  // sum does not divide evenly. As every byte is the same, the digest depends on the length alone:
  // one byte more or less in the copy would give another value.
  for (size_t left = kMaxReleaseBytes + 1; left > 0;) {
    size_t n = std::min(left, chunk.size());
    EVP_DigestUpdate(md.get(), chunk.data(), n);
    left -= n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  // Two digits for each byte keep leading zeros, so 10 becomes "0a" and the 32 bytes make 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  EXPECT_EQ(got.error().message(), "checksum mismatch: got " + hex + " want " + std::string(64, 'a'));
  EXPECT_EQ(last_total, -1);
  EXPECT_FALSE(Exists(updates_ + "/endless.part"));
  EXPECT_FALSE(Exists(updates_ + "/endless"));
}

TEST(ReleaseChecksTest, NamesAddressesAndDigests) {
  struct Case {
    std::string in, want;
  };
  // The second column holds the cleaned name or the error text. The case with a zero byte gives
  // its lengths because a plain literal would end at that byte: 34 characters of message and 3 of
  // name make 37.
  const Case names[] = {
      {" HalvoraCore ", "HalvoraCore"},
      {"", "fileName is empty"},
      {"..", "fileName must not contain a path: .."},
      {".", "fileName must not contain a path: ."},
      {"a/b", "fileName must not contain a path: a/b"},
      {"a\\b", "fileName must not contain a path: a\\b"},
      {"C:core.exe", "fileName must not contain a path: C:core.exe"},
      {std::string("a\0b", 3), std::string("fileName must not contain a path: a\0b", 37)},
  };
  for (const auto& c : names) {
    auto got = releaseFileName(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
  // The scheme is compared without regard to case, yet the address comes back as written apart
  // from the trimming. The scheme is judged before the host, so the file address, which has no
  // host, fails for its scheme.
  const Case urls[] = {
      {" https://cdn.example/x.bin ", "https://cdn.example/x.bin"},
      {"HTTP://127.0.0.1:9/x", "HTTP://127.0.0.1:9/x"},
      {"", "download url is empty"},
      {"ftp://h/x", "download url scheme must be http or https: ftp"},
      {"file:///etc/passwd", "download url scheme must be http or https: file"},
      {"http:///x", "download url host is empty"},
      {"http:x", "download url host is empty"},
  };
  for (const auto& c : urls) {
    auto got = ParseHTTPURL(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
  EXPECT_EQ(checksumValue(std::nullopt), "");
  EXPECT_EQ(checksumValue(" AbC "), "abc");
  testing::fixtures::TempDir dir("release-digest");
  dir.Write("abc", "abc");
  // The published SHA-256 test value for "abc", which ties fileSHA256 to a result it did not
  // compute itself; the other tests take their digest from the same function.
  EXPECT_EQ(*fileSHA256(dir.Path("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::fixtures::LogCapture log;
  // Only the start is compared, because the path and the system's reason follow.
  EXPECT_EQ(fileSHA256(dir.Path("none")).error().message().rfind("open checksum file ", 0), 0u);
  // A file already under the staged name stays where it is.
  dir.Write("pending-HalvoraCore", "x");
  // Source and target are the same path here, so clearing the target before the move would lose
  // the build.
  EXPECT_EQ(*stagePendingCore(dir.Path("pending-HalvoraCore"), dir.path()), dir.Path("pending-HalvoraCore"));
  EXPECT_TRUE(Exists(dir.Path("pending-HalvoraCore")));
  // Another replaces an older staged build.
  dir.Write("new", "y");
  EXPECT_EQ(*stagePendingCore(dir.Path("new"), dir.path()), dir.Path("pending-HalvoraCore"));
  EXPECT_EQ(dir.Read("pending-HalvoraCore"), "y");
}

TEST(ReleaseChecksTest, ProgressIsReportedFirstLastAndAtMostEvery200ms) {
  std::vector<int64_t> reports;
  size_t written = 0;
  progressWriter w([&](std::string_view d) -> kit::Result<size_t> { written += d.size(); return d.size(); }, 30,
                   [&](int64_t received, int64_t) -> kit::Status {
                     reports.push_back(received);
                     return {};
                   });
  // Relies on the three writes following each other within 200 ms; a longer pause would add a
  // report for 20.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Write("0123456789"));
  // The first chunk reports; the next comes within 200 ms and does not;
  // the one that reaches the size does.
  EXPECT_EQ(reports, (std::vector<int64_t>{10, 30}));
  // The limit holds back reports, never data: the middle chunk was written too.
  EXPECT_EQ(written, 30u);
  // With a total of -1 the count cannot reach the size, but the first chunk is reported in any
  // case, so the callback's failure shows on the first Write.
  progressWriter failing([](std::string_view d) -> kit::Result<size_t> { return d.size(); }, -1,
                         [](int64_t, int64_t) -> kit::Status { return kit::Fail("client went away"); });
  EXPECT_EQ(failing.Write("x").error().message(), "client went away");
  // The byte is counted although Write fails, because the report comes after the chunk has gone to
  // the sink.
  EXPECT_EQ(failing.received(), 1);
}

}  // namespace
}  // namespace internal::shopauth::handler
