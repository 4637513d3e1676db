// Test support for the turn loop: a temp folder with a workspace and a data
// folder, the fake model endpoint behind the real providers and router, a
// real tool registry and runner over small tools, scripted prompt sources
// and model resolver, and an emitter that records every event and forwards
// it to a real event bus.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/core/core.h"
#include "harness/eventbus/bus.h"
#include "harness/loop/loop.h"
#include "harness/preview/preview.h"
#include "harness/provider/mode/router.h"
#include "harness/provider/openaichat/provider.h"
#include "harness/provider/openairesp/provider.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace harness::loop::looptest {

namespace fm = ::testing::fakemodel;

// Every event, in emission order, then on to the bus.
class RecordingEmitter : public core::Emitter {
 public:
  // A null next is allowed: events are then recorded and go no further.
  explicit RecordingEmitter(std::shared_ptr<core::Emitter> next) : next_(std::move(next)) {}
  // The event is stored and the hook copied under the lock, then both the hook and the next
  // emitter are called without it. A hook may therefore call Events() or OnEmit() without
  // deadlocking, and it already finds its own event in the record. With several emitting threads
  // the record follows the order in which they took the lock, while the forwarded events may
  // interleave differently.
  void Emit(core::Event ev) override {
    std::function<void(const core::Event&)> hook;
    {
      std::lock_guard lk(mu_);
      events_.push_back(ev);
      hook = hook_;
    }
    if (hook) hook(ev);
    if (next_) next_->Emit(std::move(ev));
  }
  // Called with each event before it goes on, outside the recorder's lock.
  void OnEmit(std::function<void(const core::Event&)> hook) {
    // An Emit already past its locked part still calls the hook it copied, so the old hook can run
    // once more after this returns. An empty function switches the hook off.
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  std::vector<core::Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Filters a snapshot taken by Events(), so the lock is not held while events are compared and
  // copied, and events emitted meanwhile are not included.
  std::vector<core::Event> OfType(const std::string& type) const {
    std::vector<core::Event> out;
    for (auto& ev : Events()) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }
  // The event types with consecutive deltas folded into one entry.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (auto& ev : Events()) {
      if (!out.empty() && out.back() == ev.Type && ev.Type == core::kEventMessageDelta) continue;
      out.push_back(ev.Type);
    }
    return out;
  }
  // Drops the recorded events but keeps the hook, so a test can look at a second run alone.
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  std::shared_ptr<core::Emitter> next_;
  mutable std::mutex mu_;  // guards events_ and hook_
  std::vector<core::Event> events_;
  std::function<void(const core::Event&)> hook_;
};

// Records each request, then hands the call to the real router.
class CapturingCompleter : public core::Completer {
 public:
  explicit CapturingCompleter(std::shared_ptr<core::Completer> inner) : inner_(std::move(inner)) {}
  // The request is stored before the inner call, so a request that fails is recorded too. The lock
  // is released first, because a streamed answer can take long and Requests() must stay callable
  // meanwhile.
  kit::Result<core::CompleteResult> Complete(const kit::Context& ctx, const core::CompleteRequest& req,
                                             core::Emitter* emit) override {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    return inner_->Complete(ctx, req, emit);
  }
  std::vector<core::CompleteRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<core::Completer> inner_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<core::CompleteRequest> requests_;
};

// Answers every id with the same configuration, or with err when that is set. Tests change the
// public fields between or during runs, and must hold mu while a run may be resolving.
class FakeResolver : public ModelResolver {
 public:
  kit::Result<core::ModelConfig> Resolve(const kit::Context&, std::string_view id) override {
    std::lock_guard lk(mu);
    if (err) return kit::Fail(*err);
    // Works on a copy, so the requested id is not left behind in the shared model, and a later
    // change to the model reaches only the resolves that follow.
    core::ModelConfig m = model;
    m.ID = std::string(id);
    return m;
  }
  std::mutex mu;  // guards model and err
  core::ModelConfig model;
  std::optional<kit::Error> err;
};

