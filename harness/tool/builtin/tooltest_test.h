// Test support for the file and search tools: a fresh temp folder per test
// holding the workspace, a registry and runner over the tools under test
// (calls go through the runner, as the engine makes them), small file
// helpers and the captured process log.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/core/instance.h"
#include "harness/core/message.h"
#include "harness/core/tool.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "kit/context.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace harness::tool::builtin::tooltest {

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = root_ + "/ws";
    registry_ = NewRegistry();
    log_.Start();
  }
  void TearDown() override { log_.Stop(); }

  void Add(ToolPtr tool) { ASSERT_TRUE(registry_->Register(std::move(tool))); }

  kit::Context Ctx(const std::string& role = core::kRoleMain) const {
    return core::WithEnv(kit::Context::Background(), core::ExecEnv{"inst-1", ws_, 0, role});
  }

  core::ToolResult Run(const std::string& name, const std::string& args, const kit::Context& ctx) {
    Runner runner(registry_);
    kit::Result<core::ToolResult> r = runner.Run(ctx, core::ToolCall{"", "call-1", name, args});
    EXPECT_TRUE(r.has_value());
    return r ? *r : core::ToolResult{};
  }
  core::ToolResult Run(const std::string& name, const std::string& args) { return Run(name, args, Ctx()); }
  core::ToolResult Approved(const std::string& name, const std::string& args) {
    Runner runner(registry_);
    kit::Result<core::ToolResult> r = runner.ExecuteApproved(Ctx(""), core::ToolCall{"", "call-1", name, args});
    EXPECT_TRUE(r.has_value());
    return r ? *r : core::ToolResult{};
  }

  // The output of a call that must succeed / fail.
  std::string Ok(const std::string& name, const std::string& args) {
    core::ToolResult r = Run(name, args);
    EXPECT_FALSE(r.IsError) << r.Output;
    return r.Output;
  }
  std::string Err(const std::string& name, const std::string& args) {
    core::ToolResult r = Run(name, args);
    EXPECT_TRUE(r.IsError) << r.Output;
    return r.Output;
  }

  std::string Path(const std::string& rel) const { return rel.empty() ? ws_ : ws_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const { tmp_.Write("ws/" + rel, content); }
  std::string Read(const std::string& rel) const { return tmp_.Read("ws/" + rel); }
  void Mkdir(const std::string& rel) const { tmp_.Mkdir("ws/" + rel); }
  bool Exists(const std::string& rel) const { return tmp_.Exists("ws/" + rel); }
  bool Logged(const std::string& line) const { return log_.Has(line); }

  ::testing::fixtures::TempDir tmp_{"builtin"};
  std::string root_ = tmp_.path();  // the test's temp folder
  std::string ws_;                  // the workspace folder, root_/ws (made by the first call)
  std::shared_ptr<Registry> registry_;
  ::testing::fixtures::LogCapture log_{::testing::fixtures::LogCapture::kLater};
};

// "tool <name> execute: <message>", as the runner shows a tool's error.
inline std::string ExecErr(const std::string& name, const std::string& message) {
  return "tool " + name + " execute: " + message;
}

}  // namespace harness::tool::builtin::tooltest
