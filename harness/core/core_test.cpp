/*
 * Pins the small contracts of the core package: ids, progress texts, permission words, the tool
 * environment in a context, session snapshots and the nil state of lists. Most tests run a table
 * of inputs through one function and compare the result with exact text, so rewording a message
 * breaks them. The snapshot and list tests instead change one object step by step and look at it
 * after each step.
 */
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "harness/core/core.h"

namespace harness::core {
namespace {

TEST(Core, NewIDIs32LowerHexAndFresh) {
  // The set drops duplicates, so a size of 8 after eight draws shows that no id came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Core, LiveProgressTable) {
  // Builds an event with nothing but its type set; the helpers below start from it and add the one
  // field their case needs.
  auto ev = [](std::string type) {
    Event e;
    e.Type = std::move(type);
    return e;
  };
  auto with_text = [&](std::string text) {
    Event e = ev(kEventLoopPrepare);
    e.Text = std::move(text);
    return e;
  };
  auto with_status = [&](std::string status) {
    Event e = ev(kEventInstanceStatus);
    e.Status = std::move(status);
    return e;
  };
  auto pending = [&](std::string name) {
    Event e = ev(kEventToolPending);
    e.ToolCall = ToolCall{.CallID = "c", .Name = std::move(name)};
    return e;
  };
  // This always sets a Pause, even with an empty name, so the case of an approval event without
  // one uses ev directly.
  auto approval = [&](std::string kind, std::string name) {
    Event e = ev(kEventToolApprovalRequired);
    e.Pause = Pause{.Kind = std::move(kind), .Name = std::move(name)};
    return e;
  };
  struct Case {
    Event in;
    std::string text;
    bool change;
  };
  // Empty text appears with both flags, so text and flag are checked apart: an error clears the
  // progress, a blank prepare text leaves it alone.
  const Case cases[] = {
      {ev(kEventError), "", true},
      {with_text("  同步技能 \n"), "同步技能", true},
      {with_text("   "), "", false},
      {pending(" Shell "), "正在调用 Shell", true},
      {pending("  "), "", false},
      {ev(kEventToolPending), "", false},
      {with_status(kStatusFailed), "", true},
      {with_status(kStatusCancelled), "", true},
      {with_status(kStatusCompleted), "", true},
      {with_status(kStatusRunning), "", false},
      {with_status(kStatusWaitingApproval), "", false},
      {ev(kEventInstanceCompleted), "", true},
      {approval(kPauseQuestion, "AskUser"), "等待回答", true},
      {approval(kPauseStepLimit, "工具调用次数"), "是否增加工具调用次数", true},
      {approval(kPauseConfirm, "Confirm"), "等待确认", true},
      {approval(kPauseApproval, " Shell "), "等待批准 · Shell", true},
      {approval(kPauseApproval, ""), "等待批准", true},
      {ev(kEventToolApprovalRequired), "等待批准", true},
      {ev(kEventMessageDelta), "", false},
  };
  for (const auto& c : cases) {
    auto [text, change] = LiveProgress(c.in);
    // The cases have no names, so a failure prints the event's JSON to tell which one broke.
    EXPECT_EQ(text, c.text) << Marshal(c.in);
    EXPECT_EQ(change, c.change) << Marshal(c.in);
  }
}

TEST(Core, ParsePermissionIsExact) {
  for (const char* ok : {"auto", "confirm", "deny"}) {
    auto p = ParsePermission(ok);
    // Stops the test here on a refusal, since the next line reads the value.
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, ok);
  }
  struct Case {
    std::string in, err;
  };
  // The refused text is quoted untrimmed, which is why the last message has two spaces after the
  // colon.
  const Case bad[] = {
      {"", "permission is required"},
      {"Auto", "unknown permission: Auto"},
      {" auto", "unknown permission:  auto"},
  };
  for (const auto& c : bad) {
    auto p = ParsePermission(c.in);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.err);
  }
}

TEST(Core, EnvFromRefusesIncompleteEnvironments) {
  auto bg = kit::Context::Background();
  struct Case {
    kit::Context ctx;
    std::string err;
  };
  // The third case stores a complete environment under a foreign key and must still count as
  // missing. The fifth leaves both strings empty and fixes the order of the checks: the id is
  // reported before the workspace.
  const Case cases[] = {
      {kit::Context(), "tool exec env is missing from context"},
      {bg, "tool exec env is missing from context"},
      {kit::WithValue(bg, "other key", ExecEnv{"i", "/w", 0, kRoleMain}), "tool exec env is missing from context"},
      {WithEnv(bg, ExecEnv{"", "/w", 0, kRoleMain}), "tool exec env instance id is empty"},
      {WithEnv(bg, ExecEnv{"", "", 0, kRoleMain}), "tool exec env instance id is empty"},
      {WithEnv(bg, ExecEnv{"i", "", 0, kRoleMain}), "tool exec env workspace is empty"},
  };
  for (const auto& c : cases) {
    auto env = EnvFrom(c.ctx);
    ASSERT_FALSE(env.has_value()) << c.err;
    EXPECT_EQ(env.error().message(), c.err);
  }
  // Depth and role are not checked; a derived context still carries it.
  auto [ctx, cancel] = kit::WithCancel(WithEnv(bg, ExecEnv{"i", "/w", 2, ""}));
  auto env = EnvFrom(ctx);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (ExecEnv{"i", "/w", 2, ""}));
  cancel();
}

TEST(Core, SnapshotCopiesEntriesUnderTheLock) {
  Session s;
  s.ID = "i";
  s.Messages.push_back(Message{.ID = "m1", .Role = kMessageUser, .Content = "a"});
  // Taken before the block below edits the session, so entries shared with it would show "changed"
  // or a second message.
  Snapshot snap = s.Snapshot();
  {
    std::lock_guard lk(s);  // the instance is BasicLockable
    s.Messages[0].Content = "changed";
    s.Messages.push_back(Message{.ID = "m2"});
  }
  ASSERT_EQ(snap.Messages.size(), 1u);
  EXPECT_EQ(snap.Messages[0].Content, "a");
  EXPECT_TRUE(snap.Todos.IsNil());
}

// Walks one list through its states: nil, set by push_back, still set after clear, nil again after
// SetNil.
TEST(Core, ListKeepsNilApartFromEmpty) {
  List<int> nil;
  List<int> empty = List<int>::Empty();
  List<int> from_vector = std::vector<int>{};
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(empty.IsNil());
  EXPECT_FALSE(from_vector.IsNil());
  // Neither has entries, so the nil state alone makes them unequal.
  EXPECT_FALSE(nil == empty);
  nil.push_back(1);
  EXPECT_FALSE(nil.IsNil());
  nil.clear();
  EXPECT_FALSE(nil.IsNil());  // emptied, still set
  EXPECT_TRUE(nil.CopyOrNil().IsNil());
  nil.SetNil();
  EXPECT_TRUE(nil.IsNil());
  // Empty braces pick the default constructor over the initializer_list one, so this list is nil,
  // unlike one built from an empty vector.
  List<int> braces = {};
  EXPECT_TRUE(braces.IsNil());
}

}  // namespace
}  // namespace harness::core
