/*
 * Drives the relay with an in-memory sink and session lookup, and checks what the parent shows and
 * which events go out. The child's events and the parent's announcements land in the same sink and
 * are told apart by instance id, so the counts in a test add up over the relays it creates. The
 * last tests call the formatting functions directly, without a relay.
 */
#include "harness/subagent/relay.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/core/core.h"
#include "testing/fixtures/logcapture.h"

namespace harness::subagent {
namespace {

// Locks because an emitter may be called from several threads. Of returns copies, so a test can
// inspect them while more events arrive.
class RecordingSink : public core::Emitter {
 public:
  void Emit(core::Event ev) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(ev));
  }
  std::vector<core::Event> Of(const std::string& instance) {
    std::lock_guard lk(mu);
    std::vector<core::Event> out;
    for (const auto& e : events) {
      if (e.InstanceID == instance) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<core::Event> events;
};

class MapLookup : public SessionLookup {
 public:
  kit::Result<std::shared_ptr<core::Session>> LoadSession(std::string_view id) override {
    auto it = sessions.find(std::string(id));
    // The wording matters: it ends up in the log line that a test below compares.
    if (it == sessions.end()) return kit::Failf("instance not found: {}", id);
    return it->second;
  }
  std::map<std::string, std::shared_ptr<core::Session>> sessions;
};

// Events belong to "child" unless told otherwise, which keeps forwarded ones out of the counts for
// "parent".
core::Event Ev(const std::string& type, const std::string& instance = "child") {
  core::Event e;
  e.Type = type;
  e.InstanceID = instance;
  return e;
}

std::string ProgressOf(const std::shared_ptr<core::Session>& s) {
  // Takes the session's own lock, the one publish holds while it writes Progress.
  std::lock_guard lk(*s);
  return s->Progress;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = std::make_shared<core::Session>();
    parent_->ID = "parent";
    // No other id is registered, so a relay for "gone" gets a failed load.
    lookup_->sessions["parent"] = parent_;
  }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<MapLookup> lookup_ = std::make_shared<MapLookup>();
  std::shared_ptr<core::Session> parent_;
};

TEST_F(RelayTest, GeneratingSetsTheParentLineOnceAndForwardsEveryEvent) {
  // The blanks are deliberate: an untrimmed id would miss the session in the lookup, and an
  // untrimmed name would show in the line.
  auto relay = NewParentRelay(sink_, lookup_, " parent ", " 研究员 ");
  relay->Emit(Ev(core::kEventGenerating));
  relay->Emit(Ev(core::kEventGenerating));
  EXPECT_EQ(ProgressOf(parent_), "研究员 · 生成中");
  EXPECT_EQ(sink_->Of("child").size(), 2u) << "the child's own events all go on";
  auto prepares = sink_->Of("parent");
  ASSERT_EQ(prepares.size(), 1u) << "a repeated line is dropped";
  EXPECT_EQ(prepares[0].Type, core::kEventLoopPrepare);
  EXPECT_EQ(prepares[0].Text, "研究员 · 生成中");
  EXPECT_FALSE(prepares[0].Time.IsZero());

  // A tool call, then the end of the run: the parent keeps the last line.
  core::Event pending = Ev(core::kEventToolPending);
  pending.ToolCall = core::ToolCall{"c1", "c1", "Read", "{}"};
  relay->Emit(pending);
  core::Event done = Ev(core::kEventInstanceStatus);
  done.Status = core::kStatusCompleted;
  relay->Emit(done);
  relay->Emit(Ev(core::kEventInstanceCompleted));
  relay->Emit(Ev(core::kEventError));
  EXPECT_EQ(ProgressOf(parent_), "研究员 · 正在调用 Read");
  // One announcement for generating and one for the Read call; the three events that follow add
  // none.
  EXPECT_EQ(sink_->Of("parent").size(), 2u);
  // Two generating events, the pending call, the status, the completion and the error make six.
  EXPECT_EQ(sink_->Of("child").size(), 6u);
}

TEST_F(RelayTest, StartedAndTheEdgesOfNameAndParent) {
  auto bare = NewParentRelay(sink_, lookup_, "parent", "");
  bare->Started();
  EXPECT_EQ(ProgressOf(parent_), "已启动") << "no name: the bare text";

  auto orphan = NewParentRelay(sink_, lookup_, "  ", "x");
  orphan->Emit(Ev(core::kEventGenerating));
  orphan->Started();
  EXPECT_EQ(sink_->Of("child").size(), 1u);
  // The one event is from bare->Started() above, as the relays share the sink; the orphan's Emit
  // and Started added nothing here.
  EXPECT_EQ(sink_->Of("parent").size(), 1u) << "no parent id: nothing is published";

  ::testing::fixtures::LogCapture logs;
  auto lost = NewParentRelay(sink_, lookup_, "gone", "x");
  lost->Started();
  EXPECT_TRUE(logs.Has("load parent gone for subagent progress: instance not found: gone"));
  auto announced = sink_->Of("gone");
  ASSERT_EQ(announced.size(), 1u) << "the event goes out even when the parent cannot be loaded";
  EXPECT_EQ(announced[0].Text, "x · 已启动");
}

TEST(ProgressLineTest, Table) {
  core::Event approval = Ev(core::kEventToolApprovalRequired);
  approval.Pause = core::Pause{};
  approval.Pause->Kind = core::kPauseApproval;
  approval.Pause->Name = "Shell";
  core::Event running = Ev(core::kEventInstanceStatus);
  running.Status = core::kStatusRunning;
  core::Event prepare = Ev(core::kEventLoopPrepare);
  prepare.Text = " 等待模型响应 ";
  // The rows take a fixed text, a text built from the pause, one carried by the event itself with
  // its blanks trimmed, and two events that give no line.
  struct Case {
    core::Event ev;
    std::string line;
    bool present;
  } cases[] = {
      {Ev(core::kEventGenerating), "a · 生成中", true},
      {approval, "a · 等待批准 · Shell", true},
      {prepare, "a · 等待模型响应", true},
      {running, "", false},
      {Ev(core::kEventMessageDelta), "", false},
  };
  for (const auto& c : cases) {
    auto [line, present] = ProgressLine("a", c.ev);
    EXPECT_EQ(line, c.line) << c.ev.Type;
    EXPECT_EQ(present, c.present) << c.ev.Type;
  }
}

TEST(SummaryTest, FormatSummaryAndLastAssistantText) {
  core::Session child;
  child.ID = "c1";
  child.Restore(core::kStatusCompleted);
  // Empty agent fields and an empty label leave out their lines altogether, while an empty text is
  // spelled out.
  EXPECT_EQ(FormatSummary(child, "", "", ""), "status: completed\nchild_id: c1\n\n(empty)");
  child.Label = " web ";
  // The label is written untrimmed, hence the two blanks after "label:" and the one at the end of
  // that line.
  EXPECT_EQ(FormatSummary(child, "found it", "p1", "研究员"),
            "status: completed\nchild_id: c1\nagent_id: p1\nagent_name: 研究员\nlabel:  web \n\nfound it");

  auto msg = [](const char* role, const char* text) {
    core::Message m;
    m.Role = role;
    m.Content = text;
    return m;
  };
  // No messages yet: the result is empty, not an error.
  EXPECT_EQ(LastAssistantText(child), "");
  child.Messages.push_back(msg("user", "goal"));
  child.Messages.push_back(msg("assistant", "first answer"));
  child.Messages.push_back(msg("assistant", ""));
  child.Messages.push_back(msg("tool", "tool output"));
  // The search runs from the end, past the tool message and the empty answer, and stops at the
  // second message.
  EXPECT_EQ(LastAssistantText(child), "first answer") << "empty answers and tool results are skipped";
}

}  // namespace
}  // namespace harness::subagent
