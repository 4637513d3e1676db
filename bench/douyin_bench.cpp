// Douyin downloads benchmark (not a test): n parallel downloads of one size
// from the media fake, through the Douyin service (its queue, scheduler and
// workers over a real app.db) and, side by side, by curl processes fetching
// the same files in one run; then the playback relay of one large file
// from the fake to curl through the real route on 127.0.0.1, against curl
// fetching the fake directly. Reports wall times, throughput and the peak
// resident size of this process.
// Run on a release build:
//   douyin_bench [count=8] [megabytes=500] [relay_megabytes=1024]
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/douyin/douyin.h"
#include "app/douyin/downloads.h"
#include "app/handler/features.h"
#include "app/store/store.h"
#include "internal/httpx/engine.h"
#include "internal/httpx/server.h"
#include "kit/context.h"
#include "testing/fakeaccount/media.h"

// Serves generated files from this process, times curl processes fetching them, then times the
// download service on the same URLs. The service is fed by Enqueue, driven by Run on its own
// thread and watched by polling its store rows. The same service object then backs the routes of a
// local HTTP server, through which curl fetches one larger file. The passes run one after another,
// so they don't compete for disk or processor. Every file lands in one temporary folder named
// after the process id.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Scans the status text for the kernel's high-water mark of resident memory. The result is -1 if
// the line is missing or the file can't be opened.
long PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A search that may only match at position 0 is a prefix test. atol skips the padding after
    // the six characters of the label and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Same scan for the current resident size, which can fall again, unlike the peak.
