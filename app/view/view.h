// The JSON views of the workspace records, written once for the routes and
// the agent tools, keys in their fixed order. The two readers see nearly the
// same views; where they differ, the reader chooses. Pure functions, safe
// from any thread.
#pragma once

#include "app/port/archive.h"
#include "app/port/kanban.h"
#include "app/port/plan.h"
#include "app/store/archive.h"
#include "app/store/briefing.h"
#include "app/store/datasource.h"
#include "app/store/discover.h"
#include "app/store/kanban.h"
#include "app/store/knowledge.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "app/store/profile.h"
#include "kit/json.h"

namespace app::view {

// Who reads a view. A route writes a time every record carries (created,
// updated, generated) in the stored form even when it is zero; a tool writes
// "" for any zero time. A time that may be unset is "" when zero for both.
enum class Reader { kRoute, kTool };

// A view bound to its reader, for the lists of records:
// viewList(items, view::ForTool<view::KanbanItem>).
template <auto View>
inline constexpr auto ForRoute = [](const auto& rec) { return View(rec, Reader::kRoute); };
template <auto View>
inline constexpr auto ForTool = [](const auto& rec) { return View(rec, Reader::kTool); };

kit::OrderedJSON ArchiveTag(const store::ArchiveTag& t, Reader r);
kit::OrderedJSON ArchiveEntry(const store::ArchiveEntry& e, Reader r);
kit::OrderedJSON ArchiveWorkspace(const port::ArchiveWorkspaceState& w);
// The entries an import stored, as the routes show them, and whether the
// import was cancelled.
kit::OrderedJSON ArchiveImport(bool cancelled, const std::vector<store::ArchiveEntry>& entries);
// A route's search hit: the entry with its snippet and the fields that hit,
// null when the search had no query.
kit::OrderedJSON ArchiveHit(const port::ArchiveHit& h);

// The routes' views of the knowledge base; its tags are the file tree's, as
// the library's are.
kit::OrderedJSON KnowledgeNode(const store::KnowledgeNode& n);

kit::OrderedJSON DatasourceCategory(const store::DatasourceCategory& c);

kit::OrderedJSON BriefingItem(const store::BriefingItem& it, Reader r);
kit::OrderedJSON Briefing(const store::Briefing& b, Reader r);

kit::OrderedJSON DiscoverFollow(const store::DiscoverFollow& f, Reader r);
kit::OrderedJSON DiscoverHot(const store::DiscoverHot& h, Reader r);
kit::OrderedJSON DiscoverNews(const store::DiscoverNews& n, Reader r);
kit::OrderedJSON DiscoverFollowPost(const store::DiscoverFollowPost& p, Reader r);

kit::OrderedJSON KanbanItem(const store::KanbanItem& it, Reader r);
kit::OrderedJSON KanbanColumn(const store::KanbanColumn& c, Reader r);
// The board with its columns; a tool's leaves out "category_id".
kit::OrderedJSON KanbanBoard(const store::KanbanBoard& b, Reader r);
// The board as a list shows it, with its column count and no columns; a
// tool's leaves out "category_id".
kit::OrderedJSON KanbanBoardListed(const store::KanbanBoard& b, Reader r);
kit::OrderedJSON KanbanCategory(const store::KanbanCategory& c);
// A search hit of a route: an item or a column by its title and place, a
// board as a list shows it; each with its snippet and the fields that hit.
kit::OrderedJSON KanbanHit(const port::KanbanHit& h);

// A tool's leaves out "parent_id".
kit::OrderedJSON Notebook(const store::Notebook& n, Reader r);

// A page in full, with its body, or as a list shows it, without. A route's
// carries the last opening and its notebook's title and colour, and in full
// the links (an array the caller writes); a tool's listed page carries the
// length of its body in bytes instead.
enum class PageForm { kFull, kListed };
kit::OrderedJSON NotebookPage(const store::NotebookPage& p, Reader r, PageForm form,
                              kit::OrderedJSON links = kit::OrderedJSON::array());

kit::OrderedJSON PlanItemRef(const store::PlanItemRef& ref);
kit::OrderedJSON PlanItem(const store::PlanItem& it);
// A route's search hit: the item with its snippet and the fields that hit.
kit::OrderedJSON PlanHit(const port::PlanHit& h);

// A route's carries every item in full and the creation time; a tool's
// carries only the enabled items, each with its id, kind, title, content
// and source.
kit::OrderedJSON UserProfile(const store::UserProfile& p, Reader r);

}  // namespace app::view
