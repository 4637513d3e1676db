// Adapters that let a content index service serve the file library's and
// the knowledge base's content index interfaces. Each holds only the
// service it wraps and is as thread-safe as that is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/archive/service.h"
#include "app/knowledge/service.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::fts {
class Service;
}

namespace cmd::server {

// The file library's content index over the library's index service.
class ArchiveIndexAdapter : public app::archive::ContentIndex {
 public:
  explicit ArchiveIndexAdapter(std::shared_ptr<app::fts::Service> svc) : svc_(std::move(svc)) {}
  void DropArchive() override;
  void ReconcileArchive(const std::string& root, const std::vector<app::archive::ContentFile>& files,
                        const std::optional<std::string>& folder) override;
  void RemoveArchive(const std::vector<std::string>& ids) override;
  kit::Result<std::vector<app::archive::ContentHit>> SearchArchive(const kit::Context& ctx, std::string_view query,
                                                                   int limit) override;
  void UpsertArchive(const std::string& root, const std::vector<app::archive::ContentFile>& files) override;

 private:
  std::shared_ptr<app::fts::Service> svc_;
};

// The knowledge base's content index over the knowledge index service.
class KnowledgeIndexAdapter : public app::knowledge::ContentIndex {
 public:
  explicit KnowledgeIndexAdapter(std::shared_ptr<app::fts::Service> svc) : svc_(std::move(svc)) {}
  void Upsert(const std::string& root, const std::vector<app::knowledge::ContentFile>& files) override;
  void Remove(const std::vector<std::string>& ids) override;
  kit::Result<std::vector<app::knowledge::ContentHit>> Search(const kit::Context& ctx, std::string_view query,
                                                              int limit) override;

 private:
  std::shared_ptr<app::fts::Service> svc_;
};

}  // namespace cmd::server
