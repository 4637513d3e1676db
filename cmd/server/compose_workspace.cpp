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
  // The profile.
  s.profile = Must(app::profile::Service::New(storage.app_store->Profiles()), "create profile");
  // Kanban.
  s.kanban = Must(app::kanban::Service::New(storage.app_store->Kanban()), "create kanban");
  // Discover.
  s.discover = Must(app::discover::Service::New(storage.app_store->Discover()), "create discover");
  // Briefings.
  s.briefings = Must(app::briefing::Service::New(storage.app_store->Briefings()), "create briefing");
  return s;
}

}  // namespace cmd::server
