// The groups of steps that Compose runs in order, one file each, and the
// helpers that let each step be one statement with its fatal line. Main
// thread only.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/server/compose.h"
#include "cmd/server/lifecycle.h"
#include "internal/bootstrap/catalog.h"
#include "internal/config/config.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/log.h"

namespace harness::core {
class Tool;
}
namespace harness::tool {
class Registry;
}

namespace cmd::server {

// Unwraps a constructor's result, or ends the start with "<step>: <error>".
template <typename T>
T Must(kit::Result<T> r, const char* step) {
  if (!r) kit::Fatal("{}: {}", step, r.error());
  return std::move(*r);
}

// Registers the close action "<name>: <error>" of a store that just opened
// and hands the store on.
template <typename T>
std::shared_ptr<T> Closing(Closers& closers, const char* name, std::shared_ptr<T> store) {
  closers.Add(name, [store] { return store->Close(); });
  return store;
}

// One piece of start-up work (a database that opens and migrates, a
// document that parses) on a thread of its own while the main thread goes
// on; Take waits for it and hands over the result. When no thread can be
// had, the work runs at once on the caller's.
template <typename T>
class Beside {
 public:
  explicit Beside(std::function<T()> work) {
    try {
      thread_ = std::thread([this, work] { result_.emplace(work()); });
    } catch (const std::system_error&) {
      result_.emplace(work());
    }
  }
  ~Beside() { Join(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  T Take() {
    Join();
    return std::move(*result_);
  }

 private:
  std::optional<T> result_;
  std::thread thread_;
};

using ToolPtr = std::shared_ptr<harness::core::Tool>;

// Registers each tool with the source "builtin", in order; the first
// failure ends the start with "<its step>: <error>".
struct StepTool {
  const char* step;
  ToolPtr tool;
};
void RegisterEach(harness::tool::Registry& tools, std::initializer_list<StepTool> list);
// Registers a family of tools with the source "builtin" under one fatal
// step.
void RegisterAll(harness::tool::Registry& tools, const std::vector<ToolPtr>& family, const char* step);
// Registers a family of app tools in their group under one fatal step.
void RegisterGroup(harness::tool::Registry& tools, const std::vector<ToolPtr>& family, std::string_view group,
                   const char* step);

// Steps 1 to 14, storage and settings.
StorageServices ComposeStorage(const internal::config::Config& cfg, Closers& closers,
                               std::shared_ptr<const kit::WallClock> clock);

// Steps 15 to 26, tools and the engine.
EngineServices ComposeEngine(const internal::config::Config& cfg, const StorageServices& storage, Closers& closers);

// Steps 27 to 45, the workspace services and the HTTP handlers.
WorkspaceServices ComposeWorkspace(const internal::config::Config& cfg, const StorageServices& storage,
                                   const EngineServices& engine, Closers& closers);

// Steps 46 and 47, the account service and its handler.
AccountServices ComposeAccount(const internal::config::Config& cfg, const StorageServices& storage);

// Step 48, the Douyin service.
DouyinServices ComposeDouyin(const internal::config::Config& cfg, const Services& services);

// Step 55, customer finding, attached to the workspace handler; its run
// is stopped by a close action.
std::shared_ptr<app::customerfind::Service> ComposeCustomerFind(const Services& services, Closers& closers);

// The steps after the background tasks, with the parsed seed catalogue.
void ComposeAfterTasks(const Services& services, const kit::Result<internal::bootstrap::seedCatalog>& catalog);
// Steps 52 to 55: preset seeding from the parsed catalogue, the stored tool
// preferences, the cloud preset sync and the sub-agent call counter.
void ComposePresets(const Services& services, const kit::Result<internal::bootstrap::seedCatalog>& catalog);

}  // namespace cmd::server
