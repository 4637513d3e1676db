/*
 * Holds the client of the model endpoint to its contract: the pure helpers through tables of
 * values, then whole calls against a scripted server. Replies are queued before a call, the client
 * posts to the server's base URL, and the test compares the events, the error and the requests the
 * server recorded. Each request takes the next reply in the queue, so a retry shows as the
 * following reply being read. Every fixture test starts its own server, so replies and request
 * counts don't carry over between tests.
 */
#include "harness/provider/apiclient.h"

#include <gtest/gtest.h>

#include <thread>

#include "harness/provider/fields.h"
#include "internal/httpclient/httpclient.h"
#include "kit/log.h"
#include "testing/fakemodel/fakemodel.h"

namespace harness::provider {
namespace {

namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;
using kit::JSON;
using kit::OrderedJSON;

// The path goes in before the query, not at the end of the text: "/openai/v1?api-version=2"
// becomes "/openai/v1/chat/completions?api-version=2". The first two rows must agree, so a
// trailing slash on the base is never doubled.
TEST(JoinURL, AppendsTheOperationToTheBasePath) {
  struct Case {
    std::string base, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://h:1/v1", "http://h:1/v1/chat/completions"},
           {"http://h:1/v1/", "http://h:1/v1/chat/completions"},
           {"http://h:1", "http://h:1/chat/completions"},
           {"https://h/openai/v1?api-version=2", "https://h/openai/v1/chat/completions?api-version=2"},
           {"", "https://api.openai.com/v1/chat/completions"},
       }) {
    EXPECT_EQ(JoinURL(c.base, "chat/completions"), c.want) << c.base;
  }
}

// A replaced member keeps its place, so "model" stays first with its new value. "stream" is
// written last of all and therefore wins over the false in the extra body. "a.b" stays one key
// instead of becoming a nested path, and the seed, the largest uint64, must not pass through a
// double, which would change its digits.
TEST(EncodeBody, MergesExtraBodyByLiteralKeyAndForcesStream) {
  OrderedJSON body = {{"model", "m"}, {"messages", OrderedJSON::array()}, {"stream", true}};
  JSON extra = JSON::parse(R"({"model":"other","stream":false,"a.b":1,"seed":18446744073709551615,
                               "temperature":0.2})");
  EXPECT_EQ(EncodeBody(body, extra),
            R"({"model":"other","messages":[],"stream":true,"a.b":1,"seed":18446744073709551615,)"
            R"("temperature":0.2})");
  // Null and an empty object both add nothing; "stream" is then appended, since the body had none.
  EXPECT_EQ(EncodeBody({{"model", "m"}}, JSON()), R"({"model":"m","stream":true})");
  EXPECT_EQ(EncodeBody({{"model", "m"}}, JSON::object()), R"({"model":"m","stream":true})");
}

