/*
 * Exercises the routing engine in memory, without a socket: a request is built by hand, served
 * with a null transport, and judged by the buffered status, body and Location header. The fixture
 * registers overlapping routes under one group, and their handlers answer with a label and the
 * parameters they were given, so a body shows both which route won and what it captured. Tests
 * without the fixture build their own engine, to control the middleware order or the thread a
 * route is marked for.
 */
#include "internal/httpx/engine.h"

#include <gtest/gtest.h>

namespace internal::httpx {
namespace {

struct Result {
  int status;
  std::string body;
  std::string location;
};

// The request lives in this frame because the exchange only refers to it; status, body and
// Location are copied out before both go away. With a null transport nothing can be streamed, so
// the whole answer is in the buffer.
Result Dispatch(const Engine& e, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  EXPECT_TRUE(ParseTarget(target, req.raw_path, req.path, req.query));
  Exchange ex(req, nullptr);
  e.Serve(ex);
  std::string loc;
  for (auto& h : ex.response_headers()) {
    if (h.name == "Location") loc = h.value;
  }
  return {Number(ex.status()), ex.response_body(), loc};
}

// The handler outlives this call, so it keeps its own copy of name. Parameters appear in the order
// the container yields them: the expected bodies have filepath before id although id comes first
// in the path.
HandlerFunc Echo(std::string name) {
  return [name](Exchange& ex) {
    std::string out = name;
    for (auto& [k, v] : ex.req.params) out += " " + k + "=" + v;
    ex.Data(Code::kOk, "text/plain", out);
  };
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e.NoRoute([](Exchange& ex) { ex.Data(Code::kNotFound, "text/plain", "none " + ex.req.path); });
    auto& api = e.Group("/api");
    ASSERT_TRUE(api.GET("/instances/live", Echo("Live")));
    ASSERT_TRUE(api.GET("/instances/:id", Echo("GetInstance")));
    ASSERT_TRUE(api.GET("/instances/:id/preview/*filepath", Echo("GetPreview")));
    ASSERT_TRUE(api.POST("/skills/import", Echo("ImportSkill")));
    ASSERT_TRUE(api.POST("/skills/:id/import", Echo("ReplaceSkillZip")));
    ASSERT_TRUE(api.GET("/douyin/v1/:action", Echo("DouyinCallGet")));
    ASSERT_TRUE(api.POST("/douyin/v1/:action", Echo("DouyinCallPost")));
    ASSERT_TRUE(api.GET("/douyin/downloads/history", Echo("ListHistory")));
    ASSERT_TRUE(api.GET("/douyin/downloads/history/:id/file", Echo("HistoryFile")));
    // Here :id sits in the same position as the literal "history" above, so downloads/9/file must
    // reach the parameter while downloads/history/7/file stays with the literal.
    ASSERT_TRUE(api.GET("/douyin/downloads/:id/file", Echo("DownloadFile")));
    ASSERT_TRUE(api.GET("/health", Echo("Health")));
    ASSERT_TRUE(api.PUT("/tools/batch", Echo("Batch")));
    ASSERT_TRUE(api.PUT("/tools/:name", Echo("Tool")));
  }
  Engine e;
};

TEST_F(EngineTest, LiteralBeatsParameterAndParametersAreRead) {
  struct Case { const char* method; const char* target; const char* want; };
  // Matching works on the decoded path: a%2Fb/c.png reaches the final parameter as /a/b/c.png,
  // while a%20b remains one segment holding a space.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/instances/live", "Live"},
           {"GET", "/api/instances/abc", "GetInstance id=abc"},
           {"POST", "/api/skills/import", "ImportSkill"},
           {"POST", "/api/skills/abc/import", "ReplaceSkillZip id=abc"},
           {"GET", "/api/douyin/v1/user_info", "DouyinCallGet action=user_info"},
           {"POST", "/api/douyin/v1/user_info", "DouyinCallPost action=user_info"},
           {"GET", "/api/douyin/downloads/history", "ListHistory"},
           {"GET", "/api/douyin/downloads/history/7/file", "HistoryFile id=7"},
           {"GET", "/api/douyin/downloads/9/file", "DownloadFile id=9"},
           {"PUT", "/api/tools/batch", "Batch"},
           {"PUT", "/api/tools/Read", "Tool name=Read"},
           {"GET", "/api/instances/abc/preview/index.html", "GetPreview filepath=/index.html id=abc"},
           {"GET", "/api/instances/abc/preview/", "GetPreview filepath=/ id=abc"},
           {"GET", "/api/instances/abc/preview/a%2Fb/c.png", "GetPreview filepath=/a/b/c.png id=abc"},
           {"GET", "/api/instances/a%20b", "GetInstance id=a b"},
       }) {
    auto r = Dispatch(e, c.method, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.want) << c.target;
  }
}

