// The file library's scan on a generated tree: 100,000 files in 10,000
// folders, plus one folder of 5,000 items. Reports the walk against find(1)
// over the same tree, the whole scan (walk and snapshot) with the longest
// wait of listings made meanwhile, and the listing of the large folder.
// Wall-clock figures of one run; run it on a quiet machine or side by side.
//   archive_bench [folder]   (a fresh temp folder when none is given)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/archive/service.h"
#include "app/store/store.h"
#include "internal/platform/disk.h"
#include "internal/platform/process.h"
#include "kit/context.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)::write(fd, "x\n", 2);
    ::close(fd);
  }
}

// 100 top folders of 100 folders each hold 10 files apiece; "big" holds
// 5,000 files.
void Generate(const std::string& root) {
  for (int a = 0; a < 100; ++a) {
    std::string top = root + "/d" + std::to_string(a);
    ::mkdir(top.c_str(), 0755);
    for (int b = 0; b < 99; ++b) {
      std::string sub = top + "/s" + std::to_string(b);
      ::mkdir(sub.c_str(), 0755);
      for (int f = 0; f < 10; ++f) Touch(sub + "/f" + std::to_string(f) + ".md");
    }
    for (int f = 0; f < 10; ++f) Touch(top + "/f" + std::to_string(f) + ".md");
  }
  std::string big = root + "/big";
  ::mkdir(big.c_str(), 0755);
  for (int f = 0; f < 5000; ++f) Touch(big + "/item" + std::to_string(f) + ".txt");
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    base = argv[1];
  } else {
    char tmpl[] = "/tmp/archive-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
  }
  std::string root = base + "/ws";
  ::mkdir(root.c_str(), 0755);
  std::printf("generating the tree under %s\n", root.c_str());
  Generate(root);

  auto t0 = Clock::now();
  auto find = internal::platform::RunProgram({"find", root});
  double find_ms = Ms(Clock::now() - t0);
  if (!find) {
    std::fprintf(stderr, "find: %s\n", find.error().message().c_str());
    return 1;
  }

  auto st = app::store::Open("sqlite", base + "/app.db");
  if (!st) {
    std::fprintf(stderr, "open: %s\n", st.error().message().c_str());
    return 1;
  }
  auto dirs = std::make_shared<app::archive::FuncPicker>([] { return kit::Result<app::archive::PickResult>({}); });
  auto files =
      std::make_shared<app::archive::FuncFilePicker>([] { return kit::Result<app::archive::FilePickResult>({}); });
  auto svc = *app::archive::Service::New((*st)->Archive(), dirs, files, std::chrono::minutes(30),
                                        internal::platform::RealDisk());
  kit::Context ctx = kit::Context::Background();

  // First scan: the walk ends where the hook runs.
  Clock::time_point scan_start, walk_end;
  svc->SetScanHook([&] { walk_end = Clock::now(); });
  scan_start = Clock::now();
  if (auto v = svc->SetWorkspace(ctx, root); !v) {
    std::fprintf(stderr, "scan: %s\n", v.error().message().c_str());
    return 1;
  }
  double first_scan_ms = Ms(Clock::now() - scan_start);
  double walk_ms = Ms(walk_end - scan_start);

  // A rescan with listings of a small folder made meanwhile.
  std::atomic<bool> done{false};
  double longest_ms = 0;
  int listings = 0;
  std::thread lister([&] {
    while (!done.load()) {
      auto t = Clock::now();
      if (!svc->List(ctx, "d7/s3", false)) break;
      longest_ms = std::max(longest_ms, Ms(Clock::now() - t));
      ++listings;
    }
  });
  scan_start = Clock::now();
  auto rescan = svc->Scan(ctx);
  double rescan_ms = Ms(Clock::now() - scan_start);
  double rewalk_ms = Ms(walk_end - scan_start);
  done = true;
  lister.join();
  if (!rescan) {
    std::fprintf(stderr, "rescan: %s\n", rescan.error().message().c_str());
    return 1;
  }

  t0 = Clock::now();
  auto big = svc->List(ctx, "big", false);
  double big_ms = Ms(Clock::now() - t0);
  t0 = Clock::now();
  (void)svc->List(ctx, "big", false);
  double big_again_ms = Ms(Clock::now() - t0);

  auto view = svc->Workspace(ctx);
  std::printf("entries: %lld\n", static_cast<long long>(view->EntryCount));
  std::printf("find over the tree: %.1f ms\n", find_ms);
  std::printf("walk (first scan): %.1f ms, %.2f x find\n", walk_ms, walk_ms / find_ms);
  std::printf("walk (rescan): %.1f ms, %.2f x find\n", rewalk_ms, rewalk_ms / find_ms);
  std::printf("first scan (walk and snapshot): %.1f ms\n", first_scan_ms);
  std::printf("rescan (walk and snapshot): %.1f ms; %d listings meanwhile, longest wait %.1f ms\n", rescan_ms,
              listings, longest_ms);
  std::printf("listing of a folder of %zu items: %.1f ms (again: %.1f ms)\n", big ? big->size() : 0, big_ms,
              big_again_ms);
  (void)(*st)->Close();
  return 0;
}
