// The wiring of the server: every service built once, in a fixed order of
// steps, each from the services of the steps before it. The steps come in three
// groups (storage and settings, tools and the engine, the workspace services
// and the HTTP handlers); each group's record holds what the later steps, the
// background tasks and the router use of it. A failing step ends the start
// with its fatal line. Runs on the main thread before the server listens.
#pragma once

#include <functional>
#include <memory>

#include "app/douyin/douyin.h"
#include "cmd/server/lifecycle.h"
#include "internal/config/config.h"
#include "kit/clock.h"
#include "kit/error.h"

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
class Store;
}
namespace app::note {
class Service;
class TextAI;
}
namespace app::plan {
class Service;
}
namespace app::graph {
class Service;
}
namespace app::profile {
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
namespace app::handler {
class Handler;
}
namespace app::customerfind {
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
class PromptSection;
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
class Manager;
}
namespace harness::subagent {
class Scheduler;
}
namespace internal::shopauth {
class Service;
}
namespace internal::shopauth::handler {
class Handler;
}
namespace harness::tool::builtin {
class GetSystemInfoTool;
class ShellHub;
class TodoStore;
}

namespace cmd::server {

// Steps 1 to 14: the environment information, the three stores and the
// library's content index (with the knowledge base's index, opened beside
// them and taken by step 30), the settings and capability services, the model
// call router, the empty tool registry with its shell hub and to-do store,
// and the preview store.
struct StorageServices {
  std::shared_ptr<const kit::WallClock> clock;                                 // the one clock every step hands out
  std::shared_ptr<internal::envinfo::Service> env;                             // 1
  std::shared_ptr<harness::tool::builtin::GetSystemInfoTool> system_info;      // 2
  std::shared_ptr<harness::persist::Engine> agent_store;                       // 3
  std::shared_ptr<app::store::Store> app_store;                                // 4
  std::shared_ptr<app::fts::Service> content_index;                            // 5
  kit::Result<std::shared_ptr<app::fts::Store>> knowledge_fts;                 // opened beside 3 to 5, for 30
  std::shared_ptr<harness::settings::Service> model_settings;                  // 6
  std::shared_ptr<harness::skill::Service> skills;                             // 7
  std::shared_ptr<harness::experience::Service> experiences;                   // 8
  std::shared_ptr<harness::rule::Service> rules;                               // 9
  std::shared_ptr<harness::schedule::Service> scheduled;                       // 10
  std::shared_ptr<harness::general::Service> general;                          // 11
  std::shared_ptr<harness::core::Completer> model_router;                      // 12
  std::shared_ptr<harness::tool::Registry> tools;                              // 13
  std::shared_ptr<harness::tool::builtin::ShellHub> shells;                    // 13
  std::shared_ptr<harness::tool::builtin::TodoStore> todos;                    // 13
  std::shared_ptr<harness::preview::Store> previews;                           // 14
};

// Steps 15 to 26: the MCP manager, the event bus, the history and its
// recorder, the experience prompt, the tool preferences, the agent
// profiles, the turn loop and the instance manager. The tools these steps
// register live in the registry.
struct EngineServices {
  std::shared_ptr<harness::tool::mcp::Manager> mcp;                   // 16
  std::shared_ptr<harness::eventbus::Bus> bus;                        // 18
  std::shared_ptr<harness::history::Service> history;                 // 19
  std::shared_ptr<harness::history::Recorder> recorder;               // 19
  std::shared_ptr<harness::experience::PromptSection> experience_prompt;     // 20
  std::shared_ptr<harness::tool::Service> tool_prefs;                 // 21
  std::shared_ptr<harness::agentprofile::Service> agent_profiles;     // 22
  std::shared_ptr<harness::loop::Loop> loop;                          // 23
  std::shared_ptr<harness::runtime::Runtime> runtime;                 // 24
};

// Steps 27 to 45: the workspace services the handlers and the later steps of
// the account service and the platform data are built over, the knowledge
// base's content index, the sub-agent scheduler, the two HTTP handlers and
// the scheduled-task runner.
struct WorkspaceServices {
  std::shared_ptr<app::datasource::Service> datasources;              // 27
  std::shared_ptr<app::archive::Service> archive;                     // 28
  std::shared_ptr<app::knowledge::Service> knowledge;                 // 29
  std::shared_ptr<app::fts::Service> knowledge_index;                 // 30
  std::shared_ptr<app::profile::Service> profile;                     // 33
  std::shared_ptr<app::note::Service> notes;                          // 34
  std::shared_ptr<app::plan::Service> plans;                          // 35
  std::shared_ptr<app::kanban::Service> kanban;                       // 36
  std::shared_ptr<app::discover::Service> discover;                   // 38
  std::shared_ptr<app::briefing::Service> briefings;                  // 39
  std::shared_ptr<app::graph::Service> graph;                         // 40
  std::shared_ptr<app::note::TextAI> text_ai;                         // 41
  std::shared_ptr<app::localpath::Service> local_paths;               // 42
  std::shared_ptr<app::handler::Handler> app_handler;                 // 42
  std::shared_ptr<harness::subagent::Scheduler> subagents;            // 43
  std::shared_ptr<harness::handler::Handler> agent_handler;           // 44
  std::shared_ptr<harness::schedule::Runner> schedule_runner;         // 45
};

// Steps 46 and 47, after the background tasks start: the account service
// and its HTTP handler (which also makes the account service's hosted
// models the preset source of the model settings).
struct AccountServices {
  std::shared_ptr<internal::shopauth::Service> shop;                     // 46
  std::shared_ptr<internal::shopauth::handler::Handler> shop_handler;    // 47
};

// Step 48, right after the account service: the Douyin pieces, attached
// to the workspace handler. Main starts their downloader once the
// composition is done.
struct DouyinServices {
  app::douyin::Services douyin;  // 48
};

// Everything the composition keeps, group by group, and customer finding
// (step 55).
struct Services : StorageServices, EngineServices, WorkspaceServices, AccountServices, DouyinServices {
  std::shared_ptr<app::customerfind::Service> customer_find;  // 55
};

// Called between the two parts of the composition, once steps 1 to 45 are
// in place: main starts the background tasks there.
using BetweenParts = std::function<void(const Services&)>;

// Builds every service: steps 1 to 45, then between_parts (when given),
// then the rest, which runs while the background tasks already do. Stores
// register their close actions as they open. Every service that stamps or
// decides by time is handed clock (the real one when null).
Services Compose(const internal::config::Config& cfg, Closers& closers, const BetweenParts& between_parts = {},
                 std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace cmd::server
