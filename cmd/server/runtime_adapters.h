// Adapters that let the turn loop, the history, the model settings and the
// tool preference services serve the instance manager's interfaces. Each
// holds only what it wraps and is as thread-safe as that is (the loop serves
// many runs at once).
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "harness/history/service.h"
#include "harness/loop/loop.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/service.h"

namespace cmd::server {

// Bridges two differences between the interfaces: the duration's type, and one output where the
// loop returns a list.
class LoopAdapter : public harness::runtime::Loop {
 public:
  explicit LoopAdapter(std::shared_ptr<harness::loop::Loop> loop) : loop_(std::move(loop)) {}

  kit::Status Run(const kit::Context& ctx, const std::shared_ptr<harness::core::Session>& s,
                  const harness::runtime::Start& start) override {
    return loop_->Run(ctx, s, start);
  }

  // The caller gets exactly one output. The first of the loop's list is returned and further ones
  // are not passed on; for an empty list the output is built from the call's ID and name and the
  // result's text and error flag, so front() is never called on an empty list. A duration_ms of
  // 1500 reaches the loop as 1500 milliseconds, that is 1.5 seconds.
  harness::core::FunctionOutput RecordResult(const std::shared_ptr<harness::core::Session>& s,
                                             const harness::core::ToolCall& call,
                                             const harness::core::ToolResult& result, int64_t duration_ms) override {
    auto outs = loop_->RecordResult(s, call, result, std::chrono::milliseconds(duration_ms));
    if (!outs.empty()) return outs.front();
    return harness::core::FunctionOutput{call.CallID, call.Name, result.Output, result.IsError};
  }

  // A reference to the adapter's own pointer: copy it to keep the loop beyond the adapter's life.
  const std::shared_ptr<harness::loop::Loop>& Inner() const { return loop_; }

 private:
  std::shared_ptr<harness::loop::Loop> loop_;
};

// Shares ownership of the service, so the service lives at least as long as the adapter. Results
// and errors pass through unchanged.
class HistorianAdapter : public harness::runtime::Historian {
 public:
  explicit HistorianAdapter(std::shared_ptr<harness::history::Service> svc) : svc_(std::move(svc)) {}
  kit::Result<std::vector<std::shared_ptr<harness::core::Session>>> LoadAll() override { return svc_->LoadAll(); }
  kit::Status SetCategory(std::string_view id, std::string_view category_id) override {
    return svc_->SetCategory(id, category_id);
  }
  kit::Status SetColor(std::string_view id, std::string_view color) override { return svc_->SetColor(id, color); }
  kit::Status Sync(const std::shared_ptr<harness::core::Session>& s) override { return svc_->Sync(s); }

 private:
  std::shared_ptr<harness::history::Service> svc_;
};

// Resolves nothing itself and keeps no copy of a model's settings: each call asks the service
// again.
class ModelSourceAdapter : public harness::runtime::ModelSource {
 public:
  explicit ModelSourceAdapter(std::shared_ptr<harness::settings::Service> svc) : svc_(std::move(svc)) {}
  kit::Result<std::string> DefaultID(const kit::Context& ctx) override { return svc_->DefaultID(ctx); }
  kit::Result<harness::core::ModelConfig> Resolve(const kit::Context& ctx, std::string_view id) override {
    return svc_->Resolve(ctx, id);
  }

 private:
  std::shared_ptr<harness::settings::Service> svc_;
};

// Narrows the tool service to the one call the interface asks for, so its user depends on nothing
// else of that service.
class AutoGranterAdapter : public harness::runtime::AutoGranter {
 public:
  explicit AutoGranterAdapter(std::shared_ptr<harness::tool::Service> svc) : svc_(std::move(svc)) {}
  kit::Status GrantAuto(const kit::Context& ctx, std::string_view name) override {
    return svc_->GrantAuto(ctx, name);
  }

 private:
  std::shared_ptr<harness::tool::Service> svc_;
};

}  // namespace cmd::server
