// Workspace database benchmark (not a test): a full file library snapshot of
// many entries, fresh and as a rescan of rows that carry summaries, colours,
// access times and tags, with the longest wait that a folder listing on
// another thread saw meanwhile; then the median time of four kinds of
// search over the same library. Each run uses a fresh app.db in a temp
// folder. Run on a release build:
//   appstore_bench [entries=100000] [search_runs=7]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/store/archive.h"
#include "app/store/store.h"
#include "kit/context.h"
#include "kit/timefmt.h"

namespace {

namespace fs = std::filesystem;
using app::store::ArchiveEntry;
using app::store::ArchiveSearch;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Check(const kit::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

// Folders of 100 files each, the folders first.
std::vector<ArchiveEntry> ArchiveEntries(int entries) {
  int files_per_dir = 100;
  int dirs = std::max(1, entries / (files_per_dir + 1));
  std::vector<ArchiveEntry> out;
  out.reserve(static_cast<size_t>(entries));
  kit::Time mod = *kit::ParseRFC3339("2024-05-01T08:00:00.123Z");
  for (int d = 0; d < dirs && static_cast<int>(out.size()) < entries; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "dir%04d", d);
    ArchiveEntry dir;
    dir.RelPath = name;
    dir.Name = name;
    dir.IsDir = true;
    dir.ModTime = mod;
    out.push_back(dir);
    for (int f = 0; f < files_per_dir && static_cast<int>(out.size()) < entries; ++f) {
      char file[48];
      std::snprintf(file, sizeof file, "file%04d_%03d.txt", d, f);
      ArchiveEntry e;
      e.RelPath = std::string(name) + "/" + file;
      e.ParentPath = name;
      e.Name = file;
      e.Size = 1000 + f;
      e.ModTime = mod;
      out.push_back(e);
    }
  }
  return out;
}

struct Bench {
  fs::path dir;
  std::shared_ptr<app::store::Store> store;
  std::shared_ptr<app::store::ArchiveRepository> repo;
  kit::Context ctx = kit::Context::Background();

  explicit Bench(const std::string& tag) {
    dir = fs::temp_directory_path() / ("appstore_bench_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto s = app::store::Open("sqlite", (dir / "data" / "app.db").string());
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    store = *s;
    repo = store->Archive();
  }
  ~Bench() {
    (void)store->Close();
    // APPSTORE_BENCH_KEEP keeps the file, to run the same SQL in the sqlite3
    // shell for reference.
    if (std::getenv("APPSTORE_BENCH_KEEP") != nullptr) {
      std::printf("kept %s\n", (dir / "data" / "app.db").c_str());
      return;
    }
    fs::remove_all(dir);
  }

  // Runs a snapshot while another thread lists one folder again and again;
  // prints the snapshot's time and the longest listing.
  void Snapshot(const char* label, const std::vector<ArchiveEntry>& entries) {
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    double longest = 0;
    int listings = 0;
    std::thread lister([&] {
      started = true;
      while (!done) {
        auto t0 = Clock::now();
        auto r = repo->ListEntries(ctx, "dir0000", false);
        double ms = Millis(Clock::now() - t0);
        if (!r) {
          std::fprintf(stderr, "list: %s\n", r.error().message().c_str());
          std::exit(1);
        }
        longest = std::max(longest, ms);
        ++listings;
      }
    });
    while (!started) std::this_thread::yield();
    auto t0 = Clock::now();
    Check(repo->ReplaceSnapshot(ctx, entries), "snapshot");
    double total = Millis(Clock::now() - t0);
    done = true;
    lister.join();
    std::printf("%-34s %9.1f ms   longest concurrent ListEntries %8.1f ms (%d listings)\n", label, total, longest,
                listings);
  }

  // Gives every tenth file a summary, a colour, an access time and two tags.
  void AddMetadata() {
    Check(repo->CreateTag(ctx, {"t1", "Finance", kit::Now(), kit::Now()}), "tag");
    Check(repo->CreateTag(ctx, {"t2", "archive", kit::Now(), kit::Now()}), "tag");
    auto& db = *store->DB();
    auto tx = db.Begin(ctx);
    if (!tx) Check(kit::Fail(tx.error()), "begin");
    auto r = tx->Exec(ctx,
                      "UPDATE archive_entries SET summary = 'quarterly numbers', color = 'red', "
                      "accessed_at = '2024-05-02T09:00:00Z' WHERE is_dir = 0 AND (rowid % 10) = 0");
    if (!r) Check(kit::Fail(r.error()), "meta");
    for (const char* tag : {"t1", "t2"}) {
      auto t = tx->Exec(ctx,
                        "INSERT INTO archive_entry_tags (entry_id, tag_id) SELECT id, ? FROM archive_entries "
                        "WHERE is_dir = 0 AND (rowid % 10) = 0",
                        {tag});
      if (!t) Check(kit::Fail(t.error()), "tags");
    }
    Check(tx->Commit(), "commit");
  }

  void Search(const char* label, const ArchiveSearch& search, int runs) {
    std::vector<double> times;
    size_t hits = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      auto r = repo->SearchEntries(ctx, search);
      times.push_back(Millis(Clock::now() - t0));
      if (!r) {
        std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
        std::exit(1);
      }
      hits = r->size();
    }
    std::sort(times.begin(), times.end());
    std::printf("SearchEntries %-20s median %8.1f ms over %d runs (%zu hits)\n", label, times[times.size() / 2], runs,
                hits);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  auto library = ArchiveEntries(entries);
  std::printf("appstore_bench: %zu entries\n", library.size());

  Bench b("snapshot");
  b.Snapshot("ReplaceSnapshot fresh", library);
  b.AddMetadata();
  b.Snapshot("ReplaceSnapshot rescan (metadata)", library);

  b.Search("empty query", {}, runs);
  b.Search("substring", {"file0042_", "", "", ""}, runs);
  b.Search("glob", {"", "*_042.txt", "", ""}, runs);
  b.Search("regexp", {"", "/^file00[0-4]2_0\\d+/", "", ""}, runs);
  return 0;
}
