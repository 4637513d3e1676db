// The helpers every workspace route uses: the status of a service's error,
// the query limit and the time text of replies.
#include "app/archive/service.h"
#include "app/datasource/gateway.h"
#include "app/handler/handler.h"
#include "app/note/service.h"
#include "app/store/briefing.h"
#include "app/store/discover.h"
#include "app/store/errors.h"
#include "app/store/graph.h"
#include "app/store/kanban.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "app/store/profile.h"
#include "kit/strconv.h"
#include "kit/text.h"

namespace app::handler {

namespace {

using internal::httpapi::ErrorStatus;
using internal::httpapi::Lookup;

// The file library's errors, tested first as one group.
constexpr ErrorStatus kArchiveStatus[] = {
    {&store::ErrArchiveWorkspaceNotSet, 404}, {&store::ErrArchiveEntryNotFound, 404},
    {&store::ErrArchiveTrashNotFound, 404},   {&store::ErrArchiveTagNotFound, 404},
    {&store::ErrArchiveEntryExists, 409},     {&archive::ErrContentIndex, 500},
};

// The fixed error values of the other services, in the order they are
// tested; the first match decides.
constexpr ErrorStatus kAppStatus[] = {
    {&store::ErrDatasourceNotFound, 404},
    {&store::ErrDatasourceCategoryNotFound, 404},
    {&store::ErrNoteNotFound, 404},
    {&store::ErrNotebookNotFound, 404},
    {&store::ErrUserProfileNotFound, 404},
    {&store::ErrPlanItemNotFound, 404},
    {&store::ErrPlanItemRefNotFound, 404},
    {&store::ErrEntityLinkNotFound, 404},
    {&store::ErrDiscoverFollowNotFound, 404},
    {&store::ErrDiscoverHotNotFound, 404},
    {&store::ErrDiscoverNewsNotFound, 404},
    {&store::ErrDiscoverFollowPostNotFound, 404},
    {&store::ErrBriefingNotFound, 404},
    {&store::ErrKanbanBoardNotFound, 404},
    {&store::ErrKanbanColumnNotFound, 404},
    {&store::ErrKanbanItemNotFound, 404},
    {&store::ErrKnowledgeNodeNotFound, 404},
    {&store::ErrKnowledgeTagNotFound, 404},
    {&store::ErrKnowledgeTrashNotFound, 404},
    {&datasource::ErrGatewayServerNotFound, 404},
    {&note::ErrImageNotFound, 404},
    {&store::ErrDatasourceCategoryInUse, 409},
    {&store::ErrPlanItemRefExists, 409},
    {&store::ErrEntityLinkExists, 409},
    {&store::ErrDiscoverFollowExists, 409},
    {&store::ErrKnowledgeNameExists, 409},
    {&store::ErrUserProfileHasData, 409},
};

}  // namespace

int statusForApp(const kit::Error& err) {
  if (int st = Lookup(err, kArchiveStatus, 0); st != 0) return st;
  return Lookup(err, kAppStatus, 400);
}

kit::Result<int> queryLimit(const internal::httpx::Request& req, int fallback) {
  std::string raw(kit::TrimSpace(req.Query("limit").value_or("")));
  if (raw.empty()) return fallback;
  auto n = kit::Atoi(raw);
  if (!n) return kit::Fail(kit::Wrap(n.error(), "limit"));
  if (*n <= 0) return kit::Fail("limit must be > 0");
  if (*n > 100) return kit::Fail("limit must be <= 100");
  return int(*n);
}

std::string formatTime(const kit::Time& t) { return kit::FormatStored(t); }

std::string formatOptionalTime(const kit::Time& t) { return t.IsZero() ? std::string() : kit::FormatStored(t); }

}  // namespace app::handler
