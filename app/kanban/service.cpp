// The kanban service: construction and the board operations.
#include "app/kanban/service.h"

#include <algorithm>
#include <unordered_map>

#include "app/kanban/normalize.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/timefmt.h"

namespace app::kanban {

namespace {

// The x of each default column matches what layoutColumnsInOrder would give: 72, then 72 + 300 +
// 48 = 420, then 420 + 300 + 48 = 768. A change to the default width or the gap has to be carried
// into these numbers.
struct KanbanDefaultColumn {
  const char* title;
  const char* color;
  double x;
};

// The columns of every new board, in sort order.
constexpr KanbanDefaultColumn kKanbanDefaultColumns[] = {
    {"未开始", "fog", 72},
    {"进行中", "lemon", 420},
    {"已完成", "mint", 768},
};

}  // namespace

// A service exists only with all four repositories set, which is why the methods use them without
// a null check. A null clock is allowed and means the real one.
kit::Result<std::shared_ptr<Service>> Service::New(KanbanRepositories repo,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!repo.Boards || !repo.Columns || !repo.Items || !repo.Categories) {
    return kit::Fail("kanban repository is required");
  }
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo);
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

kit::Result<std::vector<KanbanBoard>> Service::List(const kit::Context& ctx) { return repo_.Boards->ListBoards(ctx); }

// Joins three reads in memory: the board, its columns and all its items. The board is read first,
// so a missing board is reported before the other queries run.
kit::Result<KanbanBoard> Service::Load(const kit::Context& ctx, std::string_view board_id) {
  auto id = requireBoardID(board_id);
  if (!id) return kit::Fail(id.error());
  auto board = repo_.Boards->GetBoard(ctx, *id);
  if (!board) return kit::Fail(board.error());
  auto columns = repo_.Columns->ListColumns(ctx, *id);
  if (!columns) return kit::Fail(columns.error());
  auto items = repo_.Items->ListBoardItems(ctx, *id);
  if (!items) return kit::Fail(items.error());
  // Maps a column id to its position, so each item is placed with one lookup. Items keep the order
  // the repository gave them within their column, and an item whose column is not in the list is
  // left out.
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < columns->size(); ++i) at.emplace((*columns)[i].ID, i);
  for (auto& item : *items) {
    auto it = at.find(item.ColumnID);
    if (it != at.end()) (*columns)[it->second].Items.push_back(std::move(item));
  }
  board->Columns = std::move(*columns);
  return board;
}

kit::Result<KanbanBoard> Service::Create(const kit::Context& ctx, std::string_view title) {
  return CreateIn(ctx, title, "");
}

kit::Result<KanbanBoard> Service::CreateIn(const kit::Context& ctx, std::string_view title,
                                           std::string_view category_id) {
  auto t = normalizeBoardTitle(title);
  if (!t) return kit::Fail(t.error());
  // An empty category id means no category and skips the lookup; any other must exist before the
  // board is stored.
  if (!category_id.empty()) {
    if (auto c = repo_.Categories->GetCategory(ctx, category_id); !c) return kit::Fail(c.error());
  }
  KanbanBoard b;
  b.ID = kit::NewID();
  b.CategoryID = std::string(category_id);
  b.Title = std::move(*t);
  b.Color = "";
  b.ViewportX = 0;
  b.ViewportY = 0;
  b.ViewportZoom = 1;
  b.ArrangeMode = "natural";
  // One clock reading serves the board and its columns, so their created and updated times are all
  // equal.
  b.CreatedAt = clock_->Now().UTC();
  b.UpdatedAt = b.CreatedAt;
  // The board is stored before its columns, which refer to it by id.
  if (auto st = repo_.Boards->CreateBoard(ctx, b); !st) return kit::Fail(st.error());
  int64_t sort = 0;
  for (const auto& d : kKanbanDefaultColumns) {
    KanbanColumn c;
    c.ID = kit::NewID();
    c.BoardID = b.ID;
    c.Title = d.title;
    c.Color = d.color;
    c.X = d.x;
    c.Y = kLayoutOriginY;
    c.Width = kDefaultColumnWidth;
    c.Height = 0;
    c.SortIndex = sort++;
    c.ShowNumbers = false;
    c.CreatedAt = b.CreatedAt;
    c.UpdatedAt = b.CreatedAt;
    if (auto st = repo_.Columns->CreateColumn(ctx, c); !st) return kit::Fail(st.error());
    b.Columns.push_back(std::move(c));
  }
  // Set from the columns just built, so the returned board shows 3 without another read.
  b.ColumnCount = static_cast<int64_t>(b.Columns.size());
  // Published once, after the last column is stored, so a subscriber that loads the board on this
  // change can find it complete.
  live_.Publish("created", b.ID);
  return b;
}

