// The column and card operations of the kanban service, with the card
// renumbering steps.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app/kanban/normalize.h"
#include "app/kanban/service.h"
#include "kit/id.h"
#include "kit/mutex.h"
#include "kit/text.h"
#include "kit/timefmt.h"
#include "kit/version.h"

namespace app::kanban {

namespace {

// n is the number of cards in the column, so the title takes the next number: a column of four
// gives 任务5. UpdateItem counts the card being retitled as well, so blanking a title in a column of
// four also gives 任务5.
std::string kanbanDefaultItemTitle(size_t n) { return fmt::format("任务{}", n + 1); }

// MoveItem and rewriteColumnOrder both refuse an index with this error, so the wording is the same
// whichever check catches it.
kit::Error kanbanIndexOutOfRange(int64_t index, std::string_view column_id) {
  return kit::Errorf(kit::ErrorKind::kInvalid, "sort_index {} is out of range for column {}", index, column_id);
}

}  // namespace

// The lock covers the span from reading the highest sort index to storing the column, so two
// concurrent creates cannot both take the same index. The board is resolved before the input is
// validated, so an unknown board is reported ahead of a bad colour.
kit::Result<KanbanColumn> Service::CreateColumn(const kit::Context& ctx, std::string_view board_id,
                                                const ColumnInput& in) {
  kit::MutexLock lock(write_mu_);
  auto b = Load(ctx, board_id);
  if (!b) return kit::Fail(b.error());
  auto tc = normalizeColumn(in.Title, in.Color);
  if (!tc) return kit::Fail(tc.error());
  auto max = repo_.Columns->MaxColumnSortIndex(ctx, b->ID);
  if (!max) return kit::Fail(max.error());
  KanbanColumn c;
  c.ID = kit::NewID();
  kit::Time now = clock_->Now().UTC();
  c.BoardID = b->ID;
  c.Title = std::move(tc->first);
  c.Color = std::move(tc->second);
  // Zero means "not given" and takes the default; a negative width is stored as it came. Height
  // has no such default.
  c.Width = in.Width == 0 ? kDefaultColumnWidth : in.Width;
  c.Height = in.Height;
  c.X = in.X;
  c.Y = in.Y;
  // A position counts as missing when both coordinates are zero. One nonzero coordinate keeps the
  // pair as given, so (0, 250) stays at the left edge.
  if (in.X == 0 && in.Y == 0) {
    c.Y = kLayoutOriginY;
    if (b->Columns.empty()) {
      c.X = kLayoutOriginX;
    } else {
      // The rightmost edge decides, not the last column in the list, since columns can lie
      // anywhere. With columns at x 500 width 300 and x 100 width 200 the edges are 800 and 300,
      // so the new one starts at 800 plus the gap. Starting from a real column instead of 0 keeps
      // this right when all edges are negative.
      double right = b->Columns.front().X + b->Columns.front().Width;
      for (const auto& other : b->Columns) right = std::max(right, other.X + other.Width);
      c.X = right + kColumnGap;
    }
  }
  // One past the highest index, not the column count: after a delete has left 0 and 2, the count
  // would give 2 again, while this gives 3.
  c.SortIndex = *max + 1;
  c.ShowNumbers = in.ShowNumbers;
  c.CreatedAt = now;
  c.UpdatedAt = now;
  if (auto st = repo_.Columns->CreateColumn(ctx, c); !st) return kit::Fail(st.error());
  live_.Publish("updated", b->ID);
  return c;
}

// The input replaces the editable fields as a whole. Zeros for position and width are stored
// literally, unlike in CreateColumn, so a caller must send the values it wants to keep. Board,
// sort index and creation time come from the loaded record.
kit::Result<KanbanColumn> Service::UpdateColumn(const kit::Context& ctx, std::string_view column_id,
                                                const ColumnInput& in) {
  std::string_view id = kit::TrimSpace(column_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("column id is required"));
  kit::MutexLock lock(write_mu_);
  auto c = repo_.Columns->GetColumn(ctx, id);
  if (!c) return kit::Fail(c.error());
  // The stored UpdatedAt serves as the version. Checking it under the lock keeps other locked
  // writes from slipping in between the check and the store.
  if (auto st = kit::CheckVersion(in.Version, c->UpdatedAt); !st) return kit::Fail(st.error());
  auto tc = normalizeColumn(in.Title, in.Color);
  if (!tc) return kit::Fail(tc.error());
  c->Title = std::move(tc->first);
  c->Color = std::move(tc->second);
  c->X = in.X;
  c->Y = in.Y;
  c->Width = in.Width;
  c->Height = in.Height;
  c->ShowNumbers = in.ShowNumbers;
  // The new stamp is worked out from the old one as well as the clock, because the next
  // CheckVersion compares against it.
  c->UpdatedAt = kit::NextStamp(c->UpdatedAt, clock_->Now().UTC());
  if (auto st = repo_.Columns->UpdateColumn(ctx, *c); !st) return kit::Fail(st.error());
  auto items = repo_.Items->ListItems(ctx, c->ID);
  if (!items) return kit::Fail(items.error());
  c->Items = std::move(*items);
  live_.Publish("updated", c->BoardID);
  return c;
}

// The column is read before it is deleted because its board id is needed for the event afterwards.
// The remaining columns keep their sort indexes: deleting the middle one of 0, 1, 2 leaves 0 and
// 2.
kit::Status Service::DeleteColumn(const kit::Context& ctx, std::string_view column_id) {
  std::string_view id = kit::TrimSpace(column_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("column id is required"));
  auto c = repo_.Columns->GetColumn(ctx, id);
  if (!c) return kit::Fail(c.error());
  if (auto st = repo_.Columns->DeleteColumn(ctx, c->ID); !st) return kit::Fail(st.error());
  live_.Publish("updated", c->BoardID);
  return {};
}

// The column record and its cards are read separately and joined here. An unknown column fails
// before the cards are listed, so an empty list means a column without cards.
kit::Result<KanbanColumn> Service::GetColumn(const kit::Context& ctx, std::string_view column_id) {
  std::string_view id = kit::TrimSpace(column_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("column id is required"));
  auto c = repo_.Columns->GetColumn(ctx, id);
  if (!c) return kit::Fail(c.error());
  auto items = repo_.Items->ListItems(ctx, c->ID);
  if (!items) return kit::Fail(items.error());
  c->Items = std::move(*items);
  return c;
}

kit::Result<KanbanItem> Service::GetItem(const kit::Context& ctx, std::string_view item_id) {
  std::string_view id = kit::TrimSpace(item_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("item id is required"));
  return repo_.Items->GetItem(ctx, id);
}

kit::Result<KanbanItem> Service::CreateItem(const kit::Context& ctx, std::string_view column_id,
                                            const ItemInput& in) {
  std::string_view cid = kit::TrimSpace(column_id);
  if (cid.empty()) return kit::Fail(kit::Error::Invalid("column id is required"));
  kit::MutexLock lock(write_mu_);
  auto col = repo_.Columns->GetColumn(ctx, cid);
  if (!col) return kit::Fail(col.error());
  auto items = repo_.Items->ListItems(ctx, col->ID);
  if (!items) return kit::Fail(items.error());
  // Title and colour are both checked before the first write, so refused input leaves the
  // neighbours' indexes alone.
  auto title = normalizeItemTitle(in.Title);
  if (!title) return kit::Fail(title.error());
  if (title->empty()) *title = kanbanDefaultItemTitle(items->size());
  auto color = normalizeColor(in.Color);
  if (!color) return kit::Fail(color.error());
  KanbanItem item;
  item.ID = kit::NewID();
  kit::Time now = clock_->Now().UTC();
  // The insertion point is the first done card, or the end if there is none. With A0 B1 and a done
  // C2, p is 2: the new card takes 2 and C moves to 3.
  size_t p = items->size();
  for (size_t j = 0; j < items->size(); ++j) {
    if ((*items)[j].Done) {
      p = j;
      break;
    }
  }
  // The cards from the insertion point on move down one place; each is
  // written, whether or not its index changes.
  std::vector<KanbanItem> shifted;
  shifted.reserve(items->size() - p);
  for (size_t j = p; j < items->size(); ++j) {
    KanbanItem moved = (*items)[j];
    moved.SortIndex = static_cast<int64_t>(j) + 1;
    moved.UpdatedAt = now;
    shifted.push_back(std::move(moved));
  }
  // The neighbours move first, so place p is vacated before the new card is stored there.
  if (auto st = repo_.Items->UpdateItems(ctx, shifted); !st) return kit::Fail(st.error());
  item.ColumnID = col->ID;
  item.Title = std::move(*title);
  item.Done = in.Done;
  item.Color = std::move(*color);
  item.ShowNumbers = in.ShowNumbers;
  item.SortIndex = static_cast<int64_t>(p);
  item.CreatedAt = now;
  item.UpdatedAt = now;
  if (auto st = repo_.Items->CreateItem(ctx, item); !st) return kit::Fail(st.error());
  // A done card has just been stored in front of the other done cards and must go behind them.
  // Adding done E to A0 B1 D2 with done C3 first gives E3 C4; placeByDone turns that into C3 E4.
  if (item.Done) {
    if (auto st = placeByDone(ctx, col->ID, item.ID, true); !st) return kit::Fail(st.error());
    // placeByDone writes its own copies of the cards, so the local item still holds index p and
    // has to be read back.
    auto stored = repo_.Items->GetItem(ctx, item.ID);
    if (!stored) return kit::Fail(stored.error());
    item = std::move(*stored);
  }
  live_.Publish("updated", col->BoardID);
  return item;
}

kit::Result<KanbanItem> Service::UpdateItem(const kit::Context& ctx, std::string_view item_id, const ItemInput& in) {
  std::string_view id = kit::TrimSpace(item_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("item id is required"));
  kit::MutexLock lock(write_mu_);
  auto item = repo_.Items->GetItem(ctx, id);
  if (!item) return kit::Fail(item.error());
  if (auto st = kit::CheckVersion(in.Version, item->UpdatedAt); !st) return kit::Fail(st.error());
  // Kept before the input overwrites it, since the regrouping below depends on whether the flag
  // flipped.
  bool was_done = item->Done;
  auto title = normalizeItemTitle(in.Title);
  if (!title) return kit::Fail(title.error());
  if (title->empty()) {
    auto items = repo_.Items->ListItems(ctx, item->ColumnID);
    if (!items) return kit::Fail(items.error());
    *title = kanbanDefaultItemTitle(items->size());
  }
  auto color = normalizeColor(in.Color);
  if (!color) return kit::Fail(color.error());
  item->Title = std::move(*title);
  item->Done = in.Done;
  item->Color = std::move(*color);
  item->ShowNumbers = in.ShowNumbers;
  item->UpdatedAt = kit::NextStamp(item->UpdatedAt, clock_->Now().UTC());
  if (auto st = repo_.Items->UpdateItem(ctx, *item); !st) return kit::Fail(st.error());
  // Only a flip of the done flag regroups the column. A new title or colour leaves the order
  // alone, along with the stamps of the other cards. The flag is already stored at this point, as
  // placeByDone expects.
  if (item->Done != was_done) {
    if (auto st = placeByDone(ctx, item->ColumnID, item->ID, item->Done); !st) return kit::Fail(st.error());
    // The regrouping may have given the card a new index and a later UpdatedAt, which the caller
    // needs as its next version.
    auto stored = repo_.Items->GetItem(ctx, item->ID);
    if (!stored) return kit::Fail(stored.error());
    item = std::move(stored);
  }
  auto col = repo_.Columns->GetColumn(ctx, item->ColumnID);
  if (!col) return kit::Fail(col.error());
  live_.Publish("updated", col->BoardID);
  return item;
}

// The index is the card's final place among the target's other cards, so the same range rule
// serves moves within a column and between columns.
kit::Result<KanbanItem> Service::MoveItem(const kit::Context& ctx, std::string_view item_id,
                                          std::string_view target_column_id, int64_t index) {
  std::string_view id = kit::TrimSpace(item_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("item id is required"));
  std::string_view cid = kit::TrimSpace(target_column_id);
  if (cid.empty()) return kit::Fail(kit::Error::Invalid("column id is required"));
  kit::MutexLock lock(write_mu_);
  auto target = repo_.Columns->GetColumn(ctx, cid);
  if (!target) return kit::Fail(target.error());
  auto item = repo_.Items->GetItem(ctx, id);
  if (!item) return kit::Fail(item.error());
  std::string source_id = item->ColumnID;
  if (index < 0) return kit::Fail(kit::Error::Invalid("sort_index must be >= 0"));
  auto items = repo_.Items->ListItems(ctx, target->ID);
  if (!items) return kit::Fail(items.error());
  // The moved card is left out of the count. In its own column of three, others is 2, so index 2
  // is the end and 3 is refused; in another column of two cards, index 2 appends.
  int64_t others = 0;
  for (const auto& other : *items) {
    if (other.ID != item->ID) ++others;
  }
  if (index > others) return kit::Fail(kanbanIndexOutOfRange(index, target->ID));
  // The card is stored in the target first because rewriteColumnOrder looks it up in that column's
  // listing. Until then it may share its index with a card already there; the rewrite takes it out
  // and inserts it at the index, so the tie does not affect the result.
  item->ColumnID = target->ID;
  item->SortIndex = index;
  // The card is stamped here because writeSortOrder will find its index already right and skip it.
  item->UpdatedAt = clock_->Now().UTC();
  if (auto st = repo_.Items->UpdateItem(ctx, *item); !st) return kit::Fail(st.error());
  if (auto st = rewriteColumnOrder(ctx, target->ID, item->ID, index); !st) return kit::Fail(st.error());
  std::string source_board;
  // Within one column the rewrite has already closed the gap; another column is left with a hole
  // that needs compacting.
  if (source_id != target->ID) {
    if (auto st = compactColumn(ctx, source_id); !st) return kit::Fail(st.error());
    // The source board is told too, so that its live view drops the card; a
    // source column that is gone has no board to tell.
    if (auto src = repo_.Columns->GetColumn(ctx, source_id); src) source_board = src->BoardID;
  }
  auto moved = repo_.Items->GetItem(ctx, item->ID);
  if (!moved) return kit::Fail(moved.error());
  live_.Publish("updated", target->BoardID);
  // A move between two columns of one board publishes a single event.
  if (!source_board.empty() && source_board != target->BoardID) live_.Publish("updated", source_board);
  return moved;
}

// The record read before the delete supplies the column id for closing the gap: deleting A from A0
// B1 C2 leaves B1 C2, which becomes B0 C1.
kit::Status Service::DeleteItem(const kit::Context& ctx, std::string_view item_id) {
  std::string_view id = kit::TrimSpace(item_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("item id is required"));
  kit::MutexLock lock(write_mu_);
  auto item = repo_.Items->GetItem(ctx, id);
  if (!item) return kit::Fail(item.error());
  if (auto st = repo_.Items->DeleteItem(ctx, item->ID); !st) return kit::Fail(st.error());
  if (auto st = compactColumn(ctx, item->ColumnID); !st) return kit::Fail(st.error());
  auto col = repo_.Columns->GetColumn(ctx, item->ColumnID);
  if (!col) return kit::Fail(col.error());
  live_.Publish("updated", col->BoardID);
  return {};
}

// ---- renumbering

kit::Status Service::writeSortOrder(const kit::Context& ctx, std::vector<KanbanItem> items) {
  // The order of the list is the order wanted, and each card's index becomes its position. No lock
  // is taken here; the public methods above hold write_mu_ when they reach this step.
  kit::Time now = clock_->Now().UTC();
  std::vector<KanbanItem> changed;
  for (size_t pos = 0; pos < items.size(); ++pos) {
    KanbanItem& item = items[pos];
    // A card already in place is not written and keeps its UpdatedAt, so a version a client holds
    // for it stays valid.
    if (item.SortIndex == static_cast<int64_t>(pos)) continue;
    item.SortIndex = static_cast<int64_t>(pos);
    item.UpdatedAt = now;
    changed.push_back(std::move(item));
  }
  return repo_.Items->UpdateItems(ctx, changed);
}

// Keeps the order in which the cards are listed and only closes gaps in the numbering.
kit::Status Service::compactColumn(const kit::Context& ctx, std::string_view column_id) {
  auto items = repo_.Items->ListItems(ctx, column_id);
  if (!items) return kit::Fail(items.error());
  return writeSortOrder(ctx, std::move(*items));
}

// The card must already be stored in this column. The index must not be negative: only the upper
// bound is checked here, and MoveItem has refused negatives earlier.
kit::Status Service::rewriteColumnOrder(const kit::Context& ctx, std::string_view column_id,
                                        std::string_view item_id, int64_t index) {
  auto items = repo_.Items->ListItems(ctx, column_id);
  if (!items) return kit::Fail(items.error());
  std::vector<KanbanItem> others;
  others.reserve(items->size());
  std::optional<KanbanItem> card;
  for (auto& i : *items) {
    if (!card && i.ID == item_id) {
      card = std::move(i);
    } else {
      others.push_back(std::move(i));
    }
  }
  if (!card) return kit::Fail(ErrKanbanItemNotFound);
  if (index > static_cast<int64_t>(others.size())) return kit::Fail(kanbanIndexOutOfRange(index, column_id));
  // An index equal to the number of other cards inserts at the end.
  others.insert(others.begin() + index, std::move(*card));
  return writeSortOrder(ctx, std::move(others));
}

// Puts undone cards ahead of done ones, keeps the listed order within each group, and places the
// card last in its own group. For done C0, A1, done B2, marking A done gives C0 B1 A2.
kit::Status Service::placeByDone(const kit::Context& ctx, std::string_view column_id, std::string_view item_id,
                                 bool done) {
  auto items = repo_.Items->ListItems(ctx, column_id);
  if (!items) return kit::Fail(items.error());
  std::vector<KanbanItem> undone_group;
  std::vector<KanbanItem> done_group;
  std::optional<KanbanItem> card;
  for (auto& i : *items) {
    if (!card && i.ID == item_id) {
      card = std::move(i);
    } else if (i.Done) {
      done_group.push_back(std::move(i));
    } else {
      undone_group.push_back(std::move(i));
    }
  }
  if (!card) return kit::Fail(ErrKanbanItemNotFound);
  // This sets the flag on the copy used for grouping. writeSortOrder stores only cards whose index
  // changes, so callers must have stored the flag beforehand.
  card->Done = done;
  (done ? done_group : undone_group).push_back(std::move(*card));
  for (auto& i : done_group) undone_group.push_back(std::move(i));
  return writeSortOrder(ctx, std::move(undone_group));
}

}  // namespace app::kanban
