// The plan tools over the real plan service and app.db.
#include "app/tool/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/plan/service.h"
#include "app/tool/testutil_test.h"

namespace app::tool {
namespace {

// Drives the plan tools the way a model does, with argument text in and JSON or failure text out.
// SetUp builds the real plan service over the store of the base fixture and registers the tools
// under kPlanGroup, so what one call stores is there for the next. The tests make items through
// CreatePlanItem, keep the returned ids and splice them into later calls. Within a test the order
// of the calls therefore matters: an update or a delete changes what the checks after it see.
class PlanToolsTest : public tooltest::WorkspaceToolTest {
 protected:
  void SetUp() override {
    WorkspaceToolTest::SetUp();
    auto s = plan::Service::New(store_->Plans());
    ASSERT_TRUE(s) << s.error().message();
    AddApp(PlanTools(*s), kPlanGroup);
  }
  // fields is the inside of a JSON object without its braces and is spliced in as it stands, so
  // the caller quotes and escapes it. Only the id of the new item is kept.
  std::string NewItem(const std::string& fields) { return Ok("CreatePlanItem", "{" + fields + "}")["id"]; }
};

TEST_F(PlanToolsTest, CreateReadsTimesWithOffsetsAndListsWindows) {
  kit::JSON item = Ok("CreatePlanItem", R"({"title":"评审","start_at":"2025-03-01T09:30:00+08:00","notes":"<b>n</b>"})");
  // 09:30 at +08:00 is 01:30 in UTC, and the reply carries the UTC form whatever offset came in.
  EXPECT_EQ(item["start_at"], "2025-03-01T01:30:00Z");
  // A time that was not given comes back as an empty string, not as null or a missing key.
  EXPECT_EQ(item["end_at"], "");
  EXPECT_EQ(item["status"], "open");
  EXPECT_EQ(item["refs"], kit::JSON::array());
  // The item without a start is the counterpart for the two listings below: the window must leave
  // it out and the unscheduled list must hold nothing else.
  kit::JSON loose = Ok("CreatePlanItem", R"({"title":"someday"})");
  EXPECT_EQ(loose["start_at"], "");

  struct Case {
    std::string args;
    std::string error;
  };
  // The rows also fix the order of the checks: in the fourth both times are unreadable and the
  // failure names from, so from is parsed before to.
  std::vector<Case> errors = {
      {"", "from and to are required"},
      {R"({"from":"2025-03-01T00:00:00Z"})", "from and to are both required"},
      {R"({"from":"2025-03-02T00:00:00Z","to":"2025-03-01T00:00:00Z"})", "to must be after from"},
      {R"({"from":"tomorrow","to":"x"})", "invalid from: "},
      {R"({"from":"2025-03-01T00:00:00Z","to":"x"})", "invalid to: "},
  };
  for (const Case& c : errors) {
    // rfind with position 0 can match only at the start, so this is a prefix test. It has to be
    // one because the parser's own detail follows "invalid from: ".
    EXPECT_EQ(Err("ListPlanItems", c.args).rfind(Failure("ListPlanItems", c.error), 0), 0u) << c.args;
  }
  kit::JSON window = Ok("ListPlanItems", R"({"from":"2025-03-01T00:00:00Z","to":"2025-03-02T00:00:00Z"})");
  ASSERT_EQ(window["items"].size(), 1u);
  EXPECT_EQ(window["items"][0]["title"], "评审");
  // The unscheduled list needs neither from nor to, which the other form of the call insists on.
  kit::JSON unscheduled = Ok("ListPlanItems", R"({"unscheduled":true})");
  ASSERT_EQ(unscheduled["items"].size(), 1u);
  EXPECT_EQ(unscheduled["items"][0]["title"], "someday");

  EXPECT_EQ(Err("CreatePlanItem", R"({"title":"x","end_at":"2025-03-01T00:00:00Z"})"),
            Failure("CreatePlanItem", "start_at is required when end_at is set"));
  EXPECT_EQ(Err("CreatePlanItem", R"({"title":" "})"), Failure("CreatePlanItem", "title is required"));
  EXPECT_EQ(Err("CreatePlanItem", R"({"title":"x","start_at":"bad"})").rfind(Failure("CreatePlanItem", "invalid start_at: "), 0),
            0u);
}

TEST_F(PlanToolsTest, UpdateMergesThePresentFieldsInItsOrderOfChecks) {
  std::string id = NewItem(R"("title":"t","notes":"n","start_at":"2025-03-01T01:00:00Z","end_at":"2025-03-01T02:00:00Z","all_day":true)");
  std::string key = R"("plan_item_id":")" + id + R"(")";
  // A null field counts as absent, not as a request to clear it, so two nulls leave nothing to
  // update.
  EXPECT_EQ(Err("UpdatePlanItem", "{" + key + R"(,"title":null,"notes":null})"),
            Failure("UpdatePlanItem", "at least one field is required to update"));
  EXPECT_EQ(Err("UpdatePlanItem", R"({"plan_item_id":"  ","title":"x"})"),
            Failure("UpdatePlanItem", "plan_item_id is required"));
  // The read comes before the times.
  EXPECT_EQ(Err("UpdatePlanItem", R"({"plan_item_id":"missing","start_at":"bad"})"),
            Failure("UpdatePlanItem", "plan item not found"));

  // Only the status is sent. The title, notes, start and all_day flag checked below must come from
  // the stored item, or a partial update would wipe them.
  kit::JSON done = Ok("UpdatePlanItem", "{" + key + R"(,"status":"done"})");
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["title"], "t");
  EXPECT_EQ(done["notes"], "n");
  EXPECT_EQ(done["start_at"], "2025-03-01T01:00:00Z");
  EXPECT_EQ(done["all_day"], true);
  // Unlike null, an empty string is a value: it clears the notes, and for the status in the next
  // call it means going back to "open" from "done".
  EXPECT_EQ(Ok("UpdatePlanItem", "{" + key + R"(,"notes":""})")["notes"], "");
  EXPECT_EQ(Ok("UpdatePlanItem", "{" + key + R"(,"status":""})")["status"], "open");
  // The rule about start and end is applied to the merged item: the stored end_at of 02:00 is
  // still there when start_at is cleared. Clearing both in one call, as below, passes, and a blank
  // " " clears like "".
  EXPECT_EQ(Err("UpdatePlanItem", "{" + key + R"(,"start_at":""})"),
            Failure("UpdatePlanItem", "start_at is required when end_at is set"));
  kit::JSON cleared = Ok("UpdatePlanItem", "{" + key + R"(,"start_at":"","end_at":" "})");
  EXPECT_EQ(cleared["start_at"], "");
  EXPECT_EQ(cleared["end_at"], "");
  EXPECT_EQ(Err("UpdatePlanItem", "{" + key + R"(,"status":"later"})"),
            Failure("UpdatePlanItem", "unsupported status \"later\""));
}

TEST_F(PlanToolsTest, SearchRefsAndDelete) {
  std::string a = NewItem(R"("title":"alpha plan","notes":"secret notes alpha")");
  // Eight numbered items and the first one make nine matches for "alpha", enough to show that a
  // limit of 7 cuts the list.
  for (int i = 0; i < 8; ++i) NewItem(R"("title":"alpha )" + std::to_string(i) + R"(")");
  // No limit, 0 and 100 must all give the nine matches, so 0 does not mean an empty result.
  for (std::string limit : {"", R"(,"limit":0)", R"(,"limit":100)"}) {
    EXPECT_EQ(Ok("SearchPlanContent", R"({"q":"alpha")" + limit + "}")["items"].size(), 9u) << limit;
  }
  kit::JSON seven = Ok("SearchPlanContent", R"({"q":"alpha","limit":7})");
  EXPECT_EQ(seven["items"].size(), 7u);
  // Stays null when the search finds nothing, so the id check below fails without indexing into an
  // empty list.
  kit::JSON hit;
  kit::JSON secret = Ok("SearchPlanContent", R"({"q":"secret"})");
  for (const auto& h : secret["items"]) hit = h;
  EXPECT_EQ(hit["id"], a);
  // A hit leaves out the full notes and shows only a snippet, with the matched word set in 「」.
  EXPECT_FALSE(hit.contains("notes"));
  EXPECT_EQ(hit["hit_fields"], kit::JSON::array({"notes"}));
  EXPECT_NE(hit["snippet"].get<std::string>().find("「secret」"), std::string::npos);

  std::string key = R"("plan_item_id":")" + a + R"(")";
  // With both fields blank the failure names ref_kind, so the kind is checked before the id.
  EXPECT_EQ(Err("AddPlanItemRef", "{" + key + R"(,"ref_kind":" ","ref_id":" "})"),
            Failure("AddPlanItemRef", "ref_kind is required"));
  EXPECT_EQ(Err("AddPlanItemRef", "{" + key + R"(,"ref_kind":"notebook_page"})"),
            Failure("AddPlanItemRef", "ref_id is required"));
  EXPECT_EQ(Err("AddPlanItemRef", "{" + key + R"(,"ref_kind":"file","ref_id":"x"})"),
            Failure("AddPlanItemRef", "unsupported ref_kind \"file\""));
  kit::JSON with = Ok("AddPlanItemRef", "{" + key + R"(,"ref_kind":"lead_board","ref_id":"b1"})");
  ASSERT_EQ(with["refs"].size(), 1u);
  EXPECT_EQ(with["refs"][0]["ref_kind"], "lead_board");
  EXPECT_EQ(Err("AddPlanItemRef", "{" + key + R"(,"ref_kind":"lead_board","ref_id":"b1"})"),
            Failure("AddPlanItemRef", "plan item ref already exists"));
  // DeletePlanItemRef takes the id of the ref itself as its ref_id, not the "b1" that
  // AddPlanItemRef was given under the same argument name.
  std::string ref = with["refs"][0]["id"];
  EXPECT_EQ(Err("DeletePlanItemRef", "{" + key + R"(,"ref_id":" "})"), Failure("DeletePlanItemRef", "ref_id is required"));
  EXPECT_EQ(Ok("DeletePlanItemRef", "{" + key + R"(,"ref_id":")" + ref + R"("})")["refs"], kit::JSON::array());
  EXPECT_EQ(Err("DeletePlanItemRef", "{" + key + R"(,"ref_id":")" + ref + R"("})"),
            Failure("DeletePlanItemRef", "plan item ref not found"));

  EXPECT_EQ(Err("GetPlanItem", R"({"plan_item_id":"   "})"), Failure("GetPlanItem", "plan_item_id is required"));
  // The padded id still finds the item, and the reply carries it trimmed.
  EXPECT_EQ(OkText("DeletePlanItem", R"({"plan_item_id":"  )" + a + R"(  "})"),
            R"({"ok":true,"plan_item_id":")" + a + R"("})");
  EXPECT_EQ(Err("GetPlanItem", "{" + key + "}"), Failure("GetPlanItem", "plan item not found"));
}

}  // namespace
}  // namespace app::tool
