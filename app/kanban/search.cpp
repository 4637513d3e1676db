// Kanban search: cards, then columns, then boards whose title holds the
// query.
#include "app/kanban/content.h"
#include "app/store/search.h"
#include "kit/text.h"

namespace app::kanban {

namespace {

// Both values come from the title alone. When the helpers find no match in it they stay empty, and
// the hit is still kept.
void kanbanFillMatch(SearchHit& hit, std::string_view query, const std::string& title) {
  hit.Snippet = store::BestSnippet(query, {title});
  hit.Fields = store::HitFields(query, {{"title", title}});
}

}  // namespace

// repo_ is read through boards_, so boards_ must be declared before repo_ in the class, and the
// service passed in must not be null.
Content::Content(std::shared_ptr<Service> boards) : boards_(std::move(boards)), repo_(boards_->repo_) {}

kit::Result<std::vector<SearchHit>> Content::Search(const kit::Context& ctx, std::string_view query, int64_t limit) {
  std::string_view q = kit::TrimSpace(query);
  if (q.empty()) return kit::Fail(kit::Error::Invalid("search query is required"));
  // The limit goes to each of the three queries separately, so a limit of 2 can give six hits.
  if (limit <= 0) limit = 80;
  auto boards = repo_.Boards->SearchBoards(ctx, q, limit);
  if (!boards) return kit::Fail(boards.error());
  auto columns = repo_.Columns->SearchColumns(ctx, q, limit);
  if (!columns) return kit::Fail(columns.error());
  auto items = repo_.Items->SearchItems(ctx, q, limit);
  if (!items) return kit::Fail(items.error());
  std::vector<SearchHit> hits;
  hits.reserve(items->size() + columns->size() + boards->size());
  // Cards come first in the result although boards were queried first; a failure of any query
  // returns before this point, so there are no partial results.
  for (auto& m : *items) {
    SearchHit h;
    h.Kind = "item";
    h.BoardID = std::move(m.BoardID);
    h.BoardTitle = std::move(m.BoardTitle);
    h.ColumnTitle = std::move(m.ColumnTitle);
    h.Item = std::move(m.Item);
    kanbanFillMatch(h, q, h.Item.Title);
    hits.push_back(std::move(h));
  }
  for (auto& m : *columns) {
    SearchHit h;
    h.Kind = "column";
    // Copied, not moved, because the whole column record is moved into the hit two lines below.
    h.BoardID = m.Column.BoardID;
    h.BoardTitle = std::move(m.BoardTitle);
    h.Column = std::move(m.Column);
    kanbanFillMatch(h, q, h.Column.Title);
    hits.push_back(std::move(h));
  }
  for (auto& b : *boards) {
    SearchHit h;
    h.Kind = "board";
    h.Board = std::move(b);
    kanbanFillMatch(h, q, h.Board.Title);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace app::kanban
