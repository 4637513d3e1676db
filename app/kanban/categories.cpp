/*
 * Keeps the category tree and the filing of boards in it, where an empty parent or category id
 * stands for the top level or no category. A change checks its arguments, writes through the
 * repository and only then publishes, so a refused category edit announces nothing. Operations
 * that decide from the whole tree take the service's write lock before they list it and hold it
 * through the last write. They work on that listing in memory, and errors from the repository are
 * passed on unchanged.
 */
#include "app/kanban/categories.h"

#include <unordered_map>
#include <unordered_set>

#include "app/kanban/normalize.h"
#include "kit/id.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace app::kanban {

// The argument is already moved from when repo_ is set, so repo_ is copied through boards_, which
// is declared first and therefore initialised first. The service must not be null.
Categories::Categories(std::shared_ptr<Service> boards) : boards_(std::move(boards)), repo_(boards_->repo_) {}

kit::Result<std::vector<KanbanCategory>> Categories::ListCategories(const kit::Context& ctx) {
  return repo_.Categories->ListCategories(ctx);
}

// Titles follow the board title rule, which is why a blank one is refused with a message about a
// board title. The colour is stored exactly as given.
kit::Result<KanbanCategory> Categories::CreateCategory(const kit::Context& ctx, std::string_view parent_id,
                                                       std::string_view title, std::string_view color) {
  auto t = normalizeBoardTitle(title);
  if (!t) return kit::Fail(t.error());
  if (!parent_id.empty()) {
    if (auto p = repo_.Categories->GetCategory(ctx, parent_id); !p) return kit::Fail(p.error());
  }
  KanbanCategory c;
  c.ID = kit::NewID();
  c.ParentID = std::string(parent_id);
  c.Title = std::move(*t);
  c.Color = std::string(color);
  c.CreatedAt = boards_->clock_->Now().UTC();
  // One clock reading serves both times, so a new category has equal creation and update times.
  c.UpdatedAt = c.CreatedAt;
  if (auto st = repo_.Categories->CreateCategory(ctx, c); !st) return kit::Fail(st.error());
  boards_->live_.Publish("catalog", "");
  return c;
}

// An unknown id is refused by the update itself, before the publish. The category returned is read
// back from the store, so it carries the new title and update time.
kit::Result<KanbanCategory> Categories::RenameCategory(const kit::Context& ctx, std::string_view id,
                                                       std::string_view title) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("category id is required"));
  auto t = normalizeBoardTitle(title);
  if (!t) return kit::Fail(t.error());
  if (auto st = repo_.Categories->UpdateCategoryTitle(ctx, id, *t, boards_->clock_->Now().UTC()); !st) return kit::Fail(st.error());
  boards_->live_.Publish("catalog", "");
  return repo_.Categories->GetCategory(ctx, id);
}

kit::Result<KanbanCategory> Categories::SetCategoryColor(const kit::Context& ctx, std::string_view id,
                                                         std::string_view color) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("category id is required"));
  if (auto st = repo_.Categories->SetCategoryColor(ctx, id, color, boards_->clock_->Now().UTC()); !st) return kit::Fail(st.error());
  boards_->live_.Publish("catalog", "");
  return repo_.Categories->GetCategory(ctx, id);
}

kit::Result<KanbanCategory> Categories::MoveCategory(const kit::Context& ctx, std::string_view id,
                                                     std::string_view parent_id) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("category id is required"));
  // Comes before the lookup, so an unknown id moved under itself gets this message and not "not
  // found".
  if (parent_id == id) return kit::Fail(kit::Error::Invalid("category cannot be its own parent"));
  // Held from the listing to the write. Otherwise two moves at once, A under B and B under A,
  // could both pass the check and together form a cycle.
  kit::MutexLock lock(boards_->write_mu_);
  auto all = repo_.Categories->ListCategories(ctx);
  if (!all) return kit::Fail(all.error());
  // The views point into the strings of *all, which must stay alive and unchanged while the map is
  // used.
  std::unordered_map<std::string_view, std::string_view> parent_of;
  for (const auto& c : *all) parent_of.emplace(c.ID, c.ParentID);
  if (!parent_of.contains(id)) return kit::Failf("kanban category {} not found", id);
  if (!parent_id.empty()) {
    if (!parent_of.contains(parent_id)) return kit::Failf("kanban category {} not found", parent_id);
    // The walk up from the new parent; a cycle in the stored tree ends it as
    // a refusal instead of running forever.
    std::unordered_set<std::string_view> seen;
    std::string_view cur = parent_id;
    while (!cur.empty()) {
      // With a > child > grandchild, moving a under grandchild visits grandchild, child and then
      // a, which equals id, so the move is refused. A failed insert means cur was visited before.
      if (cur == id || !seen.insert(cur).second) {
        return kit::Fail(kit::Error::Invalid("category cannot move into its child"));
      }
      auto it = parent_of.find(cur);
      // A parent id that has no row ends the walk as a top-level category would.
      cur = it == parent_of.end() ? std::string_view() : it->second;
    }
  }
  if (auto st = repo_.Categories->SetCategoryParent(ctx, id, parent_id, boards_->clock_->Now().UTC()); !st) {
    return kit::Fail(st.error());
  }
  boards_->live_.Publish("catalog", "");
  return repo_.Categories->GetCategory(ctx, id);
}

