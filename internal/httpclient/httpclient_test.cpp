/*
 * Exercises Do, Stream and ParseHTTPDate, mostly against a fake model server that the fixture
 * starts anew for each test. A test queues the replies the server is to give, makes the call, then
 * compares what the client handed back with what the server recorded. Where a request must be
 * refused before sending, nothing is queued and an empty request record is the proof. The date
 * test needs no server.
 */
#include "internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/text.h"
#include "testing/fakemodel/fakemodel.h"

namespace internal::httpclient {
namespace {

namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;

// A new server for each test means the request record starts empty, so a test can count its
// entries or read the first one as its own.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fm::Server::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // server_.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  std::unique_ptr<fm::Server> server_;
};

TEST_F(HttpClientTest, SendsRequestAndGivesWholeAnswer) {
  // The status is 404 on purpose: Do counts an answer of any status as a result, so the checks
  // below expect a value with its body and not an error.
  server_->Enqueue(fm::Reply::Status(404, R"({"error":"nope"})", {{"X-Extra", "yes"}}));
  Request req;
  req.method = "POST";
  req.url = server_->url("/v1/things?x=1");
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto res = Do(kit::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"nope"})");
  // The server sent "X-Extra"; asking in lower case shows that the lookup ignores case.
  EXPECT_EQ(res->Get("x-extra").value_or(""), "yes");
  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/things?x=1");
  EXPECT_EQ(got[0].Header("authorization").value_or(""), "Bearer k");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  // libcurl can add an Expect header of its own to a request with a body. This request must arrive
  // without one.
  EXPECT_FALSE(got[0].Header("expect").has_value());
}

TEST_F(HttpClientTest, HeaderWithALineBreakIsRefusedBeforeSending) {
  struct Case {
    Header header;
    std::string want;
  };
  // The NUL case passes its length of 3, since a string built from the bare literal would end at
  // the NUL and hold only "a", a valid value. The last case shows that a colon is refused in a
  // name even without a line break.
  for (const auto& c : std::vector<Case>{
           {{"Authorization", "Bearer k\r\nX-Injected: yes"}, "invalid header field value for \"Authorization\""},
           {{"X-Key", std::string("a\0b", 3)}, "invalid header field value for \"X-Key\""},
           {{"X-Bad\nName", "v"}, "invalid header field name \"X-Bad\\nName\""},
           {{"X-Bad: Name", "v"}, "invalid header field name \"X-Bad: Name\""},
       }) {
    Request req;
    req.method = "POST";
    req.url = server_->url("/v1/things");
    req.headers = {c.header};
    auto res = Do(kit::Context::Background(), req);
    ASSERT_FALSE(res) << c.want;
    // The message gives the header's name in escaped form, so a line break in it shows as a
    // backslash and "n" and the message stays on one line. A bad value is not repeated, only the
    // name it belongs to.
    EXPECT_EQ(res.error().message(), "POST \"" + req.url + "\": " + c.want);
  }
  // Checked once after the loop: none of the four requests may have reached the server.
  EXPECT_TRUE(server_->Requests().empty());
}

// A URL holding CR, LF or NUL is refused before any connection: the part
// before a NUL is not asked for in its place.
TEST_F(HttpClientTest, URLWithALineBreakOrNulIsRefusedBeforeSending) {
  // The explicit length of 1 is needed again for the NUL; without it the string would be empty and
  // the URL a valid one.
  for (std::string bad : {std::string("\0", 1), std::string("\r"), std::string("\n"), std::string("\r\n")}) {
    Request req;
    // The "x" puts the control characters inside the URL, not at its end, so that a cut at the NUL
    // would leave a different, well-formed address.
    req.url = server_->url("/v1/things") + bad + "x";
    auto res = Do(kit::Context::Background(), req);
    ASSERT_FALSE(res) << kit::Quote(bad);
    EXPECT_TRUE(kit::Is(res.error(), ErrInvalidURL)) << res.error().message();
    EXPECT_EQ(res.error().kind(), kit::ErrorKind::kInvalid);
    EXPECT_EQ(res.error().message(), "GET " + kit::Quote(req.url) + ": invalid control character in URL");
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpClientTest, HandsOverBodyWhileItArrives) {
  // The second piece waits for this gate, and only on_body opens it. A client that gathered the
  // whole body before calling back would wait for a piece that is never sent, so finishing at all
  // shows that pieces are handed over as they come.
  auto gate = std::make_shared<fm::Gate>();
  fm::Reply r = fm::Reply::Stream({"first"});
  r.AddGated(gate, "second");
  server_->Enqueue(r);
  std::vector<std::string> pieces;
  int status = 0;
  bool opened_by_client = false;
  StreamHandler h;
  h.on_head = [&](const ResponseHead& head) -> kit::Status {
    // The head has to come before the first body piece, so nothing may have been collected yet.
    EXPECT_TRUE(pieces.empty());
    status = head.status;
    return {};
  };
  h.on_body = [&](std::string_view p) -> kit::Status {
    pieces.emplace_back(p);
    // Runs for the first piece only; once the gate is open, later pieces are just collected.
    if (!gate->IsOpen()) {
      opened_by_client = true;
      gate->Open();
    }
    return {};
  };
  Request req{.method = "POST", .url = server_->url("/s")};
  auto st = Stream(kit::Context::Background(), req, h);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(opened_by_client);
  // How the bytes are divided into pieces depends on the transport, so only their concatenation is
  // compared.
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "firstsecond");
}

