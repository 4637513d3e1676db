// The agent tools' file library: the port over the service, its changes
// and its catalog. Cheap to make; made once where the tools are composed.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/archive/catalog.h"
#include "app/archive/changes.h"
#include "app/archive/service.h"
#include "app/port/archive.h"

namespace app::archive {

// Implements port::Archive by delegation, so code that holds the port needs to know nothing of the
// service or of how its work is divided. The object keeps no state of its own beyond a shared
// pointer to the Service and two helpers made from that same pointer. A call therefore acts on the
// one shared library, whichever member carries it.
class Tools : public port::Archive {
 public:
  // The pointer must not be null: methods such as Get and List dereference it without a check.
  explicit Tools(const std::shared_ptr<Service>& library);

  kit::Result<ArchiveEntry> Get(const kit::Context& ctx, std::string_view id) override;
  kit::Result<ArchiveEntry> Create(const kit::Context& ctx, std::string_view path, std::string_view content,
                                   const MetaInput& meta) override;
  kit::Result<ArchiveTag> CreateTag(const kit::Context& ctx, std::string_view name) override;
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override;
  kit::Status DeleteTag(const kit::Context& ctx, std::string_view id) override;
  kit::Result<ArchiveEntry> GetByPath(const kit::Context& ctx, std::string_view path) override;
  kit::Result<std::vector<ArchiveEntry>> List(const kit::Context& ctx, std::string_view folder,
                                              bool folders_only) override;
  kit::Result<std::vector<ArchiveEntry>> ListStored(const kit::Context& ctx, std::string_view folder,
                                                    bool folders_only) override;
  kit::Result<std::vector<ArchiveTag>> ListTags(const kit::Context& ctx) override;
  kit::Status Scan(const kit::Context& ctx) override;
  kit::Result<std::vector<ArchiveEntry>> Search(const kit::Context& ctx, const ArchiveSearch& filter) override;
  kit::Result<std::vector<SearchHit>> SearchContent(const kit::Context& ctx, std::string_view query,
                                                    int limit) override;
  kit::Result<ArchiveEntry> UpdateMeta(const kit::Context& ctx, std::string_view id, const MetaInput& meta) override;
  kit::Result<ArchiveTag> UpdateTag(const kit::Context& ctx, std::string_view id, std::string_view name) override;
  kit::Result<WorkspaceState> Workspace(const kit::Context& ctx) override;

 private:
  // Shared ownership keeps the Service alive at least as long as this object.
  std::shared_ptr<Service> library_;
  // This helper and catalog_ are built from the constructor's parameter and not from library_, so
  // the order of the three members does not matter to their construction.
  Changes changes_;
  Catalog catalog_;
};

}  // namespace app::archive
