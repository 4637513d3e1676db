// Instance routes against a real composed server on 127.0.0.1, with models
// that point at the fake model endpoint.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/core/event.h"
#include "harness/core/instance.h"
#include "harness/core/message.h"
#include "harness/core/session.h"
#include "harness/core/tool.h"
#include "harness/eventbus/bus.h"
#include "harness/history/service.h"
#include "harness/persist/models.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/service.h"
#include "kit/json.h"
#include "kit/timefmt.h"
#include "harness/handler/testutil_test.h"
#include "testing/apiserver/apiserver.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/watcher.h"
#include "testing/wait/wait.h"

namespace harness::handler {
namespace {

namespace fm = ::testing::fakemodel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;


using Watcher = ::testing::fixtures::EventWatcher;

// A scripted tool call as the fake model would send it. The arguments travel as JSON text, not as
// an object.
fm::Call Delete(std::string call_id, std::string path) {
  return {std::move(call_id), "Delete", kit::JSON{{"path", std::move(path)}}.dump()};
}

// The tool output that a model request hands back for a call.
std::string ToolOutputIn(const fm::RecordedRequest& req, const std::string& call_id) {
  // Failures come back as readable placeholders in angle brackets, so a failed comparison prints
  // what was missing from the request.
  auto body = req.Json();
  if (!body.contains("messages")) return "<no messages>";
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m.value("content", "");
  }
  return "<no output for " + call_id + ">";
}

// Gives each test its own server, fake model and event watcher. Tests queue the model's replies
// first, then send a message, then wait for a status or an event, because the run goes on in the
// background. Instances made through Create are remembered for TearDown; a test that posts one by
// hand adds the id itself.
class InstanceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fm::Server::Start();
    // A failed assertion here skips the test body but TearDown still runs, which is why it checks
    // both servers for null.
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
    server_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(server_);
    // Taken before any run exists, so it counts only the lasting holders of the manager. WaitIdle
    // compares against it; taken later, it could include a worker and hide a run that never ends.
    baseline_ = server_->services().runtime.use_count();
    ws_ = server_->dir() + "/ws";
    fs::create_directories(ws_);
    // Resolves symbolic links, as a temporary folder may sit behind one, so that the path can be
    // compared as text with what the server answers. The folder must exist first.
    ws_ = fs::canonical(ws_).string();
    // Forty steps leave room for the short scripted runs here. Instances created without a
    // model_id get this model as well.
    model_id_ = AddModel(40);
    // Listens from before the first message, so no event of a run is missed.
    watcher_ = std::make_unique<Watcher>(*server_->services().bus);
  }

  // Runs are cancelled first, so that one waiting at a closed gate or an unanswered pause does not
  // hold up the wait below. The watcher goes before the server because it is built on the server's
  // bus.
  void TearDown() override {
    if (!server_) return;
    for (const auto& id : ids_) {
      // A deleted instance yields an error text in place of a status, matches neither value and is
      // passed over.
      auto st = Status(id);
      if (st == core::kStatusRunning || st == core::kStatusWaitingApproval) server_->Call("POST", Path(id, "/cancel"));
    }
    if (fake_) fake_->Stop();
    EXPECT_TRUE(WaitIdle()) << "a run did not end";
    watcher_.reset();
    server_.reset();
  }

  std::string AddModel(int64_t max_steps) { return server_->AddModel(fake_->base_url(), max_steps); }

  // Worker threads hold the manager; once none does, every run has ended.
  bool WaitIdle() {
    // Reaching a status is not enough to know that a run is over: its worker may still hold the
    // manager for a moment. Tests call this before they check that something was not written or
    // not requested.
    return ::testing::wait::WaitUntil([&] { return server_->services().runtime.use_count() <= baseline_; }, kWait);
  }

  static std::string Path(const std::string& id, const std::string& rest = "") { return "/api/instances/" + id + rest; }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // id is empty and is not kept for TearDown.
  std::string Create(const std::string& title = "", const std::string& model_id = "") {
    auto [status, body] = server_->Call("POST", "/api/instances",
                                        kit::JSON{{"workspace", ws_}, {"title", title}, {"model_id", model_id}});
    EXPECT_EQ(status, 200) << body.dump();
    std::string id = body.value("id", "");
    if (!id.empty()) ids_.push_back(id);
    return id;
  }

  kit::JSON Snapshot(const std::string& id) { return server_->Call("GET", Path(id)).second; }
  // When the answer has no instance, the whole body is returned in angle brackets. It equals no
  // real status, so waits go on polling and a failed comparison shows the server's error.
  std::string Status(const std::string& id) {
    auto snap = Snapshot(id);
    return snap.contains("instance") ? snap["instance"].value("status", "") : "<" + snap.dump() + ">";
  }
  bool WaitStatus(const std::string& id, const std::string& want) {
    return ::testing::wait::WaitUntil([&] { return Status(id) == want; }, kWait);
  }

  // A 202 says only that the message was taken; callers wait separately for what the run does.
  std::pair<int, kit::JSON> Send(const std::string& id, const std::string& content) {
    return server_->Call("POST", Path(id, "/messages"), kit::JSON{{"content", content}});
  }

  // The first pending pause of a waiting instance.
  kit::JSON Pending(const std::string& id) {
    // Gives null when nothing is pending or the instance is missing, so callers check is_object
    // before they read fields.
    auto snap = Snapshot(id);
    if (!snap["pending"].is_array() || snap["pending"].empty()) return nullptr;
    return snap["pending"][0];
  }

  // A sub-agent of parent, held by the manager and stored, as the sub-agent
  // scheduler leaves one.
  std::string AddChild(const std::string& parent) {
    // Builds the session by hand since no route creates a sub-agent. ParentID ties it to its
    // parent, and giving a child as the parent makes a deeper chain.
    auto s = std::make_shared<core::Session>();
    s->ID = core::NewID();
    s->ParentID = parent;
    s->Role = core::kRoleSub;
    s->Restore(core::kStatusCompleted);
    s->Workspace = ws_;
    s->ModelID = model_id_;
    s->Model = "fake-model";
    s->Title = "helper";
    s->CreatedAt = s->UpdatedAt = kit::Now();
    core::Message m;
    m.ID = core::NewID();
    m.Role = core::kMessageUser;
    m.Content = "sub task";
    m.Time = kit::Now();
    s->Messages.push_back(m);
    // Put in both places on purpose: the manager's copy is what the routes read, the history row
    // is what Stored sees. The delete test needs both to be there before it can show that both are
    // gone.
    server_->services().runtime->Host().StoreSession(s);
    EXPECT_TRUE(server_->services().history->Sync(s));
    return s->ID;
  }
  // Asks the history directly and not through a route, so it tells what is on record even after
  // the manager has forgotten the instance.
  bool Stored(const std::string& id) {
    return server_->services().history->Get(kit::Context::Background(), id).has_value();
  }

  std::unique_ptr<fm::Server> fake_;
  std::unique_ptr<testing::apiserver::Server> server_;
  std::unique_ptr<Watcher> watcher_;
  long baseline_ = 0;
  std::string ws_;
  std::string model_id_;
  std::vector<std::string> ids_;
};

