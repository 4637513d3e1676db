// Kanban service benchmark (not a test): MoveItem and CreateItem in a column
// of 500 cards, with the renumbering written card by card in autocommit side
// by side with the one-transaction batch the service uses; the kanban search
// over 20,000 cards; and the restore of a 20 × 100 snapshot. Each figure is
// the median over the runs of wall time and of process CPU time (user+sys),
// since the machine may be busy. Run on a release build:
//   kanban_bench [runs=15]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/kanban/content.h"
#include "app/kanban/service.h"
#include "app/store/kanban.h"
#include "app/store/store.h"
#include "kit/timefmt.h"

namespace {

using Clock = std::chrono::steady_clock;
using app::store::KanbanBoards;
using app::store::KanbanColumn;
using app::store::KanbanItem;
using app::store::KanbanItemMatch;
using app::store::KanbanItems;
using app::store::KanbanRepositories;

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename R>
R Must(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return r;
}

struct Figures {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// fn runs once as a warm-up, then `runs` times; reset (untimed) after each.
Figures Measure(int runs, const std::function<void()>& fn, const std::function<void()>& reset = nullptr) {
  fn();
  if (reset) reset();
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    double c0 = CPUSeconds();
    fn();
    cpu.push_back((CPUSeconds() - c0) * 1000);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (reset) reset();
  }
  return Figures{Median(wall), Median(cpu)};
}

void Print(const std::string& what, const Figures& f) {
  std::printf("%-58s wall %9.3f ms   cpu %9.3f ms\n", what.c_str(), f.wall_ms, f.cpu_ms);
}

// The SQLite cards repository, except that a batch of card writes goes card
// by card, each in its own autocommit statement: the renumbering as written
// without a batch call.
class PerCardItems : public KanbanItems {
 public:
  explicit PerCardItems(std::shared_ptr<KanbanItems> r) : r_(std::move(r)) {}
  kit::Status UpdateItems(const kit::Context& ctx, const std::vector<KanbanItem>& items) override {
    for (const auto& i : items) {
      if (auto st = r_->UpdateItem(ctx, i); !st) return st;
    }
    return {};
  }

  kit::Status CreateItem(const kit::Context& c, const KanbanItem& i) override { return r_->CreateItem(c, i); }
  kit::Status DeleteItem(const kit::Context& c, std::string_view id) override { return r_->DeleteItem(c, id); }
  kit::Result<KanbanItem> GetItem(const kit::Context& c, std::string_view id) override { return r_->GetItem(c, id); }
  kit::Result<std::vector<KanbanItem>> ListBoardItems(const kit::Context& c, std::string_view id) override {
    return r_->ListBoardItems(c, id);
  }
  kit::Result<std::vector<KanbanItem>> ListItems(const kit::Context& c, std::string_view id) override {
    return r_->ListItems(c, id);
  }
  kit::Result<std::vector<KanbanItemMatch>> SearchItems(const kit::Context& c, std::string_view q,
                                                        int64_t l) override {
    return r_->SearchItems(c, q, l);
  }
  kit::Status UpdateItem(const kit::Context& c, const KanbanItem& i) override { return r_->UpdateItem(c, i); }

