#include "internal/middleware/middleware.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>

#include "kit/log.h"

namespace internal::middleware {
namespace {

const std::string kToken(64, 'a');

struct Logs {
  Logs() {
    kit::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~Logs() { kit::SetLogSink(nullptr); }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e.Guard(HostGuard([] { return uint16_t{3000}; }));
    e.Guard(OriginGuard([] { return uint16_t{3000}; }));
    e.Use(Recovery());
    e.Use(RequestLogger());
    e.NoRoute([](httpx::Exchange& ex) { ex.JSON(httpx::Code::kNotFound, "{\"error\":\"Not Found\"}"); });
    auto& api = e.Group("/api");
    api.Use(LocalAPIToken(kToken));
    ASSERT_TRUE(api.GET("/health", [](httpx::Exchange& ex) { ex.JSON(httpx::Code::kOk, "{}"); }));
    ASSERT_TRUE(api.POST("/x", [](httpx::Exchange& ex) { ex.JSON(httpx::Code::kOk, "{}"); }));
    ASSERT_TRUE(api.GET("/panic", [](httpx::Exchange&) -> void { throw std::runtime_error("boom"); }));
  }
  httpx::Exchange* Serve(std::string method, std::string path, std::vector<httpx::Header> headers) {
    req = std::make_unique<httpx::Request>();
    req->method = std::move(method);
    req->target = req->raw_path = req->path = std::move(path);
    req->headers = std::move(headers);
    if (!req->HeaderValue("Host")) req->headers.push_back({"Host", "127.0.0.1:3000"});
    ex = std::make_unique<httpx::Exchange>(*req, nullptr);
    e.Serve(*ex);
    return ex.get();
  }
  httpx::Engine e;
  std::unique_ptr<httpx::Request> req;
  std::unique_ptr<httpx::Exchange> ex;
};

TEST_F(ChainTest, TokenGuardAcceptsCookieOrBearer) {
  struct Case { std::vector<httpx::Header> headers; int want; };
  for (const auto& c : std::vector<Case>{
           {{}, 401},
           {{{"Cookie", "halvora_local=" + kToken}}, 200},
           {{{"Cookie", "other=1; halvora_local=" + kToken}}, 200},
           {{{"Cookie", "halvora_local=wrong"}, {"Authorization", "Bearer " + kToken}}, 200},
           {{{"Authorization", "bearer " + kToken}}, 401},
           {{{"Authorization", "Bearer   " + kToken + "  "}}, 200},
           {{{"Authorization", "Bearer " + kToken.substr(1)}}, 401},
           {{{"Authorization", "Bearer"}}, 401},
       }) {
    EXPECT_EQ(httpx::Number(Serve("GET", "/api/health", c.headers)->status()), c.want);
  }
  EXPECT_EQ(Serve("GET", "/api/health", {{"Authorization", "Bearer " + kToken}})->response_body(), "{}");
}

TEST_F(ChainTest, RequestLineAndPanicRecovery) {
  Logs logs;
  Serve("GET", "/api/health", {});
  EXPECT_EQ(ex->response_body(), "{\"error\":\"unauthorized\"}");
  Serve("GET", "/api/panic", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(httpx::Number(ex->status()), 500);
  EXPECT_EQ(ex->response_body(), "{\"error\":\"Internal Server Error\"}");
  Serve("GET", "/api/nope", {});
  EXPECT_EQ(httpx::Number(ex->status()), 404);
  ASSERT_EQ(logs.lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(logs.lines[0], std::regex(R"(GET /api/health 401 [0-9.]+(ns|µs|ms))"))) << logs.lines[0];
  EXPECT_EQ(logs.lines[1], "panic: boom");  // no request line for a panicking handler
  EXPECT_TRUE(std::regex_match(logs.lines[2], std::regex(R"(GET /api/nope 404 .*)"))) << logs.lines[2];
}

TEST_F(ChainTest, RequestLineNeverShowsTheQuery) {
  Logs logs;
  req = std::make_unique<httpx::Request>();
  req->method = "GET";
  req->target = "/?token=" + kToken;
  ASSERT_TRUE(httpx::ParseTarget(req->target, req->raw_path, req->path, req->query));
  req->headers.push_back({"Host", "127.0.0.1:3000"});
  ex = std::make_unique<httpx::Exchange>(*req, nullptr);
  e.Serve(*ex);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs.lines[0], std::regex(R"(GET / 404 [0-9.]+(ns|µs|ms))"))) << logs.lines[0];
}

TEST_F(ChainTest, HostAndOriginChecks) {
  struct Case { std::string method, path; std::vector<httpx::Header> headers; int want; };
  const httpx::Header auth{"Authorization", "Bearer " + kToken};
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/health", {{"Host", "evil.example:3000"}, auth}, 403},
           {"GET", "/", {{"Host", "127.0.0.1:3001"}}, 403},
           {"GET", "/api/health", {{"Host", "localhost:3000"}, auth}, 200},
           {"GET", "/api/health", {{"Host", "[::1]:3000"}, auth}, 200},
           {"GET", "/api/health", {{"Host", "LocalHost:3000"}, auth}, 200},
           {"GET", "/api/health", {{"Host", "127.0.0.1:30000"}, auth}, 403},
           {"GET", "/api/health", {{"Host", "127.0.0.1:300"}, auth}, 403},
           {"GET", "/api/health", {{"Host", "127.0.0.1"}, auth}, 403},
           {"GET", "/api/health", {{"Host", "127.0.0.1;3000"}, auth}, 403},
           {"GET", "/api/health", {{"Host", "x127.0.0.1:3000"}, auth}, 403},
           {"POST", "/api/x", {{"Origin", "http://evil.example"}, auth}, 403},
           {"POST", "/api/x", {{"Origin", "http://127.0.0.1:3000"}, auth}, 200},
           {"GET", "/api/health", {{"Origin", "http://evil.example"}, auth}, 200},
           {"GET", "/api/health", {{"Origin", "http://evil.example"}, {"Upgrade", "websocket"}, auth}, 403},
           // Two Host headers, even two good ones, are refused.
           {"GET", "/api/health", {{"Host", "127.0.0.1:3000"}, {"host", "evil.example:3000"}, auth}, 400},
           {"GET", "/", {{"Host", "127.0.0.1:3000"}, {"Host", "127.0.0.1:3000"}}, 400},
       }) {
    EXPECT_EQ(httpx::Number(Serve(c.method, c.path, c.headers)->status()), c.want) << c.method << " " << c.path;
  }
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace internal::middleware
