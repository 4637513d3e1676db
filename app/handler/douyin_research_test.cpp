// The Douyin research routes on a real server on 127.0.0.1, behind the
// token, over the real Douyin service, app.db and the fake account service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/douyin/research_rig_test.h"
#include "app/handler/features.h"
#include "internal/httpx/server.h"
#include "internal/router/router.h"
#include "kit/json.h"
#include "testing/httptest/client.h"

namespace app::handler {
namespace {

namespace fs = std::filesystem;
namespace ht = ::testing::httptest;
using douyin::testrig::fa::Reply;
using Nl = nlohmann::json;

// Sends real HTTP requests through the router to the research routes and checks both the answer
// and what the fake services received. SetUp starts a server over the rig's services; a test then
// scripts replies through gw_ or fake_, calls Do, and compares. Serve may be called again within a
// test to swap the services, which also changes port_. The router and Do share this token, so
// requests pass the token check and reach the routes.
constexpr char kToken[] = "research-routes-token-0123456789abcdef";

// Adds a running server to the rig. The server uses the engine, and the engine's routes use the
// services, so things are built in the order services, engine, server and stopped in reverse.
class DouyinRoutes : public douyin::testrig::Rig {
 protected:
  void SetUp() override {
    Rig::SetUp();
    // A failed ASSERT in Rig::SetUp returns from that function alone; without this check Serve
    // would run over services that were never made.
    if (HasFatalFailure()) return;
    // Both arguments are passed by value, so the moves inside Serve leave the rig's own pointers
    // intact for the tests.
    Serve(svc_, shop_);
  }
  void TearDown() override {
    // The server is null when SetUp stopped early. It must stop before the rig takes down the
    // services its requests use.
    if (server_) (void)server_->Shutdown(std::chrono::seconds(10));
    Rig::TearDown();
  }
  void Serve(douyin::Services d, std::shared_ptr<internal::shopauth::Service> shop) {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(10));
    // Destroyed before engine_ is replaced below, since the server was built on a reference to the
    // old engine.
    server_.reset();
    internal::router::Tables tables;
    tables.app =
        DouyinResearchRoutes(std::move(d.gateway), std::move(d.analyses), std::move(d.copies), std::move(shop));
    // The router needs every family; these stand in for the other two.
    auto none = [](internal::httpx::Exchange& ex) { ex.JSONError(internal::httpx::Code::kNotFound, "not found"); };
    tables.agent = {{"GET", "/agent-placeholder", none}};
    tables.shop = {{"GET", "/shop-placeholder", none}};
    tables.not_found = none;
    // The port is handed over as a function because it is not known yet; the lambda reads port_
    // when it is called, after Start has set it.
    auto engine = internal::router::New(std::move(tables), nullptr, kToken,
                                        {.port = [this] { return static_cast<uint16_t>(port_); }});
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    server_ = std::make_unique<internal::httpx::Server>(*engine_);
    // Port 0 lets the system pick a free port, which is read back on the next line.
    ASSERT_TRUE(server_->Start("127.0.0.1", 0));
    port_ = server_->port();
  }
  ht::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The headers are a copy, so a caller's Range or If-Modified-Since stays and the token is
    // added to it.
    headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return ht::Do(port_, ht::RequestSpec{method, target, headers, body});
  }
  // With exceptions off, broken JSON gives a discarded value, which equals nothing, so a
  // comparison fails instead of throwing.
  static Nl Body(const ht::Response& r) { return Nl::parse(r.body, nullptr, false); }

  std::unique_ptr<internal::httpx::Engine> engine_;
  // Declared after engine_, so it is destroyed first even if TearDown did not stop it.
  std::unique_ptr<internal::httpx::Server> server_;
  int port_ = 0;
};

TEST_F(DouyinRoutes, TheGatewayRelaysStatusAndBodyUnchanged) {
  // The space after the comma is deliberate test data: parsing and writing the body again would
  // drop it, and the exact comparison below would fail.
  gw_->Set("douyin", "video_info", Reply::Text(404, R"({"code":404, "message":"没有"})", "application/json"));
  auto r = Do("GET", "/api/douyin/v1/video_info?aweme_id=7&refresh=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":404, "message":"没有"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The refresh parameter is taken out on the way, so the account service sees the query without
  // it.
  EXPECT_EQ(Calls("douyin", "video_info").back().query, "aweme_id=7");

  // A POST carries its body; a GET never does.
  gw_->Set("douyin", "multi_search", Reply::JSON(200, {{"ok", true}}));
  ASSERT_EQ(Do("POST", "/api/douyin/v1/multi_search", R"({"keyword":"猫"})").status, 200);
  EXPECT_EQ(Calls("douyin", "multi_search").back().body, R"({"keyword":"猫"})");
  // The reply set for the POST still stands, so this checks just that the body sent with a GET is
  // dropped.
  ASSERT_EQ(Do("GET", "/api/douyin/v1/multi_search", R"({"x":1})").status, 200);
  EXPECT_EQ(Calls("douyin", "multi_search").back().body, "");

  auto bad = Do("GET", "/api/douyin/v1/Video-Info");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad), Nl({{"error", "unknown action"}}));
  EXPECT_EQ(Do("GET", "/api/douyin/hot").status, 200);
}

