// HalvoraCore: the local server. Start-up runs on the main thread in a
// fixed order and every failure there is fatal; then the server listens on
// 127.0.0.1 until SIGINT or SIGTERM, shuts the HTTP server down within ten
// seconds and runs the close actions, last opened first.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/archive/service.h"
#include "app/fts/service.h"
#include "cmd/server/compose.h"
#include "cmd/server/lifecycle.h"
#include "harness/tool/mcp/manager.h"
#include "internal/config/config.h"
#include "internal/doctext/doctext.h"
#include "internal/httpx/server.h"
#include "internal/platform/shellparent.h"
#include "internal/router/router.h"
#include "harness/schedule/runner.h"
#include "internal/webui/webui.h"
#include "kit/context.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

int main(int argc, char** argv) {
  // 0. Started again as a document worker: do that job and end.
  internal::doctext::RunWorkerIfAsked(argc, argv);

  // A client that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the server writes (databases with their -wal and -shm files,
  // uploads, previews, images) is its user's alone.
  ::umask(077);

  // 1. Only the desktop shell may start the shipped executable.
  internal::platform::requireShellParent();

  // 2. Configuration. Loading also takes the secrets out of the environment
  // that tools and child processes inherit.
  auto loaded = internal::config::Load();
  if (!loaded) kit::Fatal("load config: {}", loaded.error());
  internal::config::Config cfg = *loaded;

  // 3. The web UI carried in the binary.
  auto web_ui = internal::webui::Files();
  if (!web_ui) kit::Fatal("web ui: {}", web_ui.error());

  // 4. Engine mode: release when the UI is embedded and GIN_MODE is unset.
  if (auto st = cmd::server::SettleMode(cfg, *web_ui != nullptr); !st) kit::Fatal("{}", st.error());

  // 5. Composition.
  cmd::server::Closers closers;
  cmd::server::Services services = cmd::server::Compose(cfg, closers);

  // Background tasks share one context, cancelled at shutdown.
  auto [background, cancel_background] = kit::WithCancel(kit::Context::Background());
  closers.Add("", [cancel = cancel_background]() -> kit::Status {
    cancel();
    return {};
  });
  // 6.1 MCP restore: one pass over the stored servers. A pass that the
  // shutdown ended says nothing.
  std::thread([mcp = services.mcp, ctx = background] {
    if (auto st = mcp->Restore(ctx); !st && !ctx.Done()) kit::Log("restore mcp: {}", st.error());
  }).detach();
  std::thread([runner = services.schedule_runner, ctx = background] {
    auto st = runner->Run(ctx);
    if (!st && !kit::Is(st.error(), kit::ErrCanceled)) kit::Log("schedule runner: {}", st.error());
  }).detach();
  // The two content indexers, the library's first; each serves its queue
  // until the background context is cancelled and is joined before the
  // stores close.
  std::thread library_indexer([index = services.content_index, ctx = background] {
    kit::Status s = index->Run(ctx);
    if (!s && !s.error().Is(kit::ErrCanceled)) kit::Log("fts indexer: {}", s.error());
  });
  std::thread knowledge_indexer([index = services.knowledge_index, ctx = background] {
    kit::Status s = index->Run(ctx);
    if (!s && !s.error().Is(kit::ErrCanceled)) kit::Log("knowledge fts indexer: {}", s.error());
  });
  // The file library scanner, the last background task; it ends when the
  // background context is cancelled and is joined before the stores close.
  std::thread archive_scanner([archives = services.archives, ctx = background] {
    kit::Status s = archives->Run(ctx);
    if (!s && !s.error().Is(kit::ErrCanceled)) kit::Log("archive scanner: {}", s.error());
  });

  // Router and listening.
  internal::httpx::Server* server_ptr = nullptr;
  auto engine = internal::router::New(services.agent_handler, services.app_handler, *web_ui, cfg.LocalAPIToken,
                                      {.port = [&server_ptr] { return server_ptr ? server_ptr->port() : uint16_t{0}; }});
  if (!engine) kit::Fatal("create router: {}", engine.error());
  auto server = std::make_shared<internal::httpx::Server>(**engine);
  server_ptr = server.get();

  // Signals are watched from here on; before this point they end the
  // process as usual.
  cmd::server::SignalWaiter signals;

  std::string addr = fmt::format("127.0.0.1:{}", cfg.Port);
  kit::Log("Server running at http://{}", addr);
  if (cfg.Port > 65535) kit::Fatal("listen: listen tcp: address {}: invalid port", cfg.Port);
  if (auto st = server->Start("127.0.0.1", static_cast<uint16_t>(cfg.Port)); !st) kit::Fatal("listen: {}", st.error());

  signals.Wait();

  // Shutdown.
  cancel_background();
  archive_scanner.join();
  if (auto st = server->Shutdown(std::chrono::seconds(10)); !st) kit::Fatal("server shutdown: {}", st.error());
  // An extraction in hand runs to its end; then the indexers see the
  // cancellation.
  knowledge_indexer.join();
  library_indexer.join();
  kit::Log("server stopped");
  closers.RunAll();
  // Workers of agent runs are not awaited; end without running destructors
  // under their feet.
  std::fflush(nullptr);
  ::_exit(0);
}
