// The connection catalogue: one live MCP client per connected server, by
// name, with the bridge tools made at its first connect. Connects of one
// name are single-flight (later callers wait for the first and share its
// outcome); a connect of a live name refreshes its client and keeps its
// tools. A server whose connection ends by itself stays held, tools and
// all, and is connected again at the next call of one of its tools. One
// lock guards both tables; it is never held across a start, handshake or
// listing, but Disconnect and Close hold it while they close.
// Every method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/tool.h"
#include "harness/tool/mcp/config.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace internal::mcpclient {
class Client;
}

namespace harness::tool::mcp {

using ToolPtr = std::shared_ptr<core::Tool>;

// What the manager needs of the catalogue.
class Connections {
 public:
  virtual ~Connections() = default;
  virtual kit::Result<std::vector<ToolPtr>> Connect(const kit::Context& ctx, const ServerSpec& spec) = 0;
  virtual kit::Result<std::vector<ToolPtr>> Disconnect(std::string_view name) = 0;
  virtual bool Has(std::string_view name) const = 0;
  // True when the server is held but its connection has ended by itself.
  virtual bool Ended(std::string_view name) const = 0;
  virtual std::vector<std::string> ToolNames(std::string_view name) const = 0;
  virtual std::string RemoteName(std::string_view name, std::string_view tool_name) const = 0;
};

// How long a connect may take when the caller's context sets no deadline.
inline constexpr auto kConnectTimeout = std::chrono::seconds(45);

class Catalog : public Connections, public std::enable_shared_from_this<Catalog> {
 public:
  kit::Result<std::vector<ToolPtr>> Connect(const kit::Context& ctx, const ServerSpec& spec) override;
  kit::Result<std::vector<ToolPtr>> Disconnect(std::string_view name) override;
  bool Has(std::string_view name) const override;
  bool Ended(std::string_view name) const override;
  std::vector<std::string> ToolNames(std::string_view name) const override;
  std::string RemoteName(std::string_view name, std::string_view tool_name) const override;
  // Closes every client and empties the catalogue; the first failure.
  kit::Status Close();

  // The live client of a connected server, for the bridge tools. When its
  // connection has ended, the server is connected once more first (with its
  // settings, under ctx and the connect deadline); that connect's error is
  // the error.
  kit::Result<std::shared_ptr<internal::mcpclient::Client>> clientFor(const kit::Context& ctx, std::string_view name);

 private:
  struct Loaded {
    ServerSpec spec;
    std::shared_ptr<internal::mcpclient::Client> client;
    std::vector<ToolPtr> tools;
    std::vector<std::string> remote_names;  // beside tools
  };
  // Guarded by the catalog's mu_, which the analysis cannot name from here.
  struct ConnectWait {
    bool revive = false;  // a connect again for a call, not one asked for
    bool done = false;
    std::vector<ToolPtr> tools;
    std::optional<kit::Error> err;
  };

  kit::Result<std::vector<ToolPtr>> connect(const kit::Context& ctx, const ServerSpec& spec, bool revive);
  kit::Result<std::vector<ToolPtr>> connectOrRefresh(const kit::Context& ctx, const ServerSpec& spec, bool revive);
  kit::Result<std::vector<ToolPtr>> replaceClient(const kit::Context& ctx, const ServerSpec& spec);

  mutable kit::Mutex mu_;  // guards servers_ and inflight_
  kit::CondVar cv_;  // a connect under way finished
  std::map<std::string, Loaded, std::less<>> servers_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ConnectWait>, std::less<>> inflight_ GUARDED_BY(mu_);
};

std::shared_ptr<Catalog> NewCatalog();

// The program and arguments that run command: a name with "/" as given
// (an executable regular file), else the first executable regular file of
// that name along PATH.
kit::Result<std::pair<std::string, std::vector<std::string>>> resolveStdioCommand(
    std::string_view command, const std::vector<std::string>& args);

// The environment of a stdio child: base without the server's secrets, then
// the configured entries (an entry replaces an inherited one of its name).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& base, const std::vector<std::string>& env);

}  // namespace harness::tool::mcp
