/*
 * Tests the hub through its public calls: what a full queue does to its own subscriber and to
 * others, what cancel leaves behind, and each way in which a waiting Receive can end.
 */
#include "kit/hub.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kit {
namespace {

struct HubRecord {
  std::string Type;
  std::string ID;
};

TEST(Hub, FullQueueDropsTheNewRecordForThatSubscriberOnly) {
  std::vector<std::string> dropped;
  Hub<HubRecord> hub([&](const HubRecord& r) { dropped.push_back(r.ID); });
  auto [stalled, cancel_stalled] = hub.Subscribe();
  auto [reader, cancel_reader] = hub.Subscribe();
  int read = 0;
  // Records 0 to 63 fill the stalled queue, so 64 to 69 are dropped there. The reader is drained
  // after each publish and never fills up.
  for (int i = 0; i < 70; ++i) {
    hub.Publish({"created", std::to_string(i)});
    while (reader->TryReceive()) ++read;
  }
  EXPECT_EQ(read, 70);
  EXPECT_EQ(stalled->Buffered(), kHubQueueSize);
  EXPECT_EQ(dropped, (std::vector<std::string>{"64", "65", "66", "67", "68", "69"}));
  EXPECT_EQ(stalled->TryReceive()->ID, "0");  // the oldest stays

  cancel_stalled();
  hub.Publish({"updated", "x"});
  EXPECT_EQ(hub.Subscribers(), 1u);
  EXPECT_EQ(stalled->Buffered(), 63u);  // nothing arrives after cancel
  cancel_stalled();                     // a second call changes nothing
  cancel_reader();
}

TEST(Hub, ReceiveEndsOnRecordCloseOrContext) {
  auto hub = std::make_unique<Hub<HubRecord>>();
  auto [q, cancel] = hub->Subscribe();

  // Either order of the two threads passes, since a record published before Receive starts is
  // buffered.
  std::thread pub([&] { hub->Publish({"created", "a"}); });
  auto got = q->Receive(Context());
  pub.join();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->ID, "a");

  // The queue is empty and open here, so only the timeout can end this Receive.
  auto [ctx, stop] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto timed = q->Receive(ctx);
  stop();
  EXPECT_FALSE(timed);

  hub.reset();  // cancel after the hub is gone only closes the queue
  cancel();
  auto end = q->Receive(Context());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace kit