TEST_F(HttpClientTest, CancelEndsAHeldStreamPromptly) {
  // After "x" the server keeps the stream open. The request sets neither a header nor a total
  // limit, so it is the cancelled context that has to end the call.
  server_->Enqueue(fm::Reply::Stream({"x"}).End(fm::Ending::kHold));
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  StreamHandler h;
  h.on_body = [&](std::string_view) -> kit::Status {
    // The cancel comes from another thread so that on_body can return first and the call is back
    // waiting for bytes when it arrives.
    std::thread([c = cancel] {
      // Orders the cancel after the first body piece, with a head start into
      // the held stream's wait.
      std::this_thread::sleep_for(50ms);
      c();
    }).detach();
    return {};
  };
  Request req{.method = "POST", .url = server_->url("/hold")};
  auto start = std::chrono::steady_clock::now();
  auto st = Stream(ctx, req, h);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrCanceled));
  EXPECT_EQ(st.error().message(), "POST \"" + req.url + "\": context canceled");
  // The cancel is due about 50 ms after the first piece; 3 s leaves room for a slow machine and
  // still tells a prompt end from a hang.
  EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, GivesUpWaitingForHeaders) {
  // The head is held back for 10 s against a header limit of 150 ms, so the limit runs out long
  // before any answer.
  server_->Enqueue(fm::Reply::Stream({"late"}).HeadDelay(10s));
  Request req{.method = "POST", .url = server_->url("/slow"), .header_timeout = 150ms};
  auto st = Stream(kit::Context::Background(), req, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrHeaderTimeout)) << st.error().message();
}

TEST_F(HttpClientTest, CallbackErrorEndsTheCallUnchanged) {
  server_->Enqueue(fm::Reply::Stream({"a", "b", "c"}));
  const kit::Error mine("stop here");
  int calls = 0;
  StreamHandler h;
  h.on_body = [&](std::string_view) -> kit::Status {
    ++calls;
    return kit::Fail(mine);
  };
  auto st = Stream(kit::Context::Background(), Request{.method = "POST", .url = server_->url("/")}, h);
  ASSERT_FALSE(st);
  // Compared for equality, not searched for with kit::Is: the callback's error must come back as
  // it is, without the method and URL that other failures are prefixed with.
  EXPECT_TRUE(st.error() == mine);
  // Three pieces were queued, yet on_body must not be called again after it has failed.
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, TransportFailuresNameTheCall) {
  // A body cut short.
  server_->Enqueue(fm::Reply::Stream({"partial"}).End(fm::Ending::kCut));
  auto cut = Stream(kit::Context::Background(), Request{.method = "POST", .url = server_->url("/cut")}, {});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(kit::HasPrefix(cut.error().message(), "POST \"" + server_->url("/cut") + "\": "))
      << cut.error().message();

  // Nobody listening.
  int port = server_->port();
  // The port has to be read before this, as server_ is null afterwards. With the server gone, the
  // connection itself fails rather than the answer.
  server_.reset();
  std::string url = fmt::format("http://127.0.0.1:{}/gone", port);
  auto refused = Stream(kit::Context::Background(), Request{.method = "POST", .url = url}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(kit::HasPrefix(refused.error().message(), "POST \"" + url + "\": ")) << refused.error().message();
}

TEST_F(HttpClientTest, RedirectsStayOnHttp) {
  // Replies are used in the order they are queued: the 302 answers /start and the 200 answers
  // /next. The relative Location is resolved against the first URL, which is why the final url is
  // the server's own /next.
  server_->Enqueue(fm::Reply::Status(302, "", {{"Location", "/next"}}));
  server_->Enqueue(fm::Reply::Status(200, "done"));
  auto ok = Do(kit::Context::Background(), Request{.url = server_->url("/start"), .max_redirects = 3});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "done");
  EXPECT_EQ(ok->url, server_->url("/next"));

  // Three redirects are allowed and this is the first, so the failure comes from the scheme and
  // not from the count.
  server_->Enqueue(fm::Reply::Status(302, "", {{"Location", "file:///etc/passwd"}}));
  auto bad = Do(kit::Context::Background(), Request{.url = server_->url("/evil"), .max_redirects = 3});
  EXPECT_FALSE(bad);
}

TEST_F(HttpClientTest, PinnedResolutionReachesTheGivenAddress) {
  server_->Enqueue(fm::Reply::Status(200, "pinned"));
  // Names under .invalid are reserved and do not resolve in public DNS, so an answer can come only
  // through the pinned entry.
  std::string host = fmt::format("model.invalid:{}", server_->port());
  Request req{.url = "http://" + host + "/p", .resolve = {host + ":127.0.0.1"}};
  auto res = Do(kit::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "pinned");
  // Pinning changes the address connected to, not the request: the Host header still carries the
  // name and port.
  EXPECT_EQ(server_->Requests()[0].Header("host").value_or(""), host);
}

TEST_F(HttpClientTest, WholeAnswerHasALimit) {
  // The body of 100 bytes is ten times the bound of 10 passed to Do below.
  server_->Enqueue(fm::Reply::Status(200, std::string(100, 'x')));
  auto res = Do(kit::Context::Background(), Request{.url = server_->url("/big")}, 10);
  ASSERT_FALSE(res);
  // Unlike transport failures, this error carries no method or URL in front.
  EXPECT_EQ(res.error().message(), "response body exceeds 10 bytes");
}

TEST(ParseHTTPDate, ReadsTheUsualForm) {
  auto t = ParseHTTPDate("Wed, 21 Oct 2015 07:28:00 GMT");
  ASSERT_TRUE(t);
  // 1445412480 is 2015-10-21 07:28:00 UTC in seconds since 1970, so the text is read as GMT and
  // not as local time.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1445412480);
  EXPECT_FALSE(ParseHTTPDate("").has_value());
  EXPECT_FALSE(ParseHTTPDate("soon").has_value());
  // Past the clock's range (the year 2262) the date is held at its end.
  auto far = ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, std::chrono::system_clock::time_point::max());
}

}  // namespace
}  // namespace internal::httpclient
