// The port of the file library as the agent tools use it, with the records
// it gives and takes that are not stored rows: the workspace's state, the
// metadata input and the search hit. The library service implements it.
// Thread safety: implementations must be safe to call from many threads at
// once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/graph.h"
#include "app/store/archive.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/listing.h"
#include "kit/timefmt.h"

namespace app::port {

struct ArchiveWorkspaceState {
  std::string RootPath;
  kit::Time LastScannedAt;
  std::string LastScanError;
  int64_t EntryCount = 0;
  int64_t TotalSize = 0;
  bool Scanning = false;
  kit::Time UpdatedAt;
  // What the last scan skipped because it could not be read, by library
  // path; the rest of the tree was scanned.
  std::vector<kit::Refusal> Skipped;
};

struct ArchiveMetaInput {
  std::string Summary;
  std::vector<std::string> TagNames;
};

struct ArchiveHit {
  store::ArchiveEntry Entry;
  std::string Snippet;
  // Absent when the search had no query.
  std::optional<std::vector<std::string>> HitFields;
};

// The relation graph's reader of library entries, with what the tools add.
class Archive : public ArchiveReader {
 public:
  ~Archive() override;
  virtual kit::Result<store::ArchiveEntry> Create(const kit::Context& ctx, std::string_view path,
                                                  std::string_view content, const ArchiveMetaInput& meta) = 0;
  virtual kit::Result<store::ArchiveTag> CreateTag(const kit::Context& ctx, std::string_view name) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status DeleteTag(const kit::Context& ctx, std::string_view id) = 0;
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
  virtual kit::Result<std::vector<ArchiveHit>> SearchContent(const kit::Context& ctx, std::string_view query,
                                                             int limit) = 0;
  virtual kit::Result<store::ArchiveEntry> UpdateMeta(const kit::Context& ctx, std::string_view id,
                                                      const ArchiveMetaInput& meta) = 0;
  virtual kit::Result<store::ArchiveTag> UpdateTag(const kit::Context& ctx, std::string_view id,
                                                   std::string_view name) = 0;
  virtual kit::Result<ArchiveWorkspaceState> Workspace(const kit::Context& ctx) = 0;
};

}  // namespace app::port