// Runs on the default policy: 500 ms at first, doubled per retry, at most 8000 ms. Retry 6 would
// be 500 * 64 = 32000 ms and is cut to 8000. A jitter of 0.999 takes off almost a quarter, 500 *
// (1 - 0.24975) = 375.125, which gives 375 ms.
TEST(RetryDelay, HeadersFirstThenBackoffLessJitter) {
  RetryPolicy p;
  EXPECT_EQ(RetryDelay(p, 0, "250", "9", 0.5), 250ms);
  // A fraction of a millisecond is not cut off: 1.5 waits 2 ms, no less than was asked for.
  EXPECT_EQ(RetryDelay(p, 0, "1.5", std::nullopt, 0.5), 2ms);
  // Zero and unreadable text are no positive figure, so the next header is tried before the
  // backoff: "3" seconds here, "0.25" seconds below.
  EXPECT_EQ(RetryDelay(p, 0, "0", "3", 0.5), 3000ms);
  EXPECT_EQ(RetryDelay(p, 0, "junk", "0.25", 0.5), 250ms);
  EXPECT_EQ(RetryDelay(p, 0, std::nullopt, std::nullopt, 0.0), 500ms);
  EXPECT_EQ(RetryDelay(p, 1, std::nullopt, std::nullopt, 0.0), 1000ms);
  EXPECT_EQ(RetryDelay(p, 1, std::nullopt, "-2", 0.0), 1000ms);
  EXPECT_EQ(RetryDelay(p, 6, std::nullopt, std::nullopt, 0.0), 8000ms);
  EXPECT_EQ(RetryDelay(p, 0, std::nullopt, std::nullopt, 0.999), 375ms);
  // Figures too large for a deadline wait the longest asked-for delay.
  EXPECT_EQ(RetryDelay(p, 0, "1e300", std::nullopt, 0.0), std::chrono::milliseconds(1'000'000'000'000));
  EXPECT_EQ(RetryDelay(p, 0, std::nullopt, "1e300", 0.0), std::chrono::milliseconds(1'000'000'000'000));
  // The wait for a date is measured from the current clock, so only a lower bound can be checked.
  auto date = RetryDelay(p, 0, std::nullopt, "Wed, 21 Oct 2099 07:28:00 GMT", 0.0);
  EXPECT_GT(date, 24h);
  // A date in the past is no figure: the backoff applies.
  EXPECT_EQ(RetryDelay(p, 0, std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT", 0.0), 500ms);
}

// Each member takes another path through Integer: "a" and "b" fail the range check that must come
// before the cast, as casting a double outside int64 is undefined. "c" is parsed as unsigned and
// lies above INT64_MAX, "d" loses its fraction, and "e" is a string, which is not converted.
TEST(Fields, IntegersOutsideInt64ReadAsZero) {
  OrderedJSON j = OrderedJSON::parse(R"({"a":1e300,"b":-1e300,"c":18446744073709551615,"d":12.9,"e":"7","f":42})");
  EXPECT_EQ(Integer(j, "a"), 0);
  EXPECT_EQ(Integer(j, "b"), 0);
  EXPECT_EQ(Integer(j, "c"), 0);
  EXPECT_EQ(Integer(j, "d"), 12);
  EXPECT_EQ(Integer(j, "e"), 0);
  EXPECT_EQ(Integer(j, "f"), 42);
}

TEST(ShouldRetry, StatusesAndTheServersWord) {
  for (int s : {408, 409, 429, 500, 502, 503, 599}) EXPECT_TRUE(ShouldRetry(s, std::nullopt)) << s;
  for (int s : {400, 401, 403, 404, 422}) EXPECT_FALSE(ShouldRetry(s, std::nullopt)) << s;
  EXPECT_FALSE(ShouldRetry(500, "false"));
  EXPECT_TRUE(ShouldRetry(400, "true"));
  // A header value that is neither "true" nor "false" leaves the decision to the status, and 503
  // is retried.
  EXPECT_TRUE(ShouldRetry(503, "maybe"));
}

// Gives each test a running server and a short way to make one call. The fatal assertion in SetUp
// keeps the test body from running with a null server_.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fm::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // Backoff waits are 1 ms and then 2 ms, with the jitter fixed at 0, so retrying tests stay quick
  // and repeatable. The header timeout keeps its default of 600 seconds unless a test lowers it.
  ClientOptions Options() {
    ClientOptions o;
    o.api_key = "sk-test";
    o.base_url = server_->base_url();
    o.retry.initial_delay = 1ms;
    o.retry.jitter = [] { return 0.0; };
    return o;
  }

  struct Run {
    kit::Status status;
    std::vector<OrderedJSON> events;
    // Counts the runs of on_open, which must come to 1 for a failed call as well as a good one,
    // however many requests were sent.
    int opened = 0;
  };

  // Collects into a local by reference, which works without a lock because Stream runs its
  // callbacks on this thread and has finished with them when it returns.
  Run Call(const ClientOptions& o, const kit::Context& ctx = kit::Context::Background()) {
    Run r;
    Client c(o);
    r.status = c.Stream(
        ctx, "chat/completions", R"({"model":"m","stream":true})", [&] { ++r.opened; },
        [&](const OrderedJSON& ev) -> kit::Status {
          r.events.push_back(ev);
          return {};
        });
    return r;
  }

  std::unique_ptr<fm::Server> server_;
};

// The third event is scripted after the end marker and must not reach the handler, hence two
// events out of three.
TEST_F(ClientTest, PostsWithBearerKeyAndReadsEventsUntilDone) {
  server_->Enqueue(fm::Reply::Stream({fm::SseData(R"({"n":1})"), fm::SseData(R"({"n":2})"), fm::SseDone(),
                                      fm::SseData(R"({"n":3})")}));
  auto r = Call(Options());
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1]["n"], 2);
  EXPECT_EQ(r.opened, 1);
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("authorization").value_or(""), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("content-type").value_or(""), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"model":"m","stream":true})");
}

