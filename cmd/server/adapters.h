// Main's adapters: the small pieces through which a service of one
// subsystem serves an interface of another, made here because only the
// composition knows both sides.
//   - the MCP gateway: the MCP server manager as the datasources' Gateway;
//   - the main-session search: past main conversations as SearchGlobal's
//     sessions source;
//   - the text AI of the workspace features over the default model and the
//     history;
//   - the library-root function, read by the instance manager and the
//     environment report;
//   - the desktop's folder and file pickers for the file library.
// Each holds only what it wraps and is as thread-safe as that is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/datasource/gateway.h"
#include "app/note/textai.h"
#include "app/tool/global_search.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::archive {
class Service;
class DirectoryPicker;
class FilePicker;
}
namespace harness::history {
class Service;
}
namespace harness::settings {
class Service;
}
namespace harness::tool::mcp {
class Manager;
}

namespace cmd::server {

// ---- The MCP gateway ----

// Manager items become links, every new server is added in the scope
// "global", and the agent store's "mcp server not found" becomes the
// datasource's own not-found error.
std::shared_ptr<app::datasource::Gateway> NewMCPGateway(std::shared_ptr<harness::tool::mcp::Manager> m);

// An error that is, or wraps, the agent store's not-found error comes back
// as ErrGatewayServerNotFound wrapping it (and is logged); others unchanged.
kit::Error mapMCPErr(const kit::Error& err);

// ---- The main-session search ----

class mainSessionSearch : public app::tool::GlobalSessions {
 public:
  explicit mainSessionSearch(std::shared_ptr<harness::history::Service> hist) : hist_(std::move(hist)) {}

  // Every stored main instance without a parent whose title, label or
  // messages match, most recently updated first. More matches than limit
  // fail with "search global session: matches <n> exceed limit <limit>".
  kit::Result<std::vector<app::tool::GlobalSession>> Search(const kit::Context& ctx, std::string_view query,
                                                            int limit) override;

 private:
  std::shared_ptr<harness::history::Service> hist_;
};

// ---- The text AI ----

// One plain-text streamed call on the user's default model, outside any
// agent instance, recorded in the history as an instance of role "app" with
// its request, answer, token usage and duration.
class mainTextAI : public app::note::TextAI {
 public:
  mainTextAI(std::shared_ptr<harness::settings::Service> models, std::shared_ptr<harness::history::Service> hist)
      : models_(std::move(models)), hist_(std::move(hist)) {}

  kit::Result<std::string> Stream(const kit::Context& ctx, const app::note::Call& call,
                                  const app::note::DeltaFunc& on_delta) override;

 private:
  std::shared_ptr<harness::settings::Service> models_;
  std::shared_ptr<harness::history::Service> hist_;
};

// "settings service is required", "history service is required".
kit::Result<std::shared_ptr<mainTextAI>> newMainTextAI(std::shared_ptr<harness::settings::Service> models,
                                                       std::shared_ptr<harness::history::Service> hist);

// The request of an app call as the history keeps it: a JSON object of six
// strings with its keys in alphabetical order. The title and the API key are
// not part of it.
kit::Result<std::string> marshalAppRequest(std::string_view task, std::string_view title,
                                           std::string_view instructions, std::string_view user_text,
                                           std::string_view model_id, std::string_view model,
                                           std::string_view chat_mode);

// ---- The archive root ----

// The root folder of the file library's workspace ("" while the user has
// chosen none), or the error of reading it. Each call makes a separate
// function over the one library service.
using ArchiveRootFunc = std::function<kit::Result<std::string>(const kit::Context&)>;
ArchiveRootFunc archiveRoot(std::shared_ptr<app::archive::Service> archive);

// ---- The pickers ----

// The desktop's folder dialog: a chosen folder is the result, "folder pick
// cancelled" a cancelled result without an error, any other error itself.
std::shared_ptr<app::archive::DirectoryPicker> directoryPicker();
// The same over the file dialog, with the chosen files.
std::shared_ptr<app::archive::FilePicker> filePicker();

}  // namespace cmd::server
