// Route tests of the preview routes, against a real composed server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "harness/handler/handler.h"
#include "harness/handler/testutil_test.h"
#include "harness/persist/engine.h"
#include "harness/persist/previews.h"
#include "harness/preview/preview.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"
#include "testing/httptest/process.h"

namespace harness::handler {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::httptest::Response;

// A std::string, so that the expected pages below can be put together with +.
const std::string kBlock(preview::kCaptureBlock);

class PreviewRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(s_);
    // Only the path is set; the folder appears with the first Write. No instance named inst1 is
    // created through the API, since the preview routes need just the files below this path.
    dir_ = s_->data_dir() + "/preview/inst1";
  }
  // Binary mode keeps the bytes as given, so bodies can be compared exactly. The stream is a
  // temporary that closes at the end of its statement, so the file is complete before the next
  // request.
  void Write(const std::string& rel, const std::string& data) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // Goes through the server helper, whose requests the API accepts; the bare httptest requests
  // further down get 401 for the same targets.
  Response Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return s_->Do("GET", target, "", std::move(headers));
  }
  // Falls back to the whole body when there is no "error" field, so a failed comparison shows what
  // the server really sent.
  static std::string Error(const Response& r) {
    auto j = kit::ParseJSON(r.body);
    return j && j->is_object() && j->contains("error") ? (*j)["error"].get<std::string>() : r.body;
  }

  std::unique_ptr<testing::apiserver::Server> s_;
  std::string dir_;
};

TEST_F(PreviewRoutes, ListsCatalogNewestFirst) {
  auto [status, body] = s_->Call("GET", "/api/previews");
  EXPECT_EQ(status, 200);
  // An empty catalog is an empty array, not null or a missing key, because the handler starts from
  // an array before it adds items.
  EXPECT_EQ(body, kit::JSON::parse(R"({"items": []})"));

  // The rows are put straight into the catalog and no files are written for them: the list comes
  // from the catalog alone and doesn't look at the preview folders.
  auto items = s_->services().agent_store->Previews();
  ASSERT_TRUE(items->Upsert(kit::Context::Background(), "inst1", "index.html", "First"));
  ASSERT_TRUE(items->Upsert(kit::Context::Background(), "inst2", "report/page.html", "Second"));
  std::tie(status, body) = s_->Call("GET", "/api/previews");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["items"].size(), 2u);
  // A reference into body, so body must not be assigned again while newest is in use. inst2 was
  // stored second and is therefore expected at index 0.
  const kit::JSON& newest = body["items"][0];
  EXPECT_EQ(newest["instance_id"], "inst2");
  EXPECT_EQ(newest["path"], "report/page.html");
  EXPECT_EQ(newest["title"], "Second");
  EXPECT_EQ(body["items"][1]["instance_id"], "inst1");
  for (const char* key : {"id", "created_at", "updated_at"}) {
    ASSERT_TRUE(newest[key].is_string()) << key;
  }
  // The time must parse as RFC 3339 and end in Z, that is, be given in UTC and not with a local
  // offset.
  auto updated = kit::ParseRFC3339(newest["updated_at"].get<std::string>());
  ASSERT_TRUE(updated);
  EXPECT_THAT(newest["updated_at"].get<std::string>(), testing::EndsWith("Z"));
}

