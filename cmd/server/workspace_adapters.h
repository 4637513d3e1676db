// Adapters that let the content services, the file library and the
// instance manager serve the interfaces of the relation graph and the
// workspace HTTP handler. Each holds only
// what it wraps and is as thread-safe as that is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/archive/service.h"
#include "app/graph/service.h"
#include "app/handler/handler.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "harness/core/codec.h"
#include "harness/runtime/runtime.h"
#include "kit/context.h"
#include "kit/error.h"

namespace cmd::server {

// ---- The relation graph's reads of the other services ----

class graphNotes : public app::graph::Notes {
 public:
  explicit graphNotes(std::shared_ptr<app::note::Service> s) : s_(std::move(s)) {}
  kit::Result<app::store::Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) override {
    return s_->GetNotebook(ctx, id);
  }
  kit::Result<app::store::NotebookPage> GetPage(const kit::Context& ctx, std::string_view notebook_id,
                                                std::string_view page_id) override {
    return s_->GetPage(ctx, notebook_id, page_id);
  }

 private:
  std::shared_ptr<app::note::Service> s_;
};

class graphArchives : public app::graph::Archives {
 public:
  explicit graphArchives(std::shared_ptr<app::archive::Service> s) : s_(std::move(s)) {}
  kit::Result<app::store::ArchiveEntry> Get(const kit::Context& ctx, std::string_view id) override {
    return s_->Get(ctx, id);
  }

 private:
  std::shared_ptr<app::archive::Service> s_;
};

class graphPlans : public app::graph::Plans {
 public:
  explicit graphPlans(std::shared_ptr<app::plan::Service> s) : s_(std::move(s)) {}
  kit::Result<app::store::PlanItem> Get(const kit::Context& ctx, std::string_view id) override {
    return s_->Get(ctx, id);
  }
  kit::Result<std::vector<app::store::PlanItemRef>> ListAllRefs(const kit::Context& ctx) override {
    return s_->ListAllRefs(ctx);
  }
  kit::Status RetargetRefs(const kit::Context& ctx, std::string_view kind, std::string_view id,
                           std::string_view old_aux, std::string_view new_aux) override {
    return s_->RetargetRefs(ctx, kind, id, old_aux, new_aux);
  }

 private:
  std::shared_ptr<app::plan::Service> s_;
};

// ---- The instance manager as the profile onboarding route's sessions ----

// The instance summaries go out in their JSON form.
class OnboardingOf : public app::handler::OnboardingSessions {
 public:
  explicit OnboardingOf(std::shared_ptr<harness::runtime::Runtime> rt) : rt_(std::move(rt)) {}
  std::pair<kit::OrderedJSON, bool> ActiveOnboarding() override {
    auto [snap, found] = rt_->ActiveOnboarding();
    if (!found) return {kit::OrderedJSON(), false};
    return {harness::core::ToJSON(snap), true};
  }
  kit::Result<kit::OrderedJSON> StartOnboarding(std::string_view workspace, std::string_view model_id,
                                                std::string_view title, std::string_view kickoff) override {
    auto snap = rt_->StartOnboarding(workspace, model_id, title, kickoff);
    if (!snap) return kit::Fail(snap.error());
    return harness::core::ToJSON(*snap);
  }

 private:
  std::shared_ptr<harness::runtime::Runtime> rt_;
};

}  // namespace cmd::server
