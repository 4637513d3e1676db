// Shared by the workspace tool tests: a real app.db in a temp folder, a
// library folder beside it, the real file library service over them, a
// registry and runner as the engine drives them, and the captured log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/archive/catalog.h"
#include "app/archive/service.h"
#include "app/archive/tools.h"
#include "app/store/store.h"
#include "harness/core/message.h"
#include "harness/core/tool.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "internal/platform/disk.h"
#include "kit/context.h"
#include "kit/json.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace app::tool::tooltest {

// A content index that answers the hits a test sets and forgets the rest.
class ScriptedIndex : public archive::ContentIndex {
 public:
  // The index calls this double has no use for do nothing; hits changes only when a test assigns
  // it, whatever the service upserts, removes or drops.
  void Drop() override {}
  void Reconcile(const std::string&, const std::vector<archive::ContentFile>&,
                 const std::optional<std::string>&) override {}
  void Remove(const std::vector<std::string>&) override {}
  kit::Result<std::vector<archive::ContentHit>> Search(const kit::Context&, std::string_view query,
                                                       int limit) override {
    std::lock_guard l(mu);
    // The request is recorded before fail is looked at, so a test can check the limit and query of
    // a search that failed too.
    last_limit = limit;
    last_query = std::string(query);
    if (fail) return kit::Fail("index broke");
    // Trimming works on a copy, so hits stays whole: with five hits and a limit of 2 the caller
    // gets the first two, and a later search with limit 10 still gets all five.
    std::vector<archive::ContentHit> out = hits;
    if (static_cast<int>(out.size()) > limit) out.resize(limit);
    return out;
  }
  void Upsert(const std::string&, const std::vector<archive::ContentFile>&) override {}

  // Search holds this while it uses the fields below; a test that touches them while a search may
  // be running on another thread has to take it as well.
  std::mutex mu;
  std::vector<archive::ContentHit> hits;
  bool fail = false;
  int last_limit = 0;
  std::string last_query;
};

// SetUp leaves no library chosen and no tool registered. A test adds its tools with AddApp or
// AddBuiltin, calls UseLibrary if it needs files, and then goes through Ok, OkText or Err, which
// all end in Run.
class WorkspaceToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open("sqlite", tmp_.Path("app.db"));
    // A fatal failure here makes gtest skip the test body, so tests can use the members below
    // without null checks; TearDown still runs.
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    // Both pickers answer at once with nothing chosen, so no dialog opens; the library is set
    // through SetWorkspace instead.
    auto none = [] { return kit::Result<archive::PickResult>(archive::PickResult{"", true}); };
    auto no_files = [] { return kit::Result<archive::FilePickResult>(archive::FilePickResult{{}, true}); };
    auto svc = archive::Service::New(store_->Archive(), std::make_shared<archive::FuncPicker>(none),
                                     std::make_shared<archive::FuncFilePicker>(no_files), std::chrono::minutes(30),
                                     internal::platform::RealDisk());
    ASSERT_TRUE(svc) << svc.error().message();
    archives_ = *svc;
    index_ = std::make_shared<ScriptedIndex>();
    archives_->SetContentIndex(index_);
    registry_ = harness::tool::NewRegistry();
    // Capture starts last, so what opening the store and building the service may log stays out of
    // the lines a test inspects.
    log_.Start();
  }
  void TearDown() override { log_.Stop(); }

  // The library folder chosen and scanned.
  void UseLibrary() {
    // The folder has to exist before the service is pointed at it.
    tmp_.Mkdir("lib");
    auto v = archives_->SetWorkspace(ctx_, tmp_.Path("lib"));
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // its next line.
    ASSERT_TRUE(v) << v.error().message();
  }
  void Scan() { ASSERT_TRUE(archives_->Scan(ctx_)); }
  // Touches the disk alone, without a call to the service; rel is relative to the library, so
  // "a/b.txt" lands in lib/a/b.txt of the temp folder.
  void WriteFile(const std::string& rel, const std::string& content) const { tmp_.Write("lib/" + rel, content); }
  bool FileExists(const std::string& rel) const { return tmp_.Exists("lib/" + rel); }

  void AddApp(const std::vector<std::shared_ptr<harness::core::Tool>>& tools, const std::string& group) {
    // Stops at the first tool the registry refuses; those before it stay registered.
    for (const auto& t : tools) ASSERT_TRUE(registry_->RegisterApp(t, group));
  }
  void AddBuiltin(std::shared_ptr<harness::core::Tool> tool) { ASSERT_TRUE(registry_->Register(std::move(tool))); }

  harness::core::ToolResult Run(const std::string& name, const std::string& args) {
    // A new runner for each call over the shared registry, so tools added between two calls are
    // found by the second.
    harness::tool::Runner runner(registry_);
    // The path handed to the tool is the temp folder itself, the parent of lib, not the library.
    auto ctx = harness::core::WithEnv(ctx_, harness::core::ExecEnv{"inst-1", tmp_.path(), 0, "main"});
    kit::Result<harness::core::ToolResult> r = runner.Run(ctx, harness::core::ToolCall{"", "call-1", name, args});
    // EXPECT because ASSERT cannot be used in a function that returns a value. A tool's own
    // failure is expected inside the result as IsError; an error from the runner itself fails the
    // test, and an empty result lets it carry on.
    EXPECT_TRUE(r.has_value());
    return r ? *r : harness::core::ToolResult{};
  }
  // The output of a call that must succeed, parsed.
  kit::JSON Ok(const std::string& name, const std::string& args) {
    harness::core::ToolResult r = Run(name, args);
    EXPECT_FALSE(r.IsError) << name << " " << args << ": " << r.Output;
    auto j = kit::ParseJSON(r.Output);
    EXPECT_TRUE(j) << r.Output;
    // Output that does not parse has already failed the test; the default value only gives the
    // caller something to return with.
    return j ? *j : kit::JSON();
  }
  std::string OkText(const std::string& name, const std::string& args) {
    harness::core::ToolResult r = Run(name, args);
    EXPECT_FALSE(r.IsError) << name << " " << args << ": " << r.Output;
    return r.Output;
  }
  // The error text a failing call hands the model.
  std::string Err(const std::string& name, const std::string& args) {
    harness::core::ToolResult r = Run(name, args);
    EXPECT_TRUE(r.IsError) << name << " " << args << ": " << r.Output;
    return r.Output;
  }
  // Builds the text to compare with Err: name "X" and message "boom" give "tool X execute: boom".
  static std::string Failure(const std::string& name, const std::string& message) {
    return "tool " + name + " execute: " + message;
  }

  ::testing::fixtures::TempDir tmp_{"apptool"};
  kit::Context ctx_ = kit::Context::Background();
  // Members are destroyed in reverse order, so these references are released before tmp_, whose
  // folder holds app.db.
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<archive::Service> archives_;
  std::shared_ptr<ScriptedIndex> index_;
  std::shared_ptr<harness::tool::Registry> registry_;
  ::testing::fixtures::LogCapture log_{::testing::fixtures::LogCapture::kLater};
};

}  // namespace app::tool::tooltest
