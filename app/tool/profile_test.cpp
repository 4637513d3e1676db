// The profile and briefing tools over the real services and app.db.
#include "app/tool/briefing.h"
#include "app/tool/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "app/briefing/service.h"
#include "app/profile/service.h"
#include "app/tool/testutil_test.h"

namespace app::tool {
namespace {

// Both families run over services on store_, so an expectation covers the whole way from JSON
// arguments to stored data and back. A test sees what its own earlier calls saved, so the order of
// its calls matters.
class ProfileBriefingToolsTest : public tooltest::WorkspaceToolTest {
 protected:
  void SetUp() override {
    WorkspaceToolTest::SetUp();
    auto p = profile::Service::New(store_->Profiles());
    ASSERT_TRUE(p) << p.error().message();
    for (const auto& t : ProfileTools(*p)) AddBuiltin(t);
    auto b = briefing::Service::New(store_->Briefings());
    ASSERT_TRUE(b) << b.error().message();
    AddApp(BriefingTools(*b), kBriefingGroup);
  }
  // A JSON array of n valid items titled t0, t1 and so on; Items(2) gives two objects joined by
  // one comma, Items(0) gives [].
  static std::string Items(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      if (i) out += ",";
      out += R"({"kind":"work","title":"t)" + std::to_string(i) + R"(","content":"c"})";
    }
    return out + "]";
  }
};

TEST_F(ProfileBriefingToolsTest, ProfileReadsEmptyThenSavesOnboardingFacts) {
  // Before the first save a read succeeds with an empty profile rather than failing, and the
  // unknown key is accepted.
  kit::JSON empty = Ok("GetUserProfile", R"({"ignored":true})");
  EXPECT_EQ(empty["empty"], true);
  EXPECT_EQ(empty["display_name"], "");
  EXPECT_EQ(empty["summary"], "");
  EXPECT_EQ(empty["items"], kit::JSON::array());
  EXPECT_FALSE(empty["updated_at"].get<std::string>().empty());
  // Only the prefix is compared: rfind with position 0 looks at the start alone, so the parser's
  // own text after it may change.
  EXPECT_EQ(Err("GetUserProfile", "nope").rfind("tool GetUserProfile execute: decode tool args: ", 0), 0u);

  // The name comes back trimmed, and the keys KIND and Title of the second item match their fields
  // despite the case.
  kit::JSON saved = Ok("SaveUserProfile", R"({"display_name":" 小林 ","summary":"做 <b>独立</b> 开发","items":[)"
                                          R"({"kind":"persona","title":"身份","content":"程序员"},)"
                                          R"({"KIND":"focus","Title":"重点","content":"上线"}]})");
  EXPECT_EQ(saved["display_name"], "小林");
  EXPECT_EQ(saved["empty"], false);
  ASSERT_EQ(saved["items"].size(), 2u);
  for (const auto& it : saved["items"]) EXPECT_EQ(it["source"], "onboarding");
  EXPECT_EQ(saved["items"][1]["kind"], "focus");
  EXPECT_EQ(OkText("GetUserProfile", "").find("\\u003cb\\u003e") != std::string::npos, true);

  // A second save replaces the profile whole: the two earlier items are gone, and the name left
  // out becomes empty instead of keeping its value.
  kit::JSON again = Ok("SaveUserProfile", R"({"summary":"s","items":)" + Items(1) + "}");
  ASSERT_EQ(again["items"].size(), 1u);
  EXPECT_EQ(again["items"][0]["title"], "t0");
  EXPECT_EQ(again["display_name"], "");
}

TEST_F(ProfileBriefingToolsTest, ProfileRefusesTheWholeSaveAtTheFirstBadCheck) {
  struct Case {
    std::string args;
    std::string error;
  };
  // 401 characters are one past the limit, and the 400 tried below still pass. Persona with a
  // capital shows that kind values, unlike keys, are matched by exact case; the valid item before
  // it must not be kept either.
  std::vector<Case> cases = {
      {R"({"summary":"s","items":[]})", "at least one profile item is required"},
      {R"({"summary":"   ","items":)" + Items(1) + "}", "summary is required"},
      {R"({"summary":")" + std::string(401, 'x') + R"(","items":)" + Items(1) + "}",
       "summary must be <= 400 characters"},
      {R"({"summary":"s","items":[{"kind":"work","title":"a","content":"b"},{"kind":"Persona","title":"a","content":"b"}]})",
       "unknown profile kind \"Persona\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Err("SaveUserProfile", c.args), Failure("SaveUserProfile", c.error)) << c.args;
  EXPECT_EQ(Ok("GetUserProfile", "")["empty"], true);
  EXPECT_TRUE(Ok("SaveUserProfile", R"({"summary":")" + std::string(400, 'x') + R"(","items":)" + Items(1) + "}")
                  .is_object());
}

TEST_F(ProfileBriefingToolsTest, BriefingsAreWrittenWholeAndReadByDay) {
  EXPECT_EQ(Err("GetBriefing", ""), Failure("GetBriefing", "briefing not found"));
  EXPECT_EQ(OkText("ListBriefingDays", "{}"), R"({"days":[]})");
  EXPECT_EQ(Err("GetBriefing", R"({"day":"2025-3-1"})").rfind("tool GetBriefing execute: invalid day ", 0), 0u);

  kit::JSON first = Ok("SaveBriefing", R"({"day":"2025-03-01","items":[{"body":"  早报 <h2>要点</h2>  "}]})");
  EXPECT_EQ(first["items"][0]["body"], "早报 <h2>要点</h2>");
  EXPECT_EQ(first["items"][0]["sort_order"], 1);
  EXPECT_EQ(first["items"][0]["briefing_id"], first["id"]);
  ASSERT_TRUE(Ok("SaveBriefing", R"({"day":"2025-03-02","items":[{"body":"b"}]})").is_object());
  // Without a day, the later of the two saved days is read; the list of days runs from newest to
  // oldest.
  EXPECT_EQ(Ok("GetBriefing", "")["day"], "2025-03-02");
  EXPECT_EQ(OkText("ListBriefingDays", ""), R"({"days":["2025-03-02","2025-03-01"]})");

  // Saving a day again keeps its id and created_at and replaces its items, one before and two now.
  kit::JSON second = Ok("SaveBriefing", R"({"day":"2025-03-01","items":[{"body":"x"},{"body":"y"}]})");
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["created_at"], first["created_at"]);
  ASSERT_EQ(second["items"].size(), 2u);
  EXPECT_EQ(second["items"][1]["sort_order"], 2);

  struct Case {
    std::string args;
    std::string error;
  };
  // Errors count items from 0, though sort_order starts at 1: the blank second body is item 1.
  std::vector<Case> cases = {
      {R"({"day":"2025-03-01","items":[{"body":"ok"},{"body":"   "}]})", "briefing item 1 body is required"},
      {R"({"day":"2025-03-01","items":[{"body":")" + std::string(2001, 'x') + R"("}]})",
       "briefing item 0 body must be <= 2000 runes"},
      {R"({"day":"2025-03-01","items":[]})", "at least one briefing item is required"},
      {R"({"day":" ","items":[{"body":"a"}]})", "day is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err("SaveBriefing", c.args), Failure("SaveBriefing", c.error)) << c.args;
  // The refused saves left the two items of this day as they were.
  EXPECT_EQ(Ok("GetBriefing", R"({"day":"2025-03-01"})")["items"].size(), 2u);
  EXPECT_TRUE(Ok("SaveBriefing", R"({"day":"2025-03-03","items":[{"body":")" + std::string(2000, 'x') + R"("}]})")
                  .is_object());

  // The day is trimmed before use, so blanks alone count as no day, and the padded date further
  // down is found.
  EXPECT_EQ(Err("DeleteBriefing", R"({"day":"  "})"), Failure("DeleteBriefing", "day is required"));
  EXPECT_EQ(Err("DeleteBriefing", R"({"day":"2025-04-01"})"), Failure("DeleteBriefing", "briefing not found"));
  EXPECT_EQ(OkText("DeleteBriefing", R"({"day":" 2025-03-01 "})"), R"({"day":"2025-03-01","ok":true})");
  EXPECT_EQ(Err("GetBriefing", R"({"day":"2025-03-01"})"), Failure("GetBriefing", "briefing not found"));
}

}  // namespace
}  // namespace app::tool