kit::Result<KanbanBoard> Service::UpdateTitle(const kit::Context& ctx, std::string_view board_id,
                                              std::string_view title) {
  // The title is checked before the board is read, so a bad title is reported even when the board
  // does not exist.
  auto t = normalizeBoardTitle(title);
  if (!t) return kit::Fail(t.error());
  auto b = Load(ctx, board_id);
  if (!b) return kit::Fail(b.error());
  kit::Time now = clock_->Now().UTC();
  if (auto st = repo_.Boards->UpdateTitle(ctx, b->ID, *t, now); !st) return kit::Fail(st.error());
  // The loaded copy gets the same values that were just stored, which saves a second read.
  b->Title = std::move(*t);
  b->UpdatedAt = now;
  live_.Publish("updated", b->ID);
  return b;
}

kit::Result<KanbanBoard> Service::SetColor(const kit::Context& ctx, std::string_view board_id,
                                           std::string_view color) {
  auto c = normalizeBoardColor(color);
  if (!c) return kit::Fail(c.error());
  auto b = Load(ctx, board_id);
  if (!b) return kit::Fail(b.error());
  // No time is passed and no change is published, so the board's update time stays as loaded.
  if (auto st = repo_.Boards->SetColor(ctx, b->ID, *c); !st) return kit::Fail(st.error());
  b->Color = std::move(*c);
  return b;
}

kit::Status Service::Delete(const kit::Context& ctx, std::string_view board_id) {
  auto id = requireBoardID(board_id);
  if (!id) return kit::Fail(id.error());
  if (auto st = repo_.Boards->DeleteBoard(ctx, *id); !st) return kit::Fail(st.error());
  // Carries the trimmed id, so subscribers see the same id the store was given.
  live_.Publish("deleted", *id);
  return {};
}

kit::Result<KanbanBoard> Service::SaveViewport(const kit::Context& ctx, std::string_view board_id, double x, double y,
                                               double zoom) {
  auto b = Load(ctx, board_id);
  if (!b) return kit::Fail(b.error());
  // Written as a negated range so that NaN is refused too: every comparison with NaN is false, and
  // a plain "below or above" test would let it through.
  if (!(zoom >= kMinZoom && zoom <= kMaxZoom)) {
    return kit::Failf(kit::ErrorKind::kInvalid, "zoom must be between {} and {}", kit::FormatFloat(kMinZoom),
                      kit::FormatFloat(kMaxZoom));
  }
  kit::Time now = clock_->Now().UTC();
  if (auto st = repo_.Boards->UpdateViewport(ctx, b->ID, x, y, zoom, now); !st) return kit::Fail(st.error());
  b->ViewportX = x;
  b->ViewportY = y;
  b->ViewportZoom = zoom;
  b->UpdatedAt = now;
  // The new view is stored and stamped, but no change is published for it.
  return b;
}

kit::Result<KanbanBoard> Service::SaveArrange(const kit::Context& ctx, std::string_view board_id,
                                              std::string_view mode) {
  auto m = normalizeArrange(mode);
  if (!m) return kit::Fail(m.error());
  auto b = Load(ctx, board_id);
  if (!b) return kit::Fail(b.error());
  kit::Time now = clock_->Now().UTC();
  if (auto st = repo_.Boards->UpdateArrangeMode(ctx, b->ID, *m, now); !st) return kit::Fail(st.error());
  b->ArrangeMode = *m;
  b->UpdatedAt = now;
  // Only "order" moves columns; "natural" stores the mode and leaves the positions alone. The
  // layout works on the columns Load brought in, so the returned board already has the new places.
  if (*m == "order") {
    if (auto st = layoutColumnsInOrder(ctx, *b); !st) return kit::Fail(st.error());
  }
  live_.Publish("updated", b->ID);
  return b;
}

// Packs the columns into one row, left to right, by their present x. With widths 200 and 300 at x
// 100 and 500, the first goes to 72 and the second to 72 + 200 + 48 = 320.
kit::Status Service::layoutColumnsInOrder(const kit::Context& ctx, KanbanBoard& board) {
  // Sort index and then id break ties, so columns at the same x come out in the same order on each
  // run.
  std::sort(board.Columns.begin(), board.Columns.end(), [](const KanbanColumn& a, const KanbanColumn& b) {
    if (a.X != b.X) return a.X < b.X;
    if (a.SortIndex != b.SortIndex) return a.SortIndex < b.SortIndex;
    return a.ID < b.ID;
  });
  kit::Time now = clock_->Now().UTC();
  double cursor = kLayoutOriginX;
  for (size_t i = 0; i < board.Columns.size(); ++i) {
    KanbanColumn& c = board.Columns[i];
    int64_t index = static_cast<int64_t>(i);
    // A column already in place is not written and keeps its update time, so a second run over the
    // same board stores nothing.
    if (c.X != cursor || c.Y != kLayoutOriginY || c.SortIndex != index) {
      c.X = cursor;
      c.Y = kLayoutOriginY;
      c.SortIndex = index;
      c.UpdatedAt = now;
      if (auto st = repo_.Columns->UpdateColumn(ctx, c); !st) return kit::Fail(st.error());
    }
    // Advances for unmoved columns too, since the next place depends on them; a column of width 0
    // takes up just the gap of 48.
    cursor += c.Width + kColumnGap;
  }
  return {};
}

}  // namespace app::kanban
