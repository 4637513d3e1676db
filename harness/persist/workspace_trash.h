// Records of files that agents moved into a workspace's trash, so that a
// restore can find where they came from. Implementations are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

struct WorkspaceTrash {
  std::string id;
  std::string instance_id;
  std::string workspace;
  std::string original_path;  // relative to the workspace, "/"-separated
  std::string trash_path;     // relative to the workspace, "/"-separated
  kit::Time deleted_at;
};

// Where Delete records its moves.
class TrashRecorder {
 public:
  virtual ~TrashRecorder() = default;
  virtual kit::Status Insert(const kit::Context& ctx, std::string_view instance_id, std::string_view workspace,
                             std::string_view original_path, std::string_view trash_path) = 0;
};

// Where RestoreTrash finds and drops records.
class TrashStore {
 public:
  virtual ~TrashStore() = default;
  // The newest entry of the workspace whose original or trash path is path
  // (backslashes read as "/"); "trash entry not found for <path>" otherwise.
  virtual kit::Result<WorkspaceTrash> Lookup(const kit::Context& ctx, std::string_view workspace,
                                             std::string_view path) = 0;
  // "trash entry not found: <id>" when no row has the id.
  virtual kit::Status Remove(const kit::Context& ctx, std::string_view id) = 0;
};

// The table itself: the recorder of Delete and the store of RestoreTrash.
class WorkspaceTrashRepository : public TrashRecorder, public TrashStore {};

}  // namespace harness::persist
