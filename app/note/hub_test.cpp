// The notebook hub: a stalled subscriber loses only what does not fit its 64
// slots, one log line per lost record, while another gets everything; a
// cancelled subscription gets nothing more.
#include "app/note/hub.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixtures/logcapture.h"

namespace app::note {
namespace {

// One reader is emptied after each record and the other never, so 70 records fill the stalled
// queue with 0 to 63 and drop 64 to 69, which makes 6 log lines.
TEST(NoteHub, AStalledReaderKeeps64AndLogsEachDrop) {
  Hub hub;
  auto [stalled, cancel_stalled] = hub.Subscribe();
  auto [reader, cancel_reader] = hub.Subscribe();
  testing::fixtures::LogCapture log;
  int got = 0;
  for (int i = 0; i < 70; ++i) {
    hub.Publish("updated", "nb", std::to_string(i));
    while (reader->TryReceive()) ++got;
  }
  EXPECT_EQ(got, 70);
  EXPECT_EQ(stalled->Buffered(), 64u);
  int drops = 0;
  for (const auto& l : log.Lines()) drops += l.starts_with("notebook live drop: ") ? 1 : 0;
  EXPECT_EQ(drops, 6);
  EXPECT_TRUE(log.Has("notebook live drop: updated nb 64"));
  EXPECT_TRUE(log.Has("notebook live drop: updated nb 69"));
  // The oldest records are the ones kept, in their order; a full queue refuses the new one.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(stalled->TryReceive()->PageID, std::to_string(i));

  cancel_stalled();
  EXPECT_EQ(hub.Subscribers(), 1u);
  // Published after the cancel, so it must not reach the stalled queue.
  hub.Publish("deleted", "nb", "");
  EXPECT_FALSE(stalled->TryReceive());
  // A closed, empty queue ends at once with success and no value, not with an error.
  auto end = stalled->Receive(kit::Context());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // A second cancel has no effect.
  cancel_stalled();
  cancel_reader();
}

TEST(NoteHub, RecordsKeepTheirKeysInOrder) {
  EXPECT_EQ(ChangeJSON(Change{"created", "n1", ""}), R"({"type":"created","notebook_id":"n1","page_id":""})");
  EXPECT_EQ(ChangeJSON(Change{"moved", "", "p"}), R"({"type":"moved","notebook_id":"","page_id":"p"})");
}

TEST(NoteHub, NoSubscriberNoLog) {
  Hub hub;
  testing::fixtures::LogCapture log;
  for (int i = 0; i < 100; ++i) hub.Publish("updated", "nb", "");
  EXPECT_TRUE(log.Lines().empty());
}

// The queue and its cancel function may outlive the hub, so cancel must not depend on the hub
// still being there.
TEST(NoteHub, CancelAfterTheHubIsGone) {
  Hub::Cancel cancel;
  std::shared_ptr<ChangeQueue> q;
  {
    Hub hub;
    std::tie(q, cancel) = hub.Subscribe();
  }
  cancel();
  cancel();
  EXPECT_TRUE(q->Closed());
}

}  // namespace
}  // namespace app::note
