// The Douyin download, history and playback routes against the real
// composed server, the fake account service (logged in) and its media CDN.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "app/douyin/downloads.h"
#include "app/handler/features.h"
#include "app/handler/testutil_test.h"
#include "app/store/store.h"
#include "internal/shopauth/service.h"
#include "kit/text.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/gateway.h"
#include "testing/fakeaccount/media.h"
#include "testing/httptest/client.h"
#include "testing/wait/wait.h"

namespace app::handler {
namespace {

namespace fa = ::testing::fakeaccount;
using testutil::Server;
using namespace std::chrono_literals;

// Each test gets its own account fake, media fake and server, plus a thread that works the
// download queue. Tests speak to the server over HTTP and reach into its services only for what no
// route here offers: login, logout and the stored record.
class DouyinDownloadRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fa::Server::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
    // Built on *fake_ and declared after it, so it is destroyed before it.
    fixtures_ = std::make_unique<fa::GatewayFixtures>(*fake_);
    auto m = fa::MediaServer::Start();
    ASSERT_TRUE(m) << m.error().message();
    media_ = std::move(*m);
    // The account fake has to be up by now, as its address and signing secret go into the server's
    // options.
    server_ = Server::Start({.node_api_base = fake_->base_url(), .api_sign_secret = fake_->secret()});
    ASSERT_TRUE(server_);
    // Looking up a work by id needs a login; the playback test logs out again to see the 401.
    ASSERT_TRUE(server_->services().shop->Login("demo", "pa55-w0rd!", "1"));
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    cancel_ = cancel;
    // Without this thread an enqueued entry would stay pending. The capture holds its own handle
    // on the downloads, so the thread does not read the fixture's members.
    runner_ = std::thread([d = server_->services().douyin.downloads, ctx] { (void)d->Run(ctx); });
  }
  // Runs even when an ASSERT ended SetUp early, hence the two guards: cancel_ may be empty and the
  // thread never started. The order matters: cancel makes Run return, join waits for it, and only
  // then does the server, whose service the thread uses, go away.
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }
  // The default download folder, below the server's own data directory.
  std::string Downloads() const { return server_->data_dir() + "/downloads"; }
  // Enqueues a video of the fake's path and waits until it has ended.
  kit::JSON Download(const std::string& path, const std::string& title) {
    auto [status, d] = server_->Call("POST", "/api/douyin/downloads",
                                     kit::JSON{{"title", title}, {"play_url", media_->url(path)}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has one.
    EXPECT_EQ(status, 200) << d.dump();
    // Waits for every way a download can end, so a failed transfer comes back at once and shows in
    // the caller's check instead of as a timeout.
    return WaitStatus(d.value("id", ""), {"done", "failed", "canceled"});
  }
  // Polls the list route until the entry has one of the wanted statuses. On a timeout it records a
  // failure and still returns the entry as last seen, or null if it never appeared, so callers
  // must not take the return as proof of the status.
  kit::JSON WaitStatus(const std::string& id, std::set<std::string> want) {
    kit::JSON last;
    bool reached = ::testing::wait::WaitUntil([&] {
      auto [status, list] = server_->Call("GET", "/api/douyin/downloads");
      for (const auto& d : list["list"]) {
        if (d.value("id", "") != id) continue;
        // Kept before the status is compared, so that the failure message can show where the entry
        // got stuck.
        last = d;
        if (want.count(d.value("status", ""))) return true;
      }
      return false;
    });
    if (reached) return last;
    ADD_FAILURE() << "download " << id << " stayed " << last.dump();
    return last;
  }

  // Members are destroyed in reverse order, and TearDown has already reset server_, so both fakes
  // outlive the server that calls them.
  std::unique_ptr<fa::Server> fake_;
  std::unique_ptr<fa::GatewayFixtures> fixtures_;
  std::unique_ptr<fa::MediaServer> media_;
  std::unique_ptr<Server> server_;
  // Empty until SetUp is nearly through, which TearDown relies on.
  kit::CancelFunc cancel_;
  std::thread runner_;
};

// Covers the answers before anything was downloaded, and that a refused settings change leaves the
// stored settings alone.
TEST_F(DouyinDownloadRoutesTest, AnEmptyQueueAndTheSettingsRoute) {
  auto r = server_->Do("GET", "/api/douyin/downloads");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  // Comparing the whole body also proves that nothing beyond dir and list is written when no
  // record was refused.
  EXPECT_EQ(r.body, kit::Dump(kit::JSON{{"dir", Downloads()}, {"list", kit::JSON::array()}}));

  // The settings path is not taken for an entry id.
  auto [status, s] = server_->Call("GET", "/api/douyin/downloads/settings");
  ASSERT_EQ(status, 200) << s.dump();
  // The defaults of a fresh server: two transfers at a time, into the default folder.
  EXPECT_EQ(s["concurrency"], 2);
  EXPECT_EQ(s["dir"], Downloads());
  EXPECT_EQ(s["default_dir"], Downloads());
  EXPECT_TRUE(s["updated_at"].get<std::string>().ends_with("Z"));

  // 8 is the top of the allowed range, and the first bad body below is one above it. No dir is
  // sent, so the key may be left out.
  std::tie(status, s) = server_->Call("PUT", "/api/douyin/downloads/settings", kit::JSON{{"concurrency", 8}});
  ASSERT_EQ(status, 200) << s.dump();
  EXPECT_EQ(s["concurrency"], 8);
  // Bodies that fail at different stages: 9 decodes and is refused by the range check, while a
  // string, a fraction or cut-off JSON does not get past the decoding.
  struct Bad {
    std::string body;
    std::string want;
  } bad[] = {
      {R"({"concurrency":9})", "concurrency must be 1-8"},
      {"", "concurrency must be 1-8"},
      {R"({"concurrency":"3"})", "decode json: "},
      {R"({"concurrency":2.5})", "decode json: "},
      {"{", "decode json: "},
  };
  for (const auto& b : bad) {
    // Uses Do with raw text, since some of these bodies are not JSON and could not be built as a
    // JSON value.
    auto got = server_->Do("PUT", "/api/douyin/downloads/settings", b.body);
    EXPECT_EQ(got.status, 400) << b.body;
    auto err = kit::ParseJSON(got.body);
    ASSERT_TRUE(err) << got.body;
    // Only the start is compared, because the decoder's own detail follows "decode json: ".
    EXPECT_TRUE((*err)["error"].get<std::string>().starts_with(b.want)) << got.body;
  }
  std::tie(status, s) = server_->Call("GET", "/api/douyin/downloads/settings");
  // Still the 8 saved above: none of the refused bodies changed anything.
  EXPECT_EQ(s["concurrency"], 8);
}

// Follows a download from the queue to its file and its history row, then deletes history twice:
// once keeping the file, once with it.
TEST_F(DouyinDownloadRoutesTest, AFinishedDownloadIsServedAndItsHistoryDeleted) {
  media_->Serve("/v/a.mp4", std::string(1000, 'v'), "video/mp4");
  auto d = Download("/v/a.mp4", "片");
  ASSERT_EQ(d["status"], "done") << d.dump();
  // The file is named after the title, with the extension that fits video/mp4.
  EXPECT_EQ(d["file_path"], Downloads() + "/片.mp4");
  EXPECT_EQ(d["bytes_total"], 1000);
  // A field of the stored record that the view must not expose.
  EXPECT_FALSE(d.contains("images_json"));
  std::string id = d["id"];

  // Both ends of a range count, so 0-99 is 100 of the 1000 bytes and the status is 206.
  auto file = server_->Do("GET", "/api/douyin/downloads/" + id + "/file", "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(file.status, 206);
  EXPECT_EQ(file.body, std::string(100, 'v'));
  EXPECT_EQ(file.Header("Content-Type").value_or(""), "video/mp4");
  EXPECT_EQ(file.Header("X-Content-Type-Options").value_or(""), "nosniff");

  auto [status, history] = server_->Call("GET", "/api/douyin/downloads/history");
  ASSERT_EQ(status, 200);
  // Finishing the download wrote this row by itself; no request asked for it.
  ASSERT_EQ(history["list"].size(), 1u);
  std::string hid = history["list"][0]["id"];
  // The row has an id of its own, and download_id ties it to the queue entry. The history routes
  // take hid, not id.
  EXPECT_EQ(history["list"][0]["download_id"], id);
  EXPECT_EQ(server_->Do("GET", "/api/douyin/downloads/history/" + hid + "/file").body, std::string(1000, 'v'));

  // Without a body only the row goes.
  auto kept = server_->Do("DELETE", "/api/douyin/downloads/history/" + hid);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, R"({"ok":true})");
  EXPECT_TRUE(std::filesystem::exists(Downloads() + "/片.mp4"));
  // The queue entry outlives its history row.
  EXPECT_EQ(server_->Call("GET", "/api/douyin/downloads").second["list"].size(), 1u);

  // With delete_file the file and the entry go as well.
  media_->Serve("/v/b.mp4", "b", "video/mp4");
  auto b = Download("/v/b.mp4", "二");
  std::tie(status, history) = server_->Call("GET", "/api/douyin/downloads/history");
  // One row again, not two: the first download's row was deleted above, so this must be the second
  // one's.
  ASSERT_EQ(history["list"].size(), 1u);
  hid = history["list"][0]["id"];
  auto gone = server_->Do("DELETE", "/api/douyin/downloads/history/" + hid, R"({"delete_file":true})");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(std::filesystem::exists(Downloads() + "/二.mp4"));
  auto list = server_->Call("GET", "/api/douyin/downloads").second["list"];
  // Of the two queue entries only the first is left, which shows that delete_file reached the
  // second entry and no further.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  // The row is gone, so deleting it again finds nothing.
  EXPECT_EQ(server_->Do("DELETE", "/api/douyin/downloads/history/" + hid).status, 404);
}

// A running transfer shows its bytes so far, from memory: storage keeps the
// counts of the start until the transfer ends.
TEST_F(DouyinDownloadRoutesTest, TheQueueShowsTheBytesSoFarOfARunningTransfer) {
  constexpr int64_t kSize = 8 << 20;
  media_->ServeGenerated("/v/slow", kSize, "video/mp4");
  // 32 KiB every 100 ms makes 256 pieces of the 8 MiB, about 26 seconds, so there is ample time to
  // catch the transfer running.
  media_->SetPace("/v/slow", 32 << 10, 100ms);
  auto [status, d] = server_->Call("POST", "/api/douyin/downloads",
                                   kit::JSON{{"title", "慢"}, {"play_url", media_->url("/v/slow")}});
  ASSERT_EQ(status, 200) << d.dump();
  std::string id = d["id"];
  // Two readings of the running entry, the second further on.
  std::vector<int64_t> seen;
  kit::JSON last;
  ::testing::wait::WaitUntil([&] {
    kit::JSON list = server_->Call("GET", "/api/douyin/downloads").second["list"];
    for (const auto& e : list) {
      if (e["id"] != id) continue;
      last = e;
      // Other statuses are passed over, so both readings come from the running transfer.
      if (e["status"] != "running") continue;
      int64_t written = e["bytes_written"];
      // A reading counts only if it is above the one before, so two of them prove that the number
      // moves.
      if (written > 0 && (seen.empty() || written > seen.back())) {
        EXPECT_EQ(e["bytes_total"], kSize) << e.dump();
        seen.push_back(written);
      }
    }
    // Also stops once the entry is neither pending nor running, so a transfer that failed early is
    // reported right away.
    return seen.size() >= 2 || (last.value("status", "") != "running" && last.value("status", "") != "pending");
  });
  ASSERT_EQ(seen.size(), 2u) << last.dump();
  // Still short of the full size, so the second reading too was taken in mid-transfer.
  EXPECT_LT(seen[1], kSize);
  // Read from the store and not through the route, which would put the live count from memory in
  // place of the stored 0.
  auto stored = *server_->services().app_store->DouyinDownloads()->Get(kit::Context::Background(), id);
  EXPECT_EQ(stored.Status, "running");
  EXPECT_EQ(stored.BytesWritten, 0);
  ASSERT_EQ(server_->Call("POST", "/api/douyin/downloads/" + id + "/cancel").first, 200);
  // Ends the slow transfer, which would otherwise go on for the rest of its 26 seconds.
  EXPECT_EQ(WaitStatus(id, {"canceled"})["status"], "canceled");
}

// Goes through the refusals by cause: 400 for a request or a state that does not allow the action,
// 404 for an unknown id. The messages are checked as well, as they tell a missing download from a
// missing history row.
TEST_F(DouyinDownloadRoutesTest, RefusalsAndMissingRecords) {
  media_->Serve("/v/c.mp4", "c", "video/mp4");
  // A finished entry, which the first two cases need: it can be neither retried nor canceled.
  auto done = Download("/v/c.mp4", "c");
  std::string id = done["id"];
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/douyin/downloads/" + id + "/retry", "", 400, "only failed or canceled tasks can retry"},
      {"POST", "/api/douyin/downloads/" + id + "/cancel", "", 400, "completed task cannot cancel"},
      {"POST", "/api/douyin/downloads", "{}", 400, "aweme_id or play_url is required"},
      {"POST", "/api/douyin/downloads", R"({"kind":"images"})", 400, "aweme_id is required"},
      {"POST", "/api/douyin/downloads", R"({"images":"x"})", 400, ""},
      {"GET", "/api/douyin/play", "", 400, "aweme_id or play_url is required"},
      {"POST", "/api/douyin/downloads/nope/retry", "", 404, "douyin download not found"},
      {"POST", "/api/douyin/downloads/nope/cancel", "", 404, "douyin download not found"},
      {"DELETE", "/api/douyin/downloads/nope", "", 404, "douyin download not found"},
      {"POST", "/api/douyin/downloads/nope/open", "", 404, "douyin download not found"},
      {"POST", "/api/douyin/downloads/nope/open-folder", "", 404, "douyin download not found"},
      {"GET", "/api/douyin/downloads/nope/file", "", 404, "douyin download not found"},
      {"GET", "/api/douyin/downloads/history/nope/file", "", 404, "douyin download history not found"},
      {"POST", "/api/douyin/downloads/history/nope/open-folder", "", 404, "douyin download history not found"},
      {"DELETE", "/api/douyin/downloads/history/nope", "", 404, "douyin download history not found"},
      {"DELETE", "/api/douyin/downloads/history/nope", "[1", 400, "decode json: "},
  };
  for (const auto& c : cases) {
    // Names the request in each failure, since all the cases share the lines below.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = server_->Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto err = kit::ParseJSON(r.body);
    ASSERT_TRUE(err) << r.body;
    // Compares the start only, as decoding errors go on with a detail of their own.
    EXPECT_TRUE((*err)["error"].get<std::string>().starts_with(c.error)) << r.body;
  }

  // A pending entry cannot be served yet; a running one cannot be deleted.
  media_->ServeGenerated("/v/slow", 1 << 20, "video/mp4");
  // Sends 100 bytes of 1 MiB and then nothing, which holds the entry in "running" for as long as
  // the checks need.
  media_->StallAfter("/v/slow", 100);
  auto [status, slow] = server_->Call("POST", "/api/douyin/downloads", kit::JSON{{"play_url", media_->url("/v/slow")}});
  std::string slow_id = slow["id"];
  // The refusals below name the status, so they hold only once the queue has picked the entry up.
  WaitStatus(slow_id, {"running"});
  auto del = server_->Do("DELETE", "/api/douyin/downloads/" + slow_id);
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body, R"({"error":"running task cannot delete"})");
  auto file = server_->Do("GET", "/api/douyin/downloads/" + slow_id + "/file");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, R"({"error":"download is not finished: running"})");
  auto canceled = server_->Call("POST", "/api/douyin/downloads/" + slow_id + "/cancel");
  EXPECT_EQ(canceled.first, 200);
  // Cancel works although the transfer is stuck waiting for bytes, and its answer already shows
  // the new status.
  EXPECT_EQ(canceled.second["status"], "canceled");
  media_->Release();
}