// What the gateway sends broken leaves as valid JSON: raw invalid bytes,
// CESU-encoded surrogates and lone surrogate escapes become U+FFFD, a whole
// pair and every other byte stay as they came.
TEST_F(DouyinRoutes, TheGatewaysBrokenTextIsRelayedAsValidJSON) {
  // The literal is split after \xfe because a hex escape takes every hex digit that follows, and
  // the letter b would be read as part of it.
  const std::string sent = "{\"nickname\":\"a\xff\xfe" "b\",\"sig\":\"\xed\xa0\x80\",\"e\":\"\\ud800|\\ud83d\\ude00\"}";
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string want = "{\"nickname\":\"a" + fffd + fffd + "b\",\"sig\":\"" + fffd + fffd + fffd +
                           "\",\"e\":\"\\ufffd|\\ud83d\\ude00\"}";
  gw_->Set("douyin", "user_info", Reply::Text(200, sent, "application/json"));
  auto r = Do("GET", "/api/douyin/v1/user_info?sec_user_id=x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);
  EXPECT_TRUE(Nl::accept(r.body)) << r.body;
  // Decoded, the escapes read as U+FFFD, a bar and the single character U+1F600, which shows the
  // pair was not torn apart.
  EXPECT_EQ(Body(r)["e"], "\xEF\xBF\xBD|\xF0\x9F\x98\x80");
}

TEST_F(DouyinRoutes, LoggedOutCallsAnswer401AndMissingServices503) {
  // The server holds this same object, so the logout takes effect without a restart.
  ASSERT_TRUE(shop_->Logout());
  auto r = Do("GET", "/api/douyin/v1/video_info");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Body(r), Nl({{"error", "未登录"}}));
  EXPECT_EQ(Do("GET", "/api/douyin/hot").status, 401);

  // Starts a new server with null pointers for all the services. The paths below reach the
  // analyses, gateway and copies pieces, and media goes through analyses.
  Serve({}, nullptr);
  for (auto [method, target] : {std::pair{"GET", "/api/douyin/analyses"}, {"GET", "/api/douyin/v1/video_info"},
                                {"GET", "/api/douyin/media/a/b.jpg"}, {"GET", "/api/douyin/copies"}}) {
    auto m = Do(method, target);
    EXPECT_EQ(m.status, 503) << target;
    EXPECT_EQ(Body(m), Nl({{"error", "douyin service is required"}})) << target;
  }
  // The broken body would be a 400 if it were decoded first; the 503 proves the service check
  // comes before.
  auto copy = Do("POST", "/api/douyin/extract-copy", "{not json");
  EXPECT_EQ(copy.status, 503);
  EXPECT_EQ(Body(copy), Nl({{"error", "shop auth is required"}}));
}

