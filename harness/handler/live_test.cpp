// The live event socket against a real composed server on 127.0.0.1.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/core/event.h"
#include "harness/core/instance.h"
#include "harness/eventbus/bus.h"
#include "harness/persist/models.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "kit/json.h"
#include "kit/log.h"
#include "harness/handler/testutil_test.h"
#include "testing/apiserver/apiserver.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/websocket.h"
#include "testing/wait/wait.h"

namespace harness::handler {
namespace {

namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;
using testing::httptest::WebSocketClient;

// The route table says "/instances/live"; over the wire the composed server answers it under the
// "/api" prefix.
constexpr char kLive[] = "/api/instances/live";

// Runs each test against its own composed server and a fake model. A test connects clients, waits
// until the bus counts them, starts a run over HTTP and reads the frames that come back. The two
// counts taken in SetUp are the zero point for the later waits, so they must be read before any
// client connects or run starts.
class LiveSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fm::Server::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
    server_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(server_);
    // The owners of the runtime while nothing runs yet; TearDown waits for the count to fall back
    // to this.
    baseline_ = server_->services().runtime.use_count();
    // Tests compare against this count instead of zero, so whatever the server itself has
    // subscribed does not matter.
    subscribers_ = server_->services().bus->Subscribers();
    ASSERT_FALSE(server_->AddModel(fake_->base_url(), 40).empty());
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
    // TearDown also runs after a failed ASSERT in SetUp, when either pointer may still be null.
    if (!server_) return;
    ::testing::wait::WaitUntil([&] { return server_->services().runtime.use_count() <= baseline_; }, kWait);
    server_.reset();
  }

  // A refused handshake is recorded as a failure, but the client is returned all the same, so the
  // pointer is never null.
  std::unique_ptr<WebSocketClient> Connect() {
    auto c = std::make_unique<WebSocketClient>(
        server_->port(), kLive,
        std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + testing::apiserver::kToken}});
    EXPECT_TRUE(c->ok()) << c->handshake().status << " " << c->handshake().body;
    return c;
  }

  // Waits until the bus has n subscribers more than at the start.
  bool WaitSubscribers(size_t extra) {
    // The match is exact: 0 means every test client is gone again, not merely that none were
    // added. False after kWait.
    return ::testing::wait::WaitUntil(
        [&] { return server_->services().bus->Subscribers() == subscribers_ + extra; }, kWait);
  }

  // Creates an instance (which emits nothing) and sends it one message.
  std::string Converse(const std::string& text) {
    // Queued before the message is posted, so that the run finds its answer waiting.
    fake_->Enqueue(fm::chat::Answer("r", {text}));
    auto [status, body] = server_->Call("POST", "/api/instances", kit::JSON::object());
    EXPECT_EQ(status, 200) << body.dump();
    std::string id = body.value("id", "");
    auto sent = server_->Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "hi"}});
    // 202 only accepts the message; the run may still be going when Converse returns, so callers
    // wait for its end themselves.
    EXPECT_EQ(sent.first, 202) << sent.second.dump();
    return id;
  }

  // The frames a client receives up to the end of the instance's run.
  static std::vector<std::string> FramesUntilCompleted(WebSocketClient& c, const std::string& id) {
    // The completed event is included as the last frame. On a timeout or a failed read the frames
    // so far are returned, so callers check the last one or its type. Frames of other instances
    // are kept but do not end the loop.
    std::vector<std::string> frames;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = c.ReadText(kWait);
      if (!text) break;
      frames.push_back(*text);
      auto ev = kit::ParseJSON(*text);
      if (ev && (*ev)["instance_id"] == id && (*ev)["type"] == core::kEventInstanceCompleted) break;
    }
    return frames;
  }

  std::unique_ptr<fm::Server> fake_;
  std::unique_ptr<testing::apiserver::Server> server_;
  long baseline_ = 0;
  size_t subscribers_ = 0;
};

TEST_F(LiveSocket, EveryClientReceivesEveryEvent) {
  auto a = Connect();
  auto b = Connect();
  // Both must be subscribed before the run starts, or one could miss the first events and the
  // lists would differ.
  ASSERT_TRUE(WaitSubscribers(2));
  std::string id = Converse("Hello from the model");
  auto got_a = FramesUntilCompleted(*a, id);
  auto got_b = FramesUntilCompleted(*b, id);
  ASSERT_FALSE(got_a.empty());
  // Compares the raw text, so order and bytes must agree, not just the set of events.
  EXPECT_EQ(got_a, got_b);

  // Each frame is exactly one event: its type, instance and time, nothing
  // wrapped around it.
  std::vector<std::string> types;
  for (const auto& text : got_a) {
    auto ev = kit::ParseJSON(text);
    ASSERT_TRUE(ev) << text;
    EXPECT_EQ((*ev)["instance_id"], id);
    EXPECT_TRUE((*ev)["time"].is_string()) << text;
    EXPECT_FALSE(ev->contains("request")) << text;
    types.push_back((*ev)["type"]);
  }
  EXPECT_EQ(types.front(), core::kEventMessage);
  EXPECT_EQ(types.back(), core::kEventInstanceCompleted);
  EXPECT_THAT(types, ::testing::Contains(std::string(core::kEventMessageDelta)));
  // The first event carries the "hi" that Converse posted, not the model's answer.
  auto first = kit::ParseJSON(got_a.front());
  EXPECT_EQ((*first)["message"]["content"], "hi");
  a->Close();
  b->Close();
}

