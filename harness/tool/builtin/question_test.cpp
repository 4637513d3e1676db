/*
 * Runs the three tools through a registry and a runner, so the expected values include what the
 * runner adds: the "tool <name> execute: " prefix on errors, and the call's id, name and arguments
 * on a pause. A tool's refusal arrives as a result with IsError set, not as a failed Run. The
 * specs are checked on tools made directly, without a runner.
 */
#include "harness/tool/builtin/question.h"

#include <gtest/gtest.h>

#include <string>

#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "kit/json.h"

namespace harness::tool::builtin {
namespace {

class QuestionToolsTest : public ::testing::Test {
 protected:
  // A failed registration ends SetUp before runner_ is made; the test body is then skipped, so
  // Call does not meet a null runner.
  void SetUp() override {
    auto reg = NewRegistry();
    ASSERT_TRUE(reg->Register(NewAskQuestion()));
    ASSERT_TRUE(reg->Register(NewRequestConfirmation()));
    ASSERT_TRUE(reg->Register(NewSuggestNextQuestions()));
    runner_ = std::make_unique<Runner>(reg);
  }

  // Runs one call under the given role. If the runner itself fails, the test is marked as failed
  // and an empty result comes back, so the caller's checks can still go on.
  core::ToolResult Call(const std::string& name, const std::string& args, const std::string& role = "main") {
    // The workspace path is just a placeholder for these tools, whose Run bodies ignore the
    // context.
    core::ExecEnv env{"inst1", "/tmp/ws", 0, role};
    kit::Context ctx = core::WithEnv(kit::Context::Background(), env);
    auto r = runner_->Run(ctx, core::ToolCall{"item1", "call1", name, args});
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a good result.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : core::ToolResult{};
  }

  std::unique_ptr<Runner> runner_;
};

TEST_F(QuestionToolsTest, AskQuestionPausesWithCleanedQuestions) {
  // The first question needs trimming and has a blank and a repeated option, the second reuses its
  // id and has no options, and the third has only a blank option.
  std::string args = R"({"questions":[
      {"id":" q1 ","prompt":" 选哪个？ ","options":[" ","A"," A ","B"],"allow_other":false,"multiple":true},
      {"id":"q1","prompt":"Why?","allow_other":true},
      {"id":"q3","prompt":"Free text","options":["  "]}]})";
  core::ToolResult r = Call("AskQuestion", args);
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "");
  ASSERT_TRUE(r.Pause);
  EXPECT_EQ(r.Pause->Kind, "question");
  // The runner fills in which call waits.
  EXPECT_EQ(r.Pause->CallID, "call1");
  EXPECT_EQ(r.Pause->Name, "AskQuestion");
  // The pause carries the arguments exactly as sent, including the spaces that cleaning removed
  // from the questions.
  EXPECT_EQ(r.Pause->Arguments, args);
  // Fatal on a mismatch, because the checks below index into the list.
  ASSERT_EQ(r.Pause->Questions.size(), 3u);

  const core::Question& first = r.Pause->Questions[0];
  EXPECT_EQ(first.ID, "q1");
  EXPECT_EQ(first.Prompt, "选哪个？");
  // From " ", "A", " A ", "B" the blank is dropped, and " A " trims to a repeat of "A".
  EXPECT_EQ(first.Options.items(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(first.AllowOther);  // given false, forced by the options
  EXPECT_TRUE(first.Multiple);

  // The same id twice is kept; without options allow_other stays as given.
  EXPECT_EQ(r.Pause->Questions[1].ID, "q1");
  // True here because it was given as true, not because options forced it.
  EXPECT_TRUE(r.Pause->Questions[1].AllowOther);
  EXPECT_TRUE(r.Pause->Questions[1].Options.IsNil());
  // The only option was blank, so none remain to force the flag, and the omitted allow_other stays
  // false.
  EXPECT_FALSE(r.Pause->Questions[2].AllowOther);
  EXPECT_TRUE(r.Pause->Questions[2].Options.empty());
  EXPECT_FALSE(r.Pause->Questions[2].Multiple);
}

// Empty arguments fail while being decoded, whereas a missing, empty or null list reaches the
// tool's own check. In the last case the first question is valid, yet the bad second one still
// fails the whole call without a pause.
TEST_F(QuestionToolsTest, AskQuestionRefusals) {
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"", "tool AskQuestion execute: tool arguments are required"},
      {"{}", "tool AskQuestion execute: questions are required"},
      {R"({"questions":[]})", "tool AskQuestion execute: questions are required"},
      {R"({"questions":null})", "tool AskQuestion execute: questions are required"},
      {R"({"questions":[{"id":"a","prompt":"   "}]})", "tool AskQuestion execute: question id and prompt are required"},
      {R"({"questions":[{"id":"a","prompt":"ok"},{"id":" ","prompt":"x"}]})",
       "tool AskQuestion execute: question id and prompt are required"},
  };
  for (const Case& c : cases) {
    core::ToolResult r = Call("AskQuestion", c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_EQ(r.Output, c.want) << c.args;
    EXPECT_FALSE(r.Pause) << c.args;
  }
}