TEST_F(DouyinRoutes, AnalysesAreSavedListedReadAndDeleted) {
  auto none = Do("GET", "/api/douyin/analyses");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"list":[]})");

  // Offers the image on the fake host, so the save can fetch the avatar named below and cache it.
  Picture("av.png", "PNG", "image/png");
  // core is sent as null while details is left out, to show the two cases apart: they read back as
  // null and as an empty object.
  Nl body{{"share_url", "https://v.douyin.com/a"},
          {"author", {{"secUid", "sec9"}, {"nickname", "店"}, {"avatar", MediaURL("av.png")}}},
          {"videos", {{{"awemeId", "1"}}}},
          {"core", nullptr},
          {"similar", {{"list", {{{"userId", "u"}}}}}},
          {"has_more", true}};
  auto first = Do("PUT", "/api/douyin/analysis", body.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  Nl a = Body(first);
  // The remote address is replaced by a local one, made of the author's secUid sec9 and the file
  // name avatar.png.
  EXPECT_EQ(a["author"]["avatar"], "/api/douyin/media/sec9/avatar.png");
  EXPECT_EQ(a["core"], nullptr);
  EXPECT_EQ(a["details"], Nl::object());
  EXPECT_EQ(a["video_count"], 1);
  EXPECT_EQ(a["has_more"], true);
  EXPECT_EQ(a["created_at"].get<std::string>().back(), 'Z');
  // Keys in byte order.
  EXPECT_EQ(first.body.rfind(R"({"author":)", 0), 0u);

  // The second save leaves similar out; the stored value must survive, while id and created_at
  // show that the same record was updated.
  body.erase("similar");
  auto second = Do("PUT", "/api/douyin/analysis", body.dump());
  ASSERT_EQ(second.status, 200);
  Nl b = Body(second);
  EXPECT_EQ(b["id"], a["id"]);
  EXPECT_EQ(b["created_at"], a["created_at"]);
  EXPECT_EQ(b["similar"]["list"][0]["userId"], "u");

  auto list = Body(Do("GET", "/api/douyin/analyses"));
  ASSERT_EQ(list["list"].size(), 1u);
  EXPECT_FALSE(list["list"][0].contains("videos"));
  // Looked up by secUid here, and by the record's id further down.
  EXPECT_EQ(Body(Do("GET", "/api/douyin/analyses/sec9"))["id"], a["id"]);

  // An absent author reaches the service as empty text and fails to decode there, which gives the
  // error its "decode author: " start.
  auto missing_author = Do("PUT", "/api/douyin/analysis", R"({"videos":[]})");
  EXPECT_EQ(missing_author.status, 400);
  EXPECT_EQ(Body(missing_author)["error"].get<std::string>().rfind("decode author: ", 0), 0u);
  EXPECT_EQ(Do("PUT", "/api/douyin/analysis", R"({"share_url":5})").status, 400);

  std::string id = a["id"];
  EXPECT_EQ(Body(Do("DELETE", "/api/douyin/analyses/" + id)), Nl({{"ok", true}}));
  // The record is gone after the first delete, so repeating it is reported and not passed over.
  auto gone = Do("DELETE", "/api/douyin/analyses/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Body(gone), Nl({{"error", "douyin analysis not found"}}));
  EXPECT_EQ(Do("GET", "/api/douyin/analyses/" + id).status, 404);
  // The cached image stays.
  EXPECT_TRUE(fs::exists(MediaRoot() + "/sec9/avatar.png"));
}

TEST_F(DouyinRoutes, MediaIsServedWithRangesAndConditionsAndNeverOutsideItsFolder) {
  fs::create_directories(MediaRoot() + "/acc");
  std::string bytes(1000, 'x');
  // The alphabet repeats every 26 bytes, so ranges differ: bytes 0-9 are abcdefghij and bytes
  // 20-29 are uvwxyzabcd. A range cut at the wrong offset would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  std::ofstream(MediaRoot() + "/acc/1.webp", std::ios::binary) << bytes;
  // Two levels above the acc folder, where the climbing paths below would arrive. The temporary
  // stream closes at the end of the statement, so the file is complete before the first request.
  std::ofstream(dir_.Path("data/secret.txt")) << "SECRET";

  auto whole = Do("GET", "/api/douyin/media/acc/1.webp");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.Header("Content-Type"), "image/webp");
  EXPECT_EQ(whole.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(whole.Header("Content-Disposition"));
  // An ASSERT, because the value is dereferenced later for the If-Modified-Since request.
  ASSERT_TRUE(whole.Header("Last-Modified"));

  // Both ends of a range are included, so 0-99 is 100 bytes.
  auto part = Do("GET", "/api/douyin/media/acc/1.webp", "", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 100));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-99/1000");
  // The range starts past the 1000 bytes of the file, so nothing can be sent.
  EXPECT_EQ(Do("GET", "/api/douyin/media/acc/1.webp", "", {{"Range", "bytes=5000-"}}).status, 416);
  auto two = Do("GET", "/api/douyin/media/acc/1.webp", "", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_EQ(two.Header("Content-Type").value_or("").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(two.body.find(bytes.substr(20, 10)), std::string::npos);
  auto cached = Do("GET", "/api/douyin/media/acc/1.webp", "", {{"If-Modified-Since", *whole.Header("Last-Modified")}});
  EXPECT_EQ(cached.status, 304);

  auto climb = Do("GET", "/api/douyin/media/acc/../../secret.txt");
  EXPECT_EQ(climb.status, 400);
  EXPECT_EQ(climb.body.find("SECRET"), std::string::npos);
  // %2e is an escaped dot, so this is the same climb after decoding and must be refused in the
  // same way.
  auto encoded = Do("GET", "/api/douyin/media/acc/%2e%2e/%2e%2e/secret.txt");
  EXPECT_EQ(encoded.status, 400);
  EXPECT_EQ(encoded.body.find("SECRET"), std::string::npos);
  auto missing = Do("GET", "/api/douyin/media/acc/2.jpg");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Body(missing)["error"], "douyin media not found: acc/2.jpg");
  // acc exists but is a folder, so it is a refused path and not a missing file.
  EXPECT_EQ(Do("GET", "/api/douyin/media/acc").status, 400);

  // A cached file that a browser would run (a page, a drawing) is typed as
  // the picture the cache holds, never sniffed: it runs nothing on the
  // app's origin.
  std::ofstream(MediaRoot() + "/acc/x.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"fetch('/api/models')\"/>";
  std::ofstream(MediaRoot() + "/acc/x.html") << "<!doctype html><script>fetch('/api/models')</script>";
  // Neither extension gets a type of its own; both fall to image/jpeg, and nosniff tells the
  // browser to keep to it.
  for (const std::string name : {"x.svg", "x.html"}) {
    auto active = Do("GET", "/api/douyin/media/acc/" + name);
    ASSERT_EQ(active.status, 200) << name;
    EXPECT_EQ(active.Header("Content-Type"), "image/jpeg") << name;
    EXPECT_EQ(active.Header("X-Content-Type-Options"), "nosniff") << name;
  }
}

TEST_F(DouyinRoutes, ACopyIsExtractedThroughTheFallbackAddressAndTheASR) {
  // The address in the request answers 403, which forces the lookup of a new one through
  // video_info.
  Picture("stale.mp3", "", "audio/mpeg", 0, 403);
  gw_->Set("douyin", "video_info",
               Reply::JSON(200, {{"video", {{"awemeId", "77"}}},
                                 {"extra", {{"music", {{"playUrl", MediaURL("fresh.mp3")}}}}}}));
  // The spaces around the text must be gone from both the answer and the saved file.
  fake_->SetASR({.text = " 今天讲三件事 "});
  Nl req{{"aweme_id", "77"}, {"audio_url", MediaURL("stale.mp3")}, {"title", "我的作品"}};
  auto first = Do("POST", "/api/douyin/extract-copy", req.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  Nl c = Body(first);
  EXPECT_EQ(c["audio_url"], MediaURL("fresh.mp3"));
  EXPECT_EQ(c["text"], "今天讲三件事");
  EXPECT_EQ(fs::path(c["file_path"].get<std::string>()).filename(), "我的作品_77.txt");
  std::ifstream in(c["file_path"].get<std::string>());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "今天讲三件事");
  auto asr = fake_->RequestsTo("/api/v1/audio-transcription");
  // One transcription request, naming the fresh address, shows that the stale one was never sent
  // on.
  ASSERT_EQ(asr.size(), 1u);
  EXPECT_NE(asr[0].body.find(MediaURL("fresh.mp3")), std::string::npos);

  // Extracting the same aweme_id again keeps one record with its first created_at, as the list
  // below confirms.
  auto second = Do("POST", "/api/douyin/extract-copy", req.dump());
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(Body(second)["created_at"], c["created_at"]);

  auto list = Body(Do("GET", "/api/douyin/copies"));
  ASSERT_EQ(list["list"].size(), 1u);
  EXPECT_FALSE(list["list"][0].contains("text"));
  EXPECT_EQ(Body(Do("GET", "/api/douyin/copies/77"))["text"], "今天讲三件事");
  EXPECT_EQ(Do("GET", "/api/douyin/copies/78").status, 404);
  EXPECT_EQ(Body(Do("POST", "/api/douyin/copies/77/open-folder")), Nl({{"ok", true}}));

  auto empty = Do("POST", "/api/douyin/extract-copy");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Body(empty), Nl({{"error", "aweme_id is required"}}));
  // With the fallback now failing, the error left to report is the one about the ftp address
  // itself.
  gw_->Set("douyin", "video_info", Reply::JSON(404, {{"message", "gone"}}));
  auto ftp = Do("POST", "/api/douyin/extract-copy", Nl{{"aweme_id", "x"}, {"audio_url", "ftp://127.0.0.1/a"}}.dump());
  EXPECT_EQ(ftp.status, 400);
  EXPECT_NE(Body(ftp)["error"].get<std::string>().find("unsupported protocol"), std::string::npos);

  // An address holding NUL, CR or LF is refused; neither it, nor the part
  // before the NUL, is fetched.
  fake_->ClearJournal();
  // The NUL needs the explicit length 1; built from the literal alone the string would be empty
  // and test nothing.
  for (std::string bad : {std::string("\0", 1), std::string("\r"), std::string("\n")}) {
    auto refused = Do("POST", "/api/douyin/extract-copy",
                      Nl{{"aweme_id", "77"}, {"audio_url", MediaURL("fresh.mp3") + bad + "x"}}.dump());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(Body(refused)["error"].get<std::string>().find("invalid control character in URL"), std::string::npos)
        << refused.body;
  }
  // The journal was cleared before the loop, so any fetch listed here would come from the refused
  // addresses.
  EXPECT_TRUE(fake_->RequestsTo("/media/fresh.mp3").empty());
  EXPECT_EQ(fake_->RequestsTo("/api/v1/audio-transcription").size(), 0u);
}

}  // namespace
}  // namespace app::handler