kit::Status Categories::DeleteCategory(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("category id is required"));
  // MoveCategory and MoveBoard take the same lock, so neither can change the subtree between the
  // listing and the deletes.
  kit::MutexLock lock(boards_->write_mu_);
  auto all = repo_.Categories->ListCategories(ctx);
  if (!all) return kit::Fail(all.error());
  bool found = false;
  for (const auto& c : *all) found = found || c.ID == id;
  if (!found) return kit::Failf("kanban category {} not found", id);
  // The category and its descendants, by passes until one adds nothing.
  std::unordered_set<std::string> doomed{std::string(id)};
  // The list may come in any order. If it holds grandchild, child, root, the first pass adds
  // child, the second grandchild, and the third nothing. Known ids are skipped, so a stored cycle
  // cannot keep this going.
  for (bool added = true; added;) {
    added = false;
    for (const auto& c : *all) {
      if (doomed.contains(c.ParentID) && !doomed.contains(c.ID)) {
        doomed.insert(c.ID);
        added = true;
      }
    }
  }
  auto boards = repo_.Boards->ListBoards(ctx);
  if (!boards) return kit::Fail(boards.error());
  // Boards go before the categories they are filed in. A failure here returns at once, with the
  // categories still in place and the boards deleted so far gone.
  for (const auto& b : *boards) {
    if (!doomed.contains(b.CategoryID)) continue;
    if (auto st = boards_->Delete(ctx, b.ID); !st) return kit::Fail(st.error());
  }
  // Leaves first: a pass deletes every category that no other doomed
  // category names as its parent. A pass that deletes nothing means the
  // stored tree holds a cycle.
  std::unordered_map<std::string, std::string> parents;
  for (const auto& c : *all) {
    if (doomed.contains(c.ID)) parents.emplace(c.ID, c.ParentID);
  }
  while (!parents.empty()) {
    std::unordered_set<std::string> held;
    for (const auto& [cid, pid] : parents) {
      // The parent of the category being deleted lies outside the map and so is not held. A
      // category that is its own parent is excluded too, or it could never become a leaf.
      if (pid != cid && parents.contains(pid)) held.insert(pid);
    }
    // Collected first because erasing from parents inside the loop over it would invalidate the
    // iterator. For C1 > C2 > C3 the rounds delete C3, then C2, then C1.
    std::vector<std::string> leaves;
    for (const auto& [cid, pid] : parents) {
      if (!held.contains(cid)) leaves.push_back(cid);
    }
    if (leaves.empty()) return kit::Failf("kanban category cycle while deleting {}", id);
    for (const auto& leaf : leaves) {
      if (auto st = repo_.Categories->DeleteCategory(ctx, leaf); !st) return kit::Fail(st.error());
      parents.erase(leaf);
    }
  }
  boards_->live_.Publish("catalog", "");
  return {};
}

// The board id is used as requireBoardID returns it, with surrounding spaces gone, for both the
// write and the published record. An empty category id takes the board out of its category.
kit::Status Categories::MoveBoard(const kit::Context& ctx, std::string_view board_id, std::string_view category_id) {
  auto id = requireBoardID(board_id);
  if (!id) return kit::Fail(id.error());
  kit::MutexLock lock(boards_->write_mu_);
  if (!category_id.empty()) {
    if (auto c = repo_.Categories->GetCategory(ctx, category_id); !c) return kit::Fail(c.error());
  }
  if (auto st = repo_.Boards->SetBoardCategory(ctx, *id, category_id, boards_->clock_->Now().UTC()); !st) {
    return kit::Fail(st.error());
  }
  // The tree itself is unchanged, so the record names the moved board instead of announcing the
  // catalog.
  boards_->live_.Publish("moved", *id);
  return {};
}

}  // namespace app::kanban
