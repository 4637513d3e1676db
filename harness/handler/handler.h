// The agent HTTP API: one small handler object per feature, each with the
// services it answers from and its own route table, and the record that
// builds them all from the composed services. The route table of the agent
// family is the features' tables joined. The objects hold references only,
// fixed before serving starts, so their routes run on many request threads
// at once.
#pragma once

#include <memory>

#include "harness/handler/agent_profiles.h"
#include "harness/handler/categories.h"
#include "harness/handler/chat_files.h"
#include "harness/handler/experiences.h"
#include "harness/handler/general.h"
#include "harness/handler/history.h"
#include "harness/handler/instances.h"
#include "harness/handler/live.h"
#include "harness/handler/local.h"
#include "harness/handler/mcp.h"
#include "harness/handler/models.h"
#include "harness/handler/previews.h"
#include "harness/handler/remote_images.h"
#include "harness/handler/rules.h"
#include "harness/handler/scheduled_tasks.h"
#include "harness/handler/skills.h"
#include "harness/handler/tools.h"
#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"
#include "kit/error.h"

namespace internal::envinfo {
class Service;
}
namespace harness::runtime {
class Runtime;
}
namespace harness::eventbus {
class Bus;
}
namespace harness::settings {
class Service;
}
namespace harness::general {
class Service;
}
namespace harness::skill {
class Service;
}
namespace harness::experience {
class Service;
}
namespace harness::rule {
class Service;
}
namespace harness::schedule {
class Editor;
}
namespace harness::tool {
class Service;
}
namespace harness::tool::mcp {
class ServerAdmin;
}
namespace harness::history {
class Service;
}
namespace harness::agentprofile {
class Service;
}
namespace harness::chatfile {
class Service;
}
namespace harness::preview {
class Store;
}
namespace harness::persist {
class PreviewRepository;
}

namespace harness::handler {

// The services the agent API answers from. Each one is required.
struct Deps {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<settings::Service> settings;
  std::shared_ptr<general::Service> general;
  std::shared_ptr<skill::Service> skills;
  std::shared_ptr<experience::Service> experiences;
  std::shared_ptr<rule::Service> rules;
  std::shared_ptr<schedule::Editor> scheduled;
  std::shared_ptr<tool::mcp::ServerAdmin> mcps;
  std::shared_ptr<tool::Service> tools;
  std::shared_ptr<history::Service> history;
  std::shared_ptr<internal::envinfo::Service> env;
  std::shared_ptr<agentprofile::Service> agent_profiles;
  std::shared_ptr<chatfile::Service> chat_files;
  // The access token, for the links to the server's own pages that
  // POST /local/open-url opens (not checked: may be empty).
  std::string access_token;
};

// The feature handlers of the agent API.
class Handler {
 public:
  // The members of deps are checked in their declared order and the first
  // missing one is named in the error.
  static kit::Result<std::shared_ptr<Handler>> New(Deps deps);

  // Attaches the preview file store and its catalog; called once, before
  // serving starts.
  kit::Status SetPreview(std::shared_ptr<preview::Store> store, std::shared_ptr<persist::PreviewRepository> items);

  // In the order of the agent route table.
  std::shared_ptr<Local> local;
  std::shared_ptr<Instances> instances;
  std::shared_ptr<LiveEvents> live;
  std::shared_ptr<Categories> categories;
  std::shared_ptr<ChatFiles> chat_files;
  std::shared_ptr<Previews> previews;
  std::shared_ptr<RemoteImages> remote_images;
  std::shared_ptr<History> history;
  std::shared_ptr<Models> models;
  std::shared_ptr<General> general;
  std::shared_ptr<Tools> tools;
  std::shared_ptr<Skills> skills;
  std::shared_ptr<Experiences> experiences;
  std::shared_ptr<Rules> rules;
  std::shared_ptr<AgentProfiles> agent_profiles;
  std::shared_ptr<ScheduledTasks> scheduled_tasks;
  std::shared_ptr<MCPServers> mcp;

 private:
  Handler() = default;
};

// The answer to a path that no route matches.
void NotFound(internal::httpx::Exchange& ex);

// The routes under /api of every feature of h, joined; none for a null h.
internal::httpx::Routes APIRoutes(std::shared_ptr<Handler> h);

}  // namespace harness::handler
