/*
 * Moves workspace items into the trash and back while keeping the file move and its stored record
 * in step. Deleting moves first and records second; when the record cannot be written, the move is
 * undone if possible, so that an item does not sit in the trash unrecorded. Restoring looks up the
 * record, chooses a destination, moves the item and drops the record last, so a failure on the way
 * leaves the record in place for another try. The paths in a record are relative to the workspace
 * root, which is passed along with them.
 */
#include "harness/tool/builtin/trash.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/output.h"
#include "harness/tool/builtin/paths.h"
#include "harness/workspace/fsutil.h"
#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/path.h"

namespace harness::tool::builtin {

using internal::platform::PathError;

namespace {

struct PathArgs {
  std::string path;
  void Fields(ArgFields& f) { f("path", path); }
};

kit::JSON PathSchema(std::string_view path_label) {
  return ObjectSchema({{"path", "string", std::string(path_label)}}, {"path"});
}

}  // namespace

// ---- Delete ----

kit::JSON DeleteTool::Schema() { return PathSchema("相对工作区的路径，或本机绝对路径"); }

kit::Result<core::ToolResult> DeleteTool::Run(const kit::Context& ctx, std::string_view args) {
  if (!trash_) return kit::Fail("trash repository is required");
  PathArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  if (in.path.empty()) return kit::Fail("path is required");
  kit::Result<ResolvedPath> rp = ResolveCallPath(ctx, in.path);
  if (!rp) return kit::Fail(rp.error());
  const workspace::Workspace& ws = rp->ws;
  kit::Result<std::string> rel = ws.Rel(rp->abs);
  if (!rel) return kit::Fail(rel.error());
  // The move has to come before the record, because the record stores the trash path that the move
  // returns. If the move itself fails, nothing has been recorded and there is nothing to undo.
  kit::Result<std::string> trash_path = ws.MoveToTrash(rp->abs);
  if (!trash_path) return kit::Fail(kit::Wrap(trash_path.error(), "delete {}", in.path));

  kit::Status recorded = trash_->Insert(ctx, rp->env.InstanceID, ws.Root, *rel, *trash_path);
  if (recorded) return TextResult("deleted " + in.path);

  // The record is the only way back, so the item returns to where it was.
  const kit::Error& cause = recorded.error();
  // Back beneath the real root, as the move into the trash went.
  std::string from = kit::JoinPath(ws.Root, *trash_path);
  kit::Result<std::string> real_root = workspace::ResolveLinks(kit::CleanPath(ws.Root));
  // Stays empty when the move back worked, else holds the reason: the root could not be resolved
  // or the rename failed. The rename does not replace, so whatever has taken the old path
  // meanwhile is kept and the item remains in the trash.
  std::optional<kit::Error> back;
  if (!real_root) {
    back = real_root.error();
  } else if (int err = internal::platform::RenameBeneathFD(*real_root, *trash_path, *rel,
                                                           internal::platform::RenameMode::kNoReplace);
             err != 0) {
    back = PathError("rename", from + " " + rp->abs, err);
  }
  if (back) {
    // Two failures meet here. The text gives the trash path, since no record leads to the item,
    // while the attached cause is the failed record that started it.
    kit::Log("record trash {}: {}; restore {} -> {}: {}", in.path, cause, from, rp->abs, *back);
    return kit::Fail(kit::Error(
        fmt::format("record trash {} (file at {}, restore failed: {}): {}", in.path, *trash_path, *back, cause),
        {cause}));
  }
  // The item is back at its old path by now, so the error names the record failure alone.
  kit::Log("record trash {}: {}", in.path, cause);
  return kit::Fail(kit::Wrap(cause, "record trash {}", in.path));
}

// ---- RestoreTrash ----

kit::Result<RestoreDest> restoreDestRel(std::string_view root, std::string_view original_path) {
  std::string original = ForwardSlashes(original_path);
  if (original.empty() || original == "." || original == "..") return kit::Fail("original path is invalid");
  // Only the parent is examined here; whether the destination itself is taken is left to the move.
  // For a.md the parent is the root.
  std::string parent = kit::DirName(kit::JoinPath(root, original));
  struct stat st;
  if (internal::platform::Stat(parent, st) == 0) {
    if (!S_ISDIR(st.st_mode)) return kit::Failf("original parent is not a directory: {}", parent);
    return RestoreDest{original, false};
  }
  // Saved before a later call can change it. ENOENT alone means that the folder is gone; for
  // file/sub/a.md, where file is a regular file, stat gives ENOTDIR, which is reported instead of
  // falling back to the root.
  int err = errno;
  if (err != ENOENT) {
    kit::Error cause = PathError("stat", parent, err);
    kit::Log("stat original parent {}: {}", parent, cause);
    return kit::Fail(kit::Wrap(cause, "stat original parent {}", parent));
  }
  // The fallback keeps the last name only: gone/deeper/a.md becomes a.md. A path ending in a dot
  // name, such as gone/x/y/.., has no name to use there and is refused.
  std::string base = kit::BaseName(original);
  if (base.empty() || base == "." || base == ".." || base == "/") {
    return kit::Failf("original path is invalid: {}", original);
  }
  return RestoreDest{base, true};
}

kit::JSON RestoreTrashTool::Schema() { return PathSchema("回收站记录中的原路径，或回收站内路径。例如 notes/a.md"); }

kit::Result<core::ToolResult> RestoreTrashTool::Run(const kit::Context& ctx, std::string_view args) {
  if (!trash_) return kit::Fail("trash repository is required");
  PathArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  if (in.path.empty()) return kit::Fail("path is required");
  kit::Result<CallWorkspace> cw = OpenCallWorkspace(ctx);
  if (!cw) return kit::Fail(cw.error());
  const workspace::Workspace& ws = cw->ws;

  // A path inside the workspace, absolute or with redundant parts, is looked
  // up in its clean relative form; anything else as given.
  std::string key = ForwardSlashes(in.path);
  // A path that does not resolve is no error yet, as the lookup decides. The root itself gives
  // ".", which names no deleted item, so the given text is kept.
  if (kit::Result<std::string> abs = ws.Resolve(in.path); abs && ws.Contains(*abs)) {
    if (kit::Result<std::string> rel = ws.Rel(*abs); rel && *rel != ".") key = ForwardSlashes(*rel);
  }
  kit::Result<persist::WorkspaceTrash> rec = trash_->Lookup(ctx, ws.Root, key);
  if (!rec) return kit::Fail(kit::Wrap(rec.error(), "restore {}", in.path));
  kit::Result<RestoreDest> dest = restoreDestRel(ws.Root, rec->original_path);
  if (!dest) return kit::Fail(kit::Wrap(dest.error(), "restore {}", in.path));
  if (auto st = ws.RestoreFromTrash(rec->trash_path, dest->rel); !st) {
    return kit::Fail(kit::Wrap(st.error(), "restore {}", in.path));
  }
  // The file is already back, and the error says so: repeating the call would find the leftover
  // record but no longer the item in the trash.
  if (auto st = trash_->Remove(ctx, rec->id); !st) {
    kit::Log("remove trash record {} after restore to {}: {}", rec->id, dest->rel, st.error());
    return kit::Fail(kit::Wrap(st.error(), "file restored to {}, but remove trash record", dest->rel));
  }
  if (dest->to_root) {
    return TextResult(
        fmt::format("原路径 {} 的目录不存在，已恢复到工作区根目录 {}", rec->original_path, dest->rel));
  }
  return TextResult(fmt::format("已恢复到 {}", dest->rel));
}

std::shared_ptr<DeleteTool> NewDelete(std::shared_ptr<TrashRecorder> trash) {
  return std::make_shared<DeleteTool>(std::move(trash));
}

std::shared_ptr<RestoreTrashTool> NewRestoreTrash(std::shared_ptr<TrashStore> trash) {
  return std::make_shared<RestoreTrashTool>(std::move(trash));
}

}  // namespace harness::tool::builtin
