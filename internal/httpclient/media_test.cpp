/*
 * Checks which addresses MediaClient accepts and what it sends for them. The first test needs no
 * server, because the refused addresses must fail before connecting. The second runs against a
 * fake media server and follows one client through a redirect, a refused redirect and a stalled
 * transfer.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/httpclient/media.h"
#include "testing/fakeaccount/media.h"

namespace internal::httpclient {
namespace {

using namespace std::chrono_literals;

TEST(MediaClientTest, SchemesOtherThanHTTPAreRefusedBeforeAnyConnection) {
  struct Case {
    std::string url;
    bool http;
  } cases[] = {
      {"http://a/b", true},      {"HTTPS://a/b", true},  {" https://a ", true},   {"file:///etc/passwd", false},
      {"ftp://a/b", false},      {"/etc/passwd", false}, {"", false},             {"gopher://a", false},
      {"httpx://a", false},      {"javascript:x", false},
  };
  MediaClient client({});
  for (const auto& c : cases) {
    EXPECT_EQ(IsHTTPURL(c.url), c.http) << c.url;
    // Accepted addresses are checked through IsHTTPURL alone; calling Get would try to reach hosts
    // that are only examples.
    if (c.http) continue;
    bool called = false;
    StreamHandler h;
    h.on_head = [&](const ResponseHead&) -> kit::Status {
      called = true;
      return {};
    };
    auto st = client.Get(kit::Context::Background(), c.url, "", h);
    ASSERT_FALSE(st) << c.url;
    EXPECT_NE(st.error().message().find("unsupported protocol"), std::string::npos) << st.error().message();
    EXPECT_FALSE(called);
  }
}

TEST(MediaClientTest, HeadersRedirectsAndLimits) {
  auto media = testing::fakeaccount::MediaServer::Start();
  ASSERT_TRUE(media);
  auto& m = **media;
  m.Serve("/final", "body", "video/mp4");
  m.Redirect("/hop", m.url("/final"));
  m.Redirect("/to-ftp", "ftp://127.0.0.1/x");

  struct Case {
    std::string given, want;
  } referers[] = {{"", "https://www.douyin.com/"}, {"https://douyin.test", "https://douyin.test/"},
                  {"https://douyin.test/", "https://douyin.test/"}};
  // The empty case expects the built-in address, so it holds only while DOUYIN_WEB_BASE is not set
  // to another one in the test's environment.
  for (const auto& r : referers) EXPECT_EQ(MediaClient({.referer = r.given}).referer(), r.want);

  MediaClient client({.referer = "https://douyin.test"});
  std::string body;
  int status = 0;
  StreamHandler h;
  h.on_head = [&](const ResponseHead& head) -> kit::Status {
    status = head.status;
    return {};
  };
  h.on_body = [&](std::string_view p) -> kit::Status {
    body.append(p);
    return {};
  };
  // The range skips the first byte, so "body" comes back as "ody" with status 206. Both belong to
  // the final answer, not to the redirect before it.
  ASSERT_TRUE(client.Get(kit::Context::Background(), m.url("/hop"), "bytes=1-", h));
  EXPECT_EQ(status, 206);
  EXPECT_EQ(body, "ody");
  auto hits = m.Hits();
  // One hit is for /hop and one for /final; the loop shows that User-Agent, Referer and Range are
  // sent again after a redirect.
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.user_agent, std::string(kMediaUserAgent));
    EXPECT_EQ(hit.referer, "https://douyin.test/");
    EXPECT_EQ(hit.range, "bytes=1-");
  }

  // The first address is http and passes Get's own check, so this refusal comes from following the
  // redirect.
  auto refused = client.Get(kit::Context::Background(), m.url("/to-ftp"), "", h);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("unsupported protocol"), std::string::npos) << refused.error().message();

  // A transfer that outlives its limit fails.
  m.ServeGenerated("/slow", 1 << 20, "video/mp4");
  m.StallAfter("/slow", 10);
  // The 300 ms given here replace the client's default of 1200 s, which the stalled answer would
  // otherwise be allowed.
  auto slow = client.Get(kit::Context::Background(), m.url("/slow"), "", h, 300ms);
  ASSERT_FALSE(slow);
  m.Release();
}

}  // namespace
}  // namespace internal::httpclient
