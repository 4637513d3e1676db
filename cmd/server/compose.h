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
};

// The HTTP handlers and what only they use.
struct HandlerServices {
  std::shared_ptr<harness::chatfile::Service> chat_files;
  std::shared_ptr<harness::handler::Handler> agent_handler;
};

// Everything the composition built, group by group.
struct Services : StorageServices, EngineServices, HandlerServices {};

// Builds every service; registers close actions as stores open.
Services Compose(const internal::config::Config& cfg, Closers& closers);

}  // namespace cmd::server
