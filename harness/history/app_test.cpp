// App calls: one model call of an application feature kept as an "app"
// instance with its answer, step record and status record.
#include "harness/history/testutil_test.h"

namespace harness::history {
namespace {

using testing::HistoryTest;

// Fixture that opens app calls with fixed arguments and checks what they leave by querying the
// database through raw_, beside the service's own reads.
class AppTest : public HistoryTest {
 protected:
  // Most arguments are padded so that the tests see the trimming: " gpt-x " must be stored as
  // "gpt-x". A failed begin is recorded as a test failure and gives an empty id.
  std::string Begin() {
    auto id = svc_->BeginApp(ctx_, " 写作助手 ", " rewrite ", " m1 ", " gpt-x ", "app:ai", "  make it short  ");
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // A successful end with no output and no stop reason; the tests set Output, or Failed and
  // ErrText, on their own copy.
  static AppCallEnd End() {
    AppCallEnd end;
    end.RequestJSON = R"({"task":"rewrite","model_id":"m1","model":"gpt-x"})";
    end.Usage = core::Usage{.InputTokens = 30, .OutputTokens = 12, .TotalTokens = 42, .CachedTokens = 4};
    end.DurationMs = 1500;
    return end;
  }
  // cols becomes part of the SQL text, so it can be a whole expression that joins columns with
  // '|'; the id is bound as a parameter.
  std::string Row(const std::string& id, std::string_view cols) {
    return raw_.Text(fmt::format("SELECT {} FROM call_sessions WHERE instance_id = ?", cols), {id});
  }
};

TEST_F(AppTest, BeginStoresARunningAppInstance) {
  std::string id = Begin();
  ASSERT_EQ(id.size(), 32u);
  // Joined columns let one comparison cover the row. The step is still 0 here, as only EndApp sets
  // it to 1.
  EXPECT_EQ(Row(id, "title || '|' || label || '|' || model_id || '|' || model || '|' || workspace || '|' || "
                    "status || '|' || agent_role || '|' || step || '|' || todos_json"),
            "写作助手|rewrite|m1|gpt-x|app:ai|running|app|0|[]");
  auto got = svc_->Get(ctx_, id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->records.size(), 1u);
  EXPECT_EQ(got->records[0].role, "user");
  EXPECT_EQ(got->records[0].content, "make it short");
  // Both times come from the single clock reading in BeginApp.
  EXPECT_EQ(got->records[0].created_at, got->session.created_at);
}

// Each case blanks one required argument and expects the message for it; spaces, tabs and newlines
// count as blank.
TEST_F(AppTest, BeginRefusesMissingParts) {
  struct Case {
    std::string title, task, model, workspace, text, want;
  } cases[] = {
      {" ", "t", "m", "w", "u", "app session title is required"},
      {"a", " ", "m", "w", "u", "app session task is required"},
      {"a", "t", "", "w", "u", "app session model is required"},
      {"a", "t", "m", "\t", "u", "app session workspace is required"},
      {"a", "t", "m", "w", " \n", "app session user text is required"},
  };
  for (const auto& c : cases) {
    auto r = svc_->BeginApp(ctx_, c.title, c.task, "", c.model, c.workspace, c.text);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_sessions"), 0);
}

TEST_F(AppTest, SuccessfulCallEndsCompletedWithStepAndStatus) {
  std::string id = Begin();
  AppCallEnd end = End();
  end.Output = "  Short.  ";
  ASSERT_TRUE(svc_->EndApp(ctx_, id, end));

  EXPECT_EQ(Row(id, "status || '|' || step"), "completed|1");
  EXPECT_EQ(raw_.Text("SELECT content FROM call_records WHERE instance_id = ? AND role = 'assistant'", {id}), "Short.");
  // The step record's id is made of the instance id and the step number, and the blank stop reason
  // has become "end_turn".
  EXPECT_EQ(raw_.Text("SELECT id || '|' || model || '|' || stop_reason || '|' || duration_ms || '|' || input_tokens || "
                    "'|' || output_tokens || '|' || cached_tokens || '|' || request_json FROM call_records "
                    "WHERE kind = 'step'"),
            fmt::format("step:{}:1|gpt-x|end_turn|1500|30|12|4|{}", id, end.RequestJSON));
  EXPECT_EQ(raw_.Text("SELECT status || '|' || error FROM call_records WHERE kind = 'status'"), "completed|");

  auto usage = svc_->TokenUsage(ctx_);
  ASSERT_TRUE(usage) << usage.error().message();
  ASSERT_EQ(usage->models.size(), 1u);
  EXPECT_EQ(usage->models[0].model, "gpt-x");
  // The 30 input and 12 output tokens make 42; the 4 cached ones are not added on top.
  EXPECT_EQ(usage->total_tokens, 42);
  EXPECT_EQ(usage->today_tokens, 42);  // stamped now, after local midnight
  auto mine = svc_->SessionTokenUsage(ctx_, id);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->total_tokens, 42);
  EXPECT_EQ(mine->last_step, 1);
  EXPECT_EQ(mine->last_input_tokens, 30);
}

// Today is the day of the clock the service is handed: a step stamped
// now is today's until that clock has passed the next local midnight.
TEST_F(AppTest, TodaysTokensFollowTheClockOfTheService) {
  std::string id = Begin();
  ASSERT_TRUE(svc_->EndApp(ctx_, id, End()));
  // A second service counts the same stored step by a clock the test can move, while the step
  // keeps the time that svc_ stamped.
  auto clock = std::make_shared<kit::ManualClock>();
  auto later = Service::New(probe_, engine_->SessionCategories(), clock);
  ASSERT_TRUE(later) << later.error().message();
  auto today = (*later)->TokenUsage(ctx_);
  ASSERT_TRUE(today) << today.error().message();
  EXPECT_EQ(today->today_tokens, 42);
  // From any time of an ordinary day, 25 hours lead past the next local midnight. The 42 tokens
  // then stay in the total but leave today's count.
  clock->Advance(std::chrono::hours(25));
  auto tomorrow = (*later)->TokenUsage(ctx_);
  ASSERT_TRUE(tomorrow) << tomorrow.error().message();
  EXPECT_EQ(tomorrow->total_tokens, 42);
  EXPECT_EQ(tomorrow->today_tokens, 0);
}

TEST_F(AppTest, FailedCallEndsFailedWithTheErrorText) {
  std::string id = Begin();
  AppCallEnd end = End();
  end.Failed = true;
  end.ErrText = "  upstream 502  ";
  ASSERT_TRUE(svc_->EndApp(ctx_, id, end));
  EXPECT_EQ(Row(id, "status"), "failed");
  // End() sets no output, so no assistant message was added.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records WHERE role = 'assistant'"), 0);
  EXPECT_EQ(raw_.Text("SELECT stop_reason FROM call_records WHERE kind = 'step'"), "error");
  // The trimmed error text shows in both the error and the content column.
  EXPECT_EQ(raw_.Text("SELECT status || '|' || error || '|' || content FROM call_records WHERE kind = 'status'"),
            "failed|upstream 502|upstream 502");
}

TEST_F(AppTest, EndRefusalsAndUnknownInstancesWriteNothing) {
  std::string id = Begin();
  AppCallEnd no_json = End();
  no_json.RequestJSON = "  ";
  AppCallEnd blank_error = End();
  blank_error.Failed = true;
  blank_error.ErrText = "   ";
  struct Case {
    std::string id;
    AppCallEnd end;
    std::string want;
  } cases[] = {
      {"", End(), "instance id is required"},
      {id, no_json, "app call request json is required"},
      {id, blank_error, "failed app call requires error text"},
  };
  for (const auto& c : cases) {
    auto st = svc_->EndApp(ctx_, c.id, c.end);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // An unknown id passes the argument checks and fails at the read of the session, before any
  // write.
  auto st = svc_->EndApp(ctx_, "nope", End());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), persist::ErrHistorySessionNotFound);
  EXPECT_EQ(Row(id, "status"), "running");
  // The one record is the user message stored by BeginApp.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM call_records"), 1);
}

}  // namespace
}  // namespace harness::history