 private:
  std::shared_ptr<KanbanItems> r_;
};

// The repositories with the cards written card by card.
KanbanRepositories PerCard(KanbanRepositories r) {
  r.Items = std::make_shared<PerCardItems>(std::move(r.Items));
  return r;
}

const kit::Context kBg = kit::Context::Background();

// A column of n cards (done as given) on a new board, stored in one
// transaction; gives the column id.
std::string SeedColumn(app::kanban::Service& svc, KanbanBoards& boards, int n, bool done) {
  auto board = Must(svc.Create(kBg, "bench"), "create board");
  kit::Time now = kit::Now().UTC();
  KanbanColumn col;
  col.ID = fmt::format("col-{}-{}", board->ID, done);
  col.Title = "col";
  col.Color = "white";
  col.Width = 300;
  col.CreatedAt = col.UpdatedAt = now;
  for (int i = 0; i < n; ++i) {
    col.Items.push_back(KanbanItem{fmt::format("{}-card-{:04}", col.ID, i), col.ID, fmt::format("card {}", i), done,
                                   "white", false, i, now, now});
  }
  Must(boards.ReplaceBoardContent(kBg, board->ID, "natural", {col}, now), "seed column");
  return col.ID;
}

void Renumbering(int runs, const std::string& label, const KanbanRepositories& repo) {
  auto svc = *app::kanban::Service::New(repo);
  // The bottom card moved to the top: all 500 cards change place.
  std::string move_col = SeedColumn(*svc, *repo.Boards, 500, false);
  Print(fmt::format("MoveItem bottom to top, 500 cards, {}", label), Measure(runs, [&] {
          auto items = Must(repo.Items->ListItems(kBg, move_col), "list");
          Must(svc->MoveItem(kBg, items->back().ID, move_col, 0), "move");
        }));
  // A new undone card in a column of 500 done cards goes on top and shifts
  // all 500; it is removed again after each run.
  std::string create_col = SeedColumn(*svc, *repo.Boards, 500, true);
  std::string created;
  Print(fmt::format("CreateItem before 500 done cards, {}", label), Measure(
          runs,
          [&] { created = Must(svc->CreateItem(kBg, create_col, app::kanban::ItemInput{"new", false, "white"}),
                               "create")->ID; },
          [&] { Must(repo.Items->DeleteItem(kBg, created), "delete"); }));
}

void Search(int runs, const KanbanRepositories& repo) {
  auto svc = *app::kanban::Service::New(repo);
  auto board = Must(svc->Create(kBg, "search board"), "create board");
  kit::Time now = kit::Now().UTC();
  std::vector<KanbanColumn> cols;
  for (int c = 0; c < 20; ++c) {
    KanbanColumn col;
    col.ID = fmt::format("search-col-{}", c);
    col.Title = fmt::format("column {}", c);
    col.Color = "white";
    col.SortIndex = c;
    col.CreatedAt = col.UpdatedAt = now;
    for (int i = 0; i < 1000; ++i) {
      // One card in a hundred holds "needle".
      std::string title = fmt::format("task {} of column {} {}", i, c, i % 100 == 0 ? "needle" : "hay");
      col.Items.push_back(
          KanbanItem{fmt::format("search-{}-{}", c, i), col.ID, title, false, "white", false, i, now, now});
    }
    cols.push_back(std::move(col));
  }
  Must(repo.Boards->ReplaceBoardContent(kBg, board->ID, "natural", cols, now), "seed search");
  size_t hits = 0;
  app::kanban::Content content(svc);
  auto f = Measure(runs, [&] { hits = Must(content.Search(kBg, "needle", 80), "search")->size(); });
  Print(fmt::format("Search \"needle\" over 20,000 cards, limit 80 ({} hits)", hits), f);
  auto g = Measure(runs, [&] { hits = Must(content.Search(kBg, "task", 1000000), "search")->size(); });
  Print(fmt::format("Search \"task\" over 20,000 cards, no limit ({} hits)", hits), g);
}

void Restore(int runs, const KanbanRepositories& repo) {
  auto svc = *app::kanban::Service::New(repo);
  auto board = Must(svc->Create(kBg, "restore board"), "create board");
  std::string stamp = kit::FormatStored(kit::Now().UTC());
  std::vector<app::kanban::RestoreColumnInput> snapshot;
  for (int c = 0; c < 20; ++c) {
    app::kanban::RestoreColumnInput col{{.ID = fmt::format("restore-col-{}", c),
                                         .Title = fmt::format("column {}", c),
                                         .Color = "white",
                                         .X = c * 348.0 + 72,
                                         .Y = 72,
                                         .Width = 300,
                                         .Height = 0,
                                         .SortIndex = c},
                                        stamp,
                                        stamp,
                                        {}};
    for (int i = 0; i < 100; ++i) {
      col.Items.push_back(app::kanban::RestoreItemInput{{.ID = fmt::format("restore-{}-{}", c, i),
                                                         .ColumnID = col.Column.ID,
                                                         .Title = fmt::format("card {} {}", c, i),
                                                         .Done = i % 3 == 0,
                                                         .Color = "sky",
                                                         .SortIndex = i},
                                                        stamp,
                                                        stamp});
    }
    snapshot.push_back(std::move(col));
  }
  Print("Restore of 20 columns x 100 cards", Measure(runs, [&] {
          Must(app::kanban::Content(svc).Restore(kBg, board->ID, "natural", snapshot), "restore");
        }));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (runs < 1) runs = 1;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kanban_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = Must(app::store::Open("sqlite", (dir / "app.db").string()), "open app.db");
  auto repo = (*store)->Kanban();
  std::printf("kanban_bench: median of %d runs after one warm-up\n", runs);
  Renumbering(runs, "per-card autocommit", PerCard(repo));
  Renumbering(runs, "one-transaction batch", repo);
  Search(runs, repo);
  Restore(runs, repo);
  (void)(*store)->Close();
  fs::remove_all(dir);
  return 0;
}
