/*
 * Runs Compose on a test configuration in a temporary directory and makes a small call on each of
 * four services to show that they are wired and usable. The kanban part subscribes before it
 * creates a board, so that the creation reaches the subscription as a change. The closers run
 * last, after the final service call.
 */
#include <gtest/gtest.h>

#include "app/briefing/service.h"
#include "app/discover/service.h"
#include "app/kanban/service.h"
#include "app/profile/service.h"
#include "cmd/server/compose.h"
#include "cmd/server/composeconfig_test.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {
namespace {

// The composition builds the profile, kanban, discover and briefing
// services over the one app.db.
TEST(ComposedWorkspaceTest, BuildsTheContentServicesOverAppDB) {
  testing::fixtures::TempDir dir("compose-workspace");
  internal::config::Config cfg = ComposeTestConfig(dir);
  Closers closers;
  Services s = Compose(cfg, closers);
  kit::Context ctx = kit::Context::Background();
  ASSERT_TRUE(s.profile && s.kanban && s.discover && s.briefings);
  EXPECT_TRUE(*s.profile->Empty(ctx));
  auto [live, cancel] = s.kanban->Subscribe();
  auto board = s.kanban->Create(ctx, "看板");
  ASSERT_TRUE(board) << board.error().message();
  auto change = live->TryReceive();
  ASSERT_TRUE(change);
  EXPECT_EQ(kit::ChangeJSON(*change), R"({"type":"created","board_id":")" + board->ID + "\"}");
  cancel();
  // Follows are expected although the test added none.
  EXPECT_FALSE(s.discover->ListFollows(ctx)->empty());
  EXPECT_EQ(s.briefings->Get(ctx, "").error(), app::briefing::ErrBriefingNotFound);
  closers.RunAll();
}

}  // namespace
}  // namespace cmd::server