// Checks what the relay passes on in both directions: the player's range up to the platform, and
// the platform's status, headers and bytes back down, along with the headers the relay adds.
TEST_F(DouyinDownloadRoutesTest, PlaybackRelaysTheRangeAndTheUpstreamAnswer) {
  media_->ServeGenerated("/v/p.mp4", 3 << 20, "video/mp4");
  auto r = server_->Do("GET", "/api/douyin/play?play_url=" + media_->url("/v/p.mp4"), "",
                       {{"Range", "bytes=0-1048575"}});
  ASSERT_EQ(r.status, 206) << r.body.substr(0, 200);
  // 3 << 20 is 3145728 bytes in all, and 0-1048575 is the first 1048576 of them, which is also the
  // Content-Length.
  EXPECT_EQ(r.Header("Content-Range").value_or(""), "bytes 0-1048575/3145728");
  EXPECT_EQ(r.Header("Accept-Ranges").value_or(""), "bytes");
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "1048576");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "video/mp4");
  EXPECT_EQ(r.Header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(r.Header("Content-Security-Policy").value_or(""), "sandbox");
  // With a known length the body is sent as it is, not in chunks.
  EXPECT_FALSE(r.Header("Transfer-Encoding"));
  // Compared inside EXPECT_TRUE, so that a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(r.body == fa::GeneratedBytes(0, 1 << 20));
  auto hit = media_->HitsTo("/v/p.mp4").back();
  // The platform was asked for the player's exact range, not for the whole file.
  EXPECT_EQ(hit.range, "bytes=0-1048575");
  // The player sent no Referer; the server adds the platform's own.
  EXPECT_EQ(hit.referer, "https://www.douyin.com/");

  // An answer without a length is streamed in chunks.
  media_->OmitContentLength("/v/p.mp4");
  auto chunked = server_->Do("GET", "/api/douyin/play?play_url=" + media_->url("/v/p.mp4"));
  EXPECT_EQ(chunked.status, 200);
  // No Range was sent this time, so all 3 MiB come.
  EXPECT_EQ(chunked.body.size(), 3u << 20);

  // Addresses that are not http are turned down before a head is sent, so the player gets a JSON
  // error and not an empty stream.
  for (const std::string& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/a.mp3")}) {
    auto refused = server_->Do("GET", "/api/douyin/play?play_url=" + url);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("unsupported protocol"), std::string::npos) << refused.body;
  }

  // Logged out, a work id needs the account service: its 401 comes through.
  ASSERT_TRUE(server_->services().shop->Logout());
  auto logged_out = server_->Do("GET", "/api/douyin/play?aweme_id=123");
  // This is failDouyin at work: the account service's status and text are kept, where failApp
  // would answer 400.
  EXPECT_EQ(logged_out.status, 401);
  EXPECT_EQ(logged_out.body, R"({"error":"未登录"})");
}