// One refused request. The body is raw text, so that broken JSON can be sent as it stands.
struct Case {
  std::string name;
  std::string method;
  std::string path;  // "{id}" stands for an existing instance
  std::string body;
  int status;
  std::string error;  // the whole message, or a prefix when it ends in "*"
};

// An empty error checks the status alone. A trailing "*" is cut off before comparing, so "decode
// json: *" accepts any message that starts with "decode json: "; it is used where the rest is the
// parser's own wording.
void ExpectError(const Case& c, int status, const kit::JSON& body) {
  EXPECT_EQ(status, c.status) << c.name << ": " << body.dump();
  if (c.error.empty()) return;
  std::string got = body.is_object() ? body.value("error", "<none>") : "<not an object>";
  if (c.error.ends_with("*")) {
    EXPECT_THAT(got, StartsWith(c.error.substr(0, c.error.size() - 1))) << c.name;
  } else {
    EXPECT_EQ(got, c.error) << c.name;
  }
}

TEST_F(InstanceRoutes, CreateAnswersTheNewInstance) {
  // The path is sent with blanks around it and must come back trimmed.
  auto [status, body] = server_->Call("POST", "/api/instances", kit::JSON{{"workspace", "  " + ws_ + "  "}});
  ASSERT_EQ(status, 200) << body.dump();
  ids_.push_back(body["id"]);
  EXPECT_THAT(body["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(body["status"], "created");
  EXPECT_EQ(body["title"], "新对话");
  EXPECT_EQ(body["role"], "main");
  EXPECT_EQ(body["workspace"], ws_);
  EXPECT_EQ(body["model_id"], model_id_);
  EXPECT_EQ(body["model"], "fake-model");
  // The exact set of keys is pinned, so a field added to the instance's JSON has to be added here
  // too. A main instance carries no parent_id.
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("id", "status", "workspace", "model_id", "model", "title", "role",
                                                    "color", "category_id", "created_at", "updated_at"));

  // Without a workspace the instance gets its own folder under the data folder.
  auto own = server_->Call("POST", "/api/instances", kit::JSON{{"title", "mine"}});
  ASSERT_EQ(own.first, 200) << own.second.dump();
  ids_.push_back(own.second["id"]);
  EXPECT_EQ(own.second["title"], "mine");
  std::string folder = own.second["workspace"];
  // The folder is named after the instance's id, which keeps the folders of different instances
  // apart.
  EXPECT_EQ(fs::path(folder).filename(), own.second["id"].get<std::string>());
  EXPECT_TRUE(fs::is_directory(folder));

  // A new instance is not stored until it has a message.
  auto stored = server_->services().history->Get(kit::Context::Background(), own.second["id"].get<std::string>());
  EXPECT_FALSE(stored);
}

TEST_F(InstanceRoutes, RefusalsAndLookups) {
  // All cases share this one instance. That works because none of them may change it, which the
  // checks after the loop confirm.
  std::string id = Create("first");
  // Several cases pin which check comes first when two would fail. Renaming a missing instance to
  // blanks reports the title, not the id; approving without a call_id reports that before it looks
  // at the instance's status.
  const std::vector<Case> cases = {
      {"unknown model", "POST", "/api/instances", R"({"model_id":"nope"})", 400, "model not found"},
      {"number for a title", "POST", "/api/instances", R"({"title":5})", 400, "decode json: *"},
      {"broken body", "POST", "/api/instances", R"({"title":)", 400, "decode json: *"},
      {"get missing", "GET", "/api/instances/nope", "", 404, "instance not found: nope"},
      {"rename to blanks", "PATCH", "/api/instances/{id}", R"({"title":"   "})", 400, "title is required"},
      {"rename missing to blanks", "PATCH", "/api/instances/nope", R"({"title":" "})", 400, "title is required"},
      {"rename missing", "PATCH", "/api/instances/nope", R"({"title":"x"})", 400, "instance not found: nope"},
      {"unknown colour", "PUT", "/api/instances/{id}/color", R"({"color":"pink"})", 400, "unknown mark color pink"},
      {"colour of missing", "PUT", "/api/instances/nope/color", R"({"color":"mint"})", 400,
       "instance not found: nope"},
      {"colour not text", "PUT", "/api/instances/{id}/color", R"({"color":true})", 400, "decode json: *"},
      {"workspace of missing", "PUT", "/api/instances/nope/workspace", R"({"workspace":""})", 400,
       "instance not found: nope"},
      {"empty message", "POST", "/api/instances/{id}/messages", R"({"content":""})", 400,
       "message content is required"},
      {"message to missing", "POST", "/api/instances/nope/messages", R"({"content":"hi"})", 400,
       "instance not found: nope"},
      {"message with unknown model", "POST", "/api/instances/{id}/messages", R"({"content":"hi","model_id":"nope"})",
       400, "model not found"},
      {"cancel missing", "POST", "/api/instances/nope/cancel", "", 400, "instance not found: nope"},
      {"approve without call", "POST", "/api/instances/{id}/approve", R"({"approved":true})", 400,
       "call_id is required"},
      {"approve not waiting", "POST", "/api/instances/{id}/approve", R"({"call_id":"c1","approved":true})", 400,
       "instance " + id + " is not waiting_approval"},
      {"skip with approved", "POST", "/api/instances/{id}/approve",
       R"({"call_id":"c1","skip":true,"approved":true})", 400, "skip cannot be combined with approved or permanent"},
      {"permanent alone", "POST", "/api/instances/{id}/approve", R"({"call_id":"c1","permanent":true})", 400,
       "permanent approval requires approved=true"},
      {"approve missing", "POST", "/api/instances/nope/approve", R"({"call_id":"c1"})", 400,
       "instance not found: nope"},
      {"answer without answers", "POST", "/api/instances/{id}/answers", R"({})", 400, "answers are required"},
      {"answer not waiting", "POST", "/api/instances/{id}/answers", R"({"answers":{"q":"a"}})", 400,
       "instance " + id + " is not waiting_approval"},
      {"answer confirmed not waiting", "POST", "/api/instances/{id}/answers", R"({"confirmed":false})", 400,
       "instance " + id + " is not waiting_approval"},
      {"answers not text", "POST", "/api/instances/{id}/answers", R"({"answers":{"q":1}})", 400, "decode json: *"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    // The marker is four characters long. Paths without it, such as those with "nope", are sent
    // unchanged.
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
    auto r = server_->Do(c.method, path, c.body);
    // An answer that is not JSON becomes null, which ExpectError reports as "<not an object>".
    auto parsed = kit::ParseJSON(r.body);
    ExpectError(c, r.status, parsed ? *parsed : kit::JSON());
  }
  // Nothing refused changed the instance.
  auto snap = Snapshot(id);
  EXPECT_EQ(snap["instance"]["title"], "first");
  EXPECT_EQ(snap["instance"]["status"], "created");
  EXPECT_EQ(snap["instance"]["color"], "");
  // With no messages or pauses the snapshot holds null, not an empty array.
  EXPECT_TRUE(snap["messages"].is_null());
  EXPECT_TRUE(snap["pending"].is_null());
  // The message with an unknown model was refused before any request went out to a model.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(InstanceRoutes, RenameColourAndWorkspaceAnswerTheInstance) {
  std::string id = Create();
  auto other = server_->dir() + "/other";
  struct Change {
    std::string method, rest;
    kit::JSON body;
    std::string key, want;
  };
  // The changes build on one another: the empty colour clears the mint set before it, and the
  // blank workspace takes the instance from the other folder back to its own.
  const std::vector<Change> changes = {
      {"PATCH", "", {{"title", "  Plans  "}}, "title", "Plans"},
      {"PUT", "/color", {{"color", " mint "}}, "color", "mint"},
      {"PUT", "/color", {{"color", ""}}, "color", ""},
      {"PUT", "/workspace", {{"workspace", other}}, "workspace", other},
      {"PUT", "/workspace", {{"workspace", "  "}}, "workspace", server_->data_dir() + "/workspaces/" + id},
  };
  for (const auto& c : changes) {
    auto [status, body] = server_->Call(c.method, Path(id, c.rest), c.body);
    ASSERT_EQ(status, 200) << c.method << " " << c.rest << ": " << body.dump();
    EXPECT_EQ(body["id"], id);
    std::string got = body[c.key];
    // Both paths are resolved before comparing, since the server's folder may be reached through a
    // symbolic link.
    if (c.key == "workspace") got = fs::weakly_canonical(got).string();
    EXPECT_EQ(got, fs::weakly_canonical(c.want).string()) << c.rest;
    // Reads the instance again, to show that the change was kept and not only echoed.
    EXPECT_EQ(Snapshot(id)["instance"][c.key], body[c.key]);
  }
  // The test never makes this folder; setting it as the workspace did.
  EXPECT_TRUE(fs::is_directory(other));
}

TEST_F(InstanceRoutes, ListNeedsALimitAndPutsCategorisedInstancesLast) {
  // The first four targets fail while parsing and carry the "limit: " prefix: nothing, letters,
  // trailing text, and a number too large for 64 bits. The other three parse and are refused by
  // the manager; -99999999999 is held at the smallest int and so stays negative.
  auto expect_error = [&](const std::string& target, const std::string& prefix) {
    auto [status, body] = server_->Call("GET", target);
    EXPECT_EQ(status, 400) << target;
    EXPECT_THAT(body.value("error", ""), StartsWith(prefix)) << target;
  };
  expect_error("/api/instances", "limit: ");
  expect_error("/api/instances?limit=abc", "limit: ");
  expect_error("/api/instances?limit=2x", "limit: ");
  expect_error("/api/instances?limit=99999999999999999999", "limit: ");
  expect_error("/api/instances?limit=0", "limit must be > 0");
  expect_error("/api/instances?limit=-3", "limit must be > 0");
  expect_error("/api/instances?limit=-99999999999", "limit must be > 0");

  auto empty = server_->Do("GET", "/api/instances?limit=5");
  EXPECT_EQ(empty.status, 200);
  // Compares the raw text, so that null in place of an empty array would be caught.
  EXPECT_EQ(empty.body, "[]");

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Create("n" + std::to_string(i)));
  // The last two are filed in a category; the first is renamed last, so it
  // is the most recently updated of the rest.
  server_->services().runtime->Details().RememberCategories({ids[3], ids[4]}, "cat");
  ASSERT_EQ(server_->Call("PATCH", Path(ids[0]), kit::JSON{{"title", "n0 again"}}).first, 200);

  auto [status, body] = server_->Call("GET", "/api/instances?limit=2");
  ASSERT_EQ(status, 200) << body.dump();
  std::vector<std::string> got;
  for (const auto& item : body) got.push_back(item["id"]);
  // The limit of 2 cuts only instances outside a category. Of n0, n1 and n2 the two most recently
  // updated are n0, just renamed, and n2; n1 drops out. The filed ones follow uncut, newest first:
  // n4, then n3. A limit of 2 therefore gives four items.
  EXPECT_EQ(got, (std::vector<std::string>{ids[0], ids[2], ids[4], ids[3]}));
  EXPECT_EQ(body[2]["category_id"], "cat");

  // A sub-agent is never listed, but it can be read.
  std::string child = AddChild(ids[1]);
  auto all = server_->Call("GET", "/api/instances?limit=100").second;
  EXPECT_EQ(all.size(), 5u);
  for (const auto& item : all) EXPECT_NE(item["id"], child);
  // A limit past what an int holds is still a limit, and cuts nothing.
  auto [huge_status, huge] = server_->Call("GET", "/api/instances?limit=99999999999");
  EXPECT_EQ(huge_status, 200) << huge.dump();
  EXPECT_EQ(huge.size(), 5u);
  auto [read, snap] = server_->Call("GET", Path(child));
  EXPECT_EQ(read, 200);
  EXPECT_EQ(snap["instance"]["parent_id"], ids[1]);
  EXPECT_EQ(snap["instance"]["role"], "sub");
}

TEST_F(InstanceRoutes, DeleteForgetsTheInstanceItsSubAgentsAndTheirHistory) {
  fake_->Enqueue(fm::chat::Answer("r1", {"hi there"}));
  std::string id = Create();
  ASSERT_EQ(Send(id, "hello").first, 202);
  ASSERT_TRUE(WaitStatus(id, core::kStatusCompleted));
  // Completed can show before the worker has let go. Waiting here keeps a late write of the run
  // from mixing with the sub-agents and the delete below.
  ASSERT_TRUE(WaitIdle());
  std::string child = AddChild(id);
  // A second level down, so the test fails if deleting reaches only direct children.
  std::string grandchild = AddChild(child);
  ASSERT_TRUE(Stored(id));
  ASSERT_TRUE(Stored(grandchild));
  EXPECT_EQ(server_->Call("GET", Path(grandchild)).first, 200);

  auto [status, body] = server_->Call("DELETE", Path(id));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kit::JSON({{"ok", true}}));
  // Each id must be gone from both places: the route answers from the manager, Stored from the
  // history.
  for (const auto& gone : {id, child, grandchild}) {
    EXPECT_EQ(server_->Call("GET", Path(gone)).first, 404);
    EXPECT_FALSE(Stored(gone));
  }
  auto missing = server_->services().history->Get(kit::Context::Background(), id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "history session not found");

  // An id that names nothing is no error.
  EXPECT_EQ(server_->Call("DELETE", Path(id)).first, 200);
}

