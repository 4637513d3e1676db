// SearchGlobal: one keyword query over the file library, notebooks, kanban
// boards, plan items and past main sessions, asked one after another in
// that order, their hits turned into items of one shape, concatenated
// without re-ranking and paged. Each source sits behind a small interface
// of its own; the tool holds the five and nothing else, and is safe from
// any thread as far as they are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/archive/service.h"
#include "app/store/kanban.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

// The limit every source but the file library is asked with: all hits.
inline constexpr int kGlobalSourceLimit = 1048576;

// The file library, searched over names, summaries, tags and content.
class globalArchive {
 public:
  virtual ~globalArchive() = default;
  virtual kit::Result<std::vector<archive::SearchHit>> SearchWithContent(const kit::Context& ctx,
                                                                         const store::ArchiveSearch& filter,
                                                                         std::string_view mode) = 0;
};

// One hit of the notebook search: Kind "page" (Page set, with its
// notebook's title) or "notebook" (Notebook set).
struct GlobalNoteHit {
  std::string Kind;
  store::Notebook Notebook;
  store::NotebookPage Page;
  std::string Snippet;
  std::vector<std::string> Fields;
};
class globalNotes {
 public:
  virtual ~globalNotes() = default;
  virtual kit::Result<std::vector<GlobalNoteHit>> Search(const kit::Context& ctx, std::string_view query,
                                                         int limit) = 0;
};

struct GlobalPlanHit {
  store::PlanItem Item;
  std::string Snippet;
  std::vector<std::string> Fields;
};
class globalPlans {
 public:
  virtual ~globalPlans() = default;
  virtual kit::Result<std::vector<GlobalPlanHit>> Search(const kit::Context& ctx, std::string_view query,
                                                         int limit) = 0;
};

// One hit of the kanban search: Kind "item", "column" or "board", with the
// matching record set and the board (and column) it lies on.
struct GlobalKanbanHit {
  std::string Kind;
  store::KanbanBoard Board;
  store::KanbanColumn Column;
  store::KanbanItem Item;
  std::string BoardID;
  std::string BoardTitle;
  std::string ColumnTitle;
  std::string Snippet;
  std::vector<std::string> Fields;
};
class globalKanban {
 public:
  virtual ~globalKanban() = default;
  virtual kit::Result<std::vector<GlobalKanbanHit>> Search(const kit::Context& ctx, std::string_view query,
                                                           int limit) = 0;
};

// One past main session.
struct GlobalSession {
  std::string InstanceID;
  std::string Title;
  std::string Snippet;
};
class GlobalSessions {
 public:
  virtual ~GlobalSessions() = default;
  // Every matching main session, at most limit of them.
  virtual kit::Result<std::vector<GlobalSession>> Search(const kit::Context& ctx, std::string_view query,
                                                         int limit) = 0;
};

// The file library service as the library source; null for null.
std::shared_ptr<globalArchive> GlobalArchiveOf(std::shared_ptr<archive::Service> svc);

// The tool. A missing source makes every call fail with "global search is
// not configured". The server registers it with the source "builtin".
std::shared_ptr<harness::core::Tool> NewSearchGlobal(std::shared_ptr<globalArchive> archive,
                                                     std::shared_ptr<globalNotes> notes,
                                                     std::shared_ptr<globalPlans> plans,
                                                     std::shared_ptr<globalKanban> kanban,
                                                     std::shared_ptr<GlobalSessions> sessions);

}  // namespace app::tool
