/*
 * Runs the tool against a real store and schedule service, so many of the messages and times
 * checked here come from the service and not from the tool. The fixture builds the layers from the
 * store up, and its helpers build on each other: Call sends JSON through a runner, Ok requires
 * success and parses the output, and Err requires failure and strips the runner's prefix. The
 * fixed clock is what makes the expected times exact.
 */
#include "harness/tool/builtin/scheduledtask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/core/instance.h"
#include "harness/persist/engine.h"
#include "harness/schedule/service.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/timefmt.h"
#include "testing/fixtures/tempdir.h"

namespace harness::tool::builtin {
namespace {

// A real agent.db, the schedule service over it at a fixed time (10:00 in
// Shanghai), and the tool behind a registry and a runner.
class ScheduledTaskToolTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the bodies may use the service
  // and the registry without checking them.
  void SetUp() override {
    auto e = persist::Open("", tmp_.Path("data/agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    auto s = schedule::Service::New(engine_->ScheduledTasks());
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
    // Has to come before the first task is created, since created_at and next_run_at are checked
    // against this instant.
    svc_->SetClock(std::make_shared<kit::ManualClock>(*kit::ParseRFC3339("2026-03-02T10:00:00+08:00")));
    registry_ = NewRegistry();
    ASSERT_TRUE(registry_->Register(NewScheduledTask(svc_)));
  }
  void TearDown() override {
    // Also runs after a failed SetUp, when engine_ may still be null.
    if (engine_) (void)engine_->Close();
  }

  core::ToolResult Call(const kit::JSON& args) {
    Runner runner(registry_);
    auto r = runner.Run(kit::Context::Background(), core::ToolCall{"", "call-1", "ScheduledTask", kit::Dump(args)});
    EXPECT_TRUE(r.has_value());
    return r ? *r : core::ToolResult{};
  }
  kit::OrderedJSON Ok(const kit::JSON& args) {
    auto r = Call(args);
    EXPECT_FALSE(r.IsError) << r.Output;
    auto v = kit::ParseOrderedJSON(r.Output);
    EXPECT_TRUE(v) << r.Output;
    return v ? *v : kit::OrderedJSON();
  }
  // The message of a failed call, without the runner's prefix.
  std::string Err(const kit::JSON& args) {
    auto r = Call(args);
    EXPECT_TRUE(r.IsError) << r.Output;
    const std::string prefix = "tool ScheduledTask execute: ";
    EXPECT_EQ(r.Output.rfind(prefix, 0), 0u) << r.Output;
    // The prefix check above does not stop the helper. Without the min, an output shorter than the
    // prefix would make substr throw and hide the real mismatch.
    return r.Output.substr(std::min(prefix.size(), r.Output.size()));
  }
  // At the fixed time of 10:00 the 09:00 slot has passed, so the first run falls on the next day;
  // the update test relies on that.
  std::string CreateDaily() {
    auto v = Ok({{"action", "create"}, {"title", "Report"}, {"goal", "Summarise"}, {"schedule_kind", "cron"},
                 {"schedule_expr", "0 9 * * *"}});
    return v.value("id", "");
  }

  ::testing::fixtures::TempDir tmp_{"scheduledtask"};
  // Members are destroyed in reverse order, so the registry, the service and the engine are let go
  // before the temporary directory that holds the database.
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<schedule::Service> svc_;
  std::shared_ptr<Registry> registry_;
};

TEST_F(ScheduledTaskToolTest, SpecCarriesItsDescription) {
  auto spec = NewScheduledTask(svc_)->Spec();
  EXPECT_EQ(spec.Name, "ScheduledTask");
  EXPECT_FALSE(spec.Description.empty());
  EXPECT_EQ(spec.Permission, core::kPermissionAuto);
  EXPECT_FALSE(spec.Parallel);
  const auto& p = spec.Parameters.Get();
  EXPECT_EQ(p["required"], kit::JSON::array({"action"}));
  EXPECT_EQ(p["properties"]["action"]["enum"], kit::JSON::array({"list", "get", "create", "update", "delete"}));
  EXPECT_EQ(p["properties"]["schedule_kind"]["enum"], kit::JSON::array({"cron", "once_at"}));
  EXPECT_EQ(p["properties"]["enabled"]["type"], "boolean");
  EXPECT_EQ(p["properties"]["id"]["description"], "任务 id；get、update、delete 必填");
  // Fails when a property is added to the schema without this test being looked at again.
  EXPECT_EQ(p["properties"].size(), 8u);
}

TEST_F(ScheduledTaskToolTest, CreateDefaultsToEnabledAndShowsTheTask) {
  auto v = Ok({{"action", "create"}, {"title", " Report "}, {"goal", "Summarise"}, {"schedule_kind", "cron"},
               {"schedule_expr", "0 9 * * *"}});
  // The keys are compared as a sequence, so this pins their order in the output as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "goal", "enabled", "schedule_kind", "schedule_expr",
                                            "timezone", "workspace", "last_run_at", "last_status", "last_error",
                                            "last_instance_id", "next_run_at", "created_at", "updated_at"}));
  EXPECT_EQ(v["title"], "Report");
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["last_status"], "idle");
  EXPECT_TRUE(v["last_run_at"].is_null());
  EXPECT_EQ(v["timezone"], "Asia/Shanghai");
  // Daily at nine, created at ten in Shanghai: 01:00 UTC the next day.
  EXPECT_EQ(v["next_run_at"], "2026-03-03T01:00:00Z");
  // Times are shown in UTC even though timezone names Shanghai: 10:00 at +08:00 is 02:00Z.
  EXPECT_EQ(v["created_at"], "2026-03-02T02:00:00Z");

  // A disabled task still gets a next_run_at, here 09:00 at +08:00 shown as 01:00Z.
  auto off = Ok({{"action", "create"}, {"title", "Once"}, {"goal", "g"}, {"enabled", false},
                 {"schedule_kind", "once_at"}, {"schedule_expr", "2020-01-01T09:00:00+08:00"}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["next_run_at"], "2020-01-01T01:00:00Z");  // a past instant is accepted
}

