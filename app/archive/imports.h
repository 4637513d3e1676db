// The library's imports: files and folders that the pickers chose, copied
// into the workspace, and uploads written into it. A facet of the service,
// cheap to make.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/archive/service.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::archive {

class Imports : Facet {
 public:
  explicit Imports(const std::shared_ptr<Service>& service) : Facet(service) {}

  // Import (sources from the pickers only) and upload.
  kit::Result<ImportResult> PickAndImportFiles(const kit::Context& ctx, std::string_view dest_dir);
  kit::Result<ImportResult> PickAndImportFolder(const kit::Context& ctx, std::string_view dest_dir);
  kit::Result<std::vector<ArchiveEntry>> IngestFiles(const kit::Context& ctx, std::string_view dest_dir,
                                                     const std::vector<Upload>& uploads);

  // Imports from paths that the pickers chose. Never reached with a path
  // from a request body or an agent tool.
  kit::Result<std::vector<ArchiveEntry>> ImportFiles(const kit::Context& ctx, std::string_view dest_dir,
                                                     const std::vector<std::string>& paths);
  kit::Result<std::vector<ArchiveEntry>> ImportFolder(const kit::Context& ctx, std::string_view dest_dir,
                                                      std::string_view path);

 private:
  kit::Result<ArchiveEntry> registerImportedFile(const kit::Context& ctx, const std::string& root,
                                                 const std::string& rel);
  kit::Result<ArchiveEntry> registerImportedDir(const kit::Context& ctx, const std::string& root,
                                                const std::string& rel);
};

}  // namespace app::archive
