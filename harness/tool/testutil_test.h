// Shared pieces of the tool layer tests: a configurable fake tool and the
// log capture.
#pragma once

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
#include "testing/fixtures/logcapture.h"

namespace harness::tool::testing {

// The message of a failed status, "<ok>" for success.
inline std::string ErrText(const kit::Status& st) { return st ? std::string("<ok>") : st.error().message(); }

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

using LogCapture = ::testing::fixtures::LogCapture;

}  // namespace harness::tool::testing
