// The profile, briefing and discover routes against the real server: the
// empty profile, onboarding refused while the profile has data, briefings
// by day or the latest, and the discover feeds of the newest day with data.
// Onboarding started by two requests at once runs through the instance
// manager; cmd/server tests it.
#include <gtest/gtest.h>

#include <string>

#include "app/briefing/service.h"
#include "app/discover/service.h"
#include "app/handler/testutil_test.h"
#include "app/profile/service.h"

namespace app::handler {
namespace {

using testutil::Server;

// Follows the profile from empty to filled and back, because the onboarding route answers
// differently in each state.
TEST(ProfileRoutes, EmptyProfileClearAndOnboardingRefusedWithData) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // A profile nobody has written yet is answered with 200 and empty fields, not with 404.
  auto [status, body] = server->Call("GET", "/api/profile");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["empty"], true);
  EXPECT_EQ(body["display_name"], "");
  EXPECT_EQ(body["items"], kit::JSON::array());

  // Saved through the service, as the profile routes offer no way to write one.
  auto saved = server->services().profile->Save(kit::Context::Background(), {"", " 写代码的人 ", {{"work", "职业", "程序员", "user", ""}}});
  ASSERT_TRUE(saved) << saved.error().message();
  // The model id is given, yet the answer is 409: the handler checks that the profile is empty
  // before it reads the body.
  std::tie(status, body) = server->Call("POST", "/api/profile/onboarding", kit::JSON{{"model_id", "m"}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body.value("error", ""), "user profile already has data");

  std::tie(status, body) = server->Call("GET", "/api/profile");
  EXPECT_EQ(body["empty"], false);
  ASSERT_EQ(body["items"].size(), 1u);
  EXPECT_EQ(body["items"][0]["kind"], "work");
  EXPECT_EQ(body["items"][0]["enabled"], true);
  // Kept to show that clearing empties the profile but leaves its creation time.
  std::string created = body.value("created_at", "");
  std::tie(status, body) = server->Call("DELETE", "/api/profile");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["items"], kit::JSON::array());
  EXPECT_EQ(body["created_at"], created);
  EXPECT_EQ(body["empty"], true);
  EXPECT_EQ(body["summary"], "");
  // With the profile empty again the request gets as far as the model id, which is trimmed to
  // nothing and refused before any onboarding is started.
  std::tie(status, body) = server->Call("POST", "/api/profile/onboarding", kit::JSON{{"model_id", "  "}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "model_id is required");
}

// With no day the latest briefing is answered; with a day, only that one will do.
TEST(BriefingRoutes, TheDayAskedOrTheLatest) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  auto [status, body] = server->Call("GET", "/api/briefings");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.value("error", ""), "briefing not found");
  auto ctx = kit::Context::Background();
  // The later day is saved first, so the check below proves that the latest goes by day and not by
  // the order of saving.
  ASSERT_TRUE(server->services().briefings->Save(ctx, {"2025-03-02", {{"二"}}}));
  ASSERT_TRUE(server->services().briefings->Save(ctx, {"2025-03-01", {{"一"}, {"一b"}}}));
  // Two encoded spaces count as no day at all.
  std::tie(status, body) = server->Call("GET", "/api/briefings?day=%20%20");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["day"], "2025-03-02");
  std::tie(status, body) = server->Call("GET", "/api/briefings?day=2025-03-01");
  EXPECT_EQ(body["items"].size(), 2u);
  EXPECT_EQ(body["items"][0]["body"], "一");
  EXPECT_EQ(body["items"][0]["briefing_id"], body["id"]);
  // A day without its leading zeros is malformed and gives 400, while the well-formed day below,
  // which has no briefing, gives 404.
  std::tie(status, body) = server->Call("GET", "/api/briefings?day=2025-3-1");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", "").rfind("invalid day ", 0), 0u);
  std::tie(status, body) = server->Call("GET", "/api/briefings?day=2025-03-09");
  EXPECT_EQ(status, 404);
}

// Covers the day a feed falls back to, the filters, and the life of a follow.
TEST(DiscoverRoutes, FeedsOfTheNewestDayAndFollows) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // With nothing stored the feed answers 200 with an empty day, unlike the briefings, which answer
  // 404.
  auto [status, body] = server->Call("GET", "/api/discover/hots");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, kit::JSON({{"day", ""}, {"items", kit::JSON::array()}}));
  auto ctx = kit::Context::Background();
  auto& d = *server->services().discover;
  discover::HotInput h1{.Rank = 2, .Title = "b"}, h2{.Rank = 1, .Title = "a"};
  // Each call replaces one platform on one day. March 2 therefore holds two weibo entries and one
  // douyin entry, three in all, and the later douyin call leaves the weibo ones in place.
  ASSERT_TRUE(d.ReplaceHots(ctx, "2025-03-01", "weibo", {h1}));
  ASSERT_TRUE(d.ReplaceHots(ctx, "2025-03-02", "weibo", {h1, h2}));
  ASSERT_TRUE(d.ReplaceHots(ctx, "2025-03-02", "douyin", {h1}));
  std::tie(status, body) = server->Call("GET", "/api/discover/hots");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["day"], "2025-03-02");
  ASSERT_EQ(body["items"].size(), 3u);
  // The douyin entry comes first although it was saved last.
  EXPECT_EQ(body["items"][0]["platform"], "douyin");
  // The encoded spaces around the day are ignored, and one weibo entry is left of that older day.
  std::tie(status, body) = server->Call("GET", "/api/discover/hots?day=%202025-03-01%20&platform=weibo");
  EXPECT_EQ(body["day"], "2025-03-01");
  EXPECT_EQ(body["items"].size(), 1u);
  // February 30 has the right form but is no real date, so it is refused.
  std::tie(status, body) = server->Call("GET", "/api/discover/hots?day=2025-02-30");
  EXPECT_EQ(status, 400);
  // A valid day without news is repeated in the answer with an empty list; the feed does not fall
  // back to another day.
  std::tie(status, body) = server->Call("GET", "/api/discover/news?day=2025-01-01");
  EXPECT_EQ(body, kit::JSON({{"day", "2025-01-01"}, {"items", kit::JSON::array()}}));

  // Without a display name the follow takes its handle as one.
  std::tie(status, body) = server->Call("POST", "/api/discover/follows", kit::JSON{{"platform", "x"}, {"handle", "abc"}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["display_name"], "abc");
  EXPECT_EQ(body["last_post_at"], "");
  std::string id = body.value("id", "");
  // Platform and handle together identify a follow, so the same pair is a conflict.
  std::tie(status, body) = server->Call("POST", "/api/discover/follows", kit::JSON{{"platform", "x"}, {"handle", "abc"}});
  EXPECT_EQ(status, 409);
  std::tie(status, body) = server->Call("POST", "/api/discover/follows", kit::JSON{{"handle", "abc"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "platform is required");
  std::tie(status, body) = server->Call("GET", "/api/discover/follows");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body[0]["id"], id);  // newest first
  std::tie(status, body) = server->Call("DELETE", "/api/discover/follows/" + id);
  EXPECT_EQ(status, 200);
  std::tie(status, body) = server->Call("DELETE", "/api/discover/follows/" + id);
  EXPECT_EQ(status, 404);
}

}  // namespace
}  // namespace app::handler
