// Kanban board restore: the whole snapshot is checked in memory, then the
// board's content is swapped in one repository call.
#include <unordered_set>

#include "app/kanban/normalize.h"
#include "app/kanban/content.h"
#include "kit/mutex.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::kanban {

namespace {

// The snapshot checked and built into the records to store, or the first
// fault.
kit::Result<std::vector<KanbanColumn>> buildRestoreColumns(const std::string& board_id,
                                                           const std::vector<RestoreColumnInput>& columns) {
  // Counted up front to size the item set once, since it spans the whole snapshot and not one
  // column.
  size_t item_count = 0;
  for (const auto& c : columns) item_count += c.Items.size();
  // Columns and items have separate sets, so a column and an item may share an id, while the same
  // item id in two columns is refused.
  std::unordered_set<std::string> column_ids;
  std::unordered_set<std::string> item_ids;
  column_ids.reserve(columns.size());
  item_ids.reserve(item_count);
  std::vector<KanbanColumn> out;
  out.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const RestoreColumnInput& in = columns[i];
    // The trimmed id is the one compared and stored, so "c1" and " c1 " count as duplicates.
    std::string id(kit::TrimSpace(in.Column.ID));
    if (id.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "column[{}] id is required", i);
    if (!column_ids.insert(id).second) return kit::Failf(kit::ErrorKind::kInvalid, "duplicate column id: {}", id);
    if (in.Column.SortIndex < 0) {
      return kit::Failf(kit::ErrorKind::kInvalid, "column[{}] sort_index must be >= 0", i);
    }
    auto tc = normalizeColumn(in.Column.Title, in.Column.Color);
    if (!tc) return kit::Fail(kit::Wrap(tc.error(), "column[{}]", i));
    auto created = parseKanbanTime(in.CreatedAt, "column created_at");
    if (!created) return kit::Fail(kit::Wrap(created.error(), "column[{}]", i));
    auto updated = parseKanbanTime(in.UpdatedAt, "column updated_at");
    if (!updated) return kit::Fail(kit::Wrap(updated.error(), "column[{}]", i));
    // Starts from a full copy so that unchecked fields such as X, Y and Width pass through as
    // sent. Items held inside the column record are discarded; the ones restored come from
    // in.Items.
    KanbanColumn col = in.Column;
    col.Items.clear();
    col.Items.reserve(in.Items.size());
    for (size_t k = 0; k < in.Items.size(); ++k) {
      const RestoreItemInput& it = in.Items[k];
      std::string item_id(kit::TrimSpace(it.Item.ID));
      if (item_id.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "column[{}].item[{}] id is required", i, k);
      if (!item_ids.insert(item_id).second) {
        return kit::Failf(kit::ErrorKind::kInvalid, "duplicate item id: {}", item_id);
      }
      if (kit::TrimSpace(it.Item.ColumnID) != id) {
        return kit::Failf(kit::ErrorKind::kInvalid, "column[{}].item[{}] column_id must be {}", i, k, id);
      }
      if (it.Item.SortIndex < 0) {
        return kit::Failf(kit::ErrorKind::kInvalid, "column[{}].item[{}] sort_index must be >= 0", i, k);
      }
      auto title = normalizeItemTitle(it.Item.Title);
      if (!title) return kit::Fail(kit::Wrap(title.error(), "column[{}].item[{}]", i, k));
      // normalizeItemTitle lets an empty title through, so the stricter rule of a restore is
      // applied here.
      if (title->empty()) return kit::Failf(kit::ErrorKind::kInvalid, "column[{}].item[{}] title is required", i, k);
      auto color = normalizeColor(it.Item.Color);
      if (!color) return kit::Fail(kit::Wrap(color.error(), "column[{}].item[{}]", i, k));
      auto item_created = parseKanbanTime(it.CreatedAt, "item created_at");
      if (!item_created) return kit::Fail(kit::Wrap(item_created.error(), "column[{}].item[{}]", i, k));
      auto item_updated = parseKanbanTime(it.UpdatedAt, "item updated_at");
      if (!item_updated) return kit::Fail(kit::Wrap(item_updated.error(), "column[{}].item[{}]", i, k));
      // Every field as sent, but for those checked and normalised here.
      KanbanItem item = it.Item;
      item.ID = std::move(item_id);
      item.ColumnID = id;
      item.Title = std::move(*title);
      item.Color = std::move(*color);
      item.CreatedAt = *item_created;
      item.UpdatedAt = *item_updated;
      col.Items.push_back(std::move(item));
    }
    // The id is moved out only now because the item loop above compares against it and copies it
    // into each item.
    col.ID = std::move(id);
    // The target board's id replaces whatever board id the snapshot carried.
    col.BoardID = board_id;
    col.Title = std::move(tc->first);
    col.Color = std::move(tc->second);
    col.CreatedAt = *created;
    col.UpdatedAt = *updated;
    out.push_back(std::move(col));
  }
  return out;
}

}  // namespace

// Checks run in the order board, mode, snapshot, and the first fault is the one reported. Nothing
// is written until all three have passed, so a refused snapshot leaves the stored board as it was.
kit::Result<KanbanBoard> Content::Restore(const kit::Context& ctx, std::string_view board_id,
                                          std::string_view arrange_mode,
                                          const std::vector<RestoreColumnInput>& columns) {
  // Held until return, so the load, the swap, the publish and the final read are one step to any
  // other holder of this mutex. Load does not take it, which is why it can be called twice in
  // here.
  kit::MutexLock lock(boards_->write_mu_);
  auto board = boards_->Load(ctx, board_id);
  if (!board) return kit::Fail(board.error());
  auto mode = normalizeArrange(arrange_mode);
  if (!mode) return kit::Fail(mode.error());
  auto built = buildRestoreColumns(board->ID, columns);
  if (!built) return kit::Fail(built.error());
  if (auto st = repo_.Boards->ReplaceBoardContent(ctx, board->ID, *mode, *built, boards_->clock_->Now().UTC()); !st) {
    return kit::Fail(st.error());
  }
  // Published after the store has accepted the swap, so a failed replace announces nothing and a
  // subscriber that reloads can find the new content.
  boards_->live_.Publish("updated", board->ID);
  // Read back so that the caller gets the stored state, not an echo of its input. An error from
  // here comes after the swap was stored and published.
  return boards_->Load(ctx, board->ID);
}

}  // namespace app::kanban
