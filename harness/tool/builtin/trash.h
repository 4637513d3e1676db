// The reversible delete of the workspace: Delete moves a file or folder into
// the workspace trash and records the move; RestoreTrash finds a record by
// the item's former path or its trash path, moves the item back and drops
// the record. The tools hold their record store and nothing else; calls may
// run at once (the move and the record are separate steps).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "harness/core/tool.h"
#include "harness/persist/workspace_trash.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// Where Delete records its moves, and where RestoreTrash finds and drops
// records: the agent store's trash table serves both. Implementations are
// thread-safe.
using TrashRecorder = persist::TrashRecorder;
using TrashStore = persist::TrashStore;

class DeleteTool : public core::Tool {
 public:
  // A tool without recorder refuses every call ("trash repository is
  // required").
  explicit DeleteTool(std::shared_ptr<TrashRecorder> trash) : trash_(std::move(trash)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<TrashRecorder> trash_;
};

class RestoreTrashTool : public core::Tool {
 public:
  // A tool without store refuses every call ("trash repository is
  // required").
  explicit RestoreTrashTool(std::shared_ptr<TrashStore> trash) : trash_(std::move(trash)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<TrashStore> trash_;
};

std::shared_ptr<DeleteTool> NewDelete(std::shared_ptr<TrashRecorder> trash);
std::shared_ptr<RestoreTrashTool> NewRestoreTrash(std::shared_ptr<TrashStore> trash);

// Where a record's item goes back to: its former path ("/"-separated,
// relative to root) while the former folder exists, else the workspace root
// under its last name (to_root set).
struct RestoreDest {
  std::string rel;
  bool to_root = false;
};
kit::Result<RestoreDest> restoreDestRel(std::string_view root, std::string_view original_path);

}  // namespace harness::tool::builtin