TEST_F(InstanceRoutes, DeletingARunningInstanceStopsItForGood) {
  auto gate = std::make_shared<fm::Gate>();
  auto reply = fm::chat::Answer("r1", {"late words"});
  // The gate holds back the first piece of the reply, so the instance stays running until the test
  // opens it and the delete surely lands in the middle of a run.
  reply.pieces[0].gate = gate;
  fake_->Enqueue(reply);
  std::string id = Create();
  ASSERT_EQ(Send(id, "go").first, 202);
  ASSERT_TRUE(WaitStatus(id, core::kStatusRunning));
  // The row is already there while the run goes on. Without this check, its absence at the end
  // would prove nothing.
  ASSERT_TRUE(Stored(id));
  EXPECT_EQ(server_->Call("DELETE", Path(id)).first, 200);
  // Opened only after the delete, so the run finishes when its instance no longer exists.
  gate->Open();
  // The checks below look for something that must not happen, so they have to wait until no worker
  // is left to do it.
  ASSERT_TRUE(WaitIdle());
  // The ending run writes nothing back.
  EXPECT_FALSE(Stored(id));
  EXPECT_EQ(server_->Call("GET", Path(id)).first, 404);
}

TEST_F(InstanceRoutes, MessageIsAcceptedAndTheRunReportsItsEvents) {
  // The reply comes in two pieces, which the run reports as deltas and stores as one message,
  // "Hello!".
  fake_->Enqueue(fm::chat::Answer("r1", {"Hel", "lo!"}, {}, {.input = 10, .output = 2, .total = 12}));
  std::string id = Create();
  // Content of blanks only is accepted and stored unchanged, where empty content is refused. The
  // request is sent raw so that the answer's exact text can be compared.
  auto r = server_->Do("POST", Path(id, "/messages"),
                       R"({"content":"   ","ui_page":" notes ","ui_path":"/notes/1","ui_detail":""})");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
  auto types = watcher_->Types(id);
  // The user's message comes first, the run's end last.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), core::kEventMessage);
  EXPECT_EQ(types.back(), core::kEventInstanceCompleted);
  // Only the presence of these two types is required, since how many status and delta events a run
  // sends is not pinned here.
  EXPECT_THAT(types, ::testing::IsSupersetOf({std::string(core::kEventInstanceStatus),
                                              std::string(core::kEventMessageDelta)}));
  ASSERT_TRUE(WaitStatus(id, core::kStatusCompleted));
  auto snap = Snapshot(id);
  ASSERT_EQ(snap["messages"].size(), 2u) << snap.dump();
  EXPECT_EQ(snap["messages"][0]["role"], "user");
  EXPECT_EQ(snap["messages"][0]["content"], "   ");
  EXPECT_EQ(snap["messages"][1]["role"], "assistant");
  EXPECT_EQ(snap["messages"][1]["content"], "Hello!");
  // The page the message came from reaches the model's instructions.
  ASSERT_EQ(fake_->RequestCount(), 1u);
  // The page fields are not part of the stored message, whose content is still the three blanks,
  // so the model's request is the place to look for them.
  EXPECT_THAT(fake_->Requests()[0].body, HasSubstr("/notes/1"));
}

