// The file library tools: ListArchive, SearchArchive, SearchArchiveContent,
// CreateArchiveEntry, UpdateArchiveEntry, DeleteArchiveEntry,
// ListArchiveTags, CreateArchiveTag, UpdateArchiveTag, DeleteArchiveTag and
// ScanArchive, and the builtin SearchContent. Each calls the file library
// through Archive; the library holds every rule about paths, names, tags
// and the disk and publishes the changes on its live hub. Safe from any
// thread as far as the Archive behind them is.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/archive/service.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"

namespace app::tool {

// What the tools need of the file library service.
class Archive {
 public:
  virtual ~Archive() = default;
  virtual kit::Result<store::ArchiveEntry> Create(const kit::Context& ctx, std::string_view path,
                                                  std::string_view content, const archive::MetaInput& meta) = 0;
  virtual kit::Result<store::ArchiveTag> CreateTag(const kit::Context& ctx, std::string_view name) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status DeleteTag(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<store::ArchiveEntry> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<store::ArchiveEntry> GetByPath(const kit::Context& ctx, std::string_view path) = 0;
  // The folder level brought up to date from the disk first.
  virtual kit::Result<std::vector<store::ArchiveEntry>> List(const kit::Context& ctx, std::string_view folder,
                                                             bool folders_only) = 0;
  // The folder level as the library holds it.
  virtual kit::Result<std::vector<store::ArchiveEntry>> ListStored(const kit::Context& ctx, std::string_view folder,
                                                                   bool folders_only) = 0;
  virtual kit::Result<std::vector<store::ArchiveTag>> ListTags(const kit::Context& ctx) = 0;
  virtual kit::Status Scan(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<store::ArchiveEntry>> Search(const kit::Context& ctx,
                                                               const store::ArchiveSearch& filter) = 0;
  virtual kit::Result<std::vector<archive::SearchHit>> SearchContent(const kit::Context& ctx, std::string_view query,
                                                                     int limit) = 0;
  virtual kit::Result<store::ArchiveEntry> UpdateMeta(const kit::Context& ctx, std::string_view id,
                                                      const archive::MetaInput& meta) = 0;
  virtual kit::Result<store::ArchiveTag> UpdateTag(const kit::Context& ctx, std::string_view id,
                                                   std::string_view name) = 0;
  virtual kit::Result<archive::WorkspaceView> Workspace(const kit::Context& ctx) = 0;
};

// The file library service as Archive; null for null.
std::shared_ptr<Archive> ArchiveOf(std::shared_ptr<archive::Service> svc);

// The eleven tools in the order above, each over api (which may be null:
// the calls then fail with "archive service is not configured"). The
// server registers them as app tools of kArchiveGroup.
std::vector<std::shared_ptr<harness::core::Tool>> ArchiveTools(std::shared_ptr<Archive> api);
inline constexpr char kArchiveGroup[] = "archive";

// SearchContent over api, registered with the source "builtin".
std::shared_ptr<harness::core::Tool> NewSearchContent(std::shared_ptr<Archive> api);

// The views of the library's records, keys in their fixed order.
kit::OrderedJSON toEntryView(const store::ArchiveEntry& e);
kit::OrderedJSON toTagView(const store::ArchiveTag& t);
kit::OrderedJSON toWorkspaceView(const archive::WorkspaceView& w);

}  // namespace app::tool
