// A conversation over the real built-in tools in a temp workspace: a page
// written into the instance's preview folder, a todo list, a read and a
// question that pauses the run, then the answer recorded and the run resumed
// the way the approvals do it.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness/loop/loop.h"
#include "harness/loop/testutil_test.h"
#include "harness/tool/builtin/files.h"
#include "harness/tool/builtin/question.h"
#include "harness/tool/builtin/todo.h"

namespace harness::loop {
namespace {

using looptest::LoopTest;

// Reads in binary mode so the bytes compare exactly with what was written. A file that can't be
// opened gives an empty string, so a missing page shows up as a failed comparison with the html
// and not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(LoopTest, ConversationOverBuiltinTools) {
  ASSERT_TRUE(registry_->Register(tool::builtin::NewWrite()));
  ASSERT_TRUE(registry_->Register(tool::builtin::NewRead()));
  ASSERT_TRUE(registry_->Register(tool::builtin::NewTodoWrite(tool::builtin::NewTodoStore())));
  ASSERT_TRUE(registry_->Register(tool::builtin::NewAskQuestion()));
  // The loop and the test share one store, so the folder EnsureDir returns below is the one the
  // loop watches for preview writes. It has to be set before the run, or the Write call would have
  // no preview to update.
  auto store = preview::Store::New(data_);
  ASSERT_TRUE(store.has_value());
  auto previews = std::make_shared<preview::Store>(*store);
  loop_->SetPreview(previews);

  auto s = NewSession(core::kRoleMain, "make me a page");
  auto dir = previews->EnsureDir(s->ID);
  ASSERT_TRUE(dir.has_value());
  const std::string page = *dir + "/index.html";
  const std::string html = "<html><body><h1>Hi</h1></body></html>";

  // The replies are queued before the run because RunStart goes through both model turns in one
  // call. The two calls here finish at once, so the loop asks the model again and receives the
  // next reply.
  server_->Enqueue(Answer(
      {"Writing it."},
      {{"call_w", "Write", kit::JSON{{"path", page}, {"content", html}}.dump()},
       {"call_t", "TodoWrite",
        kit::JSON{{"todos", {{{"id", "1"}, {"content", "draft the page"}, {"status", "in_progress"}}}}}.dump()}}));
  // Read is paired with AskQuestion so that this turn stops half done: one output is ready while
  // the other call waits for a person.
  server_->Enqueue(Answer(
      {}, {{"call_r", "Read", kit::JSON{{"path", page}}.dump()},
           {"call_q", "AskQuestion",
            kit::JSON{{"questions", {{{"id", "q1"}, {"prompt", "Like it?"}, {"options", {"yes", "no"}}}}}}.dump()}}));

  Start start;
  start.UserText = "make me a page";
  ASSERT_TRUE(RunStart(s, start));

  EXPECT_EQ(ReadFile(page), html);
  auto updates = events_->OfType(core::kEventPreviewUpdate);
  ASSERT_EQ(updates.size(), 1u);
  // The event carries the path relative to the preview folder: <dir>/index.html is reported as
  // index.html.
  EXPECT_EQ(updates[0].Preview->Path, "index.html");
  auto todos = events_->OfType(core::kEventTodoUpdated);
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].Todos[0].Content, "draft the page");

  core::Pause question;
  std::vector<core::FunctionOutput> partial;
  {
    std::lock_guard lk(*s);
    EXPECT_EQ(s->Status(), "waiting_approval");
    EXPECT_EQ(s->Progress, "等待回答");
    ASSERT_EQ(s->Todos.size(), 1u);
    ASSERT_EQ(s->Pending.size(), 1u);
    // Copies are taken so that the checks and the resume below can work without holding the
    // session's lock.
    question = s->Pending[0];
    partial = s->PartialOutputs.items();
  }
  EXPECT_EQ(question.Kind, "question");
  EXPECT_EQ(question.CallID, "call_q");
  ASSERT_EQ(question.Questions.size(), 1u);
  EXPECT_EQ(question.Questions[0].Prompt, "Like it?");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].Name, "Read");
  EXPECT_NE(partial[0].Output.find("<h1>Hi</h1>"), std::string::npos) << partial[0].Output;

  // The answer is recorded like any call, and the run resumes with every
  // output of the turn.
  core::ToolResult answer;
  answer.Output = R"({"q1":"yes"})";
  auto recorded = loop_->RecordResult(s, core::ToolCall{"", question.CallID, question.Name, question.Arguments},
                                      answer, {});
  // The answer goes after Read's output, which is why it is looked up at index 1 of the resumed
  // request.
  partial.insert(partial.end(), recorded.begin(), recorded.end());
  {
    std::lock_guard lk(*s);
    // The pause is emptied before the resume, since its outputs now travel in Start::ToolOutputs.
    s->Pending.clear();
    s->PartialOutputs.clear();
  }
  server_->Enqueue(Answer({"Glad you like it."}));
  Start resume;
  resume.ToolOutputs = partial;
  ASSERT_TRUE(RunStart(s, resume));

  auto last = completer_->Requests().back();
  ASSERT_EQ(last.ToolOutputs.size(), 2u);
  EXPECT_EQ(last.ToolOutputs[1].Output, R"({"q1":"yes"})");
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "completed");
  // Two model turns ran before the pause and one after it, so the step count carries on across the
  // resume: 2 + 1 = 3.
  EXPECT_EQ(s->Step, 3);
  std::vector<std::string> roles;
  // A message with a tool call is listed as role:name, for example "tool:Read". The single "user"
  // entry is the message from NewSession; neither Start::UserText nor the resume adds another.
  for (const auto& m : s->Messages) roles.push_back(m.Role + (m.ToolCall ? ":" + m.ToolCall->Name : ""));
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool:Write", "tool:TodoWrite", "tool:Read",
                                             "tool:AskQuestion", "assistant"}));
}

}  // namespace
}  // namespace harness::loop
