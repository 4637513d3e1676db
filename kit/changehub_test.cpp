// The features' change hub: each feature's JSON keys and drop lines, a
// stalled subscriber that loses only what does not fit its queue while
// another gets everything, and a cancel that outlives the hub.
#include "kit/changehub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/log.h"

namespace kit {
namespace {

// Collects the log lines in place of the normal output, so that a test can compare the drop lines
// exactly.
class ChangeHubTest : public ::testing::Test {
 protected:
  ChangeHubTest() {
    SetLogSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The sink holds a pointer to this fixture, so it has to go before lines_ does; a later log line
  // would otherwise write to a destroyed vector.
  ~ChangeHubTest() override { SetLogSink(nullptr); }

  std::vector<std::string> lines_;  // written by the publishing thread only
};

TEST_F(ChangeHubTest, EachFeatureKeepsItsKeysAndDropLine) {
  using PublishFunc = void (*)(ChangeHub&, std::string_view type, const std::string& id);
  struct Row {
    std::string_view label;
    std::vector<std::string_view> keys;
    PublishFunc publish;  // the feature's call, id last
    std::string flood_type;
    std::string drop_prefix;  // the drop line up to the last id
    std::string last_type, last_id, want_json;
  };
  // The notebook row fixes its first id to "nb", so its drop line names two ids. An empty last id
  // shows that the key still appears in the JSON.
  const Row rows[] = {
      {"archive", {"entry_id"}, [](ChangeHub& h, std::string_view t, const std::string& id) { h.Publish(t, id); },
       "created", "archive live drop: created ", "updated", "", R"({"type":"updated","entry_id":""})"},
      {"kanban", {"board_id"}, [](ChangeHub& h, std::string_view t, const std::string& id) { h.Publish(t, id); },
       "updated", "kanban live drop: updated ", "catalog", "", R"({"type":"catalog","board_id":""})"},
      {"notebook", {"notebook_id", "page_id"},
       [](ChangeHub& h, std::string_view t, const std::string& id) { h.Publish(t, "nb", id); }, "updated",
       "notebook live drop: updated nb ", "moved", "p", R"({"type":"moved","notebook_id":"nb","page_id":"p"})"},
      {"plan", {"item_id"}, [](ChangeHub& h, std::string_view t, const std::string& id) { h.Publish(t, id); },
       "created", "plan live drop: created ", "deleted", "x", R"({"type":"deleted","item_id":"x"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    lines_.clear();
    ChangeHub hub(row.label, row.keys);
    auto [stalled, cancel_stalled] = hub.Subscribe();
    auto [reader, cancel_reader] = hub.Subscribe();
    int got = 0;
    // A queue holds 64 records, so 70 overflow the stalled one by six. The reader is emptied after
    // each publish and therefore misses none.
    for (int i = 0; i < 70; ++i) {
      row.publish(hub, row.flood_type, std::to_string(i));
      while (reader->TryReceive()) ++got;
    }
    EXPECT_EQ(got, 70);
    std::vector<std::string> want_drops;
    // Records 64 to 69 are refused, each with its own line, such as "archive live drop: created
    // 64".
    for (int i = 64; i < 70; ++i) want_drops.push_back(row.drop_prefix + std::to_string(i));
    EXPECT_EQ(lines_, want_drops);
    ASSERT_EQ(stalled->Buffered(), kHubQueueSize);
    // The oldest records stay, in order: a full queue turns the new one away and does not push out
    // an old one.
    for (int i = 0; i < 64; ++i) {
      auto c = stalled->TryReceive();
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Type, row.flood_type);
      EXPECT_EQ(c->IDs.back().first, row.keys.back());
      EXPECT_TRUE(c->IDs.back().second.ends_with(std::to_string(i)));
    }

    cancel_stalled();
    cancel_stalled();  // a second call does nothing
    EXPECT_EQ(hub.Subscribers(), 1u);
    row.publish(hub, row.last_type, row.last_id);
    EXPECT_FALSE(stalled->TryReceive());
    // The outer value says that the wait succeeded, the empty inner one that the queue has ended.
    auto end = stalled->Receive(Context());
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    auto last = reader->Receive(Context());
    ASSERT_TRUE(last && last->has_value());
    EXPECT_EQ(ChangeJSON(**last), row.want_json);
    cancel_reader();
  }
}

TEST_F(ChangeHubTest, NoSubscriberNoDropLine) {
  ChangeHub hub("notebook", {"notebook_id", "page_id"});
  // More than a queue holds, yet nothing is logged, since a drop needs a subscriber's queue that
  // refuses the record.
  for (int i = 0; i < 100; ++i) hub.Publish("updated", "nb", "");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ChangeHubTest, IDReadsByKey) {
  ChangeHub hub("notebook", {"notebook_id", "page_id"});
  auto [q, cancel] = hub.Subscribe();
  hub.Publish("created", "n1", "p1");
  auto c = q->TryReceive();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID("notebook_id"), "n1");
  EXPECT_EQ(c->ID("page_id"), "p1");
  EXPECT_EQ(c->ID("board_id"), "");
  cancel();
}

TEST_F(ChangeHubTest, CancelAfterTheHubIsGone) {
  ChangeHub::Cancel cancel;
  std::shared_ptr<ChangeQueue> q;
  {
    ChangeHub hub("plan", {"item_id"});
    std::tie(q, cancel) = hub.Subscribe();
  }
  // The cancel function must not touch the hub, which is already destroyed here; the queue lives
  // on through q.
  cancel();
  cancel();
  EXPECT_TRUE(q->Closed());
}

}  // namespace
}  // namespace kit