TEST_F(InstanceRoutes, SecondMessageWhileRunningIsRefused) {
  // The closed gate keeps the first run going for as long as the second message needs to be
  // refused.
  auto gate = std::make_shared<fm::Gate>();
  auto reply = fm::chat::Answer("r1", {"slow answer"});
  reply.pieces[0].gate = gate;
  fake_->Enqueue(reply);
  std::string id = Create();
  ASSERT_EQ(Send(id, "first").first, 202);
  ASSERT_TRUE(WaitStatus(id, core::kStatusRunning));
  auto [status, body] = Send(id, "second");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "instance " + id + " is running");
  // Only the first user message is there: the refused one left no trace and the reply is still
  // behind the gate. Once the gate opens, the reply makes it two.
  EXPECT_EQ(Snapshot(id)["messages"].size(), 1u);
  gate->Open();
  ASSERT_TRUE(WaitStatus(id, core::kStatusCompleted));
  EXPECT_EQ(Snapshot(id)["messages"].size(), 2u);
}

TEST_F(InstanceRoutes, CancelStopsARunAndMarksAnIdleInstance) {
  // With the gate closed the run cannot finish by itself, so the cancelled status can only come
  // from the cancel.
  auto gate = std::make_shared<fm::Gate>();
  auto reply = fm::chat::Answer("r1", {"never"});
  reply.pieces[0].gate = gate;
  fake_->Enqueue(reply);
  std::string running = Create();
  ASSERT_EQ(Send(running, "go").first, 202);
  ASSERT_TRUE(WaitStatus(running, core::kStatusRunning));
  auto [status, body] = server_->Call("POST", Path(running, "/cancel"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kit::JSON({{"ok", true}}));
  EXPECT_TRUE(watcher_->Wait(running, core::kEventInstanceStatus, 1, core::kStatusCancelled));
  EXPECT_EQ(Status(running), core::kStatusCancelled);
  gate->Open();
  EXPECT_TRUE(WaitIdle());
  // The gate is open and the worker has ended by now. A reply that arrives after the cancel must
  // not turn the status into completed.
  EXPECT_EQ(Status(running), core::kStatusCancelled);

  // This one never had a message, so there is no run to stop; cancel still succeeds and moves it
  // from created to cancelled.
  std::string idle = Create();
  EXPECT_EQ(server_->Call("POST", Path(idle, "/cancel")).first, 200);
  EXPECT_EQ(Status(idle), core::kStatusCancelled);
}

TEST_F(InstanceRoutes, ApprovalDecisionsOfAConfirmedTool) {
  struct Decision {
    std::string name;
    kit::JSON body;
    bool file_kept;
    std::string output;  // what the model is told
    std::string permission_after;
  };
  // The permanent decision has to stay last. It leaves the Delete tool at auto for the whole
  // server, while every round needs the call to pause for approval and the earlier ones expect the
  // permission to be confirm still.
  const std::vector<Decision> decisions = {
      {"approve", {{"approved", true}}, false, "", core::kPermissionConfirm},
      {"reject", {{"approved", false}}, true, "user rejected this tool call", core::kPermissionConfirm},
      {"skip", {{"skip", true}}, true, "user skipped this tool call", core::kPermissionConfirm},
      {"permanent", {{"approved", true}, {"permanent", true}}, false, "", core::kPermissionAuto},
  };
  // Read afresh from the server at each call, as the last decision changes it.
  auto permission = [&] {
    for (const auto& t : server_->services().tool_prefs->List()) {
      if (t.Name == "Delete") return t.Permission;
    }
    return std::string("<missing>");
  };
  for (const auto& d : decisions) {
    SCOPED_TRACE(d.name);
    std::string file = "doomed-" + d.name + ".txt";
    // Each decision has its own file, so one that was deleted or kept in an earlier round cannot
    // affect the result.
    std::ofstream(ws_ + "/" + file) << "x";
    std::string call_id = "call-" + d.name;
    // The fake model's request count runs on across rounds. Counting from here, request before is
    // the user's message and request before + 1 is the one that carries the tool's output.
    size_t before = fake_->RequestCount();
    // Both replies are queued up front: the first asks for the delete and leads to the pause, the
    // second is used when the run goes on after the decision.
    fake_->Enqueue(fm::chat::Answer("a-" + d.name, {}, {Delete(call_id, file)}));
    fake_->Enqueue(fm::chat::Answer("b-" + d.name, {"done"}));
    std::string id = Create();
    ASSERT_EQ(Send(id, "remove it").first, 202);
    ASSERT_TRUE(WaitStatus(id, core::kStatusWaitingApproval));
    auto pause = Pending(id);
    ASSERT_TRUE(pause.is_object());
    EXPECT_EQ(pause["kind"], "approval");
    EXPECT_EQ(pause["call_id"], call_id);
    EXPECT_EQ(pause["name"], "Delete");

    // Answering an approval as a question is refused.
    auto wrong = server_->Call("POST", Path(id, "/answers"), kit::JSON{{"answers", {{"q", "a"}}}});
    EXPECT_EQ(wrong.first, 400);
    EXPECT_EQ(wrong.second["error"], "instance " + id + " has no pending question");
    // Neither this nor the wrong route above may use up the pause, since the real decision below
    // still has to find it.
    auto unknown = server_->Call("POST", Path(id, "/approve"), kit::JSON{{"call_id", "other"}, {"approved", true}});
    EXPECT_EQ(unknown.first, 400);
    EXPECT_EQ(unknown.second["error"], "pending call_id other not found");

    kit::JSON body = d.body;
    body["call_id"] = call_id;
    auto [status, answer] = server_->Call("POST", Path(id, "/approve"), body);
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer, kit::JSON({{"ok", true}}));
    // An approved tool has run by the time the answer arrives.
    EXPECT_EQ(fs::exists(ws_ + "/" + file), d.file_kept);
    ASSERT_TRUE(WaitStatus(id, core::kStatusCompleted));
    ASSERT_TRUE(fake_->WaitForRequests(before + 2, kWait));
    auto output = ToolOutputIn(fake_->Requests()[before + 1], call_id);
    // For an approved call the tool's own wording is not pinned, only that the model is not told
    // of a rejection.
    if (d.output.empty()) {
      EXPECT_THAT(output, ::testing::Not(HasSubstr("rejected"))) << output;
    } else {
      EXPECT_THAT(output, HasSubstr(d.output));
    }
    EXPECT_EQ(permission(), d.permission_after);
    // The next round counts requests and queues replies on the same fake model, so this run must
    // be over first.
    ASSERT_TRUE(WaitIdle());
  }
}