TEST_F(ScheduledTaskToolTest, CreateRefusesIncompleteOrInvalidTasks) {
  const std::string required = "title, goal, schedule_kind and schedule_expr are required";
  // A missing member and a blank one are both refused by the tool itself. The cases further down
  // pass that check and get the service's own messages.
  EXPECT_EQ(Err({{"action", "create"}, {"title", "t"}, {"goal", "g"}, {"schedule_kind", "cron"}}), required);
  EXPECT_EQ(Err({{"action", "create"}, {"title", "  "}, {"goal", "g"}, {"schedule_kind", "cron"},
                 {"schedule_expr", "* * * * *"}}),
            required);
  // Six fields where five are expected. Only the start of the message is compared, which leaves
  // the rest of its wording free.
  std::string six = Err({{"action", "create"}, {"title", "t"}, {"goal", "g"}, {"schedule_kind", "cron"},
                         {"schedule_expr", "0 0 9 * * *"}});
  EXPECT_EQ(six.rfind("schedule_expr cron: ", 0), 0u) << six;
  // The time has no UTC offset, which RFC 3339 requires.
  std::string zoneless = Err({{"action", "create"}, {"title", "t"}, {"goal", "g"}, {"schedule_kind", "once_at"},
                              {"schedule_expr", "2026-06-01T09:00:00"}});
  EXPECT_EQ(zoneless.rfind("schedule_expr once_at: ", 0), 0u) << zoneless;
  EXPECT_EQ(Err({{"action", "create"}, {"title", "t"}, {"goal", "g"}, {"schedule_kind", "weekly"},
                 {"schedule_expr", "* * * * *"}}),
            "schedule_kind must be cron or once_at");
  // The character takes three bytes in UTF-8, so the accepted goal is 12000 bytes long: the limit
  // counts characters, and the 4001st is refused.
  std::string han;
  for (int i = 0; i < 4000; ++i) han += "字";
  Ok({{"action", "create"}, {"title", "t"}, {"goal", han}, {"schedule_kind", "cron"}, {"schedule_expr", "* * * * *"}});
  EXPECT_EQ(Err({{"action", "create"}, {"title", "t"}, {"goal", han + "字"}, {"schedule_kind", "cron"},
                 {"schedule_expr", "* * * * *"}}),
            "goal must be <= 4000 characters");
}

