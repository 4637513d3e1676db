// SearchGlobal: one keyword query over the file library, notebooks, kanban
// boards, plan items and past main sessions, asked one after another in
// that order, their hits turned into items of one shape, concatenated
// without re-ranking and paged. Each source is one search function (the
// sessions one small interface); the tool holds the five and nothing else,
// and is safe from any thread as far as they are.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/archive.h"
#include "app/port/kanban.h"
#include "app/port/note.h"
#include "app/port/plan.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

// The limit every source but the file library is asked with: all hits.
inline constexpr int kGlobalSourceLimit = 1048576;

// The file library, searched over names, summaries, tags and content.
using GlobalArchiveSearch = std::function<kit::Result<std::vector<port::ArchiveHit>>(
    const kit::Context& ctx, const store::ArchiveSearch& filter, std::string_view mode)>;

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

// The tool. A missing source makes every call fail with "global search is
// not configured". The server registers it with the source "builtin".
std::shared_ptr<harness::core::Tool> NewSearchGlobal(GlobalArchiveSearch archive, port::NoteSearch notes,
                                                     port::PlanSearch plans, port::KanbanSearch kanban,
                                                     std::shared_ptr<GlobalSessions> sessions);

}  // namespace app::tool
