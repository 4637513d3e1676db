// HalvoraCore: the local server. Start-up runs on the main thread in a
// fixed order and every failure there is fatal; then the server listens on
// 127.0.0.1 until SIGINT or SIGTERM, shuts the HTTP server down within ten
// seconds and runs the close actions, last opened first.
#include <fcntl.h>
#include <malloc.h>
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
#include "app/douyin/downloads.h"
#include "cmd/server/routes.h"
#include "harness/tool/mcp/manager.h"
#include "internal/config/config.h"
#include "internal/doctext/doctext.h"
#include "internal/httpx/server.h"
#include "internal/platform/logfile.h"
#include "internal/platform/shellparent.h"
#include "internal/platform/writefile.h"
#include "internal/router/router.h"
#include "internal/shopauth/handler/handler.h"
#include "internal/sqlite/conn.h"
#include "harness/runtime/runtime.h"
#include "harness/schedule/runner.h"
#include "internal/webui/webui.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace {

// The server's log file in the data folder.
constexpr char kLogFileName[] = "halvora.log";

}  // namespace

int main(int argc, char** argv) {
  // 0. Started again as a document worker: do that job and end.
  internal::doctext::RunWorkerIfAsked(argc, argv);

  // A client that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Buffers of a megabyte or more (upload bodies, images, documents) are
  // mapped on their own and unmapped when freed. Left to itself the
  // allocator raises that bound after the first large free, and later
  // large buffers stay in the worker threads' arenas for good.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Everything the server writes (databases with their -wal and -shm files,
  // uploads, previews, images) is its user's alone; what it writes into
  // folders the user chose gets the usual modes within the umask it was
  // started with.
  internal::platform::UsePrivateUmask();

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

  // 5. Composition, steps 1 to 45; 6. the background tasks, all on the one
  // background context that the shutdown cancels; 7. the steps after them.
  cmd::server::Closers closers;
  // The databases that this start makes new commit without a sync each
  // until the composition is done.
  internal::sqlite::BeginStartupWrites();
  auto [background, cancel_background] = kit::WithCancel(kit::Context::Background());
  cmd::server::BackgroundTasks tasks(background);
  kit::CancelFunc cancel = cancel_background;
  cmd::server::Services services = cmd::server::Compose(cfg, closers, [&](const cmd::server::Services& s) {
    // Every task is joined before the first store closes; cancelling
    // first makes sure that each of them ends.
    closers.Add("", [&tasks]() -> kit::Status {
      tasks.Join();
      return {};
    });
    closers.Add("", [cancel]() -> kit::Status {
      cancel();
      return {};
    });
    // 6.1 MCP restore: one pass over the stored servers.
    tasks.Start("restore mcp", [mcp = s.mcp](const kit::Context& ctx) { return mcp->Restore(ctx); });
    // 6.2 The scheduled-task runner.
    tasks.Start("schedule runner", [runner = s.schedule_runner](const kit::Context& ctx) { return runner->Run(ctx); });
    // 6.3 The library's content indexer.
    tasks.Start("fts indexer", [index = s.content_index](const kit::Context& ctx) { return index->Run(ctx); });
    // 6.4 The knowledge base's content indexer.
    tasks.Start("knowledge fts indexer",
                [index = s.knowledge_index](const kit::Context& ctx) { return index->Run(ctx); });
    // 6.5 The file library scanner: one scan now, then one every 30 minutes.
    tasks.Start("archive scanner", [archive = s.archive](const kit::Context& ctx) { return archive->Run(ctx); });
  }, kit::RealClock());
  internal::sqlite::EndStartupWrites();
  // The log goes to the data folder's log file as well, rotated at its cap,
  // once the folder has proved writable; a file that cannot be made leaves
  // the log on standard error alone.
  if (auto file = internal::platform::RotatingLogFile::Open(cfg.DataDir, kLogFileName); file) {
    kit::SetLogFile(*file);
  } else {
    kit::Log("log file: {}", file.error());
  }
  // A manual release download ends with the shutdown instead of holding it.
  services.shop_handler->EndDownloadsWith(background);
  // 6.6 The Douyin downloader, once the Douyin pieces are composed; joined
  // with the other tasks before the stores close.
  tasks.Start("douyin downloader",
              [downloads = services.douyin.downloads](const kit::Context& ctx) { return downloads->Run(ctx); });

  // Scheduled tasks that the last process left running, or whose instant
  // passed while it was down, are repaired before the first request can
  // read them; when that fails, the runner tries again once it runs.
  if (auto st = services.schedule_runner->Repair(background); !st) {
    kit::Log("restore scheduled tasks: {}", st.error());
  }
  // So are the downloads it left running, whose partial files go with the
  // repair; when that fails, the downloader tries again once it runs.
  if (auto st = services.douyin.downloads->Repair(background); !st) {
    kit::Log("douyin download repair: {}", st.error());
  }

  // The preview origin listens before the API, which names it.
  auto preview_origin = cmd::server::StartPreviewOrigin(services);
  if (!preview_origin) kit::Fatal("listen: {}", preview_origin.error());

  // Router and listening.
  internal::httpx::Server* server_ptr = nullptr;
  auto engine = internal::router::New(cmd::server::RouteTables(services), *web_ui, cfg.LocalAPIToken,
                                      {.port = [&server_ptr] { return server_ptr ? server_ptr->port() : uint16_t{0}; }});
  if (!engine) kit::Fatal("create router: {}", engine.error());
  auto server = std::make_shared<internal::httpx::Server>(**engine);
  server_ptr = server.get();

  // Signals are watched from here on; before this point they end the
  // process as usual.
  cmd::server::SignalWaiter signals;

  std::string addr = fmt::format("127.0.0.1:{}", cfg.Port);
  if (cfg.Port > 65535) kit::Fatal("listen: listen tcp: address {}: invalid port", cfg.Port);
  if (auto st = server->Start("127.0.0.1", static_cast<uint16_t>(cfg.Port)); !st) kit::Fatal("listen: {}", st.error());
  // Said once the port is bound, so that whoever waits for the line can
  // connect at once; a taken port gives only the fatal line above.
  kit::Log("Server running at http://{}", addr);
  // The background tasks begin their work, and the stored instances their
  // load (a request that needs them waits for it), once the first request
  // has been answered, or a tenth of a second after the listen when none
  // comes: the first answer, which the desktop shell waits for, does not
  // queue behind the making of their threads and their first passes.
  (void)server->AwaitFirstAnswer(std::chrono::milliseconds(100));
  tasks.Open();
  services.runtime->BeginLoad();

  signals.Wait();

  // Shutdown: the background tasks are told to end, the HTTP server stops
  // within ten seconds, then the close actions run, last registered first:
  // the tasks are joined, then the knowledge content index, the MCP
  // catalogue, the library content index, app.db and agent.db close.
  cancel();
  if (auto st = server->Shutdown(std::chrono::seconds(10)); !st) kit::Fatal("server shutdown: {}", st.error());
  (void)preview_origin->server->Shutdown(std::chrono::seconds(2));
  kit::Log("server stopped");
  closers.RunAll();
  // The agent runs have ended with the close actions; end without running
  // the destructors of what other threads may still hold.
  std::fflush(nullptr);
  ::_exit(0);
}
