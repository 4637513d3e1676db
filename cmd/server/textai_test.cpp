// The text AI of the workspace features against a fake model endpoint: the
// checks before any request, the app instance it records, the request record
// without the key, the streamed fragments, and the failure paths.
#include "cmd/server/adapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/note/mindmap.h"
#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/models.h"
#include "harness/settings/service.h"
#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {
namespace {

namespace fm = ::testing::fakemodel;

// Each test gets its own fake endpoint, database and services. The settings and history services
// share one engine, so what AddModel stores is what Stream looks up and what OnlyInstance reads
// back.
class TextAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fm::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    model_server_ = std::move(*s);
    auto e = harness::persist::Open("", dir_.Path("agent.db"), {.secret_key_path = dir_.Path("config/secret.key")});
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    settings_ = *harness::settings::New(engine_->Settings(), engine_->Models());
    history_ = *harness::history::Service::New(engine_->History(), engine_->SessionCategories());
    ai_ = *newMainTextAI(settings_, history_);
  }
  void TearDown() override {
    model_server_->Stop();
    (void)engine_->Close();
  }

  // Stores a model that points at the fake endpoint and returns its id, or an empty string after a
  // recorded failure. Once it has run, Stream finds a default model without further setup. The
  // mode picks the wire format, so the answer a test enqueues must match it: fm::chat for
  // "completions", fm::responses for "responses".
  std::string AddModel(const std::string& mode = "completions") {
    harness::persist::LLMModel m;
    m.name = "Local";
    // A recognisable value, so that a test can search the stored request for it.
    m.openai_api_key = "sk-secret-key-123";
    m.openai_model = "qwen-local";
    m.openai_base_url = model_server_->base_url();
    m.chat_mode = mode;
    m.extra_body = "{}";
    m.max_steps = 40;
    m.context_window = 32000;
    auto r = settings_->CreateModel(ctx_, m);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->id : "";
  }
  // The one stored app instance and its records.
  harness::history::SessionRecords OnlyInstance() {
    // The limit is above one on purpose: a second instance would show up in the size check below
    // instead of being cut off.
    auto list = history_->List(ctx_, harness::persist::HistoryListQuery{.role = "app", .limit = 10});
    EXPECT_TRUE(list);
    EXPECT_EQ(list->items.size(), 1u);
    // The expectations above do not stop the helper, so an empty list has to return before its
    // first item is read.
    if (!list || list->items.empty()) return {};
    return *history_->Get(ctx_, list->items[0].instance_id);
  }
  // The pointer leads into r.records, so the caller must keep the SessionRecords in a variable for
  // as long as it uses the step. Null means that no step was recorded.
  static const harness::persist::HistoryRecord* Step(const harness::history::SessionRecords& r) {
    for (const auto& rec : r.records) {
      if (rec.kind == "step") return &rec;
    }
    return nullptr;
  }

  // Declared before the engine and the services, so it is destroyed after them and the folder
  // outlives whatever still uses the files in it.
  testing::fixtures::TempDir dir_{"textai"};
  std::unique_ptr<fm::Server> model_server_;
  std::shared_ptr<harness::persist::Engine> engine_;
  std::shared_ptr<harness::settings::Service> settings_;
  std::shared_ptr<harness::history::Service> history_;
  std::shared_ptr<mainTextAI> ai_;
  kit::Context ctx_ = kit::Context::Background();
};

// With both services missing the settings error wins; the history error shows only once a real
// settings service is given.
TEST(TextAINew, NeedsBothServices) {
  EXPECT_EQ(newMainTextAI(nullptr, nullptr).error().message(), "settings service is required");
  testing::fixtures::TempDir dir("textai-new");
  auto e = harness::persist::Open("", dir.Path("agent.db"));
  ASSERT_TRUE(e);
  auto settings = *harness::settings::New((*e)->Settings(), (*e)->Models());
  EXPECT_EQ(newMainTextAI(settings, nullptr).error().message(), "history service is required");
  (void)(*e)->Close();
}

TEST(TextAIRequest, SixKeysInAlphabeticalOrder) {
  auto j = marshalAppRequest(" t ", "title", " ins ", " <u> ", "id1", "m", "responses");
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"chat_mode":"responses","instructions":" ins ","model":"m","model_id":"id1","task":" t ",)"
                R"("user_text":" \u003cu\u003e "})");
}

