// Route tests of the scheduled tasks: /scheduled-tasks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/handler/handler.h"
#include "harness/handler/testutil_test.h"
#include "harness/persist/errors.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;

// Checks the scheduled-task routes at two levels. The first two tests send requests to a started
// server and follow a task through creation, change, refusal and deletion. The last test calls
// handlers directly with a service that always fails, to see which status each route gives an
// error. TaskBody supplies a complete body that is valid when its schedule and goal are, so a case
// can spoil one value and know what caused the refusal.
kit::JSON TaskBody(std::string kind, std::string expr, std::string goal = "Summarise the news") {
  return {{"title", "Morning report"}, {"goal", std::move(goal)}, {"enabled", true},
          {"schedule_kind", std::move(kind)}, {"schedule_expr", std::move(expr)}, {"workspace", ""}};
}

// Gives empty text when the answer is not an object or has no error member, so a comparison fails
// without throwing in those cases.
std::string ErrorText(const kit::JSON& body) { return body.is_object() ? body.value("error", "") : ""; }

TEST(ScheduledTaskRoutes, CreateReadChangeAndDelete) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto [st, created] = s->Call("POST", "/api/scheduled-tasks", TaskBody("cron", "0 9 * * 1-5"));
  ASSERT_EQ(st, 200) << created.dump();
  std::vector<std::string> keys;
  // Parsed from the raw answer into ordered JSON, so the keys keep the order they were sent in and
  // the comparison below covers order as well as names.
  auto ordered = kit::ParseOrderedJSON(s->Do("GET", "/api/scheduled-tasks/" + created["id"].get<std::string>()).body);
  ASSERT_TRUE(ordered);
  for (const auto& [k, _] : ordered->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "goal", "enabled", "schedule_kind", "schedule_expr",
                                            "workspace", "last_run_at", "last_status", "last_error",
                                            "last_instance_id", "next_run_at", "created_at", "updated_at"}));
  // A task that has not run yet has a null last run and status idle, but its next run is already
  // worked out.
  EXPECT_TRUE(created["last_run_at"].is_null());
  EXPECT_EQ(created["last_status"], "idle");
  EXPECT_TRUE(created["next_run_at"].is_string());
  const std::string id = created["id"];

  auto [lst, list] = s->Call("GET", "/api/scheduled-tasks");
  ASSERT_EQ(lst, 200);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);

  // Only the title changes: the next run stays.
  auto body = TaskBody("cron", "0 9 * * 1-5");
  // The schedule is sent again unchanged, because an update carries the whole task and not just
  // the difference.
  body["title"] = "Evening report";
  auto [ust, renamed] = s->Call("PUT", "/api/scheduled-tasks/" + id, body);
  ASSERT_EQ(ust, 200) << renamed.dump();
  EXPECT_EQ(renamed["title"], "Evening report");
  EXPECT_EQ(renamed["next_run_at"], created["next_run_at"]);
  EXPECT_EQ(renamed["created_at"], created["created_at"]);

  // A new schedule is computed anew; a body without enabled switches it off.
  body = TaskBody("once_at", "2030-01-01T09:00:00.5+08:00");
  body.erase("enabled");
  auto [mst, moved] = s->Call("PUT", "/api/scheduled-tasks/" + id, body);
  ASSERT_EQ(mst, 200) << moved.dump();
  // 09:00:00.5 at +08:00 is 01:00:00.5 in UTC; the half second survives the conversion.
  EXPECT_EQ(moved["next_run_at"], "2030-01-01T01:00:00.5Z");
  EXPECT_EQ(moved["enabled"], false);

  auto [dst, deleted] = s->Call("DELETE", "/api/scheduled-tasks/" + id);
  EXPECT_EQ(dst, 200);
  EXPECT_EQ(deleted, kit::JSON({{"ok", true}}));
  // Deleting a second time is a not-found error like reading, not a silent success.
  for (const char* method : {"GET", "DELETE"}) {
    auto [nst, gone] = s->Call(method, "/api/scheduled-tasks/" + id);
    EXPECT_EQ(nst, 404) << method;
    EXPECT_EQ(ErrorText(gone), "scheduled task not found");
  }
  // The body is valid, so the 404 can only come from the missing id.
  auto [pst, missing] = s->Call("PUT", "/api/scheduled-tasks/" + id, TaskBody("cron", "* * * * *"));
  EXPECT_EQ(pst, 404);
  EXPECT_EQ(ErrorText(missing), "scheduled task not found");
}

