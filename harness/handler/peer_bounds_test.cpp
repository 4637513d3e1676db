// A model that answers more than any peer may, against a real composed
// server on 127.0.0.1: a line without end, one huge event, reasoning without
// end and a huge answer that is no event stream. Each turn fails with the
// error of the bound it passed, what the model said before stays stored, and
// the server goes on serving.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/core/event.h"
#include "harness/history/service.h"
#include "harness/handler/testutil_test.h"
#include "kit/json.h"
#include "kit/peerbounds.h"
#include "testing/apiserver/apiserver.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/watcher.h"

namespace harness::handler {
namespace {

namespace fm = ::testing::fakemodel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The shift is made on a uint64_t, so that products such as 300 * kMiB (314,572,800) are computed
// in 64 bits.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Built from the same constant that sets the limit, so a changed limit changes the expected text
// too. The body bound below is spelled out as 64 MiB and has to be edited by hand.
const std::string kEventBound = "model answer event exceeds " + kit::BoundText(kit::kModelEventBytes);
const std::string kBodyBound = "model answer body exceeds 64 MiB";
const std::string kAnswerBound =
    "model answer exceeds " + kit::BoundText(kit::kModelAnswerBytes) + " of text, reasoning and tool-call arguments";

struct HostileTurn {
  std::string name;
  std::string chat_mode;
  // A factory, not a reply: each answer is built only when its case is reached, so the table
  // itself holds none of the large ones.
  std::function<fm::Reply()> answer;
  std::string error;  // a part of the turn's error
  std::string kept;   // the assistant text stored before the bound; empty: no message
  bool reasoning_kept = false;
};

class PeerBounds : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once and gtest then skips the test body, but TearDown
  // still runs, which is why it tests fake_ before use. The watcher is built on the server's event
  // bus, so the server has to be started first.
  void SetUp() override {
    auto f = fm::Server::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
    server_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(server_);
    ws_ = server_->dir() + "/ws";
    fs::create_directories(ws_);
    watcher_ = std::make_unique<::testing::fixtures::EventWatcher>(*server_->services().bus, kWait);
  }

  // The watcher goes before the server, because it was built on a bus that belongs to the server's
  // services.
  void TearDown() override {
    if (fake_) fake_->Stop();
    watcher_.reset();
    server_.reset();
  }

  // ASSERT_* needs a function that returns void, so a bad status is only recorded here; a body
  // without an id gives "", which the caller can test for.
  std::string Create(const std::string& model_id) {
    auto [status, body] = server_->Call("POST", "/api/instances",
                                        kit::JSON{{"workspace", ws_}, {"model_id", model_id}});
    EXPECT_EQ(status, 200) << body.dump();
    return body.value("id", "");
  }

  std::unique_ptr<fm::Server> fake_;
  std::unique_ptr<testing::apiserver::Server> server_;
  std::unique_ptr<::testing::fixtures::EventWatcher> watcher_;
  std::string ws_;
};

TEST_F(PeerBounds, AHostileAnswerFailsTheTurnWithItsBoundAndKeepsWhatCameBefore) {
  // A line or event that is too big has to hit the event bound however it is split into lines.
  // Endless reasoning has to hit the bound on the whole answer instead, in both chat modes, and a
  // body that is no event stream hits a bound of its own. Only the reasoning cases say something
  // first, so only they expect a stored message.
  const std::vector<HostileTurn> cases = {
      {"a data line of 1 GiB without a line end", "completions", [] { return fm::hostile::UnendedLine(kGiB); },
       kEventBound, ""},
      {"one event of 300 MB on one line", "completions", [] { return fm::hostile::HugeEvent(300 * kMiB); },
       kEventBound, ""},
      {"one event of 300 MB in data lines", "completions", [] { return fm::hostile::HugeEventOfLines(300 * kMiB); },
       kEventBound, ""},
      {"reasoning without end", "completions", [] { return fm::hostile::EndlessReasoning("想一想"); }, kAnswerBound,
       "想一想", true},
      {"reasoning without end, responses", "responses",
       [] { return fm::hostile::EndlessReasoningResponses("先说两句"); }, kAnswerBound, "先说两句", true},
      {"1 GiB of JSON without a length", "completions", [] { return fm::hostile::HugeJSON(kGiB); }, kBodyBound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a model and an instance of its own, so the events and records looked up by id
    // below can't come from an earlier case.
    std::string model_id = server_->AddModel(fake_->base_url(), 10, c.chat_mode);
    std::string id = Create(model_id);
    ASSERT_FALSE(id.empty());
    // The reply is queued before the message is posted, because the turn may ask the model as soon
    // as the post is accepted. The 202 says only that the turn was taken on; its failure arrives
    // later as an event.
    fake_->Enqueue(c.answer());
    auto [status, body] = server_->Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "hi"}});
    ASSERT_EQ(status, 202) << body.dump();