// Serves as skills, experiences, rules, agents and system info alike, each with a fixed text and
// switches to make it fail.
class FakePrompt : public SkillPrompt {
 public:
  explicit FakePrompt(std::string text = "") : text_(std::move(text)) {}
  kit::Result<std::string> Prompt(const kit::Context& ctx) override {
    // Counted before the failure switches, so calls that throw or return an error are included.
    // When both switches are set, throws wins over err.
    ++calls;
    if (throws) throw std::runtime_error("section source broke");
    if (err) return kit::Fail(*err);
    // Reached only by a successful call. A context without an environment leaves the value of the
    // earlier call in place.
    if (auto env = core::EnvFrom(ctx)) last_env_instance = env->InstanceID;
    return text_;
  }
  kit::Status SyncWorkspace(const kit::Context&, std::string_view ws) override {
    // The workspace is noted before the error is returned, so a test can see that a failing sync
    // was attempted.
    synced = std::string(ws);
    if (sync_err) return kit::Fail(*sync_err);
    return {};
  }
  // The counter is atomic because calls may come from the run's threads. The fields after it have
  // no lock: set them before a run and read them when it has ended.
  std::atomic<int> calls{0};
  bool throws = false;
  std::optional<kit::Error> err;
  std::optional<kit::Error> sync_err;
  std::string synced;
  std::string last_env_instance;

 private:
  std::string text_;
};

// A tool of the registry that runs a function.
class FuncTool : public core::Tool {
 public:
  using Fn = std::function<kit::Result<core::ToolResult>(const kit::Context&, std::string_view)>;
  FuncTool(std::string name, bool parallel, std::string permission, Fn fn)
      : name_(std::move(name)), parallel_(parallel), permission_(std::move(permission)), fn_(std::move(fn)) {}
  core::ToolSpec Spec() const override {
    core::ToolSpec s;
    s.Name = name_;
    s.Description = "test tool " + name_;
    s.Parameters = kit::JSON{{"type", "object"}};
    s.Permission = permission_;
    s.Parallel = parallel_;
    return s;
  }
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    // The arguments reach the function as raw JSON text; nothing here parses them or checks them
    // against the schema in Spec.
    return fn_(ctx, args);
  }

 private:
  std::string name_;
  bool parallel_;
  std::string permission_;
  Fn fn_;
};

// Builds a result the tool did deliver. With is_error it is still a successful kit::Result whose
// IsError is set, which differs from a function that returns kit::Fail.
inline core::ToolResult Text(std::string out, bool is_error = false) {
  core::ToolResult r;
  r.Output = std::move(out);
  r.IsError = is_error;
  return r;
}

class LoopTest : public ::testing::Test {
 protected:
  // Builds the parts in order of dependence: the server first, since the resolver needs its
  // address, then router, emitter and registry, and last the loop that joins them. A failed ASSERT
  // leaves SetUp early, and gtest then skips the test body.
  void SetUp() override {
    ws_ = root_ + "/ws";
    data_ = root_ + "/data";
    std::filesystem::create_directories(ws_);
    std::filesystem::create_directories(data_);

    auto srv = fm::Server::Start();
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    server_ = std::move(*srv);
    auto router = provider::mode::Router::New(std::make_shared<provider::openairesp::Provider>(),
                                              std::make_shared<provider::openaichat::Provider>());
    ASSERT_TRUE(router.has_value());
    // Sits between the loop and the router, so tests see the requests as the loop made them,
    // before a provider turns them into a wire format.
    completer_ = std::make_shared<CapturingCompleter>(*router);

    bus_ = eventbus::Bus::New();
    events_ = std::make_shared<RecordingEmitter>(bus_);
    registry_ = tool::NewRegistry();
    resolver_ = std::make_shared<FakeResolver>();
    resolver_->model.Name = "Fake";
    resolver_->model.Model = "fake-model";
    resolver_->model.APIKey = "sk-test";
    resolver_->model.BaseURL = server_->base_url();
    resolver_->model.ChatMode = core::kChatModeCompletions;
    resolver_->model.SystemPrompt = "You are a test agent.";
    resolver_->model.MaxSteps = 40;
    resolver_->model.ExtraBody = kit::JSON::object();

    skills_ = std::make_shared<FakePrompt>("- skill-one");
    experiences_ = std::make_shared<FakePrompt>("prefers short answers");
    rules_ = std::make_shared<FakePrompt>("rule one");
    agents_ = std::make_shared<FakePrompt>("- helper");
    sysinfo_ = std::make_shared<FakePrompt>("{\"os\":\"linux\"}");

    // The runner is built over the shared registry, so tools registered after SetUp, as AddTool
    // does, can still be run.
    auto loop = New(completer_, std::make_shared<tool::Runner>(tool::NewRunner(registry_)), events_, skills_,
                    experiences_, rules_, agents_, sysinfo_, resolver_);
    ASSERT_TRUE(loop.has_value()) << loop.error().message();
    loop_ = *loop;

    // Capture begins after the setup, so Logged() reports on lines from the test itself.
    logs_.Start();
  }