TEST_F(EngineTest, TrailingSlashRedirectsAndNoMethodNotAllowed) {
  auto r = Dispatch(e, "GET", "/api/health/?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.location, "/api/health?x=1");
  // A 307 makes the client repeat the PUT with its body, which a 301 would not guarantee.
  r = Dispatch(e, "PUT", "/api/tools/batch/");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.location, "/api/tools/batch");
  // A final "*name" includes its leading "/", so the bare path does not match and the redirect
  // adds the slash instead of removing it.
  r = Dispatch(e, "GET", "/api/instances/abc/preview");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.location, "/api/instances/abc/preview/");
  r = Dispatch(e, "DELETE", "/api/health");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "none /api/health");
  // Dropping the slash gives /api/instances, which is not registered either, so NoRoute answers
  // instead of a redirect.
  r = Dispatch(e, "GET", "/api/instances/");  // a parameter never matches an empty segment
  EXPECT_EQ(r.status, 404);
}

TEST_F(EngineTest, RefusesDuplicateAndConflictingRoutes) {
  auto& g = e.Group("/api");
  // The duplicate is caught although it arrives through another Group call, because the routes are
  // held by the engine and not by the group.
  EXPECT_FALSE(g.GET("/health", Echo("again")));
  // A second parameter name in the position of :id is refused, since both patterns would match the
  // same paths.
  EXPECT_FALSE(g.GET("/instances/:other", Echo("x")));
  // The same path under another method is no duplicate: each method has its own tree.
  EXPECT_TRUE(g.DELETE("/health", Echo("x")));
}

// The table lists what was registered, each pattern as written, and only
// that: a refused registration leaves no trace, and a path that ends in "/"
// keeps it.
TEST_F(EngineTest, TableListsEveryRegisteredRouteOnce) {
  // The refused route is tried first, so anything it left behind would show up in the table
  // compared below.
  ASSERT_FALSE(e.Group("/api").GET("/instances/:other", Echo("x")));
  ASSERT_TRUE(e.Group("/").GET("/", Echo("Root")));
  // A "/" registered on a group with a prefix adds nothing, so this is listed as /pages, while
  // /slash/ below keeps its ending.
  ASSERT_TRUE(e.Group("/pages").GET("/", Echo("Pages")));
  ASSERT_TRUE(e.Group("").GET("/files/*rest", Echo("Files")));
  ASSERT_TRUE(e.Group("/api").GET("/slash/", Echo("Slash")));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : e.Table()) got.emplace_back(r.method, r.path);
  // Patterns sort by byte value, and ":" comes before the letters, which puts downloads/:id/file
  // ahead of downloads/history.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/"},
      {"GET", "/api/douyin/downloads/:id/file"},
      {"GET", "/api/douyin/downloads/history"},
      {"GET", "/api/douyin/downloads/history/:id/file"},
      {"GET", "/api/douyin/v1/:action"},
      {"GET", "/api/health"},
      {"GET", "/api/instances/:id"},
      {"GET", "/api/instances/:id/preview/*filepath"},
      {"GET", "/api/instances/live"},
      {"GET", "/api/slash/"},
      {"GET", "/files/*rest"},
      {"GET", "/pages"},
      {"POST", "/api/douyin/v1/:action"},
      {"POST", "/api/skills/:id/import"},
      {"POST", "/api/skills/import"},
      {"PUT", "/api/tools/:name"},
      {"PUT", "/api/tools/batch"},
  };
  EXPECT_EQ(got, want);
  // Each listed pattern routes to its own handler.
  for (const auto& [method, path] : want) {
    std::string target = path;
    const std::pair<std::string_view, std::string_view> samples[] = {
        {":id", "7"}, {":action", "a"}, {":name", "n"}, {"*filepath", "f"}, {"*rest", "r"}};
    for (auto [from, to] : samples) {
      if (auto at = target.find(from); at != std::string::npos) target.replace(at, from.size(), to);
    }
    EXPECT_EQ(Dispatch(e, method, target).status, 200) << method << " " << target;
  }
}