TEST_F(ScheduledTaskToolTest, ActionsAreExactAfterTrimming) {
  EXPECT_EQ(kit::Dump(Ok({{"action", " list "}})), R"({"items":[]})");
  const std::string bad = "action must be list, get, create, update, or delete";
  EXPECT_EQ(Err({{"action", "List"}}), bad);
  EXPECT_EQ(Err({{"action", ""}}), bad);
  // A missing action decodes to an empty string and so ends in the same message as "".
  EXPECT_EQ(Err(kit::JSON::object()), bad);

  // Execute is called directly, without a runner, so the error arrives as a failed Result and its
  // message has no prefix.
  auto none = NewScheduledTask(nullptr);
  auto r = none->Execute(kit::Context::Background(), R"({"action":"list"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scheduled task store is not configured");
}

TEST_F(ScheduledTaskToolTest, UpdateChangesOnlyThePresentMembers) {
  std::string id = CreateDaily();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Err({{"action", "update"}, {"id", id}}), "at least one field is required to update");
  EXPECT_EQ(Err({{"action", "update"}, {"id", " "}, {"enabled", false}}), "id is required");

  auto off = Ok({{"action", "update"}, {"id", " " + id + " "}, {"enabled", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["title"], "Report");
  EXPECT_EQ(off["next_run_at"], "2026-03-03T01:00:00Z");

  // 21:30 in Shanghai is 13:30Z and still ahead of the fixed 10:00, so the next run moves to the
  // same day, while the task stays disabled from the step before.
  auto moved = Ok({{"action", "update"}, {"id", id}, {"schedule_expr", "30 21 * * *"}});
  EXPECT_EQ(moved["next_run_at"], "2026-03-02T13:30:00Z");
  EXPECT_EQ(moved["enabled"], false);

  // An empty title counts as a change and is refused, whereas an empty workspace below is a valid
  // value that clears the stored path.
  EXPECT_EQ(Err({{"action", "update"}, {"id", id}, {"title", ""}}), "title is required");
  auto ws = Ok({{"action", "update"}, {"id", id}, {"workspace", " /tmp/w "}});
  EXPECT_EQ(ws["workspace"], "/tmp/w");
  EXPECT_EQ(Ok({{"action", "update"}, {"id", id}, {"workspace", ""}})["workspace"], "");
  EXPECT_EQ(Err({{"action", "update"}, {"id", "nope"}, {"title", "x"}}), "scheduled task not found");
}

TEST_F(ScheduledTaskToolTest, GetAndDeleteByID) {
  std::string id = CreateDaily();
  EXPECT_EQ(Ok({{"action", "get"}, {"id", id}})["id"], id);
  EXPECT_EQ(Err({{"action", "get"}}), "id is required");
  EXPECT_EQ(Err({{"action", "get"}, {"id", "nope"}}), "scheduled task not found");
  auto list = Ok({{"action", "list"}});
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["id"], id);

  // Compared as text, which pins the order of the two members too.
  EXPECT_EQ(kit::Dump(Ok({{"action", "delete"}, {"id", id}})), R"({"id":")" + id + R"(","ok":true})");
  EXPECT_EQ(Err({{"action", "delete"}, {"id", id}}), "scheduled task not found");
  EXPECT_EQ(Err({{"action", "delete"}}), "id is required");
}

}  // namespace
}  // namespace harness::tool::builtin