// A provider's call: its handler's own error comes back as it is and
// unlogged; any other failure is logged once and wrapped with the call's name.
TEST_F(ClientTest, StreamAsWrapsAndLogsOnlyFailuresNotOfItsHandler) {
  std::vector<std::string> lines;
  kit::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  const kit::Error bad_event("bad event");
  server_->Enqueue(fm::Reply::Stream({fm::SseData(R"({"n":1})"), fm::SseDone()}));
  server_->Enqueue(fm::Reply::Status(401, R"({"error":"no"})"));
  Client c(Options());
  // The handler fails on the first event, and that very error must come back, without the
  // "responses stream: " prefix. Passing nullptr for on_open is allowed.
  auto own = c.StreamAs("responses stream", kit::Context::Background(), "responses", "{}", nullptr,
                        [&](const OrderedJSON&) -> kit::Status { return kit::Fail(bad_event); });
  auto refused = c.StreamAs("responses stream", kit::Context::Background(), "responses", "{}", nullptr,
                            [&](const OrderedJSON&) -> kit::Status { return {}; });
  // The sink refers to the local lines, so it is taken out before the fatal assertions, which
  // could leave the function early and let later log lines write to a destroyed vector.
  kit::SetLogSink(nullptr);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error() == bad_event);
  EXPECT_EQ(own.error().message(), "bad event");
  ASSERT_FALSE(refused);
  const std::string want =
      "responses stream: POST \"" + server_->base_url() + "/responses\": 401 Unauthorized " + R"({"error":"no"})";
  EXPECT_EQ(refused.error().message(), want);
  // One line for two failed calls: the handler's own error left none, and the refused request
  // logged the same text it returned.
  EXPECT_EQ(lines, std::vector<std::string>{want});
}

TEST_F(ClientTest, KeyWithALineBreakIsRefusedBeforeSending) {
  // The third key needs its explicit length of 4; built from the literal alone it would end at the
  // NUL and become the valid key "sk".
  for (const std::string& key :
       std::vector<std::string>{"sk\r\nX-Injected: yes", "sk\nX-Injected: yes", std::string("sk\0x", 4)}) {
    auto o = Options();
    o.api_key = key;
    auto r = Call(o);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(),
              "POST \"" + server_->base_url() + "/chat/completions\": invalid header field value for \"Authorization\"");
    EXPECT_EQ(r.opened, 1);
  }
  EXPECT_EQ(server_->RequestCount(), 0u);
}

// The header asks for 120 ms where the backoff would wait 1 ms, so the gap between the requests
// shows which of them was followed. on_open still runs once, after the second answer's headers.
TEST_F(ClientTest, RetriesAfterTheDelayTheAnswerAsksFor) {
  server_->Enqueue(fm::Reply::Status(429, R"({"error":"slow down"})", {{"Retry-After-Ms", "120"}}));
  server_->Enqueue(fm::Reply::Stream({fm::SseData(R"({"ok":true})"), fm::SseDone()}));
  auto r = Call(Options());
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.opened, 1);
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].received - reqs[0].received, 120ms);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
}

// The first request and max_retries = 2 more make three. The fourth reply is there so that one
// attempt too many would be answered and counted. The error reports the last answer's status and
// body.
TEST_F(ClientTest, GivesUpAfterTwoRetries) {
  for (int i = 0; i < 4; ++i) server_->Enqueue(fm::Reply::Status(503, R"({"error":{"message":"busy"}})"));
  auto r = Call(Options());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "POST \"" + server_->base_url() + "/chat/completions\": 503 Service Unavailable "
            R"({"error":{"message":"busy"}})");
  EXPECT_EQ(server_->RequestCount(), 3u);
  EXPECT_EQ(r.opened, 1);
}

// The key is masked wherever it stands in the body, with or without "Bearer " before it, while the
// text around it stays readable.
TEST_F(ClientTest, AnErrorBodyThatEchoesTheKeyIsMasked) {
  server_->Enqueue(fm::Reply::Status(401, R"({"error":"bad key Bearer sk-test for sk-test"})"));
  auto r = Call(Options());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "POST \"" + server_->base_url() + "/chat/completions\": 401 Unauthorized "
            R"({"error":"bad key Bearer ******** for ********"})");
}

