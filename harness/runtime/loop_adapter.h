// LoopAdapter: lets the turn loop serve the manager's Loop interface. It
// holds only the loop and is as thread-safe as the loop (which serves many
// runs at once).
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "harness/loop/loop.h"
#include "harness/runtime/runtime.h"

namespace harness::runtime {

class LoopAdapter : public Loop {
 public:
  explicit LoopAdapter(std::shared_ptr<loop::Loop> loop) : loop_(std::move(loop)) {}

  kit::Status Run(const kit::Context& ctx, const std::shared_ptr<core::Session>& s, const Start& start) override {
    return loop_->Run(ctx, s, start);
  }

  core::FunctionOutput RecordResult(const std::shared_ptr<core::Session>& s, const core::ToolCall& call,
                                    const core::ToolResult& result, int64_t duration_ms) override {
    auto outs = loop_->RecordResult(s, call, result, std::chrono::milliseconds(duration_ms));
    if (!outs.empty()) return outs.front();
    return core::FunctionOutput{call.CallID, call.Name, result.Output, result.IsError};
  }

  const std::shared_ptr<loop::Loop>& Inner() const { return loop_; }

 private:
  std::shared_ptr<loop::Loop> loop_;
};

}  // namespace harness::runtime