// The head of the relay's answer, sent and read over a raw connection that
// the server closes after it.
std::string RawPlay(uint16_t port, const std::string& target) {
  testing::httptest::Conn conn(port);
  // Failures return an empty string; the caller then finds no end of a head in it and fails there.
  if (!conn.ok()) return "";
  if (!conn.SendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nAuthorization: Bearer " + testutil::kToken + "\r\n\r\n")) {
    return "";
  }
  std::string got;
  // Polls in slices of 100 ms, so the 20 second limit is checked even when nothing arrives.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    // 0 means the server closed the connection, which "Connection: close" asked for and which
    // marks the end of the answer; below 0 is an error. What was read so far is returned either
    // way.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A platform answer whose Content-Type holds a bare CR or a NUL is not
// relayed: its value would end a line of the relay's own head and start
// one the platform chose. The player gets the refusal as JSON instead.
TEST_F(DouyinDownloadRoutesTest, PlaybackRefusesAnUpstreamHeaderThatWouldBreakItsHead) {
  using namespace std::string_literals;
  // The refusal names the header, unless the client itself refused the
  // platform's answer first.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"CR", "video/mp4\rX-Injected: yes", "Content-Type"},
      {"NUL", "video/mp4\0X-Injected: yes"s, ""},
  };
  // The NUL case is an s literal, since a plain one would be cut at the NUL and serve a harmless
  // type.
  for (const auto& [name, type, why] : cases) {
    SCOPED_TRACE(name);
    media_->Serve("/v/bad.mp4", "media bytes", type);
    // Read raw, so the head is checked byte for byte as the server sent it, before a client
    // library has parsed it.
    std::string answer = RawPlay(server_->port(), "/api/douyin/play?play_url=" + media_->url("/v/bad.mp4"));
    size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << kit::Quote(answer);
    // Keeps the line break of the last header and drops the blank line.
    std::string head = answer.substr(0, end + 2);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 400") << kit::Quote(head);
    EXPECT_EQ(head.find("X-Injected"), std::string::npos) << kit::Quote(head);
    // Not even the harmless start of the value may show up, so the header must be dropped as a
    // whole and not cut at the bad byte.
    EXPECT_EQ(head.find("video/mp4"), std::string::npos) << kit::Quote(head);
    auto body = kit::ParseJSON(answer.substr(end + 4));
    // The && keeps a body that is not JSON from being read; the check then just fails.
    EXPECT_TRUE(body && (*body)["error"].get<std::string>().find(why) != std::string::npos)
        << kit::Quote(answer);
    // Nothing of the media may follow the refusal either.
    EXPECT_EQ(answer.find("media bytes"), std::string::npos);
  }
  // The server is still up, and relays a sound answer.
  media_->Serve("/v/good.mp4", "media bytes", "video/mp4");
  auto good = server_->Do("GET", "/api/douyin/play?play_url=" + media_->url("/v/good.mp4"));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "media bytes");
}