  void TearDown() override {
    logs_.Stop();
    server_.reset();
  }

  // Affects both the next Resolve and the format Answer chooses, so call it before building
  // replies: an Answer made earlier keeps the old mode's format.
  void SetMode(const std::string& mode) {
    std::lock_guard lk(resolver_->mu);
    resolver_->model.ChatMode = mode;
  }
  void SetMaxSteps(int64_t n) {
    std::lock_guard lk(resolver_->mu);
    resolver_->model.MaxSteps = n;
  }

  void AddTool(std::string name, bool parallel, std::string permission, FuncTool::Fn fn) {
    // ASSERT_TRUE returns from this helper only. A refused registration marks the test as failed,
    // but the test body carries on.
    ASSERT_TRUE(registry_->Register(
        std::make_shared<FuncTool>(std::move(name), parallel, std::move(permission), std::move(fn))));
  }

  // An instance with one user message, as the instance manager hands it over.
  std::shared_ptr<core::Session> NewSession(const std::string& role = core::kRoleMain,
                                            const std::string& text = "hi") {
    // No lock is taken, because no one else holds the session yet. The message text should match
    // the UserText of the run; the defaults here and in RunText are both "hi".
    auto s = std::make_shared<core::Session>();
    s->ID = core::NewID();
    s->Restore(core::kStatusCreated);
    s->Workspace = ws_;
    s->ModelID = "model-1";
    s->Model = "fake-model";
    s->Role = role;
    s->CreatedAt = kit::Now();
    s->UpdatedAt = s->CreatedAt;
    core::Message m;
    m.ID = core::NewID();
    m.Role = core::kMessageUser;
    m.Content = text;
    m.Time = kit::Now();
    s->Messages.push_back(m);
    return s;
  }

  // A streamed answer in the current chat mode.
  fm::Reply Answer(const std::vector<std::string>& text, const std::vector<fm::Call>& calls = {},
                   const std::string& id = "resp_1") {
    // The mode is copied under the resolver's lock, so the reply has the wire format of the
    // provider the router will pick. Each answer reports the same usage, with 100 + 20 = 120.
    std::string mode;
    {
      std::lock_guard lk(resolver_->mu);
      mode = resolver_->model.ChatMode;
    }
    fm::Tokens usage{100, 20, 120, 0};
    if (mode == core::kChatModeResponses) return fm::responses::Answer(id, text, calls, usage);
    return fm::chat::Answer(id, text, calls, usage);
  }

  kit::Status RunStart(const std::shared_ptr<core::Session>& s, Start start, kit::Context ctx = {}) {
    // A default-constructed context tests false and is replaced by the background one, so a test
    // passes its own only when it wants to cancel or carry values.
    if (!ctx) ctx = kit::Context::Background();
    return loop_->Run(ctx, s, start);
  }
  kit::Status RunText(const std::shared_ptr<core::Session>& s, const std::string& text = "hi") {
    Start st;
    st.UserText = text;
    return RunStart(s, std::move(st));
  }

  bool Logged(std::string_view part) const { return logs_.HasPart(part); }

  ::testing::fixtures::TempDir tmp_{"loop"};
  // Members are initialized in declaration order, so tmp_ must stay above root_. It is also
  // destroyed after the members below it, which keeps the folder in place while they shut down.
  std::string root_ = tmp_.path();
  std::string ws_, data_;
  std::unique_ptr<fm::Server> server_;
  std::shared_ptr<CapturingCompleter> completer_;
  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<RecordingEmitter> events_;
  std::shared_ptr<tool::Registry> registry_;
  std::shared_ptr<FakeResolver> resolver_;
  std::shared_ptr<FakePrompt> skills_, experiences_, rules_, agents_, sysinfo_;
  std::shared_ptr<Loop> loop_;
  ::testing::fixtures::LogCapture logs_{::testing::fixtures::LogCapture::kLater};
};

}  // namespace harness::loop::looptest
