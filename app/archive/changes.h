// The library's changes to its entries: creating files, making folders,
// copying, moving, renaming, moving to the trash, deleting and restoring. A
// facet of the service, cheap to make: each change runs under the core's
// operations lock, notes the paths it touched for a running scan and feeds
// the content index.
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

class Changes : Facet {
 public:
  explicit Changes(const std::shared_ptr<Service>& service) : Facet(service) {}

  // Creating, folders and copies.
  kit::Result<ArchiveEntry> Create(const kit::Context& ctx, std::string_view path, std::string_view content,
                                   const MetaInput& meta);
  kit::Result<ArchiveEntry> Mkdir(const kit::Context& ctx, std::string_view dest_dir, std::string_view name);
  kit::Result<ArchiveEntry> Copy(const kit::Context& ctx, std::string_view id, std::string_view dest_dir);

  // Moving and renaming.
  kit::Result<ArchiveEntry> Move(const kit::Context& ctx, std::string_view id, std::string_view dest_dir);
  kit::Result<ArchiveEntry> Rename(const kit::Context& ctx, std::string_view id, std::string_view name);

  // Delete, trash and restore.
  kit::Status Delete(const kit::Context& ctx, std::string_view id);
  kit::Result<std::string> Remove(const kit::Context& ctx, std::string_view id);
  kit::Result<ArchiveEntry> Restore(const kit::Context& ctx, std::string_view trash_id);

 private:
  kit::Result<ArchiveEntry> copyDirectory(const kit::Context& ctx, const std::string& root,
                                          const std::string& real_root, const std::string& copy_rel,
                                          const ArchiveEntry& src, const std::string& copy_abs);
  // Renames the library path src_rel to dst_rel beneath real_root; root
  // names the paths in messages.
  kit::Status moveArchivePath(const std::string& root, const std::string& real_root, const std::string& src_rel,
                              const std::string& dst_rel);
  kit::Result<ArchiveEntry> relocate(const kit::Context& ctx, const ArchiveWorkspace& ws, const ArchiveEntry& entry,
                                     const std::string& new_rel);
  kit::Status restoreEntries(const kit::Context& ctx, const std::vector<ArchiveEntry>& entries);
};

}  // namespace app::archive
