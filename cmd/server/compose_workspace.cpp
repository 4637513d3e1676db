// The user profile, kanban, discover and briefing services, each over its
// repository of app.db. Their agent tools and routes are registered by the
// groups that build those.
#include "app/briefing/service.h"
#include "app/discover/service.h"
#include "app/kanban/service.h"
#include "app/profile/service.h"
#include "app/store/store.h"
#include "cmd/server/compose_groups.h"

namespace cmd::server {

WorkspaceServices ComposeWorkspace(const StorageServices& storage) {
  WorkspaceServices s;
  // Row 33: the profile.
  s.profile = Must(app::profile::Service::New(storage.app_store->Profiles()), "create profile");
  // Row 36: kanban.
  s.kanban = Must(app::kanban::Service::New(storage.app_store->Kanban()), "create kanban");
  // Row 38: discover.
  s.discover = Must(app::discover::Service::New(storage.app_store->Discover()), "create discover");
  // Row 39: briefings.
  s.briefings = Must(app::briefing::Service::New(storage.app_store->Briefings()), "create briefing");
  return s;
}

}  // namespace cmd::server