TEST(ScheduledTaskRoutes, RefusedBodiesAnswer400AndChangeNothing) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  // Each of these characters takes three bytes in UTF-8, so the text is 12000 bytes long but 4000
  // characters. A limit counted in bytes would wrongly refuse it.
  std::string han4000;
  for (int i = 0; i < 4000; ++i) han4000 += "字";
  struct Case {
    kit::JSON body;
    std::string error_prefix;
  };
  // In order: six cron fields instead of five, a cron nickname, 30 February which never comes, a
  // moment without T and zone, an unknown kind, 4001 characters, a blank goal, and a title of the
  // wrong type.
  const Case cases[] = {
      {TaskBody("cron", "0 0 9 * * 1-5"), "schedule_expr cron: "},
      {TaskBody("cron", "@daily"), "schedule_expr cron: "},
      {TaskBody("cron", "0 0 30 2 *"), "cron \"0 0 30 2 *\" has no next run after "},
      {TaskBody("once_at", "2026-06-01 09:00:00"), "schedule_expr once_at: "},
      {TaskBody("weekly", "* * * * *"), "schedule_kind must be cron or once_at"},
      {TaskBody("cron", "* * * * *", han4000 + "字"), "goal must be <= 4000 characters"},
      {TaskBody("cron", "* * * * *", " "), "goal is required"},
      {kit::JSON{{"title", 5}}, "decode json: "},
  };
  for (const auto& c : cases) {
    auto [st, answer] = s->Call("POST", "/api/scheduled-tasks", c.body);
    EXPECT_EQ(st, 400) << c.body.dump();
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the text begins with the prefix.
    EXPECT_EQ(ErrorText(answer).rfind(c.error_prefix, 0), 0u) << ErrorText(answer);
  }
  // Do sends the text as it stands, which allows a body that is not JSON at all.
  auto bad = s->Do("POST", "/api/scheduled-tasks", "{not json");
  EXPECT_EQ(bad.status, 400);
  auto [lst, list] = s->Call("GET", "/api/scheduled-tasks");
  // An empty list shows that no refused body left a task behind.
  EXPECT_EQ(list, kit::JSON::array());

  // Exactly 4000 code points, and a moment with a zone offset, are accepted.
  auto [ast, accepted] = s->Call("POST", "/api/scheduled-tasks", TaskBody("cron", "* * * * *", han4000));
  EXPECT_EQ(ast, 200) << ErrorText(accepted);
  auto [ost, once] = s->Call("POST", "/api/scheduled-tasks", TaskBody("once_at", "2020-05-01T08:00:00+08:00"));
  ASSERT_EQ(ost, 200) << ErrorText(once);
  // 08:00 at +08:00 is midnight UTC. The moment lies in the past, and it is still accepted and
  // kept as the next run.
  EXPECT_EQ(once["next_run_at"], "2020-05-01T00:00:00Z");

  // A refused update leaves the task as it was.
  auto id = once["id"].get<std::string>();
  // Minutes end at 59, so 61 makes the expression invalid while the rest of the body is fine.
  auto [ust, refused] = s->Call("PUT", "/api/scheduled-tasks/" + id, TaskBody("cron", "61 * * * *"));
  EXPECT_EQ(ust, 400);
  auto [gst, kept] = s->Call("GET", "/api/scheduled-tasks/" + id);
  EXPECT_EQ(kept["schedule_kind"], "once_at");
}

// A service whose every call fails with the given error.
class FailingTasks : public schedule::Editor {
 public:
  // The error is kept as an object and handed out by every call, so its identity reaches the
  // handler along with its text.
  explicit FailingTasks(kit::Error err) : err_(std::move(err)) {}
  kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context&) override { return kit::Fail(err_); }
  kit::Result<persist::ScheduledTask> Get(const kit::Context&, std::string_view) override { return kit::Fail(err_); }
  kit::Result<persist::ScheduledTask> Create(const kit::Context&, const schedule::Input&) override {
    return kit::Fail(err_);
  }
  kit::Result<persist::ScheduledTask> Update(const kit::Context&, std::string_view,
                                             const schedule::Input&) override {
    return kit::Fail(err_);
  }
  kit::Status Delete(const kit::Context&, std::string_view) override { return kit::Fail(err_); }

 private:
  kit::Error err_;
};

TEST(ScheduledTaskRoutes, StatusesFollowTheRouteAndTheErrorIdentity) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  // Runs one handler without routing, so the path and the id parameter are filled in by hand. The
  // handler is picked by the member pointer, not by the method text.
  auto run = [&](const kit::Error& err, void (ScheduledTasks::*route)(internal::httpx::Exchange&), std::string method) {
    ScheduledTasks h(std::make_shared<FailingTasks>(err));
    internal::httpx::Request req;
    req.method = std::move(method);
    req.path = req.raw_path = req.target = "/api/scheduled-tasks/x";
    req.params["id"] = "x";
    // A valid body gets create and update past decoding, so the status comes from the service's
    // error.
    req.body = kit::Dump(TaskBody("cron", "* * * * *"));
    req.content_length = req.body.size();
    return RunExchange(h, route, req).status;
  };
  // Wrapping adds context to the message but must keep the identity that the 404 depends on.
  const kit::Error wrapped = kit::Wrap(persist::ErrScheduledTaskNotFound, "load");
  const kit::Error locked("database is locked");
  EXPECT_EQ(run(locked, &ScheduledTasks::ListScheduledTasks, "GET"), 500);
  // Listing answers 500 even for a not-found error, since it asks for no particular record.
  EXPECT_EQ(run(wrapped, &ScheduledTasks::ListScheduledTasks, "GET"), 500);
  EXPECT_EQ(run(wrapped, &ScheduledTasks::CreateScheduledTask, "POST"), 400);
  for (auto route : {&ScheduledTasks::GetScheduledTask, &ScheduledTasks::UpdateScheduledTask, &ScheduledTasks::DeleteScheduledTask}) {
    // PUT is passed for all three handlers, reading and deleting included; it does not choose
    // which one runs.
    EXPECT_EQ(run(wrapped, route, "PUT"), 404);
    EXPECT_EQ(run(locked, route, "PUT"), 400);
    // The same text without the identity is not a not-found.
    EXPECT_EQ(run(kit::Error("scheduled task not found"), route, "PUT"), 400);
  }
}

}  // namespace
}  // namespace harness::handler