// A refused answer whose body never ends is read only to the peers' body
// bound: the error still gives the status and the start of the body.
TEST_F(ClientTest, ARefusedAnswerWithoutEndIsReadToTheBodyBound) {
  fm::Reply endless = fm::Reply::Status(401, R"({"error":"no")");
  // The padding is blanks in pieces of 1 MiB. None of them appear in the expected message, which
  // stops right after the last visible character of the body.
  endless.AddRepeated(std::string(1 << 20, ' '), fm::kEndless);
  server_->Enqueue(std::move(endless));
  auto r = Call(Options());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "POST \"" + server_->base_url() + "/chat/completions\": 401 Unauthorized " + R"({"error":"no")");
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(ClientTest, TheServersWordDecidesRetries) {
  struct Case {
    int status;
    std::string should_retry;
    size_t want_requests;
  };
  // An empty should_retry sends no header, so the status decides: 400 stops after one request, 409
  // uses all three. The header overrides both ways, stopping a 500 and repeating a 400.
  for (const auto& c : std::vector<Case>{{500, "false", 1}, {400, "true", 3}, {400, "", 1}, {409, "", 3}}) {
    // A new server per row drops the replies the last row left unused, two of them after the first
    // row, and starts the count at zero.
    auto s = fm::Server::Start();
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    for (int i = 0; i < 3; ++i) {
      fm::Reply reply = fm::Reply::Status(c.status, "{}");
      if (!c.should_retry.empty()) reply.WithHeader("x-should-retry", c.should_retry);
      server_->Enqueue(reply);
    }
    auto r = Call(Options());
    EXPECT_FALSE(r.status);
    EXPECT_EQ(server_->RequestCount(), c.want_requests) << c.status << " " << c.should_retry;
  }
}

TEST_F(ClientTest, RetriesWhenNoAnswerCame) {
  server_->Enqueue(fm::Reply::Stream({fm::SseData("{}")}).HeadDelay(10s));
  server_->Enqueue(fm::Reply::Stream({fm::SseData(R"({"second":1})"), fm::SseDone()}));
  auto o = Options();
  // Far below the 10 s the first reply holds back its headers, so that attempt times out, yet long
  // enough for the second reply to answer. The "second" member tells which reply was read.
  o.header_timeout = 1s;
  auto r = Call(o);
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["second"], 1);
  EXPECT_EQ(server_->RequestCount(), 2u);
}

// Once an event has been handed on, a new request would deliver it again, so a failure from then
// on ends the call. The error event is not given to the handler, and its message carries no "POST"
// prefix.
TEST_F(ClientTest, StreamFailuresAreNotRetried) {
  server_->Enqueue(fm::Reply::Stream({fm::SseData(R"({"n":1})"), fm::SseData(R"({"error":{"code":"x"}})")}));
  auto r = Call(Options());
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), R"(received error while streaming: {"code":"x"})");
  EXPECT_EQ(r.events.size(), 1u);

  server_->Enqueue(fm::Reply::Stream({fm::SseData(R"({"n":1})")}).End(fm::Ending::kCut));
  auto cut = Call(Options());
  EXPECT_FALSE(cut.status);
  // One request for each of the two calls; the cut connection was not tried again either.
  EXPECT_EQ(server_->RequestCount(), 2u);
}

// The server holds the second event behind a gate that the handler opens on the first one. A
// client that collected the whole answer before calling the handler would never get the gate
// opened.
TEST_F(ClientTest, EventsArriveWhileTheStreamIsOpen) {
  auto gate = std::make_shared<fm::Gate>();
  fm::Reply reply = fm::Reply::Stream({fm::SseData(R"({"n":1})")});
  reply.AddGated(gate, fm::SseData(R"({"n":2})")).Add(fm::SseDone());
  server_->Enqueue(reply);
  bool first_before_gate = false;
  Client c(Options());
  auto st = c.Stream(kit::Context::Background(), "responses", "{}", nullptr, [&](const OrderedJSON& ev) -> kit::Status {
    if (ev["n"] == 1) {
      // Must be read before Open, or it would always find the gate open.
      first_before_gate = !gate->IsOpen();
      gate->Open();
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(first_before_gate);
}

// The headers are held back for 30 s and the header timeout is 600 s, so an end within 5 s can
// only come from the cancel. A cancelled call is not retried, hence the single request.
TEST_F(ClientTest, CancelDuringASlowStartEndsPromptly) {
  server_->Enqueue(fm::Reply::Stream({fm::SseData("{}")}).HeadDelay(30s));
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([&, c = cancel] {
    server_->WaitForRequests(1, 5s);
    // Orders the cancel after the request reached the server, with a head
    // start into the wait for its answer; the outcome is the same without.
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Call(Options(), ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the fatal assertion, since leaving the function with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(kit::Is(r.status.error(), kit::ErrCanceled)) << r.status.error().message();
  EXPECT_EQ(r.opened, 1);
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace harness::provider
