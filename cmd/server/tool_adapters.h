// Adapters that let the history and model settings services and the agent
// store's repositories serve the interfaces of the built-in tools. Each
// holds only what it wraps and is as thread-safe as that is. Every factory
// gives null for a null argument, so that the tool reports itself
// unconfigured.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "harness/persist/history.h"
#include "harness/persist/previews.h"
#include "harness/persist/workspace_trash.h"
#include "harness/tool/builtin/chathistory.h"
#include "harness/tool/builtin/custommodel.h"
#include "harness/tool/builtin/showpreview.h"
#include "harness/tool/builtin/trash.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::settings {
class Service;
}

namespace cmd::server {

// A lister over any service with the history service's List (the server
// passes its harness::history::Service).
template <typename S>
class ServiceHistoryLister : public harness::tool::builtin::ChatHistoryLister {
 public:
  explicit ServiceHistoryLister(std::shared_ptr<S> svc) : svc_(std::move(svc)) {}
  kit::Result<harness::persist::HistoryListResult> List(const kit::Context& ctx,
                                                        const harness::persist::HistoryListQuery& q) override {
    return svc_->List(ctx, q);
  }

 private:
  std::shared_ptr<S> svc_;
};

template <typename S>
std::shared_ptr<harness::tool::builtin::ChatHistoryLister> HistoryListerOf(std::shared_ptr<S> svc) {
  if (!svc) return nullptr;
  return std::make_shared<ServiceHistoryLister<S>>(std::move(svc));
}

// The custom model tools' CustomModels over the model settings service.
std::shared_ptr<harness::tool::builtin::CustomModels> CustomModelsOf(
    std::shared_ptr<harness::settings::Service> svc);

// The agent store's preview repository as ShowPreview's catalogue.
std::shared_ptr<harness::tool::builtin::PreviewCatalog> PreviewCatalogOf(
    std::shared_ptr<harness::persist::PreviewRepository> repo);

// The agent store's workspace trash repository as both the recorder of
// Delete and the store of RestoreTrash.
class RepositoryTrash : public harness::tool::builtin::TrashRecorder, public harness::tool::builtin::TrashStore {
 public:
  explicit RepositoryTrash(std::shared_ptr<harness::persist::WorkspaceTrashRepository> repo)
      : repo_(std::move(repo)) {}
  kit::Status Insert(const kit::Context& ctx, std::string_view instance_id, std::string_view workspace,
                     std::string_view original_path, std::string_view trash_path) override;
  kit::Result<harness::persist::WorkspaceTrash> Lookup(const kit::Context& ctx, std::string_view workspace,
                                                       std::string_view path) override;
  kit::Status Remove(const kit::Context& ctx, std::string_view id) override;

 private:
  std::shared_ptr<harness::persist::WorkspaceTrashRepository> repo_;
};

std::shared_ptr<RepositoryTrash> NewRepositoryTrash(std::shared_ptr<harness::persist::WorkspaceTrashRepository> repo);

}  // namespace cmd::server
