/*
 * Drives two subscribers, one drained after each publish and one left alone, to show that a full
 * queue costs its own subscriber only, and that cancelling one closes its queue while the other
 * still receives.
 */
#include "app/archive/hub.h"

#include <gtest/gtest.h>

#include "testing/fixtures/logcapture.h"

namespace app::archive {
namespace {

TEST(Hub, SlowSubscriberLosesOnlyWhatDoesNotFit) {
  Hub hub;
  auto [slow, cancel_slow] = hub.Subscribe();
  auto [fast, cancel_fast] = hub.Subscribe();
  testing::fixtures::LogCapture log;
  int received = 0;
  for (int i = 0; i < 70; ++i) {
    hub.Publish("created", std::to_string(i));
    while (fast->TryReceive()) ++received;
  }
  EXPECT_EQ(received, 70);
  int queued = 0;
  while (auto c = slow->TryReceive()) {
    EXPECT_EQ(c->EntryID, std::to_string(queued));
    ++queued;
  }
  EXPECT_EQ(queued, 64);
  // Ids 0 to 63 fill the slow queue's 64 places, so 64 is the first one dropped and 69 the last.
  EXPECT_TRUE(log.Has("archive live drop: created 64"));
  EXPECT_TRUE(log.Has("archive live drop: created 69"));
  cancel_slow();
  EXPECT_TRUE(slow->Closed());
  auto end = slow->Receive(kit::Context());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  hub.Publish("updated", "");
  auto c = fast->Receive(kit::Context());
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ(ChangeJSON(**c), R"({"type":"updated","entry_id":""})");
  cancel_fast();
  cancel_fast();  // a second call changes nothing
}

}  // namespace
}  // namespace app::archive
