// Adapters that let the history, model settings and tool preference services
// serve the instance manager's interfaces. Each holds only its service and
// is as thread-safe as that service.
#pragma once

#include <memory>
#include <utility>

#include "harness/history/service.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/service.h"

namespace harness::runtime {

// Hands each call to the history service and returns its result untouched, so the manager sees the
// service's own errors.
class HistorianAdapter : public Historian {
 public:
  // Shares ownership, so the service lives at least as long as the adapter. The pointer is used
  // unchecked later and must not be null.
  explicit HistorianAdapter(std::shared_ptr<history::Service> svc) : svc_(std::move(svc)) {}
  kit::Result<std::vector<std::shared_ptr<core::Session>>> LoadAll() override { return svc_->LoadAll(); }
  kit::Status SetCategory(std::string_view id, std::string_view category_id) override {
    return svc_->SetCategory(id, category_id);
  }
  kit::Status SetColor(std::string_view id, std::string_view color) override { return svc_->SetColor(id, color); }
  kit::Status Sync(const std::shared_ptr<core::Session>& s) override { return svc_->Sync(s); }

 private:
  std::shared_ptr<history::Service> svc_;
};

// Passes the caller's context through, so a cancel or deadline on it reaches the settings service.
class ModelSourceAdapter : public ModelSource {
 public:
  explicit ModelSourceAdapter(std::shared_ptr<settings::Service> svc) : svc_(std::move(svc)) {}
  kit::Result<std::string> DefaultID(const kit::Context& ctx) override { return svc_->DefaultID(ctx); }
  kit::Result<core::ModelConfig> Resolve(const kit::Context& ctx, std::string_view id) override {
    return svc_->Resolve(ctx, id);
  }

 private:
  std::shared_ptr<settings::Service> svc_;
};

// Approve uses this interface for permanent approvals: a failed status returned here stops the
// approval before its pause is taken, so it must be passed on and not swallowed.
class AutoGranterAdapter : public AutoGranter {
 public:
  explicit AutoGranterAdapter(std::shared_ptr<tool::Service> svc) : svc_(std::move(svc)) {}
  kit::Status GrantAuto(const kit::Context& ctx, std::string_view name) override {
    return svc_->GrantAuto(ctx, name);
  }

 private:
  std::shared_ptr<tool::Service> svc_;
};

}  // namespace harness::runtime
