// Shared pieces of the tool layer tests: a configurable fake tool, a log
// capture and a unique temp folder per test.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "harness/core/tool.h"
#include "kit/json.h"
#include "kit/log.h"

namespace harness::tool::testing {

// A tool whose spec is a plain field and whose Execute runs a function
// (default: output "ok"). Safe to call from several threads.
class FakeTool : public core::Tool {
 public:
  using ExecFn = std::function<kit::Result<core::ToolResult>(const kit::Context&, std::string_view)>;

  explicit FakeTool(core::ToolSpec spec, ExecFn exec = nullptr) : spec_(std::move(spec)), exec_(std::move(exec)) {}

  core::ToolSpec Spec() const override {
    std::lock_guard lk(mu_);
    return spec_;
  }
  void SetSpec(core::ToolSpec spec) {
    std::lock_guard lk(mu_);
    spec_ = std::move(spec);
  }
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    calls_++;
    {
      std::lock_guard lk(mu_);
      last_args_ = std::string(args);
    }
    if (exec_) return exec_(ctx, args);
    core::ToolResult r;
    r.Output = "ok";
    return r;
  }
  int Calls() const { return calls_.load(); }
  std::string LastArgs() const {
    std::lock_guard lk(mu_);
    return last_args_;
  }

 private:
  mutable std::mutex mu_;  // guards spec_ and last_args_
  core::ToolSpec spec_;
  std::string last_args_;
  ExecFn exec_;
  std::atomic<int> calls_{0};
};

inline kit::JSON ObjectSchema() {
  return kit::JSON{{"type", "object"}, {"properties", kit::JSON::object()}};
}

inline std::shared_ptr<FakeTool> Fake(std::string name, std::string permission = "auto",
                                      std::string description = "", FakeTool::ExecFn exec = nullptr) {
  core::ToolSpec spec;
  spec.Name = std::move(name);
  spec.Description = std::move(description);
  spec.Parameters = ObjectSchema();
  spec.Permission = std::move(permission);
  return std::make_shared<FakeTool>(std::move(spec), std::move(exec));
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    kit::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { kit::SetLogSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

inline std::filesystem::path UniqueDir(std::string_view tag) {
  static std::atomic<int> n{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("tool_{}_{}_{}_{}", tag, ::getpid(), n++,
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace harness::tool::testing
