#include "harness/tool/builtin/todo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "kit/json.h"
#include "kit/text.h"

namespace harness::tool::builtin {
namespace {

class TodoWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = NewTodoStore();
    auto reg = NewRegistry();
    ASSERT_TRUE(reg->Register(NewTodoWrite(store_)));
    runner_ = std::make_unique<Runner>(reg);
  }

  core::ToolResult Call(const std::string& args, const std::string& instance = "inst1") {
    // The instance id in the context is the key under which the list is stored, so changing it
    // addresses another list.
    kit::Context ctx = core::WithEnv(kit::Context::Background(), core::ExecEnv{instance, "/tmp/ws", 0, "main"});
    auto r = runner_->Run(ctx, core::ToolCall{"", "call1", "TodoWrite", args});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : core::ToolResult{};
  }

  std::shared_ptr<TodoStore> store_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(TodoWriteTest, AcceptsListAsReceived) {
  // Two entries share the id "2" and one holds only spaces. Both are accepted: ids need not be
  // unique, and only truly empty text is refused.
  core::ToolResult r = Call(R"({"todos":[
      {"id":"2","content":"写报告","status":"in_progress"},
      {"id":" ","content":" ","status":"pending"},
      {"id":"2","content":"again","status":"completed"}]})");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "updated 3 todos");
  std::vector<core::Todo> want = {
      {"2", "写报告", "in_progress"}, {" ", " ", "pending"}, {"2", "again", "completed"}};
  EXPECT_EQ(r.Todos.items(), want);
  EXPECT_FALSE(r.Pause);
  EXPECT_FALSE(r.Preview);
  EXPECT_EQ(store_->Get("inst1"), want);
  // An instance that has stored nothing gives no list, which is different from an empty one.
  EXPECT_FALSE(store_->Get("other"));

  // A later list replaces the earlier one.
  r = Call(R"({"todos":[{"id":"a","content":"b","status":"completed"}]})");
  EXPECT_EQ(r.Output, "updated 1 todos");
  EXPECT_EQ(store_->Get("inst1"), (std::vector<core::Todo>{{"a", "b", "completed"}}));
}

TEST_F(TodoWriteTest, RefusalsLeaveTheListAlone) {
  // Puts a known list in place first, so the last check can show that none of the refused calls
  // replaced it.
  ASSERT_FALSE(Call(R"({"todos":[{"id":"k","content":"keep","status":"pending"}]})").IsError);
  // Each want is the tool's own message; the loop adds the prefix that the runner's output
  // carries. An entry without a status gives a message that ends after the colon, since the text
  // is empty.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"", "tool arguments are required"},
      {R"({"todos":[]})", "todos must not be empty"},
      {R"({})", "todos must not be empty"},
      {R"({"todos":[{"id":"","content":"x","status":"pending"}]})", "todo id and content are required"},
      {R"({"todos":[{"id":"1","content":"","status":"pending"}]})", "todo id and content are required"},
      {R"({"todos":[{"id":"1","content":"x","status":"done"}]})", "invalid todo status: done"},
      {R"({"todos":[{"id":"1","content":"x","status":"Completed"}]})", "invalid todo status: Completed"},
      {R"({"todos":[{"id":"1","content":"x"}]})", "invalid todo status: "},
      // The first failing entry decides.
      {R"({"todos":[{"id":"1","content":"x","status":"bad"},{"id":"","content":"","status":"pending"}]})",
       "invalid todo status: bad"},
      // Checked after every entry passed on its own.
      {R"({"todos":[{"id":"1","content":"x","status":"in_progress"},{"id":"2","content":"y","status":"in_progress"},
          {"id":"3","content":"z","status":"wrong"}]})",
       "invalid todo status: wrong"},
      {R"({"todos":[{"id":"1","content":"x","status":"in_progress"},{"id":"2","content":"y","status":"pending"},
          {"id":"3","content":"z","status":"in_progress"}]})",
       "only one todo can be in_progress"},
  };
  for (const Case& c : cases) {
    core::ToolResult r = Call(c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_EQ(r.Output, "tool TodoWrite execute: " + c.want) << c.args;
    // A refused call hands no list back either, so nothing new would be shown.
    EXPECT_TRUE(r.Todos.IsNil()) << c.args;
  }
  EXPECT_EQ(store_->Get("inst1"), (std::vector<core::Todo>{{"k", "keep", "pending"}}));
}

TEST_F(TodoWriteTest, NeedsEnvironmentAndStore) {
  auto r = runner_->Run(kit::Context::Background(),
                        core::ToolCall{"", "c", "TodoWrite", R"({"todos":[{"id":"1","content":"x","status":"pending"}]})"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsError);
  EXPECT_TRUE(kit::HasPrefix(r->Output, "tool TodoWrite execute: ")) << r->Output;

  kit::Context ctx = core::WithEnv(kit::Context::Background(), core::ExecEnv{"i", "/tmp/ws", 0, "main"});
  // Called without the runner, so the message arrives without the prefix. The arguments are valid
  // and the environment is present, which leaves the missing store as the cause.
  auto bare = NewTodoWrite(nullptr)->Execute(ctx, R"({"todos":[{"id":"1","content":"x","status":"pending"}]})");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "todo store is required");
}

TEST_F(TodoWriteTest, InstancesKeepTheirOwnLists) {
  std::vector<std::thread> threads;
  // Eight threads share one runner and one store, each with its own instance id. Each sends lists
  // of 1, 2 and so on up to 20 entries, so new keys are added while other lists are being
  // replaced.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int n = 1; n <= 20; ++n) {
        std::string args = R"({"todos":[)";
        for (int k = 0; k < n; ++k) {
          // The comma goes before each entry but the first, so the array has none at its end.
          args += (k ? "," : "") + std::string(R"({"id":")") + std::to_string(k) + R"(","content":"c","status":"pending"})";
        }
        args += "]}";
        Call(args, "inst" + std::to_string(i));
      }
    });
  }
  // The threads use the fixture and must have ended before the lists are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    auto list = store_->Get("inst" + std::to_string(i));
    ASSERT_TRUE(list);
    // Each thread sends its calls one after another, so the list left is its last one, with 20
    // entries. Another size would mean a lost or misplaced write.
    EXPECT_EQ(list->size(), 20u);
  }
}

TEST(TodoWriteSpec, Spec) {
  core::ToolSpec s = TodoWriteTool(nullptr).Spec();
  EXPECT_EQ(s.Name, "TodoWrite");
  EXPECT_EQ(s.Permission, "auto");
  // Unlike the system information tool, this one declares that it is not to run in parallel, as
  // each call replaces the whole list.
  EXPECT_FALSE(s.Parallel);
  EXPECT_EQ(s.Parameters.Get()["required"], kit::JSON::array({"todos"}));
  const kit::JSON& item = s.Parameters.Get()["properties"]["todos"]["items"];
  EXPECT_EQ(item["required"], kit::JSON::array({"id", "content", "status"}));
  EXPECT_EQ(item["properties"]["status"]["enum"], kit::JSON::array({"pending", "in_progress", "completed"}));
}

}  // namespace
}  // namespace harness::tool::builtin
