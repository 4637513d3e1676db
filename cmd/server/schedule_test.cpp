// End-to-end: scheduled tasks run by the server binary, and the state they
// are in after the process was killed mid-run.
#include <signal.h>

#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/json.h"
#include "kit/timefmt.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/rawdb.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

namespace fm = ::testing::fakemodel;
using testing::httptest::Child;

// Given to the server at preparation and sent with every Call; the two have to match.
const std::string kScheduleToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Bounds each wait for a task's state, which covers the time until the runner picks the task up as
// well as the run itself.
constexpr auto kScheduleWait = std::chrono::seconds(20);

// Each test gets its own folder, port and fake model. Start can be called again after the child
// has ended, and the new process then finds the tasks the old one stored.
class ScheduledRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::server::DevServerFiles files = cmd::server::PrepareDevServer(kScheduleToken);
    dir_ = files.dir;
    ASSERT_FALSE(dir_.empty());
    bin_ = files.bin;
    ASSERT_FALSE(bin_.empty());
    port_ = files.port;
    env_ = files.env;
    auto f = fm::Server::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
    std::filesystem::create_directories(dir_ + "/ws");
  }
  // The child is dropped before its folder is removed, and fake_ is null if SetUp stopped early.
  void TearDown() override {
    child_.reset();
    if (fake_) fake_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Returns once the health route answers 200, so a test can read state straight away without a
  // wait of its own.
  void Start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{bin_}, env_, dir_);
    ASSERT_TRUE(child_->WaitForOutput("Server running at http://127.0.0.1:" + std::to_string(port_), cmd::server::kServerStartWait))
        << child_->Output();
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; }))
        << "server did not answer: " << child_->Output();
  }

  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target,
                                 const kit::JSON& body = nullptr) {
    return cmd::server::CallDevServer(port_, kScheduleToken, method, target, body);
  }

  // Needs a started server, and has to come before a task falls due: the run takes its model from
  // here, and base_url leads it to the replies queued in the fake.
  void AddModel() {
    auto [st, body] = Call("POST", "/api/models",
                           kit::JSON{{"name", "Fake"},
                                     {"openai_api_key", "sk-test"},
                                     {"openai_model", "fake-model"},
                                     {"openai_base_url", fake_->base_url()},
                                     {"chat_mode", "completions"},
                                     {"extra_body", kit::JSON::object()},
                                     {"max_steps", 40},
                                     {"context_window", 128000}});
    ASSERT_EQ(st, 200) << body.dump();
  }

  // A once_at task due now.
  std::string CreateDueNow(const std::string& title) {
    // The instant is taken here, just before the request, so it has already been reached when the
    // server stores the task. On a refused request the returned id is empty, which callers check
    // before they go on.
    auto [st, task] = Call("POST", "/api/scheduled-tasks",
                           kit::JSON{{"title", title},
                                     {"goal", "write the daily summary"},
                                     {"enabled", true},
                                     {"schedule_kind", "once_at"},
                                     {"schedule_expr", kit::FormatRFC3339Nano(kit::Now())},
                                     {"workspace", dir_ + "/ws"}});
    EXPECT_EQ(st, 200) << task.dump();
    return task.value("id", "");
  }

  // Waits until the stored task satisfies pred; the last view read.
  kit::JSON WaitTask(const std::string& id, const std::function<bool(const kit::JSON&)>& pred) {
    kit::JSON last;
    // A timeout is not reported here: last then holds a view that does not satisfy pred, so
    // callers must check the state again, and can print the view when they do.
    WaitUntil(
        [&] {
          last = Call("GET", "/api/scheduled-tasks/" + id).second;
          return pred(last);
        },
        kScheduleWait);
    return last;
  }

  std::string dir_, bin_;
  uint16_t port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<fm::Server> fake_;
};

TEST_F(ScheduledRuns, AOnceAtTaskForNowRunsAsAScheduledInstance) {
  fake_->Enqueue(fm::chat::Answer("r1", {"summary written"}));
  Start();
  AddModel();
  std::string id = CreateDueNow("Daily");
  ASSERT_FALSE(id.empty());
  auto task = WaitTask(id, [](const kit::JSON& t) { return t.value("last_status", "") == "ok"; });
  ASSERT_EQ(task.value("last_status", ""), "ok") << task.dump() << child_->Output();
  // A once_at task has a single instant, so after its run it is disabled and has no next one.
  EXPECT_EQ(task["enabled"], false);
  EXPECT_TRUE(task["next_run_at"].is_null());
  EXPECT_TRUE(task["last_run_at"].is_string());
  EXPECT_EQ(task["last_error"], "");
  std::string instance = task.value("last_instance_id", "");
  ASSERT_FALSE(instance.empty());

  auto [st, snap] = Call("GET", "/api/instances/" + instance);
  ASSERT_EQ(st, 200) << snap.dump();
  // The instance leads back to its task twice: the title is "schedule:" plus the task's title,
  // here "Daily", and the label is the task's id.
  EXPECT_EQ(snap["instance"]["title"], "schedule:Daily");
  EXPECT_EQ(snap["instance"]["label"], id);
  EXPECT_EQ(snap["instance"]["role"], "scheduled");
  EXPECT_EQ(snap["instance"]["status"], "completed");
  child_->Signal(SIGTERM);
  EXPECT_EQ(child_->Wait(std::chrono::seconds(15)), 0) << child_->Output();
}

