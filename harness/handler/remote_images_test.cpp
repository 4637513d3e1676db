// The image relay against pictures on 127.0.0.1, through a network that
// lets the test reach them, and through the real composed server, whose
// rules do not.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "harness/handler/remote_images.h"
#include "harness/tool/builtin/webfetch.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"
#include "testing/httptest/listener.h"

namespace harness::handler {
namespace {

// The length is passed because the bytes hold NULs: built from the bare literal, the string would
// stop after 8 bytes instead of 33.
const std::string kRelayPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// Answers by path: the status line, headers and body each path gets.
std::string PictureAnswer(const std::string& path, int port) {
  auto ok = [](const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  if (path == "/a.png") return ok("text/html", kRelayPNG);  // the bytes decide
  if (path == "/draw.svg") return ok("image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>1</script></svg>");
  if (path == "/page") return ok("image/png", "<!doctype html><script>1</script>");
  // The body is 33 + 2097152 = 2097185 bytes, so it passes the limit by the header's 33 bytes
  // while still starting as a valid picture would; only its size can be the reason for refusal.
  if (path == "/big.png") return ok("image/png", kRelayPNG + std::string(kRemoteImageBytes, 'x'));
  // The first hop is an address the fixture allows and the second is not, which shows that the
  // check is repeated on the redirect's target. The next path redirects to an allowed address and
  // must succeed.
  if (path == "/inside") return "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.1/x.png\r\nContent-Length: 0\r\n\r\n";
  if (path == "/again") return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) + "/a.png\r\nContent-Length: 0\r\n\r\n";
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Gives each test its own listener for the pictures and a net_ that can reach it; Relay then calls
// the handler directly, with no server or router between.
class RemoteImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The callback reads images_ through this to learn the port. That holds because the tests send
    // requests only after SetUp has stored the listener.
    images_ = testing::httptest::Listener::Start(
        [this](int fd) {
          std::string head;
          char buf[2048];
          // A request head may arrive in several pieces, so reading goes on to the blank line. A
          // peer that closes early or fails gets no answer.
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
          }
          // Takes the text between the first two spaces: in "GET /a.png HTTP/1.1" they stand at 3
          // and 10, so 6 characters from 4 give "/a.png".
          size_t sp1 = head.find(' ');
          std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
          testing::httptest::SendAll(fd, PictureAnswer(path, images_->port()));
        },
        &error);
    ASSERT_TRUE(images_) << error;
    // Every name fails to resolve, so the tests depend on no DNS; their urls use literal
    // addresses.
    net_.lookup = [](const std::string&) -> kit::Result<std::vector<std::string>> { return kit::Fail("no such host"); };
    net_.denied = [](const std::string& a) { return a != "127.0.0.1" && tool::builtin::DeniedAddress(a); };
  }

  struct Got {
    int status;
    std::string type, body, error;
    // Compares names exactly, case included, and gives "" for a header that was not set.
    std::string Header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (k == name) return v;
      }
      return "";
    }
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Sends one request through a fresh relay and gathers the answer. The error text is taken from
  // the JSON body's "error" field only when the status is not 200, since a picture's body is not
  // JSON.
  Got Relay(const std::string& url) {
    RemoteImages relay(net_);
    internal::httpx::Request req;
    req.method = "GET";
    // The url goes in without percent-encoding, so a test url must not contain characters such as
    // & or % that a query reads specially.
    req.query = url.empty() ? "" : "url=" + url;
    internal::httpx::Exchange ex(req, nullptr);
    relay.GetRemoteImage(ex);
    Got g{internal::httpx::Number(ex.status()), "", ex.response_body(), "", {}};
    for (const auto& h : ex.response_headers()) g.headers.emplace_back(h.name, h.value);
    g.type = g.Header("Content-Type");
    if (g.status != 200) g.error = kit::ParseJSON(g.body).value_or(kit::JSON())["error"].get<std::string>();
    return g;
  }
  std::string At(const std::string& path) { return "http://127.0.0.1:" + std::to_string(images_->port()) + path; }

  std::unique_ptr<testing::httptest::Listener> images_;
  tool::builtin::WebFetchNet net_;
};

TEST_F(RemoteImageTest, GivesOnlyRasterPicturesFromPublicAddresses) {
  // The first picture is declared as text/html and the second comes through a redirect; both must
  // end as the same bytes under image/png.
  for (const std::string path : {"/a.png", "/again"}) {
    Got g = Relay(At(path));
    ASSERT_EQ(g.status, 200) << path << " " << g.body;
    EXPECT_EQ(g.body, kRelayPNG);
    EXPECT_EQ(g.type, "image/png");
    EXPECT_EQ(g.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(g.Header("Content-Security-Policy"), "sandbox; default-src 'none'");
  }
  struct Case {
    std::string url;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "url is required"},
      {At("/draw.svg"), 502, "load image: not a picture (text/plain; charset=utf-8)"},
      {At("/page"), 502, "load image: not a picture (text/html; charset=utf-8)"},
      {At("/missing.png"), 502, "load image: http status 404"},
      {At("/inside"), 502,
       "load image: get " + At("/inside") + ": GET \"http://10.0.0.1/x.png\": private host denied: 10.0.0.1 (10.0.0.1)"},
      {At("/big.png"), 502, "load image: response body exceeds 2097152 bytes: " + At("/big.png")},
      {"ftp://127.0.0.1/a.png", 502, "load image: only http(s) urls are allowed: ftp://127.0.0.1/a.png"},
      {"http://[::1]/a.png", 502, "load image: private host denied: ::1 (::1)"},
  };
  // Only the empty url is a 400. The refused scheme and the denied addresses are 502 too, because
  // they are reported by the fetch and not by the handler's own check.
  for (const auto& c : cases) {
    Got g = Relay(c.url);
    EXPECT_EQ(g.status, c.status) << c.url;
    EXPECT_EQ(g.error, c.error) << c.url;
  }
}

// The composed server relays with the real rules: an address of this
// machine is never fetched, whoever wrote it.
TEST_F(RemoteImageTest, TheServerNeverFetchesLocalAddresses) {
  // net_ and its exemption do not reach this server, so the same /a.png that the fixture's relay
  // can load must be refused here.
  auto s = testing::apiserver::Server::Start();
  ASSERT_TRUE(s);
  auto r = s->Do("GET", "/api/remote-image?url=" + At("/a.png"));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("private host denied: 127.0.0.1"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace harness::handler