TEST_F(PreviewRoutes, ServesTheThreeScriptsAndNothingElse) {
  struct Case {
    std::string name, marker;
  } cases[] = {
      {"capture.js", "__previewCapture"},
      {"html2canvas.min.js", "html2canvas"},
      {"jspdf.umd.min.js", "jsPDF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Get("/api/preview/script/" + c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_THAT(r.body, HasSubstr(c.marker));
  }
  // Any other name is a 404 that repeats the name asked for, whether or not it looks like a
  // script.
  for (const std::string name : {"evil.js", "preview.h", "package.json"}) {
    Response r = Get("/api/preview/script/" + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(Error(r), "unknown preview script: " + name);
  }
}

TEST_F(PreviewRoutes, PagesGetTheCaptureScripts) {
  // The cases pin where the block goes: before the last </body>, else before </html>, else at the
  // end of a fragment. Tags match in either case, so <BODY>x</BODY> in two.html gets it and the
  // earlier empty body doesn't. A page that already loads capture.js comes back unchanged, so the
  // scripts are never added twice. The empty request must give index.html, and .HTM must count as
  // a page although it is in capitals.
  struct Case {
    std::string rel, request, page, want;
  } cases[] = {
      {"index.html", "", "<html><body><p>hi</p></body></html>",
       "<html><body><p>hi</p>" + kBlock + "</body></html>"},
      {"a/page.HTM", "a/page.HTM", "<HTML><p>x</p></HTML>", "<HTML><p>x</p>" + kBlock + "</HTML>"},
      {"frag.html", "frag.html", "<p>fragment", "<p>fragment" + kBlock},
      {"two.html", "two.html", "<body></body><BODY>x</BODY>", "<body></body><BODY>x" + kBlock + "</BODY>"},
      {"done.html", "done.html", "<script src=\"/api/preview/script/capture.js\"></script></body>",
       "<script src=\"/api/preview/script/capture.js\"></script></body>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    Write(c.rel, c.page);
    Response r = Get("/api/instances/inst1/preview/" + c.request);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.Header("Content-Security-Policy"), std::string(preview::kPageSecurityPolicy));
  }
}

// A page is what a model wrote: it runs in an opaque origin (no
// allow-same-origin), so it never reads the API with the user's cookie,
// in the panel or opened as a tab; it reaches no address by script, and
// loads images only from data or blob addresses and its own server.
TEST_F(PreviewRoutes, PagesRunWithoutTheAppsRights) {
  Write("index.html", "<html><body><script>fetch('/api/models')</script></body></html>");
  Response r = Get("/api/instances/inst1/preview/index.html");
  ASSERT_EQ(r.status, 200);
  // A missing header becomes "", which would pass each Not check below; the StartsWith check is
  // what fails then, so it has to stay.
  std::string csp = r.Header("Content-Security-Policy").value_or("");
  EXPECT_THAT(csp, testing::StartsWith("sandbox allow-scripts"));
  EXPECT_THAT(csp, testing::Not(HasSubstr("allow-same-origin")));
  // Without these two tokens a sandboxed page can neither navigate the window that frames it nor
  // open a new one.
  EXPECT_THAT(csp, testing::Not(HasSubstr("allow-top-navigation")));
  EXPECT_THAT(csp, testing::Not(HasSubstr("allow-popups")));
  EXPECT_THAT(csp, HasSubstr("connect-src 'none'"));
  // The closing semicolon is part of the match: one more source added to the list would make this
  // fail.
  EXPECT_THAT(csp, HasSubstr("img-src 'self' data: blob:;"));
  // Sending a form is not governed by connect-src, so it needs a directive of its own.
  EXPECT_THAT(csp, HasSubstr("form-action 'none'"));
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");

  // Opened as a tab, the page's own requests carry no cookie (an opaque
  // origin is another site): the API answers none of them, the capture
  // scripts included (the preview origin serves those).
  const uint16_t port = s_->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (const std::string target : {"/api/instances/inst1/preview/index.html", "/api/models", "/api/settings",
                                   "/api/previews", "/api/preview/script/capture.js"}) {
    // Sent without the credentials that the server helper adds, as a request from an opaque origin
    // would be.
    Response bare = testing::httptest::Get(port, target, {{"Host", host}});
    EXPECT_EQ(bare.status, 401) << target << " " << bare.body;
  }
}

// The panel frames pages from the preview origin: a port that serves a
// preview's files below a secret key, the capture scripts, and nothing of
// the API, so that a page keeps an origin of its own (its capture copies it
// into a frame of that origin) without any right on the app's.
TEST_F(PreviewRoutes, ThePreviewOriginServesPagesAndNothingElse) {
  Write("index.html", "<html><body><p>hi</p></body></html>");
  Write("img/chart.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>");
  auto [status, body] = s_->Call("GET", "/api/preview/origin");
  ASSERT_EQ(status, 200);
  const std::string base = body.value("base", "");
  std::smatch m;
  // regex_match has to cover the whole string, so a trailing slash or another host name fails.
  // m[1] is the port and m[2] the key of 32 hex digits. The matches point into base, which
  // therefore has to be a named string that outlives them.
  ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32}))"))) << base;
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));
  const std::string key = m[2];
  // A different port makes a different origin for the browser, which is what keeps framed pages
  // apart from the app. The key ends up in page addresses, so it must not contain the API token.
  EXPECT_NE(port, s_->port());
  EXPECT_EQ(key.find(testing::apiserver::kToken), std::string::npos);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // The key is put in front of the path that the app's own port uses, so one relative link works
  // on either port.
  Response page = testing::httptest::Get(port, "/" + key + "/api/instances/inst1/preview/index.html", {{"Host", host}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body, "<html><body><p>hi</p>" + kBlock + "</body></html>");
  EXPECT_EQ(page.Header("Content-Security-Policy"), std::string(preview::kFramedPageSecurityPolicy));
  EXPECT_THAT(page.Header("Content-Security-Policy").value_or(""), HasSubstr("connect-src 'none'"));
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  Response file = testing::httptest::Get(port, "/" + key + "/api/instances/inst1/preview/img/chart.svg", {{"Host", host}});
  EXPECT_EQ(file.status, 200);
  // An SVG can carry script, so it is sandboxed here just as on the app's port.
  EXPECT_EQ(file.Header("Content-Security-Policy"), "sandbox");
  // The scripts are served without the key, because pages load them by a path from the root,
  // /api/preview/script/capture.js, which drops the key from the address.
  EXPECT_EQ(testing::httptest::Get(port, "/api/preview/script/capture.js", {{"Host", host}}).status, 200);

  // A missing or wrong key gives 404, and so does each API route, even below the right key or with
  // a valid bearer token. A path that climbs out of the folder below the right key gets as far as
  // the path check and gives 400. A Host header that doesn't name this port is refused with 403,
  // also when it names the app's own port.
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", "/api/instances/inst1/preview/index.html", {}, 404},
      {"GET", "/" + std::string(32, '0') + "/api/instances/inst1/preview/index.html", {}, 404},
      {"GET", "/" + key + "/api/instances/inst1/preview/../../../agent.db", {}, 400},
      {"GET", "/" + key + "/api/models", {}, 404},
      {"GET", "/api/models", {{"Authorization", "Bearer " + testing::apiserver::kToken}}, 404},
      {"GET", "/api/settings", {}, 404},
      {"GET", "/api/previews", {}, 404},
      {"GET", "/api/preview/origin", {}, 404},
      {"GET", "/", {}, 404},
      {"POST", "/api/mcp", {{"Content-Type", "application/json"}}, 404},
      {"GET", "/" + key + "/api/instances/inst1/preview/index.html", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"GET", "/" + key + "/api/instances/inst1/preview/index.html", {{"Host", "127.0.0.1:" + std::to_string(s_->port())}}, 403},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // The usual Host is added only where a case brings none; otherwise the last two cases would
    // send two Host headers and no longer test the wrong one.
    if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Host"; })) {
      headers.emplace_back("Host", host);
    }
    Response r = testing::httptest::Do(port, {c.method, c.target, headers, c.method == "POST" ? "{}" : ""});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
  }
}