long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Spawns one curl per URL before waiting for the first, so the transfers overlap. The seconds
// returned run from before the first spawn to the last exit, process start-up included. Outputs
// are named by index, as in curl-0.mp4, and the caller deletes them by that name.
double CurlRun(const std::vector<std::string>& urls, const fs::path& dir, const std::string& extra_header = "") {
  auto start = Clock::now();
  std::vector<pid_t> pids;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string out = (dir / fmt::format("curl-{}.mp4", i)).string();
    std::vector<std::string> args = {"curl", "-s", "-f", "-o", out, urls[i]};
    if (!extra_header.empty()) args.insert(args.begin() + 1, {"-H", extra_header});
    std::vector<char*> argv;
    // These pointers refer into the strings of args, so they are taken only once args has its
    // final contents. The spawn call needs the closing null.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "spawn curl failed\n");
      std::exit(1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    // With -f, curl exits non-zero on an HTTP error status, so an error reply ends the run instead
    // of passing as a fast download.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "curl failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 8;
  uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  // A shift by 20 turns MiB into bytes: 500 becomes 524,288,000.
  uint64_t size = megabytes << 20;
  fs::path dir = fs::temp_directory_path() / fmt::format("douyin-bench-{}", ::getpid());
  fs::create_directories(dir / "data");

  auto media = testing::fakeaccount::MediaServer::Start();
  if (!media) return std::fprintf(stderr, "%s\n", media.error().message().c_str()), 1;
  std::vector<std::string> urls;
  for (int i = 0; i < count; ++i) {
    std::string path = fmt::format("/v/{}.mp4", i);
    (*media)->ServeGenerated(path, size, "video/mp4");
    urls.push_back((*media)->url(path));
  }

  double curl = CurlRun(urls, dir);
  // Deleted before the service starts, so the two sets never share the disk. With the defaults
  // each set takes 4,000 MiB.
  for (int i = 0; i < count; ++i) fs::remove(dir / fmt::format("curl-{}.mp4", i));

  auto store = app::store::Open("sqlite", (dir / "data/app.db").string());
  if (!store) return std::fprintf(stderr, "%s\n", store.error().message().c_str()), 1;
  auto pieces = app::douyin::New((*store)->DouyinDownloads(), (*store)->DouyinAnalyses(), (*store)->DouyinHotCache(),
                                 nullptr, [](const std::string&) -> kit::Status { return {}; },
                                 (dir / "data/downloads").string(), {});
  if (!pieces) return std::fprintf(stderr, "%s\n", pieces.error().message().c_str()), 1;
  std::shared_ptr<app::douyin::Downloads> svc = pieces->downloads;
  auto ctx = kit::Context::Background();
  (void)svc->SaveSettings(ctx, std::min(count, 8), "");
  long rss_before = RSSKiB();
  std::vector<std::string> ids;
  // The clock starts before the rows are queued, so the service's time includes writing its queue.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) ids.push_back(svc->Enqueue(ctx, "", fmt::format("b{}", i), urls[i], "", "", {})->ID);
  // Only run_ctx is cancelled later. The plain ctx stays usable for reading the rows after the
  // runner has stopped.
  auto [run_ctx, cancel] = kit::WithCancel(ctx);
  std::thread runner([&] { (void)svc->Run(run_ctx); });
  for (;;) {
    size_t ended = 0;
    for (const auto& id : ids) {
      auto d = (*store)->DouyinDownloads()->Get(ctx, id);
      // A failed download counts as ended too; otherwise one failure would keep this loop waiting
      // for ever. The count starts afresh on each pass.
      if (d && (d->Status == "done" || d->Status == "failed")) ++ended;
    }
    if (ended == ids.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read before cancel and join, so stopping the runner isn't charged to the downloads. The
  // polling pause can add about 20 ms.
  double ours = std::chrono::duration<double>(Clock::now() - start).count();
  cancel();
  runner.join();
  for (const auto& id : ids) {
    auto d = (*store)->DouyinDownloads()->Get(ctx, id);
    // A row must be done and also report exactly the generated size, so a short file can't produce
    // a flattering figure.
    if (d->Status != "done" || d->BytesWritten != static_cast<int64_t>(size)) {
      std::fprintf(stderr, "download %s: %s %s\n", id.c_str(), d->Status.c_str(), d->Error.c_str());
      return 1;
    }
  }
  double total_mb = static_cast<double>(count) * static_cast<double>(megabytes);
  fmt::print("{} x {} MiB\n", count, megabytes);
  fmt::print("curl     {:8.2f} s  {:8.1f} MiB/s\n", curl, total_mb / curl);
  // The last figure divides the service's time by curl's, so above 1 means the service was slower:
  // 6 s against 4 s prints 1.50x.
  fmt::print("service  {:8.2f} s  {:8.1f} MiB/s  ({:.2f}x curl)\n", ours, total_mb / ours, ours / curl);
  fmt::print("rss before {} KiB, peak {} KiB (the fake serving in this process included)\n", rss_before,
             PeakRSSKiB());
  for (int i = 0; i < count; ++i) fs::remove(dir / fmt::format("data/downloads/b{}.mp4", i));

  // The relay: the real route table on an HTTP server of its own.
  uint64_t relay_mb = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  (*media)->ServeGenerated("/v/relay.mp4", relay_mb << 20, "video/mp4");
  internal::httpx::Engine engine;
  auto& api = engine.Group("/api");
  for (auto& r : app::handler::DouyinDownloadRoutes(svc)) (void)api.Handle(r.method, r.path, r.handler, r.runs);
  internal::httpx::Server http(engine);
  // Port 0 lets the system choose a free port, which http.port() gives back for the URL below.
  if (auto st = http.Start("127.0.0.1", 0); !st) return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
  std::string relay_url = fmt::format("http://127.0.0.1:{}/api/douyin/play?play_url={}", http.port(),
                                      (*media)->url("/v/relay.mp4"));
  // Both relay passes write curl-0.mp4, the second over the first, so each pays for writing the
  // same amount to disk.
  double direct = CurlRun({(*media)->url("/v/relay.mp4")}, dir);
  double relayed = CurlRun({relay_url}, dir);
  fmt::print("relay {} MiB: curl direct {:6.2f} s ({:.1f} MiB/s), through the route {:6.2f} s ({:.1f} MiB/s, {:.2f}x)\n",
             relay_mb, direct, relay_mb / direct, relayed, relay_mb / relayed, relayed / direct);
  // The high-water mark never falls, so this exceeds the earlier peak only if the relay needed
  // more memory than everything before it.
  fmt::print("peak {} KiB after the relay\n", PeakRSSKiB());
  (void)http.Shutdown(std::chrono::seconds(5));
  (void)(*store)->Close();
  fs::remove_all(dir);
  return 0;
}
