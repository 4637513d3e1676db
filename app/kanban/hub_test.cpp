/*
 * Checks the exact JSON text of a change, then runs a subscriber that never reads beside one that
 * drains after each publish, so one hub shows both a full queue and a complete delivery.
 */
#include "app/kanban/hub.h"

#include <gtest/gtest.h>

#include "testing/fixtures/logcapture.h"

namespace app::kanban {
namespace {

TEST(KanbanHubTest, ChangeJSONKeepsBothKeysInOrder) {
  EXPECT_EQ(ChangeJSON(Change{"catalog", ""}), R"({"type":"catalog","board_id":""})");
  EXPECT_EQ(ChangeJSON(Change{"updated", "b1"}), R"({"type":"updated","board_id":"b1"})");
}

TEST(KanbanHubTest, FullQueueDropsWithOneLineEachWhileAReaderGetsEverything) {
  testing::fixtures::LogCapture log;
  Hub hub;
  auto [stalled, cancel_stalled] = hub.Subscribe();
  auto [reader, cancel_reader] = hub.Subscribe();
  int received = 0;
  // 66 is the queue's 64 and two more: b0 to b63 fill the stalled queue, then b64 and b65 are
  // dropped for it.
  for (int i = 0; i < 66; ++i) {
    hub.Publish("updated", "b" + std::to_string(i));
    while (reader->TryReceive()) ++received;
  }
  EXPECT_EQ(received, 66);
  EXPECT_EQ(stalled->Buffered(), 64u);
  EXPECT_TRUE(log.Has("kanban live drop: updated b64"));
  EXPECT_TRUE(log.Has("kanban live drop: updated b65"));
  EXPECT_FALSE(log.HasPart("b63"));
  cancel_stalled();
  cancel_stalled();  // a second call does nothing
  EXPECT_EQ(hub.Subscribers(), 1u);
  hub.Publish("deleted", "x");
  EXPECT_EQ(stalled->Buffered(), 64u);
  cancel_reader();
}

}  // namespace
}  // namespace app::kanban