// Each case blanks out one required text with a different kind of white space. The last call has
// all its texts but no stored model, so it fails at the settings lookup.
TEST_F(TextAITest, RefusesBeforeAnyCall) {
  struct Case {
    app::note::Call call;
    std::string err;
  } cases[] = {
      {{" ", "t", "i", "u"}, "app AI task is required"},
      {{"t", "t", " \n", "u"}, "instructions are required"},
      {{"t", "t", "i", "\t"}, "user text is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_->Stream(ctx_, c.call, nullptr).error().message(), c.err);
  testing::fixtures::LogCapture log;
  auto none = ai_->Stream(ctx_, {"t", "", "i", "u"}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(log.HasPart("text ai default model: "));
  // Neither the endpoint nor the history may have seen anything, since every refusal here happens
  // before BeginApp.
  EXPECT_EQ(model_server_->RequestCount(), 0u);
  EXPECT_TRUE(history_->List(ctx_, {.role = "app", .limit = 10})->items.empty());
}

// The task is padded and the title is blank, so this run also covers the trimming of the label and
// the fallback title.
TEST_F(TextAITest, StreamsAndRecordsAnAppInstance) {
  std::string id = AddModel();
  model_server_->Enqueue(fm::chat::Answer("c1", {"<h2>", "A</h2>", " "}, {}, {.input = 7, .output = 3, .total = 10}));
  std::vector<std::string> fragments;
  auto r = ai_->Stream(ctx_, {" organize-mindmap ", "  ", "sys", "page"}, [&](std::string_view f) -> kit::Status {
    fragments.emplace_back(f);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "<h2>A</h2>");
  // The callback gets the fragments untouched, with the final blank that the returned text has
  // lost.
  EXPECT_EQ(fragments, (std::vector<std::string>{"<h2>", "A</h2>", " "}));

  auto reqs = model_server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].Json();
  EXPECT_EQ(body["model"], "qwen-local");
  // An app call offers the model no tools.
  EXPECT_TRUE(body["tools"].is_null());

  auto inst = OnlyInstance();
  EXPECT_EQ(inst.session.title, "应用会话");
  EXPECT_EQ(inst.session.label, "organize-mindmap");
  EXPECT_EQ(inst.session.workspace, "app:ai");
  EXPECT_EQ(inst.session.agent_role, "app");
  EXPECT_EQ(inst.session.status, "completed");
  const auto* step = Step(inst);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->stop_reason, "end_turn");
  EXPECT_EQ(step->input_tokens, 7);
  // The records come without their requests; the step's is read on its own.
  EXPECT_EQ(step->request_json, "");
  auto request = history_->GetRequest(ctx_, inst.session.instance_id, step->id);
  ASSERT_TRUE(request) << request.error().message();
  // The id is the one the settings service gave the model, so the expected text is put together
  // around it.
  EXPECT_EQ(*request, R"({"chat_mode":"completions","instructions":"sys","model":"qwen-local","model_id":")" + id +
                          R"(","task":"organize-mindmap","user_text":"page"})");
  EXPECT_EQ(request->find("sk-secret"), std::string::npos);
}

// Two blanks trim to nothing, so a stream that ended normally still counts as failed. This is also
// the run that uses the "responses" mode and a title of its own.
TEST_F(TextAITest, AnEmptyAnswerFailsTheInstance) {
  AddModel("responses");
  model_server_->Enqueue(fm::responses::Answer("r1", {"  "}));
  auto r = ai_->Stream(ctx_, {"t", "标题", "sys", "u"}, nullptr);
  ASSERT_FALSE(r);
  auto inst = OnlyInstance();
  EXPECT_EQ(inst.session.title, "标题");
  EXPECT_EQ(inst.session.status, "failed");
  const auto* step = Step(inst);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->stop_reason, "error");
  bool failed_status = false;
  // Some status record must carry the very message the caller received, so that the history and
  // the caller agree on the cause.
  for (const auto& rec : inst.records) failed_status = failed_status || (rec.kind == "status" && rec.error == r.error().message());
  EXPECT_TRUE(failed_status);
}

// Three fragments are queued but the callback refuses the first, so it must be called exactly
// once. Its error comes back behind a prefix that names the stream write.
TEST_F(TextAITest, ACallbackErrorEndsTheStream) {
  AddModel();
  model_server_->Enqueue(fm::chat::Answer("c1", {"a", "b", "c"}));
  int calls = 0;
  auto r = ai_->Stream(ctx_, {"t", "", "sys", "u"}, [&](std::string_view) -> kit::Status {
    ++calls;
    return kit::Fail("client went away");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().message(), "textchat completions stream write: client went away");
  EXPECT_EQ(OnlyInstance().session.status, "failed");
}

// The context is cancelled from inside the callback, so it has already ended when Stream closes
// the record. The instance can reach "failed" because EndApp is given a background context instead
// of this one.
TEST_F(TextAITest, ACallWhoseContextEndsIsStillClosedInTheHistory) {
  AddModel();
  model_server_->Enqueue(fm::chat::Answer("c1", {"a", "b", "c"}));
  auto [ctx, cancel] = kit::WithCancel(ctx_);
  auto r = ai_->Stream(ctx, {"t", "", "sys", "u"}, [&](std::string_view) -> kit::Status {
    cancel();
    return kit::Fail("client went away");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "textchat completions stream write: client went away");
  // Read through the fixture's own context, which the cancel above does not touch: only the
  // derived one has ended.
  auto inst = OnlyInstance();
  EXPECT_EQ(inst.session.status, "failed");
  const auto* step = Step(inst);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->stop_reason, "error");
}

// Runs the mind map feature over the real text AI, from the page's title and HTML to the model
// request and the history.
TEST_F(TextAITest, OrganizesAMindmapThroughTheModel) {
  AddModel();
  // The answer is wrapped in a code fence and split in the middle of the heading. The fence may
  // appear neither in the previews nor in the result.
  model_server_->Enqueue(fm::chat::Answer("c1", {"```html\n<h2>主题", "</h2><p>内容</p>\n```"}));
  std::vector<std::string> previews;
  auto html = app::note::OrganizeMindmapStream(ctx_, ai_.get(), "周报", "<p>本周</p>", [&](std::string_view p) {
    previews.emplace_back(p);
    return kit::Status{};
  });
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_EQ(*html, "<h2>主题</h2><p>内容</p>");
  // Each preview holds all the text so far, not just the newest fragment.
  EXPECT_EQ(previews, (std::vector<std::string>{"<h2>主题", "<h2>主题</h2><p>内容</p>"}));
  auto inst = OnlyInstance();
  EXPECT_EQ(inst.session.title, "整理脑图：周报");
  EXPECT_EQ(inst.session.label, "organize-mindmap");
  auto body = model_server_->Requests()[0].Json();
  EXPECT_EQ(body["messages"][0]["content"], std::string(app::note::kMindmapInstructions));
}

}  // namespace
}  // namespace cmd::server