TEST_F(ScheduledRuns, ARestartRepairsRunningAndExpiredTasks) {
  // The run's answer stalls with the stream open, so the task stays
  // running until the process is killed.
  auto reply = fm::chat::Answer("r1", {"half an ", "answer"});
  // One piece is enough, since the test waits for the task's status and not for any text of the
  // answer.
  reply.pieces.resize(1);
  reply.End(fm::Ending::kHold);
  fake_->Enqueue(reply);
  Start();
  AddModel();
  std::string running = CreateDueNow("Stalled");
  ASSERT_FALSE(running.empty());
  // The kill must hit a task already stored as running; killed earlier, the task would not be one
  // that was interrupted mid-run.
  auto task = WaitTask(running, [](const kit::JSON& t) { return t.value("last_status", "") == "running"; });
  ASSERT_EQ(task.value("last_status", ""), "running") << task.dump();
  // A second task, whose instant is made to pass while the server is down.
  auto [st, later] = Call("POST", "/api/scheduled-tasks",
                          kit::JSON{{"title", "Later"},
                                    {"goal", "g"},
                                    {"enabled", true},
                                    {"schedule_kind", "once_at"},
                                    {"schedule_expr", "2099-01-01T09:00:00+08:00"}});
  ASSERT_EQ(st, 200) << later.dump();
  std::string expired = later["id"];

  // Ends the process without any shutdown work, so the row keeps its running state. It also has to
  // be gone before the database is edited below.
  child_->Signal(SIGKILL);
  ASSERT_EQ(child_->Wait(std::chrono::seconds(10)), -SIGKILL);
  {
    // The block ends the connection's life before Start lets the new server open the same file.
    testing::fixtures::RawDB db(dir_ + "/data/agent.db");
    // Both columns are changed together and name one instant: 09:00 at +08:00 is 01:00 UTC. With
    // the original year 2099 the task could not fall due before the kill.
    db.Exec("UPDATE scheduled_tasks SET schedule_expr = ?, next_run_at = ? WHERE id = ?",
            {"2026-01-01T09:00:00+08:00", "2026-01-01T01:00:00Z", expired});
  }

  Start();
  // Read without a wait: the repair has to be finished by the time the server answers its health
  // route.
  auto [a, crashed] = Call("GET", "/api/scheduled-tasks/" + running);
  ASSERT_EQ(a, 200);
  EXPECT_EQ(crashed["last_status"], "error");
  EXPECT_EQ(crashed["last_error"], "interrupted by process restart");
  EXPECT_EQ(crashed["enabled"], false);  // its instant has passed too
  auto [b, gone] = Call("GET", "/api/scheduled-tasks/" + expired);
  ASSERT_EQ(b, 200);
  // Both tasks end in "error"; last_error tells the interrupted run from the instant that passed
  // with no run.
  EXPECT_EQ(gone["last_status"], "error");
  EXPECT_EQ(gone["last_error"], "expired at process restart");
  EXPECT_EQ(gone["enabled"], false);
  EXPECT_TRUE(gone["next_run_at"].is_null());
  // The output of the second process alone, as Start replaced child_. The expired task's line
  // gives the stored next_run_at in UTC, not the expression with its +08:00 offset.
  std::string out = child_->Output();
  EXPECT_NE(out.find("scheduled task " + running + " interrupted by process restart"), std::string::npos) << out;
  EXPECT_NE(out.find("scheduled task " + expired + " once_at expired at process restart (was 2026-01-01T01:00:00Z)"),
            std::string::npos)
      << out;
  // The stalled run did not survive the restart, so a polite stop has to end with exit code 0
  // within the wait.
  child_->Signal(SIGTERM);
  EXPECT_EQ(child_->Wait(std::chrono::seconds(15)), 0) << child_->Output();
}

}  // namespace