TEST_F(QuestionToolsTest, RequestConfirmationPause) {
  // A blank title counts as omitted and gives way to the default, while the message loses only its
  // outer spaces.
  core::ToolResult r = Call("RequestConfirmation", R"({"title":"  ","message":"  将删除 3 个文件  "})");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "");
  ASSERT_TRUE(r.Pause);
  EXPECT_EQ(r.Pause->Kind, "confirm");
  EXPECT_EQ(r.Pause->Title, "需要确认");
  EXPECT_EQ(r.Pause->Message, "将删除 3 个文件");
  EXPECT_EQ(r.Pause->CallID, "call1");

  r = Call("RequestConfirmation", R"({"title":" 删除文件 ","message":"go"})");
  ASSERT_TRUE(r.Pause);
  EXPECT_EQ(r.Pause->Title, "删除文件");

  // A title does not make up for a message that is blank after trimming.
  r = Call("RequestConfirmation", R"({"title":"t","message":" \n "})");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "tool RequestConfirmation execute: message is required");
  EXPECT_FALSE(r.Pause);
}

TEST_F(QuestionToolsTest, SuggestNextQuestions) {
  // Exactly the longest phrase allowed: 48 code points but 144 bytes in UTF-8, so a limit counted
  // in bytes would refuse it.
  const std::string cjk48 = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "问";
    return s;
  }();
  // For an error, want leaves out the runner's prefix, which the loop below adds. In the first
  // case "x" is too short and the second "three" is a repeat, but both come after the third kept
  // phrase and do no harm.
  struct Case {
    std::vector<std::string> phrases;
    std::string want;
    bool error;
  } cases[] = {
      // The first three valid phrases; the rest is not looked at.
      {{"one more", "two  more", "three", "x", "three"}, "offered 3 next questions: one more | two more | three", false},
      // Blank entries do not count.
      {{"  ", "a\tb\n c", "继续吧", "再来"}, "offered 3 next questions: a b c | 继续吧 | 再来", false},
      {{cjk48, "bb", "cc"}, "offered 3 next questions: " + cjk48 + " | bb | cc", false},
      {{"aa", "bb"}, "questions must contain exactly 3 items", true},
      {{}, "questions must contain exactly 3 items", true},
      {{"aa", " 好 ", "cc"}, "next question is too short: \"好\"", true},
      {{cjk48 + "问", "bb", "cc"}, "next question exceeds 48 characters: \"" + cjk48 + "问\"", true},
      // Phrases that differ only in spacing are the same phrase.
      {{"tell me more", "tell  me\u3000more", "cc"}, "duplicate next question: \"tell me more\"", true},
  };
  for (const Case& c : cases) {
    // Building the arguments as JSON escapes the tabs and line breaks in the phrases, so the tool
    // gets them back as real white space.
    kit::JSON args = {{"questions", c.phrases}};
    core::ToolResult r = Call("SuggestNextQuestions", args.dump());
    EXPECT_EQ(r.IsError, c.error) << args.dump();
    EXPECT_EQ(r.Output, c.error ? "tool SuggestNextQuestions execute: " + c.want : c.want) << args.dump();
    EXPECT_FALSE(r.Pause);
  }
}

TEST_F(QuestionToolsTest, RefusedInScheduledRuns) {
  for (const char* name : {"AskQuestion", "RequestConfirmation", "SuggestNextQuestions"}) {
    // The arguments lack the questions that two of the tools require, yet all three give the same
    // refusal, which shows that the role is checked before the tool's own Run.
    core::ToolResult r = Call(name, R"({"message":"m"})", "scheduled");
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, std::string(name) + " is disabled for scheduled sessions");
  }
}

TEST(QuestionToolsSpec, Specs) {
  core::ToolSpec ask = AskQuestionTool().Spec();
  EXPECT_EQ(ask.Name, "AskQuestion");
  // The class declares no kPermission, so this is the default of Declaration.
  EXPECT_EQ(ask.Permission, "auto");
  EXPECT_FALSE(ask.Parallel);
  EXPECT_FALSE(ask.Description.empty());
  EXPECT_EQ(ask.Parameters.Get()["required"], kit::JSON::array({"questions"}));
  const kit::JSON& item = ask.Parameters.Get()["properties"]["questions"]["items"];
  EXPECT_EQ(item["required"], kit::JSON::array({"id", "prompt"}));
  EXPECT_EQ(item["properties"]["options"]["items"]["type"], "string");
  EXPECT_EQ(item["properties"]["allow_other"]["type"], "boolean");

  core::ToolSpec confirm = RequestConfirmationTool().Spec();
  EXPECT_EQ(confirm.Name, "RequestConfirmation");
  EXPECT_EQ(confirm.Parameters.Get()["required"], kit::JSON::array({"message"}));
  EXPECT_EQ(confirm.Parameters.Get()["properties"]["title"]["description"], "短标题，例如「删除文件」");

  core::ToolSpec next = SuggestNextQuestionsTool().Spec();
  EXPECT_EQ(next.Name, "SuggestNextQuestions");
  const kit::JSON& q = next.Parameters.Get()["properties"]["questions"];
  // The bounds are written as plain numbers instead of the header's constants, so changing a
  // constant makes this test fail.
  EXPECT_EQ(q["minItems"], 1);
  EXPECT_EQ(q["items"]["minLength"], 2);
  EXPECT_EQ(q["items"]["maxLength"], 48);
  EXPECT_FALSE(next.Parallel);
}

}  // namespace
}  // namespace harness::tool::builtin