TEST_F(PreviewRoutes, OtherFilesAreServedAsFiles) {
  Write("data/chart.json", "{\"points\":[1,2,3]}");
  Write("img/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  Write("notes.txt", "0123456789");

  Response r = Get("/api/instances/inst1/preview/data/chart.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"points\":[1,2,3]}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // JSON is not something a browser runs as a page, so it gets no sandbox policy, unlike the SVG
  // below, whose script would run if it were opened as a document.
  EXPECT_FALSE(r.Header("Content-Security-Policy"));

  r = Get("/api/instances/inst1/preview/img/logo.svg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");

  // A suffix range asks for the last bytes: 4 of the 10 are offsets 6 to 9, hence "6789" and
  // "bytes 6-9/10".
  r = Get("/api/instances/inst1/preview/notes.txt", {{"Range", "bytes=-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "6789");
  EXPECT_EQ(r.Header("Content-Range"), "bytes 6-9/10");
}

TEST_F(PreviewRoutes, RefusesPathsOutsideTheInstanceFolder) {
  Write("index.html", "<html></html>");
  fs::create_directories(fs::path(dir_) / "charts");
  const std::string outside = testing::httptest::TempDir();
  std::ofstream(outside + "/secret.html") << "<p>secret</p>";
  // One link leads to a file and the next to a whole folder, so a link in the middle of a path is
  // tested as well as one at its end. The third, home.html, has a relative target in its own
  // folder and must keep working.
  fs::create_symlink(outside + "/secret.html", fs::path(dir_) / "leak.html");
  fs::create_symlink(outside, fs::path(dir_) / "out");
  fs::create_symlink("index.html", fs::path(dir_) / "home.html");
  // The folder of another instance is outside this one's.
  fs::create_directories(s_->data_dir() + "/preview/inst2");
  std::ofstream(s_->data_dir() + "/preview/inst2/private.html") << "<p>other</p>";

  // Two different checks refuse these paths. Links look harmless by name and are caught only when
  // the file is opened ("escapes instance dir"); paths that climb are refused from their text
  // ("escapes directory"), with %5C, a backslash, treated as a slash and %2E%2E as "..". For
  // preview//etc/passwd the handler strips one slash, which leaves the absolute /etc/passwd. The
  // not-found messages repeat the path as requested, so charts/ keeps its slash and the empty path
  // for index.html prints nothing after the colon.
  struct Case {
    std::string request;
    int status;
    std::string want;
  } cases[] = {
      {"inst1/preview/leak.html", 400, "preview path escapes instance dir: leak.html"},
      {"inst1/preview/out/secret.html", 400, "preview path escapes instance dir: out/secret.html"},
      {"inst1/preview/..%5Cinst2%5Cprivate.html", 400, "preview path escapes directory: ../inst2/private.html"},
      {"inst1/preview/%2E%2E/inst2/private.html", 400, "preview path escapes directory: ../inst2/private.html"},
      {"inst1/preview//etc/passwd", 400, "preview path must be relative: /etc/passwd"},
      {"in..st1/preview/index.html", 400, "invalid instance id"},
      {"inst1/preview/missing.html", 404, "preview file not found: missing.html"},
      {"inst1/preview/charts", 404, "preview file not found: charts"},
      {"inst1/preview/charts/", 404, "preview file not found: charts/"},
      {"inst3/preview/", 404, "preview file not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Response r = Get("/api/instances/" + c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Error(r), c.want);
  }
  // A link that stays inside is followed.
  Response r = Get("/api/instances/inst1/preview/home.html");
  // The page behind the link is handled as HTML under the name home.html, so it gets the capture
  // block too.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>" + kBlock + "</html>");
  fs::remove_all(outside);
}

TEST(PreviewRoutesWithoutStore, AnswerServerError) {
  auto server = testing::apiserver::Server::Start();
  ASSERT_TRUE(server);
  // This handler is built from ServerDeps alone and has neither a preview catalog nor a preview
  // store. Both routes must then answer 500 with a message of their own instead of using a null
  // pointer.
  auto h = Handler::New(ServerDeps(*server));
  ASSERT_TRUE(h) << h.error().message();
  struct Case {
    // A pointer to a member function lets the loop call each route directly, without a router or a
    // connection.
    void (Previews::*route)(internal::httpx::Exchange&);
    std::string want;
  } cases[] = {
      {&Previews::ListPreviews, "preview catalog is not configured"},
      {&Previews::GetPreview, "preview store is not configured"},
  };
  for (const auto& c : cases) {
    internal::httpx::Request req;
    req.method = "GET";
    // No router runs, so the path parameters are filled in by hand, with the leading slash that
    // GetPreview strips. ListPreviews doesn't read them.
    req.params = {{"id", "inst1"}, {"filepath", "/index.html"}};
    internal::httpx::Exchange ex(req, nullptr);
    ((*(*h)->previews).*c.route)(ex);
    EXPECT_EQ(internal::httpx::Number(ex.status()), 500);
    // A body that is not JSON becomes a null value, whose "error" is null as well, so the
    // comparison fails with a message instead of reading a missing result.
    EXPECT_EQ(kit::ParseJSON(ex.response_body()).value_or(kit::JSON())["error"], c.want);
  }
}

}  // namespace
}  // namespace harness::handler
