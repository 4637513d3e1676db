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
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// Where Delete records its moves, and where RestoreTrash finds and drops
// records: the agent store's trash table serves both. Implementations are
// thread-safe.
using TrashRecorder = persist::TrashRecorder;
using TrashStore = persist::TrashStore;

class DeleteTool final : public Declared<DeleteTool> {
 public:
  static constexpr char kName[] = "Delete";
  static constexpr char kDescription[] =
      "删除工作区内的文件或文件夹：不会真的抹掉，而是移入工作区回收站并留下记录，"
      "需要时可用 RestoreTrash 还原。path 必填，为工作区相对路径或工作区内的绝对路径；"
      "工作区根目录、回收站本身和工作区以外的路径都会被拒绝。执行前需要用户批准。";
  static constexpr bool kParallel = false;
  static constexpr std::string_view kPermission = core::kPermissionConfirm;
  static kit::JSON Schema();
  // A tool without recorder refuses every call ("trash repository is
  // required").
  explicit DeleteTool(std::shared_ptr<TrashRecorder> trash) : trash_(std::move(trash)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<TrashRecorder> trash_;
};

class RestoreTrashTool final : public Declared<RestoreTrashTool> {
 public:
  static constexpr char kName[] = "RestoreTrash";
  static constexpr char kDescription[] =
      "把此前用 Delete 移入回收站的文件或文件夹还原。path 必填，填原来的路径（如 notes/a.md）"
      "或它在回收站里的路径。若原位置已有同名项会失败；若原来的上级目录已不存在，"
      "则还原到工作区根目录。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  // A tool without store refuses every call ("trash repository is
  // required").
  explicit RestoreTrashTool(std::shared_ptr<TrashStore> trash) : trash_(std::move(trash)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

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