TEST(Engine, MiddlewareOrderNextAndAbort) {
  Engine e;
  std::string trace;
  // Must be installed before the group is made, because a group copies only the global middleware
  // present at that moment.
  e.Use([&](Exchange& ex) {
    trace += "a<";
    ex.Next();
    trace += ">a";
  });
  auto& g = e.Group("/api");
  // This middleware does not call Next(). The loop in Exchange::Next goes on to the handler once
  // it returns, unless it aborted, hence "guardh" in the first trace.
  g.Use([&](Exchange& ex) {
    trace += "guard";
    if (ex.req.HeaderValue("X-Deny")) ex.AbortWithJSON(Code::kUnauthorized, "{}");
  });
  ASSERT_TRUE(g.GET("/x", [&](Exchange& ex) { trace += "h"; }));
  Dispatch(e, "GET", "/api/x");
  EXPECT_EQ(trace, "a<guardh>a");
  trace.clear();
  // Built by hand because Dispatch takes no headers. The name is in lower case to show that the
  // lookup of X-Deny ignores case.
  Request req;
  req.method = "GET";
  req.target = req.path = req.raw_path = "/api/x";
  req.headers.push_back({"x-deny", "1"});
  Exchange ex(req, nullptr);
  e.Serve(ex);
  // Abort keeps the handler from running, but the outer middleware still gets control back after
  // its Next() and can finish its work.
  EXPECT_EQ(trace, "a<guard>a");
  EXPECT_EQ(Number(ex.status()), 401);
}

// Only the routes marked for it run on the reader; a near miss, a redirect
// or an unmatched path goes to a worker.
TEST(EngineRuns, OnlyMarkedRoutesRunOnTheReader) {
  Engine e;
  auto& g = e.Group("/api");
  ASSERT_TRUE(g.GET("/health", Echo("health"), Runs::kOnReader));
  ASSERT_TRUE(g.GET("/items/:id", Echo("item"), Runs::kOnReader));
  // Left at the default, a worker, to show that the mark belongs to the single route and is not
  // inherited from /items/:id above it.
  ASSERT_TRUE(g.GET("/items/:id/slow", Echo("slow")));
  ASSERT_TRUE(g.GET("/files/*path", Echo("files"), Runs::kOnReader));
  const struct {
    const char* method;
    const char* path;
    bool on_reader;
  } cases[] = {
      {"GET", "/api/health", true},  {"GET", "/api/items/7", true},   {"GET", "/api/items/7/slow", false},
      {"GET", "/api/files/a/b", true}, {"GET", "/api/health/", false}, {"POST", "/api/health", false},
      {"GET", "/api/nothing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(e.RunsOnReader(c.method, c.path), c.on_reader) << c.method << " " << c.path;
  // Where a chain runs does not change what it answers.
  EXPECT_EQ(Dispatch(e, "GET", "/api/items/7").body, "item id=7");
  EXPECT_EQ(Dispatch(e, "GET", "/api/health/").status, 301);
}

}  // namespace
}  // namespace internal::httpx