    ASSERT_TRUE(watcher_->Wait(id, core::kEventError)) << "the turn never failed";
    auto errors = watcher_->Of(id, core::kEventError);
    // One turn must report one error; a second would mean the failure was announced twice. It is
    // an ASSERT because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].Error, HasSubstr(c.error));
    EXPECT_EQ(errors[0].Status, core::kStatusFailed);
    auto snap = server_->Call("GET", "/api/instances/" + id).second;
    // The snapshot can hold megabytes of reasoning, so a failure prints only its first 2000 bytes.
    EXPECT_EQ(snap["instance"].value("status", ""), core::kStatusFailed) << snap.dump().substr(0, 2000);

    // What the model said before the bound is the turn's answer; nothing
    // past it is stored.
    auto stored = server_->services().history->Get(kit::Context::Background(), id);
    // The stored status may lag behind the error event, so the history is read again every 100 ms
    // until it says failed or kWait has passed. A failed read also ends the loop and is reported
    // by the ASSERT below it.
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         stored && stored->session.status != core::kStatusFailed && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(100ms);
      stored = server_->services().history->Get(kit::Context::Background(), id);
    }
    ASSERT_TRUE(stored) << stored.error().message();
    // These point into stored->records, so stored must not be assigned again from here on.
    std::vector<const persist::HistoryRecord*> answers;
    for (const auto& r : stored->records) {
      if (r.kind == "message" && r.role == "assistant") answers.push_back(&r);
      EXPECT_LE(r.content.size() + r.reasoning_content.size(), kit::kModelAnswerBytes) << r.kind;
    }
    if (c.kept.empty()) {
      EXPECT_TRUE(answers.empty());
    } else {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0]->content, c.kept);
      if (c.reasoning_kept) {
        // The exact cut depends on how the stream was split, so the test asks only for more than
        // half the bound. Together with the upper limit checked in the loop, this shows that the
        // long reasoning was kept rather than dropped. The next check then finds no byte in it
        // other than 'r'.
        EXPECT_GT(answers[0]->reasoning_content.size(), kit::kModelAnswerBytes / 2);
        EXPECT_EQ(answers[0]->reasoning_content.find_first_not_of('r'), std::string::npos);
      }
    }
    EXPECT_EQ(stored->session.status, core::kStatusFailed);
  }
  // The server still answers, and the next turn of a sound model completes.
  std::string model_id = server_->AddModel(fake_->base_url(), 10);
  std::string id = Create(model_id);
  fake_->Enqueue(fm::chat::Answer("ok", {"fine"}));
  ASSERT_EQ(server_->Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "hi"}}).first, 202);
  EXPECT_TRUE(watcher_->Wait(id, core::kEventInstanceCompleted));
}

TEST_F(PeerBounds, TheModelTestStopsAtTheBoundOfItsAnswer) {
  const std::vector<std::pair<fm::Reply, std::string>> cases = {
      {fm::hostile::HugeJSON(kGiB), kBodyBound},
      {fm::hostile::UnendedLine(kGiB), kEventBound},
  };
  for (const auto& [answer, error] : cases) {
    SCOPED_TRACE(error);
    fake_->Enqueue(answer);
    kit::JSON body = {{"openai_api_key", "sk-test-0123456789"}, {"openai_model", "gpt-test"},
                      {"openai_base_url", fake_->base_url()},   {"chat_mode", "completions"},
                      {"extra_body", kit::JSON::object()}};
    auto [status, out] = server_->Call("POST", "/api/models/test", body);
    // The route itself succeeds even when the tested model fails: the outcome is in "ok" and
    // "error", not in the HTTP status. No instance is involved, so there is no event to wait for.
    ASSERT_EQ(status, 200) << out.dump();
    EXPECT_EQ(out["ok"], false);
    EXPECT_THAT(out.value("error", ""), HasSubstr(error));
  }
}

}  // namespace
}  // namespace harness::handler
