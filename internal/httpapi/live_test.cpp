// The live socket loop over a real server on 127.0.0.1 and a change hub:
// frames in publish order, client frames dropped, and the subscription
// given back on every way out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/httpapi/live.h"
#include "internal/httpx/engine.h"
#include "internal/httpx/server.h"
#include "kit/hub.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"
#include "testing/wait/wait.h"

namespace internal::httpapi {
namespace {

using namespace std::chrono_literals;

class LiveLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Handle("GET", "/live", {[this](httpx::Exchange& ex) {
                                 auto [queue, cancel] = hub_.Subscribe();
                                 ServeLive(ex, "test", std::move(queue), std::move(cancel),
                                           [](const std::string& s) { return s; });
                               }}));
    port_ = testing::httptest::FreePort();
    server_ = std::make_shared<httpx::Server>(engine_);
    ASSERT_TRUE(server_->Start("127.0.0.1", port_));
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
  }
  bool WaitSubscribers(size_t n) {
    return ::testing::wait::WaitUntil([&] { return hub_.Subscribers() == n; });
  }
  kit::Hub<std::string> hub_;
  httpx::Engine engine_;
  std::shared_ptr<httpx::Server> server_;
  uint16_t port_ = 0;
};

TEST_F(LiveLoop, ForwardsEveryChangeAndIgnoresWhatTheClientSends) {
  testing::httptest::WebSocketClient a(port_, "/live"), b(port_, "/live");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(WaitSubscribers(2));
  EXPECT_TRUE(a.SendText("hello"));
  hub_.Publish("{\"n\":1}");
  hub_.Publish("{\"n\":2}");
  for (auto* c : {&a, &b}) {
    EXPECT_EQ(c->ReadText(20s).value_or(""), "{\"n\":1}");
    EXPECT_EQ(c->ReadText(20s).value_or(""), "{\"n\":2}");
  }
  EXPECT_FALSE(a.closed());
}

TEST_F(LiveLoop, ABurstGoesOutWholeAndInOrder) {
  testing::httptest::WebSocketClient a(port_, "/live");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(WaitSubscribers(1));
  // Rounds of what the queue holds, so that the writer finds many records
  // buffered and sends them in one go.
  int sent = 0, read = 0;
  for (int round = 0; round < 10; ++round) {
    for (size_t i = 0; i + 1 < kit::kHubQueueSize; ++i) hub_.Publish("{\"n\":" + std::to_string(sent++) + "}");
    while (read < sent) {
      auto text = a.ReadText(20s);
      ASSERT_TRUE(text.has_value()) << "after " << read;
      ASSERT_EQ(*text, "{\"n\":" + std::to_string(read) + "}");
      ++read;
    }
  }
}

TEST_F(LiveLoop, AClosedOrDroppedClientGivesItsSubscriptionBack) {
  {
    testing::httptest::WebSocketClient a(port_, "/live");
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(WaitSubscribers(1));
    a.Close();
  }
  EXPECT_TRUE(WaitSubscribers(0));
  {
    testing::httptest::WebSocketClient b(port_, "/live");
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(WaitSubscribers(1));
    b.Drop();
  }
  EXPECT_TRUE(WaitSubscribers(0));
  // A request that is no upgrade gets nothing to keep.
  auto r = testing::httptest::Get(port_, "/live");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(WaitSubscribers(0));
}

}  // namespace
}  // namespace internal::httpapi
