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
#include "kit/log.h"

namespace harness::tool::builtin::tooltest {

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "builtin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    char* real = ::realpath(tmpl.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    ::free(real);
    ws_ = root_ + "/ws";
    registry_ = NewRegistry();
    kit::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    kit::SetLogSink(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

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
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(log_mu_);
    for (const std::string& l : logs_) {
      if (l == line) return true;
    }
    return false;
  }

  std::string root_;  // the test's temp folder
  std::string ws_;    // the workspace folder, root_/ws (made by the first call)
  std::shared_ptr<Registry> registry_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// "tool <name> execute: <message>", as the runner shows a tool's error.
inline std::string ExecErr(const std::string& name, const std::string& message) {
  return "tool " + name + " execute: " + message;
}

}  // namespace harness::tool::builtin::tooltest