TEST_F(InstanceRoutes, AnswersResumeAQuestion) {
  struct Reply {
    std::string name;
    kit::JSON body;
    kit::JSON payload;  // the tool output the model gets, as JSON
  };
  // In the second case confirmed goes in as a boolean and reaches the model as the text "true",
  // next to the answers. A skip sends no answers, and the model gets a JSON object that says so.
  const std::vector<Reply> replies = {
      {"answers", {{"answers", {{"q1", "blue"}}}}, {{"q1", "blue"}}},
      {"with confirmed", {{"answers", {{"q1", "red"}}}, {"confirmed", true}}, {{"confirmed", "true"}, {"q1", "red"}}},
      {"skip", {{"skip", true}}, {{"skipped", true}}},
  };
  // One question with two options, written as the JSON text a model would send as the tool's
  // arguments. The id q1 is the key under which the answer comes back.
  std::string args = kit::JSON{{"questions", {{{"id", "q1"}, {"prompt", "Which colour?"}, {"options", {"blue", "red"}}}}}}
                         .dump();
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    size_t before = fake_->RequestCount();
    std::string call_id = "ask-" + r.name;
    fake_->Enqueue(fm::chat::Answer("a", {}, {{call_id, "AskQuestion", args}}));
    fake_->Enqueue(fm::chat::Answer("b", {"thanks"}));
    std::string id = Create();
    ASSERT_EQ(Send(id, "ask me").first, 202);
    ASSERT_TRUE(WaitStatus(id, core::kStatusWaitingApproval));
    auto pause = Pending(id);
    ASSERT_TRUE(pause.is_object());
    EXPECT_EQ(pause["kind"], "question");
    EXPECT_EQ(pause["questions"][0]["prompt"], "Which colour?");
    // Approving names the right call but the wrong kind of pause. It is refused, and the question
    // stays open for the answer below.
    auto approve = server_->Call("POST", Path(id, "/approve"), kit::JSON{{"call_id", call_id}, {"approved", true}});
    EXPECT_EQ(approve.first, 400);
    EXPECT_EQ(approve.second["error"], "pending call_id " + call_id + " is question, not approval");

    auto [status, body] = server_->Call("POST", Path(id, "/answers"), r.body);
    ASSERT_EQ(status, 200) << body.dump();
    ASSERT_TRUE(WaitStatus(id, core::kStatusCompleted));
    ASSERT_TRUE(fake_->WaitForRequests(before + 2, kWait));
    // Parsed before comparing, so that spacing and the order of keys do not matter.
    auto output = kit::ParseJSON(ToolOutputIn(fake_->Requests()[before + 1], call_id));
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, r.payload);
    ASSERT_TRUE(WaitIdle());
  }
}

