// The wiring of the server: every service built once, in a fixed order, each
// from the services before it. The rows come in groups (storage and
// settings, tools and the engine, the HTTP handlers), each group a record of
// what the later ones use. A failing row ends the start with its fatal line.
// Runs on the main thread before the server listens.
#pragma once

#include <memory>

#include "cmd/server/lifecycle.h"
#include "internal/config/config.h"

namespace app::store {
class Store;
}
namespace app::datasource {
class Service;
}
namespace app::archive {
class Service;
}
namespace app::knowledge {
class Service;
}
namespace app::localpath {
struct Service;
}
namespace app::fts {
class Service;
}
namespace app::profile {
class Service;
}
namespace app::note {
class Service;
}
namespace app::plan {
class Service;
}
namespace app::kanban {
class Service;
}
namespace app::discover {
class Service;
}
namespace app::briefing {
class Service;
}
namespace harness::chatfile {
class Service;
}
namespace harness::handler {
class Handler;
}
namespace harness::persist {
class Engine;
}
namespace internal::envinfo {
class Service;
}
namespace harness::core {
class Completer;
}
namespace harness::eventbus {
class Bus;
}
namespace harness::history {
class Service;
class Recorder;
}
namespace harness::preview {
class Store;
}
namespace harness::settings {
class Service;
}
namespace harness::general {
class Service;
}
namespace harness::loop {
class Loop;
}
namespace harness::runtime {
class Runtime;
}
namespace harness::tool {
class Registry;
class Service;
}
namespace harness::skill {
class Service;
}
namespace harness::experience {
class Service;
class Prompt;
}
namespace harness::rule {
class Service;
}
namespace harness::agentprofile {
class Service;
}
namespace harness::schedule {
class Service;
class Runner;
}
namespace harness::tool::mcp {
class Catalog;
class Manager;
}
namespace harness::tool::builtin {
class GetSystemInfoTool;
class ShellHub;
class TodoStore;
}

namespace cmd::server {

// The stores, the settings services, the model call router, the empty tool
// registry and the preview store.
struct StorageServices {
  std::shared_ptr<internal::envinfo::Service> env;
  std::shared_ptr<harness::tool::builtin::GetSystemInfoTool> system_info;
  std::shared_ptr<harness::persist::Engine> agent_store;
  std::shared_ptr<harness::settings::Service> model_settings;
  std::shared_ptr<harness::general::Service> general;
  std::shared_ptr<harness::core::Completer> model_router;
  std::shared_ptr<harness::tool::Registry> tools;
  std::shared_ptr<harness::tool::builtin::ShellHub> shells;
  std::shared_ptr<harness::tool::builtin::TodoStore> todos;
  std::shared_ptr<harness::preview::Store> previews;
  // The workspace database app.db and its repositories.
  std::shared_ptr<app::store::Store> app_store;
  std::shared_ptr<harness::schedule::Service> scheduled;
  // The content indexes of the file library and of the knowledge base.
  std::shared_ptr<app::fts::Service> content_index;
  std::shared_ptr<app::fts::Service> knowledge_index;
};

// The registered tools, the event bus, the history, the tool preferences,
// the turn loop and the instance manager.
struct EngineServices {
  std::shared_ptr<harness::eventbus::Bus> bus;
  std::shared_ptr<harness::history::Service> history;
  std::shared_ptr<harness::history::Recorder> recorder;
  std::shared_ptr<harness::tool::Service> tool_prefs;
  std::shared_ptr<harness::loop::Loop> loop;
  std::shared_ptr<harness::runtime::Runtime> runtime;
  // Skills, experiences, rules and agent profiles with the built-in
  // specialists.
  std::shared_ptr<harness::skill::Service> skills;
  std::shared_ptr<harness::experience::Service> experiences;
  std::shared_ptr<harness::experience::Prompt> experience_prompt;
  std::shared_ptr<harness::rule::Service> rules;
  std::shared_ptr<harness::agentprofile::Service> agent_profiles;
  // MCP servers: the live connections and the server manager.
  std::shared_ptr<harness::tool::mcp::Catalog> mcp_catalog;
  std::shared_ptr<harness::tool::mcp::Manager> mcp;
  // The datasource catalogue over the MCP manager.
  std::shared_ptr<app::datasource::Service> datasources;
};

// The HTTP handlers and what only they use.
struct HandlerServices {
  std::shared_ptr<harness::chatfile::Service> chat_files;
  std::shared_ptr<harness::handler::Handler> agent_handler;
  std::shared_ptr<harness::schedule::Runner> schedule_runner;
};

// The file library, the knowledge base and the local-path opener.
struct LibraryServices {
  std::shared_ptr<app::archive::Service> archives;
  std::shared_ptr<app::knowledge::Service> knowledge;
  std::shared_ptr<app::localpath::Service> local_paths;
};

// The content services that the workspace tools and routes work through:
// the user profile, notebooks, plan items, kanban boards, discover feeds
// and briefings.
struct ContentServices {
  std::shared_ptr<app::profile::Service> profile;
  std::shared_ptr<app::note::Service> notes;
  std::shared_ptr<app::plan::Service> plans;
  std::shared_ptr<app::kanban::Service> kanban;
  std::shared_ptr<app::discover::Service> discover;
  std::shared_ptr<app::briefing::Service> briefings;
};

// Everything the composition built, group by group.
struct Services : StorageServices, EngineServices, HandlerServices, LibraryServices, ContentServices {};

// Builds every service; registers close actions as stores open.
Services Compose(const internal::config::Config& cfg, Closers& closers);

}  // namespace cmd::server
