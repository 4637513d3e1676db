/*
 * Hands the calls that built-in tools make on their own interfaces to the settings service and to
 * the agent store's repositories, passing arguments, results and errors through unchanged. The
 * wrappers for custom models and previews are private to this file, so callers get them through
 * factories that return only the interface. RepositoryTrash is a public type because one object
 * serves two interfaces, recording and restoring. The wrappers call through their pointers without
 * a check, which is why each factory turns null away first.
 */
#include "cmd/server/tool_adapters.h"

#include <vector>

#include "harness/settings/service.h"

namespace cmd::server {

namespace builtin = harness::tool::builtin;
namespace persist = harness::persist;

namespace {

// Shares ownership of the service, so the service lives at least as long as any tool that holds
// the wrapper.
class SettingsCustomModels : public builtin::CustomModels {
 public:
  explicit SettingsCustomModels(std::shared_ptr<harness::settings::Service> svc) : svc_(std::move(svc)) {}
  kit::Result<std::vector<persist::LLMModel>> ListCustomModels(const kit::Context& ctx) override {
    return svc_->ListCustomModels(ctx);
  }
  kit::Result<persist::LLMModel> GetCustomModel(const kit::Context& ctx, std::string_view id) override {
    return svc_->GetCustomModel(ctx, id);
  }
  // The model is taken by value and moved on, so the record is not copied a second time on its way
  // to the service.
  kit::Result<persist::LLMModel> CreateModel(const kit::Context& ctx, persist::LLMModel model) override {
    return svc_->CreateModel(ctx, std::move(model));
  }
  kit::Result<persist::LLMModel> UpdateCustomModel(const kit::Context& ctx, std::string_view id,
                                                   persist::LLMModel model) override {
    return svc_->UpdateCustomModel(ctx, id, std::move(model));
  }
  kit::Status DeleteModel(const kit::Context& ctx, std::string_view id) override {
    return svc_->DeleteModel(ctx, id);
  }

 private:
  std::shared_ptr<harness::settings::Service> svc_;
};

class RepositoryCatalog : public builtin::PreviewCatalog {
 public:
  explicit RepositoryCatalog(std::shared_ptr<persist::PreviewRepository> repo) : repo_(std::move(repo)) {}
  kit::Status Upsert(const kit::Context& ctx, std::string_view instance_id, std::string_view path,
                     std::string_view title) override {
    return repo_->Upsert(ctx, instance_id, path, title);
  }

 private:
  std::shared_ptr<persist::PreviewRepository> repo_;
};

}  // namespace

// A null result stands for "not configured"; a wrapper around null would instead fail at its first
// call.
std::shared_ptr<builtin::CustomModels> CustomModelsOf(std::shared_ptr<harness::settings::Service> svc) {
  if (!svc) return nullptr;
  return std::make_shared<SettingsCustomModels>(std::move(svc));
}

std::shared_ptr<builtin::PreviewCatalog> PreviewCatalogOf(std::shared_ptr<persist::PreviewRepository> repo) {
  if (!repo) return nullptr;
  return std::make_shared<RepositoryCatalog>(std::move(repo));
}

kit::Status RepositoryTrash::Insert(const kit::Context& ctx, std::string_view instance_id, std::string_view workspace,
                                    std::string_view original_path, std::string_view trash_path) {
  return repo_->Insert(ctx, instance_id, workspace, original_path, trash_path);
}

// Searches by workspace and path, whereas Remove takes the id of a row, so a caller looks the
// entry up before it can remove it.
kit::Result<persist::WorkspaceTrash> RepositoryTrash::Lookup(const kit::Context& ctx, std::string_view workspace,
                                                             std::string_view path) {
  return repo_->Lookup(ctx, workspace, path);
}

kit::Status RepositoryTrash::Remove(const kit::Context& ctx, std::string_view id) { return repo_->Remove(ctx, id); }

// Returns the concrete type, so that the same object can be passed both as TrashRecorder and as
// TrashStore.
std::shared_ptr<RepositoryTrash> NewRepositoryTrash(std::shared_ptr<persist::WorkspaceTrashRepository> repo) {
  if (!repo) return nullptr;
  return std::make_shared<RepositoryTrash>(std::move(repo));
}

}  // namespace cmd::server