TEST_F(InstanceRoutes, StepLimitPauseContinuesOnlyWhenConfirmed) {
  // With a single step allowed, one tool call is enough to use up the limit and pause the run.
  std::string small = AddModel(1);
  struct Choice {
    std::string name;
    kit::JSON body;
    bool continues;
  };
  // The last case sends skip and confirmed=true together: skip wins and the run does not continue.
  const std::vector<Choice> choices = {
      {"confirmed", {{"confirmed", true}}, true},
      {"declined", {{"confirmed", false}}, false},
      {"skipped", {{"skip", true}, {"confirmed", true}}, false},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    size_t before = fake_->RequestCount();
    std::string read = kit::JSON{{"path", "missing.txt"}}.dump();
    // Reading a file that does not exist is enough, as only the step matters. The pause that
    // follows is of kind step_limit, not an approval of the tool.
    fake_->Enqueue(fm::chat::Answer("a", {}, {{"read-" + c.name, "Read", read}}));
    // Queued only when the run will ask for it. Left over from a declined round, it would be taken
    // as the first reply of the next one.
    if (c.continues) fake_->Enqueue(fm::chat::Answer("b", {"more"}));
    std::string id = Create("", small);
    ASSERT_EQ(Send(id, "work").first, 202);
    ASSERT_TRUE(WaitStatus(id, core::kStatusWaitingApproval));
    auto pause = Pending(id);
    ASSERT_TRUE(pause.is_object());
    EXPECT_EQ(pause["kind"], "step_limit");
    // An instance waiting for an answer holds no worker: the run has ended and the answer starts
    // it again.
    ASSERT_TRUE(WaitIdle());

    auto [status, body] = server_->Call("POST", Path(id, "/answers"), c.body);
    ASSERT_EQ(status, 200) << body.dump();
    // Declining is no failure: the instance ends as completed in all three cases.
    ASSERT_TRUE(WaitStatus(id, core::kStatusCompleted));
    EXPECT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
    ASSERT_TRUE(WaitIdle());
    // The request count tells the cases apart: a confirmed run asks the model twice, the others
    // once. It is read after the wait for idle, so that a request sent too late would still be
    // counted.
    EXPECT_EQ(fake_->RequestCount(), before + (c.continues ? 2 : 1));
    EXPECT_TRUE(Snapshot(id)["pending"].is_null());
  }
}

}  // namespace
}  // namespace harness::handler