TEST_F(LiveSocket, TextFromTheClientIsIgnored) {
  auto c = Connect();
  ASSERT_TRUE(WaitSubscribers(1));
  ASSERT_TRUE(c->SendText("hello server"));
  // 70000 bytes is past 65535, the most a 16-bit WebSocket length can state, so a single frame of
  // it needs the 64-bit form.
  ASSERT_TRUE(c->SendText(std::string(70000, 'x')));
  EXPECT_FALSE(c->ReadText(200ms));
  // An empty read could also mean a lost connection; this shows that the 200 ms simply passed
  // without a frame.
  EXPECT_FALSE(c->closed());
  std::string id = Converse("still here");
  auto frames = FramesUntilCompleted(*c, id);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(kit::ParseJSON(frames.back()).value()["type"], core::kEventInstanceCompleted);
}

TEST_F(LiveSocket, AClientThatStopsReadingDoesNotHoldUpARun) {
  auto idle = Connect();
  ASSERT_TRUE(WaitSubscribers(1));
  // Far more than the socket buffers hold, in many events.
  std::vector<std::string> pieces(200, std::string(8192, 'w'));
  fake_->Enqueue(fm::chat::Answer("big", pieces));
  auto [status, body] = server_->Call("POST", "/api/instances", kit::JSON::object());
  ASSERT_EQ(status, 200);
  std::string id = body["id"];
  ASSERT_EQ(server_->Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "go"}}).first, 202);
  ::testing::wait::WaitUntil(
      [&] { return server_->services().runtime->Get(id)->Instance.Status == core::kStatusCompleted; }, kWait);
  // The wait's own result is dropped, so this check is what fails when the run did not finish in
  // time.
  EXPECT_EQ(server_->services().runtime->Get(id)->Instance.Status, core::kStatusCompleted);
  // Still connected: what was sent is there to read, oldest first.
  EXPECT_EQ(server_->services().bus->Subscribers(), subscribers_ + 1);
  auto first = idle->ReadText(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(kit::ParseJSON(*first).value()["type"], core::kEventMessage);
  idle->Close();
}

TEST_F(LiveSocket, ClosedClientsAreUnsubscribed) {
  std::mutex mu;
  std::vector<std::string> reads;
  // The sink may be called from server threads, hence the lock around reads; unrelated lines
  // return before taking it.
  kit::SetLogSink([&](std::string_view line) {
    if (line.find("chat live read") == std::string_view::npos) return;
    std::lock_guard lk(mu);
    reads.emplace_back(line);
  });
  auto orderly = Connect();
  auto dropped = Connect();
  ASSERT_TRUE(WaitSubscribers(2));
  orderly->Close();
  // Waiting here between the two endings ties each drop in the count to one client.
  EXPECT_TRUE(WaitSubscribers(1));
  dropped->Drop();
  EXPECT_TRUE(WaitSubscribers(0));
  // Detached before reads is examined and before the locals it captures by reference go away.
  kit::SetLogSink(nullptr);
  {
    // The orderly close leaves no line; the dropped connection is a failed read.
    std::lock_guard lk(mu);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].ends_with("chat live read: unexpected EOF")) << reads[0];
  }
  // Events after that are queued for nobody and runs go on.
  std::string id = Converse("nobody listens");
  ::testing::wait::WaitUntil(
      [&] { return server_->services().runtime->Get(id)->Instance.Status == core::kStatusCompleted; }, kWait);
  EXPECT_EQ(server_->services().runtime->Get(id)->Instance.Status, core::kStatusCompleted);
  EXPECT_EQ(server_->services().bus->Subscribers(), subscribers_);
}

TEST_F(LiveSocket, UpgradeNeedsTheToken) {
  // status is the expected handshake answer; 101 means the upgrade is accepted.
  struct Attempt {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Attempt> attempts = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, 'f')}}, 401},
      {"cookie", {{"Cookie", "halvora_local=" + testing::apiserver::kToken}}, 101},
  };
  for (const auto& a : attempts) {
    // Built directly because Connect always sends the valid bearer token and expects success.
    WebSocketClient c(server_->port(), kLive, a.headers);
    EXPECT_EQ(c.handshake().status, a.status) << a.name;
    EXPECT_EQ(c.ok(), a.status == 101) << a.name;
    if (a.status == 401) {
      EXPECT_EQ(c.handshake().body, R"({"error":"unauthorized"})") << a.name;
    }
    c.Close();
  }
  // The accepted cookie client has been closed and the refused ones must have left nothing behind.
  EXPECT_TRUE(WaitSubscribers(0));

  // A plain request to the socket's path is no opening handshake.
  auto plain = server_->Do("GET", kLive);
  EXPECT_EQ(plain.status, 400);
  // Live subscribes before it hands the exchange to ServeLive, so a refused handshake must not
  // leave a subscription on the bus.
  EXPECT_TRUE(WaitSubscribers(0));
}

}  // namespace
}  // namespace harness::handler