// A media address holding NUL, CR or LF is refused with 400 wherever it
// comes in, and nothing is fetched: not the part before the NUL either.
TEST_F(DouyinDownloadRoutesTest, MediaAddressesWithLineBreaksOrNulAreRefused) {
  // Both addresses really exist on the fake, so a server that cut the address at the bad character
  // would fetch something, and the hit would show below.
  media_->Serve("/v/a.mp4", "a", "video/mp4");
  media_->Serve("/i/1.jpg", "1", "image/jpeg");
  const std::string video = media_->url("/v/a.mp4");
  const std::string image = media_->url("/i/1.jpg");
  // Each character comes in two spellings: percent-encoded for the query string, raw for the JSON
  // bodies, where dump escapes it. The raw NUL needs the s suffix, or the string would end before
  // it.
  struct Bad {
    std::string name, encoded;
    std::string raw;
  };
  using namespace std::string_literals;
  const std::vector<Bad> bads = {
      {"NUL", "%00", "\0"s},
      {"CR", "%0D", "\r"},
      {"LF", "%0A", "\n"},
      {"CRLF", "%0D%0A", "\r\n"},
  };
  for (const auto& bad : bads) {
    SCOPED_TRACE(bad.name);
    struct Case {
      std::string name, method, target, body;
    };
    // The bad character stands between a working address and an "x". The cases cover each field
    // that takes an address; the image list puts a good one first, so one bad address has to
    // refuse the whole post.
    const std::vector<Case> cases = {
        {"play", "GET", "/api/douyin/play?play_url=" + video + bad.encoded + "x", ""},
        {"play with a work id", "GET", "/api/douyin/play?aweme_id=123&play_url=" + video + bad.encoded + "x", ""},
        {"download", "POST", "/api/douyin/downloads", kit::JSON{{"play_url", video + bad.raw + "x"}}.dump()},
        {"image post", "POST", "/api/douyin/downloads",
         kit::JSON{{"aweme_id", "9"}, {"images", {image, image + bad.raw + "x"}}}.dump()},
        {"image post cover", "POST", "/api/douyin/downloads",
         kit::JSON{{"aweme_id", "9"}, {"kind", "images"}, {"cover_url", image + bad.raw + "x"}}.dump()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = server_->Do(c.method, c.target, c.body);
      EXPECT_EQ(r.status, 400) << r.body;
      auto err = kit::ParseJSON(r.body);
      // One message for all the cases. For the posts and the work id it also shows that the
      // address was checked rather than some other refusal given.
      EXPECT_TRUE(err && (*err)["error"].get<std::string>().find("invalid control character in URL") !=
                             std::string::npos)
          << r.body;
    }
  }
  // Nothing was queued, and nothing was fetched.
  auto [status, list] = server_->Call("GET", "/api/douyin/downloads");
  // Three of the five cases are posts to the queue, so twelve attempts left no entry.
  EXPECT_EQ(list["list"].size(), 0u) << list.dump();
  // Covers every path of the media fake, so it has to stand before the request below, which does
  // fetch.
  EXPECT_TRUE(media_->Hits().empty());
  // The same address without the bad character plays, so the empty hit list is not due to a fake
  // that was out of reach.
  EXPECT_EQ(server_->Do("GET", "/api/douyin/play?play_url=" + video).status, 200);
}

// The player leaves while pieces keep coming, so the relay meets the closed connection as it
// writes. The transfer from the platform has to end with it, and soon.
TEST_F(DouyinDownloadRoutesTest, APlayerThatLeavesEndsTheUpstreamTransfer) {
  // The media keeps coming, slowly, as the player goes away.
  media_->ServeGenerated("/v/long.mp4", 64 << 20, "video/mp4");
  // 16 KiB every 20 ms makes 4096 pieces of the 64 MiB, some 82 seconds, so an end within a second
  // of leaving cannot be the natural one.
  media_->SetPace("/v/long.mp4", 16 << 10, 20ms);
  // A raw connection, because the test has to drop it in the middle of the body.
  testing::httptest::Conn conn(server_->port());
  ASSERT_TRUE(conn.ok());
  std::string target = "/api/douyin/play?play_url=" + media_->url("/v/long.mp4");
  ASSERT_TRUE(conn.SendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\nAuthorization: Bearer " + testutil::kToken + "\r\n\r\n"));
  std::string got;
  // Reads until the head is complete and no further; the deadline keeps a silent server from
  // hanging the test.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    if (auto piece = conn.ReadSome(100)) got += *piece;
  }
  ASSERT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 200);
  // Waits until 256 KiB, 16 pieces, have left the fake, so the relay is well into the body when
  // the player goes.
  ASSERT_TRUE(media_->WaitFor([](const auto& h) { return !h.empty() && h[0].bytes_sent >= (256u << 10); }, 20s));
  // Taken before the shutdown, so the time measured includes noticing that the player is gone.
  auto left = std::chrono::steady_clock::now();
  ::shutdown(conn.fd(), SHUT_RDWR);
  ASSERT_TRUE(media_->WaitFor([](const auto& h) { return h[0].finished; }, 20s));
  auto hit = media_->HitsTo("/v/long.mp4")[0];
  // Tells an aborted transfer from one that was sent to its end, as finished alone is true for
  // both.
  EXPECT_TRUE(hit.cut_off);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(hit.ended_at - left).count(), 1000);
  // The server is still up.
  EXPECT_EQ(server_->Do("GET", "/api/douyin/downloads").status, 200);
}

