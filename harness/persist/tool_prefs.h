// The user's choices per agent tool: enabled, permission, a description
// override and an optional group. Implementations are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

struct ToolPref {
  std::string name;
  bool enabled = false;
  std::string permission;
  std::string description;
  bool group_set = false;  // whether a group is stored (NULL otherwise)
  std::string group;       // meaningful only when group_set
  kit::Time updated_at;
};

class ToolPrefRepository {
 public:
  virtual ~ToolPrefRepository() = default;
  // Ordered by name in byte order.
  virtual kit::Result<std::vector<ToolPref>> List(const kit::Context& ctx) = 0;
  // Inserts the row or replaces every column but the name.
  virtual kit::Status Save(const kit::Context& ctx, const ToolPref& p) = 0;
  // Inserts the row only when no row has that name.
  virtual kit::Status InsertIfAbsent(const kit::Context& ctx, const ToolPref& p) = 0;
  // InsertIfAbsent of each row, in order, in one transaction where the
  // store has them: all of them reach disk in one commit, or none.
  virtual kit::Status InsertManyIfAbsent(const kit::Context& ctx, const std::vector<ToolPref>& rows) {
    for (const auto& p : rows) {
      if (auto st = InsertIfAbsent(ctx, p); !st) return st;
    }
    return {};
  }
  // Removing a name without a row succeeds.
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view name) = 0;
};

}  // namespace harness::persist
