/*
 * Checks the web UI handler from request to answer, mostly over small file tables made up here.
 * The SPATest fixture wraps such a table in the handler with the token "tok" and sets it as the
 * no-route handler of an engine; Get then runs one request through that engine and gathers the
 * parts of the answer that the table rows compare. The tests outside the fixture call the handler
 * or PickEncoding directly, because they need other files, another token or just a header value.
 * The last one reads the bundle that is really embedded.
 */
#include "internal/webui/webui.h"

#include <gtest/gtest.h>

namespace internal::webui {
namespace {

// The folder "briefing" exists only through the path of the picture in it, and "logo" has no
// extension, so its type can come only from its first bytes. FS keeps string views of the
// contents, so the data must outlive the handler built over it.
const std::vector<kit::EmbeddedFile> kFiles = {
    {"index.html", "<!doctype html><title>Halvora</title><div id=\"app\"></div>"},
    {"assets/index-MAV3XWSN.js", "console.log('0123456789');"},
    {"briefing/cover-city.svg", "<svg/>"},
    {"logo", "\x89PNG\r\n"},
};

class SPATest : public ::testing::Test {
 protected:
  // The fixture registers no route of its own, so paths under /api arrive at the SPA handler too,
  // and that handler has to pass them on to this callback. The JSON repeats the path, which tells
  // a not-found answer from the page.
  void SetUp() override {
    auto fs = FilesFrom(kFiles);
    ASSERT_TRUE(fs);
    auto h = SPA(
        *fs,
        [](httpx::Exchange& ex) {
          ex.JSON(httpx::Code::kNotFound, "{\"error\":\"Not Found\",\"path\":\"" + ex.req.path + "\"}");
        },
        "tok");
    ASSERT_TRUE(h);
    e.NoRoute(*h);
  }
  struct Got {
    int status;
    std::string body, ctype, cookie, location, range, csp;
  };
  // ParseTarget fills raw_path, path and query from the target, so a row can give the request
  // line's text as it is. A header that the answer lacks leaves its field empty, and of a repeated
  // header the last value stays.
  Got Get(std::string method, std::string target, std::vector<httpx::Header> headers = {}) {
    httpx::Request req;
    req.method = std::move(method);
    req.target = target;
    req.headers = std::move(headers);
    EXPECT_TRUE(httpx::ParseTarget(target, req.raw_path, req.path, req.query));
    httpx::Exchange ex(req, nullptr);
    e.Serve(ex);
    Got g{httpx::Number(ex.status()), ex.response_body(), "", "", "", "", ""};
    for (auto& h : ex.response_headers()) {
      if (h.name == "Content-Type") g.ctype = h.value;
      if (h.name == "Set-Cookie") g.cookie = h.value;
      if (h.name == "Location") g.location = h.value;
      if (h.name == "Content-Range") g.range = h.value;
      if (h.name == "Content-Security-Policy") g.csp = h.value;
    }
    return g;
  }
  httpx::Engine e;
};

TEST_F(SPATest, PagesAssetsAndApiPaths) {
  const std::string page = std::string(kFiles[0].data);
  // Without the token in the query no answer carries the cookie.
  const std::string cookie;
  struct Case { std::string method, target; int status; std::string body, ctype, cookie; };
  // Unknown paths get the page with status 200, whatever the method, because the application's own
  // routes exist only in the browser. "/briefing" is a folder in the file set and still gets the
  // page. "/apix" shows that the API prefix ends at a path segment: "/api" and "/api/no-such" are
  // refused, "/apix" is not. A missing file under assets/ must be a 404, since a script request
  // answered with HTML would fail in a confusing way.
  for (const auto& c : std::vector<Case>{
           {"GET", "/", 200, page, "text/html; charset=utf-8", cookie},
           {"GET", "/notes/abc", 200, page, "text/html; charset=utf-8", cookie},
           {"POST", "/notes/abc", 200, page, "text/html; charset=utf-8", cookie},
           {"GET", "/briefing", 200, page, "text/html; charset=utf-8", cookie},
           {"GET", "/briefing/", 200, page, "text/html; charset=utf-8", cookie},
           {"GET", "/apix", 200, page, "text/html; charset=utf-8", cookie},
           {"GET", "/assets/index-MAV3XWSN.js", 200, "console.log('0123456789');", "text/javascript; charset=utf-8", ""},
           {"GET", "/briefing/cover-city.svg", 200, "<svg/>", "image/svg+xml", ""},
           {"GET", "/logo", 200, "\x89PNG\r\n", "image/png", ""},
           {"GET", "/assets/missing.js", 404, "{\"error\":\"Not Found\",\"path\":\"/assets/missing.js\"}", "application/json; charset=utf-8", ""},
           {"GET", "/api", 404, "{\"error\":\"Not Found\",\"path\":\"/api\"}", "application/json; charset=utf-8", ""},
           {"GET", "/api/no-such", 404, "{\"error\":\"Not Found\",\"path\":\"/api/no-such\"}", "application/json; charset=utf-8", ""},
           {"GET", "/../../etc/passwd", 200, page, "text/html; charset=utf-8", cookie},
       }) {
    Got g = Get(c.method, c.target);
    EXPECT_EQ(g.status, c.status) << c.target;
    EXPECT_EQ(g.body, c.body) << c.target;
    EXPECT_EQ(g.ctype, c.ctype) << c.target;
    EXPECT_EQ(g.cookie, c.cookie) << c.target;
    // The page lets in images of the server itself only; what a model
    // writes never makes it fetch another host's.
    EXPECT_EQ(g.csp, c.ctype == "text/html; charset=utf-8" ? "img-src 'self' data: blob:" : "") << c.target;
  }
}

TEST_F(SPATest, TokenInQueryGetsCookieAndRedirectWithoutIt) {
  const std::string cookie = "halvora_local=tok; Path=/; HttpOnly; SameSite=Strict";
  struct Case { std::string target; int status; std::string cookie, location; };
  // The redirect drops only the token: "a=1&token=tok&b=2" becomes "a=1&b=2", and the percent
  // escapes of the path stay as they were sent. A browser reads a Location that starts with "//"
  // or "/\" as another host, so such a start is cut to a single slash. The match is exact in name
  // and value: "tox", "tokk", an empty value and "Token" all give the plain page. Assets and API
  // paths ignore the token and answer as usual.
  for (const auto& c : std::vector<Case>{
           {"/?token=tok", 302, cookie, "/"},
           {"/notes/abc?token=tok", 302, cookie, "/notes/abc"},
           {"/briefing/?a=1&token=tok&b=2", 302, cookie, "/briefing/?a=1&b=2"},
           {"/chat/%E4%BD%A0?token=tok", 302, cookie, "/chat/%E4%BD%A0"},
           {"//evil.example/?token=tok", 302, cookie, "/evil.example/"},
           {"/\\evil.example/?token=tok", 302, cookie, "/evil.example/"},
           {"/?token=tox", 200, "", ""},
           {"/?token=tokk", 200, "", ""},
           {"/?token=", 200, "", ""},
           {"/?Token=tok", 200, "", ""},
           {"/?other=tok", 200, "", ""},
           {"/assets/index-MAV3XWSN.js?token=tok", 200, "", ""},
           {"/api/no-such?token=tok", 404, "", ""},
       }) {
    Got g = Get("GET", c.target);
    EXPECT_EQ(g.status, c.status) << c.target;
    EXPECT_EQ(g.cookie, c.cookie) << c.target;
    EXPECT_EQ(g.location, c.location) << c.target;
  }
}

TEST_F(SPATest, IndexFileRedirectsToFolder) {
  // The Location is relative, so it leads to the folder of the requested path. The query has to
  // travel along: without it the token would be lost before the page load that turns it into a
  // cookie.
  Got g = Get("GET", "/index.html");
  EXPECT_EQ(g.status, 301);
  EXPECT_EQ(g.location, "./");
  EXPECT_EQ(g.cookie, "");
  // The folder's own load then checks the token.
  g = Get("GET", "/index.html?token=tok");
  EXPECT_EQ(g.status, 301);
  EXPECT_EQ(g.location, "./?token=tok");
  EXPECT_EQ(g.cookie, "");
}

TEST_F(SPATest, ByteRanges) {
  Got g = Get("GET", "/assets/index-MAV3XWSN.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(g.status, 206);
  EXPECT_EQ(g.body, "console");
  EXPECT_EQ(g.range, "bytes 0-6/26");
  // A range without a start counts from the end: the last 3 of the 26 bytes.
  g = Get("GET", "/assets/index-MAV3XWSN.js", {{"Range", "bytes=-3"}});
  EXPECT_EQ(g.body, "');");
  // The start, 100, lies past the 26 bytes, so nothing can be sent and the answer is 416 instead
  // of the whole file.
  g = Get("GET", "/assets/index-MAV3XWSN.js", {{"Range", "bytes=100-"}});
  EXPECT_EQ(g.status, 416);
  g = Get("GET", "/assets/index-MAV3XWSN.js", {{"Range", "bytes=0-0,2-3"}});
  EXPECT_EQ(g.status, 206);
  // Several ranges come back as one multipart body, whose own type replaces that of the script.
  // Only the start is compared, which leaves the boundary text free.
  EXPECT_NE(g.ctype.find("multipart/byteranges; boundary="), std::string::npos);
}

TEST(PickEncoding, PrefersBrotliThenGzipAsAccepted) {
  struct Case {
    std::string header;
    bool br, gz;
    std::string want;
  };
  // Brotli wins over gzip wherever both are accepted and stored, whatever their order in the
  // header. Names and the q parameter are matched without regard to case, and q=0.000 refuses as
  // q=0 does. In "br;q=0, gzip" the refusal of one form leaves the other usable. "*" stands for
  // both, so it picks br. An empty want means the plain file, which is also the result when the
  // header is empty or no compressed form is stored.
  for (const auto& c : std::vector<Case>{
           {"gzip, deflate, br", true, true, "br"},
           {"gzip, deflate, br", false, true, "gzip"},
           {"gzip, deflate, br", true, false, "br"},
           {"gzip", true, true, "gzip"},
           {"br;q=0, gzip", true, true, "gzip"},
           {"BR;Q=0.5", true, true, "br"},
           {"gzip;q=0.000", true, true, ""},
           {"*", true, true, "br"},
           {"*;q=0", true, true, ""},
           {"identity", true, true, ""},
           {"", true, true, ""},
           {"br, gzip", false, false, ""},
       }) {
    EXPECT_EQ(PickEncoding(c.header, c.br, c.gz), c.want) << c.header << " br=" << c.br << " gz=" << c.gz;
  }
}

TEST(SPA, HashedAssetsAreCachedAndSentCompressedWhenAccepted) {
  // Each stored form has its own text, so the body alone shows which one was sent. The stylesheet
  // has no compressed form, and the logo lies outside assets/.
  const std::vector<kit::EmbeddedFile> files = {
      {"index.html", "<!doctype html><title>Halvora</title>"},
      {"assets/app-AB12.js", "plain js"},
      {"assets/app-AB12.js.gz", "gzip bytes"},
      {"assets/app-AB12.js.br", "brotli bytes"},
      {"assets/only-CD34.css", "plain css"},
      {"logo.png", "\x89PNG"},
  };
  auto fs = FilesFrom(files);
  ASSERT_TRUE(fs);
  auto h = SPA(*fs, [](httpx::Exchange& ex) { ex.JSON(httpx::Code::kNotFound, "{}"); }, "tok");
  ASSERT_TRUE(h);
  struct Case {
    std::string method, path, accept;
    std::string body, encoding, ctype, cache, vary;
  };
  const std::string year = "public, max-age=31536000, immutable";
  // The type is that of the plain name, even when the .br or .gz bytes are sent. Vary appears on
  // the plain answer too if compressed forms exist, because a shared cache could otherwise hand
  // one browser's form to another; the stylesheet has a single form and needs none. HEAD keeps the
  // headers of GET but has no body.
  for (const auto& c : std::vector<Case>{
           {"GET", "/assets/app-AB12.js", "gzip, deflate, br", "brotli bytes", "br", "text/javascript; charset=utf-8", year, "Accept-Encoding"},
           {"GET", "/assets/app-AB12.js", "gzip", "gzip bytes", "gzip", "text/javascript; charset=utf-8", year, "Accept-Encoding"},
           {"GET", "/assets/app-AB12.js", "", "plain js", "", "text/javascript; charset=utf-8", year, "Accept-Encoding"},
           {"HEAD", "/assets/app-AB12.js", "br", "", "br", "text/javascript; charset=utf-8", year, "Accept-Encoding"},
           {"GET", "/assets/only-CD34.css", "gzip, br", "plain css", "", "text/css; charset=utf-8", year, ""},
           {"GET", "/logo.png", "gzip, br", "\x89PNG", "", "image/png", "", ""},
           {"GET", "/chat", "gzip, br", "<!doctype html><title>Halvora</title>", "", "text/html; charset=utf-8", "no-cache", ""},
       }) {
    httpx::Request req;
    req.method = c.method;
    req.path = req.raw_path = req.target = c.path;
    // An empty accept sends no Accept-Encoding header at all, rather than one with an empty value.
    if (!c.accept.empty()) req.headers = {{"Accept-Encoding", c.accept}};
    httpx::Exchange ex(req, nullptr);
    (*h)(ex);
    EXPECT_EQ(httpx::Number(ex.status()), 200) << c.path;
    EXPECT_EQ(ex.response_body(), c.body) << c.method << " " << c.path << " " << c.accept;
    std::string enc, ctype, cache, vary;
    for (auto& hd : ex.response_headers()) {
      if (hd.name == "Content-Encoding") enc = hd.value;
      if (hd.name == "Content-Type") ctype = hd.value;
      if (hd.name == "Cache-Control") cache = hd.value;
      if (hd.name == "Vary") vary = hd.value;
    }
    EXPECT_EQ(enc, c.encoding) << c.path << " " << c.accept;
    EXPECT_EQ(ctype, c.ctype) << c.path;
    EXPECT_EQ(cache, c.cache) << c.path;
    EXPECT_EQ(vary, c.vary) << c.path;
  }
}

TEST(SPA, RefusesMissingPartsAndEmptyTokenSetsNoCookie) {
  // Each missing part has its own message, so a failed start-up names what was not supplied.
  EXPECT_EQ(SPA(nullptr, [](httpx::Exchange&) {}, "").error().message(), "web ui filesystem is required");
  auto fs = FilesFrom(kFiles);
  EXPECT_EQ(SPA(*fs, nullptr, "").error().message(), "api not found handler is required");
  EXPECT_FALSE(FilesFrom({{"a.js", "x"}}).has_value());
  EXPECT_FALSE(FilesFrom({}).has_value());
  auto h = SPA(*fs, [](httpx::Exchange&) {}, "");
  httpx::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/";
  req.target = "/?token=";
  // The handler is called without the engine or ParseTarget, so the query is set by hand. Its
  // empty value equals the configured token, and even so the page must come back with 200 and no
  // cookie, not the redirect.
  req.query = "token=";
  httpx::Exchange ex(req, nullptr);
  (*h)(ex);
  EXPECT_EQ(httpx::Number(ex.status()), 200);
  for (auto& hd : ex.response_headers()) EXPECT_NE(hd.name, "Set-Cookie");
}

TEST(Files, EmbeddedBundleHasTheIndexPage) {
  auto fs = Files();
  ASSERT_TRUE(fs);
  auto page = (*fs)->ReadFile("index.html");
  ASSERT_TRUE(page);
  // These two marks show that the build embedded the application's page and not just some file
  // called index.html.
  EXPECT_NE(page->find("lang=\"zh-CN\""), std::string_view::npos);
  EXPECT_NE(page->find("id=\"app\""), std::string_view::npos);
}

}  // namespace
}  // namespace internal::webui