// The counterpart of the test above: here on_body is not called again after the player leaves, so
// the relay has to learn of it from the connection and not from a failed Flush.
TEST_F(DouyinDownloadRoutesTest, APlayerThatLeavesWhileTheMediaStallsEndsTheUpstreamTransfer) {
  // The player has read all that came before it goes away, and no more
  // comes: there is no write left to fail.
  media_->ServeGenerated("/v/stalled.mp4", 4 << 20, "video/mp4");
  // Sends 64 KiB of the 4 MiB and then holds the connection open without a byte more.
  media_->StallAfter("/v/stalled.mp4", 64 << 10);
  testing::httptest::Conn conn(server_->port());
  ASSERT_TRUE(conn.ok());
  std::string target = "/api/douyin/play?play_url=" + media_->url("/v/stalled.mp4");
  ASSERT_TRUE(conn.SendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\nAuthorization: Bearer " + testutil::kToken + "\r\n\r\n"));
  std::string got;
  // Counts the bytes behind the blank line, or 0 while the head is incomplete. The media has a
  // known length and so comes without chunk framing, which makes these bytes media alone.
  auto body = [&]() -> size_t {
    size_t end = got.find("\r\n\r\n");
    return end == std::string::npos ? 0 : got.size() - end - 4;
  };
  // Reads everything that was sent, so no data is left on its way as the player leaves.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       body() < (64u << 10) && std::chrono::steady_clock::now() < until;) {
    if (auto piece = conn.ReadSome(100)) got += *piece;
  }
  ASSERT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 200);
  // Exactly the stalled amount: the relay passed on all it had and is now waiting for the
  // platform.
  ASSERT_EQ(body(), 64u << 10);
  ::shutdown(conn.fd(), SHUT_RDWR);
  ASSERT_TRUE(media_->WaitFor([](const auto& h) { return h[0].finished; }, 20s));
  // The fake was still holding back the rest, so the transfer can only have ended because the
  // relay gave it up.
  EXPECT_TRUE(media_->HitsTo("/v/stalled.mp4")[0].cut_off);
  EXPECT_EQ(server_->Do("GET", "/api/douyin/downloads").status, 200);
}

// Needs no server and no fakes: the handlers are called directly, with a null service behind them.
TEST(DouyinDownloadRoutesMissing, EveryRouteAnswers503WithoutTheService) {
  // Walks the route table itself, so a route added later is covered without a change here.
  for (auto& route : DouyinDownloadRoutes(nullptr)) {
    internal::httpx::Request req;
    req.method = route.method;
    req.path = "/api" + route.path;
    internal::httpx::Exchange ex(req, nullptr);
    // The request carries neither an id nor a body, so the 503 has to come before a handler looks
    // at them.
    route.handler(ex);
    EXPECT_EQ(internal::httpx::Number(ex.status()), 503) << route.path;
    EXPECT_EQ(ex.response_body(), R"({"error":"douyin service is required"})") << route.path;
  }
}

}  // namespace
}  // namespace app::handler
